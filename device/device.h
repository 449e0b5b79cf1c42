// The device table and the serial command protocol of the transceivers.
#pragma once

#include "core/peer.h"

// ---- The device table: serial_sock and sink_stat are written here only ----

// Opens every slot whose device exists (the settings' prefix followed by the
// slot number): 115200 baud 8N1, raw, then sample mode as a job of each
// (engine_sample_all). An absent device leaves its slot empty, silently.
// Returns the count of open slots.
int device_open_all();

// Frees slot i: its descriptor is closed (no mode change; the device is gone
// or about to be flashed). Nothing happens to a free slot.
void device_close(int i);

// Returns every open transceiver to default mode and frees its slot: the end
// of a life and a termination request. Only writes and closes, so it is safe
// on the way out of the process.
void device_close_all();

// Count of open slots.
int device_count_open();

// Empties the table for a new life without touching any descriptor, and
// disarms a web capture.
void device_reset_table();

// The next WEBCAPTURE_ARM frames count down to one that goes to the web client.
void webcapture_arm();

// The devid field of slot i itself (not a copy), NUL-terminated, at most 8 chars.
char *getDevid(int i);

// Waits at most toms ms for sock to become readable, then reads once at most
// buflen - 1 bytes. Returns the count, 0 when nothing came in time, -1 when
// the wait failed, or the read's own result (-1 or 0). buf is not terminated.
int readto(int sock, int toms, char *buf, int buflen);

void set_samplemode(int socket_fp);
void set_defaultmode(int socket_fp);

// Queries every attached transceiver; queues each reply and "\r" for the
// peer to (nobody when nullptr).
void write_status(const peer_t *to);

void sendhid(int tc, int modcode, int hidcode);

// Updates the firmware of every attached transceiver, queues
// "DONE RESTARTING\r" for the peer to (nobody when nullptr) and sets
// restart_app. While the loop is live this only starts the update (the asking
// peer is held until it ends); each flasher run has the time limit
// VELNA_FLASH_LIMIT.
void run_updatefw(const peer_t *to);
// 1 while a started update has not ended.
int device_flash_busy();
// 1 when slot i counts in the numbering of slots and iTach ports: it is open,
// or it was open when this life's firmware update started (an update closes
// each slot while it flashes it). Ports keep their transceivers meanwhile;
// a port whose transceiver is being or has been flashed serves nothing.
int device_numbered(int i);
