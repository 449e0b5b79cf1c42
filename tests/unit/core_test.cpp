// Gateway core: framing, the connection table driven one pass at a time,
// burst counts, identity, timers, beacons, listeners and signals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/allow.h"
#include "core/beacon.h"
#include "core/gateway.h"
#include "core/hold.h"
#include "core/log.h"
#include "core/output.h"
#include "core/peer.h"
#include "core/ring.h"
#include "core/sched.h"
#include "core/settings.h"
#include "core/signals.h"
#include "daemon/loop.h"
#include "daemon/startup.h"
#include "device/device.h"
#include "protocol/itach.h"
#include "protocol/learner.h"
#include "test_util.h"

namespace {

// ---- Log records ---------------------------------------------------------------

std::vector<std::string> g_records;
// Keeps every record the log hook is given, in order; the level argument is ignored, because these
// tests compare only the text.
void record_hook(int, const char *msg) {
    g_records.emplace_back(msg);
}

// The record one call makes, as the log file and syslog get it.
template <typename... A>
std::string record_of(const char *fmt, A... args) {
    // Cleared first, so the count that follows covers this one call alone.
    g_records.clear();
    // The hook is installed only around the single log_info call, so records from other tests
    // never reach g_records.
    log_set_hook(record_hook);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    log_info(fmt, args...);
#pragma GCC diagnostic pop
    // Removing the hook again keeps later logging in the run from growing the vector.
    log_set_hook(nullptr);
    // Exactly one record is expected. Any other count comes back as a marker such as "<0
    // records>", so a failing comparison shows the count instead of an empty string.
    return g_records.size() == 1 ? g_records[0]
                                 : "<" + std::to_string(g_records.size()) + " records>";
}

// The format's own text, including its newlines, passes unchanged. Text that arrives through
// arguments is escaped: newline and carriage return as \n and \r, other control bytes, DEL and
// bytes above 0x7f as \xNN, and a backslash doubled. Widths apply to the escaped form: "\x01"
// becomes four characters, so %6s adds only two spaces. Newlines that end an argument which also
// ends the record stay raw.
TEST(LogRecords, FormatTextStaysAndOutsideTextIsEscaped) {
    // The array holds six bytes, its own terminating NUL included, so a precision of 6 shows that
    // last NUL as \x00 too.
    static const char nul_line[] = "ab\0c\x1b";
    const struct {
        std::string got;
        std::string want;
    } cases[] = {
        // The format's own text, numbers and printable text as printf gives them.
        {record_of("Cmd_len %d cmd:%s\n", 7, "QSIRSTART"), "Cmd_len 7 cmd:QSIRSTART\n"},
        {record_of("%-4d|%5.2f|%x|%ld|%zu|%lld|%u|%%|%c", 7, 2.5, 255U, -3L, size_t{9}, 1LL << 40,
                   4U, 'k'),
         "7   | 2.50|ff|-3|9|1099511627776|4|%|k"},
        {record_of("two\nlines %s", "x"), "two\nlines x"},
        {record_of("%.3s|%*d|%-4s|%4s|%*s|%3c", "abcdef", 3, 5, "ab", "ab", -3, "a", 'z'),
         "abc|  5|ab  |  ab|a  |  z"},
        {record_of("[%6s]", "\x01"), "[  \\x01]"},
        // Outside text: control bytes, DEL, bytes above 0x7f and the backslash.
        {record_of("Cmd_len %d cmd:%s\n", 3, "getversion\ngetdevices\rerror: x"),
         "Cmd_len 3 cmd:getversion\\ngetdevices\\rerror: x\n"},
        {record_of("Result %s.", "\x1b[2J\t\x7f\x80\xff caf\xc3\xa9 a\\b"),
         "Result \\x1b[2J\\x09\\x7f\\x80\\xff caf\\xc3\\xa9 a\\\\b."},
        {record_of("[%c%c]", '\n', '\0'), "[\\n\\x00]"},
        // A line is a buffer and a length: NULs and what follows them show.
        {record_of("cmd:%.*s!", 6, nul_line), "cmd:ab\\x00c\\x1b\\x00!"},
        {record_of("cmd:%.*s!", 2, nul_line), "cmd:ab!"},
        // Trailing newlines of a text that ends the record are the record's end.
        {record_of("%s", "Ethernet listen socket active\n"), "Ethernet listen socket active\n"},
        {record_of("Result %s", "1.05\r\n"), "Result 1.05\\r\n"},
        {record_of("Read %s", "a\nb\n\n"), "Read a\\nb\n\n"},
        {record_of("%s!", "a\n"), "a\\n!"},
    };
    // Each case was already logged while the table was built, so this loop only compares the
    // results.
    for (const auto &c : cases) EXPECT_EQ(c.got, c.want);
}

// 3000 control bytes would escape to 12000 characters. The record is cut to somewhere between 2000
// and 2200 characters, and only at an escape boundary, so the body is whole four-character "\x01"
// groups and the " tail" of the format is gone as well.
TEST(LogRecords, LongOutsideTextIsCutBetweenEscapes) {
    const std::string text(3000, '\x01');
    const std::string got = record_of("head %s tail", text.c_str());
    ASSERT_GT(got.size(), 2000U);
    EXPECT_LT(got.size(), 2200U);
    // rfind with position 0 is a starts-with test.
    ASSERT_EQ(got.rfind("head ", 0), 0U);
    // Skipping the five characters of "head " leaves only the escaped argument, if the cut took
    // the tail away.
    const std::string body = got.substr(5);
    EXPECT_EQ(body.size() % 4, 0U);
    for (size_t i = 0; i < body.size(); i += 4) ASSERT_EQ(body.substr(i, 4), "\\x01") << i;
}

// ---- Framing -------------------------------------------------------------------

struct Step {
    std::string bytes;             // written to the source in one go
    std::vector<std::string> out;  // lines or frames handed over meanwhile
};

struct FramingCase {
    const char *name;
    ring_kind kind;
    std::vector<Step> steps;
    int drops;  // "too long" error lines expected in all
};

// Callback for ring_cut_lines and ring_cut_frames: ctx is the result vector, and each handed-over
// piece is copied with its exact length, so embedded NULs survive.
void collect(void *ctx, const char *buf, int len) {
    static_cast<std::vector<std::string> *>(ctx)->emplace_back(buf, static_cast<size_t>(len));
}

// Feeds bytes through a pipe and reads and cuts them as the loop does, one
// read of at most 256 bytes at a time, until the pipe is drained.
std::vector<std::string> feed(ring_t *r, ring_kind kind, int rfd, int wfd, const std::string &b) {
    // The whole step goes into the pipe in one write. The pipe is non-blocking, so the read loop
    // below ends on the empty pipe instead of waiting.
    EXPECT_EQ(write(wfd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    std::vector<std::string> got;
    // Passed to ring_read on every read of this feed; nothing here looks at it.
    int asked = 0;
    // Reads repeat until ring_read returns zero or less, which happens once the pipe is empty. The
    // name and number given to it are what show up in the "too long on test source 1" error line.
    while (ring_read(r, rfd, kind, {"test source", 1}, &asked) > 0) {
        // Text rings are cut at carriage returns and frame rings at the 04 00 terminator, as the
        // cases below show. Cutting after each read is what lets a line split over two reads come
        // out once, after the second.
        if (kind == RING_TEXT)
            ring_cut_lines(r, {"test source", 1}, collect, &got);
        else
            ring_cut_frames(r, {"test source", 1}, collect, &got);
    }
    return got;
}

std::string rep(size_t n, char c) {
    return std::string(n, c);
}

// Each line is five bytes, "Q000\r" and so on, so 700 lines are 3500 bytes, several times what the
// ring holds at once.
std::string numbered_lines(int n) {
    std::string s;
    char b[16];
    for (int i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "Q%03d\r", i);
        s += b;
    }
    return s;
}

std::vector<std::string> numbered_out(int n) {
    std::vector<std::string> v;
    char b[16];
    for (int i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "Q%03d", i);
        v.push_back(b);
    }
    return v;
}

// Each frame is four bytes, 0a, a counter byte and the 04 00 terminator. The counter wraps at 128,
// so 700 frames are 2800 bytes.
std::string frames(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unhex("0a") + static_cast<char>(i & 0x7f) + unhex("04 00");
    return s;
}

std::vector<std::string> frames_out(int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i)
        v.push_back(unhex("0a") + static_cast<char>(i & 0x7f) + unhex("04 00"));
    return v;
}

