// The IR transmit engine: Pronto text and iTach timing lists to tick data,
// streamed with the byte-counted handshake.
#pragma once

// buf: the text after "QSIRPULSE " (optional "ID=xxxxxxxx ", "R=nn ", Pronto hex).
void run_ircode(const char *buf, int buf_len);

// dev: iTach port; buf: the timing list after the sixth comma (NUL-terminated).
void run_gccode(int dev, int freq, int repeat, int offset, const char *buf);

// Streams tick data (2 * (arridx + 1) bytes with the end mark) repeat times.
void send_ircode(int seldev, int repeat, const unsigned char *bytearr, int arridx);
