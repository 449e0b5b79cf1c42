/*
 * Recognises HTTP request and header lines so the command ports never run them. is_http_line first
 * checks the line's shape with request_line or header_line, then gives way to either command
 * language: a line that also begins with a native or iTach command word is not HTTP.
 */
#include "protocol/httpline.h"

#include <array>
#include <cstring>
#include <string_view>

#include "protocol/itach.h"
#include "protocol/native.h"

namespace {

constexpr std::array<std::string_view, 9> kMethods = {
    "GET", "POST", "PUT", "OPTIONS", "HEAD", "DELETE", "PATCH", "CONNECT", "TRACE"};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The characters of a header name (an HTTP token).
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) return true;
    return c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// "<METHOD> <target> HTTP/<digits>[.<digits>]", the target without blanks.
bool request_line(std::string_view line) {
    for (std::string_view m : kMethods) {
        if (line.size() <= m.size() + 1 || line.substr(0, m.size()) != m || line[m.size()] != ' ')
            continue;
        std::string_view rest = line.substr(m.size() + 1);
        size_t sp = rest.find(' ');
        // An empty target (two blanks) or no second blank is refused; a blank inside the target
        // leaves text before HTTP/ and fails below.
        if (sp == 0 || sp == std::string_view::npos) return false;
        std::string_view version = rest.substr(sp + 1);
        if (version.substr(0, 5) != "HTTP/") return false;
        version.remove_prefix(5);
        size_t k = 0;
        while (k < version.size() && is_digit(version[k])) ++k;
        if (k == 0) return false;
        // Example: for HTTP/1.1 the major digits end at k 1, the dot makes frac 2, and the minor
        // digit ends at k 3, equal to the size.
        if (k < version.size() && version[k] == '.') {
            size_t frac = ++k;
            while (k < version.size() && is_digit(version[k])) ++k;
            if (k == frac) return false;
        }
        return k == version.size();
    }
    return false;
}

// "<token>:" and anything after it.
bool header_line(std::string_view line) {
    size_t k = 0;
    while (k < line.size() && is_token_char(line[k])) ++k;
    // "Host: x" gives k 4 at the colon; a leading colon gives k 0 and is refused.
    return k > 0 && k < line.size() && line[k] == ':';
}

}  // namespace

int is_http_line(const char *buf, int len) {
    if (!buf || len <= 0) return 0;
    std::string_view line(buf, static_cast<size_t>(len));
    if (!request_line(line) && !header_line(line)) return 0;
    // A real command of either language is never taken for HTTP, whatever
    // follows its word.
    if (native_command_match(buf, len) || gc_command_match(buf, len)) return 0;
    return 1;
}
