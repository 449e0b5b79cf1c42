/*
 * Feeds a fuzz input into a receive ring through a single pipe kept for the whole process, so that
 * ring_read fills the ring exactly as the event loop does. fuzz_segment_size turns the input's
 * first byte into a segment length. fuzz_feed_ring writes each segment into the pipe and reads
 * until that segment is used up, calling the caller's hooks before each segment and after each
 * read.
 */
#include "fuzz_ring.h"

#include <unistd.h>

#include "fuzz_support.h"

size_t fuzz_segment_size(uint8_t code) {
    // Codes below 128 give 1..128 bytes (0 gives 1, 127 gives 128). From 128 on, sizes grow in
    // 64-byte steps: 128 gives 64, 129 gives 128, 255 gives 8192.
    return code < 128 ? static_cast<size_t>(code) + 1 : static_cast<size_t>(code - 127) * 64;
}

void fuzz_feed_ring(ring_t *r, ring_kind kind, const uint8_t *data, size_t size, size_t seg,
                    fuzz_after_read_t after_read, void (*new_segment)(void *ctx), void *ctx) {
    // The pipe is made once and reused; each segment is read back in full before the next is
    // written, so each call leaves it empty.
    static const fuzz_pipe_t source = fuzz_make_pipe();
    for (size_t off = 0; off < size; off += seg) {
        // The last segment takes the remainder: a size of 300 with seg 128 gives 128, 128, 44.
        const size_t len = size - off < seg ? size - off : seg;
        // A segment of at most 8192 bytes always fits the pipe's buffer.
        if (write(source.wr, data + off, len) != static_cast<ssize_t>(len))
            fuzz_fail("cannot fill the source pipe");
        if (new_segment) new_segment(ctx);
        size_t pending = len;
        while (pending > 0) {
            int asked = 0;
            const int n = ring_read(r, source.rd, kind, {"fuzz source", -1}, &asked);
            // A count of zero or less would stall this loop, and one above pending would mean
            // bytes that were never written; either one aborts.
            if (n <= 0 || static_cast<size_t>(n) > pending) fuzz_fail("ring read lost bytes");
            pending -= static_cast<size_t>(n);
            after_read(ctx, n, asked);
        }
    }
}
