// The stored cloud credentials and the four account scripts. The daemon only
// reads the credential file; the scripts run synchronously, within a time
// limit, and report success by printing "Success" to their standard output.
#include "cloud/account.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/log.h"
#include "core/output.h"
#include "core/settings.h"
#include "core/signals.h"
#include "core/unique_fd.h"

namespace {

constexpr const char *CREDS_PATH = "../../data/vm_firebase.txt";
constexpr const char *SCRIPT_OUT = "/tmp/fb_out";
constexpr int CRED_SIZE = 256;
constexpr int MAX_SCRIPT_ARGS = 6;
constexpr int READ_PIECE = 510;
constexpr int SCRIPT_OUT_MAX = 64 * 1024;
constexpr int SCRIPT_POLL_MS = 50;  // a termination request waits at most this long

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
    (void)fclose(f);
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

namespace {

long long mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// What the script printed, kept for the success test and the output file.
// Beyond its size the output is read and dropped, so the script never blocks.
char g_script_out[SCRIPT_OUT_MAX];

enum run_end { RUN_ENDED, RUN_TIMED_OUT };

// Starts argv with its standard output into wr. wr is closed here on return,
// so only the script holds the write end: its end is the pipe's end.
// Returns the pid, or -1.
pid_t start_script(char *const argv[], Fd wr) {
    const pid_t pid = fork();
    if (pid < 0) {
        log_error("Could not start %s: %s\n", argv[0], strerror(errno));
        return -1;
    }
    if (pid == 0) {
        gw_child_unblock();
        if (dup2(wr.fd, 1) < 0) _exit(1);
        execv(argv[0], argv);
        _exit(1);
    }
    return pid;
}

void kill_and_reap(pid_t pid) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Reads what the script has written, keeping what fits after the *got bytes
// kept so far. False once the pipe has ended or failed.
bool collect_some(int fd, int *got) {
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
        size_t keep = std::min(static_cast<size_t>(n), static_cast<size_t>(SCRIPT_OUT_MAX - *got));
        memcpy(g_script_out + *got, chunk, keep);
        *got += static_cast<int>(keep);
        return true;
    }
    return n < 0 && errno == EINTR;
}

// Runs argv with its standard output into a pipe that is read while it runs.
// Waits at most limit_ms; a script still running then is killed. *got: the
// bytes kept. A termination request kills the script and is acted on at once.
int run_and_collect(char *const argv[], int limit_ms, int *got) {
    *got = 0;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        log_error("Could not start %s: %s\n", argv[0], strerror(errno));
        return -1;
    }
    Fd rd(p[0]);
    // The handler collects whichever child ends; it must not take this one.
    SigchldBlock hold;
    const pid_t pid = start_script(argv, Fd(p[1]));
    if (pid < 0) return -1;

    const long long deadline = mono_ms() + limit_ms;
    bool eof = false;
    bool exited = false;
    for (;;) {
        if (gw_terminating()) {
            kill_and_reap(pid);
            gw_check_signals();  // does not return
        }
        if (!exited) {
            int status;
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid || (r < 0 && errno == ECHILD)) exited = true;
        }
        if (exited && eof) return RUN_ENDED;
        long long left = deadline - mono_ms();
        if (left <= 0) {
            // A script that ended but left its output open to some child of
            // its own has still ended; only a running script is stopped.
            if (exited) return RUN_ENDED;
            kill_and_reap(pid);
            return RUN_TIMED_OUT;
        }
        pollfd pf{rd.fd, POLLIN, 0};
        int wait_ms = static_cast<int>(std::min<long long>(left, SCRIPT_POLL_MS));
        int ready = poll(&pf, eof ? 0 : 1, wait_ms);
        if (ready > 0) eof = !collect_some(rd.fd, got);
    }
}

// Leaves the output at the fixed path for whoever looks at it afterwards. A
// new file is made exclusively beside it and renamed over the path, so
// nothing planted there (a link, a FIFO, a device, another user's file) is
// ever opened, followed or written through.
void leave_output(const char *data, int len) {
    char tmp[] = "/tmp/fb_out.XXXXXX";
    int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0) {
        log_error("Could not create %s: %s\n", tmp, strerror(errno));
        return;
    }
    bool ok = true;
    for (int off = 0; off < len && ok;) {
        ssize_t n = write(fd, data + off, static_cast<size_t>(len - off));
        if (n > 0)
            off += static_cast<int>(n);
        else if (!(n < 0 && errno == EINTR))
            ok = false;
    }
    if (close(fd) != 0) ok = false;
    if (!ok || rename(tmp, SCRIPT_OUT) != 0) {
        log_error("Could not write %s: %s\n", SCRIPT_OUT, strerror(errno));
        unlink(tmp);
    }
}

}  // namespace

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

    out_flush_new();  // nothing a client is owed waits behind the script
    int got = 0;
    int end = run_and_collect(argv.data(), gw_settings.script_limit * 1000, &got);
    if (end < 0) return 0;
    leave_output(g_script_out, got);
    if (end == RUN_TIMED_OUT) {
        log_error("%s did not end within %d s and was stopped\n", script, gw_settings.script_limit);
        return 0;
    }

    // Line by line in pieces of at most READ_PIECE characters, as a reader of
    // the output file would see them.
    int result = 0;
    char piece[READ_PIECE + 1];
    for (int pos = 0; pos < got;) {
        int k = 0;
        while (k < READ_PIECE && pos < got) {
            char c = g_script_out[pos++];
            piece[k++] = c;
            if (c == '\n') break;
        }
        piece[k] = '\0';
        if (strstr(piece, "Success")) result = 1;
        // With its length: a NUL in the output shows (escaped) with what follows.
        log_info("Read %.*s", k, piece);
    }
    return result;
}
