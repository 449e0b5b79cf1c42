// Who may talk to the console: the checks made on every request's headers
// before it is routed. Pure functions, apart from the lookups of the
// machine's own names and addresses, which are handed in.
//
// A page on any site can make a browser send requests to the gateway: with a
// name it controls that resolves to the gateway (DNS rebinding) it can even
// read the answers. So the console answers only requests that name the
// gateway itself in Host, and changes nothing for a request that a browser
// marks as coming from another site.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vweb {

// Largest body the console reads. The API's bodies are a few hundred bytes.
constexpr std::size_t MAX_BODY = std::size_t{16} * 1024;
// Largest body of the two POSTs that carry code files: an import's codes and
// a backup to restore. A whole library of every device is a few MiB; a larger
// backup is restored with velna_codes.
constexpr std::size_t MAX_BULK_BODY = std::size_t{8} * 1024 * 1024;

// The host part of a Host header: the name, or the address of an IP literal
// without its brackets. Gives false for a header that is not host[:port] or
// [v6-address][:port] (an empty port, a port above 65535, a zone, spaces).
// Names come back in lower case with a trailing dot removed; literal is set
// when the host is an IPv4 or IPv6 address.
bool split_host(std::string_view header, std::string &host, bool &literal);

// Reads VELNA_WEB_HOSTS: names (or address literals) separated by commas or
// spaces. Gives false with a message for an empty list or an entry that is
// not a host name (letters, digits, '-' and '.') or an address literal.
bool parse_host_list(std::string_view text, std::vector<std::string> &names, std::string &error);

// The names a gateway answers to without any setting: localhost, the
// machine's host name, and that name under .local.
std::vector<std::string> default_host_names();

// Whether an address literal (in the form inet_pton reads) is one of this
// machine's interface addresses, looked up afresh at each call, as a board
// on DHCP may change them.
bool is_own_address(const std::string &literal);

class HostPolicy {
  public:
    using AddressCheck = std::function<bool(const std::string &)>;

    // names: lower-case names (or literals) accepted as they are; own: tells
    // whether an address literal belongs to this machine.
    HostPolicy(std::vector<std::string> names, AddressCheck own);

    // Whether a request with this Host header is addressed to the gateway.
    bool allows(std::string_view host_header) const;

  private:
    std::vector<std::string> names_;
    AddressCheck own_;
};

// Whether a request that would change something was sent by a page of
// another site: Sec-Fetch-Site says "cross-site" or "same-site", or Origin is
// present and is not http://<the request's Host> ("null" included). Requests
// without either header (command-line tools, older browsers) pass; the Host
// check and the JSON content type still apply to them.
bool is_cross_site(std::string_view origin, std::string_view fetch_site,
                   std::string_view host_header);

// Whether a Content-Type names application/json, parameters allowed
// ("application/json; charset=utf-8"), in any letter case.
bool is_json_type(std::string_view content_type);

}  // namespace vweb
