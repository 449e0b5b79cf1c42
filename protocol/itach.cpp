// The subset of the iTach command set that control systems use: the device
// list, version, network settings, the IR port query and sendir. Lines are
// comma-separated fields; every line gets exactly one reply, written in one
// write, except set_IR which the unit leaves unanswered.
#include "protocol/itach.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/gateway.h"
#include "core/log.h"
#include "core/settings.h"
#include "device/engine.h"
#include "device/transmit.h"
#include "protocol/itach_unit.h"
#include "protocol/learner.h"
#include "protocol/native.h"
#include "protocol/reply.h"

namespace {

constexpr int GC_REPEAT_MAX = 4;

// Reads a number the way "%d" does (leading white space, optional sign,
// digits). Leaves *out alone when there is none; out-of-range values are
// held at the int limits instead of overflowing.
void read_number(const char *s, int *out) {
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    if (end == s) return;
    *out = static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX));
}

// A terminated copy of the line, for the C-string searches; the line is
// at most MAX_LINE long.
struct line_copy {
    char text[MAX_LINE + 1];
    explicit line_copy(const char *buf, int len) {
        int n = std::clamp(len, 0, MAX_LINE);
        memcpy(text, buf, static_cast<size_t>(n));
        text[n] = '\0';
    }
};

// The port is the number after the first ':' of the line, 1 without one.
int port_of(const char *line) {
    int port = 1;
    if (const char *colon = strchr(line, ':')) read_number(colon + 1, &port);
    return port;
}

// ---- Command handlers ------------------------------------------------------

void gc_getdevices(const char *, int, peer_t &p) {
    int attached = static_cast<int>(
        std::count_if(serial_sock, serial_sock + MAX_DEVICES, [](int s) { return s > 0; }));
    send_fmt(p, "device,0,0 WIFI\rdevice,1,%d,IR\rendlistdevices\r", attached);
}

void gc_getversion(const char *, int, peer_t &p) {
    send_literal(p, "version,0,1.0\r");
}

// Control systems only check that the unit answers; the settings are fixed.
void gc_getnet(const char *, int, peer_t &p) {
    send_literal(p, "NET,0:1,LOCKED,DHCP,192.168.1.1,255.255.255.0,192.168.1.255\r");
}

void gc_getir(const char *buf, int len, peer_t &p) {
    line_copy line(buf, len);
    send_fmt(p, "IR,1:%d,IR_BLASTER\r", port_of(line.text));
}

// Every port is an IR blaster already; the unit sends no reply to set_IR.
void gc_setir(const char *, int, peer_t &) {}

// Transmissions are not interruptible; the unit's acknowledgement is the line
// itself, without a line end.
void gc_stopir(const char *buf, int len, peer_t &p) {
    if (len > 0) client_write(p, buf, static_cast<size_t>(len));
}

// Learning: from now on every received frame also goes to this client as a
// sendir line (protocol/learner.h).
void gc_getirl(const char *, int, peer_t &p) {
    gc_learn_start(p);
    send_literal(p, "IR Learner Enabled\r");
}

void gc_stopirl(const char *, int, peer_t &p) {
    gc_learn_stop(p);
    send_literal(p, "IR Learner Disabled\r");
}

void gc_sendir(const char *buf, int len, peer_t &p) {
    line_copy line(buf, len);
    const gc_sendir_t f = parse_sendir(line.text);
    if (f.cand_pos >= 0) {
        // The candidate leaves out the port and the ID, so a control system
        // that sends one code to several ports in one burst sends it once.
        const char *cand = line.text + f.cand_pos;
        const int n = static_cast<int>(strlen(cand));
        if (ircode_is_repeat(p, cand, n)) {
            log_info("Queued IR code ignored %d", p.queued);
        } else {
            ircode_remember(p, cand, n);
            if (f.timing_pos >= 0)
                run_gccode(f.port, f.freq, f.repeat, f.offset, line.text + f.timing_pos);
        }
    }
    // Always answered, also when nothing was sent: the control system waits
    // for it before its next command, and takes it as the end of the
    // transmission.
    char done[REPLY_BUF];
    const int n = snprintf(done, sizeof done, "completeir,1:%d,%d\r", f.port, f.id);
    if (n > 0 && n < static_cast<int>(sizeof done)) device_reply_after(p, done, n);
}

using gc_handler_t = void (*)(const char *buf, int len, peer_t &peer);

struct gc_command {
    std::string_view word;  // matched at the start of the line, over its own length
    gc_handler_t handler;
};

// Looked up in this order; a line that matches none is an unknown command.
constexpr std::array<gc_command, 9> kGcCommands{{
    {"getdevices", gc_getdevices},  // module 0 network, module 1 IR with n ports
    {"getversion", gc_getversion},
    {"get_NET", gc_getnet},
    {"get_IRL", gc_getirl},  // before get_IR, whose word begins it
    {"stop_IRL", gc_stopirl},
    {"get_IR", gc_getir},
    {"set_IR", gc_setir},
    {"stopir", gc_stopir},
    {"sendir", gc_sendir},
}};

}  // namespace

gc_sendir_t parse_sendir(const char *line) {
    gc_sendir_t f;
    f.port = port_of(line);
    if (int c2 = strpos(line, ",", 2); c2 >= 0) read_number(line + c2 + 1, &f.id);
    const int c3 = strpos(line, ",", 3);
    if (c3 < 0) return f;
    f.cand_pos = c3 + 1;
    read_number(line + c3 + 1, &f.freq);
    if (int c4 = strpos(line, ",", 4); c4 >= 0) read_number(line + c4 + 1, &f.repeat);
    f.repeat = std::clamp(f.repeat, 1, GC_REPEAT_MAX);
    if (int c5 = strpos(line, ",", 5); c5 >= 0) read_number(line + c5 + 1, &f.offset);
    f.offset = std::max(f.offset, 1);
    if (int c6 = strpos(line, ",", 6); c6 >= 0) f.timing_pos = c6 + 1;
    return f;
}

int gc_command_match(const char *process_buf, int process_len) {
    if (!process_buf || process_len <= 0) return 0;
    const size_t avail = static_cast<size_t>(process_len);
    for (const gc_command &c : kGcCommands)
        if (avail >= c.word.size() && memcmp(process_buf, c.word.data(), c.word.size()) == 0)
            return 1;
    return 0;
}

int process_gcstr(const char *process_buf, int process_len, peer_t &peer) {
    if (gw_settings.itach_dialect == ITACH_UNIT && gc_unit_line(process_buf, process_len, peer))
        return 1;
    if (process_buf && process_len > 0) {
        const size_t avail = static_cast<size_t>(process_len);
        for (const gc_command &c : kGcCommands) {
            if (avail >= c.word.size() && memcmp(process_buf, c.word.data(), c.word.size()) == 0) {
                c.handler(process_buf, process_len, peer);
                return 1;
            }
        }
    }
    send_literal(peer, "unknowncommand,ERR_01\r");
    return 1;
}
