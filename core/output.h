// Output queues of the peers: every native, iTach and web client and the pipe
// to the cloud agent. A handler's replies are appended to its peer's queue and
// handed to the kernel together once the handler is done (or before the daemon
// blocks on anything), so a command's whole reply leaves in one write and no
// peer that stops reading can hold the loop inside a write.
//
// A queue is numbered by its peer's row in the connection table (core/peer.h).
// This room only queues, writes and marks. Freeing a row belongs to the owner
// of the connection table (the event loop), which asks out_dead() after each
// handler and closes what is marked; a marked peer takes no more bytes.
#pragma once

#include <cstddef>

#include "core/gateway.h"

struct peer_t;

constexpr int OUTQ_LIMIT = 64 * 1024;  // a peer with more waiting is cut off
constexpr int OUT_PEER_WEB = 2 * MAX_CLIENTS;
constexpr int OUT_PEER_AGENT = OUT_PEER_WEB + 1;
constexpr int OUT_PEERS = OUT_PEER_AGENT + 1;

// Peers 0..47 are the native slots, 48..95 the iTach slots, then the web
// client and the agent's input pipe.
constexpr int out_native_peer(int slot) {
    return slot;
}
constexpr int out_itach_peer(int slot) {
    return MAX_CLIENTS + slot;
}

// Why a peer was marked for closing.
enum out_fault { OUT_FINE = 0, OUT_FULL = 1, OUT_FAILED = 2, OUT_REFUSED = 3 };

// Queues a reply for the peer, in its row's queue: to is a row of gw_peers
// (core/peer.h), or a record outside the table (PEER_NO_ROW), which is
// written at once and in full, as before queues existed.
// Bytes for a marked peer, and for a peer without descriptor, are dropped. A
// client whose queue would pass OUTQ_LIMIT is marked OUT_FULL; the agent
// instead loses the bytes that do not fit (one log line until its queue
// drains).
void client_write(const peer_t &to, const void *data, size_t len);

// Writes to a descriptor that is no peer (a transceiver) at once and in full;
// a failure is its owner's to notice. Nothing is written for fd <= 0.
void fd_write_all(int fd, const void *data, size_t len);

// The descriptor of peer's row now (0 when the row is free).
int out_peer_fd(int peer);

// Bytes waiting for peer.
int out_pending(int peer);
// Writes what waits for peer, as much as the kernel takes now. A failed write
// marks the peer OUT_FAILED. Returns the bytes still waiting.
int out_flush(int peer);
// Flushes every peer that got bytes since its last flush, the cloud agent
// first. Cheap when none did.
void out_flush_new();

// OUT_FINE, or why the peer is to be closed; *err gets the failed write's errno.
int out_dead(int peer, int *err = nullptr);
// Peers with bytes waiting, and peers marked (possibly stale: a marked slot
// may have been freed meanwhile); 0 lets a pass skip the scans.
int out_waiting();
int out_marked();
// Marks peer OUT_REFUSED: what it sent is not for this door; its output is
// dropped and the loop closes it.
void out_refuse(int peer);
// Forgets a peer's queue and mark (its slot was freed or taken anew).
void out_forget(int peer);
void out_forget_all();

// Milliseconds for which peer has had bytes waiting and taken none (0 when
// nothing waits).
long long out_stalled_ms(int peer);
