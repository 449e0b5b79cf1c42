#include "web/console.h"

#include <httplib.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <semaphore>
#include <string_view>

#include "codes/codedb.h"
#include "codes/codefile.h"
#include "codes/dbwrite.h"
#include "codes/home.h"
#include "codes/ircode.h"
#include "web/assets.h"
#include "web/auth.h"
#include "web/checks.h"
#include "web/codes_api.h"
#include "web/defs.h"
#include "web/guard.h"
#include "web/home_api.h"
#include "web/learn.h"
#include "web/library.h"
#include "web/link.h"
#include "web/replies.h"
#include "web/serve.h"

namespace vweb {
namespace {

using nlohmann::json;

// The paths a POST may go to; a POST to any other is refused before its body
// is read.
constexpr std::array<std::string_view, 7> POST_PATHS = {
    "/api/send",   "/api/capture", "/api/restart", "/api/library",
    "/api/import", "/api/restore", "/api/learn"};
bool is_post_path(std::string_view path) {
    return std::find(POST_PATHS.begin(), POST_PATHS.end(), path) != POST_PATHS.end() ||
           std::find(std::begin(HOME_POST_PATHS), std::end(HOME_POST_PATHS), path) !=
               std::end(HOME_POST_PATHS);
}

// The most a POST to path may carry: code files go to three of them.
std::size_t body_limit(std::string_view path) {
    return path == "/api/import" || path == "/api/restore" || path == "/api/import/preview"
               ? MAX_BULK_BODY
               : MAX_BODY;
}

}  // namespace

// Texts from the daemon and the data files are not guaranteed to be UTF-8;
// invalid bytes are replaced rather than failing the whole answer.
void send_json(httplib::Response &res, int status, const json &body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void send_error(httplib::Response &res, int status, const std::string &message) {
    send_json(res, status, json{{"error", message}});
}

namespace {

// Answers a failed exchange with the daemon; false when there was none.
bool link_failed(httplib::Response &res, LinkResult r) {
    switch (r) {
        case LinkResult::ok:
            return false;
        case LinkResult::unreachable:
            send_json(res, 503, json{{"error", "Gateway unreachable."}, {"reachable", false}});
            return true;
        case LinkResult::not_responding:
            send_json(
                res, 503,
                json{{"error", "Gateway unreachable: it does not answer."}, {"reachable", false}});
            return true;
        case LinkResult::bad_reply:
            send_error(res, 502, "The gateway gave an unexpected reply.");
            return true;
    }
    return true;
}

// Whether a header's value is this one word, in any letter case.
bool is_token(std::string_view value, std::string_view word) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.size() != word.size()) return false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(value[i])) != word[i]) return false;
    }
    return true;
}

const char *state_name(LinkState s) {
    switch (s) {
        case LinkState::ready:
            return "ready";
        case LinkState::probing:
            return "connecting";
        case LinkState::down:
            break;
    }
    return "down";
}

// Refuses a request and ends its connection.
httplib::Server::HandlerResponse refuse(httplib::Response &res, int status,
                                        const std::string &message) {
    send_error(res, status, message);
    close_after_reply(res);
    return httplib::Server::HandlerResponse::Handled;
}

// Content-Length as a number; false when it is not all digits.
bool content_length(const httplib::Request &req, std::size_t &length) {
    length = 0;
    if (!req.has_header("Content-Length")) return true;
    if (req.get_header_value_count("Content-Length") != 1) return false;
    const std::string text = req.get_header_value("Content-Length");
    if (text.empty() || text.size() > 18) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    return true;
}

