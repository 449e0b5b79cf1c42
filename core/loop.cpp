#include "core/loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "cloud/agent.h"
#include "core/beacon.h"
#include "core/log.h"
#include "core/ring.h"
#include "core/signals.h"
#include "device/device.h"
#include "device/receive.h"
#include "protocol/itach.h"
#include "protocol/learner.h"
#include "protocol/native.h"

gw_life_t gw_life;
gw_handlers_t gw_handlers = {process_uartstr, process_gcstr, process_rxcode};

namespace {

constexpr short POLL_EVENTS = POLLIN | POLLERR | POLLHUP;
constexpr int FAILED_WAIT_PAUSE_MS = 4000;
// A read of this many bytes or more may have stopped short only because the
// source had more queued: the burst goes on.
constexpr int BURST_READ_MIN = 255;
// Replies are written synchronously, so a TCP client that stops reading would
// stop the whole gateway once its socket buffers are full. This bounds the wait.
constexpr int CLIENT_SEND_TIMEOUT_MS = 2000;

// A client's replies may block the loop for at most CLIENT_SEND_TIMEOUT_MS
// (see client_write).
void set_send_timeout(int fd) {
    timeval send_timeout{CLIENT_SEND_TIMEOUT_MS / 1000, (CLIENT_SEND_TIMEOUT_MS % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
}

bool active(int fd) {
    return poll_ret(fd, gw_life.max_set, gw_life.poll_list) != 0;
}

void add_entry(int fd) {
    if (fd <= 0 || gw_life.max_set >= POLL_LIST_SIZE) return;
    gw_life.poll_list[gw_life.max_set++].fd = fd;
}

// ---- Dispatch of cut lines and frames --------------------------------------

void native_line(void *ctx, const char *buf, int len) {
    int i = *static_cast<const int *>(ctx);
    gw_handlers.uart(buf, len, connect_sock[i], gw_life.eth_q[i]);
    ++gw_life.eth_q[i];
}

void itach_line(void *ctx, const char *buf, int len) {
    int i = *static_cast<const int *>(ctx);
    gw_handlers.gc(buf, len, gcconnect_sock[i], gw_life.gc_q[i]);
    ++gw_life.gc_q[i];
}

void web_line(void *, const char *buf, int len) {
    gw_handlers.uart(buf, len, client_sockfd, 0);
}

// Replies to the agent's lines go into the pipe to the agent.
void cloud_line(void *, const char *buf, int len) {
    gw_handlers.uart(buf, len, fds_fb[1], 0);
}

void serial_frame(void *ctx, const char *buf, int len) {
    int i = *static_cast<const int *>(ctx);
    gw_handlers.rx(buf, len, getDevid(i), serial_rxcnt[i]);
    serial_rxcnt[i] += 10;
}

// ---- Service steps ------------------------------------------------------------

void serve_transceivers() {
    for (int i = 0; i < MAX_DEVICES; ++i) {
        int fd = serial_sock[i];
        if (fd <= 0 || !active(fd)) {
            if (serial_rxcnt[i] > 0) --serial_rxcnt[i];
            continue;
        }
        int asked = 0;
        int n = ring_read(&gw_life.serial_ring[i], fd, RING_FRAMES, {"transceiver", i}, &asked);
        if (n <= 0) {
            // An unplugged transceiver: the life ends after this pass and the
            // next one opens whatever is still attached.
            close(fd);
            serial_sock[i] = 0;
            log_info("Closing serial socket %d\n", i);
            restart_app = restart_app + 1;
            continue;
        }
        printf("Serial %d read %d bytes\n", i, n);
        ring_cut_frames(&gw_life.serial_ring[i], {"transceiver", i}, serial_frame, &i);
    }
}

void serve_web_client() {
    if (client_sockfd <= 0 || !active(client_sockfd)) return;
    printf("Web client socket active\n");
    int asked = 0;
    int n = ring_read(&gw_life.web_ring, client_sockfd, RING_TEXT, {"web client", -1}, &asked);
    if (n <= 0) {
        close(client_sockfd);
        client_sockfd = 0;
        printf("Closing web socket\n");
        log_info("Closing web socket\n");
    }
}

void serve_web_listener() {
    int ls = gw_life.server_sockfd;
    if (ls <= 0 || !active(ls)) return;
    printf("Web listen socket active\n");
    int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        log_error("Accept failed on web socket! Errnum %d\n", errno);
        return;
    }
    // One web client at a time: the newest wins. Its ring keeps its positions,
    // so an unfinished line of the old client joins the new client's first.
    if (client_sockfd > 0) close(client_sockfd);
    set_send_timeout(fd);
    client_sockfd = fd;
    log_info("Accepted new web connection \n");
}

// Reads every active client of one protocol; clears the burst count of a slot
// that is idle or whose read came up short (the burst has ended).
void serve_clients(int *table, ring_t *rings, int *queued, const char *what,
                   const char *closing_fmt) {
    for (int i = 0; i < MAX_CLIENTS; ++i) {
        int fd = table[i];
        if (fd <= 0 || !active(fd)) {
            queued[i] = 0;
            continue;
        }
        int asked = 0;
        int n = ring_read(&rings[i], fd, RING_TEXT, {what, i}, &asked);
        if (n <= 0) {
            close(fd);
            table[i] = 0;
            if (table == gcconnect_sock) gc_learn_slot_freed(i);
            printf(closing_fmt, i);
            log_info(closing_fmt, i);
        } else if (n < BURST_READ_MIN && n < asked) {
            queued[i] = 0;
        }
    }
}

// Accepts a connection into the lowest free slot; with every slot taken the
// client in the last slot makes way, so a new connection is never refused.
void serve_listener(int ls, int *table, ring_t *rings, const char *active_msg,
                    const char *accepted_fmt, const char *what) {
    if (ls <= 0 || !active(ls)) return;
    printf("%s", active_msg);
    log_info("%s", active_msg);
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    int fd = accept4(ls, reinterpret_cast<sockaddr *>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
        log_error("Accept failed on %s listener! Errnum %d\n", what, errno);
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
    set_send_timeout(fd);
    char addr[INET_ADDRSTRLEN] = "";
    if (peer.sin_family == AF_INET && !inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr))
        addr[0] = '\0';
    log_info(accepted_fmt, slot, addr);
    ring_reset(&rings[slot]);
}

void serve_cloud_pipe() {
    if (fdr_fb[0] <= 0 || !active(fdr_fb[0])) return;
    int asked = 0;
    int n = ring_read(&fb_ring, fdr_fb[0], RING_TEXT, {"cloud agent", -1}, &asked);
    if (n <= 0) {
        log_info("Closing FIREBASE socket \n");
        close(fdr_fb[0]);
        fdr_fb[0] = 0;
    }
}

void cut_native_web_cloud() {
    for (int i = 0; i < MAX_CLIENTS; ++i)
        ring_cut_lines(&gw_life.eth_ring[i], {"native client", i}, native_line, &i);
    ring_cut_lines(&gw_life.web_ring, {"web client", -1}, web_line, nullptr);
    ring_cut_lines(&fb_ring, {"cloud agent", -1}, cloud_line, nullptr);
}

void cut_itach() {
    for (int i = 0; i < MAX_CLIENTS; ++i)
        ring_cut_lines(&gw_life.gc_ring[i], {"iTach client", i}, itach_line, &i);
}

int open_transceivers() {
    int n = 0;
    for (int fd : serial_sock)
        if (fd > 0) ++n;
    return n;
}

}  // namespace

void client_write(int fd, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n > 0) {
            // A write cut short by the timeout or a signal goes on with the rest.
            p += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        // A socket with a send timeout is not restarted after a signal.
        if (n < 0 && errno == EINTR) continue;
        // The client took nothing within the send timeout: it is not reading.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) shutdown(fd, SHUT_RDWR);
        return;
    }
}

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
    // Each life starts with nobody learning; received frames reach the learner.
    gc_learn_reset();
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
    for (int fd : connect_sock) add_entry(fd);
    for (int fd : gcconnect_sock) add_entry(fd);
    add_entry(client_sockfd);
    add_entry(fdr_fb[0]);
    for (int fd : serial_sock) add_entry(fd);
    poll_clear(gw_life.max_set, gw_life.poll_list);
    poll_checkdup(gw_life.max_set, gw_life.poll_list);
    return gw_life.max_set;
}

