// Pronto hex readers. Both fill the caller's store of PRONTO_STORE ints and
// return a position in it, or nullptr when the text is not a valid code.
#pragma once

constexpr int PRONTO_STORE = 2048;

int *parse_hextx(const char *hexcode, float *per, int *intarr, int *arridx, int *sum);
int *parse_hex(const char *hexcode, float *per, int *intarr, int *arridx, int *sum);
