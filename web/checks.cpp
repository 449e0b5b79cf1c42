/*
 * Validates each browser field on its own, then builds the three send commands from the validated
 * pieces. Each check returns a Checked whose value is what goes into the line, or whose error is
 * the message to show. That value is sometimes rewritten: a repeat digit becomes "R=0n", and
 * Pronto text is rejoined with single blanks. The build functions run the field check first, then
 * options for the shared device and repeat words, and last finish, which tests the whole line. The
 * first failing step's message is returned and no later step runs.
 */
#include "web/checks.h"

#include <array>
#include <cstdint>
#include <vector>

namespace vweb {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Folds hex digits into a number, four bits each. Callers pass only four-digit words that already
// passed is_hex, so no digit check is made here. Setting bit 0x20 lowercases A to F, so "006D"
// gives 0x6D, which is 109.
unsigned hex_value(std::string_view word) {
    unsigned v = 0;
    for (char c : word) {
        v <<= 4;
        if (is_digit(c)) {
            v |= static_cast<unsigned>(c - '0');
        } else {
            v |= static_cast<unsigned>((c | 0x20) - 'a' + 10);
        }
    }
    return v;
}

// A Checked with an empty value and a non-empty error, so ok() is false.
Checked fail(std::string message) {
    return Checked{{}, std::move(message)};
}

// Length of the well-formed UTF-8 sequence at s[i] whose code point is
// printable and not a blank in the sense of our checks, or 0. Overlong forms,
// surrogates and code points above U+10FFFF are refused, as are the C1
// controls U+0080..U+009F and the no-break space U+00A0.
std::size_t printable_sequence(std::string_view s, std::size_t i) {
    // Printable ASCII other than the space is one byte on its own.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 > 0x20 && b0 < 0x7f) return 1;
    std::size_t n;
    std::uint32_t cp;
    // Lead bytes C0 and C1 could only start overlong two-byte forms, so the two-byte range starts
    // at C2. F4 is the last lead byte that can reach U+10FFFF.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        n = 2;
        cp = b0 & 0x1fu;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        n = 3;
        cp = b0 & 0x0fu;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        n = 4;
        cp = b0 & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text counts as not printable.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3fu);
    }
    // The smallest code point each length may encode, indexed by n; anything below it is an
    // overlong form. For example, E0 80 80 decodes to 0 and is refused.
    static constexpr std::array<std::uint32_t, 5> min_for_length{0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_length[n] || cp > 0x10ffff) return 0;
    if (cp >= 0xd800 && cp <= 0xdfff) return 0;
    // Catches U+0080 to U+00A0 only, since ASCII never reaches this line. Example: C3 A9 gives
    // (0x03 << 6) | 0x29 = 0xE9, which passes and takes 2 bytes.
    if (cp <= 0xa0) return 0;
    return n;
}

// The option words shared by the three send commands: "ID=xxxxxxxx " when a
// device is named, then "R=0n".
Checked options(std::string_view device, std::string_view repeat) {
    Checked dev = check_device_id(device);
    if (!dev.ok()) return dev;
    Checked rep = check_repeat(repeat);
    if (!rep.ok()) return rep;
    std::string out;
    // Example: device "0A1B2C3D" and repeat "2" give "ID=0A1B2C3D R=02". An empty device gives
    // just "R=02".
    if (!dev.value.empty()) out = "ID=" + dev.value + " ";
    out += rep.value;
    return Checked{out, {}};
}

Checked finish(std::string line) {
    if (line.size() > MAX_NATIVE_LINE) {
        return fail("The command would be longer than the gateway accepts (" +
                    std::to_string(MAX_NATIVE_LINE) + " characters).");
    }
    // The length is tested just above so the message can name the limit. safe_native_line also
    // rejects any control byte or DEL that a piece might still carry.
    if (!safe_native_line(line))
        return fail("The command contains characters that are not allowed.");
    return Checked{std::move(line), {}};
}

}  // namespace

Checked check_code_number(std::string_view text) {
    if (text.size() != 3 || !is_digit(text[0]) || !is_digit(text[1]) || !is_digit(text[2])) {
        return fail("A code number is exactly three digits, 000 to 999.");
    }
    return Checked{std::string(text), {}};
}

Checked check_device_id(std::string_view text) {
    // An empty id is accepted with an empty value, which options reads as no device named.
    if (text.empty()) return Checked{};
    if (text.size() != 8) return fail("A device id is exactly eight hexadecimal digits.");
    for (char c : text) {
        if (!is_hex(c)) return fail("A device id is exactly eight hexadecimal digits.");
    }
    return Checked{std::string(text), {}};
}

