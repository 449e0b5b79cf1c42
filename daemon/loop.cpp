#include "daemon/loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cloud/account.h"
#include "cloud/agent.h"
#include "core/allow.h"
#include "core/beacon.h"
#include "core/hold.h"
#include "core/log.h"
#include "core/output.h"
#include "core/ring.h"
#include "core/sched.h"
#include "core/settings.h"
#include "core/signals.h"
#include "core/unique_fd.h"
#include "device/device.h"
#include "device/engine.h"
#include "device/homerun.h"
#include "device/receive.h"
#include "protocol/httpline.h"
#include "protocol/itach.h"
#include "protocol/learner.h"
#include "protocol/native.h"

gw_life_t gw_life;
gw_handlers_t gw_handlers = {process_uartstr, process_gcstr, process_rxcode};

namespace {

constexpr short POLL_EVENTS = POLLIN | POLLERR | POLLHUP;
// Events that mean a source is to be read: what POLLOUT alone says is not.
constexpr short READ_EVENTS = POLLIN | POLLERR | POLLHUP | POLLNVAL;
constexpr int FAILED_WAIT_PAUSE_MS = 4000;
// A read of this many bytes or more may have stopped short only because the
// source had more queued: the burst goes on.
constexpr int BURST_READ_MIN = 255;
bool active(int fd) {
    return (poll_ret(fd, gw_life.max_set, gw_life.poll_list) & READ_EVENTS) != 0;
}

// Whether this pass's wait asked the descriptor for input: a client released
// by its job after the list was built was not, and its silence says nothing.
bool read_polled(int fd) {
    for (int i = 0; i < gw_life.max_set; ++i)
        if (gw_life.poll_list[i].fd == fd) return (gw_life.poll_list[i].events & POLLIN) != 0;
    return false;
}

void add_entry(int fd, short events = POLL_EVENTS) {
    if (fd <= 0 || gw_life.max_set >= POLL_LIST_SIZE) return;
    pollfd &p = gw_life.poll_list[gw_life.max_set++];
    p.fd = fd;
    p.events = events;
}

// A client's queued replies go out as soon as the kernel takes them; the
// request is added only where bytes wait, so an idle client never wakes the loop.
short client_events(int peer) {
    return out_waiting() > 0 && out_pending(peer) > 0 ? static_cast<short>(POLL_EVENTS | POLLOUT)
                                                      : POLL_EVENTS;
}

// How the loop serves each kind of peer: where its rows are, which handler
// its lines go to, and the rules and log texts of its door. Adding a kind of
// peer is adding its row here (and its value in core/peer.h).
struct peer_kind_row_t {
    int first_row;  // its rows in gw_peers
    int rows;
    ring_t *rings;  // their rings, one each
    int (*gw_handlers_t::*handler)(const char *buf, int len, peer_t &peer);
    bool socket;       // its descriptor is polled with the clients (the agent's pipes are cloud/'s)
    bool checked;      // a peer closed or cut off by an earlier line of this pass has no lines left
    bool door;         // a TCP door: an HTTP line cuts the peer off, and its lines count its burst
    const char *what;  // the peer in the ring's log lines
    // A TCP door's texts: its name in the closing lines and at its listener,
    // the closing line, the listener's wake-up and the accepted connection.
    const char *name;
    const char *closing_fmt;
    const char *active_msg;
    const char *accepted_fmt;
};

constexpr peer_kind_row_t kPeerKinds[PEER_KINDS] = {
    {out_native_peer(0), MAX_CLIENTS, gw_life.eth_ring, &gw_handlers_t::uart, true, true, true,
     "native client", "TCP", "Closing TCP socket %d\n", "Ethernet listen socket active\n",
     "Accepted new TCP connection %d %s\n"},
    {out_itach_peer(0), MAX_CLIENTS, gw_life.gc_ring, &gw_handlers_t::gc, true, true, true,
     "iTach client", "GC", "Closing GC socket %d\n", "GC listen socket active\n",
     "Accepted new GC connection %d %s\n"},
    {OUT_PEER_WEB, 1, &gw_life.web_ring, &gw_handlers_t::uart, true, true, false, "web client",
     nullptr, nullptr, nullptr, nullptr},
    // Its replies go into the pipe to it, whatever became of it meanwhile;
    // its pipes and ring are cloud/'s and live across lives.
    {OUT_PEER_AGENT, 1, &fb_ring, &gw_handlers_t::uart, false, false, false, "cloud agent", nullptr,
     nullptr, nullptr, nullptr},
};

// The kinds' rows tile the table, in the order of the output queues.
constexpr bool rows_tile_table() {
    int next = 0;
    for (const peer_kind_row_t &k : kPeerKinds) {
        if (k.first_row != next || k.rows <= 0) return false;
        next += k.rows;
    }
    return next == OUT_PEERS;
}
static_assert(rows_tile_table(), "every row of gw_peers belongs to exactly one kind");

// Each row's memory of the last IR code its connection started (peer_t::last_code).
char row_last_code[OUT_PEERS][LASTIRCODE_SIZE];

// Every row free, with its kind, number, ring and memory of the last code.
void reset_rows() {
    for (int kind = 0; kind < PEER_KINDS; ++kind) {
        const peer_kind_row_t &k = kPeerKinds[kind];
        for (int i = 0; i < k.rows; ++i) {
            const int row = k.first_row + i;
            row_last_code[row][0] = '\0';
            gw_peers[row] = peer_t{kind, row, 0, &k.rings[i], 0, 0, row_last_code[row]};
        }
    }
}

// A peer held by its work is not read: its later bytes wait in the kernel, as
// its later lines wait in its ring. Only its waiting output is polled for.
void add_peer(const peer_t &p) {
    if (!peer_waits(p)) {
        add_entry(p.fd, client_events(p.row));
    } else if (out_waiting() > 0 && out_pending(p.row) > 0) {
        add_entry(p.fd, POLLOUT);
    }
}

// The clients of both doors and the web client; while a life ends only
// those with output still waiting.
void add_peers(bool taking) {
    for (const peer_kind_row_t &k : kPeerKinds) {
        if (!k.socket) continue;
        for (int row = k.first_row; row < k.first_row + k.rows; ++row)
            if (taking || out_pending(row) > 0) add_peer(gw_peers[row]);
    }
}

// Two quiet seconds end the burst of every door's client that does not wait
// for its work.
void end_bursts() {
    for (const peer_kind_row_t &k : kPeerKinds) {
        if (!k.door) continue;
        for (int row = k.first_row; row < k.first_row + k.rows; ++row)
            if (!peer_waits(gw_peers[row])) gw_peers[row].queued = 0;
    }
}

// The row no longer belongs to its connection (closed, or never to be
// answered again): nothing queued for it, no hold on it and no learning
// outlives the connection.
void free_row(peer_t &p) {
    p.fd = 0;
    p.learning = 0;
    out_forget(p.row);
    hold_forget(p.row);
}

// A new connection takes the row: no burst of the previous connection goes
// on in it, so its first line is never taken for a repeat.
void take_row(peer_t &p, int fd) {
    free_row(p);
    p.fd = fd;
    p.queued = 0;
    p.last_code[0] = '\0';
}

// A TCP reply leaves at once, not after the client's delayed acknowledgement
// of the previous segment.
void prepare_client(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The peer's address as text (empty when it cannot be told).
const char *peer_text(int fd) {
    static char addr[INET6_ADDRSTRLEN];
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    addr[0] = '\0';
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0)
        allow_peer_text(reinterpret_cast<sockaddr *>(&peer), len, addr, sizeof addr);
    return addr;
}

// Closes a client whose output was marked by the queue: it does not read its
// replies, or they cannot be delivered. Its remaining lines are not run: its
// ring is emptied and the slot is free for the next connection.
void close_marked(int kind) {
    const peer_kind_row_t &k = kPeerKinds[kind];
    const char *name = k.name;
    for (int i = 0; i < k.rows; ++i) {
        peer_t &p = gw_peers[k.first_row + i];
        int err = 0;
        int fault = out_dead(p.row, &err);
        if (fault == OUT_FINE) continue;
        if (fault == OUT_FULL)
            log_info("Closing %s socket %d: %d bytes of replies not taken\n", name, i, OUTQ_LIMIT);
        else if (fault == OUT_REFUSED)
            log_info("Closing %s socket %d: HTTP request from %s\n", name, i, peer_text(p.fd));
        else
            log_info("Closing %s socket %d: write failed: %s\n", name, i, strerror(err));
        close(p.fd);
        free_row(p);
        ring_reset(p.ring);
        p.queued = 0;
    }
}

void close_marked_web_and_agent() {
    int err = 0;
    int fault = out_dead(OUT_PEER_WEB, &err);
    if (fault != OUT_FINE) {
        if (fault == OUT_FULL)
            log_info("Closing web socket: %d bytes of replies not taken\n", OUTQ_LIMIT);
        else
            log_info("Closing web socket: write failed: %s\n", strerror(err));
        close(gw_peers[OUT_PEER_WEB].fd);
        free_row(gw_peers[OUT_PEER_WEB]);
    }
    // The agent's input is the only queue that is never full (its excess is
    // dropped); a failed write means the agent is gone. Its supervision sees
    // the exit; nothing more is written to it meanwhile.
    if (out_dead(OUT_PEER_AGENT, &err) != OUT_FINE) {
        log_info("Closing FIREBASE input: %s\n", strerror(err));
        fb_close_to_agent();
        out_forget(OUT_PEER_AGENT);
        hold_forget(OUT_PEER_AGENT);
    }
}

void close_marked_peers() {
    if (out_marked() == 0) return;
    close_marked(PEER_NATIVE);
    close_marked(PEER_ITACH);
    close_marked_web_and_agent();
}

// After every handler: its replies leave in one write per peer.
void after_handler() {
    out_flush_new();
}

// Writes waiting output wherever the kernel now takes it.
void serve_output() {
    if (out_waiting() == 0) return;
    for (int peer = 0; peer < OUT_PEERS; ++peer) {
        if (out_pending(peer) <= 0) continue;
        int fd = out_peer_fd(peer);
        if (poll_ret(fd, gw_life.max_set, gw_life.poll_list) != 0) out_flush(peer);
    }
    close_marked_peers();
}

// ---- Dispatch of cut lines and frames --------------------------------------

// One cut line of the peer (ctx): its handler is given the peer's record.
void peer_line(void *ctx, const char *buf, int len) {
    peer_t &p = *static_cast<peer_t *>(ctx);
    const peer_kind_row_t &k = kPeerKinds[p.kind];
    if (k.checked && (peer_fd(p) <= 0 || out_dead(p.row) != OUT_FINE)) return;
    if (k.door && is_http_line(buf, len)) {
        out_refuse(p.row);
    } else {
        hold_set_origin(p.row);
        (gw_handlers.*k.handler)(buf, len, p);
        hold_set_origin(-1);
        after_handler();
        if (k.door) ++p.queued;
    }
    if (k.door && out_dead(p.row) != OUT_FINE) p.ring->cut_off = 1;
    // Its work goes on without the loop: its next line waits until it is done.
    if (peer_waits(p)) p.ring->paused = 1;
}

// The last hold of a peer is gone: its remaining lines are cut in this pass.
void peer_resumed(int peer) {
    if (peer >= 0 && peer < OUT_PEERS && gw_peers[peer].ring) gw_peers[peer].ring->paused = 0;
}

void serial_frame(void *ctx, const char *buf, int len) {
    int i = *static_cast<const int *>(ctx);
    gw_handlers.rx(buf, len, getDevid(i), serial_rxcnt[i]);
    after_handler();
    serial_rxcnt[i] += 10;
}

// ---- Service steps ------------------------------------------------------------

// The transceivers whose job waits for an answer: the job reads it. Returns
// how many of the wait's events were theirs.
// Slots whose event of this pass a job took: the loop does not read them again.
bool job_took[MAX_DEVICES];

int serve_jobs() {
    int events = 0;
    for (int i = 0; i < MAX_DEVICES; ++i) {
        job_took[i] = false;
        const int fd = serial_sock[i];
        if (fd <= 0 || engine_events(i) != 1 || !active(fd)) continue;
        ++events;
        job_took[i] = true;
        engine_readable(i);
    }
    engine_run_due();
    return events;
}

void serve_transceivers() {
    for (int i = 0; i < MAX_DEVICES; ++i) {
        int fd = serial_sock[i];
        // A slot with a job: its bytes are the job's answers, and no pass
        // counts against its received frames while the job runs.
        if (fd > 0 && (engine_events(i) != -1 || job_took[i])) continue;
        if (fd <= 0 || !active(fd)) {
            if (serial_rxcnt[i] > 0) --serial_rxcnt[i];
            continue;
        }
        int asked = 0;
        int n = ring_read(&gw_life.serial_ring[i], fd, RING_FRAMES, {"transceiver", i}, &asked);
        if (n <= 0) {
            // An unplugged transceiver: the life ends after this pass and the
            // next one opens whatever is still attached.
            device_close(i);
            log_info("Closing serial socket %d\n", i);
            gw_request_restart();
            continue;
        }
        progress("Serial %d read %d bytes\n", i, n);
        ring_cut_frames(&gw_life.serial_ring[i], {"transceiver", i}, serial_frame, &i);
    }
}

void serve_web_client() {
    peer_t &web = gw_peers[OUT_PEER_WEB];
    if (web.fd <= 0 || peer_waits(web) || !active(web.fd)) return;
    progress("Web client socket active\n");
    int asked = 0;
    int n = ring_read(web.ring, web.fd, RING_TEXT, {"web client", -1}, &asked);
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
        close(web.fd);
        free_row(web);
        progress("Closing web socket\n");
        log_info("Closing web socket\n");
    }
}

