// The device table and the serial command protocol of the transceivers.
#pragma once

// The devid field of slot i itself (not a copy), NUL-terminated, at most 8 chars.
char *getDevid(int i);

// Waits at most toms ms for sock to become readable, then reads once at most
// buflen - 1 bytes. Returns the count, 0 when nothing came in time, -1 when
// the wait failed, or the read's own result (-1 or 0). buf is not terminated.
int readto(int sock, int toms, char *buf, int buflen);

void set_samplemode(int socket_fp);
void set_defaultmode(int socket_fp);

// Queries every attached transceiver; writes each reply and "\r" to
// socket_fp when it is greater than 0.
void write_status(int socket_fp);

void sendhid(int tc, int modcode, int hidcode);

// Updates the firmware of every attached transceiver, writes
// "DONE RESTARTING\r" to socket_fp and sets restart_app.
void run_updatefw(int socket_fp);
