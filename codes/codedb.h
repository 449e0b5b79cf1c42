// The four XML code databases under ../../data/ and their lookups.
#pragma once

constexpr int CODEDB_DATA_MAX = 990;  // longest data text a transmit lookup returns

// buf must hold CODEDB_DATA_MAX + 1 bytes. Returns the data length, 0 when not found.
int gethexcode(const char *devid, int codenum, int *codetype, char *buf);
// A source's number, a sink's number + 1024, or -1.
int getcode(const char *cname);
// nam must hold 256 bytes. 1 found, -1 not found (nam empty).
int getrxname(int typ, int tnum, char *nam);
// buf: "QSIRPULSE000 " + Pronto text. 1 with rbuf = "QSIRNCODE <name>\r", else -1.
// rbuf must hold 267 bytes.
int find_rxcode(const char *devid, const char *buf, char *rbuf);
void replace_char(char *s, char find, char replace);
