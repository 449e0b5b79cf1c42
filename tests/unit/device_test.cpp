// The transceiver link: serial command exchanges, the transmit handshake and
// tick data, and the receive conversion with its distribution. Transceivers
// are pseudo-terminals; answers during an exchange come from a scripted fake
// on a second thread.
#include "device/device.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/gateway.h"
#include "core/log.h"
#include "core/output.h"
#include "core/peer.h"
#include "daemon/startup.h"
#include "device/engine.h"
#include "device/frames.h"
#include "device/receive.h"
#include "device/transmit.h"
#include "test_util.h"

namespace {

const std::string SAMPLE = "ff ff 00 00 00 00 00 53";
const std::string DEFAULT_MODE = "ff ff 00 00 00 00 00 00";
const std::string RESET = "ff ff 00 00 00 00 00";
const std::string HEADER = "26 25 24 03";

// Everything readable on fd within ms (then while bytes keep flowing).
std::string read_fd(int fd, int ms = 50) {
    std::string out;
    pollfd p{fd, POLLIN, 0};
    int wait = ms;
    while (poll(&p, 1, wait) > 0 && (p.revents & POLLIN)) {
        char b[8192];
        ssize_t n = read(fd, b, sizeof b);
        if (n <= 0) break;
        out.append(b, static_cast<size_t>(n));
        wait = 20;
    }
    return out;
}

// A connected socket pair standing in for a client: the daemon writes to
// `ours`, the test reads `theirs`.
struct Client {
    int ours = -1, theirs = -1;
    Client() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            ours = sv[0];
            theirs = sv[1];
        }
    }
    ~Client() {
        close(ours);
        close(theirs);
    }
    std::string received() const { return read_fd(theirs); }
    // The client as a record outside the connection table: written at once.
    peer_t record() const { return peer_outside(PEER_NATIVE, ours); }
};

// A transceiver that answers on the master side of a pty. Status mode: after
// the version query it sends `reply` (nothing when empty). Transmit mode:
// after each transmit header it sends the next scripted answer, then another
// one each time the bytes that answer granted (or the rest of the `total`
// tick bytes) have arrived; an unusable answer or an empty script ends the
// transmission on its side too.
class FakeTransceiver {
  public:
    FakeTransceiver(const PtyPair &pty, std::string reply)
        : master_(pty.master), reply_(std::move(reply)), status_mode_(true) {}
    FakeTransceiver(const PtyPair &pty, int total, std::vector<std::string> script)
        : master_(pty.master), total_(total), script_(std::move(script)) {}
    ~FakeTransceiver() { stop(); }

    void start() {
        thread_ = std::thread([this] { run(); });
    }
    // Ends the fake and returns every byte the gateway sent.
    std::string stop() {
        if (thread_.joinable()) {
            stopping_ = true;
            thread_.join();
        }
        return received_;
    }

    std::vector<int> chunks;  // tick bytes received between two answers
    bool overrun = false;     // bytes arrived beyond what was granted
    int headers = 0;

  private:
    void send(const std::string &s) { (void)!write(master_, s.data(), s.size()); }

    void answer() {
        int q = 0;
        if (next_ < script_.size()) {
            const std::string &a = script_[next_++];
            send(a);
            q = a.empty() ? 0 : static_cast<unsigned char>(a.back());
        }
        granted_ = remaining_ > 0 && q >= 1 && q <= 127 ? std::min(q, remaining_) : 0;
        // The transmission is over on this side: look for the next header
        // only after the tick data, which may hold the header's bytes.
        if (granted_ == 0) scan_ = mark_;
    }

    void step() {
        if (status_mode_) {
            if (!replied_ && received_.find('V') != std::string::npos) {
                replied_ = true;
                if (!reply_.empty()) send(reply_);
            }
            return;
        }
        if (granted_ > 0) {
            const size_t got = received_.size() - mark_;
            if (got < static_cast<size_t>(granted_)) return;
            if (got > static_cast<size_t>(granted_)) overrun = true;
            chunks.push_back(granted_);
            remaining_ -= granted_;
            mark_ += static_cast<size_t>(granted_);
            answer();
            return;
        }
        const size_t pos = received_.find(unhex(HEADER), scan_);
        if (pos == std::string::npos) return;
        ++headers;
        scan_ = mark_ = pos + 4;
        remaining_ = total_;
        answer();
    }

