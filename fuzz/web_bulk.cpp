// The console's bulk routes on arbitrary files: an import preview of a code
// file, an import of a list of codes and a restore of a backup, each sent as
// the page sends it (a JSON body) through the console's own server, against
// small databases that are put back before every input. The fuzzer's bytes
// are the file; the harness wraps them in the request, with the files'
// current version, so that changes get past the version check.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "codes/dbbackup.h"
#include "fuzz_support.h"
#include "web/auth.h"
#include "web/codes_api.h"
#include "web/console.h"
#include "web/defs.h"
#include "web/guard.h"
#include "web/library.h"
#include "web/link.h"
#include "web/serve.h"

namespace {

using nlohmann::json;

// Drives three of the console's bulk routes with fuzzer bytes: an import preview, an import of
// codes and a restore of a backup. Each input resets four small database files, then the first
// byte picks the route, the second byte picks its options and the rest is the file. FuzzServer
// writes a complete HTTP POST into a MemoryStream and runs it through the server's own
// process_request, so routing, guards and handlers all run as for a client. Each route then checks
// what the reply and the files on disk must agree on, and calls fuzz_fail when they do not. The
// server, link, host policy and gate are created once in LLVMFuzzerInitialize and shared by every
// input.
const char *const TX = "../../data/txcodes.xml";
const char *const RX = "../../data/rxcodes.xml";

// One device holding one code of number 5, the same number that SRCDEFS gives POWER; import names
// this device as "0a1b2c3d" in lower case.
const char *const TXCODES =
    "<txcodes>\n  <device>\n    <devid>0A1B2C3D</devid>\n"
    "    <Codes><type>0</type><number>5</number><data>"
    "0000_006D_0005_0000_0015_0016_0017_0018_0019_001A_001B_001C_001D_001E"
    "</data></Codes>\n  </device>\n</txcodes>\n";
const char *const SRCDEFS =
    "<sources>\n  <def><name>POWER</name><number>5</number></def>\n"
    "</sources>\n";

// A client's request in memory; what the console writes back is kept.
class MemoryStream final : public httplib::Stream {
  public:
    explicit MemoryStream(std::string_view in) : in_(in) {}

