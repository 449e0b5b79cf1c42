// Sources and timers that the rooms register with the event loop. A room that
// waits for a descriptor (a child's output pipe) or for a moment (a child's
// deadline) registers it here with a callback; the loop puts the registered
// descriptors into its poll list, shortens its wait to the next deadline, and
// calls back what fired. Nobody waits in place.
//
// Fixed tables; registering allocates nothing. Callbacks may register and
// remove sources and timers, their own included.
#pragma once

#include <poll.h>

constexpr int SCHED_SOURCES = 16;
constexpr int SCHED_TIMERS = 16;

using sched_source_fn = void (*)(void *ctx, int fd, short revents);
using sched_timer_fn = void (*)(void *ctx);

// Polls fd for events and calls fn with what fired. Returns an id, or -1
// when the table is full.
int sched_add_source(int fd, short events, sched_source_fn fn, void *ctx);
void sched_remove_source(int id);

// Calls fn once, delay_ms from now. Returns an id, or -1 when the table is full.
int sched_add_timer(int delay_ms, sched_timer_fn fn, void *ctx);
void sched_cancel_timer(int id);

// Milliseconds of the monotonic clock.
long long sched_now_ms();

// ---- The loop's side ------------------------------------------------------------

// Appends the registered sources to list (room entries free); returns how many.
int sched_fill(struct pollfd *list, int room);
// Calls back the sources of list[0..n) that fired; returns how many did.
int sched_serve(const struct pollfd *list, int n);
// Monotonic ms of the next timer, or -1 when none is set.
long long sched_next_due();
// Calls every timer that is due.
void sched_run_due();
// Registered sources and timers.
int sched_count();
// A new life: nothing registered.
void sched_reset();
