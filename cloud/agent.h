// The supervised cloud agent and its pipes.
#pragma once

#include <sys/types.h>

void start_firebase();

// Signal handler side: records that child pid was reaped. Async-signal-safe.
void fb_note_child_exit(pid_t pid);
// Loop side: acts on a recorded exit of the agent (log, close the read end,
// arm the restart countdown unless a gateway restart is pending).
void fb_handle_child_exit();
// Teardown of a life: SIGINT to a running agent, close the daemon's ends.
void stop_firebase();
