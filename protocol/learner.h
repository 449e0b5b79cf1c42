// The iTach learner: a client that sends get_IRL receives every frame any
// transceiver receives, as a sendir line it can send back to replay the code,
// until it sends stop_IRL or its connection ends.
#pragma once

#include "core/peer.h"

// Longest learned line with its terminator: a receive text holds at most 816
// pairs, each duration at most "32768,".
constexpr int LEARN_LINE_SIZE = 10240;

// The iTach client peer starts or stops learning (its record's learner
// flag). Returns 1, or 0 when peer is no iTach client. The flag goes with the
// record: the loop clears it when it frees the row, so a later connection in
// the same row never inherits it.
int gc_learn_start(peer_t &peer);
int gc_learn_stop(peer_t &peer);

// Hooked into the receive conversion: text and len are the receive text
// ("QSIRPULSE000 " and the Pronto words); every learning client gets its line.
void gc_learn_frame(const char *text, int len);

// "sendir,1:1,1,<frequency>,1,1,<durations>\r" for a receive text: the
// frequency in Hz that its frequency word names, the durations of its burst
// pairs in carrier periods, in order. Returns the length written to out
// (NUL-terminated), 0 when the text is no receive text or does not fit.
int gc_learn_line(const char *text, int len, char *out, int outsize);
