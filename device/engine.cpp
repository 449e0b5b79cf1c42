#include "device/engine.h"

#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "codes/homedb.h"
#include "core/gateway.h"
#include "core/hold.h"
#include "core/log.h"
#include "core/output.h"
#include "core/signals.h"
#include "device/frames.h"
#include "device/transmit.h"

namespace {

// ---- Waits of the exchanges (the transceiver's firmware needs them) ----------
constexpr int PAUSE_MS = 10;             // after a frame, before its answer is read
constexpr int DRAIN_MS = 10;             // reads whose answer is discarded
constexpr int SAMPLEMODE_DRAIN_MS = 20;  // after the sample-mode frame of a status query
constexpr int OPEN_SETTLE_MS = 1;        // between a device's line settings and its first frame
constexpr int ANSWER_WAIT_MS = 250;      // handshake answers and status replies
constexpr int LAST_CHUNK_PAUSE_MS = 30;
constexpr int REPEAT_PAUSE_MS = 100;
constexpr int ANSWER_LIMIT = 1020;  // answers this long or longer are not trusted
constexpr int USUAL_REQUEST = '>';  // the transceiver normally asks for 62 bytes
constexpr int READ_MAX = DEVICE_READBUF - 1;
constexpr int SAMPLEMODE_READ_MAX = DEVICE_READBUF - 3;  // the sample-mode drain's own size
constexpr int ID_MATCH_MIN = 5;  // shorter identifiers are never matched by name
constexpr int ID_MATCH_MAX = 8;
constexpr int ID_WILDCARD_MAX = 2;  // a requested identifier this short selects every slot
// IR time one burst handshake carries at most (unless one frame is longer):
// 250 ms in ticks of 1/46875 s.
constexpr long HANDSHAKE_TICKS = 46875 / 4;

// Bursts of the unit dialect do not hold their peer, so a peer can have
// several waiting: at most this many of one connection, and of all together.
constexpr int BURSTS_PER_CONN = 4;
constexpr int BURSTS_MAX = 16;
// Every peer can wait for one request, and the life's status refresh needs
// one; the bursts have room of their own.
constexpr int REQUESTS = OUT_PEERS + 4 + BURSTS_MAX;
// One job per waiting request on each slot, with room to spare.
constexpr int JOB_QUEUE = 128;

enum job_kind { JOB_TX = 1, JOB_STATUS = 2, JOB_HID = 3, JOB_LOADER = 4, JOB_SAMPLE = 5 };
// W_PACE: a transmission waits for its transceiver's devices (codes/home.h);
// meanwhile the slot is read as an idle one, so received IR is not lost.
enum wait_kind { W_NONE = 0, W_TIMER = 1, W_READ = 2, W_PACE = 3 };

// Steps of a transmission: one pass of TX_SAMPLE..TX_RESULT per repetition,
// then the final sample-mode frame.
enum tx_step {
    TX_PACE,
    TX_SAMPLE,
    TX_DRAIN,
    TX_HEADER,
    TX_FIRST_ANSWER,
    TX_STREAM,
    TX_ANSWER,
    TX_RESULT,
    TX_FINAL,
    TX_FINAL_DRAIN,
};
enum status_step { ST_RESET, ST_DRAIN, ST_QUERY, ST_REPLY, ST_SAMPLE_DRAIN };
enum hid_step { HID_DRAIN, HID_SEND };
enum loader_step { LD_RESET, LD_DRAIN, LD_ENTRY };
enum sample_step { SM_SETTLE, SM_FRAME };
constexpr int STEP_END = 100;

struct job_t {
    int kind;
    int step;
    int req;
    int rep;  // current repetition, 1..repeat
    int repeat;
    int off;      // next tick byte to send
    int btosend;  // bytes still to send in this repetition (may go below 0)
    // A burst (request with an offset): frames are the whole list once, then
    // the repeated part; each handshake carries as many whole frames as fit.
    int frame;     // next frame not yet put in a handshake
    int hs_first;  // first frame of the handshake under way
    int stop;      // 1: end after the frame under way; 2: the handshake is cut
};

struct slot_engine_t {
    std::array<job_t, JOB_QUEUE> q;
    int head;
    int count;
    int wait;
    long long due;
    int readmax;
    int readlen;
    std::array<char, DEVICE_READBUF> buf;
    // the tick data of the burst handshake under way, end mark included
    int hs_len;
    std::array<unsigned char, TICK_DATA_MAX> hs;
    // No transmission starts before this (monotonic ms): the inter-key delay
    // of the devices on this transceiver after the previous one ended, and a
    // device's power-on or input delay after such a button.
    long long pace_free_at;
};

struct request_t {
    int used;
    int kind;
    int building;  // its jobs are still being made: it cannot end yet
    int launched;
    int pending;  // jobs not ended
    int hold;     // hold on the asking peer, -1 when nobody waits
    int conn;     // the asking connection when it is not held (hold_origin_ref), else -1
    unsigned serial;
    const peer_t *reply;  // whom the replies go to, nullptr: nobody
    // transmission
    int select;
    int slot;
    char devid[16];
    int port;
    int repeat;
    int total;
    int offset;    // 0: every repetition is the whole code; else a burst from this value (1-based)
    int answered;  // a burst whose IR has gone out and whose peer has its reply
    std::array<unsigned char, TICK_DATA_MAX> ticks;
    // HID
    std::array<unsigned char, 4> hid;
    // status replies, emitted in slot order when the request ends
    std::array<int, MAX_DEVICES> status_len;
    std::array<std::array<char, DEVICE_READBUF>, MAX_DEVICES> status;
    // called when the request has ended
    void (*on_end)(void *ctx);
    void *on_end_ctx;
    // the reply that follows the jobs
    int tail_len;
    std::array<char, REPLY_BUF> tail;
    // after its transmissions, their transceivers send nothing for this long
    int after_ms;
};

int g_live;
std::array<slot_engine_t, MAX_DEVICES> g_slot;
std::array<request_t, REQUESTS> g_req;
int g_status_jobs;  // status jobs queued or running: the device table may change
// Requests waiting for a status refresh to end before they choose their slots.
std::array<int, REQUESTS> g_deferred;
int g_deferred_head;
int g_deferred_count;
int g_cur_req = -1;  // the request of the handling hold_origin_serial() names
int g_winding_down;
int g_unheld;         // the next request leaves its peer free (a burst of the unit dialect)
int g_next_after_ms;  // the next request's after_ms (engine_set_next_delay)
void (*g_next_end)(void *ctx);  // the next request's on_end (engine_set_next_end)
void *g_next_end_ctx;

void advance(int slot);

job_t &head_job(int slot) {
    slot_engine_t &e = g_slot[static_cast<size_t>(slot)];
    return e.q[static_cast<size_t>(e.head)];
}

void pause_for(int slot, int ms, int next) {
    slot_engine_t &e = g_slot[static_cast<size_t>(slot)];
    e.wait = W_TIMER;
    e.due = engine_now_ms() + ms;
    head_job(slot).step = next;
}

void expect(int slot, int ms, int readmax, int next) {
    slot_engine_t &e = g_slot[static_cast<size_t>(slot)];
    e.wait = W_READ;
    e.due = engine_now_ms() + ms;
    e.readmax = readmax;
    head_job(slot).step = next;
}

int fd_of(int slot) {
    return serial_sock[slot];
}

void write_dev(int slot, const void *data, size_t len) {
    fd_write_all(fd_of(slot), data, len);
}

// ---- Requests -----------------------------------------------------------------

int request_new(int kind, const peer_t *reply) {
    for (int r = 0; r < REQUESTS; ++r) {
        request_t &q = g_req[static_cast<size_t>(r)];
        if (q.used) continue;
        q.used = 1;
        q.kind = kind;
        q.building = 1;
        q.launched = 0;
        q.pending = 0;
        q.hold = g_unheld ? -1 : hold_take();
        q.conn = g_unheld ? hold_origin_ref() : -1;
        q.offset = 0;
        q.answered = 0;
        q.serial = hold_origin_serial();
        q.reply = reply;
        q.tail_len = 0;
        q.after_ms = kind == JOB_TX ? g_next_after_ms : 0;
        g_next_after_ms = 0;
        q.on_end = kind == JOB_TX ? g_next_end : nullptr;
        q.on_end_ctx = kind == JOB_TX ? g_next_end_ctx : nullptr;
        g_next_end = nullptr;
        g_next_end_ctx = nullptr;
        q.status_len.fill(-1);
        g_cur_req = r;
        return r;
    }
    return -1;
}

// Whether the request's replies still reach the peer that asked.
bool request_delivers(const request_t &q) {
    return q.hold >= 0 ? hold_current(q.hold) != 0 : q.conn < 0 || hold_current(q.conn) != 0;
}

// Queues what the request owes its peer, then lets the peer go on.
void request_end(int r) {
    request_t &q = g_req[static_cast<size_t>(r)];
    const bool deliver = request_delivers(q);
    if (deliver && q.reply) {
        for (int i = 0; i < MAX_DEVICES; ++i) {
            const int n = q.status_len[static_cast<size_t>(i)];
            if (n <= 0) continue;
            client_write(*q.reply, q.status[static_cast<size_t>(i)].data(), static_cast<size_t>(n));
            client_write(*q.reply, "\r", 1);
        }
        if (q.tail_len > 0) client_write(*q.reply, q.tail.data(), static_cast<size_t>(q.tail_len));
    }
    q.used = 0;
    if (g_cur_req == r) g_cur_req = -1;
    hold_release(q.hold);
    if (q.on_end) q.on_end(q.on_end_ctx);
}

void request_job_ended(int r) {
    if (r < 0) return;
    request_t &q = g_req[static_cast<size_t>(r)];
    if (--q.pending == 0 && !q.building) request_end(r);
}

bool devid_matches(const char *requested, const char *devid) {
    const size_t n = strnlen(devid, sizeof(sink_stat_t::devid));
    return n >= ID_MATCH_MIN && n <= ID_MATCH_MAX && strcasecmp(requested, devid) == 0;
}

void push_job(int slot, int kind, int r) {
    slot_engine_t &e = g_slot[static_cast<size_t>(slot)];
    // A full queue cannot happen while every peer waits for its own request;
    // should it, the oldest jobs run to their end first.
    if (e.count >= JOB_QUEUE) engine_settle();
    job_t &j = e.q[static_cast<size_t>((e.head + e.count) % JOB_QUEUE)];
    const request_t &q = g_req[static_cast<size_t>(r)];
    j = job_t{kind, 0, r, 1, 0, 0, 0, 0, 0, 0};
    if (kind == JOB_TX) {
        j.repeat = q.repeat;
        j.btosend = q.total;
    }
    if (kind == JOB_STATUS) ++g_status_jobs;
    ++g_req[static_cast<size_t>(r)].pending;
    if (++e.count == 1) {
        e.wait = W_NONE;
        advance(slot);
    }
    // The reference mode: one job at a time, to its end, in place.
    if (!g_live) engine_settle();
}

// One transmission job per chosen slot: a slot, an iTach port, or the slots
// an identifier names (every attached slot for none).
void launch_tx(int r) {
    const request_t &q = g_req[static_cast<size_t>(r)];
    if (q.select == SELECT_SLOT) {
        if (q.slot >= 0 && q.slot < MAX_DEVICES && serial_sock[q.slot] > 0)
            push_job(q.slot, JOB_TX, r);
        return;
    }
    if (q.select == SELECT_PORT) {
        const int slot = gc_port_slot(q.port);
        if (slot >= 0) push_job(slot, JOB_TX, r);
        return;
    }
    const bool any = strlen(q.devid) <= ID_WILDCARD_MAX;
    for (int j = 0; j < MAX_DEVICES; ++j) {
        if (!any && !devid_matches(q.devid, sink_stat[j].devid)) continue;
        if (serial_sock[j] > 0) push_job(j, JOB_TX, r);
    }
}

// Makes the request's jobs: the slots are chosen now, with the device table
// as it stands after every earlier status query.
void launch(int r) {
    request_t &q = g_req[static_cast<size_t>(r)];
    q.launched = 1;
    if (q.kind == JOB_LOADER) {
        if (q.slot >= 0 && q.slot < MAX_DEVICES && serial_sock[q.slot] > 0)
            push_job(q.slot, JOB_LOADER, r);
    } else if (q.kind == JOB_TX) {
        launch_tx(r);
    } else {
        for (int j = 0; j < MAX_DEVICES; ++j)
            if (serial_sock[j] > 0) push_job(j, q.kind, r);
    }
    q.building = 0;
    if (q.pending == 0) request_end(r);
}

void launch_deferred() {
    while (g_deferred_count > 0 && g_status_jobs == 0) {
        const int r = g_deferred[static_cast<size_t>(g_deferred_head)];
        g_deferred_head = (g_deferred_head + 1) % REQUESTS;
        --g_deferred_count;
        launch(r);
    }
}

// A request chooses its slots by the device table, which a status query
// refreshes: while one runs, later requests wait in order, as they would
// have behind it.
void submit(int r) {
    if (g_live && (g_status_jobs > 0 || g_deferred_count > 0)) {
        g_deferred[static_cast<size_t>((g_deferred_head + g_deferred_count) % REQUESTS)] = r;
        ++g_deferred_count;
        return;
    }
    launch(r);
}

// No request is free: finish what runs, then one is.
int request_take(int kind, const peer_t *reply) {
    int r = request_new(kind, reply);
    if (r < 0) {
        engine_settle();
        r = request_new(kind, reply);
    }
    if (r < 0) log_error("No room for a transceiver request\n");
    return r;
}

// ---- The jobs' steps -------------------------------------------------------------

// Reads a status reply as "%6s %8s"; a field the scan cannot fill stays empty.
// A first word longer than 6 characters spills into the identifier
// (ABCDEFGH IJKLMNOP gives ABCDEF and GH); the table keeps what the scan read.
void scan_status_reply(const char *reply, char *vers, char *devid) {
    vers[0] = '\0';
    devid[0] = '\0';
    int got = sscanf(reply, "%6s %8s", vers, devid);
    (void)got;
}

// Bytes 2 and 3 of the result stand beside the high and low byte of the count
// sent, which is how a short transfer shows in the log. A byte shown as a
// character is printed as '.' when it cannot be: a zero there would end the
// log line early.
void log_result(const std::array<char, DEVICE_READBUF> &readbuf, int readlen, int total) {
    auto byte = [&](int k) {
        return k < readlen ? static_cast<unsigned char>(readbuf[static_cast<size_t>(k)]) : 0u;
    };
    auto shown = [&](int k) { return isprint(static_cast<int>(byte(k))) ? byte(k) : '.'; };
    log_info("Result %d %x %c %x:%x %x:%x %c", readlen, byte(0), shown(1), byte(2), total / 256,
             byte(3), total % 256, shown(4));
}

// Bytes of frame f of a burst: the whole list first, then the part from the offset.
int burst_frame_len(const request_t &q, int f) {
    const int whole = q.total - 2;
    return f == 0 ? whole : whole - 2 * (q.offset - 1);
}

// Hands a burst's reply (its completeir) to its peer at once, when the peer
// still waits for it.
void burst_reply_now(int r) {
    request_t &q = g_req[static_cast<size_t>(r)];
    if (q.tail_len > 0 && q.reply && request_delivers(q))
        client_write(*q.reply, q.tail.data(), static_cast<size_t>(q.tail_len));
    q.tail_len = 0;
    q.answered = 1;
}

// Fills the slot's handshake buffer with the next frames of the burst that
// fit one handshake (at least one: a longer code is refused before it is
// queued), and the end mark.
void burst_handshake(int slot, job_t &j) {
    slot_engine_t &e = g_slot[static_cast<size_t>(slot)];
    const request_t &q = g_req[static_cast<size_t>(j.req)];
    int len = 0;
    long ticks = 0;
    j.hs_first = j.frame;
    while (j.frame < j.repeat) {
        const int n = burst_frame_len(q, j.frame);
        const int from = j.frame == 0 ? 0 : 2 * (q.offset - 1);
        long frame_ticks = 0;
        for (int k = from; k + 1 < from + n; k += 2)
            frame_ticks +=
                q.ticks[static_cast<size_t>(k)] << 8 | q.ticks[static_cast<size_t>(k) + 1];
        if (n < 0 || len + n + 2 > TICK_DATA_MAX) break;
        // A stop waits at most for the handshake under way: it carries a
        // bounded stretch of IR (or one frame, when a frame is longer).
        if (len > 0 && ticks + frame_ticks > HANDSHAKE_TICKS) break;
        ticks += frame_ticks;
        memcpy(e.hs.data() + len, q.ticks.data() + from, static_cast<size_t>(n));
        len += n;
        ++j.frame;
        // The stop came before anything went out: the first frame still does.
        if (j.stop) break;
    }
    e.hs[static_cast<size_t>(len)] = 0xff;
    e.hs[static_cast<size_t>(len) + 1] = 0xff;
    e.hs_len = len + 2;
}

// Stop: the handshake ends with the frame whose bytes are going out (the
// first one when none has begun), and no further handshake follows.
void burst_cut(int slot, job_t &j) {
    slot_engine_t &e = g_slot[static_cast<size_t>(slot)];
    const request_t &q = g_req[static_cast<size_t>(j.req)];
    if (j.stop != 1) return;
    j.stop = 2;
    int pos = 0;
    int f = j.hs_first;
    while (f < j.frame && (pos < j.off || pos == 0)) pos += burst_frame_len(q, f++);
    j.frame = j.repeat;
    if (pos + 2 >= e.hs_len) return;
    e.hs[static_cast<size_t>(pos)] = 0xff;
    e.hs[static_cast<size_t>(pos) + 1] = 0xff;
    e.hs_len = pos + 2;
    j.btosend = e.hs_len - j.off;
}

// Hands the transceiver the next chunk, of the size its answer asks for.
// Returns true when the job now pauses; otherwise j.step says what follows.
bool tx_chunk(int slot, job_t &j) {
    slot_engine_t &e = g_slot[static_cast<size_t>(slot)];
    const request_t &q = g_req[static_cast<size_t>(j.req)];
    if (q.offset > 0 && j.stop) burst_cut(slot, j);
    if (j.btosend <= 0) {
        j.step = TX_RESULT;
        return false;
    }
    // The last byte of each answer is how many bytes the transceiver takes next.
    const int q_len = e.readlen > 0 && e.readlen < ANSWER_LIMIT
                          ? static_cast<unsigned char>(e.buf[static_cast<size_t>(e.readlen - 1)])
                          : 0;
    if (q_len < 1 || q_len > 127) {
        log_error("Failed to handshake write %d\n", e.readlen);
        j.step = TX_RESULT;
        return false;
    }
    if (q_len != USUAL_REQUEST) log_error("Handshake not 62:%d\n", q_len);
    const int n = std::min(q_len, j.btosend);
    const unsigned char *data = q.offset > 0 ? e.hs.data() : q.ticks.data();
    write_dev(slot, data + j.off, static_cast<size_t>(n));
    j.off += n;
    j.btosend -= q_len;
    if (j.btosend <= 0) {
        pause_for(slot, LAST_CHUNK_PAUSE_MS, TX_ANSWER);
        return true;
    }
    j.step = TX_ANSWER;
    return false;
}

// A transmission that may not start yet waits, its slot read as an idle one
// meanwhile. Returns true when it waits.
bool pace_wait(int slot) {
    slot_engine_t &e = g_slot[static_cast<size_t>(slot)];
    if (e.pace_free_at <= engine_now_ms()) return false;
    e.wait = W_PACE;
    e.due = e.pace_free_at;
    return true;
}

// The transceiver's result of a handshake: the burst's next handshake, the
// next repetition after its pause, or the final sample mode. Returns true
// when the job now pauses.
bool tx_result(int slot, job_t &j) {
    slot_engine_t &e = g_slot[static_cast<size_t>(slot)];
    const request_t &q = g_req[static_cast<size_t>(j.req)];
    if (e.readlen > 0 && e.readlen < ANSWER_LIMIT) log_result(e.buf, e.readlen, q.total);
    // A burst goes on with its next handshake at once: the frames follow one
    // another as one IR burst.
    if (q.offset > 0) {
        if (j.frame < j.repeat && !j.stop && !g_winding_down) {
            j.step = TX_HEADER;
            return false;
        }
        // The result says the IR has gone out: its client hears so now, not
        // after the transceiver's way back to sample mode (clients give a
        // send a time limit close to the IR's own length).
        burst_reply_now(j.req);
        j.step = TX_FINAL;
        return false;
    }
    // On termination the repetition under way is the last one.
    if (j.rep < j.repeat && !g_winding_down) {
        ++j.rep;
        pause_for(slot, REPEAT_PAUSE_MS, TX_SAMPLE);
        return true;
    }
    j.step = TX_FINAL;
    return false;
}

// One step of a transmission. Returns with a wait set, or with STEP_END.
void step_tx(int slot, job_t &j) {
    slot_engine_t &e = g_slot[static_cast<size_t>(slot)];
    const request_t &q = g_req[static_cast<size_t>(j.req)];
    for (;;) {
        switch (j.step) {
            case TX_PACE:
                j.step = TX_SAMPLE;
                if (pace_wait(slot)) return;
                break;
            case TX_SAMPLE:
                write_dev(slot, SAMPLE_MODE_FRAME.data(), SAMPLE_MODE_FRAME.size());
                pause_for(slot, PAUSE_MS, TX_DRAIN);
                return;
            case TX_DRAIN:
                expect(slot, DRAIN_MS, READ_MAX, TX_HEADER);
                return;
            case TX_HEADER:
                write_dev(slot, TRANSMIT_HEADER.data(), TRANSMIT_HEADER.size());
                j.off = 0;
                j.btosend = q.total;
                if (q.offset > 0) {
                    burst_handshake(slot, j);
                    j.btosend = e.hs_len;
                }
                pause_for(slot, PAUSE_MS, TX_FIRST_ANSWER);
                return;
            case TX_FIRST_ANSWER:
            case TX_ANSWER:
                expect(slot, ANSWER_WAIT_MS, READ_MAX, TX_STREAM);
                return;
            case TX_STREAM:
                if (tx_chunk(slot, j)) return;
                break;
            case TX_RESULT:
                if (tx_result(slot, j)) return;
                break;
            case TX_FINAL:
                log_info("Send complete\n");
                write_dev(slot, SAMPLE_MODE_FRAME.data(), SAMPLE_MODE_FRAME.size());
                pause_for(slot, PAUSE_MS, TX_FINAL_DRAIN);
                return;
            case TX_FINAL_DRAIN:
                expect(slot, DRAIN_MS, READ_MAX, STEP_END);
                return;
            default:
                j.step = STEP_END;
                return;
        }
    }
}

void step_status(int slot, job_t &j) {
    slot_engine_t &e = g_slot[static_cast<size_t>(slot)];
    request_t &q = g_req[static_cast<size_t>(j.req)];
    switch (j.step) {
        case ST_RESET:
            log_info("Stat usb %d %d", slot, fd_of(slot));
            write_dev(slot, RESET_PREFIX.data(), RESET_PREFIX.size());
            pause_for(slot, PAUSE_MS, ST_DRAIN);
            return;
        case ST_DRAIN:
            expect(slot, DRAIN_MS, READ_MAX, ST_QUERY);
            return;
        case ST_QUERY: {
            static constexpr char query = VERSION_QUERY;
            write_dev(slot, &query, 1);
            expect(slot, ANSWER_WAIT_MS, READ_MAX, ST_REPLY);
            return;
        }
        case ST_REPLY: {
            const int readlen = e.readlen;
            if (readlen > 0 && readlen < ANSWER_LIMIT) {
                e.buf[static_cast<size_t>(readlen)] = '\0';
                log_info("Result %.*s", readlen, e.buf.data());
                memcpy(q.status[static_cast<size_t>(slot)].data(), e.buf.data(),
                       static_cast<size_t>(readlen));
                q.status_len[static_cast<size_t>(slot)] = readlen;
                sink_stat[slot].TXCnt = 0;
                sink_stat[slot].RXCnt = 0;
                scan_status_reply(e.buf.data(), sink_stat[slot].vers, sink_stat[slot].devid);
            }
            write_dev(slot, SAMPLE_MODE_FRAME.data(), SAMPLE_MODE_FRAME.size());
            expect(slot, SAMPLEMODE_DRAIN_MS, SAMPLEMODE_READ_MAX, STEP_END);
            return;
        }
        default:
            j.step = STEP_END;
            return;
    }
}

void step_hid(int slot, job_t &j) {
    const request_t &q = g_req[static_cast<size_t>(j.req)];
    switch (j.step) {
        case HID_DRAIN:
            expect(slot, DRAIN_MS, READ_MAX, HID_SEND);
            return;
        case HID_SEND:
            write_dev(slot, q.hid.data(), q.hid.size());
            j.step = STEP_END;
            return;
        default:
            j.step = STEP_END;
            return;
    }
}

void step_loader(int slot, job_t &j) {
    switch (j.step) {
        case LD_RESET:
            write_dev(slot, RESET_PREFIX.data(), RESET_PREFIX.size());
            pause_for(slot, PAUSE_MS, LD_DRAIN);
            return;
        case LD_DRAIN:
            expect(slot, DRAIN_MS, READ_MAX, LD_ENTRY);
            return;
        case LD_ENTRY: {
            static constexpr char loader = LOADER_ENTRY;
            write_dev(slot, &loader, 1);
            pause_for(slot, PAUSE_MS, STEP_END);
            return;
        }
        default:
            j.step = STEP_END;
            return;
    }
}

// Sample mode of a transceiver just opened: a moment for its new line
// settings, the frame, and the drain of what it answers.
void step_sample(int slot, job_t &j) {
    switch (j.step) {
        case SM_SETTLE:
            pause_for(slot, OPEN_SETTLE_MS, SM_FRAME);
            return;
        case SM_FRAME:
            write_dev(slot, SAMPLE_MODE_FRAME.data(), SAMPLE_MODE_FRAME.size());
            expect(slot, SAMPLEMODE_DRAIN_MS, SAMPLEMODE_READ_MAX, STEP_END);
            return;
        default:
            j.step = STEP_END;
            return;
    }
}

// A transmission on slot has ended: the next one waits for the largest
// inter-key delay of the devices on its transceiver, and at least after_ms.
// Without a home both are 0 and nothing waits.
void pace_after(int slot, int after_ms) {
    slot_engine_t &e = g_slot[static_cast<size_t>(slot)];
    const int gap = std::max(homedb_inter_key_ms(sink_stat[slot].devid), after_ms);
    if (gap <= 0) return;
    e.pace_free_at = std::max(e.pace_free_at, engine_now_ms() + gap);
}

// Runs the slot's head job until it waits; ends finished jobs and starts the
// next one of the slot.
void advance(int slot) {
    slot_engine_t &e = g_slot[static_cast<size_t>(slot)];
    while (e.count > 0 && e.wait == W_NONE) {
        job_t &j = head_job(slot);
        if (j.step != STEP_END) {
            if (j.kind == JOB_TX)
                step_tx(slot, j);
            else if (j.kind == JOB_STATUS)
                step_status(slot, j);
            else if (j.kind == JOB_LOADER)
                step_loader(slot, j);
            else if (j.kind == JOB_SAMPLE)
                step_sample(slot, j);
            else
                step_hid(slot, j);
        }
        // A last step may still wait (the drain after the sample-mode frame,
        // the pause after the loader entry): the job ends when that is over.
        if (j.step != STEP_END || e.wait != W_NONE) continue;
        const int r = j.req;
        const int kind = j.kind;
        e.head = (e.head + 1) % JOB_QUEUE;
        --e.count;
        if (kind == JOB_STATUS) --g_status_jobs;
        if (kind == JOB_TX) pace_after(slot, g_req[static_cast<size_t>(r)].after_ms);
        request_job_ended(r);
    }
    if (g_status_jobs == 0) launch_deferred();
}

// After a termination request, what has not started does not start.
void drop_waiting_jobs() {
    for (int s = 0; s < MAX_DEVICES; ++s) {
        slot_engine_t &e = g_slot[static_cast<size_t>(s)];
        while (e.count > 1) {
            const job_t j = e.q[static_cast<size_t>((e.head + e.count - 1) % JOB_QUEUE)];
            --e.count;
            if (j.kind == JOB_STATUS) --g_status_jobs;
            request_job_ended(j.req);
        }
    }
    while (g_deferred_count > 0) {
        const int r = g_deferred[static_cast<size_t>(g_deferred_head)];
        g_deferred_head = (g_deferred_head + 1) % REQUESTS;
        --g_deferred_count;
        g_req[static_cast<size_t>(r)].building = 0;
        request_end(r);
    }
}

}  // namespace

