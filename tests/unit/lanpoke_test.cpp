// lanpoke: the URL forms, the decoders, the packets on the wire and the exit
// status of every failure. Actions only ever go to loopback listeners.
#include "netaction/lanpoke.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

// The wait status of child pid; a child that hangs is killed after 20 s
// rather than stalling the whole run.
int wait_child(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 2000; ++i) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) return status;
        if (w < 0) {
            ADD_FAILURE() << "waitpid " << pid << ": " << strerror(errno);
            return -1;
        }
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "child " << pid << " did not end within 20 s";
    return status;
}

// Runs lanpoke_main in a child process, as the real program would run, and
// gives its exit status (-1 when it did not exit normally).
int run_lanpoke(const std::vector<std::string> &args, const char *path = nullptr) {
    pid_t pid = fork();
    if (pid == 0) {
        if (path) setenv("PATH", path, 1);
        std::vector<std::string> copy = args;
        copy.insert(copy.begin(), "lanpoke");
        std::vector<char *> argv;
        for (auto &a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        _exit(lanpoke_main(static_cast<int>(copy.size()), argv.data()));
    }
    int status = wait_child(pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A loopback socket bound to a free port; listening when type is a stream.
struct Loopback {
    int fd = -1;
    int port = 0;
    explicit Loopback(int type, bool listening = true) {
        fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        port = ntohs(sa.sin_port);
        if (type == SOCK_STREAM && listening) listen(fd, 8);
    }
    ~Loopback() { close(fd); }
    bool readable(int ms) const {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }
    // Everything one accepted connection delivered until it closed.
    std::string accept_all() const {
        if (!readable(2000)) return "<no connection>";
        int c = accept(fd, nullptr, nullptr);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(c, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        close(c);
        return out;
    }
};

std::string url_to(const char *scheme, int port, const std::string &rest) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/" + rest;
}

std::string decoded(const char *in) {
    char *p = url_decode(in);
    std::string out = p ? p : "<null>";
    free(p);
    return out;
}

}  // namespace

TEST(LanpokeDecode, UrlDecodeTable) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"on%0D%0A", "on\r\n"},
        {"a+b++c", "a b  c"},
        {"%41%4a", "AJ"},
        {"ab%", "ab"},    // final "%" dropped
        {"ab%4", "ab4"},  // "%" with one character left: the character stays
        {"%4", "4"},
        {"%", ""},
        {"%%41",
         "\xe4"
         "1"},              // "%%4" is one byte of its own, then "1"
        {"ab%00cd", "ab"},  // %00 ends the text
        {"%zz", "3"},       // non-hex digits are folded in as they are
        {"plain-text_1.2", "plain-text_1.2"},
    };
    for (const auto &c : cases) EXPECT_EQ(decoded(c.in), c.out) << c.in;
}

TEST(LanpokeDecode, HexDigits) {
    struct Case {
        char c;
        int h2b;
        int fh;
    } cases[] = {{'0', 0, 0},   {'9', 9, 9},   {'a', 10, 10}, {'A', 10, 10},
                 {'f', 15, 15}, {'F', 15, 15}, {'g', 0, 16},  {':', 0, 58 - 87}};
    for (const auto &c : cases) {
        EXPECT_EQ(hex2byte(c.c), c.h2b) << c.c;
        EXPECT_EQ(from_hex(c.c), static_cast<char>(c.fh)) << c.c;
    }
}

