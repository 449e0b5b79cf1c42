// Facts of the gateway's wire that the daemon and the web console must agree
// on. The console speaks to the daemon as its web client, so a line it builds
// has to pass the same limits and the same Pronto checks the daemon applies.
#pragma once

// The web console's local socket, relative to the daemon's working directory.
inline constexpr const char *WEB_SOCKET_PATH = "../../data/irweb_socket";

// Longest line the daemon hands to a command handler.
constexpr int MAX_LINE = 1022;

// A Pronto code the gateway sends: at least PRONTO_MIN_WORDS words, the format
// word PRONTO_FORMAT_WORD, a carrier word of at least PRONTO_MIN_FREQ_WORD
// (shorter periods are no real codes), and a once or repeat sequence of more
// than PRONTO_SHORT_SEQ burst pairs (shorter ones are ignored).
constexpr int PRONTO_MIN_WORDS = 11;
constexpr int PRONTO_FORMAT_WORD = 0;
constexpr int PRONTO_MIN_FREQ_WORD = 11;
constexpr int PRONTO_SHORT_SEQ = 4;