int elapsed_seconds(long now_sec, long *last_sec) {
    long delta = now_sec - *last_sec;
    if (delta > MAX_DELTA_SEC) delta = MAX_DELTA_SEC;
    if (delta < 0) delta = 0;
    *last_sec = now_sec;
    return static_cast<int>(delta);
}

void loop_after_wait(int ret, int err) {
    if (ret < 0) {
        // A signal (a child's exit, say) only wakes the loop; its record is
        // acted on by gw_check_signals and the timers run as usual.
        if (err == EINTR) return;
        fprintf(stderr, "Error while waiting for pipe data!  Errno:%d\n", err);
        log_error("Error while waiting for pipe data!  Errno:%d\n", err);
        gw_sleep_ms(FAILED_WAIT_PAUSE_MS);
        return;
    }
    if (ret == 0) {
        // Two quiet seconds end every burst.
        for (int &q : gw_life.eth_q) q = 0;
        for (int &q : gw_life.gc_q) q = 0;
        return;
    }
    printf("Poll with %d returned: %d\n", gw_life.max_set, ret);
    serve_transceivers();  // A
    serve_web_client();    // B
    serve_web_listener();  // C
    serve_clients(connect_sock, gw_life.eth_ring, gw_life.eth_q, "native client",
                  "Closing TCP socket %d\n");  // D
    serve_listener(gw_life.sock, connect_sock, gw_life.eth_ring, "Ethernet listen socket active\n",
                   "Accepted new TCP connection %d %s\n", "TCP");  // E
    serve_cloud_pipe();                                            // F
    cut_native_web_cloud();                                        // G
    serve_clients(gcconnect_sock, gw_life.gc_ring, gw_life.gc_q, "iTach client",
                  "Closing GC socket %d\n");  // H
    serve_listener(gw_life.gcsock, gcconnect_sock, gw_life.gc_ring, "GC listen socket active\n",
                   "Accepted new GC connection %d %s\n", "GC");  // I
    cut_itach();                                                 // J
}