TEST(LanpokeWol, PacketFromFixedPositions) {
    struct Case {
        const char *mac;
        const char *addr;  // the six bytes as hex
    } cases[] = {
        {"001A2B3C4D5E", "00 1a 2b 3c 4d 5e"},
        {"001a2b3c4d5eXYZ", "00 1a 2b 3c 4d 5e"},    // beyond the twelfth: ignored
        {"00:1A:2B:3C:4D:5E", "00 01 a0 2b 03 c0"},  // separators spoil the address
    };
    for (const auto &c : cases) {
        unsigned char pkt[WOL_PACKET_LEN];
        ASSERT_EQ(build_wol_packet(c.mac, pkt), 1) << c.mac;
        for (int i = 0; i < 6; ++i) EXPECT_EQ(pkt[i], 0xFF);
        for (int k = 0; k < 16; ++k) {
            char got[20];
            snprintf(got, sizeof got, "%02x %02x %02x %02x %02x %02x", pkt[6 + 6 * k],
                     pkt[7 + 6 * k], pkt[8 + 6 * k], pkt[9 + 6 * k], pkt[10 + 6 * k],
                     pkt[11 + 6 * k]);
            EXPECT_STREQ(got, c.addr) << c.mac << " repeat " << k;
        }
    }
    unsigned char pkt[WOL_PACKET_LEN];
    EXPECT_EQ(build_wol_packet("001A2B3C4D5", pkt), 0);
}

TEST(LanpokeWol, MagicPacketReachesUdpListener) {
    Loopback udp(SOCK_DGRAM);
    ASSERT_EQ(run_lanpoke({url_to("wol", udp.port, "001A2B3C4D5E")}), 0);
    ASSERT_TRUE(udp.readable(2000));
    unsigned char buf[200];
    ssize_t n = recv(udp.fd, buf, sizeof buf, 0);
    ASSERT_EQ(n, WOL_PACKET_LEN);
    std::string expect(6, '\xff');
    for (int k = 0; k < 16; ++k) expect += std::string("\x00\x1a\x2b\x3c\x4d\x5e", 6);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(n)), expect);
}

TEST(LanpokeAddress, DottedIpv4OnlyAndPortWraps) {
    sockaddr_in sa;
    ASSERT_EQ(make_ipv4_addr("127.0.0.1", 70000, &sa), 1);
    EXPECT_EQ(ntohs(sa.sin_port), 4464);
    EXPECT_EQ(ntohl(sa.sin_addr.s_addr), 0x7f000001u);
    for (const char *bad : {"localhost", "example.com", "", "1.2.3", "1.2.3.256", " 1.2.3.4"})
        EXPECT_EQ(make_ipv4_addr(bad, 9, &sa), 0) << '"' << bad << '"';
}

TEST(LanpokeTcp, DeliversDecodedTextByteForByte) {
    struct Case {
        const char *encoded;
        std::string wire;
    } cases[] = {
        {"PWR+ON%0D%0A", "PWR ON\r\n"},
        {"%41%4a%", "AJ"},
        {"ab%00cd", "ab"},
        {"%ff%01x", std::string("\xff\x01x", 3)},
    };
    for (const auto &c : cases) {
        Loopback srv(SOCK_STREAM);
        EXPECT_EQ(run_lanpoke({url_to("tcp", srv.port, c.encoded)}), 0) << c.encoded;
        EXPECT_EQ(srv.accept_all(), c.wire) << c.encoded;
    }
}

TEST(LanpokeTcp, LongestTextIsDeliveredOneMoreIsRefused) {
    Loopback srv(SOCK_STREAM);
    std::string longest(TCP_CMD_MAX, 'A');
    ASSERT_EQ(run_lanpoke({url_to("tcp", srv.port, longest)}), 0);
    EXPECT_EQ(srv.accept_all(), longest);

    EXPECT_EQ(run_lanpoke({url_to("tcp", srv.port, longest + "B")}), 1);
    EXPECT_FALSE(srv.readable(200)) << "a refused text must not connect";
    EXPECT_EQ(run_tcp("127.0.0.1", srv.port, (longest + "B").c_str()), 0);
    EXPECT_FALSE(srv.readable(200));
}

