// Holds: the record of which peer waits for work it started. A line whose
// handler started a transceiver job or a child leaves its peer held; the loop
// handles none of that peer's later lines until every hold is released, the
// way a blocked client waits in other servers while everybody else goes on.
//
// The loop names the peer (its row in the connection table, core/peer.h,
// which numbers its output queue too) whose line it hands to a handler; the
// rooms that take on slow work take a hold on that peer's behalf and release
// it when the work and its reply are done. A peer whose slot is freed
// meanwhile is forgotten: releases of its old holds are then ignored, so a
// new connection in the same slot never inherits them.
#pragma once

// The peer whose line is being handled, -1 between lines. Every call starts a
// new handling, even for the same peer.
void hold_set_origin(int peer);
int hold_origin();
// A number that changes with every hold_set_origin: tells one handling from
// the next.
unsigned hold_origin_serial();

// Takes a hold on the current origin. Returns a handle for hold_release, or
// -1 when no peer's line is being handled (nobody waits).
int hold_take();
// A handle naming the current origin's connection without holding it (for
// hold_current only; never released), -1 between lines.
int hold_origin_ref();
// Releases a hold taken by hold_take; -1 is ignored. When the last hold of a
// peer that is still the same connection goes, the release hook runs.
void hold_release(int handle);
// 1 while handle still names the connection it was taken for.
int hold_current(int handle);
// Holds the peer has now.
int hold_count(int peer);
// The peer's slot was freed or taken anew: its holds are dropped.
void hold_forget(int peer);
// A new life: nobody is held.
void hold_reset();

// 1 while the event loop drives slow work (jobs, children) and holds the
// peers that wait for it; 0 when such work runs to its end in place (the
// reference mode, and code run without the loop).
void hold_set_live(int live);
int hold_live();

// Called with the peer when its last hold is released (the loop resumes it).
void hold_set_release_hook(void (*fn)(int peer));