// The checks every request passes before it is routed; see console.h.
httplib::Server::HandlerResponse check_request(const HostPolicy &hosts, const httplib::Request &req,
                                               httplib::Response &res) {
    using R = httplib::Server::HandlerResponse;
    if (req.get_header_value_count("Host") != 1) {
        return refuse(res, 400, "The request must name its host once.");
    }
    const std::string host = req.get_header_value("Host");
    if (!hosts.allows(host)) {
        return refuse(res, 421, "This console answers only requests addressed to the gateway.");
    }
    std::size_t length = 0;
    if (!content_length(req, length)) return refuse(res, 400, "Bad Content-Length.");
    const bool has_body = length > 0 || req.has_header("Transfer-Encoding");
    if (req.method == "GET" || req.method == "HEAD") {
        // httplib would not read such a body, and would take it for the next request.
        if (has_body) return refuse(res, 400, "A GET request has no body.");
        return R::Unhandled;
    }
    if (req.method != "POST") return refuse(res, 405, "Method not allowed.");
    if (is_cross_site(req.get_header_value("Origin"), req.get_header_value("Sec-Fetch-Site"),
                      host)) {
        return refuse(res, 403, "Requests from other sites are refused.");
    }
    if (!is_post_path(req.path) && !Gate::is_own_post_path(req.path) &&
        !is_code_post_path(req.path)) {
        return refuse(res, 404, "Not found.");
    }
    if (!is_json_type(req.get_header_value("Content-Type"))) {
        return refuse(res, 415, "Send the request as application/json.");
    }
    if (req.has_header("Transfer-Encoding")) {
        const std::string te = req.get_header_value("Transfer-Encoding");
        if (req.get_header_value_count("Transfer-Encoding") != 1 || !is_token(te, "chunked") ||
            req.has_header("Content-Length")) {
            return refuse(res, 400, "Send the body plainly or chunked.");
        }
    }
    if (req.has_header("Content-Encoding") &&
        !is_token(req.get_header_value("Content-Encoding"), "identity")) {
        return refuse(res, 415, "Send the body unencoded.");
    }
    if (length > body_limit(req.path)) return refuse(res, 413, "The request is too large.");
    return R::Unhandled;
}

// The checks above, then the gate's; a file of codes, larger than any other
// request, gets its own budget (with room for the headers) once everything
// else about it passed.
httplib::Server::HandlerResponse admit(const HostPolicy &hosts, Gate &gate,
                                       const httplib::Request &req, httplib::Response &res) {
    auto checked = check_request(hosts, req, res);
    if (checked == httplib::Server::HandlerResponse::Unhandled) checked = gate.check(req, res);
    if (checked == httplib::Server::HandlerResponse::Unhandled && body_limit(req.path) > MAX_BODY) {
        allow_request_bytes(body_limit(req.path) + MAX_BODY);
    }
    return checked;
}

