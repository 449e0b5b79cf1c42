/*
 * Serves the console's code routes: listing and searching the stored transmit codes, decoding and
 * rendering IR codes, previewing a file for import and exporting a transceiver's codes as a file.
 * Requests enter through the lambdas of install_code_pages, which read the body or query, then
 * call a handle_ function that writes JSON or a file into the response. Listing and export read
 * the codes file through tx_listing and take names from the two definitions files. The protocols a
 * listing decodes to are cached in decoded_table, the only state kept between requests. Listing,
 * export and import preview each take a heavy turn first and do no work when none is given.
 */
#include "web/codes_api.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "codes/codedb.h"
#include "codes/codefile.h"
#include "web/checks.h"
#include "web/console.h"
#include "web/defs.h"
#include "web/guard.h"
#include "web/serve.h"

namespace vweb {
namespace {

using nlohmann::json;

// The POST routes this file answers; is_code_post_path matches a path against them exactly.
constexpr std::array<std::string_view, 3> CODE_POST_PATHS = {"/api/decode", "/api/render",
                                                             "/api/import/preview"};
// The formats a file may be read from or written to, in the order the page
// offers them; those the code library does not know are left out.
constexpr std::array<const char *, 6> FORMAT_NAMES = {"pronto", "sendir", "ir",
                                                      "lirc",   "csv",    "xml"};
// The name of an exported file: the transceiver's id and this ending.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> FORMAT_ENDINGS = {{
    {"pronto", ".txt"},
    {"sendir", ".sendir.txt"},
    {"ir", ".ir"},
    {"lirc", ".lircd.conf"},
    {"csv", ".csv"},
    {"xml", ".xml"},
}};
// The longest protocol name render_request accepts.
constexpr std::size_t PROTOCOL_NAME_MAX = 40;
// small_number refuses a longer text before any arithmetic, so its sum cannot overflow. The
// largest text it accepts is 9999999.
constexpr std::size_t NUMBER_DIGITS_MAX = 7;