void serve_web_listener() {
    int ls = gw_life.server_sockfd;
    if (ls <= 0 || !active(ls)) return;
    progress("Web listen socket active\n");
    int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        log_error("Accept failed on web socket! Errnum %d\n", errno);
        return;
    }
    // One web client at a time: the newest wins. Its ring keeps its positions,
    // so an unfinished line of the old client joins the new client's first.
    peer_t &web = gw_peers[OUT_PEER_WEB];
    if (web.fd > 0) close(web.fd);
    take_row(web, fd);
    web.ring->paused = 0;
    log_info("Accepted new web connection \n");
}

// Reads every active client of one protocol; clears the burst count of a slot
// that is idle or whose read came up short (the burst has ended).
void serve_clients(int kind) {
    const peer_kind_row_t &k = kPeerKinds[kind];
    for (int i = 0; i < k.rows; ++i) {
        peer_t &p = gw_peers[k.first_row + i];
        int fd = p.fd;
        // A held client is not read and its burst goes on where it stopped.
        if (fd > 0 && peer_waits(p)) continue;
        if (fd <= 0 || !active(fd)) {
            // A client released in this pass was not polled: its burst goes
            // on until it has been asked and found idle.
            if (fd <= 0 || read_polled(fd)) p.queued = 0;
            continue;
        }
        int asked = 0;
        int n = ring_read(p.ring, fd, RING_TEXT, {k.what, i}, &asked);
        const bool woken_for_nothing = n < 0 && errno == EAGAIN;
        if (n <= 0 && !woken_for_nothing) {
            close(fd);
            free_row(p);
            progress(k.closing_fmt, i);
            log_info(k.closing_fmt, i);
        } else if (woken_for_nothing || (n < BURST_READ_MIN && n < asked)) {
            p.queued = 0;  // no burst goes on
        }
    }
}