Checked check_repeat(std::string_view text) {
    if (text.size() != 1 || text[0] < '1' || text[0] > '4') {
        return fail("The repeat count is a number from 1 to 4.");
    }
    return Checked{std::string("R=0") + text[0], {}};
}

Checked check_code_name(std::string_view text) {
    if (text.empty()) return fail("Enter a code name.");
    // The limit counts bytes, not characters, so a name made of two-byte letters holds half as
    // many.
    if (text.size() > MAX_NAME_LEN) {
        return fail("A code name is at most " + std::to_string(MAX_NAME_LEN) + " characters.");
    }
    // Steps through the name one sequence at a time. Any blank, control character or malformed
    // UTF-8 gives 0 and fails the whole name.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = printable_sequence(text, i);
        if (n == 0) {
            return fail(
                "A code name is a single word of printable characters (no blanks or control "
                "characters).");
        }
        i += n;
    }
    return Checked{std::string(text), {}};
}

Checked check_pronto(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        // Only the space separates words. A tab or line break stays inside a word and makes it
        // fail the four-digit test.
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && text[j] != ' ') ++j;
        const std::string_view word = text.substr(i, j - i);
        if (word.size() != 4 || !is_hex(word[0]) || !is_hex(word[1]) || !is_hex(word[2]) ||
            !is_hex(word[3])) {
            return fail(
                "Pronto text is hexadecimal words of four digits separated by blanks, e.g. "
                "\"0000 006D 0000 0022 ...\".");
        }
        words.push_back(word);
        i = j;
    }
    if (words.size() < static_cast<std::size_t>(PRONTO_MIN_WORDS))
        return fail("A Pronto code has at least 11 words.");
    // hex_value is case-blind, so "000b" and "000B" compare the same against these constants.
    if (hex_value(words[0]) != static_cast<unsigned>(PRONTO_FORMAT_WORD))
        return fail("A Pronto code sent by the gateway starts with 0000.");
    if (hex_value(words[1]) < static_cast<unsigned>(PRONTO_MIN_FREQ_WORD))
        return fail("The carrier word (the second word) is at least 000B.");
    constexpr auto short_seq = static_cast<unsigned>(PRONTO_SHORT_SEQ);
    // Words 2 and 3 hold the once and repeat counts. The code is refused only when both are at
    // most PRONTO_SHORT_SEQ, so one longer sequence is enough.
    if (hex_value(words[2]) <= short_seq && hex_value(words[3]) <= short_seq) {
        return fail("A Pronto code needs a once or repeat sequence of more than 4 burst pairs.");
    }
    std::string out;
    // Four digits and one blank per word.
    out.reserve(words.size() * 5);
    for (std::string_view w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return Checked{std::move(out), {}};
}

bool safe_native_line(std::string_view line) {
    // Length is tested here too, so a line built anywhere gets the same limit.
    if (line.empty() || line.size() > MAX_NATIVE_LINE) return false;
    for (char c : line) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) return false;
    }
    return true;
}

Checked build_code_command(std::string_view number, std::string_view device,
                           std::string_view repeat) {
    // Example: number "005", no device and repeat "1" give "QSIRCODE005 R=01".
    Checked num = check_code_number(number);
    if (!num.ok()) return num;
    Checked opts = options(device, repeat);
    if (!opts.ok()) return opts;
    // The daemon takes the options from position 12, right after "QSIRCODEnnn ".
    return finish("QSIRCODE" + num.value + " " + opts.value);
}

Checked build_name_command(std::string_view name, std::string_view device,
                           std::string_view repeat) {
    Checked nm = check_code_name(name);
    if (!nm.ok()) return nm;
    Checked opts = options(device, repeat);
    if (!opts.ok()) return opts;
    // The name is the last of at most three words; the repeat option is always
    // given, which also keeps one-letter names above the daemon's minimum
    // line length for this command.
    return finish("QSIRNCODE " + opts.value + " " + nm.value);
}

Checked build_pronto_command(std::string_view pronto, std::string_view device,
                             std::string_view repeat) {
    // The Pronto text comes back rejoined with single blanks before it is placed last in the line.
    Checked code = check_pronto(pronto);
    if (!code.ok()) return code;
    Checked opts = options(device, repeat);
    if (!opts.ok()) return opts;
    return finish("QSIRPULSE " + opts.value + " " + code.value);
}

}  // namespace vweb
