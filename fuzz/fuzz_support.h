// Set-up shared by the fuzz targets: a scratch runtime tree, a quiet standard
// output, a guard against child processes and pipes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Creates <tmp>/run/a/b once and changes into it, so that ../../data resolves
// to <tmp>/run/data. With with_data the data directory exists; without it
// every database lookup and account script finds nothing and returns at once.
// The tree is removed when the process exits. Returns <tmp>/run.
const std::string &fuzz_scratch_tree(bool with_data);

// Writes text to path (truncating). Aborts when the file cannot be written:
// a target that silently runs without its fixture proves nothing.
void fuzz_write_file(const std::string &path, const char *text, size_t len);

// Sends the daemon's progress lines (printed on standard output) to the null
// device and turns every fork() of the process into a crash: no input may
// make a target start a child (account scripts, launcher, flasher).
void fuzz_quiet_and_childless();

// A descriptor open for writing on the null device, for replies nobody reads.
int fuzz_null_fd();

// A pipe with a non-blocking read end.
struct fuzz_pipe_t {
    int rd = -1;
    int wr = -1;
};
fuzz_pipe_t fuzz_make_pipe();

// Everything the read end holds now, appended to out.
void fuzz_drain(int fd, std::string *out);

// Reports a broken promise of the code under test and aborts, so that the
// fuzzer records the input as a crash.
[[noreturn]] void fuzz_fail(const char *what);

// Cuts a client's byte stream at carriage returns into lines of the shape the
// framer guarantees (no leading bytes 0..32, at most MAX_LINE bytes) and hands
// each to fn as an exact-size heap copy, so any read past a line is a heap
// overflow.
void fuzz_each_line(const uint8_t *data, size_t size,
                    const std::function<void(const char *line, int len)> &fn);
