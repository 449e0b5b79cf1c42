// The IR transmit engine: Pronto text and iTach timing lists to tick data,
// streamed with the byte-counted handshake.
#pragma once

#include "codes/pronto.h"

// buf: the text after "QSIRPULSE " (optional "ID=xxxxxxxx ", "R=nn ", Pronto hex).
void run_ircode(const char *buf, int buf_len);

// dev: iTach port; buf: the timing list after the sixth comma (NUL-terminated).
void run_gccode(int dev, int freq, int repeat, int offset, const char *buf);

// Streams tick data (2 * (arridx + 1) bytes with the end mark) repeat times.
void send_ircode(int seldev, int repeat, const unsigned char *bytearr, int arridx);

// ---- Pieces of the engine, kept pure so their arithmetic can be checked ----

// Longest tick data: every stored duration and the end mark FF FF.
constexpr int TICK_DATA_MAX = 2 * (PRONTO_STORE + 1);

// Reads the optional "ID=xxxxxxxx " and "R=nn " prefixes of a native text.
// devid (at least 12 bytes) receives the requested identifier, empty when
// none; repeat the transmission count 1..4. Returns the offset of the Pronto
// text, or -1 when the text ends inside a prefix.
int ir_prefixes(const char *buf, int buf_len, char *devid, int *repeat);

// Ticks of one Pronto duration d, counted in half carrier periods of per seconds.
int pronto_ticks(int d, float per);

// Ticks of v carrier cycles at freq Hz (freq greater than 0).
int gc_ticks(int v, int freq);

// The attached slot that serves iTach port dev, or -1 when none does.
int gc_port_slot(int dev);