// Built once as a function-local static, so INSTANTIATE_TEST_SUITE_P can ask for its size and each
// test can index it.
const std::vector<FramingCase> &framing_cases() {
    // The longest-line cases mark the ring's bound. At the start of a stream 1022 bytes plus their
    // carriage return fit. After another line the earlier line's carriage return stays resting in
    // the ring, so one byte less fits. A line over the bound is dropped whole, with one error line
    // even when it spans several reads.
    static const std::vector<FramingCase> cases = {
        {"line feed goes to the front of the next line and is stripped",
         RING_TEXT,
         {{"QCAPNEXT\r\n", {"QCAPNEXT"}}, {"QX\r", {"QX"}}},
         0},
        {"command split over two reads is dispatched once, after the second",
         RING_TEXT,
         {{"QCAP", {}}, {"NEXT\r", {"QCAPNEXT"}}},
         0},
        {"carriage return right after another gives an empty line",
         RING_TEXT,
         {{"A\r\rB\r", {"A", "", "B"}}},
         0},
        {"unfinished line waits for its carriage return",
         RING_TEXT,
         {{"A\rB", {"A"}}, {"\r", {"B"}}},
         0},
        {"leading blanks stripped, trailing kept",
         RING_TEXT,
         {{"   QCAPNEXT\r", {"QCAPNEXT"}}, {"QCAPNEXT   \r", {"QCAPNEXT   "}}},
         0},
        {"NUL bytes stay inside the line",
         RING_TEXT,
         {{std::string("Q\0X\r", 4), {std::string("Q\0X", 3)}}},
         0},
        {"lines keep their order while the ring wraps several times",
         RING_TEXT,
         {{numbered_lines(700), numbered_out(700)}},
         0},
        {"longest line at the start of a stream (1022) is whole",
         RING_TEXT,
         {{rep(1022, 'L') + "\r", {rep(1022, 'L')}}},
         0},
        {"longest line after another (1021) is whole",
         RING_TEXT,
         {{"X\r" + rep(1021, 'L') + "\r", {"X", rep(1021, 'L')}}},
         0},
        {"one byte more after another line is dropped whole",
         RING_TEXT,
         {{"X\r" + rep(1022, 'L') + "\rQN\r", {"X", "QN"}}},
         1},
        {"1100 bytes then a carriage return: dropped, the next line is served",
         RING_TEXT,
         {{rep(1100, 'A') + "\rQAFTER\r", {"QAFTER"}}},
         1},
        {"dropping goes on across reads and passes with a single message",
         RING_TEXT,
         {{rep(1500, 'A'), {}}, {rep(1500, 'B'), {}}, {"B\rQN\r", {"QN"}}},
         1},

        {"two frames in one read, the third after the read that completes it",
         RING_FRAMES,
         {{unhex("01 02 04 00 03 04 00 05 06"), {unhex("01 02 04 00"), unhex("03 04 00")}},
          {unhex("04 00"), {unhex("05 06 04 00")}}},
         0},
        {"terminator split over two reads",
         RING_FRAMES,
         {{unhex("01 02 04"), {}},
          {unhex("00 07"), {unhex("01 02 04 00")}},
          {unhex("04 00"), {unhex("07 04 00")}}},
         0},
        {"frames keep their order while the ring wraps",
         RING_FRAMES,
         {{frames(700), frames_out(700)}},
         0},
        {"longest frame (1024 bytes) is whole",
         RING_FRAMES,
         {{rep(1022, '\x11') + unhex("04 00"), {rep(1022, '\x11') + unhex("04 00")}}},
         0},
        {"over-long frame dropped, the next frame is served",
         RING_FRAMES,
         {{rep(1100, '\x11') + unhex("04 00 01 02 04 00"), {unhex("01 02 04 00")}}},
         1},
        {"over-long frame whose 04 ends one read and 00 starts the next",
         RING_FRAMES,
         {{rep(1029, '\x11') + unhex("04"), {}}, {unhex("00 01 02 04 00"), {unhex("01 02 04 00")}}},
         1},
    };
    return cases;
}

// The parameter is an index into framing_cases(), so each case runs and reports as its own test.
class Framing : public ::testing::TestWithParam<size_t> {};

// One ring carries across all the steps of a case, which is what lets a partial line or frame wait
// from one step to the next.
TEST_P(Framing, HandsOverWholeLinesAndFramesOnly) {
    const FramingCase &c = framing_cases()[GetParam()];
    SCOPED_TRACE(c.name);
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    LogCapture log;
    // Static, so it is reset explicitly before each case; without ring_reset, bytes left over from
    // the previous case would join the first line.
    static ring_t r;
    ring_reset(&r);
    for (size_t s = 0; s < c.steps.size(); ++s) {
        SCOPED_TRACE("step " + std::to_string(s));
        std::vector<std::string> got = feed(&r, c.kind, p[0], p[1], c.steps[s].bytes);
        // The counts are asserted before the items are compared, so a missing item cannot make the
        // index loop read past either vector.
        ASSERT_EQ(got.size(), c.steps[s].out.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(hex(got[i]), hex(c.steps[s].out[i])) << "item " << i;
    }
    int drops = 0;
    // Each drop must appear exactly once and at error level, so a drop that goes on across reads
    // and is reported again would fail the count.
    for (const auto &l : LogCapture::lines())
        if (l.find("too long on test source 1, dropped") != std::string::npos) {
            EXPECT_EQ(l.rfind("error: ", 0), 0u) << l;
            ++drops;
        }
    EXPECT_EQ(drops, c.drops);
    close(p[0]);
    close(p[1]);
}

INSTANTIATE_TEST_SUITE_P(Core, Framing, ::testing::Range<size_t>(0, framing_cases().size()));

// QSTATVER is still handed over as a line, but only QCAPNEXT is logged, with its length of 8.
TEST(FramingLog, StatusPollsStayOutOfTheLog) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    LogCapture log;
    static ring_t r;
    ring_reset(&r);
    auto got = feed(&r, RING_TEXT, p[0], p[1], "QSTATVER\rQCAPNEXT\r");
    EXPECT_EQ(got, (std::vector<std::string>{"QSTATVER", "QCAPNEXT"}));
    EXPECT_EQ(LogCapture::lines(), (std::vector<std::string>{"info: Cmd_len 8 cmd:QCAPNEXT"}));
    close(p[0]);
    close(p[1]);
}

// ---- The loop, one pass at a time ------------------------------------------------

struct Call {
    std::string kind;
    std::string data;
    int fd;  // reply descriptor (0 for frames)
    // The line's burst count for uart and gc calls; for frames it holds the count rec_rx was given
    // instead.
    int queued;
    std::string devid;
    const peer_t *peer;  // the record the handler was given (nullptr for frames)
};

std::vector<Call> g_calls;

// Records which handler ran, the exact bytes, the reply descriptor, the burst count the row held
// at that moment, and the row itself, so tests can check each of them.
int rec_uart(const char *b, int l, peer_t &p) {
    g_calls.push_back(
        {"uart", std::string(b, static_cast<size_t>(l)), peer_fd(p), p.queued, "", &p});
    return 1;
}
int rec_gc(const char *b, int l, peer_t &p) {
    g_calls.push_back({"gc", std::string(b, static_cast<size_t>(l)), peer_fd(p), p.queued, "", &p});
    return 1;
}
// Frames come with the transceiver's id and a count instead of a peer row; the count is kept in
// the queued field.
void rec_rx(const char *b, int l, const char *devid, int rptcd) {
    g_calls.push_back({"rx", std::string(b, static_cast<size_t>(l)), 0, rptcd, devid, nullptr});
}

// The daemon's own handlers, put back after each test.
const gw_handlers_t g_real_handlers = gw_handlers;

// In the connection table 0 marks an empty descriptor, so only positive values are closed, and the
// field is reset to 0 so the table reads as empty afterwards.
void close_positive(int &fd) {
    if (fd > 0) close(fd);
    fd = 0;
}

// The descriptors of the connection table's rows, as a test sets them up.
int &native_fd(int slot) {
    return gw_peers[out_native_peer(slot)].fd;
}
int &itach_fd(int slot) {
    return gw_peers[out_itach_peer(slot)].fd;
}
int &web_fd() {
    return gw_peers[OUT_PEER_WEB].fd;
}

class LoopPass : public ::testing::Test {
  protected:
    std::vector<int> extra_fds;  // test-side ends

    void SetUp() override {
        g_calls.clear();
        // Recorders stand in for the real handlers, so each test sees exactly which lines reached
        // which handler.
        gw_handlers = {rec_uart, rec_gc, rec_rx};
        // life_reset is called before loop_prepare so every test starts from a cleared life and an
        // empty poll list.
        life_reset();
        ring_reset(&fb_ring);  // the agent's ring outlives a life
        loop_prepare();
    }

    // The handlers are put back first, so no later test runs with recorders left in place.
    void TearDown() override {
        gw_handlers = g_real_handlers;
        close_positive(gw_life.sock);
        for (int i = 0; i < MAX_CLIENTS; ++i) {
            close_positive(native_fd(i));
            close_positive(itach_fd(i));
        }
        for (int &fd : serial_sock) close_positive(fd);
        close_positive(web_fd());
        close_positive(fdr_fb[0]);
        close_positive(fds_fb[1]);
        for (int fd : extra_fds) close(fd);
        // A test that unplugs a transceiver sets restart_app; clearing it keeps that from leaking
        // into the next test.
        restart_app = 0;
    }

    // One pass: fill the poll list, wait, serve what fired.
    int pass(int timeout_ms = 1000) {
        // loop_fill returns how many entries of gw_life.poll_list are in use for this pass.
        int n = loop_fill();
        int ret = poll(gw_life.poll_list, static_cast<nfds_t>(n), timeout_ms);
        // errno is read straight after poll, so loop_after_wait can tell an interrupted wait
        // (EINTR) from a quiet one.
        loop_after_wait(ret, errno);
        return ret;
    }

    // A connected stream pair: the daemon's end is returned, the test's kept.
    int stream_pair(int *test_end) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        *test_end = sv[1];
        extra_fds.push_back(sv[1]);
        return sv[0];
    }

    void send_all(int fd, const std::string &s) {
        ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
};

// The listeners are created on port 0, so the kernel picks the port; getsockname reads it back for
// the clients to connect to.
int tcp_port(int s) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &l);
    return ntohs(a.sin_port);
}

// The connect completes against the listen backlog before the daemon accepts, so the pass that
// follows finds the listener ready.
int connect_local(int port) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    return c;
}

// True only when end of file arrives within a second, meaning the daemon closed its end; data or a
// timeout gives false.
bool peer_closed(int fd) {
    pollfd p{fd, POLLIN, 0};
    char b;
    return poll(&p, 1, 1000) > 0 && read(fd, &b, 1) == 0;
}

// Once every slot is taken, the next connection replaces the one in slot 47. The client that held
// it sees end of file, and slots 0 to 46 keep their descriptors.
TEST_F(LoopPass, AcceptStompsSlot47WhenFullAndReusesTheLowestFreeSlot) {
    // Port 0 lets the kernel choose. The text is the message the listener logs if it cannot be
    // opened.
    gw_life.sock = create_tcp_listener(0, "Can not open TCP socket!/n");
    ASSERT_GT(gw_life.sock, 0);
    // Called again now that gw_life.sock is set, so the listener is part of what the passes wait
    // on.
    loop_prepare();
    int port = tcp_port(gw_life.sock);
    std::vector<int> clients;
    for (int k = 0; k < MAX_CLIENTS; ++k) {
        clients.push_back(connect_local(port));
        extra_fds.push_back(clients.back());
        // One connection per pass, and row k must be filled, which shows the slots fill from the
        // lowest up.
        ASSERT_GT(pass(), 0);
        ASSERT_GT(native_fd(k), 0) << "client " << k;
    }
    std::vector<int> before;
    // The descriptors are kept, so the overflow connection can be shown to change only slot 47.
    for (int k = 0; k < MAX_CLIENTS; ++k) before.push_back(native_fd(k));

    LogCapture log;
    clients.push_back(connect_local(port));
    extra_fds.push_back(clients.back());
    ASSERT_GT(pass(), 0);
    EXPECT_TRUE(log.contains("info: Stomping open TCP socket"));
    EXPECT_TRUE(log.contains("info: Accepted new TCP connection 47 127.0.0.1"));
    EXPECT_NE(native_fd(47), before[47]);
    EXPECT_TRUE(peer_closed(clients[47]));
    for (int k = 0; k < 47; ++k) EXPECT_EQ(native_fd(k), before[k]) << "slot " << k;

    // Two clients leave; the next two newcomers get the lower slot first.
    close(clients[9]);
    close(clients[5]);
    // At most five passes for the daemon to see both closes; each row is then set back to 0.
    for (int i = 0; i < 5 && (native_fd(5) || native_fd(9)); ++i) pass();
    EXPECT_EQ(native_fd(5), 0);
    EXPECT_EQ(native_fd(9), 0);
    EXPECT_TRUE(log.contains("info: Closing TCP socket 5"));
    // With slots 5 and 9 free, the first newcomer gets 5 and leaves 9 for the second.
    extra_fds.push_back(connect_local(port));
    pass();
    EXPECT_GT(native_fd(5), 0);
    EXPECT_EQ(native_fd(9), 0);
    extra_fds.push_back(connect_local(port));
    pass();
    EXPECT_GT(native_fd(9), 0);
}

