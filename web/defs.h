// The code names of the two definitions files, for the console's buttons.
#pragma once

#include <string>
#include <vector>

namespace vweb {

inline constexpr const char *SOURCE_DEFS_PATH = "../../data/srcdefs.xml";
inline constexpr const char *SINK_DEFS_PATH = "../../data/sinkdefs.xml";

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

}  // namespace vweb