std::string lower(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits to a number no larger than max; false for anything else.
bool small_number(std::string_view text, std::size_t max, std::size_t &out) {
    // With at most seven digits the sum stays below ten million, so for well-formed digits only
    // the max test can refuse.
    if (!all_digits(text) || text.size() > NUMBER_DIGITS_MAX) return false;
    out = 0;
    for (const char c : text) out = out * 10 + static_cast<std::size_t>(c - '0');
    return out <= max;
}

// A learned Pronto text's words with single blanks: pasted codes come wrapped
// over lines.
std::string pronto_words(std::string_view text) {
    // Example: "0000 006D\n  0000 0022" becomes "0000 006D 0000 0022". Text made only of blanks
    // gives "".
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        const std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) {
            if (!out.empty()) out += ' ';
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

// The protocol a stored code decodes to, as the library shows it.
struct Decoded {
    std::string protocol;  // "" when the code is not IR or fits no protocol
    std::string description;
};

Decoded decode_stored(const TxViewCode &c, const TxView &view) {
    // Only type 0 codes are decoded as IR. Any other type, text that is not Pronto, or a code no
    // protocol fits yields an empty Decoded.
    if (c.type != 0) return {};
    std::string text = view.data(c);
    // Stored data has '_' where the Pronto text has blanks.
    std::replace(text.begin(), text.end(), '_', ' ');
    ir_code_t code;
    std::string err;
    if (ir_from_pronto(text, &code, &err) != 0 || irp_decode(&code) != 0) return {};
    return {code.protocol, irp_describe(code)};
}

// The protocols of a listing's codes, decoded once per listing (a search by
// protocol looks at every code) and kept while the listing is the current one.
using DecodedTable = std::vector<std::vector<Decoded>>;
std::shared_ptr<const DecodedTable> decoded_table(const std::shared_ptr<const TxView> &view) {
    // One table is kept for the whole process, shared by all request threads under this mutex.
    static std::mutex mutex;
    static std::weak_ptr<const TxView> kept_view;
    static std::shared_ptr<const DecodedTable> kept;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // The weak pointer does not keep an old view alive. Once the listing changes, lock() gives
        // a different pointer or null, and the table is rebuilt.
        if (kept && kept_view.lock() == view) return kept;
    }
    // The table is built outside the lock, so other requests are not held while every code is
    // decoded. Two requests that miss at once each build a table, and the later store is the one
    // kept.
    auto table = std::make_shared<DecodedTable>();
    table->reserve(view->devices.size());
    for (const TxViewDevice &d : view->devices) {
        std::vector<Decoded> row;
        row.reserve(d.codes.size());
        // Rows and columns follow view.devices and each device's codes, so find_page can read
        // decoded[i][k] at the same positions.
        for (const TxViewCode &c : d.codes) row.push_back(decode_stored(c, *view));
        table->push_back(std::move(row));
    }
    const std::lock_guard<std::mutex> lock(mutex);
    kept_view = view;
    kept = table;
    return kept;
}

// Names by code number, in lower case, from both definitions files.
std::unordered_map<int, std::vector<std::string>> names_by_number(const LibraryPaths &files,
                                                                  json &problems) {
    std::unordered_map<int, std::vector<std::string>> out;
    // Sources are read before sinks, so a number's source names come first in its list. All names
    // are lowercased to match the lowercased search words.
    for (const auto &[path, what] : {std::pair{&files.source_defs, "sources definitions"},
                                     std::pair{&files.sink_defs, "sinks definitions"}}) {
        bool ok = false;
        int status = CODEDB_READ_OK;
        for (const CodeName &n : read_code_names(*path, ok, &status)) {
            out[n.number].push_back(lower(n.name));
        }
        // A file that cannot be read adds a problem entry, but still contributes whatever names
        // read_code_names returned.
        if (!ok) problems.push_back(read_problem(what, status));
    }
    return out;
}

void handle_protocols(httplib::Response &res) {
    json protocols = json::array();
    for (const irp_info_t &p : irp_protocols()) {
        json params = json::array();
        for (const irp_param_t &q : p.params) {
            // Each parameter's name is a single character, sent as a one-letter string.
            params.push_back(
                json{{"name", std::string(1, q.name)}, {"max", q.max}, {"default", q.def}});
        }
        // A protocol without an alias gets JSON null.
        protocols.push_back(json{{"name", p.name},
                                 {"alias", p.alias ? json(p.alias) : json(nullptr)},
                                 {"params", params}});
    }
    json formats = json::array();
    for (const char *name : FORMAT_NAMES) {
        code_format_t f{};
        // Only formats the code library knows by name are offered, in FORMAT_NAMES order.
        if (code_format_from_name(name, &f)) formats.push_back(name);
    }
    send_json(res, 200, json{{"protocols", protocols}, {"formats", formats}});
}

void handle_decode(const json &body, httplib::Response &res) {
    const auto it = body.find("pronto");
    if (it == body.end() || !it->is_string()) {
        send_error(res, 400, "Give the code as Pronto text.");
        return;
    }
    ir_code_t code;
    std::string err;
    // The pasted text is normalized first, so codes wrapped over lines still parse.
    if (ir_from_pronto(pronto_words(it->get<std::string>()), &code, &err) != 0) {
        send_error(res, 400, "Not a learned Pronto code (it must begin with 0000): " + err + ".");
        return;
    }
    // Its result is not checked: a code that no protocol fits is still answered with 200 and an
    // empty protocol.
    irp_decode(&code);
    send_json(res, 200, code_json(code));
}

void handle_render(const json &body, httplib::Response &res) {
    std::string protocol;
    irp_args_t args;
    std::string error;
    if (!render_request(body, protocol, args, error)) {
        send_error(res, 400, error);
        return;
    }
    ir_code_t code;
    if (irp_render(protocol, args, &code, &error) != 0) {
        send_error(res, 400, error);
        return;
    }
    json out = code_json(code);
    // The rendered code is also returned as Pronto text, next to its parameters.
    out["pronto"] = ir_to_pronto(code);
    send_json(res, 200, out);
}

// The codes of view that match the query, the page of them from its offset,
// and every transceiver id of the file.
struct Page {
    std::size_t total = 0;
    json codes = json::array();
    json devices = json::array();
};

json listed_code(const TxViewDevice &d, const TxViewCode &c, const TxView &view,
                 const Decoded &dec) {
    std::string data = view.data(c);
    if (c.type == 0) std::replace(data.begin(), data.end(), '_', ' ');
    return json{{"device", d.id},
                {"number", c.number},
                {"type", c.type},
                {"kind", c.type == 2 ? "action" : "ir"},
                {"data", data},
                {"sendable", tx_sendable(c)},
                {"protocol", dec.protocol},
                {"description", dec.description}};
}

Page find_page(const PageQuery &query, const TxView &view, const DecodedTable &decoded,
               const std::unordered_map<int, std::vector<std::string>> &names) {
    Page page;
    const std::vector<std::string> no_names;
    for (std::size_t i = 0; i < view.devices.size(); ++i) {
        const TxViewDevice &d = view.devices[i];
        // Each device id of the file is listed once whatever the device filter, so the page can
        // offer all of them.
        if (std::find(page.devices.begin(), page.devices.end(), json(d.id)) == page.devices.end())
            page.devices.push_back(d.id);
        // The device filter compares ids without regard to case.
        if (!query.device.empty() && lower(d.id) != lower(query.device)) continue;
        for (std::size_t k = 0; k < d.codes.size(); ++k) {
            const TxViewCode &c = d.codes[k];
            const Decoded &dec = decoded[i][k];
            const auto found = names.find(c.number);
            if (!code_matches(query.words, c.number,
                              found == names.end() ? no_names : found->second, lower(dec.protocol)))
                continue;
            // total counts every match, but only the matches after the first offset ones are kept,
            // up to limit. Example: offset 20 and limit 10 keep the 21st to 30th matches, while
            // total still counts them all.
            ++page.total;
            if (page.total > query.offset && page.codes.size() < query.limit)
                page.codes.push_back(listed_code(d, c, view, dec));
        }
    }
    return page;
}

void handle_page(const LibraryPaths &files, const httplib::Request &req, httplib::Response &res) {
    PageQuery query;
    std::string error;
    if (!page_query(req.get_param_value("q"), req.get_param_value("device"),
                    req.get_param_value("offset"), req.get_param_value("limit"), query, error)) {
        send_error(res, 400, error);
        return;
    }
    // The query is checked first, so bad input is refused without taking a turn. When no turn is
    // given, take_heavy_turn has already written the response.
    const HeavyTurn turn = take_heavy_turn(res);
    if (!turn) return;
    const TxListing listing = tx_listing(files.tx_codes);
    json problems = json::array();
    // An unreadable codes file is reported in problems rather than as an error status, and the
    // listing still goes on with listing.view.
    if (listing.status != CODEDB_READ_OK) problems.push_back(read_problem("codes", listing.status));
    // Names are read only for a search: they are all the files hold.
    std::unordered_map<int, std::vector<std::string>> names;
    if (!query.words.empty()) names = names_by_number(files, problems);
    // The cached table is const once stored, so find_page reads it without the lock.
    const Page page = find_page(query, *listing.view, *decoded_table(listing.view), names);
    send_json(res, 200,
              json{{"total", page.total},
                   {"offset", query.offset},
                   {"limit", query.limit},
                   {"codes", page.codes},
                   {"devices", page.devices},
                   {"version", codes_version(listing.digest, files)},
                   {"problems", problems}});
}

// Why an import would refuse a code of a file, empty when it would take it:
// the checks the import makes of each code, before any name or number.
std::string import_refusal(const ir_code_t &code) {
    // Each code goes through the same check_pronto that build_pronto_command applies to a send.
    const Checked p = check_pronto(ir_to_pronto(code));
    if (!p.ok()) return p.error;
    // Stored with '_' for blanks: the same length as the text.
    if (p.value.size() > static_cast<std::size_t>(CODEDB_DATA_MAX)) {
        return "Too long: the gateway sends codes of at most " + std::to_string(CODEDB_DATA_MAX) +
               " characters of Pronto text.";
    }
    return {};
}

// What an import would refuse of a file: how many codes, by reason, in the
// order the reasons first come.
struct Refusals {
    std::vector<std::pair<std::string, std::size_t>> by_reason;
    std::size_t count = 0;

    // Reasons are compared as whole strings, and the linear search keeps them in the order they
    // were first seen.
    void add(const std::string &why) {
        ++count;
        const auto same = std::find_if(by_reason.begin(), by_reason.end(),
                                       [&](const auto &r) { return r.first == why; });
        if (same != by_reason.end()) {
            ++same->second;
        } else {
            by_reason.emplace_back(why, 1);
        }
    }
    json to_json() const {
        json out = json::array();
        for (const auto &[why, n] : by_reason) out.push_back(json{{"why", why}, {"count", n}});
        return out;
    }
};

void handle_preview(const json &body, httplib::Response &res) {
    const auto text = body.find("text");
    const auto format = body.find("format");
    if (text == body.end() || !text->is_string()) {
        send_error(res, 400, "Choose a file of codes.");
        return;
    }
    code_format_t from = code_format_t::any;
    // A missing or null format, or "any", leaves from as any. A string the library does not name,
    // or any other JSON type, is refused.
    if (format != body.end() && !format->is_null() &&
        !(format->is_string() && (format->get<std::string>() == "any" ||
                                  code_format_from_name(format->get<std::string>(), &from)))) {
        send_error(res, 400, "The file's format is not one the gateway reads.");
        return;
    }
    std::size_t offset = 0;
    if (const auto it = body.find("offset"); it != body.end() && !it->is_null()) {
        // A negative or fractional offset fails is_number_unsigned, and values above
        // FILE_CODES_MAX are refused.
        if (!it->is_number_unsigned() || it->get<std::size_t>() > FILE_CODES_MAX) {
            send_error(res, 400, "The offset is a number of codes from 0.");
            return;
        }
        offset = it->get<std::size_t>();
    }
    std::vector<named_code_t> codes;
    std::string error;
    if (codefile_read(text->get_ref<const std::string &>(), from, &codes, &error) != 0) {
        send_error(res, 400, error);
        return;
    }
    // Every code is checked, only a page of them is described: a file may
    // hold far more codes than anyone reads in a list, and each description
    // costs its Pronto text and a plot's worth of work.
    json page = json::array();
    Refusals refusals;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        named_code_t &nc = codes[i];
        const std::string why = import_refusal(nc.code);
        if (!why.empty()) refusals.add(why);
        // The refusal check runs for every code, so the counts cover the whole file. Only the
        // codes from offset onward, up to PREVIEW_PAGE of them, are described.
        if (i < offset || page.size() >= PREVIEW_PAGE) continue;
        // A code whose protocol the file already gave is not decoded again.
        if (nc.code.protocol.empty()) irp_decode(&nc.code);
        page.push_back(
            json{{"name", nc.name},
                 {"pronto", ir_to_pronto(nc.code)},
                 {"protocol", nc.code.protocol},
                 {"description", nc.code.protocol.empty() ? std::string() : irp_describe(nc.code)},
                 {"refused", why}});
    }
    const std::size_t total = codes.size();
    // Frees the parsed codes before the reply is serialized, so both are not held at once.
    codes = {};
    send_json(res, 200,
              json{{"codes", std::move(page)},
                   {"offset", offset},
                   {"total", total},
                   {"refused", refusals.count},
                   {"refusals", refusals.to_json()}});
}