// Accepts a connection into the lowest free slot; with every slot taken the
// client in the last slot makes way, so a new connection is never refused.
void serve_listener(int ls, int kind) {
    if (ls <= 0 || !active(ls)) return;
    const peer_kind_row_t &k = kPeerKinds[kind];
    const char *what = k.name;
    progress("%s", k.active_msg);
    log_info("%s", k.active_msg);
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd =
        accept4(ls, reinterpret_cast<sockaddr *>(&peer), &peer_len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        log_error("Accept failed on %s listener! Errnum %d\n", what, errno);
        return;
    }
    if (!allow_accepts(&gw_settings.allow_from, reinterpret_cast<sockaddr *>(&peer), peer_len)) {
        close(fd);
        allow_note_refused(what, reinterpret_cast<sockaddr *>(&peer), peer_len);
        return;
    }
    int slot = 0;
    while (slot < k.rows && gw_peers[k.first_row + slot].fd != 0) ++slot;
    if (slot == k.rows) {
        slot = k.rows - 1;
        close(gw_peers[k.first_row + slot].fd);
        log_info("Stomping open TCP socket\n");
    }
    peer_t &p = gw_peers[k.first_row + slot];
    take_row(p, fd);
    prepare_client(fd);
    char addr[INET6_ADDRSTRLEN];
    allow_peer_text(reinterpret_cast<sockaddr *>(&peer), peer_len, addr, sizeof addr);
    log_info(k.accepted_fmt, slot, addr);
    ring_reset(p.ring);
}