TEST(LanpokeMain, EveryFailureExitsOne) {
    Loopback srv(SOCK_STREAM);
    Loopback udp(SOCK_DGRAM);
    Loopback closed(SOCK_STREAM, false);  // bound, not listening: refuses
    const std::string u = std::to_string(udp.port);
    const std::string t = std::to_string(srv.port);
    std::vector<std::vector<std::string>> rows = {
        {},
        {"ftp://127.0.0.1/x"},
        {"WOL://127.0.0.1:" + u + "/001A2B3C4D5E"},  // forms are case-sensitive
        {"wol://127.0.0.1/001A2B3C4D5E"},            // no port
        {"wol://127.0.0.1:" + u},                    // no slash after the port
        {"wol://127.0.0.1:" + u + "/"},              // no MAC text
        {"wol://127.0.0.1:" + u + "/001A2B3C4D5"},   // 11 characters
        {"wol://localhost:" + u + "/001A2B3C4D5E"},  // names are not looked up
        {"tcp://localhost:" + t + "/abc"},
        {"tcp://127.0.0.1:" + t + "/%00abc"},  // decodes to an empty message
        {"tcp://127.0.0.1:" + t + "/"},
        {"tcp://127.0.0.1:" + std::to_string(closed.port) + "/abc"},
    };
    for (const auto &r : rows) EXPECT_EQ(run_lanpoke(r), 1) << (r.empty() ? "<no argument>" : r[0]);
    EXPECT_FALSE(srv.readable(200)) << "no failing row may connect";
    EXPECT_FALSE(udp.readable(0)) << "no failing row may send a packet";
}

class LanpokeCurl : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/lanpoke-curl-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // A curl that records each argument on a line and fails as curl would.
    void fake_curl() const {
        std::ofstream(dir + "/curl")
            << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << dir
            << "/args'\nexit 7\n";
        chmod((dir + "/curl").c_str(), 0755);
    }
    std::string args() const {
        std::stringstream ss;
        ss << std::ifstream(dir + "/args").rdbuf();
        return ss.str();
    }
};

TEST_F(LanpokeCurl, ArgumentListWithoutShell) {
    fake_curl();
    EXPECT_EQ(run_lanpoke({"http://h/a b;$(id)'", "-s  -d a=b"}, dir.c_str()), 0);
    EXPECT_EQ(args(), "--max-time\n60\n-s\n-d\na=b\nhttp://h/a b;$(id)'\n");
    EXPECT_EQ(run_lanpoke({"httpnot a url"}, dir.c_str()), 0);
    EXPECT_EQ(args(), "--max-time\n60\nhttpnot a url\n");
    EXPECT_EQ(run_lanpoke({"https://h/", ""}, dir.c_str()), 0);
    EXPECT_EQ(args(), "--max-time\n60\nhttps://h/\n");
}

TEST_F(LanpokeCurl, MissingCurlExitsOne) {
    // qemu-user runs the vfork-style child of posix_spawn as a separate
    // process, so the exec error the child leaves in shared memory never
    // reaches the parent: the spawn "succeeds" and the child exits 127.
    if (under_emulator()) {
        char name[] = "velna-no-such-program";
        char *argv[] = {name, nullptr};
        pid_t pid = 0;
        int rc = posix_spawnp(&pid, name, nullptr, nullptr, argv, environ);
        if (rc == 0) {
            waitpid(pid, nullptr, 0);
            GTEST_SKIP() << "qemu-user loses the exec error of posix_spawnp's vfork child "
                            "(a missing program is reported as started)";
        }
    }
    EXPECT_EQ(run_lanpoke({"http://h/"}, dir.c_str()), 1);
}

TEST(LanpokeSignals, InstalledHandlerSurvivesPipeAndEndsWithOne) {
    struct Case {
        std::vector<int> signals;
        int status;
    } cases[] = {
        {{SIGPIPE, SIGCHLD}, 42},  // both carry on
        {{SIGPIPE, SIGTERM}, 1},  {{SIGINT}, 1}, {{SIGSEGV}, 1}, {{SIGFPE}, 1},
    };
    for (const auto &c : cases) {
        pid_t pid = fork();
        if (pid == 0) {
            char name[] = "lanpoke";
            char *argv[] = {name, nullptr};
            lanpoke_main(1, argv);  // no URL: returns after installing the handler
            for (int s : c.signals) raise(s);
            _exit(42);
        }
        int status = wait_child(pid);
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), c.status) << "first signal " << c.signals[0];
    }
}
