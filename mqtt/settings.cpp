/*
 * Builds the bridge's Settings from the environment and an optional NAME=value file named by
 * VELNA_MQTT_CONFIG. settings_load reads and parses the file, then builds a Lookup in which an
 * environment variable beats the file. It resets s and runs settings_from. settings_from calls
 * read_broker, read_tls and read_topics in that order and stops at the first error. A name that
 * neither source gives leaves the Settings default in place, and base falls back to "velna/" plus
 * the text passed in.
 */
#include "mqtt/settings.h"

#include <cstdlib>
#include <fstream>

namespace vmqtt {
namespace {

// parse_config refuses any name not listed here; known scans the list linearly.
constexpr const char *NAMES[] = {
    "VELNA_MQTT_HOST",      "VELNA_MQTT_PORT",    "VELNA_MQTT_USER", "VELNA_MQTT_PASSWORD_FILE",
    "VELNA_MQTT_CA",        "VELNA_MQTT_CERT",    "VELNA_MQTT_KEY",  "VELNA_MQTT_BASE",
    "VELNA_MQTT_DISCOVERY", "VELNA_MQTT_GATEWAY",
};

bool known(const std::string &name) {
    for (const char *n : NAMES)
        if (name == n) return true;
    return false;
}

// '\r' is trimmed only at the end, so files with CRLF line ends parse.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool read_port(std::string_view text, int &port) {
    // At most five digits keep v small before the range check. Signs and blanks are refused; "0"
    // and "65536" fail, while "08080" gives 8080.
    if (text.empty() || text.size() > 5) return false;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > 65535) return false;
    port = static_cast<int>(v);
    return true;
}

// A host name or address: printable, no blanks, no colon (host:port is split
// at the last colon, and IPv6 literals are not taken).
bool valid_host(std::string_view h) {
    // 253 bytes is the longest accepted. '/' is refused along with blanks, control bytes and ':'.
    if (h.empty() || h.size() > 253) return false;
    for (char c : h)
        if (c <= ' ' || c > '~' || c == ':' || c == '/') return false;
    return true;
}

bool readable_file(const std::string &path) {
    // The file is opened only to test that it can be read, and is closed at once.
    std::ifstream f(path);
    return f.good();
}

bool read_password(const std::string &path, std::string &password, std::string &err) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        err = "VELNA_MQTT_PASSWORD_FILE: cannot read " + path;
        return false;
    }
    // Up to one byte more than the limit is read, so a file of exactly MAX_CONFIG_FILE bytes
    // passes and a longer one is caught.
    std::string text(MAX_CONFIG_FILE + 1, '\0');
    f.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(f.gcount()));
    if (text.size() > MAX_CONFIG_FILE) {
        err = "VELNA_MQTT_PASSWORD_FILE: " + path + " is too long";
        return false;
    }
    // Only the first line counts. Without a '\n', npos makes the whole text the password.
    const size_t nl = text.find('\n');
    password = text.substr(0, nl);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) {
        err = "VELNA_MQTT_PASSWORD_FILE: " + path + " holds no password on its first line";
        return false;
    }
    return true;
}

}  // namespace

bool valid_prefix(std::string_view t) {
    // Refuses empty prefixes, prefixes over MAX_PREFIX and a '/' at either end. The loop also
    // refuses the MQTT wildcards, control bytes and empty levels, so "home/velna" passes and
    // "home//velna" fails.
    if (t.empty() || t.size() > MAX_PREFIX || t.front() == '/' || t.back() == '/') return false;
    char prev = 0;
    for (char c : t) {
        if (c == '+' || c == '#' || c == '\0' || static_cast<unsigned char>(c) < ' ') return false;
        if (c == '/' && prev == '/') return false;
        prev = c;
    }
    return true;
}

bool parse_config(std::string_view text, std::vector<std::pair<std::string, std::string>> &out,
                  std::string &err) {
    out.clear();
    // Every line is counted, blank and comment lines included, so error numbers match the file.
    int line_no = 0;
    while (!text.empty()) {
        ++line_no;
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without '\n' is taken whole and ends the loop.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        // The split is at the first '=', so a value may itself hold '='. "NAME=" gives an empty
        // value.
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            err = "line " + std::to_string(line_no) + ": not NAME=value";
            return false;
        }
        std::string name(trim(line.substr(0, eq)));
        std::string value(trim(line.substr(eq + 1)));
        if (!known(name)) {
            err = "line " + std::to_string(line_no) + ": unknown setting " + name;
            return false;
        }
        // A name given twice is an error, not an override.
        for (const auto &p : out) {
            if (p.first == name) {
                err = "line " + std::to_string(line_no) + ": " + name + " given twice";
                return false;
            }
        }
        out.emplace_back(std::move(name), std::move(value));
    }
    return true;
}