    void run() {
        pollfd p{master_, POLLIN, 0};
        while (!stopping_) {
            if (poll(&p, 1, 5) > 0) {
                char b[4096];
                ssize_t n = read(master_, b, sizeof b);
                if (n > 0) received_.append(b, static_cast<size_t>(n));
            }
            step();
        }
    }

    int master_;
    int total_ = 0;
    std::vector<std::string> script_;
    std::string reply_;
    bool status_mode_ = false;
    bool replied_ = false;
    size_t next_ = 0, scan_ = 0, mark_ = 0;
    int remaining_ = 0, granted_ = 0;
    std::string received_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Every test starts with empty tables and leaves them empty.
class DeviceTest : public ::testing::Test {
  protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        life_reset();
        for (sink_stat_t &s : sink_stat) s = sink_stat_t{};
    }
    static void set_devid(int slot, const char *id) {
        snprintf(sink_stat[slot].devid, sizeof sink_stat[slot].devid, "%s", id);
    }
};

// ---- Short command exchanges -------------------------------------------------

TEST_F(DeviceTest, CommandFramesAreExact) {
    struct Case {
        const char *name;
        void (*send)(int fd);
        std::string bytes;
    };
    const Case cases[] = {
        {"sample mode", [](int fd) { set_samplemode(fd); }, SAMPLE},
        {"sample mode as a job", [](int) { engine_sample_all(); }, SAMPLE},
        {"default mode", [](int fd) { set_defaultmode(fd); }, DEFAULT_MODE},
        {"hid", [](int) { sendhid(1, 2, 4); }, "50 01 02 04"},
        {"hid low bytes", [](int) { sendhid(1, 258, 4); }, "50 01 02 04"},
        {"hid all bytes", [](int) { sendhid(0x107, 0x2ff, 0x180); }, "50 07 ff 80"},
    };
    for (const auto &c : cases) {
        PtyPair pty;
        serial_sock[3] = pty.slave;
        c.send(pty.slave);
        EXPECT_EQ(hex(pty.read_all()), c.bytes) << c.name;
    }
}

TEST_F(DeviceTest, SendhidGoesToEveryAttachedSlot) {
    PtyPair a, b;
    serial_sock[0] = a.slave;
    serial_sock[23] = b.slave;
    sendhid(9, 8, 7);
    EXPECT_EQ(hex(a.read_all()), "50 09 08 07");
    EXPECT_EQ(hex(b.read_all()), "50 09 08 07");
}

// At set-up every transceiver's sample mode is a job of its own FIFO: nothing
// is written in place, each slot gets the frame after its pause, and what a
// transceiver answers meanwhile is drained, not taken for a received frame.
TEST_F(DeviceTest, SampleModeAtSetUpIsOneJobPerSlotSideBySide) {
    PtyPair a, b;
    serial_sock[0] = a.slave;
    serial_sock[23] = b.slave;
    engine_set_live(1);
    engine_sample_all();
    EXPECT_EQ(engine_busy(0), 1);
    EXPECT_EQ(engine_busy(23), 1);
    EXPECT_EQ(engine_busy(1), 0);
    EXPECT_EQ(engine_events(0), 0);  // pausing: the loop does not read it
    EXPECT_EQ(hex(a.read_all()), "");
    b.write_bytes("xyz");
    engine_settle();
    engine_set_live(0);
    EXPECT_EQ(engine_pending(), 0);
    EXPECT_EQ(hex(a.read_all()), SAMPLE);
    EXPECT_EQ(hex(b.read_all()), SAMPLE);
    pollfd p{b.slave, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the answer was left unread";
}

TEST_F(DeviceTest, ReadtoReportsTimeoutDataAndClosedPeer) {
    PtyPair pty;
    char buf[8];
    EXPECT_EQ(readto(pty.slave, 20, buf, sizeof buf), 0);

    pty.write_bytes("0123456789");
    // At most buflen - 1 bytes, leaving room for a terminator.
    EXPECT_EQ(readto(pty.slave, 100, buf, sizeof buf), 7);
    EXPECT_EQ(std::string(buf, 7), "0123456");

    LogCapture log;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[1]);
    EXPECT_EQ(readto(p[0], 100, buf, sizeof buf), 0);
    EXPECT_TRUE(log.contains("error: Read returned 0"));
    close(p[0]);
}

void ignore_signal(int) {}

