#include "web/replies.h"

namespace vweb {
namespace {

constexpr std::string_view CAPTURE_PREFIX = "QSIRPULSE000 ";

bool is_white(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Reads one word of at most max characters from text at pos, as "%Ns" does:
// white space before it is skipped, the word stops at white space or after
// max characters.
std::string scan_word(std::string_view text, std::size_t &pos, std::size_t max) {
    while (pos < text.size() && is_white(text[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && !is_white(text[pos]) && pos - start < max) ++pos;
    return std::string(text.substr(start, pos - start));
}

}  // namespace

bool is_capture_line(std::string_view line) {
    return line.starts_with(CAPTURE_PREFIX);
}

std::string capture_pronto(std::string_view line) {
    if (!is_capture_line(line)) return {};
    std::string_view rest = line.substr(CAPTURE_PREFIX.size());
    while (!rest.empty() && is_white(rest.back())) rest.remove_suffix(1);
    return std::string(rest);
}

std::vector<Transceiver> parse_status_lines(const std::vector<std::string> &lines) {
    std::vector<Transceiver> out;
    for (const std::string &line : lines) {
        std::size_t pos = 0;
        Transceiver t;
        t.version = scan_word(line, pos, 6);
        if (t.version.empty()) continue;
        t.id = scan_word(line, pos, 8);
        out.push_back(std::move(t));
    }
    return out;
}

int parse_statzk(std::string_view line) {
    if (line == "1 1") return 1;
    if (line == "1 0") return 0;
    return -1;
}

}  // namespace vweb
