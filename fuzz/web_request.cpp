// The web console's request handling on arbitrary bytes from a client: the
// HTTP library's reading of requests, then the console's own checks (Host,
// Origin, method, content type, body limit) and its API handlers, exactly as
// a connection is served. No daemon is there: every command finds it
// unreachable at once, so nothing blocks.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "web/auth.h"
#include "web/console.h"
#include "web/defs.h"
#include "web/guard.h"
#include "web/link.h"
#include "web/serve.h"

namespace {

// A client's bytes in memory; what the console writes back is kept.
class MemoryStream final : public httplib::Stream {
  public:
    explicit MemoryStream(std::string_view in) : in_(in) {}

    bool is_readable() const override { return pos_ < in_.size(); }
    bool is_writable() const override { return true; }
    ssize_t read(char *ptr, size_t size) override {
        const std::size_t n = std::min(size, in_.size() - pos_);
        std::memcpy(ptr, in_.data() + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char *ptr, size_t size) override {
        out.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        ip = "192.0.2.7";
        port = 40000;
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override {
        ip = "192.0.2.1";
        port = 80;
    }
    socket_t socket() const override { return -1; }

    bool consumed() const { return pos_ >= in_.size(); }
    std::string out;

  private:
    std::string_view in_;
    std::size_t pos_ = 0;
};

class FuzzServer final : public vweb::ConsoleServer {
  public:
    // Serves the requests of one connection, as the console's workers do.
    void serve_bytes(std::string_view bytes) {
        MemoryStream s(bytes);
        for (int count = 0; count < 8 && !s.consumed(); ++count) {
            const std::size_t before = s.out.size();
            bool closed = false;
            const bool ok = process_request(s, false, closed, nullptr);
            const std::string_view reply = std::string_view(s.out).substr(before);
            if (!reply.empty() && !reply.starts_with("HTTP/1.1 ")) {
                fuzz_fail("a reply without a status line");
            }
            // A refusal names no daemon reply; the daemon is never reached.
            if (!ok || closed) break;
        }
    }
};

vweb::DaemonLink *g_link = nullptr;
vweb::HostPolicy *g_hosts = nullptr;
FuzzServer *g_server = nullptr;
vweb::Gate *g_gate = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_and_childless();
    fuzz_scratch_tree(true);
    // Kept for the whole run: the server holds references to both.
    g_link = new vweb::DaemonLink(vweb::DEFAULT_SOCKET_PATH);
    g_hosts = new vweb::HostPolicy({"localhost", "gw"},
                                   [](const std::string &ip) { return ip == "192.0.2.1"; });
    g_server = new FuzzServer();
    // Sign-in off: the handlers behind the gate are what this target reaches;
    // the credentials' parsing has a target of its own (web_auth).
    vweb::AuthSettings off;
    off.enabled = false;
    g_gate = new vweb::Gate(off);
    vweb::install_console(*g_server, *g_link, {vweb::SOURCE_DEFS_PATH, vweb::SINK_DEFS_PATH},
                          *g_hosts, *g_gate);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    g_server->serve_bytes(std::string_view(reinterpret_cast<const char *>(data), size));
    return 0;
}
