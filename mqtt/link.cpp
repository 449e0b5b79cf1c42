/*
 * A non-blocking TCP client of the daemon, driven by an outside poll loop through fd, poll_events
 * and serve. connect_to starts the connection, and begin_status queues the status query.
 * on_status_line collects transceivers until the closing NAK, then switches to READY and fires
 * ready. In READY, send_command, send_probe and send_home each set waiting_. It clears again on
 * OK, on NAK, or on a home command's final line. Received codes go to rx in any state. feed cuts
 * incoming bytes into lines at '\r'. close_fd bumps generation_ so that feed stops once a handler
 * has closed the link.
 */
#include "mqtt/link.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vmqtt {

namespace {
constexpr const char *STATUS_QUERY = "QSTATVER\rQSIRSTOP\r";
constexpr const char *PROBE = "QSIRSTOP";
constexpr size_t READ_CHUNK = 16384;
}  // namespace

bool GatewayLink::connect_to(const std::string &host, int port, std::string &why) {
    // Any earlier connection is dropped first, together with its buffers and pending command.
    close_fd();
    addrinfo hints{};
    // Only IPv4 is asked for, and only the first address returned is tried.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0 || !res) {
        why = std::string("cannot resolve ") + host + ": " + gai_strerror(rc);
        return false;
    }
    // The socket is non-blocking, so connect returns EINPROGRESS instead of blocking; serve
    // completes it later.
    fd_ = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        why = std::string("socket: ") + strerror(errno);
        freeaddrinfo(res);
        return false;
    }
    int one = 1;
    (void)setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int rc = connect(fd_, res->ai_addr, res->ai_addrlen);
    // errno is saved before freeaddrinfo can change it.
    const int err = errno;
    freeaddrinfo(res);
    // An immediate success skips CONNECTING and goes straight to the status exchange.
    if (rc == 0) {
        begin_status();
        return true;
    }
    if (err != EINPROGRESS) {
        why = std::string("connect: ") + strerror(err);
        close_fd();
        return false;
    }
    state_ = CONNECTING;
    return true;
}

void GatewayLink::close_fd() {
    // feed compares this counter to notice a close made inside a line handler.
    ++generation_;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    state_ = DOWN;
    waiting_ = false;
    probing_ = false;
    home_ = false;
    home_acked_ = false;
    overlong_ = false;
    in_.clear();
    out_.clear();
}

void GatewayLink::begin_status() {
    state_ = STATUS;
    // devices_ keeps the previous list until the closing NAK, and is then replaced whole.
    status_devices_.clear();
    out_ += STATUS_QUERY;
    flush();
}

short GatewayLink::poll_events() const {
    if (fd_ < 0) return 0;
    // While connecting, only writability is awaited, because it signals that connect has finished.
    if (state_ == CONNECTING) return POLLOUT;
    // POLLOUT is asked for only while bytes are queued; otherwise poll would wake at once on every
    // writable socket.
    return static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT));
}

void GatewayLink::fail(const std::string &why) {
    // The link is closed before lost runs, so the handler sees a DOWN link and may call
    // connect_to.
    close_fd();
    if (ev_.lost) ev_.lost(why);
}

void GatewayLink::flush() {
    while (fd_ >= 0 && !out_.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. A partial
        // send erases only what went out, and EAGAIN leaves the rest for the next POLLOUT.
        const ssize_t n = send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            fail(std::string("write to the gateway: ") + strerror(errno));
            return;
        }
        out_.erase(0, static_cast<size_t>(n));
    }
}

void GatewayLink::serve(short revents) {
    if (fd_ < 0) return;
    if (state_ == CONNECTING) {
        int err = 0;
        socklen_t len = sizeof err;
        // SO_ERROR holds the result of the pending non-blocking connect.
        if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
        if (err != 0) {
            fail(std::string("connect: ") + strerror(err));
            return;
        }
        // With no error and none of these events, the connect is still under way, so nothing
        // happens.
        if (revents & (POLLOUT | POLLERR | POLLHUP)) begin_status();
        return;
    }
    if (revents & POLLOUT) flush();
    // flush may have failed and closed the socket.
    if (fd_ < 0 || !(revents & (POLLIN | POLLERR | POLLHUP))) return;
    // One read per pass: a long burst of received codes still leaves the
    // broker's side of the loop its turn.
    std::array<char, READ_CHUNK> buf;
    const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n == 0) {
        fail("the gateway closed the connection");
        return;
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        fail(std::string("read from the gateway: ") + strerror(errno));
        return;
    }
    feed(buf.data(), static_cast<size_t>(n));
}

