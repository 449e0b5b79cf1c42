#include "core/ring.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/log.h"

namespace {

constexpr char CR = 13;

// The one work area of the framer: the linear copy of the ring being cut and
// a terminated copy of the current line for the progress output. Handlers
// work on their line in place inside process_buf.
char process_buf[RING_STORE];
char sbuffer[REPLY_BUF];

int capacity(ring_kind kind) {
    return kind == RING_TEXT ? RING_SIZE - 1 : RING_SIZE;
}

// Unread bytes before a read. Equal positions mean an empty ring for both
// kinds here: a transceiver ring that filled up without a terminator has
// already been emptied by its cutter.
int unread_before_read(const ring_t *r) {
    return (r->wp - r->rp + RING_SIZE) % RING_SIZE;
}

// Unread bytes when cutting. A transceiver ring is cut only right after a
// successful read, so equal positions mean 1024 unread bytes there.
int unread_for_cut(const ring_t *r, ring_kind kind) {
    if (r->wp > r->rp || (kind == RING_TEXT && r->wp == r->rp)) return r->wp - r->rp;
    return r->wp + RING_SIZE - r->rp;
}

int copy_linear(const ring_t *r, ring_kind kind) {
    int len = unread_for_cut(r, kind);
    int first = std::min(len, RING_SIZE - r->rp);
    memcpy(process_buf, r->buf + r->rp, static_cast<size_t>(first));
    memcpy(process_buf + first, r->buf, static_cast<size_t>(len - first));
    return len;
}

// The partial line or frame in a full ring can never complete: drop it whole
// and keep dropping up to its terminator.
void drop_overlong(ring_t *r, ring_kind kind, ring_source_t src, int last_byte) {
    const char *unit = kind == RING_TEXT ? "Line" : "Frame";
    if (src.index >= 0)
        log_error("%s too long on %s %d, dropped", unit, src.what, src.index);
    else
        log_error("%s too long on %s, dropped", unit, src.what);
    r->discarding = 1;
    r->last_byte = last_byte;
    r->rp = r->wp;
}

}  // namespace

void ring_reset(ring_t *r) {
    r->wp = 0;
    r->rp = 0;
    r->discarding = 0;
    r->last_byte = 0;
    r->cut_off = 0;
    r->paused = 0;
    r->buf[0] = CR;
}

int ring_free(const ring_t *r, ring_kind kind) {
    return capacity(kind) - unread_before_read(r);
}

int ring_read(ring_t *r, int fd, ring_kind kind, ring_source_t src, int *asked) {
    // The cutter empties a full ring, so this only guards a caller that read
    // twice without cutting: never ask the system for 0 bytes, which would
    // look like a closed source.
    if (ring_free(r, kind) <= 0) drop_overlong(r, kind, src, 0);
    int want = std::min(READ_CHUNK, ring_free(r, kind));
    *asked = want;
    // wp <= 1023 and want <= 256, so the bytes land inside the 1300-byte store.
    ssize_t n = read(fd, r->buf + r->wp, static_cast<size_t>(want));
    if (n <= 0) return static_cast<int>(n);
    r->wp += static_cast<int>(n);
    if (r->wp >= RING_SIZE) {
        memcpy(r->buf, r->buf + RING_SIZE, static_cast<size_t>(r->wp - RING_SIZE));
        r->wp -= RING_SIZE;
    }
    return static_cast<int>(n);
}

int ring_cut_lines(ring_t *r, ring_source_t src, ring_handler_t fn, void *ctx) {
    if (r->paused) return 0;
    int len = copy_linear(r, RING_TEXT);
    int start = 0;
    if (r->discarding) {
        const void *cr = memchr(process_buf, CR, static_cast<size_t>(len));
        if (!cr) {
            r->rp = r->wp;
            return 0;
        }
        // The carriage return that ends the dropped line becomes the resting
        // byte, exactly as after a line that was taken.
        start = static_cast<int>(static_cast<const char *>(cr) - process_buf);
        r->discarding = 0;
    }

    int processed = start;
    int lines = 0;
    // The byte at start is never tested: it is the carriage return the read
    // position rests on, or the first byte of the stream.
    for (int j = start + 1; j < len; ++j) {
        if (process_buf[j] != CR) continue;
        int last_processed = processed;
        processed = j;
        const char *line = process_buf + last_processed;
        int line_len = j - last_processed;
        while (line_len > 0 && static_cast<unsigned char>(line[0]) <= 32) {
            ++line;
            --line_len;
        }
        memcpy(sbuffer, line, static_cast<size_t>(line_len));
        sbuffer[line_len] = '\0';
        progress("Cmd_len %d cmd:%s\n", line_len, sbuffer);
        // Status polls arrive every few seconds; keep them out of the log.
        if (!strstr(sbuffer, "QSTAT")) log_info("Cmd_len %d cmd:%.*s\n", line_len, line_len, line);
        fn(ctx, line, line_len);
        ++lines;
        if (r->cut_off) {
            // The handler cut the source off: none of its later lines is cut
            // (or logged); the owner empties the ring when it closes the source.
            r->rp = r->wp;
            return lines;
        }
        if (r->paused) {
            // The handler's work goes on without waiting: the later lines
            // stay in the ring, unread, until the source is resumed.
            r->rp = (r->rp + processed) % RING_SIZE;
            return lines;
        }
    }
    r->rp = (r->rp + processed) % RING_SIZE;
    if (len - processed >= capacity(RING_TEXT)) drop_overlong(r, RING_TEXT, src, 0);
    return lines;
}

int ring_cut_frames(ring_t *r, ring_source_t src, ring_handler_t fn, void *ctx) {
    int len = copy_linear(r, RING_FRAMES);
    int start = 0;
    if (r->discarding) {
        // A 04 that ended the previous read and a 00 that starts this one
        // still terminate the dropped frame.
        int prev = r->last_byte;
        int end = -1;
        for (int k = 0; k < len; ++k) {
            if (process_buf[k] == 0 && prev == 4) {
                end = k;
                break;
            }
            prev = static_cast<unsigned char>(process_buf[k]);
        }
        if (end < 0) {
            r->last_byte = static_cast<unsigned char>(process_buf[len - 1]);
            r->rp = r->wp;
            return 0;
        }
        r->discarding = 0;
        start = end + 1;
        if (start == len) {
            r->rp = r->wp;
            return 0;
        }
    }

    int frame_start = start;
    int processed = -1;
    int frames = 0;
    for (int j = start + 1; j < len; ++j) {
        if (process_buf[j] != 0 || process_buf[j - 1] != 4) continue;
        fn(ctx, process_buf + frame_start, j - frame_start + 1);
        ++frames;
        processed = j;
        frame_start = j + 1;
    }
    if (processed >= 0) {
        r->rp = (r->rp + processed + 1) % RING_SIZE;
    } else {
        r->rp = (r->rp + start) % RING_SIZE;
        if (len - start >= capacity(RING_FRAMES))
            drop_overlong(r, RING_FRAMES, src, static_cast<unsigned char>(process_buf[len - 1]));
    }
    return frames;
}
