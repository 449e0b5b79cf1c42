// The gateway's identity as the kernel command line gives it.
#pragma once

#include <cstddef>

// Twelve lower-case hex digits, more when a written part exceeds a byte
// (kept as the text the daemon has always announced).
constexpr size_t MAC_TEXT_SIZE = 64;

// Reads the entry "macaddr=00:1A:2B:3C:4D:5E" of a kernel command line text
// into "001a2b3c4d5e" (out holds MAC_TEXT_SIZE bytes). Without a usable
// entry the text is twelve zeros.
void gw_mac_text(const char *cmdline_text, char *out);