void GatewayLink::feed(const char *data, size_t len) {
    // Lines end at '\r' only. The '\n' of a "\r\n" pair starts the next piece, and on_line strips
    // it as a leading control byte.
    const unsigned generation = generation_;
    size_t start = 0;
    for (size_t k = 0; k < len; ++k) {
        if (data[k] != '\r') continue;
        const size_t part = k - start;
        // When nothing is buffered, a complete line is handed over straight from data without a
        // copy. A line over MAX_GATEWAY_LINE is dropped whole, up to its '\r'.
        if (!overlong_ && in_.size() + part <= MAX_GATEWAY_LINE) {
            if (in_.empty()) {
                on_line(std::string_view(data + start, part));
            } else {
                in_.append(data + start, part);
                on_line(in_);
            }
        }
        in_.clear();
        overlong_ = false;
        start = k + 1;
        // A handler closed the link: the rest of the bytes belong to the old connection.
        if (generation != generation_) return;
    }
    const size_t rest = len - start;
    // Example: in_ holds 8000 bytes and 300 more arrive without a '\r'. That makes 8300, more than
    // 8192, so in_ is cleared and overlong_ drops everything up to the next '\r'.
    if (overlong_ || in_.size() + rest > MAX_GATEWAY_LINE) {
        in_.clear();
        overlong_ = true;
        return;
    }
    in_.append(data + start, rest);
}

void GatewayLink::on_line(std::string_view line) {
    // The daemon's framing drops leading control bytes and blanks; so does this.
    while (!line.empty() && static_cast<unsigned char>(line.front()) <= ' ') line.remove_prefix(1);
    if (line.empty()) return;
    // Received codes are passed on in every state, even during the status exchange or while a
    // command waits. Trailing blanks are trimmed.
    if (line.substr(0, strlen(RX_PREFIX)) == RX_PREFIX) {
        std::string_view pronto = line.substr(strlen(RX_PREFIX));
        while (!pronto.empty() && pronto.back() == ' ') pronto.remove_suffix(1);
        if (ev_.rx) ev_.rx(pronto);
        return;
    }
    if (state_ == STATUS) {
        on_status_line(line);
        return;
    }
    // Lines that arrive when no command is pending are ignored.
    if (state_ != READY || !waiting_) return;
    if (home_) {
        on_home_line(line);
        return;
    }
    // The probe waits only for NAK, and other commands wait only for OK. Any other line, such as
    // the echo, leaves waiting_ set. The probe's NAK fires no event.
    if (probing_ && line == "NAK") {
        waiting_ = false;
        probing_ = false;
    } else if (!probing_ && line == "OK") {
        waiting_ = false;
        if (ev_.ack) ev_.ack();
    }
}

// The echo and the OK come first; every line after the OK is the command's,
// up to its final one. Names never hold '\r', so no line of the body is taken
// for a final line by accident: each begins with its own word.
void GatewayLink::on_home_line(std::string_view line) {
    // Each line before the OK, such as the echo, is passed over. A line other than OK keeps
    // home_acked_ false.
    if (!home_acked_) {
        home_acked_ = line == "OK";
        return;
    }
    if (line == "DONE" || line.substr(0, 4) == "ERR ") {
        waiting_ = false;
        home_ = false;
        home_acked_ = false;
        // home_body_ is cleared only after the handler returns, because the handler reads it by
        // reference.
        if (ev_.home) ev_.home(line, home_body_);
        home_body_.clear();
        return;
    }
    home_body_.emplace_back(line);
}

void GatewayLink::on_status_line(std::string_view line) {
    // These skip the echoes of the status query and its OK.
    if (line == "QSTATVER" || line == "OK" || line == "QSIRSTOP") return;
    if (line == "NAK") {
        devices_ = status_devices_;
        state_ = READY;
        if (ev_.ready) ev_.ready();
        return;
    }
    // The whole line is kept as the version, including its "VELNA " prefix.
    if (line.substr(0, 6) == "VELNA ") {
        version_ = std::string(line);
        return;
    }
    // A transceiver's status, "<version> <identifier>", read as the daemon reads it.
    const std::string text(line);
    std::array<char, 8> vers{};
    std::array<char, 9> devid{};
    // The widths 6 and 8 fit the 8- and 9-byte buffers with their terminators. A line that does
    // not yield two words is passed over.
    if (sscanf(text.c_str(), "%6s %8s", vers.data(), devid.data()) == 2)
        status_devices_.emplace_back(devid.data());
}

bool GatewayLink::send_probe() {
    // probing_ is set only once the command has been accepted, so a refused probe leaves it clear.
    if (!send_command(PROBE)) return false;
    probing_ = true;
    return true;
}

bool GatewayLink::send_home(const std::string &line) {
    // The check comes before the home flags change, so a refused call leaves them as they were.
    if (state_ != READY || waiting_) return false;
    home_ = true;
    home_acked_ = false;
    home_body_.clear();
    return send_command(line);
}

bool GatewayLink::send_command(const std::string &line) {
    if (state_ != READY || waiting_) return false;
    out_ += line;
    out_ += '\r';
    // waiting_ is set before the write. If flush fails, fail closes the link, clears waiting_ and
    // fires lost, yet true is still returned because the line was queued.
    waiting_ = true;
    flush();
    return true;
}

}  // namespace vmqtt
