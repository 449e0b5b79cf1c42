// The console's learning: every frame the gateway receives while a button is
// being learned, kept by sequence number, and the analysis of several
// presses of it (codes/learn.h) on those frames.
//
//   POST /api/learn {"action": "listen"}   starts keeping received frames
//   POST /api/learn {"action": "stop"}     stops
//   GET  /api/learn?since=N                frames after number N: {"listening",
//                                          "seq", "frames": [{"seq", "pronto"}]}
//   POST /api/learn {"action": "analyse", "presses": [[first, last], ...]}
//                                          the presses as ranges of frame numbers;
//                                          the code to save, the averaged capture,
//                                          the protocol, the score and the notes
//
// The gateway hands every received frame to each native client (and only one
// in four to its web client, for a capture), so the console listens as a
// native client on the loopback address. It never writes on that connection.
// A received line names no transceiver: the frames are those of whichever
// transceiver received them.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "codes/learn.h"

namespace vweb {

class ConsoleServer;

// Frames kept: the most that an analysis can use.
constexpr std::size_t LEARN_KEPT_MAX = std::size_t{LEARN_PRESSES_MAX} * LEARN_FRAMES_MAX;

struct TapFrame {
    std::uint64_t seq;
    std::string pronto;
};

// The frames received on one native connection. Reads only when asked (a
// poll of the page), so the connection's buffer holds what arrives between
// two polls; every call is safe from any thread.
class LearnTap {
  public:
    explicit LearnTap(int port) : port_(port) {}
    ~LearnTap();
    LearnTap(const LearnTap &) = delete;
    LearnTap &operator=(const LearnTap &) = delete;

    // Connects afresh (the frames kept so far stay, numbers go on). Returns
    // 0, or -1 with a one-line reason.
    int listen(std::string *err);
    void stop();
    bool listening();
    // Reads what has arrived; the frames numbered after since, and the
    // number of the last frame.
    std::vector<TapFrame> frames_since(std::uint64_t since, std::uint64_t *last);
    // The frames first..last as presses; -1 with a reason when a range is
    // empty, backwards, or no longer kept.
    int presses(const std::vector<std::pair<std::uint64_t, std::uint64_t>> &ranges,
                std::vector<learn_press_t> *out, std::string *err);

  private:
    void drain_locked();
    void close_locked();

    const int port_;
    std::mutex mu_;
    int fd_ = -1;
    std::string partial_;
    std::deque<TapFrame> kept_;
    std::uint64_t seq_ = 0;
};

// The analysis's answer to the page.
nlohmann::json learn_json(const learn_result_t &r);

// The gateway's native port, by the gateway's own reader of the environment
// the two programs share; -1 with the reason when it does not read.
int learn_native_port(std::string *err);

// Adds the routes above, with a tap on the gateway's native port.
void install_learn(ConsoleServer &server);

}  // namespace vweb