// Each code number's name for an export: its source name, else its sink
// name, as the daemon looks a name up in the sources first.
std::unordered_map<int, std::string> export_names(const LibraryPaths &files) {
    std::unordered_map<int, std::string> names;
    // Sinks are read first and sources second. A number named in both ends up with its source
    // name, because the later write replaces the earlier one.
    for (const std::string *path : {&files.sink_defs, &files.source_defs}) {
        bool ok = false;
        const std::vector<CodeName> list = read_code_names(*path, ok);
        // The daemon takes a name's last definition; a number's first name is kept.
        for (auto it = list.rbegin(); it != list.rend(); ++it) names[it->number] = it->name;
    }
    return names;
}

// The IR codes of a transceiver as its lookups find them (a number's first
// code), named; skipped counts those that cannot be written as IR.
std::vector<named_code_t> device_codes(const TxView &view, const std::string &device,
                                       const std::unordered_map<int, std::string> &names,
                                       int &skipped) {
    std::vector<named_code_t> out;
    std::vector<int> seen;
    skipped = 0;
    for (const TxViewDevice &d : view.devices) {
        // Device ids match without regard to case. If the device has more than one entry, all of
        // them are walked, sharing seen.
        if (lower(d.id) != lower(device)) continue;
        for (const TxViewCode &c : d.codes) {
            // Only the first code for a number is exported. Later codes with the same number are
            // not counted as skipped.
            if (std::find(seen.begin(), seen.end(), c.number) != seen.end()) continue;
            seen.push_back(c.number);
            named_code_t nc;
            std::string err;
            std::string text = view.data(c);
            std::replace(text.begin(), text.end(), '_', ' ');
            // Codes that are not IR, or whose text does not parse as Pronto, are counted in
            // skipped and left out.
            if (c.type != 0 || ir_from_pronto(text, &nc.code, &err) != 0) {
                ++skipped;
                continue;
            }
            irp_decode(&nc.code);
            const auto name = names.find(c.number);
            std::string number = std::to_string(c.number);
            // Numbers are padded to three digits: 5 becomes "code005", and 123 stays "code123".
            if (number.size() < 3) number.insert(0, 3 - number.size(), '0');
            nc.name = name != names.end() ? name->second : "code" + number;
            out.push_back(std::move(nc));
        }
    }
    return out;
}

