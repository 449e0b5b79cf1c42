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

// A peer held by its work is not read: its later bytes wait in the kernel, as
// its later lines wait in its ring. Only its waiting output is polled for.
void add_peer(int fd, int peer) {
    if (hold_count(peer) == 0) {
        add_entry(fd, client_events(peer));
    } else if (out_waiting() > 0 && out_pending(peer) > 0) {
        add_entry(fd, POLLOUT);
    }
}

// The clients of both doors and the web client; while a life ends only
// those with output still waiting.
void add_peers(bool taking) {
    for (int i = 0; i < MAX_CLIENTS; ++i)
        if (taking || out_pending(out_native_peer(i)) > 0)
            add_peer(connect_sock[i], out_native_peer(i));
    for (int i = 0; i < MAX_CLIENTS; ++i)
        if (taking || out_pending(out_itach_peer(i)) > 0)
            add_peer(gcconnect_sock[i], out_itach_peer(i));
    if (taking || out_pending(OUT_PEER_WEB) > 0) add_peer(client_sockfd, OUT_PEER_WEB);
}

bool held(int peer) {
    return hold_count(peer) > 0;
}

// A TCP reply leaves at once, not after the client's delayed acknowledgement
// of the previous segment.
void prepare_client(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The peer's IPv4 address as dotted text (empty when it cannot be told).
const char *peer_text(int fd) {
    static char addr[INET_ADDRSTRLEN];
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    addr[0] = '\0';
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && !inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr))
        addr[0] = '\0';
    return addr;
}

