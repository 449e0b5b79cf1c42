// The IR transmit engine. Both request forms end as tick data: 16-bit
// big-endian durations in ticks of 1/46875 s, closed by the end mark FF FF,
// streamed to the transceiver in the chunk sizes it asks for.
#include "device/transmit.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "codes/pronto.h"
#include "codes/timing.h"
#include "core/gateway.h"
#include "core/log.h"
#include "core/output.h"
#include "core/signals.h"
#include "device/device.h"
#include "device/engine.h"
#include "device/frames.h"

namespace {

constexpr double TICK_SECONDS = 0.0000213333;  // the Pronto path divides by the tick
constexpr double TICKS_PER_SECOND = 46875.0;   // the iTach path multiplies by the rate
constexpr int MAX_TICK = 65534;  // FF FF is the end mark, so no duration may read as it
constexpr int MIN_REPEAT = 1;
constexpr int MAX_REPEAT = 4;
constexpr int ID_PREFIX_LEN = 12;  // "ID=" + 8 identifier characters + separator
constexpr int ID_CHARS = 8;
constexpr int REPEAT_PREFIX_LEN = 5;  // "R=" + 2 digits + separator

// Longest Pronto text run_ircode copies for the reader; the native protocol
// never builds a longer one.
constexpr int PRONTO_TEXT_MAX = LASTIRCODE_SIZE;

void put_tick(unsigned char *bytearr, int k, int ticks) {
    ticks = std::clamp(ticks, 0, MAX_TICK);
    const std::size_t at = 2 * static_cast<std::size_t>(k);
    bytearr[at] = static_cast<unsigned char>(ticks >> 8);
    bytearr[at + 1] = static_cast<unsigned char>(ticks & 0xff);
}

void put_end_mark(unsigned char *bytearr, int k) {
    const std::size_t at = 2 * static_cast<std::size_t>(k);
    bytearr[at] = 0xff;
    bytearr[at + 1] = 0xff;
}

bool starts_with(const char *buf, int len, const char *a, const char *b) {
    return len >= 2 && ((buf[0] == a[0] && buf[1] == a[1]) || (buf[0] == b[0] && buf[1] == b[1]));
}

// A device identifier read as "%x" reads it, compared as a signed 32-bit
// number; an identifier that is not hexadecimal (say, a transceiver that never
// answered its status query) ranks as 0.
int32_t devid_rank_value(const char *devid) {
    unsigned int v = 0;
    if (sscanf(devid, "%x", &v) != 1) v = 0;
    return static_cast<int32_t>(v);
}

}  // namespace

int ir_prefixes(const char *buf, int buf_len, char *devid, int *repeat) {
    devid[0] = '\0';
    *repeat = MIN_REPEAT;
    int off = 0;
    if (buf_len >= 3 && (strncmp(buf, "ID=", 3) == 0 || strncmp(buf, "id=", 3) == 0)) {
        const int n = std::min(ID_CHARS, buf_len - 3);
        memcpy(devid, buf + 3, static_cast<size_t>(n));
        devid[n] = '\0';
        off = ID_PREFIX_LEN;
        if (off > buf_len) return -1;
    }
    if (starts_with(buf + off, buf_len - off, "R=", "r=")) {
        if (off + 4 > buf_len) return -1;
        // The digits are taken as they come, unchecked; the clamp keeps the count sane.
        const int r = 10 * (static_cast<unsigned char>(buf[off + 2]) - '0') +
                      (static_cast<unsigned char>(buf[off + 3]) - '0');
        *repeat = std::clamp(r, MIN_REPEAT, MAX_REPEAT);
        off += REPEAT_PREFIX_LEN;
        if (off > buf_len) return -1;
    }
    return off;
}

int pronto_ticks(int d, float per) {
    const float seconds = static_cast<float>(d) * per;
    const float ticks = static_cast<float>(static_cast<double>(seconds) / TICK_SECONDS);
    return static_cast<int>(ticks);
}

int gc_ticks(int v, int freq) {
    const double ticks = static_cast<double>(static_cast<float>(v)) * TICKS_PER_SECOND /
                         static_cast<double>(static_cast<float>(freq));
    return static_cast<int>(static_cast<float>(ticks));
}