void serve_cloud_pipe() {
    if (fdr_fb[0] <= 0 || peer_waits(gw_peers[OUT_PEER_AGENT]) || !active(fdr_fb[0])) return;
    int asked = 0;
    int n = ring_read(&fb_ring, fdr_fb[0], RING_TEXT, {"cloud agent", -1}, &asked);
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
        log_info("Closing FIREBASE socket \n");
        fb_close_from_agent();
    }
}

// Cuts the lines of the rows from first_row on (count of them) that have
// bytes waiting: an empty ring has nothing to cut, not even the end of a
// dropped line.
void cut_rows(int kind) {
    const peer_kind_row_t &k = kPeerKinds[kind];
    for (int i = 0; i < k.rows; ++i) {
        peer_t &p = gw_peers[k.first_row + i];
        if (p.ring->wp != p.ring->rp) ring_cut_lines(p.ring, {k.what, i}, peer_line, &p);
    }
}

// The web client's and the agent's rings are cut on every pass.
void cut_single(int kind) {
    peer_t &p = gw_peers[kPeerKinds[kind].first_row];
    ring_cut_lines(p.ring, {kPeerKinds[kind].what, -1}, peer_line, &p);
}

void cut_native_web_cloud() {
    cut_rows(PEER_NATIVE);
    cut_single(PEER_WEB);
    cut_single(PEER_AGENT);
}

