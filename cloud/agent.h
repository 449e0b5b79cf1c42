// The supervised cloud agent and its pipes.
#pragma once

#include <sys/types.h>

void start_firebase();

// Signal handler side: records that child pid was reaped. Async-signal-safe.
void fb_note_child_exit(pid_t pid);
// Loop side: acts on a recorded exit of the agent (log, close the read end,
// arm the restart countdown unless a gateway restart is pending).
void fb_handle_child_exit();
// An agent that stopped taking its input: it is killed; its exit then arms
// the restart countdown like any other exit.
void end_firebase();
// Teardown of a life: SIGINT to a running agent, close the daemon's ends.
void stop_firebase();

// The daemon's ends of the agent's pipes, written only here (cloud/).
// A new life: no pipe yet; every descriptor is -1.
void fb_reset_pipes();
// The agent stopped taking its input: nothing more is written to it.
void fb_close_to_agent();
// The agent's output ended.
void fb_close_from_agent();
// The restart countdown is a registered timer (core/sched.h) whose length
// start_fb_timer records (written here only). At the loop's start an armed
// countdown starts again: the set-up pause does not count, as it never did.
void fb_countdown_restart();