// A field that must be a string when present; absent gives the fallback.
bool string_field(const json &body, const char *key, const std::string &fallback,
                  std::string &out) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) {
        out = fallback;
        return true;
    }
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// The repeat count may come as a number or as text; either way it is checked
// as text, so 2.5 or "2\r" fail the same check.
bool repeat_field(const json &body, std::string &out) {
    const auto it = body.find("repeat");
    if (it == body.end() || it->is_null()) {
        out.assign(1, '1');
        return true;
    }
    if (it->is_number_integer()) {
        out = std::to_string(it->get<long long>());
        return true;
    }
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

json names_json(const std::vector<CodeName> &names) {
    json list = json::array();
    for (const CodeName &c : names) {
        list.push_back(json{{"name", c.name}, {"number", c.number}, {"sendable", c.sendable}});
    }
    return list;
}

json capture_json(const CaptureState &c) {
    return json{{"seq", c.seq},
                {"armed", c.armed},
                {"armed_seq", c.armed_seq},
                {"line", c.line},
                {"pronto", capture_pronto(c.line)},
                {"decoded", c.line.empty() ? json(nullptr) : decoded_json(capture_pronto(c.line))}};
}

// The iTach dialect, from the setting the console shares with the gateway
// (both services read the same environment file); the gateway refuses any
// other value at its start, so the console names it as not valid.
std::string itach_dialect() {
    const char *v = std::getenv("VELNA_ITACH_DIALECT");
    if (v == nullptr || std::string_view(v) == "gateway") return "gateway";
    return std::string_view(v) == "unit" ? "unit" : "not valid";
}

void handle_status(DaemonLink &link, httplib::Response &res) {
    // The cloud agent query behind the status query also marks where the
    // transceivers' lines end.
    const Reply ver = link.command("QSTATVER", ReplyPlan{"QSTATVER", 1, "QSTATZK", "QSTATZK", 1});
    if (link_failed(res, ver.result)) return;
    json list = json::array();
    const std::vector<std::string> status_lines(ver.lines.begin() + 1, ver.lines.end());
    for (const Transceiver &t : parse_status_lines(status_lines)) {
        list.push_back(json{{"version", t.version}, {"id", t.id}});
    }
    const int cloud = parse_statzk(ver.then_lines.front());
    send_json(res, 200,
              json{{"reachable", true},
                   {"version", ver.lines.front()},
                   {"transceivers", list},
                   {"cloud", cloud < 0 ? json(nullptr) : json(cloud == 1)},
                   {"itach_dialect", itach_dialect()}});
}

bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Why the daemon would send nothing for a code by number or name, or empty
// when its lookups find the code. The daemon acknowledges a code it does not
// hold all the same, so the console reads the files first: a send it reports
// as done is one that goes out. Without a device every transceiver looks its
// own code up, so one that holds it is enough.
std::string missing_code(const LibraryPaths &files, const std::string &kind,
                         const std::string &value, const std::string &device) {
    std::string number_text = value;
    if (kind == "name") {
        // The daemon tries the sources before the sinks.
        int number = -1;
        for (const std::string *path : {&files.source_defs, &files.sink_defs}) {
            bool ok = false;
            for (const CodeName &c : read_code_names(*path, ok)) {
                if (number < 0 && same_text(c.name, value)) number = c.number;
            }
        }
        if (number <= 0) return "no code named " + value;
        number_text = std::to_string(number);
    }
    const int number = std::stoi(number_text);
    const TxListing listing = tx_listing(files.tx_codes);
    for (const TxViewDevice &d : listing.view->devices) {
        if (!device.empty() && !same_text(d.id, device)) continue;
        for (const TxViewCode &c : d.codes) {
            if (c.number == number) return {};
        }
    }
    std::string what = "no code " + std::to_string(number);
    if (kind == "name") what += " (named " + value + ")";
    return device.empty() ? what + " on any transceiver" : what + " on " + device;
}

void handle_send(DaemonLink &link, const LibraryPaths &files, const httplib::ContentReader &reader,
                 httplib::Response &res) {
    json body;
    if (!read_body(reader, res, body)) return;
    std::string kind, value, device, repeat;
    if (!string_field(body, "kind", "", kind) || !string_field(body, "value", "", value) ||
        !string_field(body, "device", "", device) || !repeat_field(body, repeat)) {
        send_error(res, 400, "The fields kind, value, device and repeat are text.");
        return;
    }
    Checked built;
    if (kind == "number") {
        built = build_code_command(value, device, repeat);
    } else if (kind == "name") {
        built = build_name_command(value, device, repeat);
    } else if (kind == "pronto") {
        built = build_pronto_command(value, device, repeat);
    } else {
        send_error(res, 400, "Choose how to send: by number, by name or as Pronto text.");
        return;
    }
    if (!built.ok()) {
        send_error(res, 400, built.error);
        return;
    }
    if (kind != "pronto") {
        const std::string missing = missing_code(files, kind, value, device);
        if (!missing.empty()) {
            send_json(res, 404, json{{"error", missing}});
            return;
        }
    }
    // The daemon echoes every send command except SIRPULSE, which it answers
    // with its bare command word.
    const std::string echo = kind == "pronto" ? std::string("QSIRPULSE") : built.value;
    const Reply r = link.command(built.value, expect(echo));
    if (link_failed(res, r.result)) return;
    send_json(res, 200, json{{"ok", true}, {"command", built.value}});
}

// A code number: a JSON integer, or text of decimal digits.
bool number_field(const json &body, const char *key, int &out) {
    const auto it = body.find(key);
    if (it == body.end()) return false;
    if (it->is_number_integer()) {
        const long long v = it->get<long long>();
        if (v < -1 || v > 100000) return false;
        out = static_cast<int>(v);
        return true;
    }
    if (!it->is_string()) return false;
    const std::string text = it->get<std::string>();
    if (text.empty() || text.size() > 5) return false;
    out = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

// Whether the field key is there and true.
bool flag_field(const json &body, const char *key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_boolean() && it->get<bool>();
}

// Answers 409 with the first free number when transceiver device already
// holds code number: a save replaces a code only when asked to.
bool refuse_taken(const LibraryPaths &files, const std::string &device, int number,
                  httplib::Response &res) {
    const TxListing listing = tx_listing(files.tx_codes);
    std::vector<bool> held(DB_NUMBER_MAX + 1, false);
    for (const TxViewDevice &d : listing.view->devices) {
        if (!same_text(d.id, device)) continue;
        for (const TxViewCode &c : d.codes) {
            if (c.number >= 0 && c.number <= DB_NUMBER_MAX)
                held[static_cast<size_t>(c.number)] = true;
        }
    }
    if (number < 0 || number > DB_NUMBER_MAX || !held[static_cast<size_t>(number)]) return false;
    json free = nullptr;
    for (int n = 1; n <= DB_NUMBER_MAX; ++n) {
        if (!held[static_cast<size_t>(n)]) {
            free = n;
            break;
        }
    }
    std::string error = "Code " + std::to_string(number) + " of " + device + " exists.";
    if (!free.is_null())
        error += " The first free number is " + std::to_string(free.get<int>()) + ".";
    send_json(res, 409,
              json{{"error", error}, {"conflict", false}, {"taken", true}, {"free", free}});
    return true;
}

// Deletes a code and then every name, source or sink, of its number. Names
// are shared by all transceivers, so the page asks before sending this. A
// name left behind would send whatever code later takes the number. Each
// step is its own safe write; when one fails, the answer says what was done.
void delete_code_and_names(const LibraryPaths &files, const std::string &version,
                           const std::string &device, int number, httplib::Response &res) {
    LibraryResult r = delete_code(files, version, device, number);
    if (r.status != 200) {
        send_json(res, r.status, json{{"error", r.error}, {"conflict", r.status == 409}});
        return;
    }
    json deleted = json::array();
    for (const bool sink : {false, true}) {
        bool ok = false;
        for (const CodeName &n : read_code_names(sink ? files.sink_defs : files.source_defs, ok)) {
            if (n.number != number) continue;
            const LibraryResult d = delete_name(files, r.version, sink, n.name);
            if (d.status != 200) {
                send_json(
                    res, 500,
                    json{{"error", "Deleted code " + std::to_string(number) + " of " + device +
                                       ", but not the name " + n.name + ": " + d.error},
                         {"conflict", false},
                         {"deleted_names", deleted}});
                return;
            }
            r.version = d.version;
            deleted.push_back(json{{"name", n.name}, {"kind", sink ? "sink" : "source"}});
        }
    }
    send_json(res, 200, json{{"ok", true}, {"version", r.version}, {"deleted_names", deleted}});
}

// save_code and delete_code of handle_library; false once answered.
bool code_change(const LibraryPaths &files, const json &body, const std::string &version,
                 const std::string &device, const std::string &data, LibraryResult &r,
                 httplib::Response &res) {
    int number = -1;
    if (!number_field(body, "number", number)) {
        send_error(res, 400, "The code number must be 0 to 999.");
        return false;
    }
    if (body["action"] == "delete_code") {
        if (flag_field(body, "names")) {
            delete_code_and_names(files, version, device, number, res);
            return false;
        }
        r = delete_code(files, version, device, number);
        return true;
    }
    int type = -1;
    if (!number_field(body, "type", type)) {
        send_error(res, 400, "A code is IR (type 0) or a network action (type 2).");
        return false;
    }
    if (!flag_field(body, "replace") && refuse_taken(files, device, number, res)) return false;
    r = save_code(files, version, device, number, type, data);
    return true;
}

// {"action", "version", ...}: see the actions below. Answers 200 with the
// files' new version, 400, 409 (changed since the version given) or 500.
void handle_library(const LibraryPaths &files, const json &body, httplib::Response &res) {
    std::string action, version, device, data, kind, name, new_name;
    if (!string_field(body, "action", "", action) || !string_field(body, "version", "", version) ||
        !string_field(body, "device", "", device) || !string_field(body, "data", "", data) ||
        !string_field(body, "kind", "", kind) || !string_field(body, "name", "", name) ||
        !string_field(body, "new_name", "", new_name)) {
        send_error(res, 400, "The fields of a change are text.");
        return;
    }
    if (version.empty()) {
        send_error(res, 400, "Reload the page before making changes.");
        return;
    }
    const bool sink = kind == "sink";
    const bool names_kind = kind == "source" || kind == "sink";
    int number = -1;
    LibraryResult r;
    if (action == "save_code" || action == "delete_code") {
        if (!code_change(files, body, version, device, data, r, res)) return;
    } else if (names_kind && action == "add_name") {
        if (!number_field(body, "number", number)) {
            send_error(res, 400, "The code number must be 0 to 999.");
            return;
        }
        r = add_name(files, version, sink, number, name);
    } else if (names_kind && action == "rename_name") {
        r = rename_name(files, version, sink, name, new_name);
    } else if (names_kind && action == "delete_name") {
        r = delete_name(files, version, sink, name);
    } else {
        send_error(res, 400, "Choose a change, and for names whether it is a source or a sink.");
        return;
    }
    if (r.status != 200) {
        send_json(res, r.status, json{{"error", r.error}, {"conflict", r.status == 409}});
        return;
    }
    send_json(res, 200, json{{"ok", true}, {"version", r.version}});
}

// The value of a base64 digit, -1 for any other character.
int base64_digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    return c == '/' ? 63 : -1;
}

// Standard base64 (with padding) to bytes; false for anything else.
bool from_base64(std::string_view text, std::string &out) {
    if (text.size() % 4 != 0) return false;
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
    out.clear();
    out.reserve(text.size() / 4 * 3);
    unsigned v = 0;
    for (std::size_t i = 0; i < text.size() - pad; ++i) {
        const int d = base64_digit(text[i]);
        if (d < 0) return false;
        v = v << 6 | static_cast<unsigned>(d);
        if (i % 4 == 3) {
            out += static_cast<char>(v >> 16 & 0xff);
            out += static_cast<char>(v >> 8 & 0xff);
            out += static_cast<char>(v & 0xff);
            v = 0;
        }
    }
    // The last group's missing digits count as zero bits.
    if (pad == 1) {
        v <<= 6;
        out += static_cast<char>(v >> 16 & 0xff);
        out += static_cast<char>(v >> 8 & 0xff);
    } else if (pad == 2) {
        v <<= 12;
        out += static_cast<char>(v >> 16 & 0xff);
    }
    return true;
}

// The four databases as one file to download.
void handle_backup(const LibraryPaths &files, const std::string &rx_codes, httplib::Response &res) {
    std::string text;
    const LibraryResult r = backup_codes(files, rx_codes, text);
    if (r.status != 200) {
        send_error(res, r.status, r.error);
        return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Disposition", "attachment; filename=\"velna-backup.txt\"");
    res.set_content(text, "application/octet-stream");
}

// {"version", "backup"}: backup is the backup file in base64. Answers as
// /api/library does, with "missing": the files the backup did not hold,
// which are left as they are.
void handle_restore(const LibraryPaths &files, const std::string &rx_codes, const json &body,
                    httplib::Response &res) {
    std::string version, encoded, backup;
    if (!string_field(body, "version", "", version) || !string_field(body, "backup", "", encoded)) {
        send_error(res, 400, "The fields of a restore are text.");
        return;
    }
    if (version.empty()) {
        send_error(res, 400, "Reload the page before making changes.");
        return;
    }
    if (encoded.empty() || !from_base64(encoded, backup)) {
        send_error(res, 400, "Send the backup file in base64.");
        return;
    }
    std::vector<std::string> missing;
    const LibraryResult r = restore_codes(files, rx_codes, version, backup, missing);
    if (r.status != 200) {
        send_json(res, r.status, json{{"error", r.error}, {"conflict", r.status == 409}});
        return;
    }
    send_json(res, 200, json{{"ok", true}, {"version", r.version}, {"missing", missing}});
}

// Most codes one import may carry: a transceiver has numbers 0 to 999.
constexpr std::size_t IMPORT_CODES_MAX = 1000;

// {"version", "device", "first", "codes": [{"name", "pronto"}], "dry_run"}:
// adds the codes under the device at numbers first, first + 1, ... (first
// absent or null: the first free numbers). Answers as /api/library does, with
// "codes": [{"number", "name", "named", "unnamed_why"}] (also for a dry run,
// which writes nothing).
void handle_import(const LibraryPaths &files, const json &body, httplib::Response &res) {
    std::string version, device;
    if (!string_field(body, "version", "", version) || !string_field(body, "device", "", device)) {
        send_error(res, 400, "The fields of an import are text.");
        return;
    }
    if (version.empty()) {
        send_error(res, 400, "Reload the page before making changes.");
        return;
    }
    int first = -1;
    if (const auto it = body.find("first"); it != body.end() && !it->is_null()) {
        if (!number_field(body, "first", first) || first < 0 || first > 999) {
            send_error(res, 400, "The first code number must be 0 to 999.");
            return;
        }
    }
    bool dry_run = false;
    if (const auto it = body.find("dry_run"); it != body.end() && !it->is_null()) {
        if (!it->is_boolean()) {
            send_error(res, 400, "dry_run is true or false.");
            return;
        }
        dry_run = it->get<bool>();
    }
    const auto list = body.find("codes");
    if (list == body.end() || !list->is_array() || list->empty() ||
        list->size() > IMPORT_CODES_MAX) {
        send_error(res, 400, "Send the codes to import: 1 to 1000 of them.");
        return;
    }
    std::vector<named_code_t> codes;
    for (const json &item : *list) {
        std::string name, pronto;
        if (!item.is_object() || !string_field(item, "name", "", name) ||
            !string_field(item, "pronto", "", pronto)) {
            send_error(res, 400, "Each code is {\"name\": text, \"pronto\": text}.");
            return;
        }
        named_code_t nc;
        nc.name = name.empty() ? "code" + std::to_string(codes.size() + 1) : name;
        std::string why;
        if (ir_from_pronto(pronto, &nc.code, &why) != 0) {
            send_error(res, 400, "Code " + nc.name + ": " + why);
            return;
        }
        codes.push_back(std::move(nc));
    }
    const LibraryResult r = import_codes(files, version, device, first, codes, dry_run);
    if (r.status != 200) {
        send_json(res, r.status, json{{"error", r.error}, {"conflict", r.status == 409}});
        return;
    }
    json out = json::array();
    for (const ImportedCode &c : r.imported) {
        out.push_back(json{{"number", c.number},
                           {"name", c.name},
                           {"named", c.named},
                           {"unnamed_why", c.unnamed_why}});
    }
    send_json(res, 200,
              json{{"ok", true}, {"version", r.version}, {"dry_run", dry_run}, {"codes", out}});
}
}  // namespace

