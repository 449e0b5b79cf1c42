// Bytes from a native client: the receive ring, the line cutter and the
// native command handler behind it, as the event loop runs them. The first
// byte of an input chooses how the rest is split into reads (see
// fuzz_segment_size); the rest is the client's byte stream.
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/gateway.h"
#include "core/peer.h"
#include "core/ring.h"
#include "daemon/startup.h"
#include "fuzz_log.h"
#include "fuzz_ring.h"
#include "fuzz_support.h"
#include "protocol/native.h"

namespace {

// Lines of a burst count from 0; a short read ends the burst, and so does
// the quiet pass between two segments (the event loop's rule).
constexpr int BURST_READ_MIN = 255;

struct session_t {
    ring_t ring;
    peer_t client = peer_outside(PEER_NATIVE, 0);
};

void take_line(void *ctx, const char *buf, int len) {
    auto *s = static_cast<session_t *>(ctx);
    if (len < 0 || len > MAX_LINE) fuzz_fail("line length outside 0..1022");
    if (memchr(buf, '\r', static_cast<size_t>(len))) fuzz_fail("carriage return inside a line");
    if (len > 0 && static_cast<unsigned char>(buf[0]) <= 32)
        fuzz_fail("line begins with a control character or blank");
    // The handler may read only len bytes; in the framer's work buffer the
    // bytes after the line are still readable, so give it an exact copy
    // where AddressSanitizer sees any read beyond the line.
    std::unique_ptr<char[]> line(new char[static_cast<size_t>(len)]);
    memcpy(line.get(), buf, static_cast<size_t>(len));
    process_uartstr(line.get(), len, s->client);
    ++s->client.queued;
}

void after_read(void *ctx, int n, int asked) {
    auto *s = static_cast<session_t *>(ctx);
    if (n < BURST_READ_MIN && n < asked) s->client.queued = 0;
    ring_cut_lines(&s->ring, {"native client", 0}, take_line, s);
}

void new_segment(void *ctx) {
    static_cast<session_t *>(ctx)->client.queued = 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_and_childless();
    fuzz_check_log_records();
    // No ../../data and no ../../python: code lookups find nothing and the
    // account commands end before starting their scripts.
    fuzz_scratch_tree(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // The process-wide state the handler changes: every input starts the way
    // a fresh daemon does.
    memset(lastircode, 0, sizeof lastircode);
    life_reset();
    static session_t s;
    ring_reset(&s.ring);
    s.client = peer_outside(PEER_NATIVE, fuzz_null_fd());
    fuzz_feed_ring(&s.ring, RING_TEXT, data + 1, size - 1, fuzz_segment_size(data[0]), after_read,
                   new_segment, &s);
    return 0;
}
