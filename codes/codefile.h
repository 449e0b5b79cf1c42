// Files of IR codes, read whole into typed codes and written back: Pronto
// lists and sendir lines (one code a line, optionally "NAME<TAB>CODE"), the
// `.ir` signal files, LIRC remote definitions and IRDB-style CSV rows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "codes/codedb_fields.h"
#include "codes/ircode.h"

enum class code_format_t { any, pronto, sendir, ir, lirc, csv, xml };  // xml: codes/xmlfile.h

struct named_code_t {
    std::string name;
    ir_code_t code;
};

constexpr size_t FILE_CODES_MAX = 100000;  // more than any remote's worth; bounds memory

// "pronto", "sendir", "ir", "lirc", "csv", "xml" to a format; false for anything else.
bool code_format_from_name(std::string_view name, code_format_t *out);
const char *code_format_name(code_format_t f);

// The format a file's text is in, from its first lines: XML (text that
// begins with '<'), an `.ir` header, a LIRC "begin remote", a CSV header row; otherwise code_format_t::any (Pronto
// and sendir lines, recognised line by line).
code_format_t codefile_detect(std::string_view text);

// Reads the whole text (LF or CRLF ends). With code_format_t::any the format
// is recognised by codefile_detect. In a Pronto or sendir list blank lines are
// passed over and a line without a name is named "code<N>", N its place among
// the file's codes from 1. Returns 0 with *out filled, or -1 with
// "line N: reason" in *err and *out untouched.
int codefile_read(std::string_view text, code_format_t from, std::vector<named_code_t> *out,
                  std::string *err);

// Writes the codes, in order, in a format (not any). Returns 0 with the text in
// *out, or -1 with a one-line reason in *err: a CSV row needs a protocol, so a
// code that does not decode to one is refused by name.
int codefile_export(const std::vector<named_code_t> &codes, code_format_t to, std::string *out,
                    std::string *err);

// The same for the formats that carry any code (all but csv): one
// "NAME<TAB>CODE" line per code for pronto and sendir. Returns "" for a CSV
// export that codefile_export would refuse.
std::string codefile_write(const std::vector<named_code_t> &codes, code_format_t to);
