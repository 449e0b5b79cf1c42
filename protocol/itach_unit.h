// The iTach door in the unit's own dialect (VELNA_ITACH_DIALECT=unit): the
// replies of an iTach WF2IR unit, for clients written against the units.
#pragma once

#include <array>

#include "core/peer.h"
#include "core/wire.h"

// Handles the line when the unit dialect answers it differently from the
// gateway's door and returns 1; returns 0 for the lines both answer alike
// (get_NET, get_IR, set_IR, get_IRL, stop_IRL), which the caller handles.
int gc_unit_line(const char *buf, int len, const peer_t &peer);

// Most timing values a line can hold ("1," each).
constexpr int UNIT_VALUES_MAX = MAX_LINE / 2 + 1;

// A sendir line as the unit reads it: "sendir,M:P,ID,F,R,O,v1,v2,...".
struct unit_sendir_t {
    int module = 0;
    int port = 0;
    int id = 0;
    int freq = 0;
    int repeat = 0;
    int offset = 0;
    int count = 0;  // timing values
    std::array<int, UNIT_VALUES_MAX> values{};
};

// Reads and checks a sendir line (len bytes, not terminated). Returns 0, or
// the unit's error number: 1 when the line is no sendir with a readable
// module:port, 2 module, 4 ID, 5 frequency, 6 repeat, 7 offset (even, or
// beyond one past the last value), 8 too many values, 9 a timing value, 10
// an odd number of values. The port's transceiver (error 3) is the caller's
// to check.
int unit_sendir_read(const char *line, int len, unit_sendir_t *out);

// The value (1-based) a read line's repetitions start from: its offset, or
// the first value when the offset is one past the last (the code has no
// repeat part, so the whole list is repeated).
int unit_repeat_from(const unit_sendir_t &s);

// The tick data of the whole list with its end mark into ticks (room for
// TICK_DATA_MAX bytes); returns its length, or -8 when a value's ticks do not
// fit a 16-bit duration or the list does not fit one handshake.
int unit_sendir_ticks(const unit_sendir_t &s, unsigned char *ticks);
