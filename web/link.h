// The console's one connection to the daemon, as the daemon's web client.
//
// The daemon keeps a single web client and drops the old one whenever a new
// one connects, so the console holds one connection and runs the commands of
// all browsers on it one after the other. Replies carry no length: each
// command says what it expects (its echo, "OK", then a fixed number of lines
// or, for the status query, lines up to the echo of a command sent behind it). A captured IR code
// may arrive at any time, also between the lines of a reply; it is recognised by its prefix and
// kept aside.
//
// A fresh connection is not trusted until the daemon has answered a harmless
// status query on it: during the daemon's start-up pause its listener queues
// connections without serving them, and a connection attempt that succeeds
// says nothing about whether commands will be answered.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/wire.h"

namespace vweb {

// Where the daemon keeps its web socket, relative to its working directory.
inline constexpr const char *DEFAULT_SOCKET_PATH = WEB_SOCKET_PATH;

struct LinkTimes {
    int probe_ms = 1500;      // a command waits this long for a fresh connection's probe
    int reply_ms = 5000;      // for the echo and for each expected line
    int open_ms = 30000;      // longest reply of open length (24 silent transceivers take ~7 s)
    int reconnect_ms = 1000;  // between two connection attempts
    int service_ms = 200;     // period of the background service
};

enum class LinkState { down, probing, ready };

enum class LinkResult {
    ok,
    unreachable,     // no connection to the daemon
    not_responding,  // connected, but the reply did not come in time
    bad_reply,       // the reply did not have the expected form
};

// What a command's reply holds after its echo and "OK".
//
// A reply of open length (the status query: one line per transceiver that
// answers, each after up to ~300 ms) is closed by a second command sent right
// behind it: the daemon handles lines strictly in order, so everything before
// the second command's echo belongs to the first. This needs no guess at how
// long the daemon may stay quiet between two lines.
struct ReplyPlan {
    std::string echo;       // the first line of the reply
    int lines = 0;          // this many further lines
    std::string then;       // when set: the command sent behind it, no carriage return
    std::string then_echo;  // its echo, which ends the open part
    int then_lines = 0;     // lines of its reply after its "OK"
};

// A reply of echo, "OK" and count further lines.
inline ReplyPlan expect(std::string echo, int count = 0) {
    ReplyPlan p;
    p.echo = std::move(echo);
    p.lines = count;
    return p;
}

struct Reply {
    LinkResult result = LinkResult::unreachable;
    std::vector<std::string> lines;       // after "OK": the fixed lines, then the open part
    std::vector<std::string> then_lines;  // the fixed lines of the command behind it
};

struct CaptureState {
    std::uint64_t seq = 0;        // number of captured lines seen so far
    bool armed = false;           // a capture was asked for and has not arrived
    std::uint64_t armed_seq = 0;  // seq when it was asked for
    std::string line;             // the last captured line
};

class DaemonLink {
  public:
    explicit DaemonLink(std::string socket_path, LinkTimes times = {});
    ~DaemonLink();
    DaemonLink(const DaemonLink &) = delete;
    DaemonLink &operator=(const DaemonLink &) = delete;

    // Writes line (checked by the caller, no carriage return) and reads its
    // reply as plan says. Callers on any thread are served one at a time.
    Reply command(std::string_view line, const ReplyPlan &plan);

    // Asks the daemon to capture the next received code for this client.
    Reply arm_capture();
    CaptureState capture() const;

    LinkState state() const { return state_.load(); }
    // The cloud agent flag the last answered probe reported (-1 unknown).
    int cloud_flag() const { return cloud_.load(); }

    // One step of the background work: connect when down (at most every
    // reconnect_ms), finish a pending probe, take captured lines and drop
    // replies that came too late. start() runs it every service_ms.
    void service();
    void start();
    void stop();

  private:
    using Clock = std::chrono::steady_clock;

    bool connect_locked();
    void close_locked();
    // Waits up to timeout_ms for bytes and sorts complete lines. Returns the
    // number of bytes read, 0 on timeout, -1 when the connection ended.
    int pump_locked(int timeout_ms);
    // Drains what is readable now without waiting; false when the connection ended.
    bool drain_locked();
    void check_probe_locked();
    // Next non-capture line, waiting until deadline. 1: got one, 0: timeout,
    // -1: the connection ended.
    int next_line_locked(Clock::time_point deadline, std::string &line);
    Reply read_reply_locked(const ReplyPlan &plan);
    bool write_locked(std::string_view bytes);

    const std::string path_;
    const LinkTimes times_;

    mutable std::mutex io_mu_;  // the socket, its buffers and the state changes
    int fd_ = -1;
    std::string partial_;              // bytes after the last carriage return
    std::deque<std::string> pending_;  // complete lines not yet consumed
    Clock::time_point last_attempt_{};
    bool attempted_ = false;
    std::atomic<LinkState> state_{LinkState::down};
    std::atomic<int> cloud_{-1};

    mutable std::mutex cap_mu_;
    CaptureState cap_;

    std::mutex run_mu_;
    std::condition_variable run_cv_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace vweb
