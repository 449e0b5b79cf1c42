// Receive rings and the cutting of lines and transceiver frames.
// A ring is a 1024-byte ring kept in a 1300-byte store (ring_t, gateway.h).
//
// Text rings (clients, web client, cloud agent) keep at most 1023 unread
// bytes, because equal positions mean "empty"; their read position rests on
// the carriage return that ended the last line taken. Transceiver rings keep
// at most 1024 and are only cut right after a successful read; their read
// position rests on the first byte after the last frame taken.
//
// A line or frame that cannot fit its ring is dropped whole (one error log
// line) and cutting resumes after its terminator: a handler never sees a
// partial line.
#pragma once

#include "core/gateway.h"

// Empties a ring: positions 0, not discarding, first byte a carriage return.
void ring_reset(ring_t *r);

enum ring_kind { RING_TEXT = 0, RING_FRAMES = 1 };

// Bytes that fit into the ring before its next read: 1023 - unread for a
// text ring, 1024 - unread for a transceiver ring.
int ring_free(const ring_t *r, ring_kind kind);

// Names a ring's source in the message about a dropped over-long line, e.g.
// ("native client", 3) or ("web client", -1).
struct ring_source_t {
    const char *what;
    int index;
};

// Appends one read of fd: asks for min(256, ring_free) bytes at the write
// position and folds what ran past position 1023 back to the start. Returns
// the read's result (a read of 0 or less leaves the ring as it was); *asked
// receives the count that was asked for.
int ring_read(ring_t *r, int fd, ring_kind kind, ring_source_t src, int *asked);

// Receives one complete line or frame: a pointer into the framer's work
// buffer (valid until the handler returns, not NUL-terminated) and its length.
using ring_handler_t = void (*)(void *ctx, const char *buf, int len);

// Cuts the complete lines of a text ring (ended by a carriage return; leading
// bytes 0..32 stripped; logged as "Cmd_len") and hands each to fn; stops
// after a line for which fn set the ring's cut_off (the rest is dropped) or
// paused (the rest stays for a later cut, once paused is cleared; a paused
// ring is not cut). Returns the number of lines handed over.
int ring_cut_lines(ring_t *r, ring_source_t src, ring_handler_t fn, void *ctx);

// Cuts the complete frames of a transceiver ring (ended by 04 00, which the
// frame includes) and hands each to fn. Call only right after a successful
// ring_read. Returns the number of frames handed over.
int ring_cut_frames(ring_t *r, ring_source_t src, ring_handler_t fn, void *ctx);
