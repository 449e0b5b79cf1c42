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

// ---- the record's text: the format as written, its texts escaped ----------------

// Appends to a fixed record buffer; the last byte is kept for the terminator.
struct record_t {
    char *buf;
    size_t cap;
    size_t n;
    bool cut;  // something did not fit: nothing more goes in
    bool full() const { return cut || n + 1 >= cap; }
    void put(char c) {
        if (full())
            cut = true;
        else
            buf[n++] = c;
    }
    // An escape goes in whole or not at all, so a cut record never ends in
    // half of one.
    void put_all(const char *s, size_t len) {
        if (cut || n + len + 1 > cap) {
            cut = true;
            return;
        }
        memcpy(buf + n, s, len);
        n += len;
    }
};

// One conversion of the format, as written ("%-08.*lld"), with its parts.
struct conv_t {
    char text[32];  // the conversion's own text, terminated
    int stars[2];   // the values of '*' width and precision, in order
    int nstars;
    int width;            // the field width (a literal or the star's value), 0 when none
    bool left;            // '-': padded on the right
    bool star_precision;  // the precision was given as ".*"
    bool has_precision;
    int precision;   // when has_precision (a literal or the star's value)
    char length[3];  // "", "hh", "h", "l", "ll", "z", "j", "t", "L"
    char kind;       // the conversion character; 0 when not understood
};

// Appends one byte of outside text in its logged form (see log.h).
void put_escaped(record_t &r, unsigned char c) {
    static constexpr char HEX[] = "0123456789abcdef";
    if (c == '\\') {
        r.put_all("\\\\", 2);
    } else if (c == '\n') {
        r.put_all("\\n", 2);
    } else if (c == '\r') {
        r.put_all("\\r", 2);
    } else if (c < 0x20 || c >= 0x7f) {
        const char esc[4] = {'\\', 'x', HEX[c >> 4], HEX[c & 15]};
        r.put_all(esc, sizeof esc);
    } else {
        r.put(static_cast<char>(c));
    }
}

// The length of a byte in its logged form.
size_t escaped_size(unsigned char c) {
    if (c == '\\' || c == '\n' || c == '\r') return 2;
    return c < 0x20 || c >= 0x7f ? 4 : 1;
}

// Appends len bytes of outside text. When the text ends the record
// (last_piece), its trailing newlines stay as they are: the log file and
// syslog drop a record's trailing newlines whoever wrote them, and the
// daemon's own texts (a listener's "... active\n") pass through "%s".
// The field width counts the text as it is shown.
void put_text(record_t &r, const conv_t &c, const char *s, size_t len, bool last_piece) {
    size_t body = len;
    if (last_piece)
        while (body > 0 && s[body - 1] == '\n') --body;
    size_t shown = len - body;
    for (size_t i = 0; i < body; ++i) shown += escaped_size(static_cast<unsigned char>(s[i]));
    const size_t pad =
        static_cast<size_t>(c.width) > shown ? static_cast<size_t>(c.width) - shown : 0;
    for (size_t i = 0; i < pad && !c.left && !r.cut; ++i) r.put(' ');
    for (size_t i = 0; i < body && !r.cut; ++i) put_escaped(r, static_cast<unsigned char>(s[i]));
    for (size_t i = body; i < len && !r.cut; ++i) r.put('\n');
    for (size_t i = 0; i < pad && c.left && !r.cut; ++i) r.put(' ');
}

// Reads the conversion that starts at fmt (a '%') and the '*' values it takes
// from ap. Returns the first byte after it.
const char *read_conv(const char *fmt, conv_t &c, va_list &ap) {
    const char *p = fmt + 1;
    c = conv_t{};
    for (; *p && strchr("-+ #0'", *p); ++p) c.left = c.left || *p == '-';
    if (*p == '*') {
        c.width = va_arg(ap, int);
        c.stars[c.nstars++] = c.width;
        ++p;
    }
    while (*p >= '0' && *p <= '9') c.width = c.width * 10 + (*p++ - '0');
    if (c.width < 0) {  // a negative star width means '-'
        c.left = true;
        c.width = -c.width;
    }
    if (*p == '.') {
        ++p;
        c.has_precision = true;
        if (*p == '*') {
            c.star_precision = true;
            c.precision = va_arg(ap, int);
            c.stars[c.nstars++] = c.precision;
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') c.precision = c.precision * 10 + (*p++ - '0');
        }
    }
    size_t k = 0;
    while (*p && strchr("hlzjtL", *p) && k < 2) c.length[k++] = *p++;
    const size_t text_len = static_cast<size_t>(p - fmt) + 1;
    if (*p == '\0' || text_len >= sizeof c.text) return p;
    c.kind = *p;
    memcpy(c.text, fmt, text_len);
    c.text[text_len] = '\0';
    return p + 1;
}

