/*
 * Pulls credentials out of raw header values: session_from_cookie walks the Cookie pairs and
 * token_from_authorization checks for a Bearer scheme. Both accept a secret only through
 * is_secret_hex and return an empty string otherwise. valid_token_name vets names for storage on
 * its own.
 */
#include "web/credentials.h"

namespace vweb {
namespace {

constexpr std::size_t MAX_TOKEN_NAME = 40;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool is_secret_hex(std::string_view text) {
    if (text.size() != SECRET_HEX) return false;
    for (const char c : text) {
        // Only lower-case digits pass, so a right-length secret in upper case gives false.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string session_from_cookie(std::string_view cookie_header) {
    std::size_t i = 0;
    // The <= reads a last pair that has no ';' after it. After a trailing ';' the pair is empty
    // and holds no '='.
    while (i <= cookie_header.size()) {
        const std::size_t semi = cookie_header.find(';', i);
        const std::string_view pair =
            trim(cookie_header.substr(i, semi == std::string_view::npos ? semi : semi - i));
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == SESSION_COOKIE) {
            const std::string_view value = trim(pair.substr(eq + 1));
            // The first pair of that name decides: if its value is malformed, the result is ""
            // even when a later pair is well formed.
            return is_secret_hex(value) ? std::string(value) : std::string();
        }
        if (semi == std::string_view::npos) break;
        i = semi + 1;
    }
    return {};
}

std::string token_from_authorization(std::string_view header) {
    header = trim(header);
    constexpr std::string_view scheme = "bearer";
    if (header.size() <= scheme.size()) return {};
    for (std::size_t k = 0; k < scheme.size(); ++k) {
        if (lower(header[k]) != scheme[k]) return {};
    }
    const std::string_view rest = header.substr(scheme.size());
    // The scheme must be followed by a blank, so "Bearervt_…" is refused. The size check above
    // keeps rest non-empty.
    if (rest.front() != ' ' && rest.front() != '\t') return {};
    const std::string_view token = trim(rest);
    if (!token.starts_with(API_TOKEN_PREFIX) ||
        !is_secret_hex(token.substr(API_TOKEN_PREFIX.size()))) {
        return {};
    }
    return std::string(token);
}

bool valid_token_name(std::string_view name) {
    if (name.empty() || name.size() > MAX_TOKEN_NAME) return false;
    if (name.front() == ' ' || name.back() == ' ') return false;
    for (const char c : name) {
        if (c < ' ' || c > '~') return false;
    }
    return true;
}

}  // namespace vweb
