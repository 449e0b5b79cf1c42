// Received IR: tick frames to Pronto lines, distributed to the cloud agent,
// the native clients and the web capture.
#pragma once

void process_rxcode(const char *buf, int buf_len, const char *devid, int rptcd);

// Longest receive text, carriage return and terminator included.
constexpr int RX_TEXT_SIZE = 8196;

// One received tick count as a Pronto duration: t * 21333 / 26315, clamped to 4..0x8000.
int rx_pronto_value(unsigned int ticks);

// Builds the receive text of a frame into cmd (RX_TEXT_SIZE bytes). Returns its length.
int build_rxtext(const char *buf, int buf_len, int rptcd, char *cmd);