long long engine_now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void engine_set_live(int live) {
    g_live = live;
}

int engine_is_live() {
    return g_live;
}

void engine_reset() {
    for (slot_engine_t &e : g_slot) {
        e.head = e.count = 0;
        e.wait = W_NONE;
        e.pace_free_at = 0;
    }
    for (request_t &q : g_req) q.used = 0;
    g_status_jobs = 0;
    g_deferred_head = g_deferred_count = 0;
    g_cur_req = -1;
    g_winding_down = 0;
    g_next_after_ms = 0;
    g_next_end = nullptr;
    g_next_end_ctx = nullptr;
}

int engine_busy(int slot) {
    if (slot < 0 || slot >= MAX_DEVICES) return 0;
    return g_slot[static_cast<size_t>(slot)].count;
}

int engine_pending() {
    int n = g_deferred_count;
    for (const slot_engine_t &e : g_slot) n += e.count;
    return n;
}

int engine_events(int slot) {
    const slot_engine_t &e = g_slot[static_cast<size_t>(slot)];
    if (e.count == 0 || e.wait == W_PACE) return -1;
    return e.wait == W_READ ? 1 : 0;
}

void engine_readable(int slot) {
    slot_engine_t &e = g_slot[static_cast<size_t>(slot)];
    if (e.count == 0 || e.wait != W_READ) return;
    const int fd = fd_of(slot);
    ssize_t n = -1;
    if (fd > 0) {
        do {
            n = read(fd, e.buf.data(), static_cast<size_t>(e.readmax));
        } while (n < 0 && errno == EINTR);
    }
    if (n <= 0) log_error("Read returned %d", static_cast<int>(n));
    e.readlen = static_cast<int>(n);
    e.wait = W_NONE;
    advance(slot);
}