TEST_F(DeviceTest, ReadtoOutlastsASignal) {
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = ignore_signal;  // no SA_RESTART: poll sees EINTR
    sigaction(SIGUSR1, &sa, &old);
    const pthread_t me = pthread_self();

    const struct {
        bool answer;
        int result;
    } cases[] = {{true, 3}, {false, 0}};
    for (const auto &c : cases) {
        LogCapture log;
        PtyPair pty;
        std::thread poke([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            pthread_kill(me, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            if (c.answer) pty.write_bytes("abc");
        });
        char buf[16];
        const auto start = std::chrono::steady_clock::now();
        const int n = readto(pty.slave, 200, buf, sizeof buf);
        const auto waited = std::chrono::steady_clock::now() - start;
        poke.join();
        EXPECT_EQ(n, c.result);
        EXPECT_FALSE(log.contains("Error reading socket"));
        if (!c.answer) {
            EXPECT_GE(waited, std::chrono::milliseconds(190));
        }
    }
    sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(DeviceTest, StatusRepliesAreScannedAndForwardedInSlotOrder) {
    struct Case {
        std::string reply;  // what the transceiver answers to V ("" = silent)
        bool to_client;
        std::string forwarded;
        const char *vers, *devid;
    };
    const Case cases[] = {
        {"1.05 0a1b2c3d\r\n", true, "1.05 0a1b2c3d\r\n\r", "1.05", "0a1b2c3d"},
        {"ABCDEFGH IJKLMNOP", true, "ABCDEFGH IJKLMNOP\r", "ABCDEF", "GH"},
        {"  2.0", true, "  2.0\r", "2.0", ""},
        {"2.1 cafe0001", false, "", "2.1", "cafe0001"},
        {"", true, "", "old", "beef"},  // silent: nothing forwarded, fields kept
    };
    for (const auto &c : cases) {
        clear();
        PtyPair pty;
        serial_sock[2] = pty.slave;
        snprintf(sink_stat[2].vers, sizeof sink_stat[2].vers, "old");
        set_devid(2, "beef");
        Client client;
        const peer_t to = client.record();
        FakeTransceiver fake(pty, c.reply);
        fake.start();
        write_status(c.to_client ? &to : nullptr);
        const std::string sent = fake.stop();

        EXPECT_EQ(hex(sent), RESET + " 56 " + SAMPLE) << c.reply;
        EXPECT_EQ(client.received(), c.forwarded) << c.reply;
        EXPECT_STREQ(sink_stat[2].vers, c.vers) << c.reply;
        EXPECT_STREQ(getDevid(2), c.devid) << c.reply;
    }

    clear();
    PtyPair first, second;
    serial_sock[0] = first.slave;
    serial_sock[5] = second.slave;
    Client client;
    FakeTransceiver f1(first, "1.0 00000001");
    FakeTransceiver f2(second, "1.1 00000002");
    f1.start();
    f2.start();
    const peer_t to = client.record();
    write_status(&to);
    f1.stop();
    f2.stop();
    EXPECT_EQ(client.received(), "1.0 00000001\r1.1 00000002\r");
    EXPECT_STREQ(getDevid(5), "00000002");
}

std::vector<std::string> raw_log;
void raw_hook(int, const char *msg) {
    raw_log.emplace_back(msg);
}

TEST_F(DeviceTest, StatusAndReadLogTextsHaveNoLineEnd) {
    raw_log.clear();
    log_set_hook(raw_hook);
    PtyPair pty;
    serial_sock[2] = pty.slave;
    FakeTransceiver fake(pty, "1.0 00000001");
    fake.start();
    write_status(nullptr);
    fake.stop();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[1]);
    char buf[8];
    readto(p[0], 100, buf, sizeof buf);
    close(p[0]);
    log_set_hook(nullptr);

    const std::vector<std::string> want = {"Stat usb 2 " + std::to_string(pty.slave),
                                           "Result 1.0 00000001", "Read returned 0"};
    for (const std::string &w : want)
        EXPECT_EQ(std::count(raw_log.begin(), raw_log.end(), w), 1) << w;
}

TEST_F(DeviceTest, StatusWithoutTransceiversWritesNothing) {
    Client client;
    const peer_t to = client.record();
    write_status(&to);
    EXPECT_EQ(client.received(), "");
}

TEST_F(DeviceTest, FirmwareUpdateRunsFlasherPerSlotAndRestarts) {
    ScratchTree tree;
    tree.write_file("a/b/fw_update", "#!/bin/sh\necho \"$@\" >> flashed\n", true);
    Client client;
    const peer_t to = client.record();

    run_updatefw(&to);  // nothing attached: no flasher, still a restart
    EXPECT_EQ(client.received(), "DONE RESTARTING\r");
    EXPECT_EQ(restart_app, 1);
    EXPECT_FALSE(std::ifstream("flashed").good());

    restart_app = 0;
    PtyPair pty;
    serial_sock[4] = pty.slave;
    run_updatefw(&to);
    pty.slave = -1;  // closed by the update

    EXPECT_EQ(serial_sock[4], 0);
    EXPECT_EQ(hex(pty.read_all()), RESET + " 24");
    EXPECT_EQ(client.received(), "DONE RESTARTING\r");
    EXPECT_EQ(restart_app, 1);
    std::ifstream f("flashed");
    std::stringstream args;
    args << f.rdbuf();
    EXPECT_EQ(args.str(), "-e -w -v -m flash -vid 0x04d8 -pid 0xf06a -ix ../../bin/velna.hex\n");
}

// ---- Transmit handshake -------------------------------------------------------

TEST_F(DeviceTest, HandshakeStreamsChunksTheTransceiverAsksFor) {
    // 100 durations: 202 bytes of tick data with the end mark.
    std::vector<unsigned char> ticks(202);
    for (size_t k = 0; k < 200; ++k) ticks[k] = static_cast<unsigned char>(k * 7 + 1);
    ticks[200] = ticks[201] = 0xff;
    const std::string data(ticks.begin(), ticks.end());
    const std::string result = unhex("52 78 00 ca 21");  // "Rx", 0, 0xca, "!"

    struct Case {
        const char *name;
        int repeat;
        std::vector<std::string> script;
        std::vector<int> chunks;
        int headers;
        const char *log;
    };
    const Case cases[] = {
        {"usual",
         1,
         {">", ">", ">", ">", result},
         {62, 62, 62, 16},
         1,
         "info: Result 5 52 x 0:0 ca:ca !"},
        // A zero byte printed as a character would end the line before the
        // count sent.
        {"answer 00",
         1,
         {">", ">", ">", ">", std::string(1, '\0')},
         {62, 62, 62, 16},
         1,
         "info: Result 1 0 . 0:0 0:ca ."},
        {"asks for 100",
         1,
         {"d", ">", ">", result},
         {100, 62, 40},
         1,
         "error: Handshake not 62:100"},
        {"asks for 0", 1, {std::string(1, '\0')}, {}, 1, "error: Failed to handshake write 1"},
        {"silent", 1, {}, {}, 1, "error: Failed to handshake write 0"},
        {"long answer counts its last byte",
         1,
         {"xyz>", ">", ">", ">", result},
         {62, 62, 62, 16},
         1,
         "info: Send complete"},
        {"fresh handshake after a failure",
         2,
         {std::string(1, '\x80'), ">", ">", ">", ">", result},
         {62, 62, 62, 16},
         2,
         "error: Failed to handshake write 1"},
    };
    for (const auto &c : cases) {
        clear();
        LogCapture log;
        PtyPair pty;
        serial_sock[7] = pty.slave;
        FakeTransceiver fake(pty, 202, c.script);
        fake.start();
        send_ircode(7, c.repeat, ticks.data(), 100);
        const std::string sent = fake.stop();

        EXPECT_EQ(fake.chunks, c.chunks) << c.name;
        EXPECT_FALSE(fake.overrun) << c.name;
        EXPECT_EQ(fake.headers, c.headers) << c.name;
        EXPECT_TRUE(log.contains(c.log)) << c.name;
        EXPECT_TRUE(log.contains("info: Send complete")) << c.name;
        // Sample mode and header first, sample mode last, and the tick data
        // (as far as it was asked for) in between.
        int streamed = 0;
        for (int n : c.chunks) streamed += n;
        const std::string last = unhex(HEADER) + data.substr(0, streamed) + unhex(SAMPLE);
        EXPECT_EQ(sent.substr(0, 12), unhex(SAMPLE + " " + HEADER)) << c.name;
        ASSERT_GE(sent.size(), last.size()) << c.name;
        EXPECT_EQ(hex(sent.substr(sent.size() - last.size())), hex(last)) << c.name;
        EXPECT_EQ(sent.size(), 12u * c.headers + streamed + 8) << c.name;
    }
}

// ---- Native requests: prefixes, Pronto conversion, choice by identifier ----

TEST_F(DeviceTest, PrefixesGiveIdentifierRepeatAndCodeOffset) {
    struct Case {
        const char *text;
        int len;  // -1: the whole text
        int offset;
        const char *devid;
        int repeat;
    };
    const Case cases[] = {
        {"ID=0A1B2C3D R=03 0000 006D", -1, 17, "0A1B2C3D", 3},
        {"id=0a1b2c3d 0000", -1, 12, "0a1b2c3d", 1},
        {"Id=0A1B2C3D 0000", -1, 0, "", 1},  // only ID= and id= are prefixes
        {"R=00 0000", -1, 5, "", 1},
        {"r=02 0000", -1, 5, "", 2},
        {"R=09 0000", -1, 5, "", 4},
        {"R=3 0000", -1, 5, "", 4},  // 10 * 3 + (' ' - '0') = 14
        {"R=02 ID=0A1B2C3D 0000", -1, 5, "", 2},
        {"0000 006D", -1, 0, "", 1},
        {"ID=0A1B2C3D ", -1, 12, "0A1B2C3D", 1},  // empty code: the reader refuses it
        {"ID=0A1B", -1, -1, "0A1B", 1},           // the text ends inside a prefix
        {"ID=0A1B2C3D", -1, -1, "0A1B2C3D", 1},
        {"ID=0A1B2C3D R=03", -1, -1, "0A1B2C3D", 3},
        {"R=03 0000", 3, -1, "", 1},  // nothing past the length is read
        {"ID=0A1B2C3D 0000", 6, -1, "0A1", 1},
    };
    for (const auto &c : cases) {
        char devid[12];
        int repeat = 0;
        const int len = c.len < 0 ? static_cast<int>(strlen(c.text)) : c.len;
        const int off = ir_prefixes(c.text, len, devid, &repeat);
        EXPECT_EQ(off, c.offset) << c.text;
        EXPECT_STREQ(devid, c.devid) << c.text;
        if (off >= 0) {
            EXPECT_EQ(repeat, c.repeat) << c.text;
        }
    }
}

TEST_F(DeviceTest, TickArithmetic) {
    // Half period of the frequency word w, as the Pronto reader computes it.
    auto per = [](int w) {
        return static_cast<float>(static_cast<double>(static_cast<float>(w)) * 0.241) / 2000000.0f;
    };
    EXPECT_EQ(pronto_ticks(42, per(0x6d)), 25);
    EXPECT_EQ(pronto_ticks(4096, per(2048)), 47382);  // the largest a Pronto code can give
    EXPECT_EQ(pronto_ticks(0, per(0x6d)), 0);

    const struct {
        int v, freq, ticks;
    } gc[] = {{342, 38000, 421}, {171, 38000, 210}, {21, 38000, 25},
              {64, 38000, 78},   {1, 46875, 1},     {2048, 1000, 96000}};
    for (const auto &c : gc) EXPECT_EQ(gc_ticks(c.v, c.freq), c.ticks) << c.v << "@" << c.freq;
}

// Runs one request against transceivers in the given slots, each answering
// '>' to every grant; returns the tick data each one received per header.
struct Rig {
    std::vector<std::unique_ptr<PtyPair>> ptys;
    std::vector<std::unique_ptr<FakeTransceiver>> fakes;
    void attach(int slot, const char *devid, int total, int transmissions) {
        ptys.push_back(std::make_unique<PtyPair>());
        serial_sock[slot] = ptys.back()->slave;
        snprintf(sink_stat[slot].devid, sizeof sink_stat[slot].devid, "%s", devid);
        std::vector<std::string> script;
        for (int t = 0; t < transmissions; ++t) {
            for (int left = total; left > 0; left -= 62) script.push_back(">");
            script.push_back("OK");
        }
        fakes.push_back(std::make_unique<FakeTransceiver>(*ptys.back(), total, script));
        fakes.back()->start();
    }
    // The tick data of the first transmission a transceiver received.
    static std::string tick_data(const std::string &sent) {
        const size_t start = sent.find(unhex(HEADER));
        if (start == std::string::npos) return "";
        const size_t end = sent.find(unhex(SAMPLE), start);
        return sent.substr(start + 4, end - start - 4);
    }
};

TEST_F(DeviceTest, TimingListsBecomeTickData) {
    const struct {
        const char *list;
        int freq;
        std::string ticks;
    } cases[] = {
        {"342,171,21,64", 38000, "01 a5 00 d2 00 19 00 4e ff ff"},
        {"342,171,21,64\r", 38000, "01 a5 00 d2 00 19 00 4e ff ff"},
        {"", 38000, "ff ff"},
        {"-5,3000", 46875, "00 00 08 00 ff ff"},
        {"2048,1", 1000, "ff fe 00 2e ff ff"},  // never a premature end mark
    };
    for (const auto &c : cases) {
        clear();
        Rig rig;
        const int total = static_cast<int>(unhex(c.ticks).size());
        rig.attach(0, "0A000001", total, 1);
        run_gccode(1, c.freq, 1, 0, c.list);
        const std::string sent = rig.fakes[0]->stop();
        EXPECT_EQ(hex(Rig::tick_data(sent)), c.ticks) << c.list;
    }
}

TEST_F(DeviceTest, LongTimingListIsCutToTheStore) {
    std::string list;
    for (int i = 0; i < 2100; ++i) list += i ? ",1" : "1";
    Rig rig;
    rig.attach(0, "0A000001", 4098, 1);
    run_gccode(1, 46875, 1, 0, list.c_str());
    const std::string data = Rig::tick_data(rig.fakes[0]->stop());
    ASSERT_EQ(data.size(), 4098u);
    EXPECT_EQ(hex(data.substr(0, 4)), "00 01 00 01");
    EXPECT_EQ(hex(data.substr(4094)), "00 01 ff ff");
}

TEST_F(DeviceTest, BadFrequencyOrPortSendsNothing) {
    const struct {
        int port, freq;
        const char *log;  // nullptr: nothing is logged about it
    } cases[] = {{1, 0, "error: Invalid frequency 0"},
                 {1, -38000, "error: Invalid frequency -38000"},
                 {0, 38000, nullptr},
                 {3, 38000, nullptr}};
    for (const auto &c : cases) {
        clear();
        LogCapture log;
        PtyPair a, b;
        serial_sock[0] = a.slave;
        serial_sock[1] = b.slave;
        run_gccode(c.port, c.freq, 1, 0, "100,200");
        EXPECT_EQ(a.read_all(20) + b.read_all(20), "") << c.port << "/" << c.freq;
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log));
        }
        EXPECT_FALSE(log.contains("Send complete"));
    }
}

