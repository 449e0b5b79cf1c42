// IRDB-style CSV: a header row, then one code a row as a protocol and its
// parameters, rendered on reading.
//
//   functionname,protocol,device,subdevice,function
//   POWER,NEC1,4,-1,8
//   "Vol, up",RC5,5,,16
//
// Fields may be quoted ("" inside quotes is one quote); a subdevice of -1 or
// empty is the protocol's default. Parameters are not timings, so a code
// written as a row must have a protocol: one that does not decode is refused.
#include <algorithm>

#include "codes/formats.h"
#include "codes/irp.h"

namespace {

constexpr size_t CSV_FIELDS = 5;
constexpr const char *CSV_HEADER = "functionname,protocol,device,subdevice,function";
constexpr long PARAM_MAX = 65535;  // the widest parameter, a 16-bit function

// A quoted field from line[*i] (its opening quote) into *cur, *i left after
// the closing quote and the blanks after it; false with the reason.
bool quoted_field(std::string_view line, size_t *i, std::string *cur, std::string *why) {
    for (++*i;; ++*i) {
        if (*i >= line.size()) {
            *why = "a quoted field is not closed on its line";
            return false;
        }
        if (line[*i] != '"') {
            *cur += line[*i];
            continue;
        }
        if (*i + 1 < line.size() && line[*i + 1] == '"') {
            *cur += '"';
            ++*i;
            continue;
        }
        break;
    }
    ++*i;
    while (*i < line.size() && (line[*i] == ' ' || line[*i] == '\t')) ++*i;
    if (*i < line.size() && line[*i] != ',') {
        *why = "text after a closing quote";
        return false;
    }
    return true;
}

// Splits a row into its fields; false with the reason.
bool split_row(std::string_view line, std::vector<std::string> *fields, std::string *why) {
    fields->clear();
    for (size_t i = 0;;) {
        std::string cur;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i < line.size() && line[i] == '"') {
            if (!quoted_field(line, &i, &cur, why)) return false;
        } else {
            const size_t comma = std::min(line.find(',', i), line.size());
            cur = std::string(format_trim(line.substr(i, comma - i)));
            if (cur.find('"') != std::string::npos) {
                *why = "a quote inside an unquoted field";
                return false;
            }
            i = comma;
        }
        if (fields->size() == CSV_FIELDS) {
            *why = "more than 5 fields";
            return false;
        }
        fields->push_back(std::move(cur));
        if (i >= line.size()) return true;
        ++i;  // the comma
    }
}

bool is_header(const std::vector<std::string> &f) {
    std::string joined;
    for (const std::string &h : f) {
        if (!joined.empty()) joined += ',';
        for (char c : h) joined += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    return joined == CSV_HEADER;
}

// A parameter field: decimal, or -1 / empty for "not given" where allowed.
bool param(const std::string &field, const char *what, bool optional, int *out, std::string *why) {
    if (optional && (field.empty() || field == "-1")) {
        *out = -1;
        return true;
    }
    long v = 0;
    if (!format_decimal(field, PARAM_MAX, &v)) {
        *why = std::string(what) + " must be a number 0..65535" + (optional ? " or -1" : "");
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

std::string quoted(const std::string &s) {
    if (s.find_first_of(",\"") == std::string::npos && format_trim(s) == s) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// One row into *nc; false with the reason.
bool read_row(const std::vector<std::string> &f, named_code_t *nc, std::string *why) {
    if (f.size() != CSV_FIELDS) {
        *why = "fewer than 5 fields";
        return false;
    }
    if (!format_name_ok(f[0], why)) return false;
    irp_args_t a;
    if (!param(f[2], "device", false, &a.d, why) || !param(f[3], "subdevice", true, &a.s, why) ||
        !param(f[4], "function", false, &a.f, why))
        return false;
    nc->name = f[0];
    return irp_render(f[1], a, &nc->code, why) == 0;
}

}  // namespace

int format_csv_read(std::string_view text, std::vector<named_code_t> *out, std::string *err) {
    std::vector<named_code_t> codes;
    line_reader_t lines(text);
    bool header = false;
    std::vector<std::string> f;
    for (std::string_view line; lines.next(&line);) {
        const int no = lines.no();
        if (format_trim(line).empty()) continue;
        if (line.find('\0') != std::string_view::npos) return format_fail(err, no, "a NUL byte");
        std::string why;
        if (!split_row(line, &f, &why)) return format_fail(err, no, why);
        if (!header) {
            if (!is_header(f))
                return format_fail(err, no, std::string("the header must be ") + CSV_HEADER);
            header = true;
            continue;
        }
        if (codes.size() == FILE_CODES_MAX) return format_fail(err, no, "more than 100000 codes");
        named_code_t nc;
        if (!read_row(f, &nc, &why)) return format_fail(err, no, why);
        codes.push_back(std::move(nc));
    }
    if (!header) return format_fail(err, lines.no(), "no header row");
    *out = std::move(codes);
    return 0;
}

int format_csv_write(const std::vector<named_code_t> &codes, std::string *out, std::string *err) {
    std::string text = std::string(CSV_HEADER) + "\n";
    for (const named_code_t &nc : codes) {
        ir_code_t c = nc.code;
        if (c.protocol.empty() && irp_decode(&c) != 0) {
            *err = "code " + nc.name + " does not decode to a protocol; CSV holds only protocols";
            return -1;
        }
        text += quoted(nc.name) + "," + c.protocol + "," + std::to_string(c.d) + "," +
                std::to_string(c.s < 0 ? -1 : c.s) + "," + std::to_string(c.f) + "\n";
    }
    *out = std::move(text);
    return 0;
}
