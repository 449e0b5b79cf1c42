/*
 * Checks request headers against the gateway's own identity. split_host reduces a Host header to a
 * lower-case name or address literal. HostPolicy::allows matches that against a names list and
 * falls back to an address check for literals. is_cross_site and is_json_type judge Origin,
 * Sec-Fetch-Site and Content-Type.
 */
#include "web/guard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace vweb {
namespace {

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool valid_port(std::string_view p) {
    // The length test comes first, so v can never overflow: five digits give at most 99999.
    // "00080" reads as 80; "0" and "65536" are refused.
    if (p.empty() || p.size() > 5) return false;
    long v = 0;
    for (const char c : p) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    return v >= 1 && v <= 65535;
}

// inet_pton reads up to a NUL: "::1\0junk" must not pass as "::1".
bool has_nul(const std::string &s) {
    return s.find('\0') != std::string::npos;
}

bool is_ipv4(const std::string &s) {
    in_addr a{};
    return !has_nul(s) && inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool is_ipv6(const std::string &s) {
    in6_addr a{};
    return !has_nul(s) && inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// A DNS name: labels of letters, digits and '-', not starting or ending with
// '-', joined by dots.
bool is_host_name(std::string_view s) {
    if (s.empty() || s.size() > 253) return false;
    std::size_t label = 0;
    // prev starts as '.', so a leading dot counts as an empty label.
    char prev = '.';
    for (const char c : s) {
        if (c == '.') {
            // Catches empty labels ("a..b") and labels that end in '-'.
            if (label == 0 || prev == '-') return false;
            label = 0;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-') {
            if (label == 0 && c == '-') return false;
            if (++label > 63) return false;
        } else {
            return false;
        }
        prev = c;
    }
    // A trailing dot leaves label at 0 and is refused here. split_host and parse_host_list strip
    // one trailing dot before calling.
    return label > 0 && prev != '-';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Drops ":80", the port browsers leave out of both Host and Origin.
std::string without_default_port(std::string s) {
    if (s.size() > 3 && s.ends_with(":80")) s.resize(s.size() - 3);
    return s;
}

}  // namespace

bool split_host(std::string_view header, std::string &host, bool &literal) {
    literal = false;
    if (header.empty()) return false;
    if (header.front() == '[') {
        const std::size_t close = header.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view rest = header.substr(close + 1);
        // Anything after ']' must be ':' and a valid port, so "[::1]x" and "[::1]:" give false.
        if (!rest.empty() && (rest.front() != ':' || !valid_port(rest.substr(1)))) return false;
        host = lowered(header.substr(1, close - 1));
        // A zone ("%eth0") names an interface of the sender, never this host.
        if (!is_ipv6(host)) return false;
        literal = true;
        return true;
    }
    std::string_view name = header;
    // The last ':' splits off the port. An unbracketed IPv6 address such as "::1" therefore leaves
    // ":" as the name, which fails both checks below.
    if (const std::size_t colon = header.rfind(':'); colon != std::string_view::npos) {
        if (!valid_port(header.substr(colon + 1))) return false;
        name = header.substr(0, colon);
    }
    // Example: "Gateway.LOCAL.:8080" gives host "gateway.local" with literal false.
    if (name.ends_with('.')) name.remove_suffix(1);
    host = lowered(name);
    if (is_ipv4(host)) {
        literal = true;
        return true;
    }
    return is_host_name(host);
}

bool parse_host_list(std::string_view text, std::vector<std::string> &names, std::string &error) {
    names.clear();
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t end = text.find_first_of(", \t", i);
        const std::string_view item = text.substr(i, end == std::string_view::npos ? end : end - i);
        i = end == std::string_view::npos ? text.size() : end + 1;
        // Runs of separators, as in "a, b", give empty items, which are skipped.
        if (item.empty()) continue;
        std::string host = lowered(item);
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
            // Clearing makes a bracketed entry that is not IPv6 fail every check below, so it
            // reaches the error.
            if (!is_ipv6(host)) host.clear();
        } else if (host.ends_with('.')) {
            host.pop_back();
        }
        if (!is_ipv6(host) && !is_ipv4(host) && !is_host_name(host)) {
            error = "VELNA_WEB_HOSTS: \"" + std::string(item) +
                    "\" is not a host name or an IP address (list them separated by commas)";
            return false;
        }
        // Entries are kept lowered, unbracketed and without a trailing dot, the same form
        // split_host gives for a Host header.
        names.push_back(host);
    }
    if (names.empty()) {
        error = "VELNA_WEB_HOSTS: give at least one host name, or leave the setting unset";
        return false;
    }
    return true;
}

std::vector<std::string> default_host_names() {
    std::vector<std::string> names{"localhost"};
    std::array<char, 256> buf{};
    // Passing size()-1 into a zeroed buffer keeps a final NUL even when the name is cut short.
    if (gethostname(buf.data(), buf.size() - 1) == 0) {
        const std::string name = lowered(buf.data());
        // A name that fails the DNS check, such as one containing '_', adds nothing, which leaves
        // only localhost.
        if (is_host_name(name) && name != "localhost") {
            names.push_back(name);
            names.push_back(name + ".local");
        }
    }
    return names;
}

bool is_own_address(const std::string &literal) {
    in_addr v4{};
    in6_addr v6{};
    if (has_nul(literal)) return false;
    // The literal's family picks which interface addresses are compared. A literal of neither
    // family gives false.
    const bool want4 = inet_pton(AF_INET, literal.c_str(), &v4) == 1;
    if (!want4 && inet_pton(AF_INET6, literal.c_str(), &v6) != 1) return false;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs *i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        if (want4 && i->ifa_addr->sa_family == AF_INET) {
            const auto *sa = reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
            found = std::memcmp(&sa->sin_addr, &v4, sizeof v4) == 0;
        } else if (!want4 && i->ifa_addr->sa_family == AF_INET6) {
            const auto *sa = reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr);
            found = std::memcmp(&sa->sin6_addr, &v6, sizeof v6) == 0;
        }
    }
    freeifaddrs(list);
    return found;
}

HostPolicy::HostPolicy(std::vector<std::string> names, AddressCheck own)
    : names_(std::move(names)), own_(std::move(own)) {}

bool HostPolicy::allows(std::string_view host_header) const {
    std::string host;
    bool literal = false;
    if (!split_host(host_header, host, literal)) return false;
    // Names compare as exact strings, so "0::1" does not match a listed "::1". Such spellings, and
    // any unlisted literal, are left to own_, which may be empty.
    if (std::find(names_.begin(), names_.end(), host) != names_.end()) return true;
    return literal && own_ && own_(host);
}

bool is_cross_site(std::string_view origin, std::string_view fetch_site,
                   std::string_view host_header) {
    fetch_site = trim(fetch_site);
    // These two values decide on their own; "same-origin" and "none" fall through to the Origin
    // check.
    if (iequals(fetch_site, "cross-site") || iequals(fetch_site, "same-site")) return true;
    origin = trim(origin);
    if (origin.empty()) return false;
    constexpr std::string_view scheme = "http://";
    if (origin.size() <= scheme.size() || !iequals(origin.substr(0, scheme.size()), scheme)) {
        return true;
    }
    return without_default_port(lowered(origin.substr(scheme.size()))) !=
           without_default_port(lowered(trim(host_header)));
}

bool is_json_type(std::string_view content_type) {
    const std::size_t semi = content_type.find(';');
    // With no ';', substr takes the whole value; "Application/JSON ; charset=utf-8" passes.
    return iequals(trim(content_type.substr(0, semi)), "application/json");
}

}  // namespace vweb
