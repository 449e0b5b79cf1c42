/*
 * Turns a transceiver's receive text into a sendir line and sends it to every iTach client that is
 * learning. gc_learn_start and gc_learn_stop only set or clear the learning flag of an iTach peer.
 * gc_learn_frame checks the client rows for a learning peer with an open connection, converts the
 * text once with gc_learn_line, and writes the same line to each such peer. gc_learn_line reads
 * the hexadecimal header words and then the durations with next_word.
 */
#include "protocol/learner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/gateway.h"
#include "core/output.h"
#include "core/peer.h"
#include "protocol/reply.h"

namespace {

// Pronto's frequency unit: a frequency word w is a carrier period of
// w * 0.241246 us.
constexpr double PRONTO_UNIT_US = 0.241246;
constexpr char RX_PREFIX[] = "QSIRPULSE000 ";
constexpr int RX_PREFIX_LEN = sizeof RX_PREFIX - 1;
constexpr int HEADER_WORDS = 4;

// Reads the next blank-separated hexadecimal word of [*p, end); -1 at the end
// or at anything that is not one.
long next_word(const char **p, const char *end) {
    while (*p < end && **p == ' ') ++*p;
    if (*p >= end || **p == '\r') return -1;
    long v = 0;
    int digits = 0;
    for (; *p < end && **p != ' ' && **p != '\r'; ++*p, ++digits) {
        const char c = **p;
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return -1;
        }
        // A fifth digit rejects the word, so every value stays within 0..0xFFFF.
        if (digits >= 4) return -1;
        v = v * 16 + d;
    }
    return digits > 0 ? v : -1;
}

}  // namespace

int gc_learn_start(peer_t &peer) {
    if (peer.kind != PEER_ITACH) return 0;
    peer.learning = 1;
    return 1;
}

int gc_learn_stop(peer_t &peer) {
    if (peer.kind != PEER_ITACH) return 0;
    peer.learning = 0;
    return 1;
}

int gc_learn_line(const char *text, int len, char *out, int outsize) {
    if (!text || len < RX_PREFIX_LEN || outsize <= 0 || memcmp(text, RX_PREFIX, RX_PREFIX_LEN) != 0)
        return 0;
    const char *p = text + RX_PREFIX_LEN;
    const char *end = text + len;
    long header[HEADER_WORDS];
    for (long &w : header) {
        w = next_word(&p, end);
        if (w < 0) return 0;
    }
    // The first header word must be 0, and the frequency word must be positive so the division
    // below is defined.
    if (header[0] != 0 || header[1] <= 0) return 0;
    // For example, word 0x6D (109) gives 109 * 0.241246 = 26.2958 us per period, and 1e6 / 26.2958
    // rounds to 38029 Hz.
    const long freq = std::lround(1e6 / (static_cast<double>(header[1]) * PRONTO_UNIT_US));
    int n = snprintf(out, static_cast<size_t>(outsize), "sendir,1:1,1,%ld,1,1,", freq);
    if (n < 0 || n >= outsize) return 0;
    // Header words three and four count burst pairs, two durations each: a header of 0 6D 2 1 asks
    // for 6 words. Each word is copied as a decimal number.
    const long durations = 2 * (header[2] + header[3]);
    for (long k = 0; k < durations; ++k) {
        const long d = next_word(&p, end);
        if (d < 0) return 0;
        const int m = snprintf(out + n, static_cast<size_t>(outsize - n), k ? ",%ld" : "%ld", d);
        if (m < 0 || m >= outsize - n) return 0;
        n += m;
    }
    // Leaves room for the carriage return and the NUL.
    if (n + 1 >= outsize) return 0;
    out[n++] = '\r';
    out[n] = '\0';
    return n;
}

void gc_learn_frame(const char *text, int len) {
    const peer_t *first = gw_peers + out_itach_peer(0);
    const peer_t *end = first + MAX_CLIENTS;
    // Returns before any conversion when no client is learning.
    if (std::none_of(first, end, [](const peer_t &p) { return p.learning && p.fd > 0; })) return;
    static char line[LEARN_LINE_SIZE];
    const int n = gc_learn_line(text, len, line, sizeof line);
    if (n <= 0) return;
    for (const peer_t *p = first; p < end; ++p)
        if (p->learning && p->fd > 0) client_write(*p, line, static_cast<size_t>(n));
}