long long engine_next_due() {
    long long due = -1;
    for (const slot_engine_t &e : g_slot)
        if (e.count > 0 && e.wait != W_NONE && (due < 0 || e.due < due)) due = e.due;
    return due;
}

void engine_run_due() {
    const long long now = engine_now_ms();
    for (int s = 0; s < MAX_DEVICES; ++s) {
        slot_engine_t &e = g_slot[static_cast<size_t>(s)];
        if (e.count == 0 || e.wait == W_NONE || e.due > now) continue;
        // An answer that did not come in time reads as nothing.
        if (e.wait == W_READ) e.readlen = 0;
        e.wait = W_NONE;
        advance(s);
    }
}

namespace {

// The descriptors of the slots whose job waits for an answer; returns how many
// slots have a job at all.
int settle_fill(std::array<pollfd, MAX_DEVICES> &pf, std::array<int, MAX_DEVICES> &which, int *n) {
    int busy = 0;
    *n = 0;
    for (int s = 0; s < MAX_DEVICES; ++s) {
        const slot_engine_t &e = g_slot[static_cast<size_t>(s)];
        if (e.count == 0) continue;
        ++busy;
        if (e.wait == W_READ && fd_of(s) > 0) {
            pf[static_cast<size_t>(*n)] = pollfd{fd_of(s), POLLIN | POLLERR | POLLHUP, 0};
            which[static_cast<size_t>((*n)++)] = s;
        }
    }
    return busy;
}

}  // namespace

