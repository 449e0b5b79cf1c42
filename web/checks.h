// Checks on every value a browser sends, and the building of the native
// command lines from checked values. Pure functions: no I/O, no state.
//
// The daemon cuts its input at carriage returns and strips leading control
// bytes, so a single stray control character in a browser's value could end
// our line early and start a second command of the sender's choosing. Every
// line built here is therefore made only from values that passed a check, and
// is checked once more as a whole before it leaves.
#pragma once

#include <string>
#include <string_view>

#include "codes/codedb_fields.h"
#include "core/wire.h"

namespace vweb {

// Longest line the daemon hands to its command handlers.
constexpr std::size_t MAX_NATIVE_LINE = MAX_LINE;
// Longest code name the daemon's definitions lookups compare.
constexpr std::size_t MAX_NAME_LEN = CODE_NAME_MAX;

// Result of a check or of building a command: a value, or a message for the
// person who typed it.
struct Checked {
    std::string value;
    std::string error;
    bool ok() const { return error.empty(); }
};

// Exactly three decimal digits ("005").
Checked check_code_number(std::string_view text);
// Empty (no device chosen: every transceiver) or exactly eight hexadecimal
// digits, either case; the value is returned unchanged.
Checked check_device_id(std::string_view text);
// One digit 1 to 4; the value is the native option word "R=0n".
Checked check_repeat(std::string_view text);
// One word of printable characters: well-formed UTF-8 without blanks, control
// characters (C0, DEL, C1) and at most MAX_NAME_LEN bytes.
Checked check_code_name(std::string_view text);
// Hexadecimal words of four digits separated by blanks, forming a code the
// gateway can send (format word 0000, a carrier word of at least 000b, at
// least 11 words, a once or repeat count above 4); the value is the text with
// single blanks between the words.
Checked check_pronto(std::string_view text);

// True when a line may be written to the daemon: not empty, at most
// MAX_NATIVE_LINE bytes, no byte below 0x20 and no DEL.
bool safe_native_line(std::string_view line);

// Commands, without the carriage return that ends them. device and repeat are
// the raw browser values (device may be empty; repeat "1".."4").
Checked build_code_command(std::string_view number, std::string_view device,
                           std::string_view repeat);
Checked build_name_command(std::string_view name, std::string_view device, std::string_view repeat);
Checked build_pronto_command(std::string_view pronto, std::string_view device,
                             std::string_view repeat);

}  // namespace vweb
