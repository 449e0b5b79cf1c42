// The cloud agent's start, pipes and supervision, the credential file and the
// account scripts, run against small shell scripts in a scratch tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "cloud/account.h"
#include "cloud/agent.h"
#include "core/gateway.h"
#include "core/settings.h"
#include "daemon/startup.h"
#include "test_util.h"

namespace {

// The account scripts leave their output at the machine-wide /tmp/fb_out.
// Where the system allows it, this program gets a /tmp of its own (a private
// mount namespace), so it neither disturbs nor sees any other run; the tests
// that plant things at that path need it and are skipped without it.
const bool g_private_tmp = [] {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
}();

constexpr int TEST_RESTART = 7;

// Records its arguments, greets the daemon with a command line, then answers
// every line on its standard input until that closes.
const char *kAgent =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$0\" \"$1\" \"$2\" \"$3\" > ../../data/agent_args\n"
    "printf 'QSTATZK\\r'\n"
    "while IFS= read -r line; do printf 'ECHO %s\\r' \"$line\"; done\n";

std::string slurp(const std::string &path) {
    std::stringstream ss;
    ss << std::ifstream(path).rdbuf();
    return ss.str();
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Reads from fd until text contains needle or 3 s have passed.
std::string read_until(int fd, const std::string &needle) {
    std::string text;
    pollfd p{fd, POLLIN, 0};
    while (text.find(needle) == std::string::npos && poll(&p, 1, 3000) > 0) {
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

std::string fd_target(int fd) {
    char link[64], target[256];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

class CloudTest : public ::testing::Test {
  protected:
    ScratchTree tree;
    LogCapture log;

    void SetUp() override {
        // A new life: every pipe descriptor starts at -1.
        life_reset();
        fb_pid = 0;
        start_fb_timer = -1;
        gw_settings.agent_restart = TEST_RESTART;
        snprintf(muuid, sizeof muuid, "%s", "VELNA_001A2B3C4D5E");
        tree.write_file("python/runOrvantaVelna.py", kAgent, true);
    }

    void TearDown() override {
        pid_t pid = fb_pid;
        stop_firebase();
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        fb_note_child_exit(pid);
        fb_handle_child_exit();
        life_reset();
        gw_settings.agent_restart = 300;
    }

    void creds(const std::string &line) const { tree.write_file("data/vm_firebase.txt", line); }

    // What the core's SIGCHLD handling does for the agent, step by step.
    static void collect(pid_t pid) {
        ASSERT_TRUE(reap(pid)) << "the agent did not end";
        fb_note_child_exit(pid);
        fb_handle_child_exit();
    }

    // Waits up to 5 s for pid to end; an agent that still runs is killed.
    static bool reap(pid_t pid, int *status = nullptr) {
        int st = 0;
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid, &st, WNOHANG) == pid) {
                if (status) *status = st;
                return true;
            }
            usleep(10000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return false;
    }
};

TEST_F(CloudTest, AgentGetsItsArgumentsAndPipesCarryLinesBothWays) {
    creds("1 user pass trailing words\n");  // four characters each are enough
    start_firebase();
    ASSERT_GT(fb_pid, 0);
    EXPECT_TRUE(log.contains("info: Starting Orvanta Cloud"));
    EXPECT_EQ(fds_fb[0], 0);  // the agent's ends are closed in the daemon
    EXPECT_EQ(fdr_fb[1], 0);
    ASSERT_GT(fds_fb[1], 0);
    ASSERT_GT(fdr_fb[0], 0);
    for (int fd : {fds_fb[1], fdr_fb[0]}) EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

    EXPECT_NE(read_until(fdr_fb[0], "QSTATZK\r").find("QSTATZK\r"), std::string::npos);
    EXPECT_EQ(slurp(tree.root + "/data/agent_args"),
              "../../python/runOrvantaVelna.py\nuser\npass\nVELNA_001A2B3C4D5E\n");
    const char line[] = "QSIRNCODE power\n";
    ASSERT_EQ(write(fds_fb[1], line, strlen(line)), static_cast<ssize_t>(strlen(line)));
    EXPECT_NE(read_until(fdr_fb[0], "\r\n").find("ECHO QSIRNCODE power\r"), std::string::npos);

    // Closing its input ends the agent; its exit arms the countdown.
    pid_t pid = fb_pid;
    close(fds_fb[1]);
    fds_fb[1] = 0;
    collect(pid);
    EXPECT_EQ(fb_pid, 0);
    EXPECT_EQ(fdr_fb[0], 0);
    EXPECT_EQ(start_fb_timer, TEST_RESTART);
    EXPECT_TRUE(log.contains("info: Received SIGCHLD from firebase"));
}

TEST_F(CloudTest, OtherChildrenNeverHoldTheAgentPipes) {
    creds("1 user1 pass1\n");
    start_firebase();
    ASSERT_GT(fb_pid, 0);
    const std::string to_agent = fd_target(fds_fb[1]);
    const std::string from_agent = fd_target(fdr_fb[0]);
    ASSERT_EQ(to_agent.rfind("pipe:", 0), 0u);
    tree.write_file("python/reset_passw.py",
                    "#!/bin/sh\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done "
                    "> ../../data/script_fds\n",
                    true);
    reset_fbcreds();
    const std::string fds = slurp(tree.root + "/data/script_fds");
    ASSERT_FALSE(fds.empty());
    EXPECT_EQ(fds.find(to_agent), std::string::npos) << fds;
    EXPECT_EQ(fds.find(from_agent), std::string::npos) << fds;
}

TEST_F(CloudTest, UnusableCredentialsStartNothing) {
    const char *rows[] = {
        "1 abc pass1\n",    // user name of 3 characters
        "1 user1 abc\n",    // password of 3 characters
        "0 user1 pass1\n",  // not enabled
        "-1 user1 pass1\n",
        "1 user1\n",        // incomplete line
        "",                 // empty file
        "x user1 pass1\n",  // no flag: nothing after it is read
    };
    for (const char *row : rows) {
        creds(row);
        start_firebase();
        EXPECT_EQ(fb_pid, 0) << row;
        EXPECT_EQ(start_fb_timer, -1) << row;
        EXPECT_EQ(fds_fb[1], 0) << row;
        EXPECT_EQ(fdr_fb[0], 0) << row;
    }
    unlink((tree.root + "/data/vm_firebase.txt").c_str());
    start_firebase();
    EXPECT_EQ(fb_pid, 0);
    EXPECT_FALSE(log.contains("Starting Orvanta Cloud"));
    EXPECT_FALSE(exists(tree.root + "/data/agent_args"));
}

TEST_F(CloudTest, ReadCredentials) {
    struct Case {
        std::string file;
        int flag;
        std::string un, pw;
    } cases[] = {
        {"1 user1 pass1 extra\n", 1, "user1", "pass1"},
        {"2\tuser1\n  pass1", 2, "user1", "pass1"},
        {"1 user1", 1, "user1", ""},
        {"7", 7, "", ""},
        // A word longer than 255 characters is cut; its rest is not taken
        // for the next field.
        {"1 " + std::string(300, 'u') + " pass1", 1, std::string(255, 'u'), "pass1"},
    };
    for (const auto &c : cases) {
        creds(c.file);
        char un[256], pw[256];
        memset(un, 'x', sizeof un);
        memset(pw, 'x', sizeof pw);
        EXPECT_EQ(read_fbcreds(un, pw), c.flag) << c.file;
        EXPECT_EQ(un, c.un) << c.file;
        EXPECT_EQ(pw, c.pw) << c.file;
    }
}

TEST_F(CloudTest, ExitDuringGatewayRestartArmsNoCountdown) {
    creds("1 user1 pass1\n");
    start_firebase();
    pid_t pid = fb_pid;
    ASSERT_GT(pid, 0);
    restart_app = 1;
    stop_firebase();  // teardown of the life: SIGINT, daemon's ends closed
    EXPECT_EQ(fds_fb[1], 0);
    EXPECT_EQ(fdr_fb[0], 0);
    int status = 0;
    ASSERT_TRUE(reap(pid, &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    fb_note_child_exit(pid);
    restart_app = 0;  // cleared before the loop side acts: the record counts
    fb_handle_child_exit();
    EXPECT_EQ(fb_pid, 0);
    EXPECT_EQ(start_fb_timer, -1);
}

TEST_F(CloudTest, StaleOrForeignExitLeavesTheCurrentAgentAlone) {
    creds("1 user1 pass1\n");
    start_firebase();
    pid_t first = fb_pid;
    ASSERT_GT(first, 0);
    fb_note_child_exit(first + 100000);  // some other child of the daemon
    fb_handle_child_exit();
    EXPECT_EQ(fb_pid, first);

    // The first agent's exit is recorded, then a new start replaces it
    // before the loop acts on the record.
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
    fb_note_child_exit(first);
    start_firebase();
    pid_t second = fb_pid;
    ASSERT_GT(second, 0);
    int read_end = fdr_fb[0];
    fb_handle_child_exit();
    EXPECT_EQ(fb_pid, second);
    EXPECT_EQ(fdr_fb[0], read_end);
    EXPECT_EQ(start_fb_timer, -1);
    EXPECT_FALSE(log.contains("Received SIGCHLD"));
}

TEST_F(CloudTest, AgentThatCannotStartExitsAndIsRetried) {
    creds("1 user1 pass1\n");
    unlink((tree.root + "/python/runOrvantaVelna.py").c_str());
    start_firebase();
    pid_t pid = fb_pid;
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_TRUE(reap(pid, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    fb_note_child_exit(pid);
    fb_handle_child_exit();
    EXPECT_EQ(start_fb_timer, TEST_RESTART);
}

TEST_F(CloudTest, PipeFailureClosesEverythingAndArmsCountdown) {
    creds("1 user1 pass1\n");
    int lowest = dup(0);  // every descriptor below it is in use
    ASSERT_GT(lowest, 0);
    close(lowest);
    rlimit old;
    getrlimit(RLIMIT_NOFILE, &old);
    // Room for the credential file and the first pipe, not the second.
    rlimit tight = {static_cast<rlim_t>(lowest + 2), old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    start_firebase();
    setrlimit(RLIMIT_NOFILE, &old);

    EXPECT_EQ(fb_pid, 0);
    EXPECT_EQ(start_fb_timer, TEST_RESTART);
    EXPECT_TRUE(fds_fb[0] <= 0 && fds_fb[1] <= 0 && fdr_fb[0] <= 0 && fdr_fb[1] <= 0);
    EXPECT_TRUE(log.contains("error: Could not start Orvanta Cloud"));
    int again = dup(0);
    EXPECT_EQ(again, lowest) << "the first pipe was left open";
    close(again);
}

class AccountTest : public CloudTest {
  protected:
    // A script that records its arguments and prints text.
    void script(const std::string &rel, const std::string &text) const {
        tree.write_file(
            rel,
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > ../../data/script_args\nprintf '" + text + "'\n",
            true);
    }
    std::string args() const { return slurp(tree.root + "/data/script_args"); }
    void forget_args() const { unlink((tree.root + "/data/script_args").c_str()); }
};

TEST_F(AccountTest, SuccessIsACaseSensitiveSubstring) {
    creds("0 user1 pass1\n");  // the flag does not matter here
    struct Case {
        const char *output;
        int result;
    } cases[] = {
        {"Account created\\nSuccess\\n", 1},
        {"Successful login", 1},
        {"success\\nSUCCESS\\n", 0},
        {"", 0},
    };
    for (const auto &c : cases) {
        script("python/test_account.py", c.output);
        EXPECT_EQ(check_fbcreds(), c.result) << c.output;
    }
    EXPECT_TRUE(log.contains("info: Running ../../python/test_account.py"));
    EXPECT_TRUE(log.contains("info: Read Successful login"));
}

TEST_F(AccountTest, ScriptOutputGivesOneEscapedRecordPerLine) {
    creds("0 user1 pass1\n");
    script("python/test_account.py", "Success\\r\\nerror: forged\\033[2J\\000tail \\377\\n");
    EXPECT_EQ(check_fbcreds(), 1);
    std::vector<std::string> reads;
    for (const auto &l : LogCapture::lines())
        if (l.rfind("info: Read ", 0) == 0) reads.push_back(l);
    const std::vector<std::string> want = {"info: Read Success\\r",
                                           "info: Read error: forged\\x1b[2J\\x00tail \\xff"};
    EXPECT_EQ(reads, want);
}

TEST_F(AccountTest, EachOperationRunsItsScriptWithItsArguments) {
    script("python/test_account.py", "Success");
    script("python/create_account.py", "Success");
    script("a/b/send_email.py", "Success");
    script("python/reset_passw.py", "Success");
    struct Case {
        const char *creds;
        int (*op)();
        int result;
        const char *args;  // nullptr: no script may run
    } cases[] = {
        {"1 user1 pass1", check_fbcreds, 1, "user1\npass1\n"},
        {"1 user1 pass1", create_fbcreds, 1, "user1\npass1\n"},
        {"1 user1 abc", email_fbcreds, 1, "user1\nabc\n"},
        {"1 user1 pass1", reset_fbcreds, 1, "user1\n"},
        {"1 user1 abc", check_fbcreds, 0, nullptr},
        {"1 user1 abc", create_fbcreds, 0, nullptr},
        {"1 abc pass1", check_fbcreds, 0, nullptr},
        {"1 abc pass1", create_fbcreds, 0, nullptr},
        {"1 abc pass1", email_fbcreds, 0, nullptr},
        {"1 abc pass1", reset_fbcreds, 0, nullptr},
        {"1 us$(id) 'pa;ss>x", check_fbcreds, 1, "us$(id)\n'pa;ss>x\n"},
    };
    for (const auto &c : cases) {
        creds(c.creds);
        forget_args();
        EXPECT_EQ(c.op(), c.result) << c.creds;
        if (c.args)
            EXPECT_EQ(args(), c.args) << c.creds;
        else
            EXPECT_FALSE(exists(tree.root + "/data/script_args")) << c.creds;
    }
    for (const auto &line : LogCapture::lines()) {
        EXPECT_EQ(line.find("pass1"), std::string::npos) << line;
        EXPECT_EQ(line.find("'pa;ss"), std::string::npos) << line;
    }
}

// What is planted at the output path before the script runs.
class ScriptOutputTest : public AccountTest {
  protected:
    void SetUp() override {
        if (!g_private_tmp) GTEST_SKIP() << "needs a private mount namespace for /tmp";
        AccountTest::SetUp();
        creds("1 user1 pass1\n");
        unlink("/tmp/fb_out");
    }
    void TearDown() override {
        if (g_private_tmp) unlink("/tmp/fb_out");
        AccountTest::TearDown();
    }
    // The output path afterwards: a regular file of ours holding text.
    void expect_fresh_output(const std::string &text) const {
        struct stat st {};
        ASSERT_EQ(lstat("/tmp/fb_out", &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(slurp("/tmp/fb_out"), text);
    }
};

TEST_F(ScriptOutputTest, NothingPlantedAtThePathIsOpened) {
    const std::string victim = tree.root + "/data/victim";
    tree.write_file("data/victim", "keep me\n");
    struct Case {
        const char *what;
        std::function<void()> plant;
    } cases[] = {
        {"link", [&] { ASSERT_EQ(symlink(victim.c_str(), "/tmp/fb_out"), 0); }},
        // Opening a FIFO for writing would wait for a reader for ever.
        {"fifo", [] { ASSERT_EQ(mkfifo("/tmp/fb_out", 0666), 0); }},
        {"dangling link", [] { ASSERT_EQ(symlink("/nonexistent/x", "/tmp/fb_out"), 0); }},
    };
    for (const auto &c : cases) {
        unlink("/tmp/fb_out");
        c.plant();
        script("python/test_account.py", "Success\\n");
        EXPECT_EQ(check_fbcreds(), 1) << c.what;
        expect_fresh_output("Success\n");
    }
    EXPECT_EQ(slurp(victim), "keep me\n");
}

TEST_F(ScriptOutputTest, AnotherUsersFileCanNeitherReadNorForgeTheResult) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a file of another user";
    // Planted by another user, writable for all, already claiming success.
    int planted = open("/tmp/fb_out", O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(planted, 0);
    ASSERT_EQ(write(planted, "Success\n", 8), 8);
    ASSERT_EQ(fchown(planted, 65534, 65534), 0);
    script("python/test_account.py", "Denied\\n");
    EXPECT_EQ(check_fbcreds(), 0);
    expect_fresh_output("Denied\n");
    // The planted file itself got nothing of ours.
    char buf[64];
    ASSERT_EQ(lseek(planted, 0, SEEK_SET), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(read(planted, buf, sizeof buf))), "Success\n");
    close(planted);
}

TEST_F(ScriptOutputTest, ResultComesFromWhatTheScriptPrinted) {
    // The script prints success, then leaves a dangling link at the path.
    tree.write_file("python/test_account.py",
                    "#!/bin/sh\necho Success\nrm -f /tmp/fb_out\n"
                    "ln -s /nonexistent/fb_out /tmp/fb_out\n",
                    true);
    EXPECT_EQ(check_fbcreds(), 1);
    expect_fresh_output("Success\n");
}

TEST_F(AccountTest, ScriptPastItsTimeLimitIsStoppedAndGivesZero) {
    creds("1 user1 pass1\n");
    gw_settings.script_limit = 1;
    tree.write_file("python/test_account.py",
                    "#!/bin/sh\necho $$ > ../../data/script_pid\necho Success\nexec sleep 30\n",
                    true);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(check_fbcreds(), 0);
    auto took = std::chrono::steady_clock::now() - t0;
    gw_settings.script_limit = 30;
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    EXPECT_LT(took, std::chrono::milliseconds(5000));
    int errors = 0;
    for (const auto &l : LogCapture::lines()) errors += l.rfind("error: ", 0) == 0;
    EXPECT_EQ(errors, 1);
    EXPECT_TRUE(
        log.contains("error: ../../python/test_account.py did not end within 1 s and was stopped"));
    // Killed and collected: no such process is left.
    pid_t pid = std::stoi(slurp(tree.root + "/data/script_pid"));
    EXPECT_EQ(kill(pid, 0), -1);
}

}  // namespace