TEST_F(DeviceTest, PortsCountTransceiversByIdentifier) {
    const struct {
        std::vector<const char *> ids;  // slot k gets ids[k]; nullptr leaves it empty
        std::vector<int> port_to_slot;  // for ports 0, 1, 2, ...
    } cases[] = {
        {{"0A000001", "01000000", "05000000"}, {-1, 1, 2, 0, -1}},
        {{nullptr, "05000000", nullptr, "01000000"}, {-1, 3, 1, -1}},
        {{"00000000", "80000000", "7fffffff"}, {-1, 1, 0, 2}},  // signed 32-bit order
        {{"5", "5", "7"}, {-1, 1, -1, 2}},                      // a tie: highest slot wins
        {{"", "zz", "1"}, {-1, 1, -1, 2}},                      // unreadable ids rank as 0
    };
    for (size_t n = 0; n < std::size(cases); ++n) {
        const auto &c = cases[n];
        clear();
        for (size_t k = 0; k < c.ids.size(); ++k) {
            if (!c.ids[k]) continue;
            serial_sock[k] = 100 + static_cast<int>(k);  // ranking looks only at the table
            set_devid(static_cast<int>(k), c.ids[k]);
        }
        for (size_t port = 0; port < c.port_to_slot.size(); ++port)
            EXPECT_EQ(gc_port_slot(static_cast<int>(port)), c.port_to_slot[port])
                << "case " << n << " port " << port;
    }
}

