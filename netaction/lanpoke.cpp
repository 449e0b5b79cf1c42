// lanpoke: carries out one network action given as a URL and exits 0 when it
// succeeded, 1 otherwise. Started detached by the gateway for wol:// and
// tcp:// database entries; nobody reads its exit status but the tests.
#include "netaction/lanpoke.h"

#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/sigsafe.h"
#include "core/unique_fd.h"

extern char **environ;

namespace {

// The signal handler cannot call syslog() (it takes locks and allocates), so
// it sends a message it formats itself on a datagram socket to the system
// log, opened once at start. Identity and facility are syslog's defaults: the
// program name and LOG_USER.
int g_log_fd = -1;
char g_ident[64] = "lanpoke";

void open_signal_log(const char *argv0) {
    if (argv0 && *argv0) {
        const char *base = strrchr(argv0, '/');
        base = base ? base + 1 : argv0;
        if (*base) (void)snprintf(g_ident, sizeof g_ident, "%s", base);
    }
    if (g_log_fd >= 0) return;
    g_log_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (g_log_fd < 0) return;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    (void)snprintf(sa.sun_path, sizeof sa.sun_path, "%s", "/dev/log");
    if (connect(g_log_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(g_log_fd);
        g_log_fd = -1;
    }
}

// Async-signal-safe log of "msg" or "msg<number>tail".
void signal_log(int prio, const char *msg, int number = -1, const char *tail = "") {
    if (g_log_fd < 0) return;
    char pkt[256];
    size_t n = 0;
    const size_t cap = sizeof pkt;
    pkt[n++] = '<';
    sigsafe_put_num(pkt, n, cap, LOG_USER | prio);
    sigsafe_put_text(pkt, n, cap, ">");
    sigsafe_put_text(pkt, n, cap, g_ident);
    sigsafe_put_text(pkt, n, cap, "[");
    sigsafe_put_num(pkt, n, cap, getpid());
    sigsafe_put_text(pkt, n, cap, "]: ");
    sigsafe_put_text(pkt, n, cap, msg);
    if (number >= 0) sigsafe_put_num(pkt, n, cap, number);
    sigsafe_put_text(pkt, n, cap, tail);
    ssize_t s = send(g_log_fd, pkt, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)s;
}

void install_handlers() {
    struct sigaction sa {};
    sa.sa_handler = SignalHandler;
    sigemptyset(&sa.sa_mask);
    // SIGPIPE and SIGCHLD return to the interrupted call; let it go on.
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGPIPE, SIGCHLD, SIGINT, SIGBUS, SIGABRT, SIGSEGV, SIGFPE, SIGILL})
        sigaction(sig, &sa, nullptr);
}

}  // namespace

void SignalHandler(int iSignal) {
    int saved = errno;
    switch (iSignal) {
        case SIGPIPE:
            signal_log(LOG_INFO, "SIGPIPE error!!\n");
            break;
        case SIGTERM:
        case SIGINT:
            signal_log(LOG_INFO, "Terminating...\n");
            _exit(1);
        case SIGCHLD:
            waitpid(-1, nullptr, WNOHANG);
            break;
        default:  // SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE
            signal_log(LOG_ERR, "ERROR, signal is ", iSignal, "\n");
            _exit(1);
    }
    errno = saved;
}

int hex2byte(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

char from_hex(char ch) {
    unsigned char u = static_cast<unsigned char>(ch);
    if (isdigit(u)) return static_cast<char>(ch - '0');
    // Not rejected: other characters give values outside 0..15 that the
    // decoder folds into its byte as they are.
    return static_cast<char>(tolower(u) - 87);
}

char *url_decode(const char *str) {
    size_t len = strlen(str);
    char *out = static_cast<char *>(malloc(len + 1));
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < len;) {
        char c = str[i];
        if (c == '%') {
            // The checks stop at the first NUL, so nothing past the end is read.
            if (str[i + 1] != '\0' && str[i + 2] != '\0') {
                // Unsigned arithmetic: from_hex may give negative values.
                unsigned hi = static_cast<unsigned>(static_cast<int>(from_hex(str[i + 1])));
                unsigned lo = static_cast<unsigned>(static_cast<int>(from_hex(str[i + 2])));
                out[o++] = static_cast<char>(((hi << 4) | lo) & 0xFFu);
                i += 3;
            } else {
                ++i;  // a "%" cut off by the end disappears
            }
        } else {
            out[o++] = c == '+' ? ' ' : c;
            ++i;
        }
    }
    out[o] = '\0';
    return out;
}

int make_ipv4_addr(const char *ip, int port, sockaddr_in *out) {
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    // Only a dotted address: a name or malformed text must not turn into
    // 255.255.255.255, which the broadcast-enabled Wake-on-LAN socket would
    // then really reach.
    if (inet_pton(AF_INET, ip, &out->sin_addr) != 1) return 0;
    out->sin_port = htons(static_cast<uint16_t>(static_cast<unsigned>(port) & 0xFFFFu));
    return 1;
}

