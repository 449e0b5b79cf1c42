// The console's HTTP side: the page and the JSON API behind it.
//
//   GET  /                 the page (index.html, app.js, style.css)
//   GET  /api/link         state of the connection to the daemon (no command sent)
//   GET  /api/status       gateway version, transceivers, cloud agent (QSTATVER, QSTATZK)
//   GET  /api/names        code names of the two definitions files
//   GET  /api/codes        the transmit database's codes by transceiver id as the
//                          daemon's lookups find them, and the code files'
//                          version for changes; written in pieces from one
//                          listing that every reader shares (web/defs.h)
//   POST /api/library      {"action", "version", ...} changes a code or a name:
//                          save_code {device, number, type, data}, delete_code
//                          {device, number}, add_name {kind, number, name},
//                          rename_name {kind, name, new_name}, delete_name
//                          {kind, name}; kind is "source" or "sink". 409 when
//                          the files changed since the version (web/library.h)
//   POST /api/send         {"kind": "number"|"name"|"pronto", "value", "device", "repeat"}
//   POST /api/capture      arm a capture (QCAPNEXT)
//   GET  /api/capture      the last captured code
//   POST /api/restart      {"confirm": true} restarts the gateway (QRESTART)
//   GET, POST /api/learn   learning from several presses (web/learn.h)
//
// The code pages (protocols, decoding and rendering, the library's search and
// pages, import previews and exports) are described in web/codes_api.h.
//
// Bad values are answered with 400 and {"error": message}; a daemon that
// cannot be reached with 503 and {"error": "Gateway unreachable."}. The
// requests that read or write whole code files (codes, names, library) run
// at most two at a time, and those that send a whole file (import, restore,
// import preview) one at a time, their bodies read only once their turn has
// come; one that waits 30 s for its turn is answered 503.
//
// Before any of that, every request is checked (and refused without a word
// to the daemon):
//   421  Host does not name the gateway (see HostPolicy)
//   403  a POST that a browser marks as sent by another site
//   405  a method other than GET, HEAD and POST; 404 a POST to no API path
//   415  a POST whose body is not application/json, or is encoded
//   413  a body over MAX_BODY, announced or chunked
// Every refusal ends its connection (web/serve.h), so that the rest of a
// refused request is never read as a request of its own. Then the gate
// (web/auth.h) asks for a session or an API token, and serves the sign-in
// routes.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "web/guard.h"

namespace httplib {
class ContentReader;
struct Request;
struct Response;
}  // namespace httplib

namespace vweb {

class ConsoleServer;
class DaemonLink;
class Gate;
class HostPolicy;

struct ConsolePaths {
    std::string source_defs;
    std::string sink_defs;
    // The daemon's lookups always read ../../data/txcodes.xml and the two
    // definitions files there; changes are read back through them.
    std::string tx_codes = "../../data/txcodes.xml";
    // Only in a backup and its restore.
    std::string rx_codes = "../../data/rxcodes.xml";
};

// The policy and the gate are kept by reference and must outlive the server.
void install_console(ConsoleServer &server, DaemonLink &link, const ConsolePaths &paths,
                     const HostPolicy &hosts, Gate &gate);

// The JSON object of a POST's body, read here and never more than limit
// bytes of it; false after answering the request (a longer body, chunked or
// not, is refused and its connection closed).
// announced: the length the request announced, if any (room is made for it).
bool read_body(const httplib::ContentReader &reader, httplib::Response &res, nlohmann::json &body,
               std::size_t limit = MAX_BODY, std::size_t announced = 0);
// The Content-Length of a request when it is a number of at most
// MAX_BULK_BODY (the checks before have refused anything else), else 0.
std::size_t announced_length(const httplib::Request &req);

// A JSON reply, never cached; an error reply {"error": message}.
void send_json(httplib::Response &res, int status, const nlohmann::json &body);
void send_error(httplib::Response &res, int status, const std::string &message);

// A turn for a request that reads or writes whole code files, held until the
// last copy of it is gone (a list keeps it while its pieces are written,
// after its handler has returned); null after answering 503 when no turn came
// in time. A bulk request (one whose body is a file) also waits for the one
// bulk turn, and reads its body only once it holds both. The memory such a
// request used is given back to the system when its turn ends.
using HeavyTurn = std::shared_ptr<void>;
HeavyTurn take_heavy_turn(httplib::Response &res, bool bulk = false);

// The message for a code file that could not be read (a CODEDB_* status).
std::string read_problem(const char *what, int status);

struct LibraryPaths;
// The version of the code files that a listing of the transmit file's bytes
// with this digest names (see library_version).
std::string codes_version(const std::string &listing_digest, const LibraryPaths &files);

}  // namespace vweb