void engine_settle() {
    for (;;) {
        launch_deferred();
        std::array<pollfd, MAX_DEVICES> pf{};
        std::array<int, MAX_DEVICES> which{};
        int n = 0;
        if (settle_fill(pf, which, &n) == 0) return;
        // Nothing a client is owed waits meanwhile, and in the reference mode
        // a termination request is not held up by the wait.
        out_flush_new();
        gw_check_signals();
        const long long due = engine_next_due();
        long long left = due < 0 ? 0 : due - engine_now_ms();
        left = std::clamp(left, 0LL, static_cast<long long>(INT_MAX));
        const int ready = poll(pf.data(), static_cast<nfds_t>(n), static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            for (int k = 0; k < n; ++k)
                log_error("Error reading socket %d", pf[static_cast<size_t>(k)].fd);
            for (int k = 0; k < n; ++k) {
                slot_engine_t &e = g_slot[static_cast<size_t>(which[static_cast<size_t>(k)])];
                e.readlen = -1;
                e.wait = W_NONE;
                advance(which[static_cast<size_t>(k)]);
            }
            continue;
        }
        for (int k = 0; k < n; ++k)
            if (pf[static_cast<size_t>(k)].revents != 0)
                engine_readable(which[static_cast<size_t>(k)]);
        engine_run_due();
    }
}

