// Reading what velna_codes is given: a file or standard input, whole, but
// never more than a limit of it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Most that velna_codes reads from any file or stream: far beyond any code
// file or backup; bounds memory whatever it is given (a device, an endless
// pipe).
constexpr std::size_t INPUT_MAX = std::size_t{64} << 20;

// The whole of path ("-": standard input) into *out, read a piece at a time
// and refused as soon as it passes limit bytes. false with a one-line reason
// in *err ("FILE is larger than N MiB", "cannot read FILE").
bool read_limited(const std::string &path, std::size_t limit, std::string *out, std::string *err);

// Reads lines from in one at a time, never more than limit bytes in all.
class LineReader {
  public:
    LineReader(std::FILE *in, std::size_t limit) : in_(in), left_(limit) {}
    // The next line without its end into line; false at the end of the
    // input, or once the input passed the limit (over() then says so).
    bool next(std::string &line);
    bool over() const { return over_; }

  private:
    std::FILE *in_;
    std::size_t left_;
    bool over_ = false;
};
