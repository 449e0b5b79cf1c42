/*
 * Guards the console's HTTP API with a password, cookie sessions with a CSRF token, and bearer
 * tokens for scripts. read_auth_settings turns two optional settings strings into an AuthSettings,
 * from which a Gate is built; install registers the sign-in, password and token routes, and check
 * runs ahead of routing to pass or refuse each /api/ request. Sign-in and password changes verify
 * through PasswordFile behind a per-address Throttle, then open a session that sets the cookie and
 * returns its CSRF token. The Gate remembers the password file's generation, and whenever it
 * changes, every session ends. run_passwd sets the same file from a stream, outside the server.
 */
#include "web/auth.h"

#include <sodium.h>

#include <array>
#include <nlohmann/json.hpp>

#include "web/console.h"
#include "web/credentials.h"
#include "web/guard.h"
#include "web/serve.h"

namespace vweb {
namespace {

using nlohmann::json;
using R = httplib::Server::HandlerResponse;

// Only a POST must carry this header, and only once, holding the CSRF token that the session
// returned on sign-in.
constexpr std::string_view CSRF_HEADER = "X-CSRF-Token";
// The cookie's Max-Age is the store's session lifetime in whole seconds, so the browser drops the
// cookie about when the server stops honouring it.
constexpr long long COOKIE_MAX_AGE_S =
    std::chrono::duration_cast<std::chrono::seconds>(SessionStore::LIFETIME).count();

// Paths a token may not use: a script's token must not mint more tokens nor
// lock the owner out.
bool session_only(std::string_view path) {
    // Each of these paths is also in Gate::is_own_post_path.
    return path == "/api/password" || path == "/api/tokens" || path == "/api/tokens/revoke";
}

// Sends the error, closes the connection after the reply, and returns Handled so the request never
// reaches its route.
R refuse(httplib::Response &res, int status, const json &body) {
    send_json(res, status, body);
    close_after_reply(res);
    return R::Handled;
}

// A text field; "" when absent, false when it is there but not text.
bool text_field(const json &body, const char *key, std::string &out) {
    // Absent and null both give "" and true, so {} and {"password": null} are read as an empty
    // password, while {"password": 5} returns false and the caller answers 400.
    out.clear();
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

std::string session_token(const httplib::Request &req) {
    return session_from_cookie(req.get_header_value("Cookie"));
}

void set_cookie(httplib::Response &res, const std::string &token) {
    res.set_header("Set-Cookie", std::string(SESSION_COOKIE) + "=" + token +
                                     "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                                     std::to_string(COOKIE_MAX_AGE_S));
}

void clear_cookie(httplib::Response &res) {
    res.set_header("Set-Cookie",
                   std::string(SESSION_COOKIE) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
}

// Only the lengths are compared openly; equal-length contents go through sodium_memcmp, whose time
// does not depend on where they differ. An empty value never matches, so a session whose CSRF
// token is empty can't pass with a missing header.
bool same_secret(const std::string &a, const std::string &b) {
    return a.size() == b.size() && !a.empty() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A password must never reach a log line, nor anything the client chose.
void log_line(const char *fmt, const std::string &who, int n = 0) {
    (void)std::fprintf(stderr, fmt, who.c_str(), n);
}

// Takes a guess of a password from addr (see Throttle::guess); answers a
// throttled address, false when it may try.
bool throttled(Throttle &throttle, const std::string &addr, httplib::Response &res, int &failures) {
    // failures comes back from guess and is only used for the "in a row" count in the log.
    long wait_s = 0;
    if (throttle.guess(addr, SteadyClock::now(), wait_s, failures)) return false;
    res.set_header("Retry-After", std::to_string(wait_s));
    send_json(res, 429,
              json{{"error", "Too many wrong passwords: wait " + std::to_string(wait_s) + " s."},
                   {"retry_after", wait_s}});
    return true;
}

// Keeps everything up to and including the last slash: "/var/lib/velna/password" gives
// "/var/lib/velna/tokens". With no slash, rfind gives npos, npos + 1 wraps to 0, and the result is
// just "tokens".
std::string tokens_beside(const std::string &password_file) {
    const std::size_t slash = password_file.rfind('/');
    return password_file.substr(0, slash + 1) + "tokens";
}

}  // namespace

bool read_auth_settings(const char *auth, const char *password_file, AuthSettings &out,
                        std::string &error) {
    // Resetting first means a null auth keeps AuthSettings' default for enabled and a null path
    // keeps its default password_file.
    out = AuthSettings{};
    if (auth) {
        const std::string_view v(auth);
        if (v == "off") {
            out.enabled = false;
        } else if (v != "on") {
            error = "VELNA_WEB_AUTH must be on or off";
            return false;
        }
    }
    if (password_file) {
        const std::string_view p(password_file);
        // Refuses a relative path, one naming a directory, one longer than 4000 bytes, or one with
        // a newline.
        if (!p.starts_with('/') || p.ends_with('/') || p.size() > 4000 ||
            p.find('\n') != std::string_view::npos) {
            error = "VELNA_WEB_PASSWORD_FILE must be an absolute path of a file";
            return false;
        }
        out.password_file = std::string(p);
    }
    // The tokens file is always derived here, never given on its own.
    out.tokens_file = tokens_beside(out.password_file);
    return true;
}

// An empty tokens_file in the settings falls back to the file beside the password file, as
// read_auth_settings derives it.
Gate::Gate(const AuthSettings &settings)
    : enabled_(settings.enabled),
      password_(settings.password_file),
      tokens_(settings.tokens_file.empty() ? tokens_beside(settings.password_file)
                                           : settings.tokens_file) {
    // Reads the current generation up front, so the first follow_password ends sessions only if
    // the file changes after start.
    password_.state(&seen_generation_);
}

bool Gate::is_own_post_path(std::string_view path) {
    return path == "/api/session" || path == "/api/session/end" || path == "/api/password" ||
           path == "/api/tokens" || path == "/api/tokens/revoke";
}

// The generation is read outside the lock, and the lock keeps two requests from both ending all
// sessions for one change. Running this before any session is used means a password set elsewhere,
// for example by run_passwd, ends old sessions on the next request.
void Gate::follow_password() {
    std::uint64_t generation = 0;
    password_.state(&generation);
    std::lock_guard<std::mutex> lock(seen_mutex_);
    if (generation != seen_generation_) {
        sessions_.end_all();
        seen_generation_ = generation;
    }
}

R Gate::check(const httplib::Request &req, httplib::Response &res) {
    const std::string &path = req.path;
    // Only /api/ paths are guarded; page files and /api/health pass without any credential, and
    // with auth off everything passes.
    if (!enabled_ || !path.starts_with("/api/") || path == "/api/health") return R::Unhandled;
    follow_password();
    const bool post = req.method == "POST";
    // Signing in, and asking whether one is signed in, need no session.
    if (path == "/api/session") return R::Unhandled;
    const PasswordFile::State state = password_.state();
    // Setting the first password needs no session, since none can exist yet; set_password decides
    // again what to require.
    if (path == "/api/password" && post && state == PasswordFile::State::unset) {
        return R::Unhandled;
    }
    if (req.has_header("Authorization")) {
        std::string name;
        // Two or more Authorization headers count as no token, so they are refused with 401 rather
        // than one being picked.
        const std::string token =
            req.get_header_value_count("Authorization") == 1
                ? token_from_authorization(req.get_header_value("Authorization"))
                : std::string();
        if (token.empty() || !tokens_.check(token, name)) {
            res.set_header("WWW-Authenticate", "Bearer");
            return refuse(res, 401, json{{"error", "The API token is not valid."}});
        }
        // A valid token passes anywhere else with no CSRF check, since a bearer header is never
        // sent by the browser on its own.
        if (session_only(path)) {
            return refuse(res, 403,
                          json{{"error", "Tokens and the password are managed signed in."}});
        }
        return R::Unhandled;
    }
    std::string csrf;
    // use also hands back the session's CSRF token. "setup" tells the page whether to offer
    // setting a first password instead of signing in.
    if (!sessions_.use(session_token(req), SteadyClock::now(), csrf)) {
        return refuse(res, 401,
                      json{{"error", "Sign in first."},
                           {"signin", true},
                           {"setup", state == PasswordFile::State::unset}});
    }
    // GET passes with the cookie alone; every POST needs the CSRF header once, matching the
    // session's token.
    if (post) {
        const std::string sent = req.get_header_value_count(std::string(CSRF_HEADER)) == 1
                                     ? req.get_header_value(std::string(CSRF_HEADER))
                                     : std::string();
        if (!same_secret(sent, csrf)) {
            return refuse(res, 403, json{{"error", "The request lacks its CSRF token."}});
        }
    }
    return R::Unhandled;
}

void Gate::open_session(const httplib::Request &, httplib::Response &res) {
    std::string token;
    std::string csrf;
    sessions_.open(SteadyClock::now(), token, csrf);
    set_cookie(res, token);
    send_json(res, 200, json{{"auth", true}, {"csrf", csrf}});
}

void Gate::sign_in(const httplib::Request &req, const httplib::ContentReader &reader,
                   httplib::Response &res) {
    json body;
    // read_body answers the client itself on failure, so returning is enough here.
    if (!read_body(reader, res, body)) return;
    if (!enabled_) {
        send_json(res, 200, json{{"auth", false}});
        return;
    }
    std::string password;
    if (!text_field(body, "password", password)) {
        send_json(res, 400, json{{"error", "The password is text."}});
        return;
    }
    const std::string &addr = req.remote_addr;
    const PasswordFile::State state = password_.state();
    // No throttle guess is spent while there is no password to guess.
    if (state == PasswordFile::State::unset) {
        send_json(res, 401, json{{"error", "Set the password first."}, {"setup", true}});
        return;
    }
    if (state == PasswordFile::State::unreadable) {
        log_line("velna_web: the password file cannot be read; sign-in from %s refused\n", addr);
        send_json(res, 503, json{{"error", "The password file cannot be read."}});
        return;
    }
    int n = 0;
    // The throttle is consulted before verify, so a throttled address can't test a guess at all;
    // only a wrong password counts against the address.
    if (throttled(throttle_, addr, res, n)) return;
    if (!password_.verify(password)) {
        throttle_.wrong(addr, SteadyClock::now());
        log_line("velna_web: sign-in from %s failed: wrong password (%d in a row)\n", addr, n);
        send_json(res, 401, json{{"error", "Wrong password."}, {"setup", false}});
        return;
    }
    throttle_.succeeded(addr);
    // Takes in any generation change before the session opens; otherwise the next check could see
    // the change and end this new session at once.
    follow_password();
    open_session(req, res);
}

void Gate::set_password(const httplib::Request &req, const httplib::ContentReader &reader,
                        httplib::Response &res) {
    json body;
    if (!read_body(reader, res, body)) return;
    std::string current;
    std::string next;
    if (!text_field(body, "current", current) || !text_field(body, "password", next)) {
        send_json(res, 400, json{{"error", "The passwords are text."}});
        return;
    }
    if (const std::string problem = PasswordFile::check_new(next); !problem.empty()) {
        send_json(res, 400, json{{"error", problem}});
        return;
    }
    const std::string &addr = req.remote_addr;
    // check() lets this through without a session only while no password is
    // set; set() checks that again under its lock.
    std::string csrf;
    // A caller reaching here without a session got through check only because the password was
    // unset, so that case is treated as first setup too.
    const bool first = password_.state() == PasswordFile::State::unset ||
                       !sessions_.use(session_token(req), SteadyClock::now(), csrf);
    if (first) {
        // The second argument makes set refuse when a password already exists, which is answered
        // with 409; that happens when another request set it after check let this one pass.
        if (const std::string problem = password_.set(next, true); !problem.empty()) {
            send_json(res, 409, json{{"error", problem}});
            return;
        }
        log_line("velna_web: the console password was set from %s\n", addr);
    } else {
        // A change needs the current password, throttled by address just as sign-in is.
        int n = 0;
        if (throttled(throttle_, addr, res, n)) return;
        if (!password_.verify(current)) {
            throttle_.wrong(addr, SteadyClock::now());
            log_line("velna_web: password change from %s failed: wrong password (%d in a row)\n",
                     addr, n);
            send_json(res, 403, json{{"error", "The current password is wrong."}});
            return;
        }
        throttle_.succeeded(addr);
        if (const std::string problem = password_.set(next); !problem.empty()) {
            send_json(res, 500, json{{"error", problem}});
            return;
        }
        log_line("velna_web: the console password was changed from %s; every session ended\n",
                 addr);
    }
    // Both branches change the generation, so this ends every session, the caller's included,
    // before open_session gives the caller a new one.
    follow_password();
    open_session(req, res);
}

void Gate::install(httplib::Server &server) {
    server.Get("/api/health", [](const httplib::Request &, httplib::Response &res) {
        send_json(res, 200, json{{"status", "ok"}});
    });
    // Answers 200 with the CSRF token while the cookie's session is live, so a reloaded page can
    // recover its token without signing in again.
    server.Get("/api/session", [this](const httplib::Request &req, httplib::Response &res) {
        if (!enabled_) {
            send_json(res, 200, json{{"auth", false}});
            return;
        }
        std::string csrf;
        if (sessions_.use(session_token(req), SteadyClock::now(), csrf)) {
            send_json(res, 200, json{{"auth", true}, {"csrf", csrf}});
            return;
        }
        send_json(res, 401,
                  json{{"error", "Sign in first."},
                       {"signin", true},
                       {"setup", password_.state() == PasswordFile::State::unset}});
    });
    server.Post("/api/session",
                [this](const httplib::Request &req, httplib::Response &res,
                       const httplib::ContentReader &reader) { sign_in(req, reader, res); });
    // check has already required the session and its CSRF header for this POST. Ending a token
    // with no session still clears the cookie and answers ok.
    server.Post("/api/session/end", [this](const httplib::Request &req, httplib::Response &res,
                                           const httplib::ContentReader &reader) {
        json body;
        if (!read_body(reader, res, body)) return;
        sessions_.end(session_token(req));
        clear_cookie(res);
        send_json(res, 200, json{{"ok", true}});
    });
    server.Post("/api/password",
                [this](const httplib::Request &req, httplib::Response &res,
                       const httplib::ContentReader &reader) { set_password(req, reader, res); });
    // The list gives id, name and creation time but never a token's secret.
    server.Get("/api/tokens", [this](const httplib::Request &, httplib::Response &res) {
        json list = json::array();
        for (const TokenStore::Entry &e : tokens_.list()) {
            list.push_back(json{{"id", e.id}, {"name", e.name}, {"created", e.created}});
        }
        send_json(res, 200, json{{"tokens", list}});
    });
    server.Post("/api/tokens",
                [this](const httplib::Request &, httplib::Response &res,
                       const httplib::ContentReader &reader) { make_token(reader, res); });
    server.Post("/api/tokens/revoke",
                [this](const httplib::Request &, httplib::Response &res,
                       const httplib::ContentReader &reader) { revoke_token(reader, res); });
}

void Gate::make_token(const httplib::ContentReader &reader, httplib::Response &res) {
    json body;
    if (!read_body(reader, res, body)) return;
    std::string name;
    std::string error;
    TokenStore::Entry entry;
    std::string secret;
    // A name that isn't text skips create and leaves error empty, which gives "The name is text.";
    // otherwise an empty secret means create failed and its error is sent.
    if (text_field(body, "name", name)) secret = tokens_.create(name, entry, error);
    if (secret.empty()) {
        send_json(res, 400, json{{"error", error.empty() ? "The name is text." : error}});
        return;
    }
    // The secret goes out only in this reply; the token list never shows it.
    send_json(
        res, 200,
        json{
            {"id", entry.id}, {"name", entry.name}, {"created", entry.created}, {"token", secret}});
}

void Gate::revoke_token(const httplib::ContentReader &reader, httplib::Response &res) {
    json body;
    if (!read_body(reader, res, body)) return;
    std::string id;
    std::string error;
    if (!text_field(body, "id", id) || !tokens_.revoke(id, error)) {
        // Only the exact error "No such token." maps to 404; a non-text id leaves error empty and
        // gives 400 with "The id is text.".
        send_json(res, error == "No such token." ? 404 : 400,
                  json{{"error", error.empty() ? "The id is text." : error}});
        return;
    }
    send_json(res, 200, json{{"ok", true}});
}

int run_passwd(const AuthSettings &settings, std::FILE *in, std::FILE *err) {
    std::string line;
    // Reads one line. Reading stops once the line is one character past MAX_LENGTH, so a longer
    // line is cut there and check_new judges what was read.
    for (int c = std::fgetc(in); c != EOF && c != '\n'; c = std::fgetc(in)) {
        if (line.size() > PasswordFile::MAX_LENGTH) break;
        line.push_back(static_cast<char>(c));
    }
    // Drops a trailing carriage return, so a line ending in CRLF gives the same password as one
    // ending in LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A password the console would refuse is refused here too, as bad input.
    if (const std::string problem = PasswordFile::check_new(line); !problem.empty()) {
        (void)std::fprintf(err, "velna_web passwd: %s Nothing was changed.\n", problem.c_str());
        // Exit 2 means the input was refused, 1 means writing the file failed, and 0 means the
        // password was set.
        return 2;
    }
    PasswordFile file(settings.password_file);
    if (const std::string problem = file.set(line); !problem.empty()) {
        (void)std::fprintf(err, "velna_web passwd: %s\n", problem.c_str());
        return 1;
    }
    (void)std::fprintf(err,
                       "velna_web passwd: the console password is set in %s; a running console "
                       "ends its sessions\n",
                       settings.password_file.c_str());
    return 0;
}

}  // namespace vweb