// The message for a code file that could not be read.
std::string read_problem(const char *what, int status) {
    if (status == CODEDB_TOO_LARGE) {
        return std::string("The ") + what + " file is larger than " +
               std::to_string(CODEDB_FILE_MAX >> 20) +
               " MiB, the most the gateway reads; neither the gateway nor the console uses it.";
    }
    return std::string("The ") + what + " file could not be read.";
}

namespace {

void handle_names(const ConsolePaths &paths, httplib::Response &res) {
    bool src_ok = false;
    bool sink_ok = false;
    int src_status = CODEDB_READ_OK;
    int sink_status = CODEDB_READ_OK;
    const auto sources = read_code_names(paths.source_defs, src_ok, &src_status);
    const auto sinks = read_code_names(paths.sink_defs, sink_ok, &sink_status);
    json problems = json::array();
    if (!src_ok) problems.push_back(read_problem("sources definitions", src_status));
    if (!sink_ok) problems.push_back(read_problem("sinks definitions", sink_status));
    send_json(res, 200,
              json{{"sources", names_json(sources)},
                   {"sinks", names_json(sinks)},
                   {"problems", problems}});
}

// Requests that read or write whole code files (lists of codes and names,
// changes) run at most this many at a time; others wait for a turn, up to
// HEAVY_WAIT (the time a slow board takes to list a full 16 MiB file a few
// times over), and are then answered 503. Each costs memory and time in
// proportion to the files, and any page may ask for the lists.
constexpr std::ptrdiff_t HEAVY_AT_ONCE = 2;
constexpr auto HEAVY_WAIT = std::chrono::seconds(30);
// A list is written in pieces of about this size, so a reader holds no more
// than one piece of it, whatever the size of the file.
constexpr std::size_t LIST_PIECE = std::size_t{32} * 1024;
// A list's reader must take it within this time, or it is cut off: a reader
// that stalls must not keep its turn.
constexpr auto LIST_DEADLINE = std::chrono::seconds(60);

std::counting_semaphore<HEAVY_AT_ONCE> heavy_turns(HEAVY_AT_ONCE);
// Of those, the ones whose body is a whole file (up to MAX_BULK_BODY, held
// three times over while it is read and parsed, and a file's codes parsed
// from it) run one at a time, so that the console's memory grows by one such
// request at most.
std::binary_semaphore bulk_turn(1);

void busy(httplib::Response &res) {
    res.set_header("Retry-After", "1");
    send_error(res, 503, "The console is busy; try again in a moment.");
}

}  // namespace

