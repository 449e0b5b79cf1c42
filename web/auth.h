// Sign-in to the console: who may use the API, checked on every request after
// the host and site checks (web/guard.h), and the routes that sign in and
// out, set the password and manage API tokens.
//
//   GET  /api/health           open to all: {"status":"ok"}, for monitors
//   GET  /api/session          200 {"auth", "csrf"} for a session (auth false
//                              when sign-in is off); else 401 {"setup"}: whether
//                              the password is still to be set
//   POST /api/session          {"password"}: 200 with the session cookie and
//                              {"csrf"}, 401 wrong, 429 while the address waits
//   POST /api/session/end      ends the session
//   POST /api/password         {"password"} sets the first password (only while
//                              none is set, without a session, and opens one);
//                              {"current", "password"} changes it, which ends
//                              every session and opens a new one for the caller
//   GET  /api/tokens           the API tokens: id, name, created
//   POST /api/tokens           {"name"}: a new token, its secret shown this once
//   POST /api/tokens/revoke    {"id"}
//
// Every other path under /api/ needs a session (the cookie, and on a POST its
// CSRF token in X-CSRF-Token) or an API token (Authorization: Bearer, no CSRF
// token: a page of another site cannot set that header without a preflight,
// which the console refuses). Tokens cannot manage tokens or the password.
// The page's files stay public.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "web/sessions.h"

namespace vweb {

constexpr const char *DEFAULT_PASSWORD_FILE = "/etc/velna/web/password";

struct AuthSettings {
    bool enabled = true;
    std::string password_file = DEFAULT_PASSWORD_FILE;
    // The tokens file sits beside the password file, named "tokens".
    std::string tokens_file;
};

// Reads VELNA_WEB_AUTH ("on" or "off"; unset: on) and VELNA_WEB_PASSWORD_FILE
// (an absolute path; unset: DEFAULT_PASSWORD_FILE), given as the raw values
// (nullptr when unset). False with a message naming the setting.
bool read_auth_settings(const char *auth, const char *password_file, AuthSettings &out,
                        std::string &error);

class Gate {
  public:
    explicit Gate(const AuthSettings &settings);

    bool enabled() const { return enabled_; }
    // The paths whose POSTs the gate answers itself.
    static bool is_own_post_path(std::string_view path);

    // The check of a request that passed the host and site checks: Unhandled
    // to route it, Handled after refusing it (401 or 403, connection closed).
    httplib::Server::HandlerResponse check(const httplib::Request &req, httplib::Response &res);
    // Registers the routes above. The gate must outlive the server.
    void install(httplib::Server &server);

    PasswordFile &password() { return password_; }
    SessionStore &sessions() { return sessions_; }

  private:
    // Ends every session when the password changed, here or on disk.
    void follow_password();
    void open_session(const httplib::Request &req, httplib::Response &res);
    void sign_in(const httplib::Request &req, const httplib::ContentReader &reader,
                 httplib::Response &res);
    void set_password(const httplib::Request &req, const httplib::ContentReader &reader,
                      httplib::Response &res);
    void make_token(const httplib::ContentReader &reader, httplib::Response &res);
    void revoke_token(const httplib::ContentReader &reader, httplib::Response &res);

    bool enabled_;
    PasswordFile password_;
    SessionStore sessions_;
    Throttle throttle_;
    TokenStore tokens_;
    std::mutex seen_mutex_;
    std::uint64_t seen_generation_ = 0;
};

// `velna_web passwd`: reads one line from in and makes it the password.
// Gives the exit status: 0; 2 for a password the console would refuse (too
// short or long, not UTF-8, a control character), nothing changed; 1 when
// the file cannot be written.
int run_passwd(const AuthSettings &settings, std::FILE *in, std::FILE *err);

}  // namespace vweb