void engine_wind_down() {
    g_winding_down = 1;
    drop_waiting_jobs();
}

void engine_transmit(int select, int slot, const char *devid, int port, int repeat,
                     const unsigned char *ticks, int total) {
    if (total <= 0 || total > TICK_DATA_MAX) return;
    const int r = request_take(JOB_TX, nullptr);
    if (r < 0) return;
    request_t &q = g_req[static_cast<size_t>(r)];
    q.select = select;
    q.slot = slot;
    (void)snprintf(q.devid, sizeof q.devid, "%s", devid ? devid : "");
    q.port = port;
    q.repeat = repeat;
    q.total = total;
    memcpy(q.ticks.data(), ticks, static_cast<size_t>(total));
    submit(r);
}

void engine_burst(int slot, int repeat, int offset, const unsigned char *ticks, int total) {
    if (total <= 2 || total > TICK_DATA_MAX || repeat < 1 || offset < 1 || 2 * offset > total - 2)
        return;
    g_unheld = 1;
    const int r = request_take(JOB_TX, nullptr);
    g_unheld = 0;
    if (r < 0) return;
    request_t &q = g_req[static_cast<size_t>(r)];
    q.select = SELECT_SLOT;
    q.slot = slot;
    q.devid[0] = '\0';
    q.port = 0;
    q.repeat = repeat;
    q.total = total;
    q.offset = offset;
    memcpy(q.ticks.data(), ticks, static_cast<size_t>(total));
    submit(r);
}

