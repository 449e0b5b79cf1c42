// Our own transmit database as a code file: what velna_codes and the console
// import from a txcodes.xml (or a file exported from one) and export to one.
//
// Layout, as the transmit lookup reads it: a root element, device entries
// with a "devid" and "Codes" elements of "type", "number" and "data" (Pronto
// text with "_" for blanks). A code may carry a "name" element before its
// "data"; the lookups pass over it, so an exported file is also a transmit
// database the daemon can use as it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "codes/codefile.h"

// Every type-0 code of every entry, in the order the lookup walks them, named
// by its "name" element (blanks around it taken off) or else "code<number>". A network action (type
// 2) or any other type, a code that is not a learned Pronto code, a name with a control character
// (which no line of the text formats can carry), a file that is not well-formed, declares a
// document type or is over CODEDB_FILE_MAX: -1 with "line N: reason" in *err and *out untouched. 0
// otherwise (an empty list is refused by the callers that need codes).
int xmlfile_read(std::string_view text, std::vector<named_code_t> *out, std::string *err);

// One entry for device (no "devid" when it is empty) with code i numbered
// numbers[i] (i + 1 when numbers is empty or short).
std::string xmlfile_write(const std::vector<named_code_t> &codes, const std::string &device,
                          const std::vector<int> &numbers);

// Whether text looks like XML (after an optional byte-order mark and white
// space it begins with '<'): how a file's format is recognised.
bool xmlfile_looks_like(std::string_view text);