HeavyTurn take_heavy_turn(httplib::Response &res, bool bulk) {
    const auto until = std::chrono::steady_clock::now() + HEAVY_WAIT;
    if (bulk && !bulk_turn.try_acquire_until(until)) {
        busy(res);
        return nullptr;
    }
    if (!heavy_turns.try_acquire_until(until)) {
        if (bulk) bulk_turn.release();
        busy(res);
        return nullptr;
    }
    // Points at the bulk turn when it holds it too.
    void *held = bulk ? static_cast<void *>(&bulk_turn) : static_cast<void *>(&heavy_turns);
    return HeavyTurn(held, [](void *p) {
        // What a heavy request allocated (a file and its parsed forms, many
        // MiB) is free by now; the allocator may still keep some of it in the
        // arena of the worker that used it, and a board has little memory.
        malloc_trim(0);
        heavy_turns.release();
        if (p == &bulk_turn) bulk_turn.release();
    });
}

std::string codes_version(const std::string &listing_digest, const LibraryPaths &files) {
    return listing_digest + "-" + file_digest(files.source_defs) + "-" +
           file_digest(files.sink_defs);
}

namespace {

// The JSON of /api/codes, a piece at a time: {"devices": [{"id", "codes":
// [{"number", "type", "kind", "data", "sendable"}, ...]}, ...], "problems",
// "version"}. Type 0 data is given with blanks, as the daemon sends it.
class CodesWriter {
  public:
    CodesWriter(TxListing listing, std::string version, json problems)
        : listing_(std::move(listing)),
          version_(std::move(version)),
          problems_(std::move(problems)) {}