int build_wol_packet(const char *mac, unsigned char (&packet)[WOL_PACKET_LEN]) {
    if (strlen(mac) < 12) return 0;
    unsigned char addr[6];
    for (std::size_t j = 0; j < 6; ++j)
        addr[j] = static_cast<unsigned char>(hex2byte(mac[2 * j]) * 16 + hex2byte(mac[2 * j + 1]));
    memset(packet, 0xFF, 6);
    for (std::size_t k = 0; k < 16; ++k) memcpy(packet + 6 + 6 * k, addr, 6);
    return 1;
}

namespace {

// The destination of an action; a text that is no dotted IPv4 address is
// refused with a log line rather than sent anywhere.
bool action_addr(const char *ip, int port, sockaddr_in *sa) {
    if (make_ipv4_addr(ip, port, sa)) return true;
    syslog(LOG_ERR, "Not an IPv4 address: %s", ip);
    return false;
}

}  // namespace

int run_wol(const char *ip, int port, const char *mac) {
    unsigned char packet[WOL_PACKET_LEN];
    if (!build_wol_packet(mac, packet)) return 0;
    sockaddr_in sa;
    if (!action_addr(ip, port, &sa)) return 0;
    Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) return 0;
    // Magic packets usually go to a subnet's broadcast address.
    int on = 1;
    if (setsockopt(s.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return 0;
    ssize_t n =
        sendto(s.fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    return n > 0 ? 1 : 0;
}

int run_tcp(const char *ip, int port, const char *cmd_encoded) {
    if (strlen(cmd_encoded) > static_cast<size_t>(TCP_CMD_MAX)) {
        syslog(LOG_ERR, "TCP command text longer than %d characters", TCP_CMD_MAX);
        return 0;
    }
    char *text = url_decode(cmd_encoded);
    if (!text) return 0;
    // Owns the decoded text from here on.
    struct Text {
        char *p;
        ~Text() { free(p); }
    } owned{text};
    size_t len = strlen(text);  // a decoded %00 ends the message there
    if (len == 0) return 0;
    sockaddr_in sa;
    if (!action_addr(ip, port, &sa)) return 0;
    Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) return 0;
    if (connect(s.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return 0;
    size_t off = 0;
    while (off < len) {
        ssize_t n = write(s.fd, text + off, len - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        off += static_cast<size_t>(n);
    }
    return 1;
}

int run_curl(const char *url, const char *postdata) {
    // Built before the child exists; nothing here is read by a shell.
    std::vector<std::string> words = {"curl", "--max-time", "60"};
    if (postdata) {
        for (const char *p = postdata; *p;) {
            while (*p == ' ') ++p;
            const char *start = p;
            while (*p && *p != ' ') ++p;
            if (p > start) words.emplace_back(start, p);
        }
    }
    words.emplace_back(url);
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    // Hold SIGCHLD back until curl has been waited for: otherwise the
    // handler may collect curl first and the wait below would fail.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, &old);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigmask(&attr, &old);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "curl", nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);

    int result = 0;
    if (rc == 0) {
        int status;
        pid_t w;
        do {
            w = waitpid(pid, &status, 0);
        } while (w < 0 && errno == EINTR);
        result = w == pid ? 1 : 0;
    } else {
        syslog(LOG_ERR, "Could not start curl: %s", strerror(rc));
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return result;
}

int parse_action_url(const char *url, action_url_t *out) {
    out->kind = ACTION_NONE;
    out->ip[0] = '\0';
    out->port = 0;
    out->field[0] = '\0';
    if (!url) return 0;
    if (strncmp(url, "wol", 3) == 0) {
        out->kind = ACTION_WOL;
        return sscanf(url, "wol://%99[^:]:%d/%99s", out->ip, &out->port, out->field) == 3;
    }
    if (strncmp(url, "tcp", 3) == 0) {
        out->kind = ACTION_TCP;
        static_assert(TCP_CMD_MAX == 8191, "keep the scan width below in step");
        int end = 0;
        if (sscanf(url, "tcp://%99[^:]:%d/%8191s%n", out->ip, &out->port, out->field, &end) != 3)
            return 0;
        // The scan stopped at its width while the text went on: too long.
        if (url[end] != '\0' && !isspace(static_cast<unsigned char>(url[end]))) {
            syslog(LOG_ERR, "TCP command text longer than %d characters", TCP_CMD_MAX);
            return 0;
        }
        return 1;
    }
    if (strncmp(url, "http", 4) == 0) {
        out->kind = ACTION_HTTP;
        return 1;
    }
    return 0;
}

int lanpoke_main(int argc, char **argv) {
    open_signal_log(argc > 0 ? argv[0] : nullptr);
    install_handlers();
    if (argc < 2 || !argv[1]) return 1;
    const char *url = argv[1];
    const char *extra = argc > 2 ? argv[2] : nullptr;

    static action_url_t action;
    if (!parse_action_url(url, &action)) return 1;
    switch (action.kind) {
        case ACTION_WOL:
            return run_wol(action.ip, action.port, action.field) > 0 ? 0 : 1;
        case ACTION_TCP:
            return run_tcp(action.ip, action.port, action.field) > 0 ? 0 : 1;
        case ACTION_HTTP:
            return run_curl(url, extra) > 0 ? 0 : 1;
        case ACTION_NONE:
            break;
    }
    return 1;
}
