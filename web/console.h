// The console's HTTP side: the page and the JSON API behind it.
//
//   GET  /                 the page (index.html, app.js, style.css)
//   GET  /api/link         state of the connection to the daemon (no command sent)
//   GET  /api/status       gateway version, transceivers, cloud agent (QSTATVER, QSTATZK)
//   GET  /api/names        code names of the two definitions files
//   POST /api/send         {"kind": "number"|"name"|"pronto", "value", "device", "repeat"}
//   POST /api/capture      arm a capture (QCAPNEXT)
//   GET  /api/capture      the last captured code
//   POST /api/restart      {"confirm": true} restarts the gateway (QRESTART)
//
// Bad values are answered with 400 and {"error": message}; a daemon that
// cannot be reached with 503 and {"error": "Gateway unreachable."}. POSTs
// must carry a JSON body: a cross-site form cannot send one without the
// browser asking first, which this server never allows.
#pragma once

#include <string>

namespace httplib {
class Server;
}

namespace vweb {

class DaemonLink;

struct ConsolePaths {
    std::string source_defs;
    std::string sink_defs;
};

void install_console(httplib::Server &server, DaemonLink &link, const ConsolePaths &paths);

}  // namespace vweb
