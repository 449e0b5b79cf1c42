// The two command languages: exact reply bytes per command, the repeat test
// with the shared memory of the last IR code, and the text helpers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/gateway.h"
#include "core/peer.h"
#include "daemon/startup.h"
#include "protocol/httpline.h"
#include "protocol/itach.h"
#include "protocol/itach_unit.h"
#include "protocol/learner.h"
#include "protocol/native.h"
#include "test_util.h"

namespace {

// A client socket whose every write arrives as one message, so a test sees
// both the bytes and how many writes carried them.
class ProtocolTest : public ::testing::Test {
  protected:
    int fds[2] = {-1, -1};  // [0] the daemon's side, [1] the client's
    ScratchTree tree;       // no account scripts, no databases: lookups find nothing
    LogCapture log;

    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
        memset(lastircode, 0, sizeof lastircode);
        life_reset();
        fb_pid = 0;
    }
    void TearDown() override {
        life_reset();
        fb_pid = 0;
        close(fds[0]);
        close(fds[1]);
    }

    std::vector<std::string> writes() {
        std::vector<std::string> out;
        char b[4096];
        ssize_t n;
        while ((n = recv(fds[1], b, sizeof b, MSG_DONTWAIT)) >= 0) out.emplace_back(b, n);
        return out;
    }
    std::string bytes() {
        std::string all;
        for (const auto &w : writes()) all += w;
        return all;
    }
    int native(const std::string &line, int queued = 0) {
        peer_t p = peer_outside(PEER_NATIVE, fds[0], queued);
        return process_uartstr(line.data(), static_cast<int>(line.size()), p);
    }
    void gc(const std::string &line, int queued = 0) {
        peer_t p = peer_outside(PEER_ITACH, fds[0], queued);
        EXPECT_EQ(process_gcstr(line.data(), static_cast<int>(line.size()), p), 1);
    }
    int log_count(const std::string &needle) const {
        return static_cast<int>(std::count_if(
            LogCapture::lines().begin(), LogCapture::lines().end(),
            [&](const std::string &l) { return l.find(needle) != std::string::npos; }));
    }
};

// ---- Native protocol: the command table -------------------------------------------

struct NativeCase {
    const char *line;
    int result;
    std::string reply;
};

TEST_F(ProtocolTest, NativeCommandsReplyExactly) {
    const NativeCase cases[] = {
        {"QSTATVER", 1, std::string("QSTATVER\rOK\rVELNA 1.1\r")},
        {"QSTATVERX", 1, std::string("QSTATVERX\rOK\rVELNA 1.1\r")},
        {"QUPDATEFW", 1, std::string("QUPDATEFW\rOK\rDONE RESTARTING\r")},
        {"QCAPNEXT", 1, std::string("QCAPNEXT\rOK\r")},
        {"QRESTART", 1, std::string("QRESTART\rOK\r")},
        // The account scripts are missing from the scratch tree: each fails.
        {"QZKCREATE", 1, std::string("QZKCREATE\rOK\r0\r")},
        {"QZKEMAIL", 1, std::string("QZKEMAIL\rOK\r0\r")},
        {"QZKRESET", 1, std::string("QZKRESET\rOK\r0\r")},
        {"QZKCHECK", 1, std::string("QZKCHECK\rOK\r0\r")},
        {"QSTATZK", 1, std::string("QSTATZK\rOK\r1 0\r")},
        {"QSIRPULSE 0000 006D", 1, std::string("QSIRPULSE\rOK\r")},
        {"QHIDCODE1002004", 1, std::string("QHIDCODE1002004\rOK\r")},
        {"QHIDCODE10020", 1, std::string("QHIDCODE10020\rOK\r")},
        {"QSIRSTART", 1, std::string("QSIRSTART\rNAK\r")},
        {"QSIRSTART R=01", 1, std::string("QSIRSTART\rNAK\r")},
        {"QSIRSTOP", 1, std::string("QSIRSTOP\rNAK\r")},
        {"QDIRCODE005", 1, std::string("QDIRCODE005\rOK\r")},
        {"QSIRCODE005 ID=0A1B2C3D", 1, std::string("QSIRCODE005 ID=0A1B2C3D\rOK\r")},
        {"QSIRNCODE POWER", 1, std::string("QSIRNCODE POWER\rOK\r")},
        {"QSIRNCODE X", 1, std::string("QSIRNCODE X\rOK\r")},
        // No command: no reply at all.
        {"qstatver", 0, ""},
        {"XSTATVER", 0, ""},
        {"", 0, ""},
        {"Q", 0, ""},
        {"QSTATVE", 0, ""},
        {"QSIRPULS", 0, ""},
        {"QHELLO", 0, ""},
    };
    for (const NativeCase &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(native(c.line), c.result);
        EXPECT_EQ(hex(bytes()), hex(c.reply));
    }
}

