// The console's reading of credentials on arbitrary header values: the
// Cookie header (the session cookie) and Authorization (an API token). The
// input is the two values separated by the first newline. Whatever is taken
// from them must be exactly a well-formed secret, for nothing else is ever
// hashed or looked up.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "web/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view in(reinterpret_cast<const char *>(data), size);
    const std::size_t nl = in.find('\n');
    const std::string_view cookie = in.substr(0, nl);
    const std::string_view auth =
        nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

    const std::string session = vweb::session_from_cookie(cookie);
    if (!session.empty()) {
        if (!vweb::is_secret_hex(session)) fuzz_fail("a malformed session token was taken");
        if (cookie.find(session) == std::string_view::npos) fuzz_fail("a token not in the header");
    }
    const std::string token = vweb::token_from_authorization(auth);
    if (!token.empty()) {
        if (!token.starts_with(vweb::API_TOKEN_PREFIX) ||
            !vweb::is_secret_hex(std::string_view(token).substr(vweb::API_TOKEN_PREFIX.size()))) {
            fuzz_fail("a malformed API token was taken");
        }
        if (auth.find(token) == std::string_view::npos) fuzz_fail("a token not in the header");
    }
    (void)vweb::valid_token_name(auth);
    return 0;
}