// What arrived on a test-side socket so far.
std::string drain(int fd) {
    std::string got;
    char b[4096];
    for (ssize_t n; (n = recv(fd, b, sizeof b, MSG_DONTWAIT)) > 0;)
        got.append(b, static_cast<size_t>(n));
    return got;
}

// The real GC handler runs here, so get_IRL really turns learning on for a row and learned codes
// really go out.
TEST_F(LoopPass, AnITachRowTakenByANewConnectionInheritsNoLearningNorBurst) {
    gw_handlers.gc = process_gcstr;
    // On port 0, like the other listener tests; every GC row is then filled one connection per
    // pass.
    gw_life.gcsock = create_tcp_listener(0, "Can not open GC socket!/n");
    ASSERT_GT(gw_life.gcsock, 0);
    loop_prepare();
    const int port = tcp_port(gw_life.gcsock);
    std::vector<int> clients;
    for (int k = 0; k < MAX_CLIENTS; ++k) {
        clients.push_back(connect_local(port));
        extra_fds.push_back(clients.back());
        ASSERT_GT(pass(), 0);
    }
    // The first and the last GC row both enable learning, so the test can later show which of the
    // two still gets learned codes.
    for (int k : {0, MAX_CLIENTS - 1}) send_all(clients[static_cast<size_t>(k)], "get_IRL\r");
    pass();
    ASSERT_EQ(drain(clients[MAX_CLIENTS - 1]), "IR Learner Enabled\r");
    ASSERT_EQ(drain(clients[0]), "IR Learner Enabled\r");
    // This row is the one an overflow connection takes, so its learning flag, burst count and last
    // code are set here to see whether they are inherited.
    peer_t &last = gw_peers[out_itach_peer(MAX_CLIENTS - 1)];
    EXPECT_EQ(last.learning, 1);
    // Its burst goes on, with the code it sent last.
    last.queued = 3;
    strcpy(last.last_code, "38000,1,1,343,171,21,21");

    // Every row is taken: the newcomer takes the last one from the learner,
    // and its first code is never taken for a repeat of the learner's.
    const int newcomer = connect_local(port);
    extra_fds.push_back(newcomer);
    ASSERT_GT(pass(), 0);
    EXPECT_TRUE(peer_closed(clients[MAX_CLIENTS - 1]));
    EXPECT_EQ(last.learning, 0);
    EXPECT_EQ(last.queued, 0);
    EXPECT_STREQ(last.last_code, "");

    // A learner frame goes through gc_learn_frame, and out_flush_new pushes the queued output.
    // Only the first client, still learning, receives the code; the newcomer gets nothing.
    const std::string text = "QSIRPULSE000 0000 006d 0001 0000 00f3 0079 \r";
    gc_learn_frame(text.data(), static_cast<int>(text.size()));
    out_flush_new();
    EXPECT_EQ(drain(clients[0]), "sendir,1:1,1,38029,1,1,243,121\r");
    EXPECT_EQ(drain(newcomer), "");
}

// Descriptors are planted straight into the table and the agent and serial arrays, so one pass
// serves every kind of source together.
TEST_F(LoopPass, EverySourceReachesItsHandlerWithItsReplyDescriptor) {
    int t_native, t_web, t_itach;
    native_fd(3) = stream_pair(&t_native);
    web_fd() = stream_pair(&t_web);
    itach_fd(4) = stream_pair(&t_itach);
    int from_agent[2], to_agent[2], dev[2];
    ASSERT_EQ(pipe2(from_agent, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(to_agent, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(dev, O_CLOEXEC), 0);
    // The agent's lines come in on fdr_fb[0]. Its replies go to fds_fb[1], which is why the reply
    // descriptor of QCLOUD below is to_agent[1].
    fdr_fb[0] = from_agent[0];
    fds_fb[1] = to_agent[1];
    // A pipe stands in for the transceiver in serial slot 2; frames read there carry getDevid(2)
    // as their id.
    serial_sock[2] = dev[0];
    extra_fds.insert(extra_fds.end(), {from_agent[1], to_agent[0]});
    serial_rxcnt[5] = 3;  // empty slot: counts down
    serial_rxcnt[6] = 0;  // not below 0

    send_all(t_native, "QNAT\r");
    send_all(t_web, "QWEB\r");
    send_all(t_itach, "getdevices\r");
    send_all(from_agent[1], "QCLOUD\r");
    send_all(dev[1], unhex("01 02 04 00 03 04 00"));
    ASSERT_GT(pass(), 0);

    // Frames first, then native, web and cloud lines, then iTach lines.
    std::string devid = getDevid(2);
    ASSERT_EQ(g_calls.size(), 6u);
    // The first frame carries 0 and the second 10, and the slot is left at 20: each frame is given
    // the slot's count before it, and the count rises by 10 per frame.
    EXPECT_EQ(g_calls[0].kind + hex(g_calls[0].data) + "/" + std::to_string(g_calls[0].queued),
              "rx01 02 04 00/0");
    EXPECT_EQ(g_calls[1].kind + hex(g_calls[1].data) + "/" + std::to_string(g_calls[1].queued),
              "rx03 04 00/10");
    EXPECT_EQ(g_calls[0].devid, devid);
    EXPECT_EQ(serial_rxcnt[2], 20);
    // Counts of slots with no transceiver fall by one per pass and stop at 0, as slots 5 and 6
    // show.
    EXPECT_EQ(serial_rxcnt[5], 2);
    EXPECT_EQ(serial_rxcnt[6], 0);
    auto line = [](const Call &c) {
        return c.kind + ":" + c.data + ":" + std::to_string(c.fd) + ":" + std::to_string(c.queued);
    };
    EXPECT_EQ(line(g_calls[2]), "uart:QNAT:" + std::to_string(native_fd(3)) + ":0");
    EXPECT_EQ(line(g_calls[3]), "uart:QWEB:" + std::to_string(web_fd()) + ":0");
    EXPECT_EQ(line(g_calls[4]), "uart:QCLOUD:" + std::to_string(to_agent[1]) + ":0");
    EXPECT_EQ(line(g_calls[5]), "gc:getdevices:" + std::to_string(itach_fd(4)) + ":0");
    // Each handler is given its peer's own row of the table, of its kind.
    const peer_t *rows[] = {&gw_peers[out_native_peer(3)], &gw_peers[OUT_PEER_WEB],
                            &gw_peers[OUT_PEER_AGENT], &gw_peers[out_itach_peer(4)]};
    const int kinds[] = {PEER_NATIVE, PEER_WEB, PEER_AGENT, PEER_ITACH};
    for (int k = 0; k < 4; ++k) {
        // The handler gets a reference to the table's own row, not to a copy, so comparing
        // addresses proves it.
        EXPECT_EQ(g_calls[static_cast<size_t>(2 + k)].peer, rows[k]) << k;
        EXPECT_EQ(rows[k]->kind, kinds[k]) << k;
        EXPECT_EQ(rows[k]->row, static_cast<int>(rows[k] - gw_peers)) << k;
    }
    // After one line each, the rows hold 1, the count the next line of the same burst would get.
    EXPECT_EQ(gw_peers[out_native_peer(3)].queued, 1);
    EXPECT_EQ(gw_peers[out_itach_peer(4)].queued, 1);

    // The transceiver is unplugged: the life is to end, but the pass goes on.
    g_calls.clear();
    LogCapture log;
    // Closing the write end gives end of file on the transceiver. The serial slot is closed and
    // restart_app is set, yet the native line sent alongside is still served in the same pass.
    close(dev[1]);
    send_all(t_native, "QMORE\r");
    ASSERT_GT(pass(), 0);
    EXPECT_EQ(serial_sock[2], 0);
    EXPECT_EQ(restart_app, 1);
    EXPECT_TRUE(log.contains("info: Closing serial socket 2"));
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].data, "QMORE");
}

