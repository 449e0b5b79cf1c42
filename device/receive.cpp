// Received IR: each frame of tick pairs from a transceiver becomes one line in
// the form of the native send command, handed to the cloud agent (as a code
// name, when the receive database knows it), every native client and the web
// capture, in that order.
#include "device/receive.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "codes/codedb.h"
#include "core/gateway.h"
#include "core/log.h"
#include "core/output.h"
#include "device/frames.h"

namespace {

// Ticks of 21.333 us to carrier periods of about 26.3 us (frequency word 006d).
constexpr unsigned int PRONTO_NUM = 21333;
constexpr unsigned int PRONTO_DEN = 26315;
constexpr int MIN_VALUE = 4;
constexpr int MAX_VALUE = 0x8000;
constexpr int PRONTO_FREQ_WORD = 0x6d;
constexpr int ONCE_MAX_RXCNT = 30;  // a slot's count above this marks a repeated frame
constexpr int HEADER_LEN = 33;
constexpr int PAIR_LEN = 10;
// Pairs that fit the text with its carriage return and terminator; a frame
// from the ring (at most 1024 bytes, 256 pairs) never comes near it.
constexpr int MAX_PAIRS = (RX_TEXT_SIZE - HEADER_LEN - 2) / PAIR_LEN;
constexpr std::size_t CLOUD_LINE_SIZE = CODEDB_RX_LINE_SIZE;  // a matched code's name line

rx_text_hook_t text_hook = nullptr;

unsigned int tick_at(const char *buf, int pos) {
    return static_cast<unsigned int>(static_cast<unsigned char>(buf[pos])) << 8 |
           static_cast<unsigned char>(buf[pos + 1]);
}

}  // namespace

void rx_set_text_hook(rx_text_hook_t hook) {
    text_hook = hook;
}

int rx_pronto_value(unsigned int ticks) {
    const int v = static_cast<int>(ticks * PRONTO_NUM / PRONTO_DEN);
    return std::clamp(v, MIN_VALUE, MAX_VALUE);
}

int build_rxtext(const char *buf, int buf_len, int rptcd, char *cmd) {
    // The terminator 04 00 and an incomplete last group are no pair: a frame
    // of an odd number of durations must not gain one made of its end bytes.
    int body = buf_len;
    if (body >= 2 && buf[body - 2] == 4 && buf[body - 1] == 0) body -= 2;
    const int pairs = std::clamp(body / 4, 0, MAX_PAIRS);
    const bool once = rptcd <= ONCE_MAX_RXCNT;
    int len = snprintf(cmd, RX_TEXT_SIZE, "QSIRPULSE000 0000 %04x %04x %04x ", PRONTO_FREQ_WORD,
                       once ? pairs : 0, once ? 0 : pairs);
    if (len != HEADER_LEN) return 0;
    for (int k = 0; k < pairs; ++k) {
        const int n = snprintf(cmd + len, static_cast<size_t>(RX_TEXT_SIZE - len), "%04x %04x ",
                               rx_pronto_value(tick_at(buf, 4 * k)),
                               rx_pronto_value(tick_at(buf, 4 * k + 2)));
        if (n != PAIR_LEN) return 0;
        len += n;
    }
    cmd[len++] = '\r';
    cmd[len] = '\0';
    return len;
}

void process_rxcode(const char *buf, int buf_len, const char *devid, int rptcd) {
    std::array<char, RX_TEXT_SIZE> cmd;
    const int len = build_rxtext(buf, buf_len, rptcd, cmd.data());
    if (len <= 0) return;

    if (rx_delivery.agent_reachable()) {
        std::array<char, CLOUD_LINE_SIZE> ccmd{};
        if (find_rxcode(devid != nullptr ? devid : "", cmd.data(), ccmd.data()) > 0)
            rx_delivery.to_agent(ccmd.data(), static_cast<int>(strnlen(ccmd.data(), ccmd.size())));
    }

    rx_delivery.to_natives(cmd.data(), len);

    if (text_hook) text_hook(cmd.data(), len);

    if (webcapture > 0) {
        // The first three frames after an arming only count down; the next
        // one that finds a web client connected is captured.
        if (webcapture == 1 && rx_delivery.to_web(cmd.data(), len)) webcapture = 0;
        if (webcapture > 1) --webcapture;
    }
}
