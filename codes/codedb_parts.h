// What the lookups of codes/codedb_*.cpp share across their files: the
// received code and its comparison windows, the definitions' lookups that
// both directions use, and the switch to the walks over a freshly parsed
// document. For those files only; everything else includes codes/codedb.h.
#pragma once

#include <array>
#include <cstddef>

#include "codes/pronto.h"

namespace codedb_detail {

using Store = std::array<int, PRONTO_STORE>;

struct ReceivedCode {
    const int *dur = nullptr;  // durations in half carrier periods
    int count = 0;
    float per = 0;  // half carrier period in seconds
};

// The window of a received duration r for a stored code of half carrier
// period per: a quarter of the expected duration on either side; the
// expectation is corrected to first order for a stored carrier that differs
// from the received one.
void window_of(int r, float per, float rx_per, int *lo, int *hi);

// Parses a stored code (Pronto text with "_" for blanks, changed in place).
// Returns its durations inside *store, or nullptr when it is no valid code.
const int *parse_stored(char *text, Store *store, float *per, int *count);

// The definitions files (sources, or sinks): the number of the last
// definition named cname, or -1; and the name of the first definition
// numbered tnum into nam (NAME_LIMIT bytes), 1 found or -1.
int defs_number_named(bool sinks, const char *cname);
int defs_name_of(bool sinks, int tnum, char *nam);

// Bytes held by each direction's kept forms.
size_t tx_cache_bytes();
size_t rx_cache_bytes();
size_t defs_cache_bytes();

// The walks over a freshly parsed document, which the kept forms answer
// exactly like. They live in codes/codedb_reference.cpp, which only the
// benchmark and the fuzz targets link: codedb_set_cache(false) puts them here.
struct ReferenceWalks {
    int (*hexcode)(const char *wanted, int codenum, int *codetype, char *buf);
    int (*number_named)(const char *path, const char *cname);
    int (*rxname)(const char *path, int tnum, char *nam);
    // 1 with the matched code's device type and number, -1 otherwise.
    int (*rxmatch)(const char *wanted, const ReceivedCode &rx, int *devtype, int *number);
};
// nullptr: the lookups answer from the kept forms (always, in the gateway).
extern const ReferenceWalks *g_reference;

}  // namespace codedb_detail