    // The next piece, empty when the whole list has been given.
    std::string next() {
        std::string out;
        if (state_ == State::start) {
            out = "{\"devices\":[";
            state_ = State::devices;
        }
        const TxView &view = *listing_.view;
        while (state_ == State::devices && out.size() < LIST_PIECE) {
            if (device_ == view.devices.size()) {
                out += "],\"problems\":" + dump(problems_) +
                       ",\"version\":" + dump(json(version_)) + "}";
                state_ = State::done;
                break;
            }
            const TxViewDevice &d = view.devices[device_];
            if (code_ == 0) {
                if (device_ > 0) out += ',';
                out += "{\"id\":" + dump(json(d.id)) + ",\"codes\":[";
            }
            if (code_ == d.codes.size()) {
                out += "]}";
                ++device_;
                code_ = 0;
                continue;
            }
            const TxViewCode &c = d.codes[code_];
            std::string data = view.data(c);
            if (c.type == 0) std::replace(data.begin(), data.end(), '_', ' ');
            // Written by hand, in the order nlohmann::json would sort the
            // keys; only the texts go through its escaping.
            if (code_ > 0) out += ',';
            out += "{\"data\":" + dump(json(std::move(data))) + ",\"kind\":\"" +
                   (c.type == 2 ? "action" : "ir") + "\",\"number\":" + std::to_string(c.number) +
                   ",\"sendable\":" + (tx_sendable(c) ? "true" : "false") +
                   ",\"type\":" + std::to_string(c.type) + "}";
            ++code_;
        }
        return out;
    }

