/*
 * Reads a whole file or standard input in 64 KiB pieces, refusing it once it passes a byte limit,
 * and reads lines from a stream against a byte budget that covers every byte, newlines included.
 */
#include "cli/input.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace {

constexpr std::size_t PIECE = std::size_t{64} << 10;

std::string too_large(const std::string &name, std::size_t limit) {
    return name + " is larger than " + std::to_string(limit >> 20) + " MiB";
}

}  // namespace

bool read_limited(const std::string &path, std::size_t limit, std::string *out, std::string *err) {
    const bool std_in = path == "-";
    const std::string name = std_in ? "standard input" : path;
    const int fd = std_in ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = "cannot read " + path;
        return false;
    }
    std::string text;
    std::array<char, PIECE> buf{};
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *err = "cannot read " + name;
            ok = false;
            break;
        }
        if (n == 0) break;
        // Compared against the room left, so text.size() never exceeds limit and nothing
        // overflows: limit 100, 90 kept, 20 more read gives 20 > 10, refused.
        if (static_cast<std::size_t>(n) > limit - text.size()) {
            *err = too_large(name, limit);
            ok = false;
            break;
        }
        text.append(buf.data(), static_cast<std::size_t>(n));
    }
    // Standard input stays open for the caller.
    if (!std_in) ::close(fd);
    if (ok) *out = std::move(text);
    return ok;
}

bool LineReader::next(std::string &line) {
    line.clear();
    bool any = false;
    for (int c = std::fgetc(in_); c != EOF; c = std::fgetc(in_)) {
        // The first byte past the budget is consumed before over_ is set.
        if (left_ == 0) {
            over_ = true;
            return false;
        }
        --left_;
        any = true;
        if (c == '\n') return true;
        line.push_back(static_cast<char>(c));
    }
    // A last line without a newline still counts.
    return any;
}
