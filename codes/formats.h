// The readers and writers behind codefile_read and codefile_export, one file
// each (format_ir.cpp, format_lirc.cpp, format_csv.cpp), and the line walking
// they share. Only codes/ includes this.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "codes/codefile.h"

// Each reader: 0 with *out filled, or -1 with "line N: reason" in *err.
int format_ir_read(std::string_view text, std::vector<named_code_t> *out, std::string *err);
std::string format_ir_write(const std::vector<named_code_t> &codes);
int format_lirc_read(std::string_view text, std::vector<named_code_t> *out, std::string *err);
std::string format_lirc_write(const std::vector<named_code_t> &codes);
int format_csv_read(std::string_view text, std::vector<named_code_t> *out, std::string *err);
int format_csv_write(const std::vector<named_code_t> &codes, std::string *out, std::string *err);

// Lines of a text in turn, without their LF or CRLF, numbered from 1.
class line_reader_t {
  public:
    explicit line_reader_t(std::string_view text) : text_(text) {}
    // False at the end of the text.
    bool next(std::string_view *line) {
        if (pos_ >= text_.size()) return false;
        size_t end = text_.find('\n', pos_);
        if (end == std::string_view::npos) end = text_.size();
        std::string_view l = text_.substr(pos_, end - pos_);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        pos_ = end + 1;
        ++no_;
        *line = l;
        return true;
    }
    int no() const { return no_; }

  private:
    std::string_view text_;
    size_t pos_ = 0;
    int no_ = 0;
};

std::string_view format_trim(std::string_view s);
// "line N: why" into *err; returns -1.
int format_fail(std::string *err, int line_no, const std::string &why);
// A name is 1..CODE_NAME_MAX bytes without control characters; else the reason.
bool format_name_ok(std::string_view name, std::string *why);
// A code's durations as one list: the intro, then the repeat sequence.
std::vector<int> format_all_durations(const ir_code_t &code);
// Decimal 0..max, digits only; false otherwise.
bool format_decimal(std::string_view s, long max, long *out);
// Durations sent once per key press and repeated whole while it is held
// (the .ir and LIRC raw forms) end with a mark; the model ends every
// sequence with a space, so a final gap is added. 100 ms lets any receiver
// see the end of the frame.
constexpr int FORMAT_FINAL_GAP_US = 100000;
// A raw list of durations (mark first) as the repeat sequence of *code, the
// final gap added when it ends with a mark; false with the reason.
bool format_raw_sequence(const std::vector<long> &d, ir_code_t *code, std::string *why);