// Closes a client whose output was marked by the queue: it does not read its
// replies, or they cannot be delivered. Its remaining lines are not run: its
// ring is emptied and the slot is free for the next connection.
void close_marked(int *table, ring_t *rings, int *queued, int first_peer, const char *name) {
    for (int i = 0; i < MAX_CLIENTS; ++i) {
        int err = 0;
        int fault = out_dead(first_peer + i, &err);
        if (fault == OUT_FINE) continue;
        if (fault == OUT_FULL)
            log_info("Closing %s socket %d: %d bytes of replies not taken\n", name, i, OUTQ_LIMIT);
        else if (fault == OUT_REFUSED)
            log_info("Closing %s socket %d: HTTP request from %s\n", name, i, peer_text(table[i]));
        else
            log_info("Closing %s socket %d: write failed: %s\n", name, i, strerror(err));
        close(table[i]);
        table[i] = 0;
        if (table == gcconnect_sock) gc_learn_slot_freed(i);
        out_forget(first_peer + i);
        hold_forget(first_peer + i);
        ring_reset(&rings[i]);
        queued[i] = 0;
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
        close(client_sockfd);
        client_sockfd = 0;
        out_forget(OUT_PEER_WEB);
        hold_forget(OUT_PEER_WEB);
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
    close_marked(connect_sock, gw_life.eth_ring, gw_life.eth_q, out_native_peer(0), "TCP");
    close_marked(gcconnect_sock, gw_life.gc_ring, gw_life.gc_q, out_itach_peer(0), "GC");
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

// One line of a TCP client of either door. A client cut off by an earlier
// line of this pass has no lines left to run; an HTTP line cuts it off.
void client_line(int i, const int *table, int peer, int (*handler)(const char *, int, int, int),
                 int *queued, ring_t *rings, const char *buf, int len) {
    if (table[i] <= 0 || out_dead(peer) != OUT_FINE) return;
    if (is_http_line(buf, len)) {
        out_refuse(peer);
    } else {
        hold_set_origin(peer);
        handler(buf, len, table[i], queued[i]);
        hold_set_origin(-1);
        after_handler();
        ++queued[i];
    }
    if (out_dead(peer) != OUT_FINE) rings[i].cut_off = 1;
    // Its work goes on without the loop: its next line waits until it is done.
    if (held(peer)) rings[i].paused = 1;
}

void native_line(void *ctx, const char *buf, int len) {
    int i = *static_cast<const int *>(ctx);
    client_line(i, connect_sock, out_native_peer(i), gw_handlers.uart, gw_life.eth_q,
                gw_life.eth_ring, buf, len);
}

void itach_line(void *ctx, const char *buf, int len) {
    int i = *static_cast<const int *>(ctx);
    client_line(i, gcconnect_sock, out_itach_peer(i), gw_handlers.gc, gw_life.gc_q, gw_life.gc_ring,
                buf, len);
}

void web_line(void *, const char *buf, int len) {
    if (client_sockfd <= 0 || out_dead(OUT_PEER_WEB) != OUT_FINE) return;
    hold_set_origin(OUT_PEER_WEB);
    gw_handlers.uart(buf, len, client_sockfd, 0);
    hold_set_origin(-1);
    after_handler();
    if (held(OUT_PEER_WEB)) gw_life.web_ring.paused = 1;
}

// Replies to the agent's lines go into the pipe to the agent.
void cloud_line(void *, const char *buf, int len) {
    hold_set_origin(OUT_PEER_AGENT);
    gw_handlers.uart(buf, len, fds_fb[1], 0);
    hold_set_origin(-1);
    after_handler();
    if (held(OUT_PEER_AGENT)) fb_ring.paused = 1;
}

// The last hold of a peer is gone: its remaining lines are cut in this pass.
void peer_resumed(int peer) {
    if (peer >= out_native_peer(0) && peer < out_native_peer(MAX_CLIENTS))
        gw_life.eth_ring[peer - out_native_peer(0)].paused = 0;
    else if (peer >= out_itach_peer(0) && peer < out_itach_peer(MAX_CLIENTS))
        gw_life.gc_ring[peer - out_itach_peer(0)].paused = 0;
    else if (peer == OUT_PEER_WEB)
        gw_life.web_ring.paused = 0;
    else if (peer == OUT_PEER_AGENT)
        fb_ring.paused = 0;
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
        if (fd > 0 && (engine_busy(i) > 0 || job_took[i])) continue;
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
    if (client_sockfd <= 0 || held(OUT_PEER_WEB) || !active(client_sockfd)) return;
    progress("Web client socket active\n");
    int asked = 0;
    int n = ring_read(&gw_life.web_ring, client_sockfd, RING_TEXT, {"web client", -1}, &asked);
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
        out_forget(OUT_PEER_WEB);
        hold_forget(OUT_PEER_WEB);
        close(client_sockfd);
        client_sockfd = 0;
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
    if (client_sockfd > 0) close(client_sockfd);
    out_forget(OUT_PEER_WEB);
    hold_forget(OUT_PEER_WEB);
    gw_life.web_ring.paused = 0;
    client_sockfd = fd;
    log_info("Accepted new web connection \n");
}

// Reads every active client of one protocol; clears the burst count of a slot
// that is idle or whose read came up short (the burst has ended).
void serve_clients(int *table, ring_t *rings, int *queued, int first_peer, const char *what,
                   const char *closing_fmt) {
    for (int i = 0; i < MAX_CLIENTS; ++i) {
        int fd = table[i];
        // A held client is not read and its burst goes on where it stopped.
        if (fd > 0 && held(first_peer + i)) continue;
        if (fd <= 0 || !active(fd)) {
            queued[i] = 0;
            continue;
        }
        int asked = 0;
        int n = ring_read(&rings[i], fd, RING_TEXT, {what, i}, &asked);
        const bool woken_for_nothing = n < 0 && errno == EAGAIN;
        if (n <= 0 && !woken_for_nothing) {
            close(fd);
            table[i] = 0;
            out_forget(first_peer + i);
            hold_forget(first_peer + i);
            progress(closing_fmt, i);
            if (table == gcconnect_sock) gc_learn_slot_freed(i);
            log_info(closing_fmt, i);
        } else if (woken_for_nothing || (n < BURST_READ_MIN && n < asked)) {
            queued[i] = 0;  // no burst goes on
        }
    }
}

// Accepts a connection into the lowest free slot; with every slot taken the
// client in the last slot makes way, so a new connection is never refused.
void serve_listener(int ls, int *table, ring_t *rings, int first_peer, const char *active_msg,
                    const char *accepted_fmt, const char *what) {
    if (ls <= 0 || !active(ls)) return;
    progress("%s", active_msg);
    log_info("%s", active_msg);
    sockaddr_in peer{};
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
    while (slot < MAX_CLIENTS && table[slot] != 0) ++slot;
    if (slot == MAX_CLIENTS) {
        slot = MAX_CLIENTS - 1;
        close(table[slot]);
        table[slot] = 0;
        if (table == gcconnect_sock) gc_learn_slot_freed(slot);
        log_info("Stomping open TCP socket\n");
    }
    table[slot] = fd;
    out_forget(first_peer + slot);
    hold_forget(first_peer + slot);
    prepare_client(fd);
    char addr[INET_ADDRSTRLEN] = "";
    if (peer.sin_family == AF_INET && !inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr))
        addr[0] = '\0';
    log_info(accepted_fmt, slot, addr);
    ring_reset(&rings[slot]);
}

void serve_cloud_pipe() {
    if (fdr_fb[0] <= 0 || held(OUT_PEER_AGENT) || !active(fdr_fb[0])) return;
    int asked = 0;
    int n = ring_read(&fb_ring, fdr_fb[0], RING_TEXT, {"cloud agent", -1}, &asked);
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
        log_info("Closing FIREBASE socket \n");
        fb_close_from_agent();
    }
}

