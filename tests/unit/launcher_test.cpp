// The network action launcher: which program, which arguments, and that the
// daemon neither waits for the action nor becomes its parent.
#include "netaction/launcher.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "test_util.h"

namespace {

// Records the argument count and each argument on a line, after an optional
// pause, into <root>/data/<name>_args.
std::string recorder(const std::string &name, int pause_s = 0) {
    // Sleeps pause_s seconds, then writes the argument count and each argument on its own line to
    // a .tmp file and renames it into place. The reader's access() check therefore never sees a
    // half-written record.
    return "#!/bin/sh\nsleep " + std::to_string(pause_s) +
           "\n{ echo \"$#\"; printf '%s\\n' \"$@\"; } > ../../data/" + name +
           "_args.tmp && mv ../../data/" + name + "_args.tmp ../../data/" + name + "_args\n";
}

// Each test gets a fresh scratch tree, its own log capture and a PATH with the tree's bin first,
// so "curl" resolves to the recording script and not to a real curl.
class LauncherTest : public ::testing::Test {
  protected:
    ScratchTree tree;
    LogCapture log;
    // PATH as it was before SetUp. An unset PATH is kept as the empty string, so TearDown leaves
    // PATH set but empty in that case.
    std::string old_path;

    void SetUp() override {
        // lanpoke is written two levels below the root, which matches the ../../data paths the
        // recorder writes to.
        tree.write_file("a/b/lanpoke", recorder("lanpoke"), true);
        tree.write_file("bin/curl", recorder("curl"), true);
        const char *p = getenv("PATH");
        old_path = p ? p : "";
        // Prepends <root>/bin, e.g. "/tmp/x/bin:/usr/bin", so the fake curl shadows any curl later
        // on PATH.
        setenv("PATH", (tree.root + "/bin:" + old_path).c_str(), 1);
    }
    void TearDown() override { setenv("PATH", old_path.c_str(), 1); }

    // exec_eth takes a pointer and an explicit length; this helper passes the whole string's
    // length.
    void launch(const std::string &url) const {
        exec_eth(url.c_str(), static_cast<int>(url.size()));
    }