namespace {

bool read_broker(const Lookup &get, Settings &s, std::string &err) {
    // Each setting changes s only when the lookup returns it.
    if (const char *v = get("VELNA_MQTT_HOST")) {
        if (!valid_host(v)) {
            err = "VELNA_MQTT_HOST must be a host name or an IPv4 address";
            return false;
        }
        s.host = v;
    }
    if (const char *v = get("VELNA_MQTT_PORT"); v && !read_port(v, s.port)) {
        err = "VELNA_MQTT_PORT must be a port number 1 to 65535";
        return false;
    }
    if (const char *v = get("VELNA_MQTT_USER")) {
        if (!*v) {
            err = "VELNA_MQTT_USER must not be empty";
            return false;
        }
        s.user = v;
    }
    // The user must already be set when the password file is read, because of the check that
    // follows.
    if (const char *v = get("VELNA_MQTT_PASSWORD_FILE")) {
        if (s.user.empty()) {
            err = "VELNA_MQTT_PASSWORD_FILE needs VELNA_MQTT_USER";
            return false;
        }
        if (!read_password(v, s.password, err)) return false;
        // has_password records that a file was given, separately from its text.
        s.has_password = true;
    }
    return true;
}

bool read_tls(const Lookup &get, Settings &s, std::string &err) {
    struct FileSetting {
        const char *name;
        std::string *dst;
    };
    for (const FileSetting &f :
         {FileSetting{"VELNA_MQTT_CA", &s.ca}, FileSetting{"VELNA_MQTT_CERT", &s.cert},
          FileSetting{"VELNA_MQTT_KEY", &s.key}}) {
        const char *v = get(f.name);
        if (!v) continue;
        // An empty path, or one that cannot be opened, is refused.
        if (!*v || !readable_file(v)) {
            err = std::string(f.name) + ": cannot read the file \"" + v + "\"";
            return false;
        }
        *f.dst = v;
    }
    // A certificate needs its key, and the reverse; a CA alone is allowed.
    if (s.cert.empty() != s.key.empty()) {
        err = "VELNA_MQTT_CERT and VELNA_MQTT_KEY go together";
        return false;
    }
    if (!s.cert.empty() && s.ca.empty()) {
        err = "VELNA_MQTT_CERT needs VELNA_MQTT_CA (TLS)";
        return false;
    }
    return true;
}

bool read_topics(const Lookup &get, Settings &s, std::string &err) {
    for (auto [name, dst] : {std::pair<const char *, std::string *>{"VELNA_MQTT_BASE", &s.base},
                             {"VELNA_MQTT_DISCOVERY", &s.discovery}}) {
        const char *v = get(name);
        if (!v) continue;
        if (!valid_prefix(v)) {
            err = std::string(name) + " must be a topic without wildcards or empty levels";
            return false;
        }
        *dst = v;
    }
    if (const char *v = get("VELNA_MQTT_GATEWAY")) {
        std::string_view t(v);
        const size_t colon = t.rfind(':');
        // The host is checked first, and read_port writes gateway_port only on success, so a
        // failed value leaves the port as it was.
        if (colon == std::string_view::npos || !valid_host(t.substr(0, colon)) ||
            !read_port(t.substr(colon + 1), s.gateway_port)) {
            err = "VELNA_MQTT_GATEWAY must be host:port";
            return false;
        }
        s.gateway_host = std::string(t.substr(0, colon));
    }
    return true;
}

}  // namespace

bool settings_from(const Lookup &get, Settings &s, std::string &err) {
    // On failure, s keeps whatever the earlier groups already stored.
    return read_broker(get, s, err) && read_tls(get, s, err) && read_topics(get, s, err);
}

bool settings_load(const char *mac_text, Settings &s, std::string &err) {
    std::vector<std::pair<std::string, std::string>> file_values;
    if (const char *path = getenv("VELNA_MQTT_CONFIG")) {
        std::ifstream f(path, std::ios::binary);
        // An empty path and an unreadable file are both refused.
        if (!*path || !f) {
            err = std::string("VELNA_MQTT_CONFIG: cannot read \"") + path + "\"";
            return false;
        }
        // The same one-byte-over read as for the password detects a file that is too long.
        std::string text(MAX_CONFIG_FILE + 1, '\0');
        f.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<size_t>(f.gcount()));
        if (text.size() > MAX_CONFIG_FILE) {
            err = std::string("VELNA_MQTT_CONFIG: ") + path + " is too long";
            return false;
        }
        std::string why;
        if (!parse_config(text, file_values, why)) {
            err = std::string(path) + ": " + why;
            return false;
        }
    }
    // The environment wins over the file.
    const Lookup get = [&file_values](const char *name) -> const char * {
        // getenv returns non-null for a variable that is set but empty. So VELNA_MQTT_USER="" in
        // the environment hides the file's value and then fails as empty.
        if (const char *v = getenv(name)) return v;
        for (const auto &p : file_values)
            if (p.first == name) return p.second.c_str();
        return nullptr;
    };
    // s is reset so that nothing from an earlier call or from the caller remains.
    s = Settings{};
    if (!settings_from(get, s, err)) return false;
    // base falls back to this only when neither source named one.
    if (s.base.empty()) s.base = std::string("velna/") + mac_text;
    return true;
}

}  // namespace vmqtt