  private:
    static std::string dump(const json &j) {
        return j.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    enum class State { start, devices, done };
    TxListing listing_;
    std::string version_;
    json problems_;
    State state_ = State::start;
    std::size_t device_ = 0;
    std::size_t code_ = 0;
};

void handle_codes(const LibraryPaths &files, httplib::Response &res) {
    HeavyTurn turn = take_heavy_turn(res);
    if (!turn) return;
    TxListing listing = tx_listing(files.tx_codes);
    // The version names the very bytes listed; a change to the definitions
    // files after this moment makes it stale, so the page's next change is
    // refused, never lost.
    std::string version = codes_version(listing.digest, files);
    json problems = json::array();
    if (listing.status != CODEDB_READ_OK) problems.push_back(read_problem("codes", listing.status));
    auto writer =
        std::make_shared<CodesWriter>(std::move(listing), std::move(version), std::move(problems));
    const auto deadline = std::chrono::steady_clock::now() + LIST_DEADLINE;
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "application/json",
        [writer, deadline](std::size_t, httplib::DataSink &sink) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            const std::string piece = writer->next();
            if (piece.empty()) {
                sink.done();
                return true;
            }
            return sink.write(piece.data(), piece.size());
        },
        [turn](bool) mutable { turn.reset(); });
}

}  // namespace

// The JSON body of a POST, or false after answering the request. The body is
// read here, never more than MAX_BODY of it: a longer one, chunked or not,
// is refused and its connection closed.
bool read_body(const httplib::ContentReader &reader, httplib::Response &res, json &body,
               std::size_t limit, std::size_t announced) {
    std::string data;
    // One allocation of the announced size, not a string that doubles its
    // way up to it: for a file's body that is several MiB less at its peak.
    data.reserve(std::min(announced, limit));
    bool too_long = false;
    const bool read = reader([&](const char *bytes, std::size_t n) {
        if (n > limit - data.size()) {
            too_long = true;
            return false;
        }
        data.append(bytes, n);
        return true;
    });
    if (too_long) {
        send_error(res, 413, "The request is too large.");
        close_after_reply(res);
        return false;
    }
    if (!read) {
        send_error(res, 400, "The request's body could not be read.");
        close_after_reply(res);
        return false;
    }
    body_read_whole();
    body = json::parse(data, nullptr, false);
    data = {};
    if (body.is_discarded() || !body.is_object()) {
        send_error(res, 400, "The request is not a JSON object.");
        return false;
    }
    return true;
}