int gc_port_slot(int dev) {
    // Ports are numbered over the slots that count (device_numbered), so a
    // slot closed by a firmware update keeps every other port where it was.
    std::array<int32_t, MAX_DEVICES> value{};
    for (int i = 0; i < MAX_DEVICES; ++i)
        if (device_numbered(i)) value[i] = devid_rank_value(sink_stat[i].devid);
    int chosen = -1;
    for (int i = 0; i < MAX_DEVICES; ++i) {
        if (!device_numbered(i)) continue;
        int rank = 0;
        for (int j = 0; j < MAX_DEVICES; ++j)
            if (device_numbered(j) && value[j] < value[i]) ++rank;
        // Equal identifiers share a rank; the highest slot among them serves the port.
        if (rank + 1 == dev) chosen = i;
    }
    return chosen >= 0 && serial_sock[chosen] > 0 ? chosen : -1;
}

void run_ircode(const char *buf, int buf_len) {
    char devid[12];
    int repeat = MIN_REPEAT;
    const int off = buf == nullptr ? -1 : ir_prefixes(buf, buf_len, devid, &repeat);
    const int text_len = buf_len - off;

    int *durations = nullptr;
    float per = 0;
    int arridx = 0;
    int sum = 0;
    std::array<int, PRONTO_STORE> intarr;
    // The reader wants a terminated text, and the byte after the line is not ours to read.
    std::array<char, PRONTO_TEXT_MAX + 1> text;
    if (off >= 0 && text_len >= 0 && text_len <= PRONTO_TEXT_MAX) {
        memcpy(text.data(), buf + off, static_cast<size_t>(text_len));
        text[text_len] = '\0';
        durations = parse_hextx(text.data(), &per, intarr.data(), &arridx, &sum);
    }
    if (durations == nullptr) {
        printf("Invalid code\n");
        log_error("Invalid hex code\n");
        return;
    }

    log_info("Hex sum is %d, period %f us, symbols %d, duration %f ms, repeat %d\n", sum,
             static_cast<double>(per * 1000000.0f), arridx,
             static_cast<double>(static_cast<float>(sum) * per * 1000.0f), repeat);

    // Never use a duration outside the store, whatever the reader reports.
    const long first = durations - intarr.data();
    if (first < 0 || first > PRONTO_STORE) return;
    const int count = std::clamp(arridx, 0, PRONTO_STORE - static_cast<int>(first));

    std::array<unsigned char, TICK_DATA_MAX> bytearr;
    for (int k = 0; k < count; ++k) put_tick(bytearr.data(), k, pronto_ticks(durations[k], per));
    put_end_mark(bytearr.data(), count);

    engine_transmit(SELECT_DEVID, -1, devid, 0, repeat, bytearr.data(), 2 * (count + 1));
}

void run_gccode(int dev, int freq, int repeat, int offset, const char *buf) {
    (void)offset;  // iTach repeat offset: a repetition always sends the whole list
    if (freq <= 0) {
        log_error("Invalid frequency %d\n", freq);
        return;
    }
    std::array<int, PRONTO_STORE> intarr;
    int sum = 0;
    const int arridx = read_timing_list(buf, intarr.data(), &sum);
    log_info("Hex sum is %d, freq %d, symbols %d, duration %f ms, repeat %d\n", sum, freq, arridx,
             static_cast<double>(static_cast<float>(sum * 1000.0 / freq)), repeat);

    const int count = std::min(arridx, PRONTO_STORE);
    std::array<unsigned char, TICK_DATA_MAX> bytearr;
    for (int k = 0; k < count; ++k) put_tick(bytearr.data(), k, gc_ticks(intarr[k], freq));
    put_end_mark(bytearr.data(), count);

    engine_transmit(SELECT_PORT, -1, "", dev, repeat, bytearr.data(), 2 * (count + 1));
}

void send_ircode(int seldev, int repeat, const unsigned char *bytearr, int arridx) {
    if (seldev < 0 || seldev >= MAX_DEVICES || serial_sock[seldev] <= 0) return;
    if (arridx < 0 || arridx > PRONTO_STORE) return;
    engine_transmit(SELECT_SLOT, seldev, "", 0, repeat, bytearr, 2 * (arridx + 1));
}
