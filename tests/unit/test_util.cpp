/*
 * Implements the unit-test helpers: a raw-mode pseudo-terminal whose master end the test reads and
 * writes, a temporary directory tree the process changes into and then deletes, a log hook that
 * collects formatted lines, and hex conversion. Each helper takes its resource in the constructor
 * and gives it back in the destructor, so a test scopes them by lifetime. Every LogCapture shares
 * one static vector of lines.
 */
#include "test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/log.h"

PtyPair::PtyPair() {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    termios t{};
    tcgetattr(slave, &t);
    // Raw mode turns off echo and line editing, so bytes pass through the slave unchanged.
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    // A non-blocking master lets write_bytes stop on a full buffer instead of hanging.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
}

PtyPair::~PtyPair() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
}

std::string PtyPair::read_all(int ms) const {
    std::string out;
    pollfd p{master, POLLIN, 0};
    int wait = ms;
    while (poll(&p, 1, wait) > 0) {
        char b[4096];
        ssize_t n = read(master, b, sizeof b);
        if (n <= 0) break;
        out.append(b, static_cast<size_t>(n));
        // Once data arrives, the wait drops to 20 ms, so with ms=50 the loop ends after the first
        // 20 ms gap with no new bytes.
        wait = 20;  // keep reading while bytes still flow
    }
    return out;
}

void PtyPair::write_bytes(const std::string &bytes) const {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = write(master, bytes.data() + off, bytes.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
}

ScratchTree::ScratchTree() {
    char tmpl[] = "/tmp/velna-unit-XXXXXX";
    char *d = mkdtemp(tmpl);
    if (!d) throw std::runtime_error("mkdtemp failed");
    // The four-character "/run" suffix is what the destructor strips to find the mkdtemp
    // directory.
    root = std::string(d) + "/run";
    for (const char *sub : {"", "/a", "/a/b", "/data", "/python", "/bin"})
        mkdir((root + sub).c_str(), 0755);
    char buf[PATH_MAX];
    // If getcwd fails, the destructor returns to "/".
    old_cwd = getcwd(buf, sizeof buf) ? buf : "/";
    if (chdir((root + "/a/b").c_str()) != 0) throw std::runtime_error("chdir failed");
}

ScratchTree::~ScratchTree() {
    if (chdir(old_cwd.c_str()) != 0) perror("chdir");
    // Deletes the whole mkdtemp directory, not just run.
    std::string cmd = "rm -rf '" + root.substr(0, root.size() - 4) + "'";
    if (system(cmd.c_str()) != 0) perror("rm");
}

void ScratchTree::write_file(const std::string &rel, const std::string &text,
                             bool executable) const {
    std::string path = root + "/" + rel;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    if (executable) chmod(path.c_str(), 0755);
}

namespace {
void capture_hook(int level, const char *msg) {
    std::string line = level == LOG_LVL_ERROR ? "error: " : "info: ";
    line += msg;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    LogCapture::lines().push_back(line);
}
}  // namespace

LogCapture::LogCapture() {
    // The storage is static, so lines from an earlier capture are cleared here.
    lines().clear();
    log_set_hook(capture_hook);
}

LogCapture::~LogCapture() {
    log_set_hook(nullptr);
}

std::vector<std::string> &LogCapture::lines() {
    static std::vector<std::string> v;
    return v;
}

bool LogCapture::contains(const std::string &needle) const {
    for (const auto &l : lines())
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

std::string hex(const std::string &bytes) {
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02x", c);
        if (!out.empty()) out += ' ';
        out += b;
    }
    return out;
}

std::string unhex(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        // Each pair of hex digits becomes one byte, so "ff 0a" gives 0xff 0x0a.
        out += static_cast<char>(strtol(text.substr(i, 2).c_str(), nullptr, 16));
        i += 2;
    }
    return out;
}

bool under_emulator() {
    const char *v = getenv("VELNA_UNDER_QEMU");
    // Only the exact value "1" counts.
    return v && strcmp(v, "1") == 0;
}