void handle_export(const LibraryPaths &files, const httplib::Request &req, httplib::Response &res) {
    const std::string device = req.get_param_value("device");
    const std::string format = req.get_param_value("format");
    // An empty id passes check_device_id, so it is refused here separately. The eight hex digits
    // leave no quote or blank to end up in the file name below.
    if (device.empty() || !check_device_id(device).ok()) {
        send_error(res, 400, "Choose the transceiver whose codes to export.");
        return;
    }
    code_format_t to{};
    if (!code_format_from_name(format, &to)) {
        send_error(res, 400, "Choose a format the gateway writes.");
        return;
    }
    const HeavyTurn turn = take_heavy_turn(res);
    if (!turn) return;
    const TxListing listing = tx_listing(files.tx_codes);
    // Unlike the listing, an unreadable codes file ends the export with 500.
    if (listing.status != CODEDB_READ_OK) {
        send_error(res, 500, read_problem("codes", listing.status));
        return;
    }
    int skipped = 0;
    const std::vector<named_code_t> out =
        device_codes(*listing.view, device, export_names(files), skipped);
    // Some formats cannot carry every code (a CSV row needs a protocol).
    std::string text;
    std::string error;
    if (codefile_export(out, to, &text, &error) != 0) {
        send_error(res, 400, "Not exported: " + error);
        return;
    }
    std::string ending = ".txt";
    // A format the library writes but this table lacks keeps ".txt".
    for (const auto &[name, end] : FORMAT_ENDINGS) {
        if (name == format) ending = end;
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Disposition",
                   "attachment; filename=\"" + lower(device) + std::string(ending) + "\"");
    // The counts go in headers because the body is the file itself.
    res.set_header("X-Codes-Exported", std::to_string(out.size()));
    res.set_header("X-Codes-Skipped", std::to_string(skipped));
    res.set_content(text, "application/octet-stream");
}

}  // namespace