// Five once pairs of 0x15 periods: ten durations of 25 ticks at 006D.
constexpr char PRONTO_BODY[] =
    "0000 006D 0005 0000 0015 0015 0015 0015 0015 0015 0015 0015 0015 0015";

TEST_F(DeviceTest, ProntoRequestGoesToTheNamedTransceiver) {
    const std::string ticks = "00 19 00 19 00 19 00 19 00 19 00 19 00 19 00 19 00 19 00 19 ff ff";
    const struct {
        std::string prefix;
        std::vector<int> transmissions;  // per slot 0, 1, 2
    } cases[] = {
        {"ID=0a1b2c3d R=03 ", {3, 0, 0}},
        {"id=1B2C3D4E ", {0, 1, 0}},
        {"R=02 ", {2, 2, 2}},
        {"ID=99999999 ", {0, 0, 0}},
    };
    for (const auto &c : cases) {
        clear();
        LogCapture log;
        Rig rig;
        rig.attach(0, "0A1B2C3D", 22, c.transmissions[0]);
        rig.attach(1, "1b2c3d4e", 22, c.transmissions[1]);
        rig.attach(2, "0A1B", 22, c.transmissions[2]);
        const std::string text = c.prefix + PRONTO_BODY;
        run_ircode(text.c_str(), static_cast<int>(text.size()));
        EXPECT_FALSE(log.contains("Invalid hex code")) << text;
        for (int s = 0; s < 3; ++s) {
            const std::string sent = rig.fakes[s]->stop();
            EXPECT_EQ(rig.fakes[s]->headers, c.transmissions[s]) << text << " slot " << s;
            if (c.transmissions[s] > 0) {
                EXPECT_EQ(hex(Rig::tick_data(sent)), ticks) << text << " slot " << s;
                EXPECT_EQ(rig.fakes[s]->chunks, std::vector<int>(c.transmissions[s], 22));
            } else {
                EXPECT_EQ(sent, "") << text << " slot " << s;
            }
        }
    }
}

