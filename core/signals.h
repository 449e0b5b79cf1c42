// Signal handling. The handler only records what arrived (sig_atomic_t flags
// and a reaped child's id) and logs through the async-signal-safe path; the
// daemon acts on the records at its own safe points through gw_check_signals.
#pragma once

#include <sys/types.h>

#include <cstddef>

// What the rooms above the ground do when a signal has arrived. core/ only
// records signals; the daemon fills this table (daemon/hooks.cpp) with the
// reactions of the rooms it owns, so the ground never names them.
struct gw_signal_hooks_t {
    // Called in the handler for every child it collects: async-signal-safe
    // work only (recording the id).
    void (*child_exited)(pid_t pid);
    // Called at every safe point after the records are looked at: hands a
    // collected child to its owner.
    void (*after_signals)();
    // Called once on a termination request, right before the process exits
    // with status 0: returns every transceiver to default mode.
    void (*terminating)();
};

extern const gw_signal_hooks_t gw_signal_hooks;

// Installs SignalHandler for SIGTERM, SIGPIPE, SIGCHLD, SIGINT, SIGBUS,
// SIGABRT, SIGSEGV, SIGFPE and SIGILL, in this order.
void install_signal_handlers();

void SignalHandler(int iSignal);

// The handler's fault message "ERROR, signal is <n>\n", formatted without
// printf into buf (NUL-terminated, at most size bytes).
void signal_fault_message(char *buf, size_t size, int sig);

// Acts on what the handler recorded: a termination request returns every
// transceiver to default mode and exits with status 0; a reaped cloud agent is
// handed to the cloud room. Called by the event loop after every wait and by
// every blocking wait of the daemon (sleeps, readto, child waits).
void gw_check_signals();

// Sleeps ms milliseconds of wall time; a signal neither shortens nor
// lengthens it, except that a termination request is acted on at once (also
// one that arrived before the sleep began). Queued replies leave first.
void gw_sleep_ms(int ms);

// 1: a termination request only sets the flag (gw_terminating); the event
// loop finishes what runs and ends the process itself. 0 (the start): it is
// acted on at the next safe point, as gw_check_signals says.
void gw_set_orderly_termination(int on);

// 1 once SIGTERM or SIGINT has arrived: a wait that must not be cut short
// (a running flasher) checks it to end as soon as it may.
int gw_terminating();

// Read end of a pipe the handler writes to on SIGTERM and SIGINT, so a wait
// in poll wakes even when the signal arrived just before the wait began.
int gw_wake_fd();
// Empties that pipe.
void gw_wake_drain();

// Runs a fixed command line through the shell and waits for it to end,
// however long it takes: a termination request meanwhile is acted on right
// after it. Returns its wait status, or -1 when it could not be started.
int gw_run_shell(const char *cmd);

// In a child just forked under SigchldBlock, before its exec: the program it
// becomes gets SIGCHLD unblocked, as any program expects.
void gw_child_unblock();

// Holds SIGCHLD back while the daemon waits for a child of its own, so the
// handler cannot collect that child; on release a SIGCHLD that arrived
// meanwhile is delivered and acted on.
class SigchldBlock {
  public:
    SigchldBlock();
    ~SigchldBlock();
    SigchldBlock(const SigchldBlock &) = delete;
    SigchldBlock &operator=(const SigchldBlock &) = delete;
};
