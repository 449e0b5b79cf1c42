// The bridge's connection to the gateway: a native client over TCP.
//
// On connecting it asks for the version and the transceivers (QSTATVER),
// followed by a line with a fixed answer (QSIRSTOP, "NAK") that marks the end
// of the status replies, since the daemon sends no count. After that it is
// ready: received codes arrive as QSIRPULSE000 lines at any time, and one
// command at a time is written and answered by the daemon's "OK". One at a
// time keeps every command in a read of its own, so the daemon never takes a
// command for a repeat within a burst of lines.
//
// A link that has been quiet for a while is probed with QSIRSTOP (answered
// "NAK", changing nothing), one line like any command, so that a gateway that
// hangs without closing the connection is noticed by the missing answer.
//
// A home command (QHOME...) is answered by its OK at once and by one final
// line, "DONE" or "ERR <why>", when its work has ended; the daemon reads
// none of this client's later lines meanwhile, so the link waits for that
// final line, keeping the lines between (QHOMESTATE's ACTIVITY and DEVICE
// lines) for its handler.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vmqtt {

// Longest line kept from the gateway; a received code is at most 2594 bytes.
constexpr size_t MAX_GATEWAY_LINE = 8192;
constexpr const char *RX_PREFIX = "QSIRPULSE000 ";

class GatewayLink {
  public:
    enum State { DOWN, CONNECTING, STATUS, READY };

    struct Events {
        std::function<void(std::string_view pronto)> rx;   // Pronto text of a received code
        std::function<void()> ready;                       // devices() and version() are fresh
        std::function<void()> ack;                         // the command written was taken
        std::function<void(const std::string &why)> lost;  // the connection ended
        // A home command ended: its final line ("DONE" or "ERR ...") and the
        // lines between its OK and that one (valid during the call).
        std::function<void(std::string_view final_line, const std::vector<std::string> &body)> home;
    };

    explicit GatewayLink(Events ev) : ev_(std::move(ev)) {}
    ~GatewayLink() { close_fd(); }
    GatewayLink(const GatewayLink &) = delete;
    GatewayLink &operator=(const GatewayLink &) = delete;

    // Starts a connection; false (with why) when it failed at once.
    bool connect_to(const std::string &host, int port, std::string &why);
    // Closes without reporting a loss.
    void close_fd();

    int fd() const { return fd_; }
    short poll_events() const;
    // Serves what poll reported for fd().
    void serve(short revents);

    State state() const { return state_; }
    bool ready() const { return state_ == READY; }
    bool waiting() const { return waiting_; }
    // Writes one command line (without its carriage return); READY and not waiting only.
    bool send_command(const std::string &line);
    // Writes the probe; READY and not waiting only. waiting() holds until its NAK.
    bool send_probe();
    // Writes a home command; READY and not waiting only. waiting() holds
    // until its final line, which goes to the home event.
    bool send_home(const std::string &line);

    const std::vector<std::string> &devices() const { return devices_; }
    const std::string &version() const { return version_; }

    // Cuts and handles the bytes as if they had been read (tests, fuzzing).
    void feed(const char *data, size_t len);
    // Starts the exchange that follows a connection (tests).
    void begin_status();

    // Bytes waiting to be written (tests).
    const std::string &pending_output() const { return out_; }

  private:
    void on_line(std::string_view line);
    void on_status_line(std::string_view line);
    void on_home_line(std::string_view line);
    void fail(const std::string &why);
    void flush();

    Events ev_;
    int fd_ = -1;
    State state_ = DOWN;
    bool waiting_ = false;
    bool probing_ = false;     // what is waited for is the probe's NAK
    bool home_ = false;        // what is waited for is a home command's final line
    bool home_acked_ = false;  // and its OK has come
    std::vector<std::string> home_body_;
    bool overlong_ = false;    // the current line is being dropped
    unsigned generation_ = 0;  // counts closings
    std::string in_;
    std::string out_;
    std::vector<std::string> devices_;
    std::vector<std::string> status_devices_;
    std::string version_;
};

}  // namespace vmqtt