void cut_itach() {
    cut_rows(PEER_ITACH);
}

// The life has been asked to end: what a held client sent before that is
// taken from the kernel into its ring now, so that its lines are still served
// in their order once its work ends, as they would have been had the work run
// in place. Whatever arrives later is not read.
void take_held_input() {
    for (const peer_kind_row_t &k : kPeerKinds) {
        if (!k.socket) continue;
        for (int i = 0; i < k.rows; ++i) {
            peer_t &p = gw_peers[k.first_row + i];
            if (p.fd <= 0 || !peer_waits(p)) continue;
            int asked = 0;
            // An end of file or a failed read leaves the lines already taken.
            (void)ring_read(p.ring, p.fd, RING_TEXT, {k.what, k.rows > 1 ? i : -1}, &asked);
        }
    }
}

}  // namespace

void poll_clear(int max_set, struct pollfd *polll) {
    for (int i = 0; i < max_set; ++i) polll[i].revents = 0;
}

int poll_checkdup(int max_set, struct pollfd *polll) {
    for (int i = 0; i < max_set; ++i)
        for (int j = i + 1; j < max_set; ++j)
            if (polll[i].fd == polll[j].fd) {
                log_error("Duplicate FD %d and %d, fd %d", i, j, polll[i].fd);
                return 1;
            }
    return 0;
}

int poll_ret(int fds, int max_set, struct pollfd *polll) {
    for (int i = 0; i < max_set; ++i)
        if (polll[i].fd == fds) return polll[i].revents;
    return 0;
}

void loop_prepare() {
    // The loop drives the transceivers' jobs, unless the reference mode asks
    // for every exchange to run to its end in place.
    engine_set_live(gw_settings.sequential ? 0 : 1);
    hold_set_live(gw_settings.sequential ? 0 : 1);
    hold_set_release_hook(peer_resumed);
    // Received frames reach the iTach learners (nobody learns at a life's
    // start: life_reset).
    rx_set_text_hook(gc_learn_frame);
    for (pollfd &p : gw_life.poll_list) {
        p.fd = 0;
        p.events = POLL_EVENTS;
        p.revents = 0;
    }
    gw_life.max_set = 0;
    add_entry(gw_life.sock);
    add_entry(gw_life.gcsock);
    add_entry(gw_life.server_sockfd);
    gw_life.max_master = gw_life.max_set;
}

