#include "core/signals.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <initializer_list>

#include "core/gateway.h"
#include "core/log.h"
#include "core/output.h"
#include "core/sigsafe.h"

namespace {

volatile sig_atomic_t g_terminate;  // SIGTERM or SIGINT arrived
int g_sigchld_depth;                // nesting of SigchldBlock
int g_wake[2] = {-1, -1};           // written by the handler on termination
int g_orderly;                      // the loop ends the process itself

// Waits that have to notice a termination request slice themselves this fine.
constexpr int SLEEP_SLICE_MS = 50;

constexpr int HANDLED[] = {SIGTERM, SIGPIPE, SIGCHLD, SIGINT, SIGBUS,
                           SIGABRT, SIGSEGV, SIGFPE,  SIGILL};

// "ERROR, signal is <n>\n" without printf, which a handler may not call.
void fault_message(char *buf, size_t size, int sig) {
    if (size == 0) return;
    size_t n = 0;
    sigsafe_put_text(buf, n, size - 1, "ERROR, signal is ");
    sigsafe_put_num(buf, n, size - 1, sig < 0 ? 0 : sig);
    sigsafe_put_text(buf, n, size - 1, "\n");
    buf[n] = '\0';
}

}  // namespace

// Exposed for the tests of the hand-made number formatting.
void signal_fault_message(char *buf, size_t size, int sig) {
    fault_message(buf, size, sig);
}

void install_signal_handlers() {
    // Made once for the process; every life polls the same pipe.
    if (g_wake[0] < 0 && pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) != 0) g_wake[0] = g_wake[1] = -1;
    struct sigaction sa {};
    sa.sa_handler = SignalHandler;
    // Reads and writes of the handlers resume after a SIGCHLD or SIGPIPE;
    // poll and nanosleep still return EINTR, which wakes their callers.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGCHLD, SIGPIPE}) sigaddset(&sa.sa_mask, s);
    for (int s : HANDLED) sigaction(s, &sa, nullptr);
}

void SignalHandler(int iSignal) {
    int saved_errno = errno;
    switch (iSignal) {
        case SIGPIPE:
            // The write to a vanished client fails with EPIPE instead.
            log_signal_safe(LOG_LVL_INFO, "SIGPIPE error!!\n");
            break;
        case SIGTERM:
        case SIGINT:
            g_terminate = 1;
            if (g_wake[1] >= 0) {
                ssize_t w = write(g_wake[1], "t", 1);
                (void)w;  // a full pipe already wakes the loop
            }
            break;
        case SIGSEGV:
        case SIGBUS:
        case SIGABRT:
        case SIGILL:
        case SIGFPE: {
            char msg[48];
            fault_message(msg, sizeof msg, iSignal);
            log_signal_safe(LOG_LVL_ERROR, msg);
            _exit(0);
        }
        case SIGCHLD: {
            // Several exits may arrive as one signal: collect them all.
            pid_t pid;
            int status;
            while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
                if (gw_signal_hooks.child_exited) gw_signal_hooks.child_exited(pid);
            break;
        }
        default:
            break;
    }
    errno = saved_errno;
}

void gw_check_signals() {
    if (g_terminate && !g_orderly) {
        log_info("Terminating...\n");
        if (gw_signal_hooks.terminating) gw_signal_hooks.terminating();
        exit(0);
    }
    if (gw_signal_hooks.after_signals) gw_signal_hooks.after_signals();
}

void gw_sleep_ms(int ms) {
    out_flush_new();
    gw_check_signals();
    if (ms <= 0) return;
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += ms / 1000;
    end.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (end.tv_nsec >= 1000000000L) {
        end.tv_sec += 1;
        end.tv_nsec -= 1000000000L;
    }
    // In slices, so that a request which arrives between the check and the
    // sleep is still acted on within one slice.
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long left_ns = (static_cast<long long>(end.tv_sec) - now.tv_sec) * 1000000000LL +
                            (end.tv_nsec - now.tv_nsec);
        if (left_ns <= 0) return;
        long long slice = std::min<long long>(left_ns, SLEEP_SLICE_MS * 1000000LL);
        timespec d{static_cast<time_t>(slice / 1000000000LL),
                   static_cast<long>(slice % 1000000000LL)};
        nanosleep(&d, nullptr);
        gw_check_signals();
    }
}

void gw_set_orderly_termination(int on) {
    g_orderly = on;
}

int gw_terminating() {
    return g_terminate != 0;
}

int gw_wake_fd() {
    return g_wake[0] > 0 ? g_wake[0] : 0;
}

void gw_wake_drain() {
    if (g_wake[0] < 0) return;
    char buf[64];
    while (read(g_wake[0], buf, sizeof buf) > 0) {
    }
}

int gw_run_shell(const char *cmd) {
    out_flush_new();
    // The handler must not collect the command before this wait does.
    SigchldBlock hold;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        gw_child_unblock();
        execl("/bin/sh", "sh", "-c", cmd, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = -1;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // The command has ended: a termination request that came meanwhile is
    // acted on now, before anything else starts.
    gw_check_signals();
    return status;
}

void gw_child_unblock() {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_UNBLOCK, &chld, nullptr);
}

SigchldBlock::SigchldBlock() {
    if (g_sigchld_depth++ > 0) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

SigchldBlock::~SigchldBlock() {
    if (--g_sigchld_depth > 0) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    // A SIGCHLD held back meanwhile is delivered here, before the check.
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    gw_check_signals();
}
