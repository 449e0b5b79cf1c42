// The iTach-compatible protocol (TCP 4998).
#pragma once

#include "core/peer.h"

// Handles one line of an iTach client: every line gets its reply queued for
// peer (set_IR none); peer.queued decides sendir's repeat test, and get_IRL /
// stop_IRL set and clear peer.learning. Returns 1.
int process_gcstr(const char *process_buf, int process_len, peer_t &peer);
// 1 when the line would be one of the iTach commands (nothing is run).
int gc_command_match(const char *process_buf, int process_len);

// The fields of a sendir line "sendir,<module>:<port>,<id>,<freq>,<repeat>,
// <offset>,<timings>". Fields without a readable number keep their defaults;
// repeat is clamped to 1..4 and offset raised to at least 1.
struct gc_sendir_t {
    int port = 1;
    int id = 1;
    int freq = 38000;
    int repeat = 1;
    int offset = 1;
    int cand_pos = -1;    // first character after the third comma, -1 when fewer
    int timing_pos = -1;  // first character after the sixth comma, -1 when fewer
};

// line: a NUL-terminated sendir line.
gc_sendir_t parse_sendir(const char *line);