void cut_native_web_cloud() {
    // An empty ring has nothing to cut, not even the end of a dropped line.
    for (int i = 0; i < MAX_CLIENTS; ++i)
        if (gw_life.eth_ring[i].wp != gw_life.eth_ring[i].rp)
            ring_cut_lines(&gw_life.eth_ring[i], {"native client", i}, native_line, &i);
    ring_cut_lines(&gw_life.web_ring, {"web client", -1}, web_line, nullptr);
    ring_cut_lines(&fb_ring, {"cloud agent", -1}, cloud_line, nullptr);
}

void cut_itach() {
    for (int i = 0; i < MAX_CLIENTS; ++i)
        if (gw_life.gc_ring[i].wp != gw_life.gc_ring[i].rp)
            ring_cut_lines(&gw_life.gc_ring[i], {"iTach client", i}, itach_line, &i);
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
    if (taking && !held(OUT_PEER_AGENT)) add_entry(fdr_fb[0]);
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
    if (ret == 0 && !gw_life.wait_cut_short) {
        for (int i = 0; i < MAX_CLIENTS; ++i) {
            if (!held(out_native_peer(i))) gw_life.eth_q[i] = 0;
            if (!held(out_itach_peer(i))) gw_life.gc_q[i] = 0;
        }
    }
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
    serve_clients(connect_sock, gw_life.eth_ring, gw_life.eth_q, out_native_peer(0),
                  "native client", "Closing TCP socket %d\n");  // D
    serve_listener(gw_life.sock, connect_sock, gw_life.eth_ring, out_native_peer(0),
                   "Ethernet listen socket active\n", "Accepted new TCP connection %d %s\n",
                   "TCP");   // E
    serve_cloud_pipe();      // F
    cut_native_web_cloud();  // G
    close_marked_peers();
    serve_clients(gcconnect_sock, gw_life.gc_ring, gw_life.gc_q, out_itach_peer(0), "iTach client",
                  "Closing GC socket %d\n");  // H
    serve_listener(gw_life.gcsock, gcconnect_sock, gw_life.gc_ring, out_itach_peer(0),
                   "GC listen socket active\n", "Accepted new GC connection %d %s\n",
                   "GC");  // I
    cut_itach();           // J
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
    // Replies queued by jobs that ended in this pass leave now.
    out_flush_new();
    loop_timers();
    if (gw_life.powerup_init > 0) {
        progress("Running init\n");
        write_status(0);
        gw_life.powerup_init = 0;
    }
}

void loop_reset() {
    gw_life.sock = gw_life.gcsock = gw_life.server_sockfd = 0;
    for (int i = 0; i < MAX_CLIENTS; ++i) {
        connect_sock[i] = gcconnect_sock[i] = 0;
        ring_reset(&gw_life.eth_ring[i]);
        ring_reset(&gw_life.gc_ring[i]);
        gw_life.eth_q[i] = gw_life.gc_q[i] = 0;
    }
    for (int i = 0; i < MAX_DEVICES; ++i) {
        serial_rxcnt[i] = 0;
        ring_reset(&gw_life.serial_ring[i]);
    }
    ring_reset(&gw_life.web_ring);
    client_sockfd = 0;
    hold_reset();
    engine_reset();
    sched_reset();
    gw_life.powerup_init = 1;
    gw_life.qmsd_timer = gw_life.gc_timer = -1;
}

int loop_agent_reachable() {
    return fds_fb[1] > 0 ? 1 : 0;
}

void loop_to_agent(const char *line, int len) {
    if (fds_fb[1] > 0 && len > 0) client_write(fds_fb[1], line, static_cast<size_t>(len));
}

void loop_to_natives(const char *text, int len) {
    if (len <= 0) return;
    for (int fd : connect_sock)
        if (fd > 0) client_write(fd, text, static_cast<size_t>(len));
}

int loop_to_web(const char *text, int len) {
    if (client_sockfd <= 0) return 0;
    log_info("Wrote webcap data\n");
    client_write(client_sockfd, text, static_cast<size_t>(len));
    return 1;
}

int loop_work_pending() {
    return engine_pending() + account_busy() + device_flash_busy();
}

void loop_close_all() {
    close_if_open(gw_life.sock);
    close_if_open(gw_life.gcsock);
    for (int i = 0; i < MAX_CLIENTS; ++i) {
        close_if_open(connect_sock[i]);
        close_if_open(gcconnect_sock[i]);
    }
    close_if_open(client_sockfd);
    close_if_open(gw_life.server_sockfd);
}
