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
    int eth_q[MAX_CLIENTS];  // burst counts of the native clients
    int gc_q[MAX_CLIENTS];   // burst counts of the iTach clients
    struct pollfd poll_list[POLL_LIST_SIZE];
    int max_master;  // listener entries at the head of poll_list
    int max_set;     // entries used in the current pass
    long last_sec;   // wall-clock seconds at the previous wake-up
    int powerup_init;
    int qmsd_timer;      // seconds to the next announcement
    int gc_timer;        // seconds to the next AMX beacon
    int wait_cut_short;  // this pass's wait ended early for a job's deadline
    int sched_first;     // registered sources in poll_list (core/sched.h)
    int sched_n;
};

extern gw_life_t gw_life;

// The protocol handlers the loop dispatches to. Tests may point them at
// recorders; the daemon never changes them.
struct gw_handlers_t {
    int (*uart)(const char *buf, int len, int socket_fp, int queued);
    int (*gc)(const char *buf, int len, int socket_fp, int queued);
    void (*rx)(const char *buf, int len, const char *devid, int rptcd);
};

extern gw_handlers_t gw_handlers;

// ---- The connection table (connect_sock, gcconnect_sock, client_sockfd) and
// gw_life are written here only.

// A new life: no listener, no client, empty rings, the countdowns of its
// first beacons. Closes nothing.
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

// Whole seconds since the previous wake-up, clamped to 0..4; updates *last_sec.
int elapsed_seconds(long now_sec, long *last_sec);

// Second half of a pass: acts on the wait's result ret (errno err when it
// failed). Waiting output goes first; then events are served in the fixed
// order transceivers, web client, web
// listener, native clients, native listener, cloud agent, text lines, iTach
// clients, iTach listener, iTach lines. A wait interrupted by a signal is an
// ordinary wake-up; another failure is logged and costs a 4-second pause.
void loop_after_wait(int ret, int err);

// Which countdowns ran out in one wake-up.
struct timer_fire_t {
    bool start_cloud;
    bool announce;
    bool amx;
};

// Lowers the cloud restart countdown (only when armed, i.e. >= 0), the
// announcement and the AMX countdowns by delta seconds. A countdown fires when
// it falls below 0; the beacon countdowns are then reloaded (300 and 50).
timer_fire_t timers_step(int *fb_timer, int *qmsd_timer, int *gc_timer, int delta);

// The timers of one wake-up: restarts the cloud agent and sends the beacons
// that are due; beacons go out only while a transceiver is open.
void loop_timers(int delta);

// One whole pass: fill, wait at most 2 s, act on signals, serve, timers, and
// the status refresh after the first pass of a life.
void loop_pass();
