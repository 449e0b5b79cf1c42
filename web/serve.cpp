#include "web/serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace vweb {
namespace {

using Clock = std::chrono::steady_clock;

// Requests on one connection before it is closed; browsers open another.
constexpr std::size_t KEEPALIVE_MAX = 100;
// A connection closed after a refused request is drained this long first, so
// that the client reads the refusal instead of a reset.
constexpr auto LINGER = std::chrono::milliseconds(1000);
constexpr std::size_t LINGER_BYTES = std::size_t{1024} * 1024;
constexpr int LISTEN_BACKLOG = 64;

constexpr std::string_view BUSY_REPLY =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

int ms_until(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60000));
}

// Waits for events on fd until the given time; true when they came.
bool wait_for(int fd, short events, Clock::time_point until) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, ms_until(until));
        if (r > 0) return true;
        if (r == 0) {
            if (Clock::now() >= until) return false;
            continue;
        }
        if (errno != EINTR) return false;
    }
}

std::string address_text(const sockaddr_storage &sa, int &port) {
    std::array<char, INET6_ADDRSTRLEN> buf{};
    port = 0;
    if (sa.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&sa);
        inet_ntop(AF_INET, &v4->sin_addr, buf.data(), buf.size());
        port = ntohs(v4->sin_port);
    } else if (sa.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&sa);
        inet_ntop(AF_INET6, &v6->sin6_addr, buf.data(), buf.size());
        port = ntohs(v6->sin6_port);
    }
    return buf.data();
}

thread_local bool *close_flag = nullptr;
// What is left of a request's byte budget, and the whole of it.
struct Budget {
    std::size_t left = 0;
    std::size_t limit = 0;
    void start(std::size_t bytes) { left = limit = bytes; }
    // Raises the whole budget to bytes, keeping what was used of it.
    void allow(std::size_t bytes) {
        if (bytes <= limit) return;
        left += bytes - limit;
        limit = bytes;
    }
};
// The budget of the request being handled on this thread.
thread_local Budget *request_budget = nullptr;
// Whether the request being handled announced a body that nobody has read to
// its end yet.
thread_local bool body_unread = false;

// Whether a request announces a body: a length other than 0, or any transfer
// coding (which httplib would take as chunked).
bool announces_body(const httplib::Request &req) {
    if (req.has_header("Transfer-Encoding")) return true;
    if (!req.has_header("Content-Length")) return false;
    const std::string length = req.get_header_value("Content-Length");
    return length.find_first_not_of('0') != std::string::npos || length.empty();
}

}  // namespace

void close_after_reply(httplib::Response &res) {
    res.set_header("Connection", "close");
    if (close_flag) *close_flag = true;
}

void body_read_whole() {
    body_unread = false;
}

void allow_request_bytes(std::size_t bytes) {
    if (request_budget) request_budget->allow(bytes);
}

// One accepted connection as httplib reads and writes it. Reads are buffered
// (httplib reads request lines a byte at a time) and bounded in time by the
// current request's deadline and in size by its byte budget.
struct ConsoleServer::Conn final : httplib::Stream {
    Conn(int fd, const ServeLimits &limits) : fd_(fd), limits_(limits) {}

    // Waits for the first byte of the next request; false when none came in
    // time or the client closed. Starts the request's deadline and budget.
    bool next_request() {
        if (pos_ == len_) {
            if (!wait_for(fd_, POLLIN, Clock::now() + limits_.keepalive_idle)) return false;
        }
        deadline_ = Clock::now() + limits_.request_deadline;
        budget.start(limits_.request_bytes);
        return true;
    }

    bool is_readable() const override { return pos_ < len_ || wait_for(fd_, POLLIN, deadline_); }
    bool is_writable() const override {
        return wait_for(fd_, POLLOUT, Clock::now() + limits_.write_timeout);
    }

    ssize_t read(char *ptr, size_t size) override {
        if (budget.left == 0) return -1;
        if (pos_ == len_) {
            if (!wait_for(fd_, POLLIN, deadline_)) return -1;
            const ssize_t n = recv(fd_, buf_.data(), buf_.size(), 0);
            if (n <= 0) return n;
            pos_ = 0;
            len_ = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min({size, len_ - pos_, budget.left});
        std::memcpy(ptr, buf_.data() + pos_, n);
        pos_ += n;
        budget.left -= n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char *ptr, size_t size) override {
        if (!is_writable()) return -1;
        return send(fd_, ptr, size, MSG_NOSIGNAL);
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        port = 0;
        ip.clear();
        if (getpeername(fd_, reinterpret_cast<sockaddr *>(&sa), &len) == 0) {
            ip = address_text(sa, port);
        }
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        port = 0;
        ip.clear();
        if (getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len) == 0) {
            ip = address_text(sa, port);
        }
    }
    socket_t socket() const override { return fd_; }

    // After a refusal: stop sending, then read what the client still sends
    // for a moment, so our reply is not lost to a reset.
    void linger() {
        shutdown(fd_, SHUT_WR);
        const auto until = Clock::now() + LINGER;
        std::size_t drained = 0;
        while (drained < LINGER_BYTES && wait_for(fd_, POLLIN, until)) {
            const ssize_t n = recv(fd_, buf_.data(), buf_.size(), 0);
            if (n <= 0) break;
            drained += static_cast<std::size_t>(n);
        }
    }

    bool close_after = false;
    Budget budget;

  private:
    int fd_;
    const ServeLimits &limits_;
    std::array<char, 4096> buf_{};
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    Clock::time_point deadline_{};
};

