// The native text protocol (lines beginning with Q).
#pragma once

#include <string_view>

#include "codes/codedb_fields.h"
#include "core/peer.h"

// Handles one line of peer (a native client, the web client or the agent):
// replies are queued for it, and its burst count (peer.queued) decides the
// repeat test. Returns 1 when the line was a command, 0 otherwise.
int process_uartstr(const char *process_buf, int process_len, peer_t &peer);
// 1 when the line would be one of the native commands (nothing is run).
int native_command_match(const char *process_buf, int process_len);
void echoack(const char *process_buf, int process_len, const peer_t &peer);
void ircode_cmd(const char *process_buf, int process_len, const peer_t &peer, int outp_start);
void ircoden_cmd(const char *process_buf, int process_len, const peer_t &peer, int outp_start);
int getdec(const char *buf, int len);
int strpos(const char *haystack, const char *needle, int nth);

// ---- The memory of the last IR code, shared with the iTach protocol ----------
// Each connection has its own (peer.last_code): a burst is one client's.
// 1 when the n bytes at cand repeat the peer's stored code inside its burst
// (peer.queued > 0): the stored text is at least n long and begins with them.
// 0 otherwise.
int ircode_is_repeat(const peer_t &peer, const char *cand, int n);
// Stores the n bytes at cand as the peer's last IR code (terminated).
void ircode_remember(const peer_t &peer, const char *cand, int n);

// ---- Pieces of the code-number and name commands -----------------------------
// Builds the transmit line "QSIRPULSE " + options-or-"R=01 " + data + "\r"
// of a code-number line into out. Returns its length, -1 when it does not fit.
int build_txline(const char *line, int len, const char *data, int data_len, char *out,
                 int out_size);

// Longest word of a name command: a code name, or an option no longer than one.
constexpr int NAME_WORD_MAX = static_cast<int>(CODE_NAME_MAX);

// Reads up to three blank-separated words from position 10 of a name-command
// line; the views point into the line. Returns the count (0 to 3), or -1 when
// one of them is longer than NAME_WORD_MAX.
int name_words(const char *line, int len, std::string_view words[3]);

// Builds the code-number command for a getcode() result: "QSIRCODEnnn" for a
// source, "QDIRCODEnnn" (result - SINK_NUMBER_OFFSET) for a sink, each option appended after
// a blank. Returns its length, -1 when the number is not a code or does not
// fit the three-digit field, or when the text does not fit out.
int name_command(int code, const std::string_view *opts, int nopts, char *out, int out_size);