TEST_F(ProtocolTest, NativeCommandsSetTheirFlags) {
    native("QCAPNEXT");
    EXPECT_EQ(webcapture, WEBCAPTURE_ARM);
    EXPECT_EQ(restart_app, 0);
    native("QRESTART");
    EXPECT_EQ(restart_app, 1);
    restart_app = 0;
    native("QUPDATEFW");
    EXPECT_EQ(restart_app, 1);
}

TEST_F(ProtocolTest, StatzkReportsTheRunningAgent) {
    fb_pid = 4321;
    native("QSTATZK");
    EXPECT_EQ(bytes(), "QSTATZK\rOK\r1 1\r");
}

TEST_F(ProtocolTest, EchoIsOneWriteOfLineAndAck) {
    // The line handed in is not terminated: the bytes after it are not ours.
    const char buf[] = "QCAPNEXTgarbage";
    peer_t p = peer_outside(PEER_NATIVE, fds[0]);
    EXPECT_EQ(process_uartstr(buf, 8, p), 1);
    EXPECT_EQ(writes(), std::vector<std::string>{"QCAPNEXT\rOK\r"});
}

// ---- Native protocol: SIRPULSE and the repeat test --------------------------------

TEST_F(ProtocolTest, SirpulseNeedsMoreThanTwentyCharacters) {
    const std::string line20 = "QSIRPULSE 0000 006D ";  // 20 characters
    ASSERT_EQ(line20.size(), 20u);
    strcpy(lastircode, "before");
    native(line20);
    EXPECT_STREQ(lastircode, "before");

    const std::string line21 = line20 + "0";
    native(line21);
    EXPECT_EQ(std::string(lastircode), line21.substr(10));
}

TEST_F(ProtocolTest, SirpulseRepeatInsideBurstIsDropped) {
    const std::string line = "QSIRPULSE 0000 006D 0000 0002 0010 0020 0010 0020";
    native(line, 0);
    native(line, 1);
    native(line, 2);  // still remembered after a drop
    EXPECT_EQ(log_count("Queued command ignored 1"), 1);
    EXPECT_EQ(log_count("Queued command ignored 2"), 1);
    EXPECT_EQ(std::string(lastircode), line.substr(10));
    // Every line got its acknowledgement all the same.
    EXPECT_EQ(bytes(), "QSIRPULSE\rOK\rQSIRPULSE\rOK\rQSIRPULSE\rOK\r");
}

TEST_F(ProtocolTest, SirpulseOutsideBurstIsAlwaysSent) {
    const std::string line = "QSIRPULSE 0000 006D 0000 0002 0010 0020 0010 0020";
    native(line, 0);
    native(line, 0);
    EXPECT_EQ(log_count("Queued command ignored"), 0);
}

TEST_F(ProtocolTest, SirpulsePrefixOfStoredCodeIsDropped) {
    native("QSIRPULSE 0000 006D 0000 0002 0010 0020 0010 0020", 0);
    native("QSIRPULSE 0000 006D 0000 0002", 1);
    EXPECT_EQ(log_count("Queued command ignored 1"), 1);
    // Dropped but stored: the memory now holds the shorter text, and a
    // longer code that begins with it is new.
    EXPECT_STREQ(lastircode, "0000 006D 0000 0002");
    native("QSIRPULSE 0000 006D 0000 0002 0010 0020 0010 0020", 1);
    EXPECT_EQ(log_count("Queued command ignored"), 1);
}

struct RepeatCase {
    const char *stored;
    const char *cand;
    int queued;
    int repeat;
};