ConsoleServer::ConsoleServer(ServeLimits limits) : limits_(limits) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    // The Keep-Alive header httplib writes tells clients these values.
    set_keep_alive_max_count(KEEPALIVE_MAX);
    set_keep_alive_timeout(std::max<time_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(limits_.keepalive_idle).count()));
    // Every refusal ends its connection, httplib's own included (414, 400 for
    // a header line over its limit, 413, 416): the rest of a refused request
    // may be a request of its own, sent by whoever made the first one.
    set_error_handler(HandlerWithResponse(
        [](const httplib::Request &, httplib::Response &res) -> HandlerResponse {
            if (!close_flag || !*close_flag) close_after_reply(res);
            return HandlerResponse::Unhandled;
        }));
    set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        body_unread = announces_body(req);
        return check_ ? check_(req, res) : HandlerResponse::Unhandled;
    });
    // A handler's exception is answered 500 without its text.
    set_exception_handler(
        [](const httplib::Request &, httplib::Response &res, const std::exception_ptr &) {
            res.status = 500;
            res.set_content("{\"error\":\"Internal error.\"}", "application/json");
        });
}

ConsoleServer::~ConsoleServer() {
    stop_serving();
    if (listen_fd_ >= 0) close(listen_fd_);
    for (int &fd : wake_) {
        if (fd >= 0) close(fd);
    }
}

int ConsoleServer::bind_port(const std::string &addr, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(addr.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
        errno = EADDRNOTAVAIL;
        return -1;
    }
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, LISTEN_BACKLOG) != 0) {
        const int err = errno;
        freeaddrinfo(found);
        if (fd >= 0) close(fd);
        errno = err;
        return -1;
    }
    freeaddrinfo(found);
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    int bound = -1;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0) address_text(sa, bound);
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = fd;
    return bound;
}

bool ConsoleServer::serving() const {
    return serving_;
}

void ConsoleServer::set_request_check(HandlerWithResponse check) {
    check_ = std::move(check);
}

namespace {

// Whether accept's error err passes, so that the server goes on listening.
bool accept_error_passes(int err) {
    if (err == EINTR || err == EAGAIN || err == ECONNABORTED) return true;
    // Out of descriptors or memory: wait for connections to end.
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        poll(nullptr, 0, 100);
        return true;
    }
    return false;
}

}  // namespace

bool ConsoleServer::serve() {
    if (listen_fd_ < 0 || wake_[0] < 0) return false;
    for (std::size_t i = 0; i < limits_.workers; ++i) threads_.emplace_back([this] { worker(); });
    // httplib writes a streamed reply only while it believes its own listener
    // runs (is_running); this server's listener stands in for it.
    svr_sock_ = listen_fd_;
    serving_ = true;
    bool failed = false;
    while (!stop_) {
        std::array<pollfd, 2> fds{{{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}}};
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        if (fds[1].revents) break;
        if (!fds[0].revents) continue;
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr *>(&sa), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (accept_error_passes(errno)) continue;
            failed = true;
            break;
        }
        int port = 0;
        std::string peer = address_text(sa, port);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::size_t &mine = per_client_[peer];
            if (open_ < limits_.workers && mine < limits_.per_client) {
                ++mine;
                ++open_;
                live_fds_.push_back(fd);
                queue_.emplace_back(fd, std::move(peer));
                ready_.notify_one();
                continue;
            }
            if (mine == 0) per_client_.erase(peer);
        }
        // Over a limit: a short refusal on a fresh socket never blocks.
        (void)!send(fd, BUSY_REPLY.data(), BUSY_REPLY.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        close(fd);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        // Wakes workers waiting on their clients; they close their sockets.
        for (const int fd : live_fds_) shutdown(fd, SHUT_RDWR);
    }
    svr_sock_ = INVALID_SOCKET;
    ready_.notify_all();
    for (std::thread &t : threads_) t.join();
    threads_.clear();
    serving_ = false;
    return !failed;
}

void ConsoleServer::stop_serving() {
    // Streamed replies end at their next piece.
    svr_sock_ = INVALID_SOCKET;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        for (const int fd : live_fds_) shutdown(fd, SHUT_RDWR);
    }
    ready_.notify_all();
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
}

void ConsoleServer::worker() {
    for (;;) {
        std::pair<int, std::string> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        handle(job.first, job.second);
        release(job.second);
        std::lock_guard<std::mutex> lock(mutex_);
        live_fds_.erase(std::find(live_fds_.begin(), live_fds_.end(), job.first));
        close(job.first);
    }
}

void ConsoleServer::handle(int fd, const std::string &) {
    Conn conn(fd, limits_);
    close_flag = &conn.close_after;
    request_budget = &conn.budget;
    for (std::size_t count = KEEPALIVE_MAX; count > 0 && !stop_; --count) {
        if (!conn.next_request()) break;
        bool closed = false;
        body_unread = false;
        const bool ok = process_request(conn, count == 1, closed, nullptr);
        // A body left unread would be read as the next request.
        if (body_unread) conn.close_after = true;
        if (!ok || closed || conn.close_after) break;
    }
    close_flag = nullptr;
    request_budget = nullptr;
    if (conn.close_after && !stop_) conn.linger();
}

void ConsoleServer::release(const std::string &peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    --open_;
    if (const auto it = per_client_.find(peer); it != per_client_.end() && --it->second == 0) {
        per_client_.erase(it);
    }
}

}  // namespace vweb
