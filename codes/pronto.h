// Pronto hex readers. Both fill the caller's store of PRONTO_STORE ints and
// return a position in it, or nullptr when the text is not a valid code.
#pragma once

#include <cstdint>

constexpr int PRONTO_STORE = 2048;

int *parse_hextx(const char *hexcode, float *per, int *intarr, int *arridx, int *sum);
int *parse_hex(const char *hexcode, float *per, int *intarr, int *arridx, int *sum);

// One word of Pronto text at p, read as "%x" reads it (white space, sign, 0x,
// hex digits; wider than 32 bits saturates), unclamped. Returns the characters
// consumed, 0 when no word begins at p.
int pronto_read_word(const char *p, int32_t *value);
