// The event loop and the connection table.
//
// One pass is written in two halves so that a test can drive it by hand:
// loop_fill() builds the poll list, the caller waits on it, and
// loop_after_wait() serves what fired (or handles a wait that ended without
// events). loop_pass() is the whole pass as the daemon runs it.
#pragma once

#include <poll.h>

#include "core/gateway.h"
#include "core/output.h"
#include "core/peer.h"

void poll_clear(int max_set, struct pollfd *polll);
int poll_checkdup(int max_set, struct pollfd *polll);
int poll_ret(int fds, int max_set, struct pollfd *polll);

// Everything that lives for one life of the gateway. Fixed arrays only: a
// pass of the loop allocates nothing.
struct gw_life_t {
    int sock;           // native listener, absent when not positive
    int gcsock;         // iTach listener
    int server_sockfd;  // web listener
    ring_t eth_ring[MAX_CLIENTS];
    ring_t gc_ring[MAX_CLIENTS];
    ring_t web_ring;
    ring_t serial_ring[MAX_DEVICES];
    struct pollfd poll_list[POLL_LIST_SIZE];
    int max_master;  // listener entries at the head of poll_list
    int max_set;     // entries used in the current pass
    int powerup_init;
    int qmsd_timer;      // the announcement's timer (core/sched.h), -1 when none
    int gc_timer;        // the AMX beacon's timer, -1 when none
    int wait_cut_short;  // this pass's wait ended early for a job's deadline
    int sched_first;     // registered sources in poll_list (core/sched.h)
    int sched_n;
    int held_input_taken;  // the life's end has taken what held clients sent before it
};

extern gw_life_t gw_life;

// The protocol handlers the loop dispatches to, each given the record of the
// peer whose line it handles. Tests may point them at recorders; the daemon
// never changes them.
struct gw_handlers_t {
    int (*uart)(const char *buf, int len, peer_t &peer);
    int (*gc)(const char *buf, int len, peer_t &peer);
    void (*rx)(const char *buf, int len, const char *devid, int rptcd);
};

extern gw_handlers_t gw_handlers;

// ---- The connection table (gw_peers, core/peer.h) and gw_life are written
// here only.

// A new life: no listener, no client (every row of the connection table free,
// with its kind, number and ring), empty rings, the countdowns of its first
// beacons. Closes nothing.
void loop_reset();

// Where received lines go (device/receive.h rx_delivery): the pipe to the
// cloud agent while it is open, every native client, the web client ("Wrote
// webcap data" is logged when it takes one; returns 0 when there is none).
int loop_agent_reachable();
void loop_to_agent(const char *line, int len);
void loop_to_natives(const char *text, int len);
int loop_to_web(const char *text, int len);

// Transceiver jobs and children still running or waiting: a life that is
// asked to end finishes them first.
int loop_work_pending();

// End of a life: every listener and client is closed and its slot freed.
void loop_close_all();

// Every entry of the poll list requests POLLIN | POLLERR | POLLHUP, and
// POLLOUT where output waits; the listeners that are present form its fixed
// head (native, iTach, web).
void loop_prepare();

// First half of a pass: the poll list of every open descriptor, the agent's
// input pipe while output waits for it, and the signal wake-up pipe last.
// Returns max_set.
int loop_fill();

// Second half of a pass: acts on the wait's result ret (errno err when it
// failed). Waiting output goes first; then events are served in the fixed
// order transceivers, web client, web
// listener, native clients, native listener, cloud agent, text lines, iTach
// clients, iTach listener, iTach lines. A wait interrupted by a signal is an
// ordinary wake-up; another failure is logged and costs a 4-second pause.
void loop_after_wait(int ret, int err);

// The beacons are registered timers: the first announcement and AMX beacon
// (VELNA_ANNOUNCE_START, VELNA_AMX_START seconds) counted from the loop's
// start, then every 300 and 50 seconds, each one second longer, as the
// whole-second countdowns always ran. A beacon goes out only while a
// transceiver is open. Called once before a life's first pass.
void loop_arm_timers();
// The beacon timers' callbacks: send when due and arm the next period.
void loop_announce_due(void *ctx);
void loop_amx_due(void *ctx);

// Checks of every wake-up: ends a cloud agent that stopped taking its input.
void loop_timers();

// One whole pass: fill, wait at most 2 s, act on signals, serve, timers, and
// the status refresh after the first pass of a life.
void loop_pass();