TEST_F(DeviceTest, RefusedProntoTextSendsNothing) {
    PtyPair pty;
    serial_sock[0] = pty.slave;
    set_devid(0, "0A1B2C3D");
    const std::string valid = std::string("ID=0A1B2C3D ") + PRONTO_BODY;
    const struct {
        std::string text;
        int len;
    } cases[] = {
        {"ID=0A1B2C3D", 11},
        {"R=0", 3},
        {"0000 006D 0001 0001 0015 0015", 29},
        {valid, 11},  // the code lies beyond the given length
    };
    for (const auto &c : cases) {
        LogCapture log;
        run_ircode(c.text.c_str(), c.len);
        EXPECT_TRUE(log.contains("error: Invalid hex code")) << c.text;
        EXPECT_EQ(pty.read_all(20), "") << c.text;
    }
}

// ---- Receive conversion --------------------------------------------------------

TEST_F(DeviceTest, FramesBecomeProntoLines) {
    const struct {
        const char *frame;
        int rptcd;
        const char *text;
    } cases[] = {
        {"01 2c 00 96 04 00", 0, "QSIRPULSE000 0000 006d 0001 0000 00f3 0079 \r"},
        {"00 04 00 04 00 05 00 00 ff ff ff ff 04 00", 30,
         "QSIRPULSE000 0000 006d 0003 0000 0004 0004 0004 0004 8000 8000 \r"},
        {"00 04 00 04 00 05 00 00 ff ff ff ff 04 00", 31,
         "QSIRPULSE000 0000 006d 0000 0003 0004 0004 0004 0004 8000 8000 \r"},
        {"01 2c 00 02 9d e5 9d e6 04 00", 0,
         "QSIRPULSE000 0000 006d 0002 0000 00f3 0004 8000 8000 \r"},
        // Seven durations: the end bytes never make up the missing eighth.
        {"01 2c 00 96 01 2c 00 96 01 2c 00 96 01 2c 04 00", 0,
         "QSIRPULSE000 0000 006d 0003 0000 00f3 0079 00f3 0079 00f3 0079 \r"},
        {"01 2c 00 96 01 2c 04 00", 31, "QSIRPULSE000 0000 006d 0000 0001 00f3 0079 \r"},
        {"01 2c 04 00", 0, "QSIRPULSE000 0000 006d 0000 0000 \r"},
        {"04 00", 0, "QSIRPULSE000 0000 006d 0000 0000 \r"},
        {"", 200, "QSIRPULSE000 0000 006d 0000 0000 \r"},
    };
    for (const auto &c : cases) {
        const std::string frame = unhex(c.frame);
        char cmd[RX_TEXT_SIZE];
        const int len = build_rxtext(frame.data(), static_cast<int>(frame.size()), c.rptcd, cmd);
        EXPECT_EQ(std::string(cmd, len), c.text) << c.frame;
        EXPECT_EQ(cmd[len], '\0');
    }
    EXPECT_EQ(rx_pronto_value(40421), 0x8000);
    EXPECT_EQ(rx_pronto_value(40420), 0x7fff);
    EXPECT_EQ(rx_pronto_value(3), 4);

    // The largest frame the ring can hold.
    const std::string big(1024, '\xff');
    char cmd[RX_TEXT_SIZE];
    EXPECT_EQ(build_rxtext(big.data(), 1024, 0, cmd), 33 + 256 * 10 + 1);
}

