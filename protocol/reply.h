// Replies of both command languages, queued by the peer's record
// (core/peer.h, core/output.h): a command's pieces leave together once its
// handler returns. Results are not
// examined: a peer that has gone or stopped reading is closed by the loop.
#pragma once

#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "core/gateway.h"
#include "core/log.h"
#include "core/output.h"
#include "core/peer.h"

template <size_t N>
inline void send_literal(const peer_t &to, const char (&text)[N]) {
    client_write(to, text, N - 1);
}

// Formats into a REPLY_BUF buffer; a reply that would not fit is not sent.
__attribute__((format(printf, 2, 3))) inline void send_fmt(const peer_t &to, const char *fmt, ...) {
    char out[REPLY_BUF];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(out, sizeof out, fmt, ap);
    va_end(ap);
    if (n < 0 || n >= static_cast<int>(sizeof out)) {
        log_error("Reply does not fit %d bytes", REPLY_BUF);
        return;
    }
    client_write(to, out, static_cast<size_t>(n));
}
