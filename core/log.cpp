#include "core/log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

log_hook_t g_hook = nullptr;
int g_file_fd = -1;  // VELNA_LOG_FILE, opened once
bool g_file_checked = false;
int g_dgram_fd = -1;  // our own link to /dev/log for the signal-safe path

void open_file_once() {
    if (g_file_checked) return;
    g_file_checked = true;
    const char *path = getenv("VELNA_LOG_FILE");
    if (path && *path) g_file_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

// Writes "info: text\n" to the log file with a single write, so lines of
// concurrent writers never interleave. Async-signal-safe.
void write_file_line(int level, const char *msg) {
    if (g_file_fd < 0) return;
    char line[2300];
    const char *tag = level == LOG_LVL_ERROR ? "error: " : "info: ";
    size_t n = 0;
    for (const char *p = tag; *p && n < sizeof line - 2; ++p) line[n++] = *p;
    for (const char *p = msg; *p && n < sizeof line - 2; ++p) line[n++] = *p;
    while (n > 0 && line[n - 1] == '\n') --n;
    line[n++] = '\n';
    ssize_t w = write(g_file_fd, line, n);
    (void)w;
}

void emit(int level, const char *fmt, va_list ap) {
    char msg[2200];
    vsnprintf(msg, sizeof msg, fmt, ap);
    syslog(level == LOG_LVL_ERROR ? LOG_ERR : LOG_INFO, "%s", msg);
    open_file_once();
    write_file_line(level, msg);
    if (g_hook) g_hook(level, msg);
}

}  // namespace

namespace {
bool g_progress_seen = true;  // standard output is not the null device
}  // namespace

void progress_refresh() {
    struct stat out {};
    struct stat null {};
    g_progress_seen = !(fstat(STDOUT_FILENO, &out) == 0 && stat("/dev/null", &null) == 0 &&
                        S_ISCHR(out.st_mode) && out.st_rdev == null.st_rdev);
}

void progress(const char *fmt, ...) {
    if (!g_progress_seen) return;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

void log_open(bool console) {
    openlog("VELNA", LOG_PID | (console ? LOG_CONS : 0), LOG_LOCAL0);
    open_file_once();
    if (g_dgram_fd < 0) {
        g_dgram_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (g_dgram_fd >= 0) {
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            strncpy(sa.sun_path, "/dev/log", sizeof sa.sun_path - 1);
            if (connect(g_dgram_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
                close(g_dgram_fd);
                g_dgram_fd = -1;
            }
        }
    }
}

void log_info(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit(LOG_LVL_INFO, fmt, ap);
    va_end(ap);
}

void log_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit(LOG_LVL_ERROR, fmt, ap);
    va_end(ap);
}

void log_signal_safe(int level, const char *msg) {
    int saved = errno;
    if (g_dgram_fd >= 0) {
        // "<PRI>VELNA[pid]: msg" in the plain BSD form; the syslog daemon
        // stamps the time itself.
        char pkt[300];
        size_t n = 0;
        int pri = (LOG_LOCAL0) | (level == LOG_LVL_ERROR ? LOG_ERR : LOG_INFO);
        char num[16];
        int k = 0;
        auto put = [&](const char *s) {
            for (; *s && n < sizeof pkt - 1; ++s) pkt[n++] = *s;
        };
        auto put_int = [&](long v) {
            k = 0;
            do {
                num[k++] = static_cast<char>('0' + v % 10);
                v /= 10;
            } while (v > 0 && k < 15);
            while (k > 0 && n < sizeof pkt - 1) pkt[n++] = num[--k];
        };
        put("<");
        put_int(pri);
        put(">VELNA[");
        put_int(getpid());
        put("]: ");
        put(msg);
        ssize_t s = send(g_dgram_fd, pkt, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)s;
    }
    write_file_line(level, msg);
    errno = saved;
}

void log_set_hook(log_hook_t hook) {
    g_hook = hook;
}
