// Who may connect to the command ports: the list of VELNA_ALLOW_FROM, read
// once at start, and the test made on every accepted connection. Pure
// functions on fixed storage, so the loop allocates nothing for them.
//
// The native and iTach protocols carry no credentials (their peers speak a
// fixed protocol), so the address a connection comes from is the one thing
// the gateway can judge it by.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <ctime>
#include <string_view>

// Addresses and blocks one list may name.
constexpr int ALLOW_MAX_ENTRIES = 32;
// Refused connections are logged at most once in this many seconds; the
// line after a quiet spell says how many went unlogged.
constexpr int ALLOW_LOG_INTERVAL = 10;

struct allow_entry_t {
    int family;        // AF_INET or AF_INET6
    uint8_t addr[16];  // network order; IPv4 uses the first 4 bytes
    int prefix;        // bits that must match: 0..32 or 0..128
};

struct allow_list_t {
    int count;  // 0: everyone may connect (the setting is unset)
    allow_entry_t entries[ALLOW_MAX_ENTRIES];
};

// Reads a list of addresses and CIDR blocks separated by commas (blanks
// around an item are ignored): "192.168.1.0/24, 10.0.0.7, fd00::/8". Bits of
// a block's address past its prefix are ignored; an IPv4 address or block in
// its IPv6 form (::ffff:a.b.c.d, prefix 96 or more) is kept as IPv4. Returns 0, or -1 with a
// message in err for an empty list, an empty item, an address inet_pton does
// not read, a prefix that is not 0..32 (IPv4) or 0..128 (IPv6) in decimal, or
// more than ALLOW_MAX_ENTRIES items.
int allow_parse(std::string_view text, allow_list_t *out, char *err, int errlen);

// Whether a peer's address is on the list (an empty list allows everyone).
// An IPv4 address seen through an IPv6 socket (::ffff:a.b.c.d) is judged as
// the IPv4 address it is. Any other family is refused by a non-empty list.
bool allow_accepts(const allow_list_t *list, const sockaddr *peer, socklen_t len);

// A peer's address as text into out (outlen bytes; INET6_ADDRSTRLEN is
// enough): an IPv4 address seen through an IPv6 socket is written in its
// dotted IPv4 form, so IPv4 clients read the same in the log whichever
// socket took them. Empty when the address cannot be told.
void allow_peer_text(const sockaddr *peer, socklen_t len, char *out, int outlen);

// The rate limit of the refusal log line: call once per refused connection
// with the current monotonic second. Returns -1 when no line is to be
// written now, else how many earlier refusals went unlogged (0 or more).
struct allow_log_state_t {
    time_t last;  // second of the last line written; 0: none yet
    int held;     // refusals since then, not logged
};
int allow_log_due(allow_log_state_t *state, time_t now);

// Logs a refused connection on the door named what, rate-limited as above
// (one state for both doors, so a flood on either writes one line a spell).
void allow_note_refused(const char *what, const sockaddr *peer, socklen_t len);