    // Waits up to 3 s for the action to record its arguments, then takes them.
    std::string args(const std::string &name) const {
        const std::string path = tree.root + "/data/" + name + "_args";
        // Polls every 10 ms, at most 300 times (3 s). If the record never appears, the ifstream
        // below fails and an empty string is returned, which fails the comparison instead of
        // hanging.
        for (int i = 0; i < 300 && access(path.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::stringstream ss;
        ss << std::ifstream(path).rdbuf();
        // Removes the record so that the next case for the same program waits for a new one
        // instead of reading this one.
        unlink(path.c_str());
        return ss.str();
    }
};

// Only lowercase "wol" and "tcp" prefixes go to lanpoke, with the URL as the only argument.
// Everything else, including "WOL" and the two-character "wo", goes to curl with --max-time 60
// --url. Spaces, quotes and $(...) arrive as one argument, so no shell splits or expands them.
TEST_F(LauncherTest, ProgramChosenByFirstThreeCharacters) {
    struct Case {
        std::string url;
        const char *program;
        std::string args;
    } cases[] = {
        {"wol://192.168.1.255:9/001A2B3C4D5E", "lanpoke",
         "1\nwol://192.168.1.255:9/001A2B3C4D5E\n"},
        {"tcp://10.0.0.5:23/PWR ON%0D", "lanpoke", "1\ntcp://10.0.0.5:23/PWR ON%0D\n"},
        {"WOL://10.0.0.5:9/001A2B3C4D5E", "curl",
         "4\n--max-time\n60\n--url\nWOL://10.0.0.5:9/001A2B3C4D5E\n"},
        {"http://h/a b?x='1';$(id)", "curl",
         "4\n--max-time\n60\n--url\nhttp://h/a b?x='1';$(id)\n"},
        // A text that curl would otherwise read as its own options.
        {"-o/tmp/owned http://h/", "curl", "4\n--max-time\n60\n--url\n-o/tmp/owned http://h/\n"},
        {"wo", "curl", "4\n--max-time\n60\n--url\nwo\n"},
    };
    // Cases run one after another; args() waits for and removes each record, so every expectation
    // reads its own case's arguments.
    for (const auto &c : cases) {
        launch(c.url);
        EXPECT_EQ(args(c.program), c.args) << c.url;
    }
    // The log names lanpoke as ./lanpoke and curl by bare name, with the URL text as given.
    EXPECT_TRUE(log.contains("info: ETH command ./lanpoke tcp://10.0.0.5:23/PWR ON%0D"));
    EXPECT_TRUE(log.contains("info: ETH command curl http://h/a b?x='1';$(id)"));
}

TEST_F(LauncherTest, ExactlyUrlLenCharactersAreTheUrl) {
    const char text[] = "tcp://10.0.0.5:23/ONtrailing garbage";
    exec_eth(text, 20);
    EXPECT_EQ(args("lanpoke"), "1\ntcp://10.0.0.5:23/ON\n");
}

TEST_F(LauncherTest, ReturnsAtOnceAndTheActionIsNotOurChild) {
    // Replaces the recorder with a script that takes 2 s and then appends its first argument to
    // data/done.
    tree.write_file("a/b/lanpoke", "#!/bin/sh\nsleep 2\necho \"$1\" >> ../../data/done\n", true);
    auto t0 = std::chrono::steady_clock::now();
    launch("tcp://10.0.0.5:23/A");
    launch("tcp://10.0.0.5:23/B");
    // Two launches of a 2 s action must both return within 1 s, so exec_eth cannot wait for the
    // action.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    // The intermediate processes are collected; the actions belong to init.
    errno = 0;
    // waitpid(-1, WNOHANG) yields -1 with ECHILD only when the process has no children at all. Any
    // unreaped intermediate or still-running action would give 0 or a pid instead. errno is
    // cleared first so a stale ECHILD cannot pass.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // Both actions run side by side to their end.
    std::string done;
    // Polls up to 500 times at 10 ms (5 s) until data/done holds two lines.
    for (int i = 0; i < 500 && std::count(done.begin(), done.end(), '\n') < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::stringstream ss;
        ss << std::ifstream(tree.root + "/data/done").rdbuf();
        done = ss.str();
    }
    EXPECT_NE(done.find("tcp://10.0.0.5:23/A\n"), std::string::npos) << done;
    EXPECT_NE(done.find("tcp://10.0.0.5:23/B\n"), std::string::npos) << done;
    // Run in sequence, the two 2 s actions would take at least 4 s; side by side they end near 2
    // s, well under 3.5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3500))
        << "the actions ran one after the other";
}

// Ten launches against a limit of eight: eight scripts start and block, and the other two are
// refused with a logged error.
TEST_F(LauncherTest, AtMostEightActionsRunAtOnce) {
    // Each action notes its start and holds until released.
    tree.write_file("a/b/lanpoke",
                    "#!/bin/sh\necho \"$1\" >> ../../data/started\n"
                    "while [ ! -e ../../data/release ]; do sleep 0.05; done\n",
                    true);
    const std::string started = tree.root + "/data/started";
    // Counts newline characters in data/started, one per action that began.
    auto count_started = [&] {
        std::ifstream f(started);
        return static_cast<int>(
            std::count(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>(), '\n'));
    };
    for (int k = 0; k < 10; ++k) launch("tcp://10.0.0.5:23/" + std::to_string(k));
    for (int i = 0; i < 300 && count_started() < 8; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // After eight have started, waits another 300 ms so that a ninth start, if it were allowed,
    // would have time to show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(count_started(), 8);
    int refused = 0;
    for (const auto &l : LogCapture::lines())
        refused += l == "error: ETH command refused: 8 actions still running";
    EXPECT_EQ(refused, 2);

    // Once they have ended, actions start again.
    tree.write_file("data/release", "");
    // Gives the blocked scripts, which poll for data/release every 50 ms, time to end so the
    // running count drops below eight.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    launch("tcp://10.0.0.5:23/again");
    for (int i = 0; i < 300 && count_started() < 9; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // 8 earlier starts + 1 new start = 9 lines.
    EXPECT_EQ(count_started(), 9);
}

}  // namespace