TEST(HttpLine, RequestAndHeaderLinesButNoCommandOfEitherLanguage) {
    struct Case {
        const char *line;
        int http;
    } cases[] = {
        {"GET / HTTP/1.1", 1},
        {"POST /api?x=1 HTTP/1.0", 1},
        {"OPTIONS * HTTP/2", 1},
        {"HEAD /a HTTP/1.1", 1},
        {"PUT /a HTTP/1.1", 1},
        {"DELETE /a HTTP/1.1", 1},
        {"PATCH /a HTTP/1.1", 1},
        {"CONNECT h:80 HTTP/1.1", 1},
        {"Host: 192.168.1.5:9093", 1},
        {"Origin: http://evil.example", 1},
        {"User-Agent: Mozilla/5.0", 1},
        {"Content-Type: text/plain", 1},
        {"X-Custom:", 1},
        {"QFOO: bar", 1},  // no native command word after the Q
        // Not HTTP: no version, a blank target, a lower-case method, no space.
        {"GET /", 0},
        {"GET  HTTP/1.1", 0},
        {"GET / HTTP/", 0},
        {"GET / HTTP/1.", 0},
        {"GET / HTTP/1.1 x", 0},
        {"get / HTTP/1.1", 0},
        {"GET/ HTTP/1.1", 0},
        {": no name", 0},
        {"Host : x", 0},
        {"", 0},
        // Every command word of both languages, with a colon right after it.
        {"QSTATVER:x", 0},
        {"QUPDATEFW:x", 0},
        {"QCAPNEXT:x", 0},
        {"QRESTART:x", 0},
        {"QZKCREATE:x", 0},
        {"QZKEMAIL:x", 0},
        {"QZKRESET:x", 0},
        {"QZKCHECK:x", 0},
        {"QSTATZK:x", 0},
        {"QSIRPULSE:x", 0},
        {"QHIDCODE:x", 0},
        {"QSIRSTART:x", 0},
        {"QSIRSTOP:x", 0},
        {"QDIRCODE:x", 0},
        {"QSIRCODE:x", 0},
        {"QSIRNCODE:x", 0},
        {"getdevices:x", 0},
        {"getversion:x", 0},
        {"get_NET:x", 0},
        {"get_IR:x", 0},
        {"set_IR:x", 0},
        {"stopir:x", 0},
        {"sendir:x", 0},
        // Real command lines with a colon in them.
        {"sendir,1:1,4,38000,1,1,342,171,21,21", 0},
        {"get_IR,1:1", 0},
        {"set_IR,1:1,IR_BLASTER", 0},
        {"stopir,1:1", 0},
        {"get_NET,0:1", 0},
        {"QSIRNCODE ID=0A1B2C3D Power:On", 0},
        {"QSIRPULSE ID=0A1B2C3D 0000 006D 0001 0000 0015 0040", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_http_line(c.line, static_cast<int>(strlen(c.line))), c.http) << c.line;
    // Only the given length counts: the header's colon lies beyond it.
    EXPECT_EQ(is_http_line("Host: x", 4), 0);
}

TEST(RepeatTest, ComparesTheCandidateAgainstTheStoredStart) {
    const RepeatCase cases[] = {
        {"ABCDEF", "ABCDEF", 1, 1}, {"ABCDEF", "ABCDEF", 0, 0},  // no test outside a burst
        {"ABCDEF", "ABC", 3, 1},                                 // stored text begins with it
        {"ABC", "ABCDEF", 1, 0},                                 // shorter stored text
        {"ABCDEF", "ABCDEX", 1, 0}, {"", "A", 1, 0},
    };
    for (const RepeatCase &c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " / " + c.cand);
        strcpy(lastircode, c.stored);
        const peer_t p = peer_outside(PEER_NATIVE, -1, c.queued);
        EXPECT_EQ(ircode_is_repeat(p, c.cand, static_cast<int>(strlen(c.cand))), c.repeat);
    }
    const peer_t p = peer_outside(PEER_NATIVE, -1, 1);
    // A shorter text stored later ends the memory, whatever stays behind it.
    strcpy(lastircode, "ABCDEF");
    ircode_remember(p, "ABx", 2);
    EXPECT_STREQ(lastircode, "AB");
    EXPECT_EQ(ircode_is_repeat(p, "ABCD", 4), 0);

    // A candidate holding a NUL is compared over all its bytes.
    const char with_nul[] = "AB\0CD";
    ircode_remember(p, with_nul, 5);
    EXPECT_EQ(ircode_is_repeat(p, with_nul, 5), 1);
    EXPECT_EQ(ircode_is_repeat(p, "AB\0CX", 5), 0);

    // Each connection compares with its own memory: another client's code
    // stored meanwhile neither drops nor lets through this one's repeat.
    std::array<char, LASTIRCODE_SIZE> mine{}, theirs{};
    peer_t a = peer_outside(PEER_NATIVE, -1, 1);
    peer_t b = peer_outside(PEER_NATIVE, -1, 1);
    a.last_code = mine.data();
    b.last_code = theirs.data();
    ircode_remember(a, "CODE5", 5);
    ircode_remember(b, "CODE7", 5);
    EXPECT_EQ(ircode_is_repeat(a, "CODE7", 5), 0);
    EXPECT_EQ(ircode_is_repeat(a, "CODE5", 5), 1);
    EXPECT_EQ(ircode_is_repeat(b, "CODE7", 5), 1);
    memset(lastircode, 0, sizeof lastircode);
}

// ---- Native protocol: code-number and name commands ------------------------------