// A full read continues a row's burst count. A short read, fewer bytes than were asked for, starts
// it again at 0 before its lines. The value the row keeps is the count the next line would get.
TEST_F(LoopPass, BurstCountsFollowTheReads) {
    int t;
    native_fd(0) = stream_pair(&t);

    // 20 short commands in one segment: one read, counted 0..19.
    std::string twenty;
    for (int i = 0; i < 20; ++i) twenty += "QSTATVER\r";
    // The 180 bytes arrive in one short read, so the leftover 7 is dropped and the lines count 0
    // to 19, leaving 20.
    gw_peers[out_native_peer(0)].queued = 7;  // left from an earlier burst
    send_all(t, twenty);
    pass();
    ASSERT_EQ(g_calls.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(g_calls[i].queued, i);

    // 600 bytes in one go: reads of 256 and 256 continue the count, the
    // short read of 88 starts it again.
    g_calls.clear();
    std::string sixty;
    for (int i = 0; i < 60; ++i) sixty += "QSIRCODE1\r";
    send_all(t, sixty);
    std::vector<int> per_pass;
    for (int p = 0; p < 3; ++p) {
        size_t before = g_calls.size();
        pass();
        per_pass.push_back(static_cast<int>(g_calls.size() - before));
    }
    // Each line is ten bytes. The first read of 256 gives 25 lines and leaves 6 bytes; the second
    // gives 26 lines from 262 bytes and leaves 2; the short read of 88 completes the last 9 lines.
    EXPECT_EQ(per_pass, (std::vector<int>{25, 26, 9}));
    ASSERT_EQ(g_calls.size(), 60u);
    // The first 51 lines came from full reads, so they continue from the 20 left by the earlier
    // burst.
    for (int i = 0; i < 51; ++i) EXPECT_EQ(g_calls[i].queued, 20 + i) << i;
    for (int i = 51; i < 60; ++i) EXPECT_EQ(g_calls[i].queued, i - 51) << i;

    // A read cut short by the ring's free space, not by the client, does not
    // end the burst: a 900-byte partial line (after the resting carriage return)
    // leaves room for 122 bytes.
    g_calls.clear();
    send_all(t, rep(900, 'A'));
    // Four passes read 256, 256, 256 and 132 bytes; with no carriage return, nothing is handed
    // over.
    for (int p = 0; p < 4; ++p) pass();
    ASSERT_TRUE(g_calls.empty());
    // Set by hand, so continuing the count from 5 rather than 0 shows the cut read kept the burst
    // going.
    gw_peers[out_native_peer(0)].queued = 5;
    std::string more = rep(50, 'A') + "\r";
    for (int i = 0; i < 30; ++i) more += "Q1\r";
    send_all(t, more);
    pass();
    // Of the 122 bytes read, 51 complete the long line and 69 are 23 "Q1\r" lines; the last 2
    // bytes wait for their carriage return.
    ASSERT_EQ(g_calls.size(), 24u);  // the long line and 23 of the Q1 lines
    EXPECT_EQ(g_calls[0].data, rep(950, 'A'));
    for (int i = 0; i < 24; ++i) EXPECT_EQ(g_calls[i].queued, 5 + i) << i;
    pass();
    EXPECT_EQ(g_calls.size(), 31u);
    // The remaining 19 bytes come in a short read: a carriage return and six more lines, counted 0
    // to 6.
    EXPECT_EQ(g_calls[24].queued, 0);  // the rest came in a short read
    EXPECT_EQ(g_calls.back().queued, 6);

    // A wait interrupted by a signal is an ordinary wake-up: no message, no
    // pause, no reset. A quiet wait ends every burst.
    LogCapture log;
    auto t0 = std::chrono::steady_clock::now();
    // Called directly, with no poll, to stand for a wait that a signal cut short.
    loop_after_wait(-1, EINTR);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_TRUE(LogCapture::lines().empty());
    // Still 7, the count after the line counted 6, so the interrupted wait reset nothing.
    EXPECT_EQ(gw_peers[out_native_peer(0)].queued, 7);
    gw_peers[out_itach_peer(3)].queued = 4;
    // A wait that ended with nothing ready resets every row's count, of every kind of row.
    loop_after_wait(0, 0);
    EXPECT_EQ(gw_peers[out_native_peer(0)].queued, 0);
    EXPECT_EQ(gw_peers[out_itach_peer(3)].queued, 0);
}

// A handler that starts slow work for "QHOLD": the loop must leave the
// client's later lines alone until the work lets go.
std::vector<int> g_holds;
// QHOLD takes a hold through hold_take and keeps its id, so the test can release it later.
int holding_uart(const char *b, int l, peer_t &p) {
    rec_uart(b, l, p);
    if (std::string(b, static_cast<size_t>(l)) == "QHOLD") g_holds.push_back(hold_take());
    return 1;
}

// While a client's work holds it, the loop neither runs its buffered lines nor reads its socket.
// Other clients go on as usual.
TEST_F(LoopPass, HeldClientKeepsItsLaterLinesUntilItsWorkEnds) {
    gw_handlers.uart = holding_uart;
    g_holds.clear();
    int a, b;
    native_fd(0) = stream_pair(&a);
    native_fd(1) = stream_pair(&b);
    // All four lines arrive in one read; QTWO and QTHREE stay in the ring once QHOLD has taken its
    // hold.
    send_all(a, "QONE\rQHOLD\rQTWO\rQTHREE\r");
    pass();
    ASSERT_EQ(g_holds.size(), 1u);
    EXPECT_EQ(g_calls.size(), 2u);  // QONE, QHOLD; the rest waits in the ring

    // Others go on; the held client is not read, whatever it sends.
    send_all(a, "QFOUR\r");
    send_all(b, "QOTHER\r");
    pass();
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[2].data, "QOTHER");
    // A short extra pass shows that waiting alone does not free the held lines.
    pass(50);
    EXPECT_EQ(g_calls.size(), 3u);

    // The work ends: its lines go on in the same pass with the burst count
    // they would have had without the pause; the next read starts a new burst.
    sched_add_timer(
        0, [](void *) { hold_release(g_holds[0]); }, nullptr);
    // The timer fires in this pass and releases the hold. QTWO and QTHREE then run at once with
    // counts 2 and 3, following QONE at 0 and QHOLD at 1.
    pass(20);
    ASSERT_EQ(g_calls.size(), 5u);
    EXPECT_EQ(g_calls[3].data, "QTWO");
    EXPECT_EQ(g_calls[3].queued, 2);
    EXPECT_EQ(g_calls[4].data, "QTHREE");
    EXPECT_EQ(g_calls[4].queued, 3);
    pass();
    ASSERT_EQ(g_calls.size(), 6u);
    EXPECT_EQ(g_calls[5].data, "QFOUR");
    // QFOUR is read only now, in a short read, so it starts a new burst at 0.
    EXPECT_EQ(g_calls[5].queued, 0);

    // A held client whose slot is freed and taken anew: the old work's
    // release does not touch the new connection.
    send_all(a, "QHOLD\rQFIVE\r");
    pass();
    ASSERT_EQ(g_holds.size(), 2u);
    EXPECT_EQ(hold_count(out_native_peer(0)), 1);
    // hold_forget drops the row's holds, as when its slot is freed. The old id is then no longer
    // current, and releasing it leaves the row's count at 0, so a new connection in the slot is
    // untouched.
    hold_forget(out_native_peer(0));
    EXPECT_EQ(hold_count(out_native_peer(0)), 0);
    EXPECT_EQ(hold_current(g_holds[1]), 0);
    hold_release(g_holds[1]);
    EXPECT_EQ(hold_count(out_native_peer(0)), 0);
}

// One web client at a time: a second connection replaces the first, and the bytes the first left
// without a carriage return join the second client's next line.
TEST_F(LoopPass, WebClientIsReplacedAndItsUnfinishedLineJoinsTheNext) {
    ScratchTree tree;
    // The listener's socket file lives at a path relative to the working directory, which the
    // client below connects to.
    gw_life.server_sockfd = create_web_listener();
    ASSERT_GT(gw_life.server_sockfd, 0);
    loop_prepare();
    auto web_connect = [&] {
        int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", "../../data/irweb_socket");
        EXPECT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        extra_fds.push_back(c);
        return c;
    };
    int first = web_connect();
    pass();
    ASSERT_GT(web_fd(), 0);
    // "QCA" has no carriage return, so it waits in the web row's ring.
    send_all(first, "QCA");
    pass();
    int second = web_connect();
    pass();
    // The new connection takes the web row, and the old client sees end of file.
    EXPECT_TRUE(peer_closed(first));
    send_all(second, "PNEXT\r");
    pass();
    ASSERT_EQ(g_calls.size(), 1u);
    // The waiting "QCA" joined "PNEXT", and the reply descriptor is the new connection's.
    EXPECT_EQ(g_calls[0].data, "QCAPNEXT");
    EXPECT_EQ(g_calls[0].fd, web_fd());
    // Closed here, because TearDown does not close server_sockfd.
    close_positive(gw_life.server_sockfd);
}

// ---- Identity, timers, beacons ---------------------------------------------------

// ---- Output queues -----------------------------------------------------------------

// Answers every line with the line itself split over three writes, and with
// g_reply_extra bytes of filler after it.
size_t g_reply_extra;
int split_reply(const char *b, int l, peer_t &p) {
    rec_uart(b, l, p);
    client_write(p, b, static_cast<size_t>(l));
    client_write(p, "\rOK\r", 4);
    // Sized to OUTQ_LIMIT, so any extra of up to the bound can be taken from it in one call.
    static const std::string filler(OUTQ_LIMIT, 'x');
    if (g_reply_extra) client_write(p, filler.data(), g_reply_extra);
    client_write(p, "1 0\r", 4);
    return 1;
}

class OutputQueues : public LoopPass {
  protected:
    // Every line is answered by split_reply, with no filler unless a test sets g_reply_extra.
    void SetUp() override {
        LoopPass::SetUp();
        gw_handlers.uart = split_reply;
        g_reply_extra = 0;
    }
    // A record-keeping pair: each write of the daemon is one record.
    int packet_pair(int *test_end) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        *test_end = sv[1];
        extra_fds.push_back(sv[1]);
        return sv[0];
    }
    // Counts log lines containing text, to check that a close is logged once and not again by
    // later code paths.
    static int count_lines(const char *text) {
        int n = 0;
        for (const auto &l : LogCapture::lines()) n += l.find(text) != std::string::npos;
        return n;
    }
};

// The four client_write calls of a reply leave together in one write; each recv below gets one
// whole reply.
TEST_F(OutputQueues, AWholeReplyLeavesInOneWrite) {
    int t;
    native_fd(2) = packet_pair(&t);
    send_all(t, "QSTATZK\rQSIRSTOP\r");
    ASSERT_GT(pass(), 0);
    char buf[256];
    ssize_t n = recv(t, buf, sizeof buf, MSG_DONTWAIT);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "QSTATZK\rOK\r1 0\r");
    n = recv(t, buf, sizeof buf, MSG_DONTWAIT);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))),
              "QSIRSTOP\rOK\r1 0\r");
    // Nothing is left counted as waiting, so the next pass scans no queue.
    EXPECT_EQ(out_waiting(), 0);
}