    bool is_readable() const override { return pos_ < in_.size(); }
    bool is_writable() const override { return true; }
    ssize_t read(char *ptr, size_t size) override {
        // pos_ never passes in_.size(), so the subtraction cannot wrap; once the input is used up,
        // read returns 0.
        const std::size_t n = std::min(size, in_.size() - pos_);
        std::memcpy(ptr, in_.data() + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char *ptr, size_t size) override {
        out.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        ip = "192.0.2.7";
        port = 40000;
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override {
        ip = "192.0.2.1";
        port = 80;
    }
    socket_t socket() const override { return -1; }
    std::string out;

  private:
    std::string_view in_;
    std::size_t pos_ = 0;
};

class FuzzServer final : public vweb::ConsoleServer {
  public:
    // One request, as a worker serves it: the reply's status and body.
    int serve(const std::string &path, const std::string &body, json &reply) {
        // Content-Length is taken from body.size(), so the server reads exactly the body and
        // nothing after it; Host "gw" is one of the names g_hosts allows.
        const std::string request = "POST " + path +
                                    " HTTP/1.1\r\nHost: gw\r\nContent-Type: application/json\r\n"
                                    "Content-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        MemoryStream s(request);
        bool closed = false;
        process_request(s, false, closed, nullptr);
        // "HTTP/1.1 " is 9 bytes and the status takes the next 3, so a reply needs at least 12
        // bytes; "HTTP/1.1 200 OK" gives stoi("200") = 200.
        if (s.out.compare(0, 9, "HTTP/1.1 ") != 0 || s.out.size() < 12) {
            fuzz_fail("a reply without a status line");
        }
        const std::size_t end = s.out.find("\r\n\r\n");
        if (end == std::string::npos) fuzz_fail("a reply without the end of its headers");
        // With exceptions off, bad JSON comes back as a discarded value instead of throwing.
        reply = json::parse(s.out.substr(end + 4), nullptr, false);
        if (reply.is_discarded() || !reply.is_object()) fuzz_fail("a reply that is not JSON");
        return std::stoi(s.out.substr(9, 3));
    }
};

vweb::DaemonLink *g_link = nullptr;
vweb::HostPolicy *g_hosts = nullptr;
FuzzServer *g_server = nullptr;
vweb::Gate *g_gate = nullptr;

std::string slurp(const char *path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Each group of up to 3 bytes is packed into 24 bits, and n+1 digits are written before '='
// padding. For "M", v = 0x4D0000 gives digits 19 and 16, so the output is "TQ==".
std::string base64(std::string_view in) {
    static constexpr char DIGITS[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, in.size() - i);
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            v = (v << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0U);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            out += k <= n ? DIGITS[(v >> (18 - 6 * k)) & 63] : '=';
        }
    }
    return out;
}

// The replace handler turns invalid UTF-8 into U+FFFD, so any bytes become one valid, quoted JSON
// string.
std::string text(std::string_view bytes) {
    // The page sends a file's text as JSON, which holds only UTF-8.
    return json(std::string(bytes)).dump(-1, ' ', false, json::error_handler_t::replace);
}

void preview(std::uint8_t how, std::string_view file) {
    static constexpr const char *FORMATS[] = {"any",  "pronto", "sendir", "ir",
                                              "lirc", "csv",    "xml"};
    // With how = 27, 27 % 7 = 6 picks "xml" and 27 >> 3 = 3 gives offset 150.
    const std::size_t offset = (how >> 3) * 50;
    const std::string body = "{\"text\":" + text(file) + ",\"format\":\"" + FORMATS[how % 7] +
                             "\",\"offset\":" + std::to_string(offset) + "}";
    json reply;
    // Only an answered preview is checked; a refusal may have any body.
    if (g_server->serve("/api/import/preview", body, reply) != 200) return;
    const std::size_t shown = reply["codes"].size();
    const std::size_t total = reply["total"].get<std::size_t>();
    if (shown > vweb::PREVIEW_PAGE) fuzz_fail("a preview page over its size");
    // The page holds PREVIEW_PAGE codes, or fewer at the end. With total 120 and offset 100 it
    // must hold min(PREVIEW_PAGE, 20); an offset past the total gives an empty page.
    if (shown != std::min(vweb::PREVIEW_PAGE, total > offset ? total - offset : 0)) {
        fuzz_fail("a preview page that is not the codes from its offset");
    }
    std::size_t counted = 0;
    // The per-reason counts must add up to "refused", and no more codes can be refused than were
    // found.
    for (const json &r : reply["refusals"]) counted += r["count"].get<std::size_t>();
    if (counted != reply["refused"].get<std::size_t>() || counted > total) {
        fuzz_fail("refusals that do not add up");
    }
}

void import(std::uint8_t how, std::string_view file, const std::string &version) {
    // One code a line: "NAME<TAB>PRONTO", or a Pronto text alone.
    json codes = json::array();
    // At most 1100 lines are turned into codes. A last line without a newline still counts,
    // because find gives npos and min turns it into the size.
    while (!file.empty() && codes.size() < 1100) {
        const std::size_t end = std::min(file.find('\n'), file.size());
        const std::string_view line = file.substr(0, end);
        // min keeps remove_prefix within the view when the last line has no newline.
        file.remove_prefix(std::min(end + 1, file.size()));
        const std::size_t tab = line.find('\t');
        // A line with no tab gets an empty name and is all Pronto.
        const std::string_view name = tab == std::string_view::npos ? "" : line.substr(0, tab);
        const std::string_view pronto = tab == std::string_view::npos ? line : line.substr(tab + 1);
        codes.push_back(
            json::parse("{\"name\":" + text(name) + ",\"pronto\":" + text(pronto) + "}"));
    }
    const bool dry_run = (how & 1) != 0;
    // Bit 0 asks for a dry run, and bit 1 sends first as null. Otherwise first is (how >> 2) * 16:
    // how = 13 gives a dry run with first = 48.
    const std::string first = (how & 2) != 0 ? "null" : std::to_string((how >> 2) * 16);
    const std::string body =
        "{\"version\":" + text(version) + ",\"device\":\"0a1b2c3d\",\"first\":" + first +
        ",\"dry_run\":" + (dry_run ? "true" : "false") + ",\"codes\":" + codes.dump() + "}";
    // A snapshot of the transmit file, to prove that refusals and dry runs write nothing.
    const std::string before = slurp(TX);
    json reply;
    const int status = g_server->serve("/api/import", body, reply);
    // An answered import must report one entry for each code sent.
    if (status == 200 && reply["codes"].size() != codes.size()) {
        fuzz_fail("an import that did not take every code");
    }
    if ((status != 200 || dry_run) && slurp(TX) != before) {
        fuzz_fail("a refused or dry-run import changed the transmit file");
    }
}

void restore(std::string_view file, const std::string &version) {
    // The check compares parts[i] with paths[i], so the backup's parts must come in this order.
    const std::string paths[DB_FILES] = {TX, RX, vweb::SOURCE_DEFS_PATH, vweb::SINK_DEFS_PATH};
    std::string before[DB_FILES];
    for (int i = 0; i < DB_FILES; ++i) before[i] = slurp(paths[i].c_str());
    json reply;
    const int status = g_server->serve(
        "/api/restore", "{\"version\":" + text(version) + ",\"backup\":\"" + base64(file) + "\"}",
        reply);
    DbBackup b;
    std::string err;
    // The harness reads the backup itself to know what each file must hold. An unreadable backup
    // expects every file unchanged, whatever the status.
    const bool readable = dbbackup_read(file, &b, &err) == 0;
    for (int i = 0; i < DB_FILES; ++i) {
        const std::string now = slurp(paths[i].c_str());
        // All or nothing: a restore that was answered 200 put every part
        // present in place; any other answer changed no file.
        const bool restored = status == 200 && readable && b.parts[i];
        // A file the backup leaves out must keep its old content even after a 200.
        if (now != (restored ? *b.parts[i] : before[i]))
            fuzz_fail("a restore left a file half done");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_and_childless();
    // The database paths used below live under the scratch tree made here.
    fuzz_scratch_tree(true);
    // Kept for the whole run: the server holds references to both.
    g_link = new vweb::DaemonLink(vweb::DEFAULT_SOCKET_PATH);
    // The local address reported by MemoryStream is the only one counted as the gateway's own.
    g_hosts = new vweb::HostPolicy({"localhost", "gw"},
                                   [](const std::string &ip) { return ip == "192.0.2.1"; });
    g_server = new FuzzServer();
    // With sign-in off, requests reach the routes without credentials.
    vweb::AuthSettings off;
    off.enabled = false;
    g_gate = new vweb::Gate(off);
    vweb::install_console(*g_server, *g_link, {vweb::SOURCE_DEFS_PATH, vweb::SINK_DEFS_PATH},
                          *g_hosts, *g_gate);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The first two bytes are the route selector and its option byte, so shorter inputs are
    // skipped.
    if (size < 2) return 0;
    // The same databases for every input, so that each one replays alone.
    fuzz_write_file(TX, TXCODES, std::strlen(TXCODES));
    // 11 and 9 are the lengths of these literals, newline included.
    fuzz_write_file(RX, "<rxcodes/>\n", 11);
    fuzz_write_file(vweb::SOURCE_DEFS_PATH, SRCDEFS, std::strlen(SRCDEFS));
    fuzz_write_file(vweb::SINK_DEFS_PATH, "<sinks/>\n", 9);
    const std::string_view file(reinterpret_cast<const char *>(data) + 2, size - 2);
    // The version is taken after the reset, so each request carries the current one and passes the
    // version check.
    const std::string version =
        vweb::library_version({TX, vweb::SOURCE_DEFS_PATH, vweb::SINK_DEFS_PATH});
    // data[0] % 3 picks the route: 0x05 leaves 2, which is a restore.
    switch (data[0] % 3) {
        case 0:
            preview(data[1], file);
            break;
        case 1:
            import(data[1], file, version);
            break;
        default:
            restore(file, version);
            break;
    }
    return 0;
}
