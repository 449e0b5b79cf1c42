// Files of IR codes: a Pronto list or sendir lines, one code a line, each
// optionally named ("NAME<TAB>CODE"), read whole into typed codes and
// written back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "codes/ircode.h"

enum class code_format_t { any, pronto, sendir, xml };  // xml: codes/xmlfile.h

struct named_code_t {
    std::string name;
    ir_code_t code;
};

// "pronto" / "sendir" / "xml" to a format; false for anything else.
bool code_format_from_name(std::string_view name, code_format_t *out);

// Reads every line of text (LF or CRLF ends); blank lines are passed over.
// With code_format_t::any each line's format is recognised from its content
// (a code beginning "sendir," or Pronto words). A line without a name is named
// "code<N>", N its place among the file's codes from 1. Returns 0 with *out
// filled, or -1 with "line N: reason" in *err and *out untouched.
int codefile_read(std::string_view text, code_format_t from, std::vector<named_code_t> *out,
                  std::string *err);

// One "NAME<TAB>CODE" line per code, in order, each ended by a newline.
std::string codefile_write(const std::vector<named_code_t> &codes, code_format_t to);
