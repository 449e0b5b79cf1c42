// The connection record: one per peer the daemon answers (a native client, an
// iTach client, the web client, the cloud agent's pipes). Handlers are given
// the record of the peer whose line they handle, and every reply is queued by
// the record's row, so no room searches for a peer by its descriptor.
//
// The table gw_peers has one row per peer the daemon can have at once,
// numbered as the output queues are (core/output.h: out_native_peer(i),
// out_itach_peer(i), OUT_PEER_WEB, OUT_PEER_AGENT), so a row's index is also
// its holds' number (core/hold.h). The event loop (daemon/) alone fills and
// frees the rows; of a taken row, only the iTach door writes its learner flag
// (protocol/learner.cpp).
#pragma once

#include "core/gateway.h"
#include "core/hold.h"
#include "core/output.h"

enum peer_kind { PEER_NATIVE = 0, PEER_ITACH = 1, PEER_WEB = 2, PEER_AGENT = 3 };
constexpr int PEER_KINDS = 4;

// The row of a record that stands for a descriptor outside the table (a test's
// or a fuzz target's pipe): what is written to it goes out at once and whole.
constexpr int PEER_NO_ROW = -1;

struct peer_t {
    int kind;      // peer_kind
    int row;       // its index in gw_peers, its output queue and holds; or PEER_NO_ROW
    int fd;        // where its replies go, 0 while the row is free (the agent: peer_fd)
    ring_t *ring;  // what it sent and was not handled yet
    int queued;    // lines of its current burst handled so far (native and iTach)
    int learning;  // iTach: every received frame also goes to it as a sendir line
    // The text of the last IR code its lines started (LASTIRCODE_SIZE bytes):
    // a burst's repeat test compares with what this connection sent, never
    // with what another client sent while this one was held. Rows point into
    // the daemon's store; records outside the table share lastircode.
    char *last_code;
};

extern peer_t gw_peers[OUT_PEERS];

// Where the peer's replies go now. The agent's pipes belong to cloud/, which
// makes new ones for every start of the agent: its record names them rather
// than keeping a copy that could outlive them.
inline int peer_fd(const peer_t &p) {
    return p.row == OUT_PEER_AGENT ? fds_fb[1] : p.fd;
}

// 1 while the peer waits for work its lines started (its holds, core/hold.h):
// the loop neither reads it nor handles its later lines meanwhile.
inline int peer_waits(const peer_t &p) {
    return hold_count(p.row) > 0 ? 1 : 0;
}

// A record for a descriptor outside the table, for code that calls a handler
// without the loop (tests, fuzz targets).
constexpr peer_t peer_outside(int kind, int fd, int queued = 0) {
    return peer_t{kind, PEER_NO_ROW, fd, nullptr, queued, 0, lastircode};
}
