// Stored account credentials and the four account scripts.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "core/peer.h"

// A user name or password of this length or shorter counts as not set.
constexpr size_t MIN_CRED_LEN = 3;

// fbun, fbpw: 256 bytes each. Returns the enabled flag (0 when unreadable).
int read_fbcreds(char *fbun, char *fbpw);
int check_fbcreds();
int create_fbcreds();
int email_fbcreds();
int reset_fbcreds();
// args: nullptr-terminated list of arguments after the script path.
int run_python(const char *script, const char *const args[]);

// The operations of account_request, in this order.
enum account_kind { ACCOUNT_CHECK = 0, ACCOUNT_CREATE = 1, ACCOUNT_EMAIL = 2, ACCOUNT_RESET = 3 };

// Runs an account operation for the peer whose line is being handled and
// queues prefix (prefix_len bytes) and the result as "%d\r" for the peer to
// (nobody when nullptr) once the script has ended. While the loop is live the
// script is a child the loop serves (its output pipe a source, its time limit
// a timer) and the peer is held meanwhile; otherwise it runs to its end in
// place.
void account_request(int kind, const peer_t *to, const char *prefix, int prefix_len);
// Operations running or waiting.
int account_busy();
// Termination: the running script is killed, waiting operations dropped.
void account_abort();
// Called by the SIGCHLD handler for every child it collects: records that
// the running script has exited. Async-signal-safe.
void account_note_child_exit(pid_t pid);
// Called by the loop after every wait: a script that has exited is done,
// with what it wrote up to its exit, even while a child it left behind
// still holds its output open.
void account_finish_exited();
