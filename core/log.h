// The daemon's one logging door. Production messages go to syslog with the
// identity "VELNA" (LOG_PID | LOG_CONS, LOG_LOCAL0). When the setting
// VELNA_LOG_FILE names a file, every message is also appended there as one
// line "info: <text>" or "error: <text>" (a trailing "\n" of the text is not
// repeated), which is how the end-to-end tests read the log.
//
// One call, one record: the format's own text goes in as written, but every
// text argument ("%s", "%c") is outside text (a client's line, a name from a
// database, a transceiver's or a script's reply, the agent's line) and goes
// in escaped, so it can neither end the record nor start a forged one:
//   newline -> \n, carriage return -> \r, backslash -> \\ (two of them),
//   any other byte below 0x20, 0x7f and every byte above 0x7f -> \xNN
//   (two lower-case hex digits).
// Printable ASCII stays as it is. Trailing newlines of a text that ends the
// record stay too: the file and syslog drop a record's trailing newlines.
// "%.*s" takes exactly that many bytes, NULs included (a line is a buffer
// and a length, not a C string); "%s" and "%.Ns" stop at the terminator.
#pragma once

enum { LOG_LVL_INFO = 0, LOG_LVL_ERROR = 1 };

// Opens the system log (called at the start of every life; cheap to repeat).
// console: when no system log is reachable, syslog writes to the console
// instead (LOG_CONS). On a machine without a syslog daemon whose console is a
// slow serial line, a burst of log lines there stalls the whole machine, so
// the tests, which read VELNA_LOG_FILE, turn it off.
void log_open(bool console);

void log_info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Logs a ready-made text without formatting, using only async-signal-safe
// calls (clock_gettime, socket, connect, send, write). The one logging call a
// signal handler may make. The record has the form syslog(3) gives it, with
// the local time as of the last log_open; a syslog daemon that restarted is
// reached again through a new connection.
void log_signal_safe(int level, const char *msg);

// Tests: the syslog socket of the signal-safe path (default /dev/log); the
// next log_open or signal-safe line connects to it.
void log_set_socket_path(const char *path);

// Progress lines on standard output ("Poll with ...", "Cmd_len ..."). In
// operation standard output is the null device, so they are not even
// formatted there: progress_refresh() looks once what standard output is.
void progress(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void progress_refresh();

// Tests: every message is also handed to hook (nullptr removes it).
using log_hook_t = void (*)(int level, const char *msg);
void log_set_hook(log_hook_t hook);
