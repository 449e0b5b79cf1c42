#include "core/log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/settings.h"
#include "core/sigsafe.h"

namespace {

log_hook_t g_hook = nullptr;
int g_file_fd = -1;  // VELNA_LOG_FILE, opened once
bool g_file_checked = false;
int g_dgram_fd = -1;  // our own link to the syslog socket for the signal-safe path
char g_log_path[108] = "/dev/log";
long g_utc_offset = 0;  // seconds east of UTC, taken by log_open

// socket() and connect() are async-signal-safe, so the signal path may call
// this too. Returns the connected descriptor or -1.
int connect_log_socket() {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    static_assert(sizeof g_log_path <= sizeof sa.sun_path);
    memcpy(sa.sun_path, g_log_path, sizeof g_log_path);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The syslog(3) time stamp "Mmm dd hh:mm:ss" (day padded with a blank) of the
// local time, from arithmetic alone: localtime and strftime may take locks
// and are not allowed in a signal handler.
void put_stamp(char out[16], long long t) {
    static constexpr char MONTHS[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    long long days = t / 86400;
    long long secs = t % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    // Civil date from a count of days since 1970-01-01 (Howard Hinnant's
    // algorithm).
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);  // 1..12
    const int hh = static_cast<int>(secs / 3600);
    const int mm = static_cast<int>(secs / 60 % 60);
    const int ss = static_cast<int>(secs % 60);
    memcpy(out, MONTHS + std::ptrdiff_t{3} * (month - 1), 3);
    out[3] = ' ';
    out[4] = day >= 10 ? static_cast<char>('0' + day / 10) : ' ';
    out[5] = static_cast<char>('0' + day % 10);
    out[6] = ' ';
    out[7] = static_cast<char>('0' + hh / 10);
    out[8] = static_cast<char>('0' + hh % 10);
    out[9] = ':';
    out[10] = static_cast<char>('0' + mm / 10);
    out[11] = static_cast<char>('0' + mm % 10);
    out[12] = ':';
    out[13] = static_cast<char>('0' + ss / 10);
    out[14] = static_cast<char>('0' + ss % 10);
    out[15] = '\0';
}

void open_file_once() {
    if (g_file_checked) return;
    g_file_checked = true;
    const char *path = gw_settings.log_file;
    if (*path) g_file_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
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
    (void)vsnprintf(msg, sizeof msg, fmt, ap);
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
    // The signal-safe path cannot ask for the time zone; the offset of the
    // local time is taken here, at the start of every life, instead.
    time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) != nullptr) g_utc_offset = local.tm_gmtoff;
    if (g_dgram_fd < 0) g_dgram_fd = connect_log_socket();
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
    // "<PRI>Mmm dd hh:mm:ss VELNA[pid]: msg", the form syslog(3) sends, so
    // these lines sort and read like every other line of the daemon.
    char pkt[300];
    size_t n = 0;
    const int pri = (LOG_LOCAL0) | (level == LOG_LVL_ERROR ? LOG_ERR : LOG_INFO);
    auto put = [&](const char *s) { sigsafe_put_text(pkt, n, sizeof pkt - 1, s); };
    auto put_int = [&](long v) { sigsafe_put_num(pkt, n, sizeof pkt - 1, v); };
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char stamp[16];
    put_stamp(stamp, static_cast<long long>(now.tv_sec) + g_utc_offset);
    put("<");
    put_int(pri);
    put(">");
    put(stamp);
    put(" VELNA[");
    put_int(getpid());
    put("]: ");
    put(msg);
    ssize_t s = g_dgram_fd >= 0 ? send(g_dgram_fd, pkt, n, MSG_DONTWAIT | MSG_NOSIGNAL) : -1;
    if (s < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        // The syslog daemon restarted (its socket is a new one) or was not
        // there yet: connect afresh and try once more, as syslog(3) does.
        if (g_dgram_fd >= 0) close(g_dgram_fd);
        g_dgram_fd = connect_log_socket();
        if (g_dgram_fd >= 0) s = send(g_dgram_fd, pkt, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    (void)s;
    write_file_line(level, msg);
    errno = saved;
}

void log_set_socket_path(const char *path) {
    (void)snprintf(g_log_path, sizeof g_log_path, "%s", path);
    if (g_dgram_fd >= 0) close(g_dgram_fd);
    g_dgram_fd = -1;
}

void log_set_hook(log_hook_t hook) {
    g_hook = hook;
}