TEST_F(OutputQueues, SlowReaderGetsEveryByteInOrderAsItReads) {
    int t;
    native_fd(1) = stream_pair(&t);
    int small = 4096;
    // A 4096-byte send buffer cannot take the 50 kB reply, so most of it waits in the row's queue
    // and leaves over later passes.
    setsockopt(native_fd(1), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    g_reply_extra = 50000;
    send_all(t, "QA\r");
    std::string got;
    const std::string want = "QA\rOK\r" + std::string(50000, 'x') + "1 0\r";
    // At most 400 passes of 10 ms. Reading less than the daemon wants to write forces many partial
    // sends, and the bytes must still arrive whole and in order.
    for (int k = 0; k < 400 && got.size() < want.size(); ++k) {
        pass(10);
        char buf[3000];  // less than the daemon would like to write
        ssize_t n = recv(t, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(out_waiting(), 0);
    // The client read everything in time, so its row stays open.
    EXPECT_GT(native_fd(1), 0);
}

// The first two replies run past the queue's bound, so the client is closed before its last two
// lines run. The other client, served in the same pass, gets its whole reply.
TEST_F(OutputQueues, ClientThatDoesNotReadIsClosedAndItsRemainingLinesAreNotRun) {
    LogCapture log;
    int t, other;
    native_fd(3) = stream_pair(&t);
    native_fd(5) = stream_pair(&other);
    int small = 4096;
    setsockopt(native_fd(3), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    g_reply_extra = 40000;  // two of these pass the bound
    // Each reply is 40010 bytes: the echoed line, "\rOK\r", 40000 bytes of filler and "1 0\r".
    send_all(t, "Q1\rQ2\rQ3\rQ4\r");
    send_all(other, "QO\r");
    ASSERT_GT(pass(), 0);
    int run = 0;
    for (const auto &c : g_calls) run += c.data != "QO";
    EXPECT_EQ(run, 2);
    EXPECT_EQ(native_fd(3), 0);
    EXPECT_EQ(count_lines("Closing TCP socket 3"), 1);
    // The close names the bytes left unsent, 65536 here.
    EXPECT_TRUE(log.contains("info: Closing TCP socket 3: 65536 bytes of replies not taken"));
    char buf[OUTQ_LIMIT];
    std::string o;
    for (ssize_t n; (n = recv(other, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
        o.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(o.substr(0, 6), "QO\rOK\r");
    // QO echoed, "\rOK\r", 40000 bytes of filler and "1 0\r", read whole.
    EXPECT_EQ(o.size(), 6 + 40000 + 4u);
}

TEST_F(OutputQueues, VanishedClientIsClosedWithOneLineAndNoSignal) {
    LogCapture log;
    int t;
    native_fd(4) = stream_pair(&t);
    send_all(t, "Q1\rQ2\rQ3\r");
    // Closed with the lines unread by the daemon: its first reply fails.
    shutdown(t, SHUT_RD);
    close(t);
    // t is already closed, so it leaves extra_fds and TearDown does not close the number again.
    extra_fds.erase(std::find(extra_fds.begin(), extra_fds.end(), t));
    ASSERT_GT(pass(), 0);
    // Only Q1 ran: its reply failed with a broken pipe, the row was closed, and Q2 and Q3 were
    // never handed over.
    EXPECT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(native_fd(4), 0);
    EXPECT_EQ(count_lines("Closing TCP socket 4"), 1);
    EXPECT_TRUE(log.contains("info: Closing TCP socket 4: write failed: Broken pipe"));
    // The failed write is logged as a broken pipe in the close line, with nothing logged about a
    // signal.
    EXPECT_FALSE(log.contains("SIGPIPE"));
}

// The agent's queue loses what does not fit, with one log line. If the agent then takes nothing
// for agent_stall seconds, the timers kill it with SIGKILL.
TEST_F(OutputQueues, AgentLosesWhatDoesNotFitAndIsEndedWhenItTakesNothing) {
    LogCapture log;
    int to_agent[2];
    ASSERT_EQ(pipe2(to_agent, O_CLOEXEC), 0);
    extra_fds.push_back(to_agent[0]);
    fds_fb[1] = to_agent[1];
    // A child that only waits stands in for the agent, so fb_pid names a real process that can be
    // killed and reaped.
    pid_t agent = fork();
    if (agent == 0) {
        pause();
        _exit(0);
    }
    fb_pid = agent;
    const int stall = gw_settings.agent_stall;
    // One second, so the test waits about one second, not the configured time.
    gw_settings.agent_stall = 1;

    // The pipe takes its own capacity, the queue its bound; the rest is lost.
    const std::string chunk(OUTQ_LIMIT / 4, 'y');
    // Sixteen quarter-bound chunks are four times the bound. The pipe fills to its capacity, the
    // queue holds exactly OUTQ_LIMIT, and the rest is dropped.
    for (int k = 0; k < 16; ++k) {
        client_write(gw_peers[OUT_PEER_AGENT], chunk.data(), chunk.size());
        out_flush_new();
    }
    EXPECT_EQ(out_pending(OUT_PEER_AGENT), OUTQ_LIMIT);
    // The loss is logged once, not once per dropped chunk, and the pipe stays open.
    EXPECT_EQ(count_lines("FIREBASE input full"), 1);
    EXPECT_GT(fds_fb[1], 0);

    // Too early for the stall, so this call must not end the agent.
    loop_timers();
    EXPECT_FALSE(log.contains("FIREBASE took no input"));
    usleep(1100 * 1000);
    loop_timers();
    EXPECT_TRUE(log.contains("error: FIREBASE took no input for 1 s, ending it"));
    int status = 0;
    EXPECT_EQ(waitpid(agent, &status, 0), agent);
    // The child was killed by SIGKILL, not by a signal it could catch.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    gw_settings.agent_stall = stall;
    fb_pid = 0;
}

// For both the native and the GC port, lines before an HTTP request line run. The request line
// closes the connection, and nothing after it is run or logged.
TEST_F(LoopPass, HttpOnACommandPortClosesItWithNothingRun) {
    gw_life.sock = create_tcp_listener(0, "Can not open TCP socket!/n");
    gw_life.gcsock = create_tcp_listener(0, "Can not open GC socket!/n");
    ASSERT_GT(gw_life.sock, 0);
    ASSERT_GT(gw_life.gcsock, 0);
    loop_prepare();
    struct Door {
        int listener;
        int first_row;
        const char *closing;
    } doors[] = {{gw_life.sock, out_native_peer(0),
                  "info: Closing TCP socket 0: HTTP request from 127.0.0.1"},
                 {gw_life.gcsock, out_itach_peer(0),
                  "info: Closing GC socket 0: HTTP request from 127.0.0.1"}};
    for (const Door &d : doors) {
        LogCapture log;
        g_calls.clear();
        int c = connect_local(tcp_port(d.listener));
        extra_fds.push_back(c);
        ASSERT_GT(pass(), 0);
        // The connection is in the first row of its kind before any data is sent.
        ASSERT_GT(gw_peers[d.first_row].fd, 0);
        // A command first, then a request whose later lines hold commands too.
        send_all(c,
                 "QSIRSTOP\rgetversion\rPOST /x HTTP/1.1\r\nHost: gw\r\nContent-Length: 9\r\n\r\n"
                 "QRESTART\rgetdevices\r");
        ASSERT_GT(pass(), 0);
        // The "\r\n" line ends: each line feed is stripped from the front of the next line, so the
        // request line is seen as it was sent.
        EXPECT_EQ(gw_peers[d.first_row].fd, 0) << d.closing;
        EXPECT_TRUE(peer_closed(c));
        // The lines before the request ran; none from the request on.
        ASSERT_EQ(g_calls.size(), 2u) << d.closing;
        EXPECT_EQ(g_calls[0].data, "QSIRSTOP");
        EXPECT_EQ(g_calls[1].data, "getversion");
        int closing = 0, cut = 0;
        for (const auto &l : LogCapture::lines()) {
            closing += l.find("Closing") != std::string::npos;
            cut +=
                l.find("Host: gw") != std::string::npos || l.find("QRESTART") != std::string::npos;
        }
        EXPECT_EQ(closing, 1);
        EXPECT_EQ(cut, 0) << "lines after the request were cut and logged";
        EXPECT_TRUE(log.contains(d.closing));
    }
}

// ---- Registered sources and timers -------------------------------------------------

std::vector<std::string> g_fired;

// A timer fires once, and only once it is due; a cancelled timer never fires. sched_next_due gives
// -1 when no timer is left.
TEST(Sched, TimersFireOnceInTimeAndSourcesWhenReady) {
    sched_reset();
    g_fired.clear();
    // The lambdas must convert to plain function pointers, so they cannot capture; ids they use
    // are kept in statics instead.
    static int late_id;
    auto mark = [](void *ctx) { g_fired.emplace_back(static_cast<const char *>(ctx)); };
    const int soon = sched_add_timer(0, mark, const_cast<char *>("soon"));
    late_id = sched_add_timer(60000, mark, const_cast<char *>("late"));
    const int gone = sched_add_timer(0, mark, const_cast<char *>("cancelled"));
    ASSERT_GE(soon, 0);
    sched_cancel_timer(gone);
    // A delay of 0 makes the timer due at once, allowing a millisecond of rounding.
    EXPECT_LE(sched_next_due(), sched_now_ms() + 1);
    usleep(5000);
    // Running twice shows "soon" is removed after firing and never fires again.
    sched_run_due();
    sched_run_due();
    EXPECT_EQ(g_fired, (std::vector<std::string>{"soon"}));
    // Only the 60-second timer is left, so the next due time is well past 50 s away.
    EXPECT_GT(sched_next_due(), sched_now_ms() + 50000);
    sched_cancel_timer(late_id);
    EXPECT_EQ(sched_next_due(), -1);

    // A source fires with what the poll returned; one removed by an earlier
    // callback of the same pass is not called.
    int p[2], q[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(pipe(q), 0);
    static int other_id;
    auto first = [](void *, int fd, short) {
        char c;
        EXPECT_EQ(read(fd, &c, 1), 1);
        g_fired.emplace_back("first");
        // Removes the other source in the middle of the pass, although its descriptor is also
        // ready.
        sched_remove_source(other_id);
    };
    auto second = [](void *, int, short) { g_fired.emplace_back("second"); };
    sched_add_source(p[0], POLLIN, first, nullptr);
    other_id = sched_add_source(q[0], POLLIN, second, nullptr);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    ASSERT_EQ(write(q[1], "y", 1), 1);
    pollfd list[SCHED_SOURCES];
    const int n = sched_fill(list, SCHED_SOURCES);
    ASSERT_EQ(n, 2);
    ASSERT_EQ(poll(list, static_cast<nfds_t>(n), 1000), 2);
    // Returns 2, the count poll reported, even though only the first callback ran.
    EXPECT_EQ(sched_serve(list, n), 2);
    EXPECT_EQ(g_fired, (std::vector<std::string>{"soon", "first"}));
    // The first source stays registered after firing; only the removed one is gone.
    EXPECT_EQ(sched_count(), 1);
    sched_reset();
    EXPECT_EQ(sched_count(), 0);
    for (int fd : {p[0], p[1], q[0], q[1]}) close(fd);
}

// The MAC comes from the macaddr= token. Each part is lowercased and padded to two digits, so "1"
// becomes "01". With no token, or one with only three parts, the identity ends in twelve zeros.
TEST(Identity, MacTextFromTheKernelCommandLine) {
    struct {
        const char *cmdline, *mac;
    } cases[] = {
        {"console=ttyAMA0 macaddr=00:1A:2B:3C:4D:5E rootwait\n", "001a2b3c4d5e"},
        {"macaddr=1:2:3:a:b:c", "0102030a0b0c"},
        {"console=ttyAMA0 rootwait\n", "000000000000"},
        {"macaddr=00:1A:2B rootwait", "000000000000"},
        {"", "000000000000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmdline);
        // A stale value first, so each case shows derive_identity overwrote it.
        strcpy(muuid, "stale");
        derive_identity(c.cmdline);
        EXPECT_EQ(std::string(muuid), std::string("Quillmarsh-Velna-") + c.mac);
        EXPECT_EQ(std::string(gcuuid), std::string("GlobalCache_") + c.mac);
    }
}

// Milliseconds from now to the next registered timer.
long long next_timer_in() {
    return sched_next_due() - sched_now_ms();
}

// Each beacon fires one second after its countdown of whole seconds ends. An announce start of 120
// is due at 121000 ms, and an AMX start of 600 at 601000 ms.
TEST(Timers, BeaconsAndTheAgentRestartKeepTheWholeSecondCountdownsLengths) {
    // A countdown of N seconds fired N + 1 seconds after it was set.
    struct {
        int first_announce, first_amx;
        long long first_due_ms, second_due_ms;  // the two earliest beacons
    } cases[] = {{120, 600, 121000, 601000}, {2, 4, 3000, 5000}, {0, 600, 1000, 301000}};
    sched_reset();
    const int announce = gw_settings.announce_start, amx = gw_settings.amx_start;
    for (const auto &c : cases) {
        sched_reset();
        gw_settings.announce_start = c.first_announce;
        gw_settings.amx_start = c.first_amx;
        // -1 leaves the agent countdown unarmed, so only the two beacon timers are registered.
        start_fb_timer = -1;
        loop_arm_timers();
        EXPECT_EQ(sched_count(), 2) << c.first_announce;
        EXPECT_NEAR(next_timer_in(), c.first_due_ms, 50) << c.first_announce;
        // The first announcement re-arms itself for its period; the AMX
        // beacon's first moment is untouched.
        sched_cancel_timer(gw_life.qmsd_timer);
        // Called by hand, as if the timer had fired. It re-arms for QMSD_TIMER_PERIOD + 1 seconds,
        // so the next timer is that or the AMX beacon, whichever comes first.
        loop_announce_due(nullptr);
        EXPECT_NEAR(next_timer_in(), std::min(c.second_due_ms, (QMSD_TIMER_PERIOD + 1) * 1000LL),
                    50)
            << c.first_announce;
    }
    sched_reset();
    gw_settings.amx_start = 0;
    gw_settings.announce_start = 600;
    loop_arm_timers();
    // The same for the AMX beacon: it re-arms for GC_TIMER_PERIOD + 1 seconds, and the timer count
    // stays at two.
    sched_cancel_timer(gw_life.gc_timer);
    loop_amx_due(nullptr);
    EXPECT_NEAR(next_timer_in(), (GC_TIMER_PERIOD + 1) * 1000LL, 50);
    EXPECT_EQ(sched_count(), 2);

    // An armed agent countdown starts again with the loop; one not armed
    // registers nothing.
    sched_reset();
    gw_settings.amx_start = gw_settings.announce_start = 600;
    // An armed countdown of 7 with agent_restart at 7 registers a third timer due in 8 s.
    // start_fb_timer is left as it was.
    start_fb_timer = 7;
    const int restart = gw_settings.agent_restart;
    gw_settings.agent_restart = 7;
    loop_arm_timers();
    EXPECT_EQ(sched_count(), 3);
    EXPECT_NEAR(next_timer_in(), 8000, 50);
    EXPECT_EQ(start_fb_timer, 7);
    sched_reset();
    start_fb_timer = -1;
    loop_arm_timers();
    EXPECT_EQ(sched_count(), 2);
    sched_reset();
    gw_settings.agent_restart = restart;
    gw_settings.announce_start = announce;
    gw_settings.amx_start = amx;
}

// The exact AMX payload for this UUID and address, compared byte for byte.
const char *AMX_GOLDEN =
    "AMXB<-UUID=GlobalCache_001a2b3c4d5e><-SDKClass=Utility><-Make=GlobalCache>"
    "<-Model=iTachWF2IR><-Revision=710-1001-05><-Pkg_Level=GCPK001>"
    "<-Config-URL=http://192.168.1.20><-PCB_PN=025-0026-06><-Status=Ready>";
const char *ANNOUNCE_GOLDEN =
    "NOTIFY \nQuillmarsh-Velna-001a2b3c4d5e \n192.168.1.20 \n9093 \n0 \n0 \n\r";

TEST(Beacon, PayloadsByteForByte) {
    char buf[1024];
    int n = format_amx_payload(buf, sizeof buf, "GlobalCache_001a2b3c4d5e", "192.168.1.20");
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), AMX_GOLDEN);
    n = format_announcement(buf, sizeof buf, "NOTIFY", "Quillmarsh-Velna-001a2b3c4d5e",
                            "192.168.1.20", 9093, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), ANNOUNCE_GOLDEN);

    std::string long_uuid(127, 'u');
    n = format_amx_payload(buf, sizeof buf, long_uuid.c_str(), "255.255.255.255");
    // The 24-character UUID becomes 127 characters and the 12-character address 15, so the length
    // grows by exactly those differences.
    EXPECT_EQ(n, static_cast<int>(strlen(AMX_GOLDEN)) - 24 + 127 - 12 + 15);
    // A buffer too small for the payload gives -1 instead of a cut payload.
    EXPECT_EQ(format_amx_payload(buf, 100, long_uuid.c_str(), "1.2.3.4"), -1);
}

TEST(Beacon, MacInUpperCaseOnlyInTheUnitDialect) {
    char out[128];
    amx_uuid("GlobalCache_001a2b3c4d5e", ITACH_GATEWAY, out, sizeof out);
    EXPECT_STREQ(out, "GlobalCache_001a2b3c4d5e");
    // Only the unit dialect uppercases the hex digits after the prefix.
    amx_uuid("GlobalCache_001a2b3c4d5e", ITACH_UNIT, out, sizeof out);
    EXPECT_STREQ(out, "GlobalCache_001A2B3C4D5E");
}

TEST(Beacon, LastIpv4EntryWhoseNameBeginsWithTheInterfaceWins) {
    auto v4 = [](const char *a) {
        sockaddr_in s{};
        s.sin_family = AF_INET;
        inet_pton(AF_INET, a, &s.sin_addr);
        return s;
    };
    sockaddr_in a1 = v4("192.0.2.5"), a2 = v4("10.0.0.7"), a3 = v4("10.1.1.1");
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    struct Entry {
        const char *name;
        sockaddr *addr;
    } entries[] = {{"eth0", reinterpret_cast<sockaddr *>(&a1)},
                   {"eth0", reinterpret_cast<sockaddr *>(&six)},
                   {"eth0:1", reinterpret_cast<sockaddr *>(&a2)},
                   {"eth0", nullptr},
                   {"wlan0", reinterpret_cast<sockaddr *>(&a3)}};
    // A five-entry list chained by hand through ifa_next, in the shape getifaddrs returns.
    ifaddrs list[5]{};
    for (int i = 0; i < 5; ++i) {
        list[i].ifa_name = const_cast<char *>(entries[i].name);
        list[i].ifa_addr = entries[i].addr;
        list[i].ifa_next = i < 4 ? &list[i + 1] : nullptr;
    }
    struct {
        const char *inf;
        int found;
        const char *addr;
    } cases[] = {{"eth0", 1, "10.0.0.7"}, {"wlan0", 1, "10.1.1.1"}, {"eth1", 0, ""}};
    for (const auto &c : cases) {
        sockaddr_in out{};
        ASSERT_EQ(pick_if_address(list, c.inf, &out), c.found) << c.inf;
        char text[INET_ADDRSTRLEN] = "";
        if (c.found) inet_ntop(AF_INET, &out.sin_addr, text, sizeof text);
        EXPECT_STREQ(text, c.addr) << c.inf;
    }
}

// Receives the beacons on the loopback interface.
class BeaconWire : public ::testing::Test {
  protected:
    int rx_announce = -1, rx_amx = -1;
    int devfd[2] = {-1, -1};
    char saved_inf[32];

    // Binds to the group address and port and joins the group on the loopback interface. Either
    // failing gives -1, and SetUp then skips the test.
    int join(const char *group, int port) {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, group, &a.sin_addr);
        ip_mreq m{};
        inet_pton(AF_INET, group, &m.imr_multiaddr);
        m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
            close(s);
            return -1;
        }
        return s;
    }

    // The datagrams carrying this test's identity, waiting at most ms.
    std::vector<std::string> received(int s, int ms) {
        // Waits up to ms for the first datagram, then 50 ms for each further one. Only datagrams
        // carrying this process's identity are kept, so other senders on the group are ignored.
        std::vector<std::string> out;
        pollfd p{s, POLLIN, 0};
        while (poll(&p, 1, ms) > 0) {
            char b[2048];
            ssize_t n = recv(s, b, sizeof b, 0);
            if (n <= 0) break;
            std::string d(b, static_cast<size_t>(n));
            if (d.find("unitbeacon") != std::string::npos) out.push_back(d);
            // After the first datagram only a short wait, so the call returns soon once the
            // beacons stop.
            ms = 50;
        }
        return out;
    }

    void SetUp() override {
        rx_announce = join("239.255.255.250", 1904);
        rx_amx = join("239.255.250.250", 9131);
        if (rx_announce < 0 || rx_amx < 0) GTEST_SKIP() << "no multicast on the loopback interface";
        memcpy(saved_inf, infname, sizeof infname);
        // The beacons go out on the loopback interface, where the sockets above joined the groups.
        snprintf(infname, sizeof infname, "lo");
        // The identities carry "unitbeacon" and the pid, which is what received() filters on.
        snprintf(muuid, sizeof muuid, "Quillmarsh-Velna-unitbeacon%d", getpid());
        snprintf(gcuuid, sizeof gcuuid, "GlobalCache_unitbeacon%d", getpid());
        // All serial slots empty means no transceiver is open, which is the state the first half
        // of the test needs.
        for (int &fd : serial_sock) fd = 0;
        ASSERT_EQ(pipe2(devfd, O_CLOEXEC), 0);
    }

    void TearDown() override {
        if (rx_announce >= 0) close(rx_announce);
        if (rx_amx >= 0) close(rx_amx);
        if (devfd[0] >= 0) close(devfd[0]);
        if (devfd[1] >= 0) close(devfd[1]);
        for (int &fd : serial_sock) fd = 0;
        // infname was saved only if SetUp got past the skip, and is restored only in that case.
        if (rx_announce >= 0 && rx_amx >= 0) memcpy(infname, saved_inf, sizeof infname);
    }
};

// Each beacon callback re-arms its timer. A datagram is sent only while some serial slot holds a
// descriptor.
TEST_F(BeaconWire, DueBeaconsGoOutOnlyWhileATransceiverIsOpen) {
    sched_reset();
    loop_announce_due(nullptr);
    loop_amx_due(nullptr);
    EXPECT_EQ(sched_count(), 2);  // each has armed its next period
    sched_reset();
    EXPECT_TRUE(received(rx_announce, 300).empty());
    EXPECT_TRUE(received(rx_amx, 50).empty());

    // qemu-user (7.2) has no translation for IP_MULTICAST_IF and fails it
    // with ENOPROTOOPT whatever the argument, so no beacon can leave there.
    if (under_emulator()) {
        int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        in_addr lo{htonl(INADDR_LOOPBACK)};
        bool gap = setsockopt(probe, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo) != 0 &&
                   errno == ENOPROTOOPT;
        close(probe);
        if (gap)
            GTEST_SKIP() << "qemu-user does not implement IP_MULTICAST_IF (ENOPROTOOPT): "
                            "the beacons cannot be sent under the emulator";
    }

    // Any open descriptor in a serial slot counts as an open transceiver; this one is the read end
    // of a pipe.
    serial_sock[3] = devfd[0];
    loop_announce_due(nullptr);
    loop_amx_due(nullptr);
    sched_reset();
    char expect[1024];
    format_announcement(expect, sizeof expect, "NOTIFY", muuid, "127.0.0.1", 9093, 0);
    EXPECT_EQ(received(rx_announce, 1000), std::vector<std::string>{expect});
    format_amx_payload(expect, sizeof expect, gcuuid, "127.0.0.1");
    EXPECT_EQ(received(rx_amx, 1000), std::vector<std::string>{expect});
    EXPECT_EQ(ssdp_ssocket, 0);  // each beacon's socket is closed after it
    EXPECT_EQ(gc_ssocket, 0);
}

TEST(Beacon, NoIpv4AddressOnTheInterfaceSendsNothing) {
    ASSERT_EQ(openSsdpSendSocket(), 0);
    // No IPv4 address can be found for the name, so nothing is sent and -1 is returned.
    EXPECT_EQ(sendPacket("NOTIFY", "x", "nosuchif9", 9093, 0), -1);
    closeSsdpSendSocket();
    EXPECT_EQ(ssdp_ssocket, 0);
}

// ---- Start-up pieces -------------------------------------------------------------

TEST(Startup, CheckLinkReportsUpLinksAndFailedTests) {
    LogCapture log;
    // CheckLink reports 1 for an interface whose link is up. For an interface that does not exist
    // it reports -1 and logs that the ioctl failed.
    EXPECT_EQ(CheckLink("lo"), 1);
    EXPECT_EQ(CheckLink("nosuchif9"), -1);
    EXPECT_TRUE(log.contains("info: IOCTL failed for nosuchif9"));
}

TEST(Startup, PortHeldByAnotherSocketLeavesTheListenerAbsent) {
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The zeroed address binds the wildcard address and lets the kernel pick a port, which the
    // listener below then asks for.
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    LogCapture log;
    // The listener is left absent as 0, and the bind failure is logged with errno 98, EADDRINUSE
    // on Linux.
    EXPECT_EQ(create_tcp_listener(tcp_port(holder), "Can not open TCP socket!/n"), 0);
    EXPECT_TRUE(log.contains("error: Error naming ethernet channel! Errnum 98"));
    close(holder);
}

TEST(Startup, LeftoverWebSocketFileDoesNotPreventBinding) {
    ScratchTree tree;
    // A plain file left at the socket's path must not stop the bind.
    tree.write_file("data/irweb_socket", "left over");
    int s = create_web_listener();
    ASSERT_GT(s, 0);
    struct stat st {};
    ASSERT_EQ(stat("../../data/irweb_socket", &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // All three write bits are set on the socket file, so any local user may connect.
    EXPECT_EQ(st.st_mode & 0222, 0222u);
    close(s);
}

// ---- Signals ----------------------------------------------------------------------

TEST(Signals, FaultMessageIsFormattedByHand) {
    // The signal number is written in decimal into a caller's buffer, for SIGSEGV, SIGBUS and
    // SIGILL alike.
    struct {
        int sig;
        const char *text;
    } cases[] = {{SIGSEGV, "ERROR, signal is 11\n"},
                 {SIGBUS, "ERROR, signal is 7\n"},
                 {SIGILL, "ERROR, signal is 4\n"}};
    for (const auto &c : cases) {
        char buf[48];
        signal_fault_message(buf, sizeof buf, c.sig);
        EXPECT_STREQ(buf, c.text);
    }
}

// Installs the daemon's handlers for one test and puts the previous ones back,
// so a later fault still fails the test run instead of exiting with 0.
class DaemonHandlers : public ::testing::Test {
  protected:
    // Nine signals, matching the size of saved; every one the daemon installs is saved and put
    // back.
    static constexpr int SIGS[] = {SIGTERM, SIGPIPE, SIGCHLD, SIGINT, SIGBUS,
                                   SIGABRT, SIGSEGV, SIGFPE,  SIGILL};
    struct sigaction saved[9];
    void SetUp() override {
        // Passing nullptr reads the current action without changing it.
        for (int i = 0; i < 9; ++i) sigaction(SIGS[i], nullptr, &saved[i]);
        install_signal_handlers();
    }
    void TearDown() override {
        for (int i = 0; i < 9; ++i) sigaction(SIGS[i], &saved[i], nullptr);
    }
};

// Five children exit while SIGCHLD is blocked, so they merge into one pending signal. The handler
// must reap them all from that one delivery.
TEST_F(DaemonHandlers, ChildExitsMergedIntoOneSignalLeaveNoZombie) {
    std::vector<pid_t> kids;
    {
        SigchldBlock block;
        for (int i = 0; i < 5; ++i) {
            pid_t p = fork();
            if (p == 0) _exit(0);
            kids.push_back(p);
        }
        usleep(200 * 1000);  // all five have exited; one SIGCHLD is pending
    }
    // Gives the handler time to run once the block ends.
    gw_sleep_ms(100);
    for (pid_t p : kids) {
        errno = 0;
        // ECHILD means the child was already reaped, by the handler and not by this test.
        EXPECT_EQ(waitpid(p, nullptr, WNOHANG), -1) << "child " << p << " left unreaped";
        EXPECT_EQ(errno, ECHILD);
    }
}

// A child's exit 50 ms into a 300 ms sleep raises SIGCHLD, yet the sleep still lasts its full
// length.
TEST_F(DaemonHandlers, SleepIsNotShortenedBySignals) {
    pid_t p = fork();
    if (p == 0) {
        usleep(50 * 1000);
        _exit(0);
    }
    auto t0 = std::chrono::steady_clock::now();
    gw_sleep_ms(300);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    EXPECT_EQ(waitpid(p, nullptr, WNOHANG), -1);  // collected by the handler
}

TEST(SignalsDeathTest, TerminationIsActedOnOutsideTheHandler) {
    PtyPair dev, reference;
    // What set_defaultmode writes is captured on a reference terminal, to compare against what the
    // exiting process sends to the transceiver.
    set_defaultmode(reference.slave);
    std::string default_frame = reference.read_all();
    ASSERT_FALSE(default_frame.empty());
    // The SIGTERM handler only records the request, so the process goes on past raise.
    // gw_check_signals then writes the default frame to the open transceiver and exits with 0,
    // before the second message; the "$" makes sure it was never printed.
    EXPECT_EXIT(
        {
            install_signal_handlers();
            for (int &fd : serial_sock) fd = 0;
            serial_sock[4] = dup(dev.slave);
            raise(SIGTERM);
            fprintf(stderr, "still running after the handler\n");
            gw_check_signals();
            fprintf(stderr, "not terminated\n");
        },
        ::testing::ExitedWithCode(0), "still running after the handler\n$");
    // The transceiver in serial slot 4 received exactly the default frame.
    EXPECT_EQ(hex(dev.read_all()), hex(default_frame));
}

// A termination request that arrives before gw_sleep_ms makes the sleep end the process at once
// with status 0, well inside 3 s instead of after 10 s.
TEST(SignalsDeathTest, RequestBeforeAPauseEndsItAtOnce) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            install_signal_handlers();
            for (int &fd : serial_sock) fd = 0;
            raise(SIGTERM);
            gw_sleep_ms(10000);
            fprintf(stderr, "slept\n");
            _exit(3);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST(SignalsDeathTest, RunningCommandFinishesBeforeTheProcessEnds) {
    ScratchTree tree;
    const std::string done = tree.root + "/done";
    // The command writes its file only after a second, so the file's contents show whether it was
    // allowed to finish.
    const std::string cmd = "sleep 1; echo finished > " + done;
    EXPECT_EXIT(
        {
            install_signal_handlers();
            for (int &fd : serial_sock) fd = 0;
            pid_t self = getpid();
            if (fork() == 0) {
                // SIGTERM arrives 300 ms into the one-second command. gw_run_shell lets the
                // command finish, then exits with 0 instead of returning.
                usleep(300 * 1000);
                kill(self, SIGTERM);
                _exit(0);
            }
            gw_run_shell(cmd.c_str());
            fprintf(stderr, "went on after the command\n");
            _exit(3);
        },
        ::testing::ExitedWithCode(0), "");
    std::string text;
    if (FILE *f = fopen(done.c_str(), "r")) {
        char buf[32] = "";
        if (fgets(buf, sizeof buf, f)) text = buf;
        fclose(f);
    }
    // The file exists with its line, so the command ran to its end before the process exited.
    EXPECT_EQ(text, "finished\n");
}

// A fault signal ends the process through the handler with exit status 0.
TEST(SignalsDeathTest, FaultSignalEndsWithStatusZero) {
    EXPECT_EXIT(
        {
            install_signal_handlers();
            raise(SIGSEGV);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- The signal-safe log path ------------------------------------------------------

// A stand-in for the syslog daemon's datagram socket.
struct FakeSyslog {
    std::string path;
    int fd = -1;
    // Binds at construction, so the socket exists before the log is pointed at its path.
    explicit FakeSyslog(std::string p) : path(std::move(p)) { bind_now(); }
    ~FakeSyslog() {
        if (fd >= 0) close(fd);
        unlink(path.c_str());
    }
    void bind_now() {
        // A leftover file at the path would make bind fail, so it is removed first.
        unlink(path.c_str());
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    }
    // The daemon restarts: the old socket goes, a new one takes its name.
    void restart() {
        close(fd);
        bind_now();
    }
    std::string receive() const {
        pollfd p{fd, POLLIN, 0};
        // Waits up to a second for one datagram; a timeout gives an empty string.
        if (poll(&p, 1, 1000) != 1) return "";
        char buf[512];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
};

// What syslog(3) would write at time t.
std::string syslog_form(int pri, time_t t, const char *msg) {
    tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    // Abbreviated month, space-padded day and HH:MM:SS, then the "VELNA" tag and pid, as syslog(3)
    // writes its header.
    strftime(stamp, sizeof stamp, "%h %e %T", &local);
    return "<" + std::to_string(pri) + ">" + stamp + " VELNA[" + std::to_string(getpid()) +
           "]: " + msg;
}

TEST(SignalSafeLog, WritesTheSyslogFormAndReconnectsAfterARestart) {
    char dir[] = "/tmp/velna-log.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    FakeSyslog daemon(std::string(dir) + "/log");
    // Pointed at the fake daemon before log_open, so the signal-safe path sends there.
    log_set_socket_path(daemon.path.c_str());
    log_open(false);

    const struct {
        int level;
        int pri;
        const char *msg;
        bool restart_first;
    } cases[] = {
        {LOG_LVL_INFO, 134, "SIGPIPE error!!\n", false},
        {LOG_LVL_ERROR, 131, "after a restart\n", true},
        {LOG_LVL_INFO, 134, "and again", false},
    };
    for (const auto &c : cases) {
        if (c.restart_first) daemon.restart();
        // A second may pass during the call, so a stamp from either side of it is accepted.
        const time_t before = time(nullptr);
        log_signal_safe(c.level, c.msg);
        const time_t after = time(nullptr);
        const std::string got = daemon.receive();
        EXPECT_TRUE(got == syslog_form(c.pri, before, c.msg) ||
                    got == syslog_form(c.pri, after, c.msg))
            << got;
    }

    // Put back to the system's socket path for the tests that follow.
    log_set_socket_path("/dev/log");
    rmdir(dir);
}

// ---- the allow list of the command ports ---------------------------------------

sockaddr_storage peer_of(const char *text) {
    // Tries IPv4 first, then IPv6. The storage is zeroed, so the port and the remaining fields are
    // 0.
    sockaddr_storage sa{};
    auto *v4 = reinterpret_cast<sockaddr_in *>(&sa);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&sa);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
        v6->sin6_family = AF_INET6;
    }
    return sa;
}

bool accepts(const allow_list_t &list, const char *peer) {
    const sockaddr_storage sa = peer_of(peer);
    // The storage's full size is passed as the length, for both families.
    return allow_accepts(&list, reinterpret_cast<const sockaddr *>(&sa), sizeof sa);
}

TEST(AllowList, AddressesAndBlocksMatchTheirPeersOnly) {
    struct Case {
        const char *list;
        const char *peer;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", true},          {"127.0.0.1", "127.0.0.2", false},
        {"192.168.1.0/24", "192.168.1.254", true}, {"192.168.1.0/24", "192.168.2.1", false},
        {"192.168.1.77/24", "192.168.1.3", true},  // host bits of a block are ignored
        {"10.0.0.0/9", "10.127.255.255", true},    // a prefix inside a byte
        {"10.0.0.0/9", "10.128.0.0", false},       {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "2001:db8::1", false},  // a v4 block says nothing of IPv6 peers
        {"fd00::/8", "fd12:3456::1", true},        {"fd00::/8", "fe80::1", false},
        {"2001:db8::1", "2001:db8::1", true},      {"2001:db8::1", "2001:db8::2", false},
        {"127.0.0.1", "::ffff:127.0.0.1", true},  // IPv4 through an IPv6 socket
        {"127.0.0.1", "::ffff:127.0.0.2", false},  {" 10.1.1.1 , 127.0.0.0/8 ", "127.9.9.9", true},
    };
    for (const Case &c : cases) {
        allow_list_t list{};
        char err[200] = "";
        ASSERT_EQ(allow_parse(c.list, &list, err, sizeof err), 0) << c.list << ": " << err;
        EXPECT_EQ(accepts(list, c.peer), c.allowed) << c.list << " / " << c.peer;
    }
    // A list with no entries accepts every peer of either family.
    const allow_list_t everyone{};
    EXPECT_TRUE(accepts(everyone, "198.51.100.7"));
    EXPECT_TRUE(accepts(everyone, "2001:db8::7"));
}

TEST(AllowList, PeersReadAsTheirOwnFamilyInTheLog) {
    const struct {
        const char *peer;
        const char *text;
    } rows[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},  // IPv4 through an IPv6 socket
        {"::1", "::1"},
        {"fd12:3456::1", "fd12:3456::1"},
    };
    for (const auto &r : rows) {
        const sockaddr_storage sa = peer_of(r.peer);
        char out[INET6_ADDRSTRLEN] = "x";
        allow_peer_text(reinterpret_cast<const sockaddr *>(&sa), sizeof sa, out, sizeof out);
        EXPECT_STREQ(out, r.text);
    }
    // A peer that is not IPv4 or IPv6 gives an empty text.
    sockaddr_storage unix_peer{};
    unix_peer.ss_family = AF_UNIX;
    char out[INET6_ADDRSTRLEN] = "x";
    allow_peer_text(reinterpret_cast<const sockaddr *>(&unix_peer), sizeof unix_peer, out,
                    sizeof out);
    EXPECT_STREQ(out, "");
    // Too short a buffer gives nothing rather than a cut address.
    const sockaddr_storage v6 = peer_of("fd12:3456::1");
    // Six bytes cannot hold the address, so the result is empty rather than cut.
    char small[6] = "x";
    allow_peer_text(reinterpret_cast<const sockaddr *>(&v6), sizeof v6, small, sizeof small);
    EXPECT_STREQ(small, "");
}

TEST(AllowList, MalformedListsAreRefusedWithTheSettingNamed) {
    std::string many;
    // One entry more than ALLOW_MAX_ENTRIES, so the last case is refused only for its length.
    for (int i = 0; i <= ALLOW_MAX_ENTRIES; ++i) many += "10.0.0." + std::to_string(i) + ",";
    many.pop_back();
    const char *bad[] = {"",
                         " ",
                         "127.0.0.1,",
                         ",127.0.0.1",
                         "127.0.0.1,,10.0.0.1",
                         "localhost",
                         "127.0.0.1/33",
                         "::1/129",
                         "10.0.0.0/",
                         "10.0.0.0/-1",
                         "10.0.0.0/8/8",
                         "10.0.0.0/ 8",
                         "256.0.0.1",
                         "[::1]",
                         "fe80::1%eth0",
                         "10.0.0.0/0x8",
                         "10.0.0.1 10.0.0.2",
                         many.c_str()};
    for (const char *text : bad) {
        allow_list_t list{};
        // A sentinel count shows that a refused list leaves its output untouched.
        list.count = 7;
        char err[200] = "";
        EXPECT_EQ(allow_parse(text, &list, err, sizeof err), -1) << "[" << text << "]";
        EXPECT_NE(std::strstr(err, "VELNA_ALLOW_FROM"), nullptr) << err;
        EXPECT_EQ(list.count, 7) << "a refused list left its output changed";
    }
    // Dropping the last entry leaves exactly ALLOW_MAX_ENTRIES, which is accepted.
    std::string most = many.substr(0, many.rfind(','));
    allow_list_t list{};
    char err[200] = "";
    EXPECT_EQ(allow_parse(most, &list, err, sizeof err), 0) << err;
    EXPECT_EQ(list.count, ALLOW_MAX_ENTRIES);
}

// The first refusal of a spell is logged at once and reports 0 held back. Refusals within
// ALLOW_LOG_INTERVAL of it return -1 and are only counted. The first refusal at or past the
// interval is logged with that count.
TEST(AllowList, RefusalsAreLoggedOnceASpellWithTheCountHeldBack) {
    allow_log_state_t st{};
    EXPECT_EQ(allow_log_due(&st, 1000), 0);
    EXPECT_EQ(allow_log_due(&st, 1000), -1);
    EXPECT_EQ(allow_log_due(&st, 1000 + ALLOW_LOG_INTERVAL - 1), -1);
    // Exactly one interval after the first: logged, with the 2 refusals held back since.
    EXPECT_EQ(allow_log_due(&st, 1000 + ALLOW_LOG_INTERVAL), 2);
    EXPECT_EQ(allow_log_due(&st, 1000 + ALLOW_LOG_INTERVAL), -1);
    // Logged again, reporting the one refusal held back after the last logged one.
    EXPECT_EQ(allow_log_due(&st, 5000), 1);
}

}  // namespace