// Formats one number with the conversion's own text into out.
template <typename T>
void format_number(char *out, size_t cap, const conv_t &c, T value) {
    // The format is the caller's conversion, checked against its argument
    // by the compiler where the record's format is written.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int w = 0;
    if (c.nstars == 0)
        w = snprintf(out, cap, c.text, value);
    else if (c.nstars == 1)
        w = snprintf(out, cap, c.text, c.stars[0], value);
    else
        w = snprintf(out, cap, c.text, c.stars[0], c.stars[1], value);
#pragma GCC diagnostic pop
    // A failed conversion shows nothing; a cut one (a width past the buffer)
    // shows what fit.
    if (w < 0) out[0] = '\0';
}

bool is_length(const conv_t &c, const char *l) {
    return strcmp(c.length, l) == 0;
}

// Takes an integer argument of the conversion's length from ap.
void format_integer(char *out, size_t cap, const conv_t &c, va_list &ap) {
    const bool is_signed = c.kind == 'd' || c.kind == 'i';
    const bool is_long_long = is_length(c, "ll") || is_length(c, "j");
    const bool is_long = is_length(c, "l") || is_length(c, "z") || is_length(c, "t");
    if (is_long_long && is_signed)
        format_number(out, cap, c, va_arg(ap, long long));
    else if (is_long_long)
        format_number(out, cap, c, va_arg(ap, unsigned long long));
    else if (is_long && is_signed)
        format_number(out, cap, c, va_arg(ap, long));
    else if (is_long)
        format_number(out, cap, c, va_arg(ap, unsigned long));
    else if (is_signed)
        format_number(out, cap, c, va_arg(ap, int));
    else
        format_number(out, cap, c, va_arg(ap, unsigned int));
}

// A text argument: "%s" up to its terminator, or at most the precision's
// bytes; "%.*s" exactly the precision's bytes, terminators included.
void put_string_arg(record_t &r, const conv_t &c, const char *s, bool last_piece) {
    if (s == nullptr) s = "(null)";
    size_t len = 0;
    if (c.star_precision && c.precision >= 0)
        len = static_cast<size_t>(c.precision);
    else if (c.has_precision && c.precision >= 0)
        len = strnlen(s, static_cast<size_t>(c.precision));
    else
        len = strlen(s);
    put_text(r, c, s, len, last_piece);
}

// Appends one conversion's value; false when the conversion is not one the
// door knows (the rest of the format then goes in as written).
bool put_conv(record_t &r, const conv_t &c, va_list &ap, bool last_piece) {
    char num[128];
    switch (c.kind) {
        case 's':
            put_string_arg(r, c, va_arg(ap, const char *), last_piece);
            return true;
        case 'c': {
            const char ch = static_cast<char>(va_arg(ap, int));
            put_text(r, c, &ch, 1, false);
            return true;
        }
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            format_integer(num, sizeof num, c, ap);
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (is_length(c, "L"))
                format_number(num, sizeof num, c, va_arg(ap, long double));
            else
                format_number(num, sizeof num, c, va_arg(ap, double));
            break;
        case 'p':
            format_number(num, sizeof num, c, va_arg(ap, void *));
            break;
        default:
            return false;
    }
    r.put_all(num, strlen(num));
    return true;
}

// The record's text: the format's own text byte for byte, the numbers as
// printf gives them, and every text argument in its escaped form, so no
// outside text can end a record or start another.
void format_record(char *out, size_t cap, const char *fmt, va_list ap) {
    record_t r{out, cap, 0, false};
    va_list args;
    va_copy(args, ap);
    const char *p = fmt;
    while (*p && !r.full()) {
        if (*p != '%') {
            r.put(*p++);
        } else if (p[1] == '%') {
            r.put('%');
            p += 2;
        } else {
            conv_t c;
            const char *next = read_conv(p, c, args);
            if (c.kind == 0 || !put_conv(r, c, args, *next == '\0')) {
                r.put_all(p, strlen(p));
                break;
            }
            p = next;
        }
    }
    va_end(args);
    out[r.n] = '\0';
}

void emit(int level, const char *fmt, va_list ap) {
    char msg[2200];
    format_record(msg, sizeof msg, fmt, ap);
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
