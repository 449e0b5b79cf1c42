// Process-wide state of the gateway daemon: the fixed tables, flags and
// identity that the event loop, the protocol handlers and the signal handler
// share. Every table has one owning room that frees its slots; the owner is
// named beside each declaration.
//
// Conventions used at every interface of the daemon:
//  - functions return an int status: 1 (or a positive count) for success,
//    0 or -1 for failure; failures are logged and the daemon goes on;
//  - a descriptor is present when it is greater than 0; 0 marks a free slot;
//  - a line is (const char *buf, int len): not NUL-terminated, nothing reads
//    past len.
#pragma once

#include <csignal>

#include "core/wire.h"

// ---- Limits ---------------------------------------------------------------
constexpr int MAX_CLIENTS = 48;           // native and iTach client slots each
constexpr int MAX_DEVICES = 24;           // transceiver slots, /dev/ttyACM0..23
constexpr int RING_SIZE = 1024;           // the ring proper
constexpr int RING_STORE = 1300;          // ring plus room for a read past its end
constexpr int READ_CHUNK = 256;           // one read per source and pass
constexpr int POLL_LIST_SIZE = 138 + 16;  // the fixed sources, then registered ones (core/sched.h)
constexpr int LASTIRCODE_SIZE = 8196;     // memory of the last IR code
constexpr int REPLY_BUF = 2048;           // formatted protocol replies
constexpr int POLL_TIMEOUT_MS = 2000;     // longest wait of one pass
constexpr int QMSD_TIMER_START = 120;     // first announcement
constexpr int QMSD_TIMER_PERIOD = 300;
constexpr int GC_TIMER_START = 600;  // first AMX beacon
constexpr int GC_TIMER_PERIOD = 50;
constexpr int WEBCAPTURE_ARM = 4;  // frames counted down by a capture

// ---- Device table (owned by device/) ---------------------------------------
struct sink_stat_t {
    int TXCnt;
    int RXCnt;
    char vers[16];   // version word, at most 6 characters
    char devid[16];  // device identifier, at most 8 characters
};

extern int serial_sock[MAX_DEVICES];
extern int serial_rxcnt[MAX_DEVICES];  // frames per pass, counted by the loop (daemon/)
extern sink_stat_t sink_stat[MAX_DEVICES];

// ---- The cloud agent's pipes (owned by cloud/) --------------------------------
// The connection table itself is core/peer.h (owned by the loop, daemon/).
extern int fdr_fb[2];  // pipe from the cloud agent; [0] is polled
extern int fds_fb[2];  // pipe to the cloud agent; [1] is the reply descriptor

// ---- Receive rings (owned by core/, see core/ring.h) ------------------------
struct ring_t {
    char buf[RING_STORE];
    int wp;          // write position, 0..1023 after every append
    int rp;          // read position, 0..1023
    int discarding;  // inside an over-long line or frame that is being dropped
    int last_byte;   // last byte dropped while discarding (a frame's 04 may end it)
    int cut_off;     // the source is being closed: cutting stops, the rest is dropped
    int paused;      // the source waits for its work: cutting stops, the rest stays
};

extern ring_t fb_ring;  // the cloud agent's ring lives for the process

// ---- Cloud agent (owned by cloud/) ------------------------------------------
extern volatile sig_atomic_t fb_pid;  // running agent, 0 when none
extern int start_fb_timer;            // armed restart countdown in seconds, -1 when not armed

// ---- Control flags -----------------------------------------------------------
// Written only through gw_request_restart and gw_restart_clear (core/).
extern volatile sig_atomic_t restart_app;  // non-zero ends the current life
extern int webcapture;                     // web capture countdown (device/)

// Asks for the end of the current life: the loop finishes its pass, the daemon
// tears the life down and starts the next one.
void gw_request_restart();
// A new life has not been asked to end yet.
void gw_restart_clear();

// ---- Identity (owned by core/) ------------------------------------------------
extern char muuid[128];
extern char gcuuid[128];
extern char infname[32];

// ---- Protocol memory (owned by protocol/) -------------------------------------
// The last IR code of the peers outside the connection table (a test's or a
// fuzz target's record); each row of the table has a memory of its own.
extern char lastircode[LASTIRCODE_SIZE];
extern const char vers_string[32];

// ---- Beacon sockets (owned by core/beacon) -------------------------------------
extern int ssdp_ssocket;
extern int gc_ssocket;