timer_fire_t timers_step(int *fb_timer, int *qmsd_timer, int *gc_timer, int delta) {
    timer_fire_t fire{false, false, false};
    if (*fb_timer >= 0) {
        *fb_timer -= delta;
        fire.start_cloud = *fb_timer < 0;
    }
    *qmsd_timer -= delta;
    if (*qmsd_timer < 0) {
        fire.announce = true;
        *qmsd_timer = QMSD_TIMER_PERIOD;
    }
    *gc_timer -= delta;
    if (*gc_timer < 0) {
        fire.amx = true;
        *gc_timer = GC_TIMER_PERIOD;
    }
    return fire;
}

void loop_timers(int delta) {
    timer_fire_t fire = timers_step(&start_fb_timer, &gw_life.qmsd_timer, &gw_life.gc_timer, delta);
    if (fire.start_cloud) start_firebase();
    // Nothing to announce while no transceiver is attached.
    bool devices = open_transceivers() > 0;
    if (fire.announce && devices) beacon_announce();
    if (fire.amx && devices) beacon_amx();
}

void loop_pass() {
    int n = loop_fill();
    int ret = poll(gw_life.poll_list, static_cast<nfds_t>(n), POLL_TIMEOUT_MS);
    int err = errno;
    gw_check_signals();
    int delta = elapsed_seconds(static_cast<long>(time(nullptr)), &gw_life.last_sec);
    loop_after_wait(ret, err);
    loop_timers(delta);
    if (gw_life.powerup_init > 0) {
        printf("Running init\n");
        write_status(0);
        gw_life.powerup_init = 0;
    }
}