int loop_fill() {
    gw_life.max_set = gw_life.max_master;
    // A life that is ending takes no new input: it only finishes its jobs.
    const bool taking = restart_app == 0 && !gw_terminating();
    add_peers(taking);
    if (taking && !peer_waits(gw_peers[OUT_PEER_AGENT])) add_entry(fdr_fb[0]);
    for (int k = 0; k < gw_life.max_master; ++k) {
        pollfd &p = gw_life.poll_list[k];
        p.fd = taking ? (p.fd < 0 ? -p.fd : p.fd) : (p.fd > 0 ? -p.fd : p.fd);
    }
    if (out_pending(OUT_PEER_AGENT) > 0) add_entry(fds_fb[1], POLLOUT);
    // A transceiver whose job pauses is not polled: what it sends meanwhile
    // is the answer the job reads after the pause.
    for (int i = 0; i < MAX_DEVICES; ++i)
        if (engine_events(i) != 0) add_entry(serial_sock[i]);
    // What the rooms registered: children's pipes.
    gw_life.sched_first = gw_life.max_set;
    gw_life.sched_n =
        sched_fill(gw_life.poll_list + gw_life.max_set, POLL_LIST_SIZE - 1 - gw_life.max_set);
    gw_life.max_set += gw_life.sched_n;
    add_entry(gw_wake_fd());
    poll_clear(gw_life.max_set, gw_life.poll_list);
    poll_checkdup(gw_life.max_set, gw_life.poll_list);
    return gw_life.max_set;
}

void loop_after_wait(int ret, int err) {
    // Two quiet seconds end every burst (a wait a job's deadline cut short
    // says nothing about the clients). A held client's burst is not over: it
    // has not been read since, and what its work's end lets go on in this
    // pass belongs to the burst it stopped.
    if (ret == 0 && !gw_life.wait_cut_short) end_bursts();
    // Answers and deadlines of the transceivers' jobs come first, as the
    // transceivers do in the fixed order.
    int job_events = ret > 0 ? serve_jobs() : (engine_run_due(), 0);
    if (ret > 0)
        job_events += sched_serve(gw_life.poll_list + gw_life.sched_first, gw_life.sched_n);
    sched_run_due();
    if (ret < 0) {
        // A signal (a child's exit, say) only wakes the loop; its record is
        // acted on by gw_check_signals and the timers run as usual.
        if (err == EINTR) return;
        (void)fprintf(stderr, "Error while waiting for pipe data!  Errno:%d\n", err);
        log_error("Error while waiting for pipe data!  Errno:%d\n", err);
        gw_sleep_ms(FAILED_WAIT_PAUSE_MS);
        return;
    }
    const bool wake = gw_wake_fd() > 0 && active(gw_wake_fd());
    if (ret == 0 || ret - job_events - (wake ? 1 : 0) <= 0) {
        if (wake) gw_wake_drain();
        // Only the transceivers' jobs spoke: clients that their end let go
        // on have their lines cut; nobody is read, nothing counts down.
        cut_native_web_cloud();
        cut_itach();
        close_marked_peers();
        return;
    }
    progress("Poll with %d returned: %d\n", gw_life.max_set, ret);
    if (wake) gw_wake_drain();
    serve_output();
    serve_transceivers();  // A
    serve_web_client();    // B
    serve_web_listener();  // C
    close_marked_peers();
    serve_clients(PEER_NATIVE);                 // D
    serve_listener(gw_life.sock, PEER_NATIVE);  // E
    serve_cloud_pipe();                         // F
    cut_native_web_cloud();                     // G
    close_marked_peers();
    serve_clients(PEER_ITACH);                   // H
    serve_listener(gw_life.gcsock, PEER_ITACH);  // I
    cut_itach();                                 // J
    close_marked_peers();
}

namespace {

// A countdown of N seconds fired in the pass in which it fell below 0, so
// N + 1 seconds after it was set; the timers keep that length.
int countdown_ms(int seconds) {
    return (seconds + 1) * 1000;
}

}  // namespace

void loop_announce_due(void * /*ctx*/) {
    gw_life.qmsd_timer =
        sched_add_timer(countdown_ms(QMSD_TIMER_PERIOD), loop_announce_due, nullptr);
    // Nothing to announce while no transceiver is attached.
    if (device_count_open() > 0) beacon_announce();
}

void loop_amx_due(void * /*ctx*/) {
    gw_life.gc_timer = sched_add_timer(countdown_ms(GC_TIMER_PERIOD), loop_amx_due, nullptr);
    if (device_count_open() > 0) beacon_amx();
}

