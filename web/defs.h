// The code names of the two definitions files, for the console's buttons.
#pragma once

#include <string>
#include <vector>

namespace vweb {

inline constexpr const char *SOURCE_DEFS_PATH = "../../data/srcdefs.xml";
inline constexpr const char *SINK_DEFS_PATH = "../../data/sinkdefs.xml";
inline constexpr const char *TX_CODES_PATH = "../../data/txcodes.xml";

struct CodeName {
    std::string name;
    int number = -1;
    // Whether a name command can send it: the name passes the console's
    // check, and the daemon sends by name only numbers 1 to 999 (0 reads as
    // "not found", and the command it builds has three digits).
    bool sendable = false;
};

// Every child element of the root is a definition with "name" and "number"
// children, read as the daemon reads them (the number as a leading decimal
// integer, 0 when there is none). Definitions without a name or with a
// negative number are left out, as the daemon never matches them. A missing
// or malformed file gives an empty list and sets ok to false.
std::vector<CodeName> read_code_names(const std::string &path, bool &ok);

// A code of the transmit database as the daemon's code-number commands find it.
struct TxCode {
    int number = -1;
    int type = 0;      // 0: Pronto text, 2: network action URL, other: sent as IR text
    std::string data;  // for type 0 with blanks, as the daemon sends it
    // Whether a code-number command can send it: numbers have three digits,
    // and the daemon refuses data over 990 characters.
    bool sendable = false;
};

struct TxDevice {
    std::string id;  // as written in the file
    std::vector<TxCode> codes;
};

// The transmit database by device entry, in document order, read as the
// daemon reads it (a Codes element counts once it has a type and a number of
// 0 or more and data). A code whose number comes again later for the same
// device id, in that entry or another, is left out: the daemon always finds
// the first. Entries without a devid are left out. A missing or malformed
// file gives an empty list and sets ok to false.
std::vector<TxDevice> read_tx_codes(const std::string &path, bool &ok);

}  // namespace vweb