TEST_F(DeviceTest, ReceivedLineGoesToEveryNativeClient) {
    Client a, b, web;
    gw_peers[out_native_peer(0)].fd = a.ours;
    gw_peers[out_native_peer(47)].fd = b.ours;
    gw_peers[OUT_PEER_WEB].fd = web.ours;  // no capture armed: the web client gets nothing
    const std::string frame = unhex("01 2c 00 96 04 00");
    process_rxcode(frame.data(), static_cast<int>(frame.size()), "0A1B2C3D", 0);
    out_flush_new();  // as the loop does after every frame
    const std::string line = "QSIRPULSE000 0000 006d 0001 0000 00f3 0079 \r";
    EXPECT_EQ(a.received(), line);
    EXPECT_EQ(b.received(), line);
    EXPECT_EQ(web.received(), "");
}

// Six pairs make a valid Pronto code the receive database can match.
const char *const KNOWN_FRAME =
    "00 5e 00 2f 00 5e 00 2f 00 5e 00 2f 00 5e 00 2f 00 5e 00 2f 00 5e 00 2f 04 00";
const char *const KNOWN_DATA =
    "0000_006d_0006_0000_004c_0026_004c_0026_004c_0026_004c_0026_004c_0026_004c_0026";

TEST_F(DeviceTest, AgentHearsTheCodeNameBeforeAnyClient) {
    ScratchTree tree;
    tree.write_file("data/rxcodes.xml",
                    std::string("<rxcodes><device><devid>0A1B2C3D</devid><devtype>0</devtype>"
                                "<Codes><type>0</type><number>7</number><data>") +
                        KNOWN_DATA + "</data></Codes></device></rxcodes>\n");
    tree.write_file("data/srcdefs.xml",
                    "<srcdefs><def><name>Power</name><number>7</number></def></srcdefs>\n");
    tree.write_file("data/sinkdefs.xml", "<sinkdefs></sinkdefs>\n");
    const std::string frame = unhex(KNOWN_FRAME);
    char text[RX_TEXT_SIZE];
    const int len = build_rxtext(frame.data(), static_cast<int>(frame.size()), 0, text);

    // The agent's pipe doubles as a native client, so one stream shows the order.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fds_fb[1] = p[1];
    gw_peers[out_native_peer(3)].fd = p[1];
    process_rxcode(frame.data(), static_cast<int>(frame.size()), "0A1B2C3D", 0);
    out_flush_new();  // as the loop does after every frame
    EXPECT_EQ(read_fd(p[0]), "QSIRNCODE Power\r" + std::string(text, len));

    // With the pipe closed there is no lookup; clients still get the line.
    LogCapture log;
    fds_fb[1] = 0;
    process_rxcode(frame.data(), static_cast<int>(frame.size()), "0A1B2C3D", 0);
    out_flush_new();  // as the loop does after every frame
    EXPECT_EQ(read_fd(p[0]), std::string(text, len));
    EXPECT_FALSE(log.contains("Matched code"));
    close(p[0]);
    close(p[1]);
}

