// The web console's checks on request headers, on arbitrary header values:
// Host (split and matched against the gateway's names and addresses),
// Origin and Sec-Fetch-Site, Content-Type, and the VELNA_WEB_HOSTS list.
// The input is five fields separated by newlines, in that order.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "web/guard.h"

namespace {

std::string_view next_field(std::string_view &rest) {
    const std::size_t nl = rest.find('\n');
    const std::string_view field = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    return field;
}

bool plain_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    const std::string_view host_header = next_field(rest);
    const std::string_view origin = next_field(rest);
    const std::string_view fetch_site = next_field(rest);
    const std::string_view content_type = next_field(rest);
    const std::string_view host_list = next_field(rest);

    std::string host;
    bool literal = false;
    const bool split = vweb::split_host(host_header, host, literal);
    if (split) {
        // What comes out is a lower-case name or an address, never more.
        if (host.empty()) fuzz_fail("split_host gave an empty host");
        for (const char c : host) {
            if (!plain_host_char(c)) fuzz_fail("split_host let through a byte of no host");
        }
    }

    std::vector<std::string> names;
    std::string error;
    if (vweb::parse_host_list(host_list, names, error)) {
        if (names.empty()) fuzz_fail("host list accepted without a name");
        for (const std::string &n : names) {
            for (const char c : n) {
                if (!plain_host_char(c)) fuzz_fail("host list kept a byte of no host");
            }
        }
    } else if (error.empty()) {
        fuzz_fail("host list refused without a message");
    }

    // No own addresses: only the listed names may pass, and only hosts that
    // split cleanly.
    const vweb::HostPolicy policy(names, [](const std::string &) { return false; });
    if (policy.allows(host_header)) {
        if (!split) fuzz_fail("a Host that does not split was allowed");
        bool listed = false;
        for (const std::string &n : names) listed = listed || n == host;
        if (!listed) fuzz_fail("a Host that is not listed was allowed");
    }

    const bool cross = vweb::is_cross_site(origin, fetch_site, host_header);
    if (origin.empty() && fetch_site.empty() && cross) fuzz_fail("no site headers, yet cross-site");
    if (fetch_site == "cross-site" && !cross) fuzz_fail("cross-site fetch taken as same-site");
    // A page of the console's own origin is never refused as foreign.
    if (split && !literal && host_header.find_first_of(" \t") == std::string_view::npos &&
        vweb::is_cross_site("http://" + std::string(host_header), "", host_header)) {
        fuzz_fail("the console's own origin taken as another site");
    }

    const bool json = vweb::is_json_type(content_type);
    if (json && content_type.find("application/json") == std::string_view::npos &&
        content_type.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string_view::npos) {
        fuzz_fail("a type without application/json taken as JSON");
    }
    return 0;
}