namespace {

// A burst of another connection than the current origin's that its client
// still waits for (one that has been answered only puts its transceiver back
// into sample mode: the port is free to the client as it is at a unit).
bool foreign_burst(const job_t &j, int me) {
    if (j.kind != JOB_TX) return false;
    const request_t &q = g_req[static_cast<size_t>(j.req)];
    return q.offset > 0 && q.conn != me && !q.answered;
}

}  // namespace

int engine_burst_room() {
    const int me = hold_origin_ref();
    int mine = 0;
    int all = 0;
    for (const request_t &q : g_req) {
        if (!q.used || q.kind != JOB_TX || q.offset == 0) continue;
        ++all;  // every burst holds a request until its end
        if (q.conn == me && !q.answered) ++mine;
    }
    return mine < BURSTS_PER_CONN && all < BURSTS_MAX ? 1 : 0;
}

int engine_burst_busy(int slot) {
    if (slot < 0 || slot >= MAX_DEVICES) return 0;
    const slot_engine_t &e = g_slot[static_cast<size_t>(slot)];
    const int me = hold_origin_ref();
    for (int k = 0; k < e.count; ++k)
        if (foreign_burst(e.q[static_cast<size_t>((e.head + k) % JOB_QUEUE)], me)) return 1;
    // Bursts that wait for a status refresh before they choose their slot.
    for (int k = 0; k < g_deferred_count; ++k) {
        const request_t &q = g_req[static_cast<size_t>(
            g_deferred[static_cast<size_t>((g_deferred_head + k) % REQUESTS)])];
        if (q.kind == JOB_TX && q.offset > 0 && q.slot == slot && q.conn != me) return 1;
    }
    return 0;
}

