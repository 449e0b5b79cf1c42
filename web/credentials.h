// Reading the credentials a request carries: the session cookie and an API
// token in Authorization. Pure functions on header values as they arrive,
// so that nothing else ever sees a malformed credential.
#pragma once

#include <string>
#include <string_view>

namespace vweb {

// The session cookie's name, and the prefix that marks an API token.
constexpr std::string_view SESSION_COOKIE = "velna_session";
constexpr std::string_view API_TOKEN_PREFIX = "vt_";
// A credential's secret: 32 random bytes, written as 64 lower-case hex digits.
constexpr std::size_t SECRET_BYTES = 32;
constexpr std::size_t SECRET_HEX = SECRET_BYTES * 2;

// Whether text is exactly SECRET_HEX lower-case hex digits.
bool is_secret_hex(std::string_view text);

// The session token of a Cookie header ("a=1; velna_session=<hex>; b=2"):
// the value of the first cookie of that name, or "" when there is none or
// its value is not a well-formed secret. Blanks around pairs are ignored;
// quoted values are not used by this server and are refused.
std::string session_from_cookie(std::string_view cookie_header);

// The API token of an Authorization header ("Bearer vt_<hex>", the scheme in
// any letter case, blanks around the credential ignored), or "" for any
// other scheme or a credential that is not a well-formed token.
std::string token_from_authorization(std::string_view header);

// Whether a token name is fit to store and show: 1 to 40 bytes of printable
// ASCII, not starting or ending with a blank.
bool valid_token_name(std::string_view name);

}  // namespace vweb
