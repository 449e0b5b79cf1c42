// iTach timing lists (the counts of carrier periods that end a sendir line),
// read as the gateway's transmit engine reads them.
#pragma once

#include <cstddef>

// The most carrier periods the transmit engine keeps of one timing; a larger
// value is sent as this many.
constexpr int TIMING_MAX = 2048;

// One value of a timing list at p (NUL-terminated), read as strtol reads a
// decimal number: white space, a sign, digits; beyond a long saturates;
// unclamped. Returns the characters consumed, 0 when no number begins at p.
std::size_t timing_read_value(const char *p, long *value);

// Reads an iTach timing list: stores the first PRONTO_STORE values, each clamped to
// 0..TIMING_MAX, in intarr and adds them all to *sum. Returns the number of values.
// The list ends at the first value that is not followed by a comma.
int read_timing_list(const char *buf, int *intarr, int *sum);
