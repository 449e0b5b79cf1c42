#include "web/link.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "web/replies.h"

namespace vweb {
namespace {

// A line longer than this without a carriage return is not something the
// daemon sends; it is dropped rather than grown without bound.
constexpr std::size_t MAX_PARTIAL = std::size_t{64} * 1024;
// Unconsumed reply lines kept while nobody asks for them.
constexpr std::size_t MAX_PENDING = 256;

// Sent on every fresh connection. The leading carriage return ends whatever
// unfinished line an earlier web client may have left in the daemon's ring,
// which would otherwise be joined to our first command. QSTATZK has no effect
// and the daemon keeps status queries out of its log.
constexpr std::string_view PROBE = "\rQSTATZK\r";

Reply failed(LinkResult r) {
    Reply reply;
    reply.result = r;
    return reply;
}

int ms_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

DaemonLink::DaemonLink(std::string socket_path, LinkTimes times)
    : path_(std::move(socket_path)), times_(times) {}

DaemonLink::~DaemonLink() {
    stop();
    std::lock_guard lock(io_mu_);
    close_locked();
}

bool DaemonLink::connect_locked() {
    close_locked();
    last_attempt_ = Clock::now();
    attempted_ = true;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    // Non-blocking, so a full listen queue (the daemon serves nothing during
    // its start-up pause) fails at once instead of hanging a request.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    partial_.clear();
    pending_.clear();
    state_ = LinkState::probing;
    if (!write_locked(PROBE)) {
        close_locked();
        return false;
    }
    return true;
}

void DaemonLink::close_locked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    partial_.clear();
    pending_.clear();
    state_ = LinkState::down;
    cloud_ = -1;
    // A capture armed on a connection that is gone cannot arrive on the next one.
    std::lock_guard lock(cap_mu_);
    cap_.armed = false;
}

bool DaemonLink::write_locked(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, times_.reply_ms) > 0) continue;
        }
        return false;
    }
    return true;
}

int DaemonLink::pump_locked(int timeout_ms) {
    if (fd_ < 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    if (r == 0) return 0;
    if (r < 0) return errno == EINTR ? 0 : -1;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    if (n <= 0) {
        close_locked();
        return -1;
    }
    partial_.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t cr; (cr = partial_.find('\r', start)) != std::string::npos; start = cr + 1) {
        std::string line = partial_.substr(start, cr - start);
        if (is_capture_line(line)) {
            std::lock_guard lock(cap_mu_);
            ++cap_.seq;
            cap_.armed = false;
            cap_.line = std::move(line);
        } else {
            if (pending_.size() >= MAX_PENDING) pending_.pop_front();
            pending_.push_back(std::move(line));
        }
    }
    partial_.erase(0, start);
    if (partial_.size() > MAX_PARTIAL) partial_.clear();
    check_probe_locked();
    return static_cast<int>(n);
}

bool DaemonLink::drain_locked() {
    for (;;) {
        const int r = pump_locked(0);
        if (r < 0) return false;
        if (r == 0) return true;
    }
}

void DaemonLink::check_probe_locked() {
    if (state_ != LinkState::probing) return;
    // The probe's reply: "QSTATZK", "OK", then "1 0" or "1 1". Anything before
    // it is left over from an earlier client or life and is dropped with it.
    for (std::size_t i = 0; i + 2 < pending_.size(); ++i) {
        if (pending_[i] == "QSTATZK" && pending_[i + 1] == "OK") {
            cloud_ = parse_statzk(pending_[i + 2]);
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(i) + 3);
            state_ = LinkState::ready;
            return;
        }
    }
}

int DaemonLink::next_line_locked(Clock::time_point deadline, std::string &line) {
    for (;;) {
        if (!pending_.empty()) {
            line = std::move(pending_.front());
            pending_.pop_front();
            return 1;
        }
        const int left = ms_until(deadline);
        if (left == 0) return 0;
        if (pump_locked(left) < 0) return -1;
    }
}

