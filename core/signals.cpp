#include "core/signals.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <initializer_list>

#include "cloud/agent.h"
#include "core/gateway.h"
#include "core/log.h"
#include "device/device.h"

namespace {

volatile sig_atomic_t g_terminate;  // SIGTERM or SIGINT arrived
int g_sigchld_depth;                // nesting of SigchldBlock

constexpr int HANDLED[] = {SIGTERM, SIGPIPE, SIGCHLD, SIGINT, SIGBUS,
                           SIGABRT, SIGSEGV, SIGFPE,  SIGILL};

// "ERROR, signal is <n>\n" without printf, which a handler may not call.
void fault_message(char *buf, size_t size, int sig) {
    static const char prefix[] = "ERROR, signal is ";
    size_t n = 0;
    for (const char *p = prefix; *p && n + 1 < size; ++p) buf[n++] = *p;
    char digits[12];
    int k = 0;
    unsigned v = sig < 0 ? 0u : static_cast<unsigned>(sig);
    do {
        digits[k++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0 && k < static_cast<int>(sizeof digits));
    while (k > 0 && n + 1 < size) buf[n++] = digits[--k];
    if (n + 1 < size) buf[n++] = '\n';
    buf[n] = '\0';
}

}  // namespace

// Exposed for the tests of the hand-made number formatting.
void signal_fault_message(char *buf, size_t size, int sig) {
    fault_message(buf, size, sig);
}

void install_signal_handlers() {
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
            while ((pid = waitpid(-1, &status, WNOHANG)) > 0) fb_note_child_exit(pid);
            break;
        }
        default:
            break;
    }
    errno = saved_errno;
}

void gw_check_signals() {
    if (g_terminate) {
        log_info("Terminating...\n");
        for (int fd : serial_sock) {
            if (fd <= 0) continue;
            set_defaultmode(fd);
            close(fd);
        }
        exit(0);
    }
    fb_handle_child_exit();
}

void gw_sleep_ms(int ms) {
    if (ms <= 0) return;
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) gw_check_signals();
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
