// Code files: each format's reader and writer behind one entry point, and
// the Pronto and sendir lists, read line by line.
#include "codes/codefile.h"

#include <cctype>

#include "codes/xmlfile.h"

#include "codes/formats.h"

namespace {

// True for an empty line or one holding only blanks, tabs and carriage returns, so a line ended by
// CR LF or made only of indentation is skipped.
bool blank(std::string_view s) {
    return s.find_first_not_of(" \t\r") == std::string_view::npos;
}

struct format_name_t {
    code_format_t f;
    const char *name;
};
// The name of each concrete format, searched in order by code_format_name and
// code_format_from_name; any has no row, so no name parses to it, and it is the name given for any
// value not listed.
constexpr format_name_t FORMAT_NAMES[] = {{code_format_t::pronto, "pronto"},
                                          {code_format_t::sendir, "sendir"},
                                          {code_format_t::ir, "ir"},
                                          {code_format_t::lirc, "lirc"},
                                          {code_format_t::csv, "csv"},
                                          {code_format_t::xml, "xml"}};

// Only s is lowered, so prefix must already be lower case; "FunctionName,x" matches
// "functionname,".
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

// "NAME<TAB>CODE": the name and the code's text; a line without a tab is
// all code. False with the reason when the name is not one.
bool split_name(std::string_view line, std::string *name, std::string_view *body,
                std::string *why) {
    const size_t tab = line.find('\t');
    // A line without a tab leaves the name empty and the body as the caller set it, the whole
    // line.
    if (tab == std::string_view::npos) return true;
    // Only the text before the first tab is the name; later tabs stay in the body.
    const std::string_view n = format_trim(line.substr(0, tab));
    if (n.empty()) {
        *why = "an empty name before the tab";
        return false;
    }
    if (!format_name_ok(n, why)) return false;
    *name = std::string(n);
    *body = line.substr(tab + 1);
    return true;
}

// With from any, each line's own body picks Pronto or sendir, so both may mix in one list. On any
// failure out is left as it was and err holds the line number and the reason.
int read_lines(std::string_view text, code_format_t from, std::vector<named_code_t> *out,
               std::string *err) {
    std::vector<named_code_t> codes;
    line_reader_t lines(text);
    for (std::string_view line; lines.next(&line);) {
        if (blank(line)) continue;
        const int no = lines.no();
        if (line.find('\0') != std::string_view::npos) return format_fail(err, no, "a NUL byte");
        // Checked before the next code is parsed, so blank lines after the last allowed code still
        // pass.
        if (codes.size() == FILE_CODES_MAX) return format_fail(err, no, "more than 100000 codes");
        named_code_t nc;
        std::string_view body = line;
        std::string why;
        if (!split_name(line, &nc.name, &body, &why)) return format_fail(err, no, why);
        body = format_trim(body);
        // An unnamed code is named by its place among the kept codes: the third kept code,
        // unnamed, becomes "code3".
        if (nc.name.empty()) nc.name = "code" + std::to_string(codes.size() + 1);
        // An exact, case-sensitive prefix: with from any, "SENDIR,..." goes to the Pronto parser.
        const bool is_sendir = body.substr(0, 7) == "sendir,";
        code_format_t f = from;
        if (f == code_format_t::any) f = is_sendir ? code_format_t::sendir : code_format_t::pronto;
        const int rc = f == code_format_t::sendir ? ir_from_sendir(body, &nc.code, &why)
                                                  : ir_from_pronto(body, &nc.code, &why);
        if (rc != 0) return format_fail(err, no, why);
        codes.push_back(std::move(nc));
    }
    *out = std::move(codes);
    return 0;
}

}  // namespace

// ---- shared by the formats ----

std::string_view format_trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // The end also drops a carriage return, the leftover of a CR LF line end; one at the front
    // stays.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Returns -1 so that a reader can return its result in the same statement.
int format_fail(std::string *err, int line_no, const std::string &why) {
    *err = "line " + std::to_string(line_no) + ": " + why;
    return -1;
}

bool format_name_ok(std::string_view name, std::string *why) {
    if (name.empty()) {
        *why = "an empty name";
        return false;
    }
    if (name.size() > CODE_NAME_MAX) {
        *why = "a name longer than 255 bytes";
        return false;
    }
    // On a name shorter than three bytes substr gives the whole name, which compares unequal.
    if (name.substr(0, 3) == "\xEF\xBB\xBF") {
        // Read at the start of a file, it would be taken for the text's
        // byte order mark and dropped.
        *why = "a name beginning with a byte order mark";
        return false;
    }
    // The empty name was refused above, so front and back exist here.
    if (name.front() == ' ' || name.back() == ' ') {
        // Every format trims the blanks around a name, so they would not survive.
        *why = "a name beginning or ending with a blank";
        return false;
    }
    // Bytes from 0x80 up pass, so UTF-8 names are kept.
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            *why = "a control character in a name";
            return false;
        }
    return true;
}

