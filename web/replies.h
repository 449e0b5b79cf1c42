// Reading the daemon's replies on the web socket. Pure functions.
//
// The daemon frames nothing: every reply is a run of lines ended by carriage
// returns, written synchronously, and a captured IR code is a line of its own
// that may arrive between the replies at any time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vweb {

// A transceiver as its status reply describes it, read the way the daemon
// reads it into its device table: at most 6 characters of version word, then
// at most 8 characters of device id.
struct Transceiver {
    std::string version;
    std::string id;
};

// True for a line the daemon hands to its web client after a capture: the
// received code in the form of the native send command.
bool is_capture_line(std::string_view line);

// The Pronto hex text of a capture line (after "QSIRPULSE000 "), without the
// trailing blank.
std::string capture_pronto(std::string_view line);

// The transceivers of a status reply: the lines that follow the version line.
// A transceiver's raw reply may carry its own line ends, so lines holding
// only white space are passed over.
std::vector<Transceiver> parse_status_lines(const std::vector<std::string> &lines);

// The cloud agent flag of a QSTATZK reply line ("1 1" runs, "1 0" does not);
// -1 for anything else.
int parse_statzk(std::string_view line);

}  // namespace vweb
