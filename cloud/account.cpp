// The stored cloud credentials and the four account scripts. The daemon only
// reads the credential file; the scripts run synchronously and report success
// by printing "Success" to their standard output.
#include "cloud/account.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/signals.h"
#include "core/unique_fd.h"

namespace {

constexpr const char *CREDS_PATH = "../../data/vm_firebase.txt";
constexpr const char *SCRIPT_OUT = "/tmp/fb_out";
constexpr int CRED_SIZE = 256;
constexpr size_t MIN_CRED_LEN = 3;  // this length or shorter counts as not set
constexpr int MAX_SCRIPT_ARGS = 6;
constexpr int READ_PIECE = 510;

// Reads one white-space separated word into dst (at most size - 1
// characters). The rest of a longer word is skipped, so it cannot spill
// into the next field. Returns 1 when a word was read.
int read_word(FILE *f, char *dst, int size) {
    int c;
    do {
        c = getc(f);
    } while (c != EOF &&
             (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'));
    if (c == EOF) return 0;
    int n = 0;
    while (c != EOF &&
           !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) {
        if (n < size - 1) dst[n++] = static_cast<char>(c);
        c = getc(f);
    }
    dst[n] = '\0';
    return 1;
}

}  // namespace

int read_fbcreds(char *fbun, char *fbpw) {
    fbun[0] = '\0';
    fbpw[0] = '\0';
    FILE *f = fopen(CREDS_PATH, "re");
    if (!f) return 0;
    int enabled = 0;
    // Fields are read in order; the ones that are missing stay 0 or empty.
    if (fscanf(f, "%d", &enabled) == 1 && read_word(f, fbun, CRED_SIZE))
        read_word(f, fbpw, CRED_SIZE);
    fclose(f);
    return enabled;
}

namespace {

// One account operation: fresh credentials, its condition, then its script
// with the user name (and, where the script takes it, the password).
int account_op(const char *script, bool needs_password, bool passes_password) {
    char un[CRED_SIZE], pw[CRED_SIZE];
    read_fbcreds(un, pw);
    if (strlen(un) <= MIN_CRED_LEN) return 0;
    if (needs_password && strlen(pw) <= MIN_CRED_LEN) return 0;
    const char *args[] = {un, passes_password ? pw : nullptr, nullptr};
    return run_python(script, args);
}

}  // namespace

int check_fbcreds() {
    return account_op("../../python/test_account.py", true, true);
}

int create_fbcreds() {
    return account_op("../../python/create_account.py", true, true);
}

// The mail goes out whatever the password looks like.
int email_fbcreds() {
    return account_op("./send_email.py", false, true);
}

int reset_fbcreds() {
    return account_op("../../python/reset_passw.py", false, false);
}

int run_python(const char *script, const char *const args[]) {
    // Only the path: the arguments carry the password.
    log_info("Running %s", script);

    std::array<char *, MAX_SCRIPT_ARGS + 2> argv{};
    int n = 0;
    argv[n++] = const_cast<char *>(script);
    for (int i = 0; args && args[i]; ++i) {
        if (n > MAX_SCRIPT_ARGS) {
            log_error("Too many arguments for %s\n", script);
            return 0;
        }
        argv[n++] = const_cast<char *>(args[i]);
    }
    argv[n] = nullptr;

    {
        // Not following a link planted at the fixed path in the shared /tmp:
        // the daemon must never truncate some other file through it.
        Fd out(open(SCRIPT_OUT, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.fd < 0) {
            log_error("Could not open %s: %s\n", SCRIPT_OUT, strerror(errno));
            return 0;
        }
        // The handler collects whichever child ends; it must not take this one.
        SigchldBlock hold;
        pid_t pid = fork();
        if (pid < 0) {
            log_error("Could not start %s: %s\n", script, strerror(errno));
            return 0;
        }
        if (pid == 0) {
            sigset_t chld;
            sigemptyset(&chld);
            sigaddset(&chld, SIGCHLD);
            sigprocmask(SIG_UNBLOCK, &chld, nullptr);
            if (dup2(out.fd, 1) < 0) _exit(1);
            execv(script, argv.data());
            _exit(1);
        }
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }

    Fd in(open(SCRIPT_OUT, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    FILE *f = in.fd >= 0 ? fdopen(in.fd, "r") : nullptr;
    if (!f) {
        log_error("Could not exec file");
        return 0;
    }
    in.fd = -1;  // the stream owns it now
    int result = 0;
    char piece[READ_PIECE + 1];
    while (fgets(piece, sizeof piece, f)) {
        if (strstr(piece, "Success")) result = 1;
        log_info("Read %s", piece);
    }
    fclose(f);
    return result;
}
