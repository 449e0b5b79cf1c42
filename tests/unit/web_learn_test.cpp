// The console's learning tap: it keeps the received frames that a native
// connection carries, numbered, and turns ranges of them into presses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "codes/ircode.h"
#include "codes/irp.h"
#include "web/learn.h"

namespace {

// A listener on a free loopback port, standing in for the gateway's native port.
class FakeGateway {
  public:
    FakeGateway() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listen_fd_, 4), 0);
        EXPECT_EQ(::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len), 0);
        port = ntohs(a.sin_port);
    }
    ~FakeGateway() {
        if (client_ >= 0) ::close(client_);
        ::close(listen_fd_);
    }
    void accept_one() { client_ = ::accept(listen_fd_, nullptr, nullptr); }
    void write(const std::string &s) const {
        ASSERT_EQ(::send(client_, s.data(), s.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(s.size()));
    }
    void hang_up() {
        ::close(client_);
        client_ = -1;
    }
    int port = 0;

  private:
    int listen_fd_ = -1;
    int client_ = -1;
};

// What arrives is read on the next call; the bytes may take a moment.
std::vector<vweb::TapFrame> frames_after(vweb::LearnTap &tap, std::uint64_t since, size_t want) {
    std::vector<vweb::TapFrame> got;
    std::uint64_t last = 0;
    for (int i = 0; i < 200 && got.size() < want; ++i) {
        got = tap.frames_since(since, &last);
        if (got.size() < want) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return got;
}

const std::string FRAME_A = "0000 006D 0002 0000 0010 0010 0010 0400";
const std::string FRAME_B = "0000 006D 0002 0000 0020 0010 0010 0400";

TEST(WebLearn, KeepsReceivedFramesNumberedAndOnlyThem) {
    FakeGateway gw;
    vweb::LearnTap tap(gw.port);
    std::string err;
    ASSERT_EQ(tap.listen(&err), 0) << err;
    gw.accept_one();
    // A frame split over two writes, a reply line that is no frame, another frame.
    gw.write("QSIRPULSE000 " + FRAME_A.substr(0, 12));
    gw.write(FRAME_A.substr(12) + " \rQSIRCODE005\rOK\rQSIRPULSE000 " + FRAME_B + " \r");
    const std::vector<vweb::TapFrame> got = frames_after(tap, 0, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].seq, 1u);
    EXPECT_EQ(got[0].pronto, FRAME_A);
    EXPECT_EQ(got[1].seq, 2u);
    EXPECT_EQ(got[1].pronto, FRAME_B);
    std::uint64_t last = 0;
    EXPECT_TRUE(tap.frames_since(2, &last).empty());
    EXPECT_EQ(last, 2u);

    // Frames as presses, and ranges that are none.
    std::vector<learn_press_t> presses;
    ASSERT_EQ(tap.presses({{1, 2}, {2, 2}}, &presses, &err), 0) << err;
    ASSERT_EQ(presses.size(), 2u);
    EXPECT_EQ(presses[0].frames.size(), 2u);
    EXPECT_EQ(presses[1].frames.size(), 1u);
    const struct {
        std::pair<std::uint64_t, std::uint64_t> range;
        const char *why;
    } bad[] = {
        {{2, 1}, "press 1 is not 1 to 64 frames"},
        {{1, 65}, "press 1 is not 1 to 64 frames"},
        {{2, 3}, "press 1: its frames are no longer kept"},
        {{0, 1}, "press 1: its frames are no longer kept"},
    };
    for (const auto &b : bad) {
        presses.clear();
        EXPECT_EQ(tap.presses({b.range}, &presses, &err), -1);
        EXPECT_EQ(err, b.why);
    }

    EXPECT_TRUE(tap.listening());
    gw.hang_up();
    bool still = true;
    for (int i = 0; i < 200 && still; ++i) {
        still = tap.listening();
        if (still) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(still);
}

// The transceiver ends a frame at the bytes 04 00, which are also a space of
// 1024 ticks: a frame whose last space is that long arrives without its last
// pair, then as a line of no pairs. The presses join the two and leave the
// empty line out; the analysis completes the cut frame from the others.
TEST(WebLearn, AFrameCutAtItsLastSpaceIsJoinedNotRefused) {
    ir_code_t sony;
    std::string err;
    ASSERT_EQ(irp_render("Sony15", {.d = 151, .f = 26}, &sony, &err), 0) << err;
    // Pronto words of 006D carrier periods, as the gateway writes them.
    auto line = [](std::vector<int> frame) {
        ir_code_t c;
        c.freq_hz = 38029;
        c.intro = std::move(frame);
        return "QSIRPULSE000 " + ir_to_pronto(c) + " \r";
    };
    const std::string empty = "QSIRPULSE000 0000 006d 0000 0000 \r";
    std::vector<int> cut = sony.repeat;
    cut.resize(cut.size() - 2);
    FakeGateway gw;
    vweb::LearnTap tap(gw.port);
    ASSERT_EQ(tap.listen(&err), 0) << err;
    gw.accept_one();
    // Press 1: three whole frames; press 2: its second frame cut; press 3:
    // its first frame cut, and an empty line of its own at the end.
    std::string text;
    for (int k = 0; k < 3; ++k) text += line(sony.repeat);
    text += line(sony.repeat) + line(cut) + empty + line(sony.repeat);
    text += line(cut) + empty + line(sony.repeat) + line(sony.repeat) + empty;
    gw.write(text);
    ASSERT_EQ(frames_after(tap, 0, 12).size(), 12u);

    std::vector<learn_press_t> presses;
    ASSERT_EQ(tap.presses({{1, 3}, {4, 7}, {8, 12}}, &presses, &err), 0) << err;
    ASSERT_EQ(presses.size(), 3u);
    EXPECT_EQ(presses[1].frames.size(), 3u);
    EXPECT_EQ(presses[1].cut, std::vector<int>{1});
    EXPECT_EQ(presses[2].cut, (std::vector<int>{0, 2}));
    learn_result_t r;
    ASSERT_EQ(learn_analyse(presses, &r, &err), 0) << err;
    EXPECT_EQ(irp_describe(r.saved), "Sony15 D=151 F=26");
    for (int s : r.press_score) EXPECT_GE(s, 90);
    EXPECT_TRUE(r.notes.empty());
}

TEST(WebLearn, RefusesWithoutAGateway) {
    int port = 0;
    {
        FakeGateway gone;
        port = gone.port;
    }
    vweb::LearnTap tap(port);
    std::string err;
    EXPECT_EQ(tap.listen(&err), -1);
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(tap.listening());
}

}  // namespace