void engine_burst_stop(int slot) {
    if (slot < 0 || slot >= MAX_DEVICES) return;
    slot_engine_t &e = g_slot[static_cast<size_t>(slot)];
    if (e.count == 0) return;
    job_t &head = head_job(slot);
    if (head.kind == JOB_TX && g_req[static_cast<size_t>(head.req)].offset > 0 && head.stop == 0)
        head.stop = 1;
    // The origin's own bursts that wait behind it are dropped, without reply.
    const int me = hold_origin_ref();
    int kept = 1;
    for (int k = 1; k < e.count; ++k) {
        const job_t j = e.q[static_cast<size_t>((e.head + k) % JOB_QUEUE)];
        request_t &q = g_req[static_cast<size_t>(j.req)];
        if (j.kind == JOB_TX && q.offset > 0 && q.conn == me && me >= 0) {
            q.tail_len = 0;
            request_job_ended(j.req);
            continue;
        }
        e.q[static_cast<size_t>((e.head + kept) % JOB_QUEUE)] = j;
        ++kept;
    }
    e.count = kept;
}

void engine_status(const peer_t *to) {
    const int r = request_take(JOB_STATUS, to);
    if (r >= 0) submit(r);
}

void engine_hid(const unsigned char frame[4]) {
    const int r = request_take(JOB_HID, nullptr);
    if (r < 0) return;
    memcpy(g_req[static_cast<size_t>(r)].hid.data(), frame, 4);
    submit(r);
}