TEST(TxLineTest, BuildsTheTransmitLine) {
    const std::string data = "0000 006D 0000 0002 0010 0020 0010 0020";
    struct {
        const char *line;
        std::string want;
    } cases[] = {
        {"QSIRCODE005", "QSIRPULSE R=01 " + data + "\r"},
        {"QSIRCODE005 ", "QSIRPULSE R=01 " + data + "\r"},  // 12 characters: no options
        {"QSIRCODE005 ID=0A1B2C3D R=03", "QSIRPULSE ID=0A1B2C3D R=03 " + data + "\r"},
        {"QDIRCODE005 R=02", "QSIRPULSE R=02 " + data + "\r"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        char out[REPLY_BUF];
        int n = build_txline(c.line, static_cast<int>(strlen(c.line)), data.data(),
                             static_cast<int>(data.size()), out, sizeof out);
        EXPECT_EQ(std::string(out, std::max(n, 0)), c.want);
    }
    // Without options and without data the line holds no code (16 characters).
    char out[REPLY_BUF];
    EXPECT_EQ(build_txline("QSIRCODE005", 11, "", 0, out, sizeof out), 16);
    EXPECT_EQ(build_txline("QSIRCODE005", 11, data.data(), static_cast<int>(data.size()), out, 20),
              -1);
}

TEST_F(ProtocolTest, CodeNumberLooksUpTheDeviceId) {
    // Lookups find nothing in the scratch tree: type 0, no data.
    struct {
        const char *line;
        const char *logged;
    } cases[] = {
        {"QSIRCODE005", "DB code 5 for dev  is type 0 length 0"},
        {"QDIRCODE005", "DB code 5 for dev  is type 0 length 0"},
        {"QSIRCODE042 ID=0A1B2C3D R=03", "DB code 42 for dev 0A1B2C3D is type 0 length 0"},
        {"QSIRCODE042 id=0a1b", "DB code 42 for dev 0a1b is type 0 length 0"},
        {"QSIRCODE042 id=11111111 ID=22222222", "DB code 42 for dev 22222222 is type 0 length 0"},
        {"QSIRCODE0A5", "DB code 175 for dev  is type 0 length 0"},  // digits not checked
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture::lines().clear();
        native(c.line);
        EXPECT_EQ(log_count(c.logged), 1);
    }
}

TEST_F(ProtocolTest, CodeNumberLineTooShortIsOnlyAcknowledged) {
    // The third digit would be the carriage return after the line.
    const char buf[] = "QSIRCODE05\r";
    peer_t p = peer_outside(PEER_NATIVE, fds[0]);
    EXPECT_EQ(process_uartstr(buf, 10, p), 1);
    EXPECT_EQ(bytes(), "QSIRCODE05\rOK\r");
    EXPECT_EQ(log_count("DB code"), 0);
}

TEST_F(ProtocolTest, CodeNumberWithoutEntryStoresOnlyWithOptions) {
    strcpy(lastircode, "before");
    native("QSIRCODE005", 1);  // transmit line of 16 characters: dropped silently
    EXPECT_STREQ(lastircode, "before");
    native("QSIRCODE005 ID=0A1B2C3D R=03", 0);
    EXPECT_STREQ(lastircode, "ID=0A1B2C3D R=03 \r");
    native("QSIRCODE005 ID=0A1B2C3D R=03", 1);
    EXPECT_EQ(log_count("Queued command ignored 1"), 1);
    EXPECT_EQ(bytes(),
              "QSIRCODE005\rOK\rQSIRCODE005 ID=0A1B2C3D R=03\rOK\r"
              "QSIRCODE005 ID=0A1B2C3D R=03\rOK\r");
}

TEST(NameWordsTest, SplitsUpToThreeWords) {
    struct {
        std::string line;
        int count;
        std::vector<std::string> words;
    } cases[] = {
        {"QSIRNCODE POWER", 1, {"POWER"}},
        {"QSIRNCODE ID=0A1B2C3D R=02 VOLUP", 3, {"ID=0A1B2C3D", "R=02", "VOLUP"}},
        {"QSIRNCODE  R=02\tVOLUP  ", 2, {"R=02", "VOLUP"}},
        {"QSIRNCODE a b c d", 3, {"a", "b", "c"}},
        {"QSIRNCODE a b c " + std::string(300, 'd'), 3, {"a", "b", "c"}},  // a fourth is ignored
        {"QSIRNCODE   ", 0, {}},
        {"QSIRNCODE " + std::string(255, 'n'), 1, {std::string(255, 'n')}},
        {"QSIRNCODE " + std::string(256, 'n'), -1, {}},
        {"QSIRNCODE R=02 " + std::string(256, 'n'), -1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        std::string_view words[3];
        ASSERT_EQ(name_words(c.line.data(), static_cast<int>(c.line.size()), words), c.count);
        for (int k = 0; k < c.count; ++k) EXPECT_EQ(words[k], c.words[k]);
    }
    // The words end with the line, not with whatever follows it.
    const char buf[] = "QSIRNCODE POWERXYZ";
    std::string_view words[3];
    ASSERT_EQ(name_words(buf, 15, words), 1);
    EXPECT_EQ(words[0], "POWER");
}

TEST(NameCommandTest, BuildsTheCodeNumberCommand) {
    const std::string_view opts[] = {"ID=0A1B2C3D", "R=02"};
    struct {
        int code;
        int nopts;
        const char *want;  // nullptr: refused
    } cases[] = {
        {5, 0, "QSIRCODE005"},
        {999, 0, "QSIRCODE999"},
        {1024 + 7, 0, "QDIRCODE007"},
        {1024 + 7, 2, "QDIRCODE007 ID=0A1B2C3D R=02"},
        {5, 1, "QSIRCODE005 ID=0A1B2C3D"},
        {1024 + 999, 0, "QDIRCODE999"},
        {1000, 0, nullptr},  // four digits would be read back as 100
        {1023, 0, nullptr},
        {1024 + 1000, 0, nullptr},
        {0, 0, nullptr},
        {-1, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        char out[REPLY_BUF];
        int n = name_command(c.code, opts, c.nopts, out, sizeof out);
        if (c.want)
            EXPECT_EQ(std::string(out, std::max(n, 0)), c.want);
        else
            EXPECT_EQ(n, -1);
    }
}

TEST_F(ProtocolTest, NameCommandLooksUpTheLastWord) {
    native("QSIRNCODE ID=0A1B2C3D R=02 VOLUP");
    EXPECT_EQ(log_count("Code VOLUP maps to -1"), 1);  // unknown: nothing more
    EXPECT_EQ(log_count("DB code"), 0);

    LogCapture::lines().clear();
    native("QSIRNCODE X");  // 11 characters
    native("QSIRNCODE " + std::string(256, 'n'));
    EXPECT_EQ(log_count("maps to"), 0);
    EXPECT_EQ(log_count("error: Code name or option longer than 255"), 1);
    EXPECT_EQ(bytes(), "QSIRNCODE ID=0A1B2C3D R=02 VOLUP\rOK\rQSIRNCODE X\rOK\rQSIRNCODE " +
                           std::string(256, 'n') + "\rOK\r");
}

TEST_F(ProtocolTest, CodeCommandsUseTheDatabases) {
    const std::string power = "0000 006D 0000 0002 0010 0020 0010 0020";
    const std::string volup = "0000 0071 0000 0002 0030 0040 0030 0040";
    auto us = [](std::string t) {
        std::replace(t.begin(), t.end(), ' ', '_');
        return t;
    };
    tree.write_file(
        "data/txcodes.xml",
        "<devices><device><devid>0A1B2C3D</devid>"
        "<Codes><type>0</type><number>5</number><data>" +
            us(power) +
            "</data></Codes>"
            "<Codes><type>0</type><number>7</number><data>" +
            us(volup) +
            "</data></Codes>"
            "<Codes><type>2</type><number>9</number><data>wol://00:11:22:33:44:55</data>"
            "</Codes></device></devices>");
    tree.write_file("data/srcdefs.xml",
                    "<defs><def><name>POWER</name><number>5</number></def>"
                    "<def><name>BIG</name><number>1000</number></def></defs>");
    tree.write_file("data/sinkdefs.xml",
                    "<defs><def><name>VOLUP</name><number>7</number></def></defs>");

    struct {
        const char *line;
        const char *logged;
        std::string stored;
    } cases[] = {
        {"QSIRCODE005", "DB code 5 for dev  is type 0 length 39", "R=01 " + power + "\r"},
        {"QDIRCODE005 ID=0A1B2C3D R=03", "DB code 5 for dev 0A1B2C3D is type 0 length 39",
         "ID=0A1B2C3D R=03 " + power + "\r"},
        {"QSIRNCODE POWER", "Code POWER maps to 5", "R=01 " + power + "\r"},
        {"QSIRNCODE VOLUP", "DB code 7 for dev  is type 0 length 39", "R=01 " + volup + "\r"},
        {"QSIRNCODE ID=0A1B2C3D R=02 volup", "DB code 7 for dev 0A1B2C3D is type 0",
         "ID=0A1B2C3D R=02 " + volup + "\r"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture::lines().clear();
        strcpy(lastircode, "before");
        native(c.line);
        EXPECT_EQ(log_count(c.logged), 1);
        EXPECT_EQ(std::string(lastircode), c.stored);
        EXPECT_EQ(bytes(), std::string(c.line) + "\rOK\r");  // one echo, also for names
    }

    // By name or by number, the same code twice in a burst is sent once.
    LogCapture::lines().clear();
    native("QSIRNCODE POWER", 0);
    native("QSIRCODE005", 1);
    EXPECT_EQ(log_count("Queued command ignored 1"), 1);

    // A network action is neither sent as IR nor remembered.
    LogCapture::lines().clear();
    strcpy(lastircode, "before");
    native("QSIRCODE009", 0);
    native("QSIRCODE009", 1);
    EXPECT_EQ(log_count("DB code 9 for dev  is type 2 length 23"), 2);
    EXPECT_EQ(log_count("Queued command ignored"), 0);
    EXPECT_STREQ(lastircode, "before");

    // A source number of four digits does not fit the command.
    native("QSIRNCODE BIG");
    EXPECT_EQ(log_count("Code BIG maps to 1000"), 1);
    EXPECT_EQ(log_count("error: Code BIG number 1000 does not fit"), 1);
    EXPECT_EQ(log_count("DB code 100 "), 0);
}

// ---- Text helpers ---------------------------------------------------------------

TEST(TextTest, Getdec) {
    struct {
        std::string text;
        int want;
    } cases[] = {
        {"007", 7},    {"7", 7}, {"A", 17},
        {"123", 123},  {"", 0},  {" 5", -155},  // a blank counts as its code minus '0'
        {"\xc3", 147},                          // bytes count as unsigned
    };
    for (const auto &c : cases)
        EXPECT_EQ(getdec(c.text.data(), static_cast<int>(c.text.size())), c.want) << c.text;
    // Only len characters are read.
    EXPECT_EQ(getdec("0123456", 3), 12);
}

TEST(TextTest, Strpos) {
    struct {
        const char *hay;
        const char *needle;
        int nth;
        int want;
    } cases[] = {
        {"a,b,c", ",", 1, 1},  {"a,b,c", ",", 2, 3}, {"a,b,c", ",", 3, -1}, {"a,b,c", ",", 0, 0},
        {"a,b,c", ",", -2, 0}, {"", ",", 1, -1},     {"aaaa", "aa", 3, 2},  // occurrences overlap
        {"abc", "", 4, 3},     {"abc", "", 5, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.hay) + " " + c.needle + " " + std::to_string(c.nth));
        EXPECT_EQ(strpos(c.hay, c.needle, c.nth), c.want);
    }
}

// ---- iTach protocol --------------------------------------------------------------

struct GcCase {
    const char *line;
    std::vector<std::string> writes;
};

TEST_F(ProtocolTest, GcCommandsReplyInOneWrite) {
    const std::string devices0 = "device,0,0 WIFI\rdevice,1,0,IR\rendlistdevices\r";
    const GcCase cases[] = {
        {"getdevices", {devices0}},
        {"getdevicesXYZ", {devices0}},
        {"getversion", {"version,0,1.0\r"}},
        {"get_NET", {"NET,0:1,LOCKED,DHCP,192.168.1.1,255.255.255.0,192.168.1.255\r"}},
        {"get_IR,1:2", {"IR,1:2,IR_BLASTER\r"}},
        {"get_IR", {"IR,1:1,IR_BLASTER\r"}},
        {"get_IR,1:", {"IR,1:1,IR_BLASTER\r"}},
        {"get_IR,1:x", {"IR,1:1,IR_BLASTER\r"}},
        {"get_IRL", {"IR Learner Enabled\r"}},  // before the get_IR prefix
        {"get_IRL,1:1", {"IR Learner Enabled\r"}},
        {"stop_IRL", {"IR Learner Disabled\r"}},
        {"stop_IR", {"unknowncommand,ERR_01\r"}},
        {"set_IR,1:1,IR", {}},
        {"stopir,1:1", {"stopir,1:1"}},
        {"sendir,1:1,5", {"completeir,1:1,5\r"}},
        {"sendir,1:2,7,38000,1,1,343,171,21,21", {"completeir,1:2,7\r"}},
        {"sendir", {"completeir,1:1,1\r"}},
        {"", {"unknowncommand,ERR_01\r"}},
        {"GETDEVICES", {"unknowncommand,ERR_01\r"}},
        {"getdevice", {"unknowncommand,ERR_01\r"}},
        {"QSTATVER", {"unknowncommand,ERR_01\r"}},
    };
    for (const GcCase &c : cases) {
        SCOPED_TRACE(c.line);
        gc(c.line);
        EXPECT_EQ(writes(), c.writes);
    }
}

TEST_F(ProtocolTest, GetdevicesCountsAttachedTransceivers) {
    serial_sock[0] = 90;
    serial_sock[3] = 91;
    serial_sock[23] = 92;
    serial_sock[5] = -1;
    gc("getdevices");
    EXPECT_EQ(writes(),
              std::vector<std::string>{"device,0,0 WIFI\rdevice,1,3,IR\rendlistdevices\r"});
}

TEST_F(ProtocolTest, GcLineIsReadOnlyWithinItsLength) {
    const char buf[] = "get_IR:5";
    gc(std::string(buf, 6));
    const char stop[] = "stopir,1:1\r\rmore";
    gc(std::string(stop, 10));
    EXPECT_EQ(writes(), (std::vector<std::string>{"IR,1:1,IR_BLASTER\r", "stopir,1:1"}));
}

TEST(SendirParseTest, ReadsFieldsLikeScanf) {
    struct {
        const char *line;
        int port, id, freq, repeat, offset;
        const char *cand;    // nullptr: fewer than three commas
        const char *timing;  // nullptr: fewer than six commas
    } cases[] = {
        {"sendir,1:2,7,38000,1,1,343,171,21,21", 2, 7, 38000, 1, 1, "38000,1,1,343,171,21,21",
         "343,171,21,21"},
        {"sendir,1:1,5,38000,9,0,100,100", 1, 5, 38000, 4, 1, "38000,9,0,100,100", "100,100"},
        {"sendir,1:1,5,38000,-3,-7,1", 1, 5, 38000, 1, 1, "38000,-3,-7,1", "1"},
        {"sendir,1:1,5", 1, 5, 38000, 1, 1, nullptr, nullptr},
        {"sendir,1:1,5,38000,1,1", 1, 5, 38000, 1, 1, "38000,1,1", nullptr},
        {"sendir,1:x,y,z,,,1,2", 1, 1, 38000, 1, 1, "z,,,1,2", "1,2"},
        {"sendir, 1: +3, 8,\t40000,2,3,", 3, 8, 40000, 2, 3, "\t40000,2,3,", ""},
        {"sendir,1:99999999999,1,0,1,1,5", 2147483647, 1, 0, 1, 1, "0,1,1,5", "5"},
        {"sendir", 1, 1, 38000, 1, 1, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        gc_sendir_t f = parse_sendir(c.line);
        EXPECT_EQ(f.port, c.port);
        EXPECT_EQ(f.id, c.id);
        EXPECT_EQ(f.freq, c.freq);
        EXPECT_EQ(f.repeat, c.repeat);
        EXPECT_EQ(f.offset, c.offset);
        if (c.cand)
            EXPECT_STREQ(c.line + f.cand_pos, c.cand);
        else
            EXPECT_EQ(f.cand_pos, -1);
        if (c.timing)
            EXPECT_STREQ(c.line + f.timing_pos, c.timing);
        else
            EXPECT_EQ(f.timing_pos, -1);
    }
}

TEST_F(ProtocolTest, SendirRepeatInsideBurstIsDropped) {
    const std::string line = "sendir,1:2,7,38000,1,1,343,171,21,21";
    gc(line, 0);
    gc(line, 1);
    gc("sendir,1:2,8,38000,1,1,343,171,21,21", 2);  // another ID
    gc("sendir,1:3,7,38000,1,1,343,171,21,21", 3);  // another port
    EXPECT_EQ(log_count("Queued IR code ignored 1"), 1);
    EXPECT_EQ(log_count("Queued IR code ignored 2"), 1);
    EXPECT_EQ(log_count("Queued IR code ignored 3"), 1);
    EXPECT_EQ(writes(), (std::vector<std::string>{"completeir,1:2,7\r", "completeir,1:2,7\r",
                                                  "completeir,1:2,8\r", "completeir,1:3,7\r"}));
    EXPECT_STREQ(lastircode, "38000,1,1,343,171,21,21");
}

TEST_F(ProtocolTest, SendirOutsideBurstIsAlwaysSent) {
    const std::string line = "sendir,1:2,7,38000,1,1,343,171,21,21";
    gc(line, 0);
    gc(line, 0);
    EXPECT_EQ(log_count("Queued IR code ignored"), 0);
}

TEST_F(ProtocolTest, SendirStoresOnlyWhatItDoesNotDrop) {
    strcpy(lastircode, "before");
    gc("sendir,1:1,5", 1);  // two commas: nothing to remember
    EXPECT_STREQ(lastircode, "before");
    gc("sendir,1:1,5,38000,1,1", 0);  // five commas: remembered, not sent
    EXPECT_STREQ(lastircode, "38000,1,1");

    // A dropped sendir leaves a longer stored code as it was.
    strcpy(lastircode, "38000,1,1,343,171,21,21");
    gc("sendir,1:1,5,38000,1,1,343", 1);
    EXPECT_EQ(log_count("Queued IR code ignored 1"), 1);
    EXPECT_STREQ(lastircode, "38000,1,1,343,171,21,21");
}

TEST_F(ProtocolTest, BothProtocolsShareTheLastCode) {
    // A native code followed in the same burst by a sendir whose text the
    // native one begins with: the memory is one for the whole process.
    native("QSIRPULSE 38000,1,1,343,171,21,21 and more", 0);
    gc("sendir,1:1,1,38000,1,1,343", 1);
    EXPECT_EQ(log_count("Queued IR code ignored 1"), 1);
}

}  // namespace

// The learned line: header fields fixed, the frequency of the word in Hz, the
// durations of every pair in order (once and repeat form alike); anything that
// is not a whole receive text, or does not fit, gives no line.
TEST(LearnLineTest, ReceiveTextToSendir) {
    struct Case {
        const char *text;
        int outsize;
        const char *line;  // nullptr: none
    } cases[] = {
        {"QSIRPULSE000 0000 006d 0002 0000 00f3 0079 0004 8000 \r", LEARN_LINE_SIZE,
         "sendir,1:1,1,38029,1,1,243,121,4,32768\r"},
        {"QSIRPULSE000 0000 006d 0000 0001 0015 0016 \r", LEARN_LINE_SIZE,
         "sendir,1:1,1,38029,1,1,21,22\r"},
        {"QSIRPULSE000 0000 0068 0001 0000 000a 000b \r", LEARN_LINE_SIZE,
         "sendir,1:1,1,39857,1,1,10,11\r"},
        {"QSIRPULSE000 0000 006d 0000 0000 \r", LEARN_LINE_SIZE, "sendir,1:1,1,38029,1,1,\r"},
        {"QSIRPULSE000 0000 006d 0002 0000 00f3 0079 0004 \r", LEARN_LINE_SIZE, nullptr},
        {"QSIRPULSE000 0000 006d 0001 0000 00f3 00x9 \r", LEARN_LINE_SIZE, nullptr},
        {"QSIRPULSE000 0000 0000 0001 0000 0001 0002 \r", LEARN_LINE_SIZE, nullptr},
        {"QSIRPULSE000 0100 006d 0001 0000 0001 0002 \r", LEARN_LINE_SIZE, nullptr},
        {"QSIRCODE005 0000 006d 0001 0000 0001 0002 \r", LEARN_LINE_SIZE, nullptr},
        {"QSIRPULSE000 0000 006d 0001 0000 0015 0016 \r", 29, nullptr},
        {"QSIRPULSE000 0000 006d 0001 0000 0015 0016 \r", 30, "sendir,1:1,1,38029,1,1,21,22\r"},
    };
    for (const Case &c : cases) {
        char out[LEARN_LINE_SIZE];
        const int n = gc_learn_line(c.text, static_cast<int>(strlen(c.text)), out, c.outsize);
        if (c.line) {
            EXPECT_EQ(std::string(out, static_cast<size_t>(std::max(n, 0))), c.line) << c.text;
        } else {
            EXPECT_EQ(n, 0) << c.text;
        }
    }
    // A text cut short by its length is read only within it.
    const char *t = "QSIRPULSE000 0000 006d 0001 0000 0015 0016 \r";
    char out[64];
    EXPECT_EQ(gc_learn_line(t, 38, out, sizeof out), 0);
}

// The unit dialect's sendir reader at the edges of its ranges; the replies
// themselves are checked end to end.
TEST(UnitSendir, RangesAtTheirEdges) {
    auto line = [](int offset, int count, const char *value) {
        std::string l = "sendir,3:24,65535,500000,50," + std::to_string(offset);
        for (int k = 0; k < count; ++k) l += std::string(",") + value;
        return l;
    };
    static unit_sendir_t s;
    const struct {
        std::string text;
        int err;  // of the reader; 8 also when the reader accepts and the ticks refuse
    } rows[] = {
        {"sendir,1:1,1,15000,1,1,65535,1", 8},  // 204796 ticks: more than a duration holds
        {line(383, 384, "65535"), 0},
        {line(383, 384, "1"), 0},
        {line(385, 386, "1"), 7},
        {line(383, 382, "1"), 0},  // one past the last value
        {line(383, 380, "1"), 7},
        {line(1, UNIT_VALUES_MAX + 1, "1"), 8},
        {"sendir,1:1,1,15000,1,1,1,1", 0},
        {"sendir,1:1,1,38000,1,1,1,1,", 9},
        {"sendir,1:1,-1,38000,1,1,1,1", 4},
        {"sendir ,1:1,1,38000,1,1,1,1", 1},
        {"sendir,1:,1,38000,1,1,1,1", 1},
    };
    std::array<unsigned char, 4098> ticks{};
    for (const auto &r : rows) {
        int err = unit_sendir_read(r.text.data(), static_cast<int>(r.text.size()), &s);
        if (err == 0 && unit_sendir_ticks(s, ticks.data()) < 0) err = 8;
        EXPECT_EQ(err, r.err) << r.text.substr(0, 40);
    }
    const std::string ok = "sendir,2:1,7,38000,3,3,342,171,21,64";
    ASSERT_EQ(unit_sendir_read(ok.data(), static_cast<int>(ok.size()), &s), 0);
    ASSERT_EQ(unit_sendir_ticks(s, ticks.data()), 10);
    const std::array<unsigned char, 10> want = {0x01, 0xA5, 0x00, 0xD2, 0x00,
                                                0x19, 0x00, 0x4E, 0xFF, 0xFF};
    EXPECT_TRUE(std::equal(want.begin(), want.end(), ticks.begin()));
}
