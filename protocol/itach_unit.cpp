// The unit dialect of the iTach door. Lines are read strictly, field by
// field, and every fault is answered with the unit's own error line naming
// the line's module and port; a sendir is sent as the unit sends it (the
// whole list once, then the repeated part from the offset, back to back) and
// answered when it has gone out. A sendir does not hold its connection: like
// the unit, the door goes on reading the connection's lines, so a stopir can
// reach the transmission it ends.
#include "protocol/itach_unit.h"

#include <cstring>
#include <string_view>

#include "core/gateway.h"
#include "device/engine.h"
#include "device/transmit.h"
#include "protocol/reply.h"

namespace {

constexpr int MODULE_MIN = 1;  // the units take modules 1 to 3 for IR
constexpr int MODULE_MAX = 3;
constexpr int ID_MAX = 65535;
constexpr int FREQ_MIN = 15000;
constexpr int FREQ_MAX = 500000;
constexpr int REPEAT_MAX = 50;
constexpr int OFFSET_MAX = 383;
constexpr int TIMING_MAX = 65535;
constexpr int TICK_MAX = 65534;  // FF FF is the end mark
constexpr int DIGITS_MAX = 9;    // more digits are out of every range here
constexpr double TICKS_PER_SECOND = 46875.0;

enum unit_error {
    ERR_COMMAND = 1,
    ERR_MODULE = 2,
    ERR_PORT = 3,
    ERR_ID = 4,
    ERR_FREQ = 5,
    ERR_REPEAT = 6,
    ERR_OFFSET = 7,
    ERR_LONG = 8,
    ERR_TIMING = 9,
    ERR_ODD = 10,
};

// A whole field of decimal digits (no sign, no blanks); -1 otherwise.
int field_number(std::string_view f) {
    if (f.empty() || f.size() > DIGITS_MAX) return -1;
    int v = 0;
    for (char c : f) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

// The fields of a line, one at a time.
struct fields {
    std::string_view rest;
    bool done = false;
    std::string_view next() {
        const size_t comma = rest.find(',');
        std::string_view f = rest.substr(0, comma);
        if (comma == std::string_view::npos) {
            rest = {};
            done = true;
        } else {
            rest.remove_prefix(comma + 1);
        }
        return f;
    }
};

// "M:P" into module and port; false when it is not that.
bool connector(std::string_view f, int *module, int *port) {
    const size_t colon = f.find(':');
    if (colon == std::string_view::npos) return false;
    *module = field_number(f.substr(0, colon));
    *port = field_number(f.substr(colon + 1));
    return *module >= 0 && *port >= 0;
}

void send_error(const peer_t &p, int module, int port, int err) {
    if (err == ERR_COMMAND)
        send_literal(p, "ERR_0:0,001\r");
    else
        send_fmt(p, "ERR_%d:%d,%03d\r", module, port, err);
}

// The command word: the line up to its first comma.
std::string_view word_of(const char *buf, int len) {
    const std::string_view line(buf, static_cast<size_t>(len));
    return line.substr(0, line.find(','));
}

void unit_getdevices(const peer_t &p) {
    int attached = 0;
    for (int i = 0; i < MAX_DEVICES; ++i)
        if (serial_sock[i] > 0) ++attached;
    send_fmt(p, "device,0,0 WIFI\rdevice,1,%d IR\rendlistdevices\r", attached);
}

void unit_stopir(const char *buf, int len, const peer_t &p) {
    fields fs{std::string_view(buf, static_cast<size_t>(len))};
    fs.next();
    int module = 0;
    int port = 0;
    if (fs.done || !connector(fs.next(), &module, &port) || !fs.done) {
        send_error(p, 0, 0, ERR_COMMAND);
        return;
    }
    if (module < MODULE_MIN || module > MODULE_MAX) {
        send_error(p, module, port, ERR_MODULE);
        return;
    }
    const int slot = gc_port_slot(port);
    if (slot < 0) {
        send_error(p, module, port, ERR_PORT);
        return;
    }
    engine_burst_stop(slot);
    send_fmt(p, "stopir,%d:%d\r", module, port);
}

void unit_sendir(const char *buf, int len, const peer_t &p) {
    static unit_sendir_t s;  // one line at a time; kept off the stack
    const int err = unit_sendir_read(buf, len, &s);
    if (err == ERR_COMMAND || err == ERR_MODULE) {
        send_error(p, s.module, s.port, err);
        return;
    }
    const int slot = gc_port_slot(s.port);
    if (slot < 0) {
        send_error(p, s.module, s.port, ERR_PORT);
        return;
    }
    if (err != 0) {
        send_error(p, s.module, s.port, err);
        return;
    }
    static std::array<unsigned char, TICK_DATA_MAX> ticks;
    const int total = unit_sendir_ticks(s, ticks.data());
    if (total < 0) {
        send_error(p, s.module, s.port, -total);
        return;
    }
    // Busy also when the connection already has as many sends waiting as
    // the gateway keeps for one connection.
    if (engine_burst_busy(slot) || !engine_burst_room()) {
        send_fmt(p, "busyIR,%d:%d,%d\r", s.module, s.port, s.id);
        return;
    }
    engine_burst(slot, s.repeat, unit_repeat_from(s), ticks.data(), total);
    char done[REPLY_BUF];
    const int n = snprintf(done, sizeof done, "completeir,%d:%d,%d\r", s.module, s.port, s.id);
    if (n > 0 && n < static_cast<int>(sizeof done)) device_reply_after(p, done, n);
}

}  // namespace

namespace {

// The timing list: the rest of the line, with the checks that need it whole.
int read_timings(fields &fs, unit_sendir_t &s) {
    if (fs.done) return ERR_TIMING;
    while (!fs.done) {
        const int v = field_number(fs.next());
        if (v < 1 || v > TIMING_MAX) return ERR_TIMING;
        if (s.count >= UNIT_VALUES_MAX) return ERR_LONG;
        s.values[static_cast<size_t>(s.count++)] = v;
    }
    if (s.count % 2 != 0) return ERR_ODD;
    // One past the last value: clients written against the units send it
    // for a code without a repeat part, and the units take it.
    if (s.offset > s.count + 1) return ERR_OFFSET;
    return 0;
}

}  // namespace

int unit_sendir_read(const char *line, int len, unit_sendir_t *out) {
    unit_sendir_t &s = *out;
    s.module = s.port = s.id = s.freq = s.repeat = s.offset = s.count = 0;
    if (line == nullptr || len <= 0) return ERR_COMMAND;
    fields fs{std::string_view(line, static_cast<size_t>(len))};
    if (fs.next() != "sendir" || fs.done) return ERR_COMMAND;
    if (!connector(fs.next(), &s.module, &s.port)) return ERR_COMMAND;
    if (s.module < MODULE_MIN || s.module > MODULE_MAX) return ERR_MODULE;
    s.id = fs.done ? -1 : field_number(fs.next());
    if (s.id < 0 || s.id > ID_MAX) return ERR_ID;
    s.freq = fs.done ? -1 : field_number(fs.next());
    if (s.freq < FREQ_MIN || s.freq > FREQ_MAX) return ERR_FREQ;
    s.repeat = fs.done ? -1 : field_number(fs.next());
    if (s.repeat < 1 || s.repeat > REPEAT_MAX) return ERR_REPEAT;
    s.offset = fs.done ? -1 : field_number(fs.next());
    if (s.offset < 1 || s.offset > OFFSET_MAX || s.offset % 2 == 0) return ERR_OFFSET;
    return read_timings(fs, s);
}

int unit_repeat_from(const unit_sendir_t &s) {
    return s.offset > s.count ? 1 : s.offset;
}

int unit_sendir_ticks(const unit_sendir_t &s, unsigned char *ticks) {
    if (s.freq <= 0 || s.count <= 0 || 2 * (s.count + 1) > TICK_DATA_MAX) return -ERR_LONG;
    for (int k = 0; k < s.count; ++k) {
        // Carrier cycles to ticks, in double precision: every value up to
        // 65535 keeps its length.
        const double t = static_cast<double>(s.values[static_cast<size_t>(k)]) * TICKS_PER_SECOND /
                         static_cast<double>(s.freq);
        if (t > TICK_MAX) return -ERR_LONG;
        const int v = static_cast<int>(t);
        const size_t at = 2 * static_cast<size_t>(k);
        ticks[at] = static_cast<unsigned char>(v >> 8);
        ticks[at + 1] = static_cast<unsigned char>(v & 0xff);
    }
    const size_t end = 2 * static_cast<size_t>(s.count);
    ticks[end] = 0xff;
    ticks[end + 1] = 0xff;
    return 2 * (s.count + 1);
}

int gc_unit_line(const char *buf, int len, const peer_t &p) {
    const std::string_view word = len > 0 ? word_of(buf, len) : std::string_view{};
    // Answered as the gateway answers them.
    for (std::string_view same : {"get_NET", "get_IR", "set_IR", "get_IRL", "stop_IRL"})
        if (word == same) return 0;
    const std::string_view line =
        len > 0 ? std::string_view(buf, static_cast<size_t>(len)) : std::string_view{};
    if (line == "getdevices")
        unit_getdevices(p);
    else if (line == "getversion")
        send_literal(p, "710-1001-05\r");
    else if (word == "stopir")
        unit_stopir(buf, len, p);
    else if (word == "sendir")
        unit_sendir(buf, len, p);
    else
        send_error(p, 0, 0, ERR_COMMAND);
    return 1;
}