void loop_arm_timers() {
    sched_cancel_timer(gw_life.qmsd_timer);
    sched_cancel_timer(gw_life.gc_timer);
    gw_life.qmsd_timer =
        sched_add_timer(countdown_ms(gw_settings.announce_start), loop_announce_due, nullptr);
    gw_life.gc_timer = sched_add_timer(countdown_ms(gw_settings.amx_start), loop_amx_due, nullptr);
    // The agent's countdown counts the loop's time, not the set-up pause.
    fb_countdown_restart();
}

void loop_timers() {
    // An agent that has taken none of its input for this long is stuck: it is
    // ended, and its supervision starts it again.
    if (fb_pid > 0 && out_stalled_ms(OUT_PEER_AGENT) >= gw_settings.agent_stall * 1000LL) {
        log_error("FIREBASE took no input for %d s, ending it\n", gw_settings.agent_stall);
        out_forget(OUT_PEER_AGENT);
        end_firebase();
    }
}

void loop_pass() {
    int n = loop_fill();
    // A termination request that came before this wait is not left waiting in it.
    gw_check_signals();
    if (gw_terminating()) engine_wind_down();
    int timeout = POLL_TIMEOUT_MS;
    long long due = engine_next_due();
    const long long sched_due = sched_next_due();
    if (sched_due >= 0 && (due < 0 || sched_due < due)) due = sched_due;
    if (due >= 0) {
        const long long left = due - engine_now_ms();
        timeout =
            static_cast<int>(left < 0 ? 0 : (left < POLL_TIMEOUT_MS ? left : POLL_TIMEOUT_MS));
    }
    gw_life.wait_cut_short = timeout < POLL_TIMEOUT_MS ? 1 : 0;
    int ret = poll(gw_life.poll_list, static_cast<nfds_t>(n), timeout);
    int err = errno;
    gw_check_signals();
    loop_after_wait(ret, err);
    account_finish_exited();
    if (restart_app != 0 && !gw_terminating() && !gw_life.held_input_taken) {
        gw_life.held_input_taken = 1;
        take_held_input();
    }
    // Replies queued by jobs that ended in this pass leave now.
    out_flush_new();
    loop_timers();
    if (gw_life.powerup_init > 0) {
        progress("Running init\n");
        write_status(nullptr);
        gw_life.powerup_init = 0;
    }
}

void loop_reset() {
    gw_life.sock = gw_life.gcsock = gw_life.server_sockfd = 0;
    reset_rows();
    for (int i = 0; i < MAX_CLIENTS; ++i) {
        ring_reset(&gw_life.eth_ring[i]);
        ring_reset(&gw_life.gc_ring[i]);
    }
    for (int i = 0; i < MAX_DEVICES; ++i) {
        serial_rxcnt[i] = 0;
        ring_reset(&gw_life.serial_ring[i]);
    }
    ring_reset(&gw_life.web_ring);
    hold_reset();
    engine_reset();
    sched_reset();
    gw_life.powerup_init = 1;
    gw_life.held_input_taken = 0;
    gw_life.qmsd_timer = gw_life.gc_timer = -1;
}

int loop_agent_reachable() {
    return fds_fb[1] > 0 ? 1 : 0;
}

void loop_to_agent(const char *line, int len) {
    const peer_t &agent = gw_peers[OUT_PEER_AGENT];
    if (peer_fd(agent) > 0 && len > 0) client_write(agent, line, static_cast<size_t>(len));
}

void loop_to_natives(const char *text, int len) {
    if (len <= 0) return;
    for (int i = 0; i < MAX_CLIENTS; ++i) {
        const peer_t &p = gw_peers[out_native_peer(i)];
        if (p.fd > 0) client_write(p, text, static_cast<size_t>(len));
    }
}

int loop_to_web(const char *text, int len) {
    const peer_t &web = gw_peers[OUT_PEER_WEB];
    if (web.fd <= 0) return 0;
    log_info("Wrote webcap data\n");
    client_write(web, text, static_cast<size_t>(len));
    return 1;
}

int loop_work_pending() {
    return engine_pending() + account_busy() + device_flash_busy() + homerun_busy();
}

void loop_close_all() {
    close_if_open(gw_life.sock);
    close_if_open(gw_life.gcsock);
    // The agent's row keeps no descriptor of its own: its pipes are cloud/'s.
    for (peer_t &p : gw_peers) close_if_open(p.fd);
    close_if_open(gw_life.server_sockfd);
}
