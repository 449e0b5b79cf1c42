// The console's HTTP server: cpp-httplib's request handling on connections
// that this file accepts and times itself, so that no client can hold the
// console by being slow or by opening many connections.
//
// - A request (its request line, headers and body) must arrive within
//   REQUEST_DEADLINE of its first byte, however slowly it trickles in;
//   an idle keep-alive connection is closed after KEEPALIVE_IDLE.
// - One client address holds at most MAX_PER_CLIENT connections, and the
//   server at most WORKERS; a connection over either limit is answered 503
//   and closed at once. Each connection has its own worker thread, so a
//   connection that is accepted is served at once.
// - A request reads at most request_bytes, unless its route allows more
//   before its body is read (allow_request_bytes).
// - Every refusal (a reply of status 400 or more, whether a handler or
//   httplib itself made it, such as 414 for a long request line or 400 for a
//   long header line) ends its connection after the reply, and so does any
//   reply to a request whose body was not read to its end: what is left of a
//   refused request is never read as a request of its own. A handler that
//   reads a body says so with body_read_whole.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vweb {

struct ServeLimits {
    std::chrono::milliseconds request_deadline{10000};
    std::chrono::milliseconds keepalive_idle{5000};
    std::chrono::milliseconds write_timeout{5000};
    std::size_t workers = 32;
    std::size_t per_client = 8;
    // Headers and body of one request, as they come over the wire.
    std::size_t request_bytes = std::size_t{64} * 1024;
};

// Marks the connection of the request being handled on this thread to be
// closed once the reply is written, and says so in the reply.
void close_after_reply(httplib::Response &res);
// Tells the server that the request being handled on this thread has had its
// body read to its end, so that its connection may serve another request.
void body_read_whole();
// Lets the request being handled on this thread read up to bytes in all
// (headers and body) instead of ServeLimits::request_bytes; for the few paths
// that take files. Call it before the body is read.
void allow_request_bytes(std::size_t bytes);

class ConsoleServer : public httplib::Server {
  public:
    explicit ConsoleServer(ServeLimits limits = {});
    ~ConsoleServer() override;

    // Listens on addr (an IPv4 or IPv6 literal) and port; port 0 picks a free
    // one. Gives the port, or -1 with errno set.
    int bind_port(const std::string &addr, int port);
    // Serves until stop_serving; false when the listening socket failed.
    bool serve();
    // Ends serve from any thread; open connections are closed.
    void stop_serving();
    bool serving() const;
    // The check every request passes before it is routed (httplib's
    // pre-routing handler, which this class keeps for itself).
    void set_request_check(HandlerWithResponse check);

  private:
    struct Conn;
    void worker();
    void handle(int fd, const std::string &peer);
    void release(const std::string &peer);

    HandlerWithResponse check_;

    ServeLimits limits_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::atomic<bool> serving_{false};

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::pair<int, std::string>> queue_;
    std::map<std::string, std::size_t> per_client_;
    std::size_t open_ = 0;
    std::vector<int> live_fds_;
    std::vector<std::thread> threads_;
};

}  // namespace vweb
