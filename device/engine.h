// The transceiver engine: one FIFO of jobs per transceiver slot. Every
// exchange with a transceiver (a transmission with its handshake, a status
// query, a HID code) is a job, a small state machine stepped by the
// transceiver's readability and by its own deadlines; nothing here sleeps or
// waits in place while the engine is live. Jobs of different slots run side
// by side; the jobs of one slot run one after the other in the order they
// were asked for.
//
// A request is what one handler asked for: its jobs (one per chosen slot),
// the replies that must follow them (status replies in slot order, a reply
// given to device_reply_after) and a hold on the peer whose line asked
// (core/hold.h), released when the last job has ended and the replies are
// queued.
//
// Live or not: the daemon's loop makes the engine live and drives it through
// engine_events / engine_readable / engine_run_due. When it is not live (the
// reference mode VELNA_SEQUENTIAL=1, tests that call the device functions
// directly), every job is run to its end by engine_settle inside the call
// that asked for it: the sequential behaviour, with the same bytes and pauses.
#pragma once

#include "core/peer.h"

// The loop drives the engine (1), or every request runs to its end in place (0).
void engine_set_live(int live);
int engine_is_live();

// A new life: no job, no request. Touches no descriptor.
void engine_reset();

// Jobs queued or running on slot i (0 when none).
int engine_busy(int slot);
// Jobs queued or running on all slots, plus requests not yet launched.
int engine_pending();

// What the loop polls slot i's descriptor for: -1 when the slot has no job
// or its transmission waits for the transceiver's devices' delays (its bytes
// are received frames, the loop reads them), 0 while its job
// pauses (the descriptor is not polled: the bytes that arrive meanwhile are
// the answer the job reads after its pause), 1 while its job waits for an
// answer (POLLIN).
int engine_events(int slot);
// The slot's descriptor is readable while its job waits: the job reads once.
void engine_readable(int slot);
// Monotonic milliseconds at which the next job pause or answer wait ends, or
// -1 when no job waits on time.
long long engine_next_due();
// Steps every job whose pause has ended or whose answer did not come in time.
void engine_run_due();
// Drives every job (and every request not yet launched) to its end in place.
void engine_settle();
// Termination: running transmissions end after their current repetition,
// jobs not started yet are dropped (their requests still end and release
// their holds).
void engine_wind_down();

// Milliseconds of the monotonic clock.
long long engine_now_ms();

// ---- Requests (device/ and the protocols) -----------------------------------

// tick data of total bytes, sent repeat times to: slot (>= 0), or every
// attached slot whose identifier devid names (devid empty or at most 2
// characters: every attached slot), or the slot of iTach port.
enum engine_select { SELECT_SLOT = 0, SELECT_DEVID = 1, SELECT_PORT = 2 };
void engine_transmit(int select, int slot, const char *devid, int port, int repeat,
                     const unsigned char *ticks, int total);
// A burst to slot: the tick data's durations (total bytes with the end mark)
// once, then repeat - 1 times the durations from the offset-th on (1-based),
// back to back; split over as many handshakes as it needs, whole frames in
// each. The asking peer is not held: its later lines are handled meanwhile,
// and a reply given to device_reply_after follows the burst.
void engine_burst(int slot, int repeat, int offset, const unsigned char *ticks, int total);
// 1 when the current line's connection may queue one more burst (a few per
// connection, a bounded number in all).
int engine_burst_room();
// 1 when a burst of another connection than the current line's runs or waits
// on slot.
int engine_burst_busy(int slot);
// The transmission running on slot ends after its frame under way; the
// current line's connection's bursts waiting on slot are dropped unanswered.
void engine_burst_stop(int slot);
// Status query of every attached slot; the replies (each followed by "\r") go
// to the peer to in slot order, after the last query (nowhere when to is
// nullptr). The record must outlive the request: a row of the table, or, when
// the engine is not live, any record.
void engine_status(const peer_t *to);
// The 4-byte HID frame to every attached slot.
void engine_hid(const unsigned char frame[4]);

// Sample mode on every attached slot (a 1-ms pause, the frame, its drain), as
// one job of each FIFO, all side by side; the set-up of a life asks for it
// once its transceivers are open (and settles it before its loop starts).
// Not tied to a peer.
void engine_sample_all();

// The loader entry of slot (reset prefix, drain, '$', pause) as a job of
// its FIFO; done(ctx) is called once it has ended (at once when the slot is
// empty). Not tied to the handler's peer.
void engine_loader(int slot, void (*done)(void *ctx), void *ctx);

// The next transmit request keeps the transceivers it runs on free of any
// other transmission for ms after it ends (a device's power-on or input
// delay). Every transmission also waits for the largest inter-key delay of
// the home's devices on its transceiver since the previous one there ended.
void engine_set_next_delay(int ms);
// The next transmit request calls done(ctx) once its jobs have ended.
void engine_set_next_end(void (*done)(void *ctx), void *ctx);
// 1 when what engine_set_next_delay / engine_set_next_end set was not taken
// by a request (the code was refused before it reached the engine); clears it.
int engine_next_unused();

// A reply that follows the transmissions the current handler asked for: it is
// queued for the peer to when they have ended (at once when there are none).
void device_reply_after(const peer_t &to, const char *text, int len);