TEST_F(DeviceTest, WebCaptureTakesTheFourthFrame) {
    const std::string frame = unhex("01 2c 00 96 04 00");
    auto feed = [&](int rptcd) {
        process_rxcode(frame.data(), static_cast<int>(frame.size()), "", rptcd);
        out_flush_new();
    };
    const std::string line = "QSIRPULSE000 0000 006d 0001 0000 00f3 0079 \r";

    {
        LogCapture log;
        Client web;
        gw_peers[OUT_PEER_WEB].fd = web.ours;
        webcapture = WEBCAPTURE_ARM;
        const int countdown[] = {3, 2, 1};
        for (int expected : countdown) {
            feed(0);
            EXPECT_EQ(webcapture, expected);
            EXPECT_EQ(web.received(), "");
        }
        feed(40);
        EXPECT_EQ(webcapture, 0);
        EXPECT_EQ(web.received(), "QSIRPULSE000 0000 006d 0000 0001 00f3 0079 \r");
        feed(0);
        EXPECT_EQ(web.received(), "");
        int wrote = 0;
        for (const auto &l : LogCapture::lines()) wrote += l == "info: Wrote webcap data";
        EXPECT_EQ(wrote, 1);
    }

    // No web client: the countdown waits at 1 for one to connect.
    gw_peers[OUT_PEER_WEB].fd = 0;
    webcapture = WEBCAPTURE_ARM;
    for (int i = 0; i < 5; ++i) feed(0);
    EXPECT_EQ(webcapture, 1);
    Client web;
    gw_peers[OUT_PEER_WEB].fd = web.ours;
    feed(0);
    EXPECT_EQ(web.received(), line);
    EXPECT_EQ(webcapture, 0);
}

}  // namespace