Reply DaemonLink::read_reply_locked(const ReplyPlan &plan) {
    Reply reply;
    std::string line;
    const auto line_deadline = [this] {
        return Clock::now() + std::chrono::milliseconds(times_.reply_ms);
    };
    // Reads one line into line; on failure, the result to give.
    const auto take = [&](Clock::time_point deadline, LinkResult &failure) {
        const int r = next_line_locked(deadline, line);
        if (r > 0) return true;
        failure = r < 0 ? LinkResult::unreachable : LinkResult::not_responding;
        return false;
    };
    // "OK", then count lines into out.
    const auto rest = [&](int count, std::vector<std::string> &out, LinkResult &failure) {
        if (!take(line_deadline(), failure)) return false;
        if (line != "OK") {
            failure = LinkResult::bad_reply;
            return false;
        }
        for (int i = 0; i < count; ++i) {
            if (!take(line_deadline(), failure)) return false;
            out.push_back(std::exchange(line, {}));
        }
        return true;
    };

    LinkResult failure = LinkResult::ok;
    // Lines before the echo belong to replies that came too late for an
    // earlier request; they are passed over.
    do {
        if (!take(line_deadline(), failure)) return failed(failure);
    } while (line != plan.echo);
    if (!rest(plan.lines, reply.lines, failure)) return failed(failure);
    if (!plan.then.empty()) {
        const auto cap = Clock::now() + std::chrono::milliseconds(times_.open_ms);
        while (take(cap, failure) && line != plan.then_echo)
            reply.lines.push_back(std::exchange(line, {}));
        if (failure != LinkResult::ok) return failed(failure);
        if (!rest(plan.then_lines, reply.then_lines, failure)) return failed(failure);
    }
    reply.result = LinkResult::ok;
    return reply;
}

namespace {

// The line as sent, followed by the plan's second command when it has one.
std::string wire_bytes(std::string_view line, const ReplyPlan &plan) {
    std::string bytes(line);
    bytes += '\r';
    if (!plan.then.empty()) {
        bytes += plan.then;
        bytes += '\r';
    }
    return bytes;
}

}  // namespace

Reply DaemonLink::command(std::string_view line, const ReplyPlan &plan) {
    std::lock_guard lock(io_mu_);
    // Two tries: a connection found dead at the first write (the daemon
    // restarted since the last command) is replaced once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (state_ == LinkState::down && !connect_locked()) return failed(LinkResult::unreachable);
        if (state_ == LinkState::probing) {
            const auto deadline = Clock::now() + std::chrono::milliseconds(times_.probe_ms);
            while (state_ == LinkState::probing && ms_until(deadline) > 0) {
                if (pump_locked(ms_until(deadline)) < 0) break;
            }
            if (state_ == LinkState::down) continue;
            if (state_ == LinkState::probing) return failed(LinkResult::not_responding);
        }
        if (!drain_locked()) continue;
        pending_.clear();
        if (!write_locked(wire_bytes(line, plan))) {
            close_locked();
            continue;
        }
        return read_reply_locked(plan);
    }
    return failed(LinkResult::unreachable);
}

Reply DaemonLink::arm_capture() {
    Reply r = command("QCAPNEXT", expect("QCAPNEXT"));
    if (r.result == LinkResult::ok) {
        std::lock_guard lock(cap_mu_);
        cap_.armed = true;
        cap_.armed_seq = cap_.seq;
    }
    return r;
}

CaptureState DaemonLink::capture() const {
    std::lock_guard lock(cap_mu_);
    return cap_;
}

void DaemonLink::service() {
    std::lock_guard lock(io_mu_);
    if (state_ == LinkState::down) {
        if (attempted_ &&
            Clock::now() - last_attempt_ < std::chrono::milliseconds(times_.reconnect_ms)) {
            return;
        }
        if (!connect_locked()) return;
    }
    if (!drain_locked()) return;
    // Nobody waits for these any more: a command that gave up on its reply.
    if (state_ == LinkState::ready) pending_.clear();
}

void DaemonLink::start() {
    std::lock_guard lock(run_mu_);
    if (worker_.joinable()) return;
    stopping_ = false;
    worker_ = std::thread([this] {
        std::unique_lock lk(run_mu_);
        while (!stopping_) {
            lk.unlock();
            service();
            lk.lock();
            run_cv_.wait_for(lk, std::chrono::milliseconds(times_.service_ms),
                             [this] { return stopping_; });
        }
    });
}

void DaemonLink::stop() {
    {
        std::lock_guard lock(run_mu_);
        stopping_ = true;
    }
    run_cv_.notify_all();
    if (worker_.joinable()) worker_.join();
}

}  // namespace vweb
