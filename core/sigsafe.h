// Appending text and decimal numbers to a fixed buffer without printf, which a
// signal handler may not call. Shared by the daemon's handler, its logging
// path and lanpoke's handler.
#pragma once

#include <cstddef>

// Appends s to buf at n, never past cap; n advances.
inline void sigsafe_put_text(char *buf, size_t &n, size_t cap, const char *s) {
    for (; *s && n < cap; ++s) buf[n++] = *s;
}

// Appends v in decimal (with '-' when negative) to buf at n, never past cap.
inline void sigsafe_put_num(char *buf, size_t &n, size_t cap, long v) {
    char digits[24];
    int k = 0;
    bool neg = v < 0;
    unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
        digits[k++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u > 0 && k < static_cast<int>(sizeof digits));
    if (neg && n < cap) buf[n++] = '-';
    while (k > 0 && n < cap) buf[n++] = digits[--k];
}