void engine_set_next_delay(int ms) {
    g_next_after_ms = std::max(ms, 0);
}

void engine_set_next_end(void (*done)(void *ctx), void *ctx) {
    g_next_end = done;
    g_next_end_ctx = ctx;
}

int engine_next_unused() {
    const bool unused = g_next_end != nullptr || g_next_after_ms != 0;
    g_next_end = nullptr;
    g_next_end_ctx = nullptr;
    g_next_after_ms = 0;
    return unused ? 1 : 0;
}

void device_reply_after(const peer_t &to, const char *text, int len) {
    if (len <= 0) return;
    const int r = g_cur_req;
    if (r >= 0) {
        request_t &q = g_req[static_cast<size_t>(r)];
        if (q.used && q.serial == hold_origin_serial() && q.tail_len + len <= REPLY_BUF &&
            (q.reply == nullptr || q.reply == &to)) {
            q.reply = &to;
            memcpy(q.tail.data() + q.tail_len, text, static_cast<size_t>(len));
            q.tail_len += len;
            return;
        }
    }
    client_write(to, text, static_cast<size_t>(len));
}

void engine_sample_all() {
    const int r = request_take(JOB_SAMPLE, nullptr);
    if (r < 0) return;
    // Set-up work: no peer waits for it.
    hold_release(g_req[static_cast<size_t>(r)].hold);
    g_req[static_cast<size_t>(r)].hold = -1;
    submit(r);
}

void engine_loader(int slot, void (*done)(void *ctx), void *ctx) {
    const int r = request_take(JOB_LOADER, nullptr);
    if (r < 0) {
        if (done) done(ctx);
        return;
    }
    // The flash that asks holds its client itself.
    hold_release(g_req[static_cast<size_t>(r)].hold);
    g_req[static_cast<size_t>(r)].hold = -1;
    g_req[static_cast<size_t>(r)].slot = slot;
    g_req[static_cast<size_t>(r)].on_end = done;
    g_req[static_cast<size_t>(r)].on_end_ctx = ctx;
    submit(r);
}
