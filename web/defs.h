// The code names of the two definitions files, for the console's buttons.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "codes/codedb.h"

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
// or malformed file gives an empty list and sets ok to false; status, when
// given, gets the CODEDB_* outcome (codes/codedb.h).
std::vector<CodeName> read_code_names(const std::string &path, bool &ok, int *status = nullptr);

// A digest of a file's bytes, read a piece at a time: "none" for a missing
// file, "unreadable", or its size and FNV-1a hash. It tells a change of any
// byte; it guards against stale pages, not against anyone forging a digest.
std::string file_digest(const std::string &path);
std::string bytes_digest(const std::string &bytes);

// The transmit database as the daemon's lookups see it, as the console lists
// it: kept while the file's bytes are unchanged and shared by every request
// that lists it, so that readers at once cost one parsed form, not one each.
struct TxListing {
    std::shared_ptr<const TxView> view;  // never null; empty when not read
    int status = CODEDB_READ_OK;         // CODEDB_* of codes/codedb.h
    std::string digest;                  // file_digest of the bytes listed
};
TxListing tx_listing(const std::string &path);

// Whether a code can be sent by its number: numbers have three digits, and
// the daemon refuses data over CODEDB_DATA_MAX characters.
inline bool tx_sendable(const TxViewCode &c) {
    return c.number <= 999 && !c.too_long();
}

}  // namespace vweb