std::size_t announced_length(const httplib::Request &req) {
    const std::string text = req.get_header_value("Content-Length");
    std::size_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9' || n > MAX_BULK_BODY) return 0;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

namespace {

// A POST whose JSON body, read up to limit bytes, is handled in a heavy turn.
// The body is read only once the turn is taken: bodies of several MiB that
// wait for a turn would otherwise all be held at once. It is declared after
// the turn, so it is freed before the turn is given back.
template <typename Handle>
auto heavy_post(std::size_t limit, Handle handle) {
    return [limit, handle](const httplib::Request &req, httplib::Response &res,
                           const httplib::ContentReader &reader) {
        const HeavyTurn turn = take_heavy_turn(res, true);
        if (!turn) return;
        json body;
        if (read_body(reader, res, body, limit, announced_length(req))) handle(body, res);
    };
}

}  // namespace

void install_console(ConsoleServer &server, DaemonLink &link, const ConsolePaths &paths,
                     const HostPolicy &hosts, Gate &gate) {
    // Each path's own limit is kept by the request check and read_body.
    server.set_payload_max_length(MAX_BULK_BODY);
    server.set_request_check([&hosts, &gate](const httplib::Request &req, httplib::Response &res) {
        return admit(hosts, gate, req, res);
    });
    gate.install(server);
    server.set_default_headers({
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; form-action 'self'"},
    });

    for (std::size_t i = 0; i < ASSET_COUNT; ++i) {
        const Asset &a = ASSETS[i];
        auto serve = [&a](const httplib::Request &, httplib::Response &res) {
            res.set_content(reinterpret_cast<const char *>(a.data), a.size, a.type);
        };
        server.Get(a.path, serve);
        if (std::string_view(a.path) == "/index.html") server.Get("/", serve);
        if (std::string_view(a.path) == "/remote.html") server.Get("/remote", serve);
    }

    server.Get("/api/link", [&link](const httplib::Request &, httplib::Response &res) {
        const LinkState s = link.state();
        send_json(res, 200, json{{"state", state_name(s)}, {"reachable", s == LinkState::ready}});
    });
    server.Get("/api/status", [&link](const httplib::Request &, httplib::Response &res) {
        handle_status(link, res);
    });
    const LibraryPaths files{paths.tx_codes, paths.source_defs, paths.sink_defs};
    server.Get("/api/names", [paths](const httplib::Request &, httplib::Response &res) {
        const HeavyTurn turn = take_heavy_turn(res);
        if (turn) handle_names(paths, res);
    });
    server.Get("/api/codes", [files](const httplib::Request &, httplib::Response &res) {
        handle_codes(files, res);
    });
    server.Post("/api/send", [&link, files](const httplib::Request &, httplib::Response &res,
                                            const httplib::ContentReader &reader) {
        handle_send(link, files, reader, res);
    });
    server.Post("/api/library", [files](const httplib::Request &, httplib::Response &res,
                                        const httplib::ContentReader &reader) {
        json body;
        if (!read_body(reader, res, body)) return;
        const HeavyTurn turn = take_heavy_turn(res);
        if (turn) handle_library(files, body, res);
    });
    server.Post("/api/import",
                heavy_post(MAX_BULK_BODY, [files](const json &body, httplib::Response &res) {
                    handle_import(files, body, res);
                }));
    const std::string rx_codes = paths.rx_codes;
    server.Get("/api/backup", [files, rx_codes](const httplib::Request &, httplib::Response &res) {
        const HeavyTurn turn = take_heavy_turn(res);
        if (turn) handle_backup(files, rx_codes, res);
    });
    install_code_pages(server, files);
    server.Post(
        "/api/restore",
        heavy_post(MAX_BULK_BODY, [files, rx_codes](const json &body, httplib::Response &res) {
            handle_restore(files, rx_codes, body, res);
        }));
    server.Post("/api/capture", [&link](const httplib::Request &, httplib::Response &res,
                                        const httplib::ContentReader &reader) {
        json body;
        if (!read_body(reader, res, body)) return;
        const Reply r = link.arm_capture();
        if (link_failed(res, r.result)) return;
        send_json(res, 200, capture_json(link.capture()));
    });
    server.Get("/api/capture", [&link](const httplib::Request &, httplib::Response &res) {
        send_json(res, 200, capture_json(link.capture()));
    });
    server.Post("/api/restart", [&link](const httplib::Request &, httplib::Response &res,
                                        const httplib::ContentReader &reader) {
        json body;
        if (!read_body(reader, res, body)) return;
        const auto it = body.find("confirm");
        if (it == body.end() || !it->is_boolean() || !it->get<bool>()) {
            send_error(res, 400, "Confirm the restart.");
            return;
        }
        const Reply r = link.command("QRESTART", expect("QRESTART"));
        if (link_failed(res, r.result)) return;
        send_json(res, 200, json{{"ok", true}});
    });
    install_learn(server);
    // The daemon reads its home file beside its code databases.
    const std::string tx = paths.tx_codes;
    install_home(server, link, tx.substr(0, tx.rfind('/') + 1) + HOME_FILE_NAME);
}

}  // namespace vweb