// Intro first, then repeat: intro {9000,4500} and repeat {560,560} give {9000,4500,560,560}.
std::vector<int> format_all_durations(const ir_code_t &code) {
    std::vector<int> all = code.intro;
    all.insert(all.end(), code.repeat.begin(), code.repeat.end());
    return all;
}

bool format_decimal(std::string_view s, long max, long *out) {
    // Digits only, with no sign or blanks: "0042" gives 42, "" and "-1" fail.
    if (s.empty() || s.size() > 10) return false;
    long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > max) return false;
    *out = v;
    return true;
}

// Every duration goes into repeat and intro stays empty; an odd count gets FORMAT_FINAL_GAP_US
// appended so durations pair up, three becoming four.
bool format_raw_sequence(const std::vector<long> &d, ir_code_t *code, std::string *why) {
    if (d.empty()) {
        *why = "no durations";
        return false;
    }
    if (d.size() > static_cast<size_t>(2) * IR_SEQUENCE_MAX) {
        *why = "more than 4096 durations";
        return false;
    }
    // From here a failure leaves code holding the durations read before the bad one.
    code->intro.clear();
    code->repeat.clear();
    for (long v : d) {
        if (v < 1 || v > IR_DURATION_MAX) {
            *why = "a duration outside 1..10000000 us";
            return false;
        }
        code->repeat.push_back(static_cast<int>(v));
    }
    if (code->repeat.size() % 2 != 0) code->repeat.push_back(FORMAT_FINAL_GAP_US);
    return true;
}

// ---- the entry points ----

bool code_format_from_name(std::string_view name, code_format_t *out) {
    for (const format_name_t &fn : FORMAT_NAMES)
        if (name == fn.name) {
            *out = fn.f;
            return true;
        }
    return false;
}

const char *code_format_name(code_format_t f) {
    for (const format_name_t &fn : FORMAT_NAMES)
        if (fn.f == f) return fn.name;
    return "any";
}

// The first line that is neither blank nor a comment decides; the byte order mark is dropped first
// so that an XML file carrying one is still seen as XML.
code_format_t codefile_detect(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (xmlfile_looks_like(text)) return code_format_t::xml;
    line_reader_t lines(text);
    for (std::string_view line; lines.next(&line);) {
        line = format_trim(line);
        if (line.empty()) continue;
        // Any blanks or tabs may separate the words, so "begin\tremote" and also "beginremote"
        // count.
        if (line.substr(0, 5) == "begin" && format_trim(line.substr(5)) == "remote")
            return code_format_t::lirc;
        // Comes after the LIRC test, so comment lines are passed over until a remote or another
        // line decides.
        if (line[0] == '#') continue;  // a LIRC file's comments come before its first remote
        // No name holds a tab: a line with one is a named Pronto or sendir code.
        if (line.find('\t') != std::string_view::npos) return code_format_t::any;
        if (line.substr(0, 9) == "Filetype:") return code_format_t::ir;
        if (starts_with_nocase(line, "functionname,") ||
            starts_with_nocase(line, "\"functionname\","))
            return code_format_t::csv;
        return code_format_t::any;
    }
    return code_format_t::any;
}

int codefile_read(std::string_view text, code_format_t from, std::vector<named_code_t> *out,
                  std::string *err) {
    // Dropped here as well, since a caller naming a format skips codefile_detect.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a UTF-8 byte order mark
    if (from == code_format_t::any) from = codefile_detect(text);
    switch (from) {
        case code_format_t::ir:
            return format_ir_read(text, out, err);
        case code_format_t::lirc:
            return format_lirc_read(text, out, err);
        case code_format_t::csv:
            return format_csv_read(text, out, err);
        case code_format_t::xml:
            return xmlfile_read(text, out, err);
        default:
            // pronto, sendir and any go to the line reader; any here means detection found
            // tab-named lines or nothing it knew.
            return read_lines(text, from, out, err);
    }
}

int codefile_export(const std::vector<named_code_t> &codes, code_format_t to, std::string *out,
                    std::string *err) {
    // Only csv writing reports failure; the other formats return 0 directly.
    switch (to) {
        case code_format_t::ir:
            *out = format_ir_write(codes);
            return 0;
        case code_format_t::lirc:
            *out = format_lirc_write(codes);
            return 0;
        case code_format_t::csv:
            return format_csv_write(codes, out, err);
        case code_format_t::xml:
            *out = xmlfile_write(codes, "", {});
            return 0;
        default:
            break;
    }
    // For every format without its own writer: name, tab, code, newline, which read_lines reads
    // back; Pronto unless sendir is asked for.
    std::string text;
    for (const named_code_t &nc : codes) {
        text += nc.name;
        text += '\t';
        text += to == code_format_t::sendir ? ir_to_sendir(nc.code) : ir_to_pronto(nc.code);
        text += '\n';
    }
    *out = std::move(text);
    return 0;
}

std::string codefile_write(const std::vector<named_code_t> &codes, code_format_t to) {
    // Returns an empty string on a failed export, and the reason is dropped.
    if (to == code_format_t::xml) return xmlfile_write(codes, "", {});
    std::string out;
    std::string err;
    if (codefile_export(codes, to, &out, &err) != 0) return "";
    return out;
}