bool is_code_post_path(std::string_view path) {
    return std::find(CODE_POST_PATHS.begin(), CODE_POST_PATHS.end(), path) != CODE_POST_PATHS.end();
}

json code_json(const ir_code_t &code) {
    return json{{"carrier_hz", code.freq_hz},
                {"intro", code.intro},
                {"repeat", code.repeat},
                {"protocol", code.protocol},
                {"d", code.d},
                {"s", code.s},
                {"f", code.f},
                {"t", code.t},
                {"description", code.protocol.empty() ? std::string() : irp_describe(code)}};
}

json decoded_json(std::string_view pronto) {
    ir_code_t code;
    std::string err;
    if (ir_from_pronto(pronto_words(pronto), &code, &err) == 0) irp_decode(&code);
    json out = code_json(code);
    // Only the carrier, protocol, parameters and description are kept. When the text does not
    // parse, the code is reported undecoded.
    out.erase("intro");
    out.erase("repeat");
    return out;
}

bool render_request(const json &body, std::string &protocol, irp_args_t &args, std::string &error) {
    const auto name = body.find("protocol");
    if (name == body.end() || !name->is_string() || name->get<std::string>().empty() ||
        name->get<std::string>().size() > PROTOCOL_NAME_MAX) {
        error = "Choose a protocol.";
        return false;
    }
    protocol = name->get<std::string>();
    for (const auto &[key, out] : {std::pair{"d", &args.d}, std::pair{"s", &args.s},
                                   std::pair{"f", &args.f}, std::pair{"t", &args.t}}) {
        *out = -1;
        // Each parameter starts at -1, which marks it as not given. A missing or null value, or an
        // empty string, leaves it that way.
        const auto it = body.find(key);
        if (it == body.end() || it->is_null() ||
            (it->is_string() && it->get<std::string>().empty()))
            continue;
        long long v = -1;
        std::size_t n = 0;
        // A JSON integer, or a string of at most seven digits, is taken. Anything else, such as
        // 1.5, true or "-3", leaves v at -1 and fails. Example: "s": "300" gives 300.
        if (it->is_number_integer()) {
            v = it->get<long long>();
        } else if (it->is_string() && small_number(it->get<std::string>(), INT_MAX, n)) {
            v = static_cast<long long>(n);
        }
        if (v < 0 || v > INT_MAX) {
            // The message names the parameter in upper case, for example "The parameter S must be
            // a whole number, 0 or more."
            error = std::string("The parameter ") +
                    static_cast<char>(std::toupper(static_cast<unsigned char>(key[0]))) +
                    " must be a whole number, 0 or more.";
            return false;
        }
        *out = static_cast<int>(v);
    }
    return true;
}

