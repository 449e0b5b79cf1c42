#include "core/output.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/log.h"
#include "core/peer.h"

namespace {

struct outq_t {
    int fd;           // the descriptor the queue belongs to; a new one resets it
    int head;         // first byte still to write
    int tail;         // end of the waiting bytes
    int fault;        // out_fault: marked for closing
    int err;          // errno of the failed write
    bool fresh;       // got bytes since its last flush
    bool dropping;    // agent only: bytes were dropped, logged once
    long long since;  // monotonic ms of the last progress while bytes wait
    char buf[OUTQ_LIMIT];
};

std::array<outq_t, OUT_PEERS> g_q;
// Counts that let a pass with nothing queued and nothing marked skip the scans.
int g_fresh;    // queues with fresh bytes
int g_waiting;  // queues with bytes waiting
int g_marked;   // queues marked for closing

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void empty(outq_t &q) {
    if (q.head != q.tail) --g_waiting;
    q.head = q.tail = 0;
}

void mark(outq_t &q, int fault, int err) {
    if (q.fault == OUT_FINE) ++g_marked;
    q.fault = fault;
    q.err = err;
    empty(q);
}

void reset(outq_t &q, int fd) {
    if (q.fresh) --g_fresh;
    if (q.fault != OUT_FINE) --g_marked;
    empty(q);
    q.fd = fd;
    q.fault = OUT_FINE;
    q.err = 0;
    q.fresh = false;
    q.dropping = false;
    q.since = 0;
}

// The queue of peer, adopted anew when its slot now holds another descriptor.
// An adopted descriptor is made non-blocking: the loop writes to it only as
// far as the kernel takes bytes at once.
outq_t &queue_of(int peer, int fd) {
    outq_t &q = g_q[static_cast<size_t>(peer)];
    if (q.fd != fd) {
        reset(q, fd);
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0 && !(fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    }
    return q;
}

// Writes to a client socket never raise SIGPIPE; the agent's pipe may, which
// the signal handler only logs.
ssize_t put(int peer, int fd, const char *p, size_t n) {
    if (peer == OUT_PEER_AGENT) return write(fd, p, n);
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    // Not a socket after all (a pipe standing in for a client): made
    // non-blocking when it was adopted.
    if (r < 0 && errno == ENOTSOCK) r = write(fd, p, n);
    return r;
}

void write_through(int fd, const char *p, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n > 0) {
            p += n;
            len -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // the owner of that descriptor notices its failure itself
        }
    }
}

}  // namespace

int out_peer_fd(int peer) {
    if (peer < 0 || peer >= OUT_PEERS) return 0;
    return peer_fd(gw_peers[peer]);
}

void fd_write_all(int fd, const void *data, size_t len) {
    if (fd > 0) write_through(fd, static_cast<const char *>(data), len);
}

void client_write(const peer_t &to, const void *data, size_t len) {
    const int fd = peer_fd(to);
    if (fd <= 0 || len == 0) return;
    const char *p = static_cast<const char *>(data);
    const int peer = to.row;
    if (peer < 0 || peer >= OUT_PEERS) {
        write_through(fd, p, len);
        return;
    }
    outq_t &q = queue_of(peer, fd);
    if (q.fault != OUT_FINE) return;
    if (len > static_cast<size_t>(OUTQ_LIMIT - (q.tail - q.head))) {
        if (peer == OUT_PEER_AGENT) {
            // The agent keeps its pipe; what it cannot take now is lost.
            if (!q.dropping) log_error("FIREBASE input full, dropping lines\n");
            q.dropping = true;
            return;
        }
        mark(q, OUT_FULL, 0);
        return;
    }
    if (q.head == q.tail) {
        q.head = q.tail = 0;
        q.since = now_ms();
        ++g_waiting;
    } else if (q.tail + static_cast<int>(len) > OUTQ_LIMIT) {
        memmove(q.buf, q.buf + q.head, static_cast<size_t>(q.tail - q.head));
        q.tail -= q.head;
        q.head = 0;
    }
    memcpy(q.buf + q.tail, p, len);
    q.tail += static_cast<int>(len);
    if (!q.fresh) {
        q.fresh = true;
        ++g_fresh;
    }
}

int out_pending(int peer) {
    if (peer < 0 || peer >= OUT_PEERS) return 0;
    const outq_t &q = g_q[static_cast<size_t>(peer)];
    if (q.head == q.tail || q.fd != out_peer_fd(peer) || q.fault != OUT_FINE) return 0;
    return q.tail - q.head;
}

int out_flush(int peer) {
    if (peer < 0 || peer >= OUT_PEERS) return 0;
    int fd = out_peer_fd(peer);
    if (fd <= 0) return 0;
    outq_t &q = queue_of(peer, fd);
    if (q.fresh) {
        q.fresh = false;
        --g_fresh;
    }
    while (q.fault == OUT_FINE && q.head < q.tail) {
        ssize_t n = put(peer, fd, q.buf + q.head, static_cast<size_t>(q.tail - q.head));
        if (n > 0) {
            q.head += static_cast<int>(n);
            q.since = now_ms();
            if (q.head == q.tail) {  // all taken: the queue counts as empty again
                q.head = q.tail = 0;
                --g_waiting;
            }
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;  // the rest waits for POLLOUT
        } else {
            mark(q, OUT_FAILED, n < 0 ? errno : EPIPE);
        }
    }
    if (q.head == q.tail) q.dropping = false;
    return q.tail - q.head;
}

void out_flush_new() {
    if (g_fresh <= 0) return;
    // The agent first: a received code reaches it before the native clients,
    // the order in which the receive path hands it out.
    if (g_q[static_cast<size_t>(OUT_PEER_AGENT)].fresh) out_flush(OUT_PEER_AGENT);
    for (int peer = 0; peer < OUT_PEERS && g_fresh > 0; ++peer)
        if (g_q[static_cast<size_t>(peer)].fresh) out_flush(peer);
}

int out_dead(int peer, int *err) {
    if (peer < 0 || peer >= OUT_PEERS) return OUT_FINE;
    const outq_t &q = g_q[static_cast<size_t>(peer)];
    if (q.fault == OUT_FINE) return OUT_FINE;
    int fd = out_peer_fd(peer);
    if (fd <= 0 || q.fd != fd) return OUT_FINE;
    if (err) *err = q.err;
    return q.fault;
}

void out_forget(int peer) {
    if (peer < 0 || peer >= OUT_PEERS) return;
    reset(g_q[static_cast<size_t>(peer)], 0);
}

void out_refuse(int peer) {
    int fd = out_peer_fd(peer);
    if (fd <= 0) return;
    outq_t &q = queue_of(peer, fd);
    if (q.fault == OUT_FINE) mark(q, OUT_REFUSED, 0);
}

int out_waiting() {
    return g_waiting;
}

int out_marked() {
    return g_marked;
}

void out_forget_all() {
    for (int peer = 0; peer < OUT_PEERS; ++peer) out_forget(peer);
}

long long out_stalled_ms(int peer) {
    if (out_pending(peer) <= 0) return 0;
    return now_ms() - g_q[static_cast<size_t>(peer)].since;
}
