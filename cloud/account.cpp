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

#include "core/hold.h"
#include "core/log.h"
#include "core/output.h"
#include "core/sched.h"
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

int script_result(const char *script, int got, bool timed_out);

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
    return script_result(script, got, end == RUN_TIMED_OUT);
}

namespace {

// What an ended script reports: its output is left in the file, and a piece
// of it that says "Success" makes the result 1.
int script_result(const char *script, int got, bool timed_out) {
    leave_output(g_script_out, got);
    if (timed_out) {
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

// ---- The account operations as children of the event loop ----------------------

struct account_op_t {
    const char *script;
    bool needs_password;
    bool passes_password;
};

// In the order of account_kind.
constexpr std::array<account_op_t, 4> kAccountOps{{
    {"../../python/test_account.py", true, true},
    {"../../python/create_account.py", true, true},
    {"./send_email.py", false, true},  // the mail goes out whatever the password looks like
    {"../../python/reset_passw.py", false, false},
}};

// One request for an operation: whom to answer, with what before the result.
struct account_req_t {
    int kind;
    const peer_t *to;
    int hold;
    int prefix_len;
    std::array<char, REPLY_BUF> prefix;
};

// Operations run one at a time (they share the output file); the others wait
// in order.
std::array<account_req_t, OUT_PEERS> g_waiting;
int g_waiting_head;
int g_waiting_count;

struct account_child_t {
    int active;
    account_req_t req;
    pid_t pid;
    int rd;
    int source;
    int timer;
    int got;
};
account_child_t g_child;
// Set by the SIGCHLD handler when it collects g_child's script.
volatile sig_atomic_t g_child_exited;

void start_next();

// Keeps what fits of n bytes the script wrote; the rest is dropped.
void keep_output(const char *chunk, ssize_t n) {
    const size_t keep =
        std::min(static_cast<size_t>(n), static_cast<size_t>(SCRIPT_OUT_MAX - g_child.got));
    memcpy(g_script_out + g_child.got, chunk, keep);
    g_child.got += static_cast<int>(keep);
}

void answer(const account_req_t &q, int result) {
    if (q.to && (q.hold < 0 || hold_current(q.hold))) {
        char out[REPLY_BUF + 16];
        const int n = snprintf(out, sizeof out, "%.*s%d\r", q.prefix_len, q.prefix.data(), result);
        if (n > 0 && n < static_cast<int>(sizeof out))
            client_write(*q.to, out, static_cast<size_t>(n));
    }
    hold_release(q.hold);
}

void child_done(bool timed_out) {
    if (!g_child.active) return;
    g_child.active = 0;
    sched_remove_source(g_child.source);
    sched_cancel_timer(g_child.timer);
    if (timed_out && g_child.pid > 0) kill(g_child.pid, SIGKILL);  // the handler collects it
    close(g_child.rd);
    const account_op_t &op = kAccountOps[static_cast<size_t>(g_child.req.kind)];
    answer(g_child.req, script_result(op.script, g_child.got, timed_out));
    start_next();
}

void child_output(void *, int fd, short) {
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
        keep_output(chunk, n);
        return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    // The script has closed its output: it has ended.
    child_done(false);
}

void child_deadline(void *) {
    child_done(true);
}

// Starts the operation; 0 when it needs no script (its result is 0 at once).
int start_child(const account_req_t &q) {
    const account_op_t &op = kAccountOps[static_cast<size_t>(q.kind)];
    char un[CRED_SIZE], pw[CRED_SIZE];
    read_fbcreds(un, pw);
    if (strlen(un) <= MIN_CRED_LEN) return 0;
    if (op.needs_password && strlen(pw) <= MIN_CRED_LEN) return 0;
    log_info("Running %s", op.script);
    std::array<char *, 4> argv{const_cast<char *>(op.script), un, op.passes_password ? pw : nullptr,
                               nullptr};
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        log_error("Could not start %s: %s\n", op.script, strerror(errno));
        return 0;
    }
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    // The handler must not see the script's exit before it is known as ours.
    SigchldBlock hold;
    g_child_exited = 0;
    const pid_t pid = start_script(argv.data(), Fd(p[1]));
    if (pid < 0) {
        close(p[0]);
        return 0;
    }
    g_child.active = 1;
    g_child.req = q;
    g_child.pid = pid;
    g_child.rd = p[0];
    g_child.got = 0;
    g_child.source = sched_add_source(p[0], POLLIN, child_output, nullptr);
    g_child.timer = sched_add_timer(gw_settings.script_limit * 1000, child_deadline, nullptr);
    return 1;
}

void start_next() {
    while (!g_child.active && g_waiting_count > 0) {
        const account_req_t q = g_waiting[static_cast<size_t>(g_waiting_head)];
        g_waiting_head = (g_waiting_head + 1) % static_cast<int>(g_waiting.size());
        --g_waiting_count;
        if (!start_child(q)) answer(q, 0);
    }
}

int run_in_place(int kind) {
    switch (kind) {
        case ACCOUNT_CHECK:
            return check_fbcreds();
        case ACCOUNT_CREATE:
            return create_fbcreds();
        case ACCOUNT_EMAIL:
            return email_fbcreds();
        default:
            return reset_fbcreds();
    }
}

}  // namespace

void account_request(int kind, const peer_t *to, const char *prefix, int prefix_len) {
    if (kind < 0 || kind >= static_cast<int>(kAccountOps.size())) return;
    prefix_len = std::clamp(prefix_len, 0, REPLY_BUF);
    account_req_t q{kind, to, -1, prefix_len, {}};
    memcpy(q.prefix.data(), prefix, static_cast<size_t>(prefix_len));
    if (!hold_live() || g_waiting_count >= static_cast<int>(g_waiting.size())) {
        // The script runs to its end before anything is written.
        answer(q, run_in_place(kind));
        return;
    }
    q.hold = hold_take();
    g_waiting[static_cast<size_t>((g_waiting_head + g_waiting_count) %
                                  static_cast<int>(g_waiting.size()))] = q;
    ++g_waiting_count;
    start_next();
}

int account_busy() {
    return g_child.active + g_waiting_count;
}

void account_note_child_exit(pid_t pid) {
    if (g_child.active && pid > 0 && pid == g_child.pid) g_child_exited = 1;
}

void account_finish_exited() {
    if (!g_child_exited) return;
    g_child_exited = 0;
    if (!g_child.active) return;
    // Everything it wrote before its exit is in the pipe already.
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(g_child.rd, chunk, sizeof chunk);
        if (n > 0)
            keep_output(chunk, n);
        else if (!(n < 0 && errno == EINTR))
            break;
    }
    child_done(false);
}

void account_abort() {
    g_waiting_count = 0;
    if (!g_child.active) return;
    g_child.active = 0;
    sched_remove_source(g_child.source);
    sched_cancel_timer(g_child.timer);
    if (g_child.pid > 0) kill(g_child.pid, SIGKILL);
    close(g_child.rd);
}