bool page_query(std::string_view q, std::string_view device, std::string_view offset,
                std::string_view limit, PageQuery &out, std::string &error) {
    // Resets out to the PageQuery defaults, so offset and limit keep them when the request leaves
    // those fields empty.
    out = PageQuery{};
    if (q.size() > SEARCH_MAX) {
        error = "Search for at most " + std::to_string(SEARCH_MAX) + " characters.";
        return false;
    }
    std::string word;
    // Runs one step past the end, so the end of the text acts as a blank and flushes the last
    // word. Example: " NEC  Power" gives "nec" and "power".
    for (std::size_t i = 0; i <= q.size(); ++i) {
        const bool blank = i == q.size() || std::isspace(static_cast<unsigned char>(q[i]));
        if (!blank) {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(q[i])));
            continue;
        }
        if (word.empty()) continue;
        // The error comes when one more word than SEARCH_WORDS_MAX is complete.
        if (out.words.size() == SEARCH_WORDS_MAX) {
            error = "Search for at most " + std::to_string(SEARCH_WORDS_MAX) + " words.";
            return false;
        }
        out.words.push_back(std::move(word));
        word.clear();
    }
    if (!device.empty() && !check_device_id(device).ok()) {
        error = check_device_id(device).error;
        return false;
    }
    out.device = std::string(device);
    if (!offset.empty() && !small_number(offset, 10'000'000, out.offset)) {
        error = "The page must start at a code's place in the list, 0 or more.";
        return false;
    }
    // A limit of 0 is refused here; one above PAGE_MAX fails small_number.
    if (!limit.empty() && (!small_number(limit, PAGE_MAX, out.limit) || out.limit == 0)) {
        error = "A page holds 1 to " + std::to_string(PAGE_MAX) + " codes.";
        return false;
    }
    return true;
}

bool code_matches(const std::vector<std::string> &words, int number,
                  const std::vector<std::string> &names, std::string_view protocol) {
    for (const std::string &w : words) {
        // A word of digits must equal the code number. "5" and "005" both read as 5 and match code
        // 5, while "12345678" has too many digits and matches nothing.
        if (all_digits(w)) {
            std::size_t n = 0;
            if (!small_number(w, 1'000'000, n) || static_cast<long>(n) != number) return false;
            continue;
        }
        // Other words match as substrings of any name or of the protocol. Every word must match
        // for the code to match.
        const bool in_name = std::any_of(names.begin(), names.end(), [&](const std::string &name) {
            return name.find(w) != std::string::npos;
        });
        if (!in_name && protocol.find(w) == std::string_view::npos) return false;
    }
    return true;
}

void install_code_pages(ConsoleServer &server, const LibraryPaths &files) {
    server.Get("/api/protocols",
               [](const httplib::Request &, httplib::Response &res) { handle_protocols(res); });
    server.Post("/api/decode", [](const httplib::Request &, httplib::Response &res,
                                  const httplib::ContentReader &reader) {
        json body;
        if (read_body(reader, res, body)) handle_decode(body, res);
    });
    server.Post("/api/render", [](const httplib::Request &, httplib::Response &res,
                                  const httplib::ContentReader &reader) {
        json body;
        if (read_body(reader, res, body)) handle_render(body, res);
    });
    // files is captured by copy, so each handler keeps its own paths after install_code_pages
    // returns.
    server.Get("/api/library/codes", [files](const httplib::Request &req, httplib::Response &res) {
        handle_page(files, req, res);
    });
    server.Post("/api/import/preview", [](const httplib::Request &req, httplib::Response &res,
                                          const httplib::ContentReader &reader) {
        // The turn first: a file's body is the largest a request may carry.
        // The body is declared after it, so it is gone before the turn is.
        const HeavyTurn turn = take_heavy_turn(res, true);
        if (!turn) return;
        json body;
        // The preview allows MAX_BULK_BODY rather than the default limit, and passes the request's
        // announced length on to read_body.
        if (read_body(reader, res, body, MAX_BULK_BODY, announced_length(req))) {
            handle_preview(body, res);
        }
    });
    server.Get("/api/export", [files](const httplib::Request &req, httplib::Response &res) {
        handle_export(files, req, res);
    });
}

}  // namespace vweb
