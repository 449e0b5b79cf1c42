// Feeds a byte stream to a receive ring through a pipe, so that the ring is
// filled by the same read the event loop makes, in reads of at most 256 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ring.h"

// Reads of one segment size: the first byte of an input chooses how the rest
// arrives at a ring. 0..127 give segments of 1..128 bytes (a command split
// over several reads), 128..255 segments of 64..8192 bytes (many lines or
// frames in one burst, taken by several reads of 256 bytes).
size_t fuzz_segment_size(uint8_t code);

// Called after every successful read of the ring with the read's count and
// the count that was asked for; cuts what the read completed.
using fuzz_after_read_t = void (*)(void *ctx, int n, int asked);

// Hands bytes to ring r through the pipe in segments of seg bytes: each
// segment is written into the pipe, then read by ring_read (at most 256
// bytes at a time, as the event loop does) until the pipe is empty, calling
// after_read after each read. new_segment, when given, is called before each
// segment: the quiet pass between two segments of the loop.
void fuzz_feed_ring(ring_t *r, ring_kind kind, const uint8_t *data, size_t size, size_t seg,
                    fuzz_after_read_t after_read, void (*new_segment)(void *ctx), void *ctx);
