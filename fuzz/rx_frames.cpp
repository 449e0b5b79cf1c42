// Bytes from a transceiver: the receive ring, the frame cutter and the
// receive conversion with its distribution (cloud agent lookup, native
// clients, web capture).
//
// Input: byte 0 chooses how the stream is split into reads (see
// fuzz_segment_size); byte 1 sets the scene:
//   bit 0    the cloud agent's pipe is open, so every frame is matched
//            against a small receive database in the scratch tree
//   bit 1    a web client is connected
//   bit 2    a capture is armed when the stream starts
//   bit 3    the transceiver reported no device identifier
//   bits 4-7 the slot's receive count when the stream starts, times 4
// An iTach client learns throughout: its sendir line for every frame is
// checked against the frame's pair count.
// The rest is what the transceiver sends.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/gateway.h"
#include "core/output.h"
#include "core/peer.h"
#include "core/ring.h"
#include "daemon/startup.h"
#include "device/device.h"
#include "device/receive.h"
#include "fuzz_log.h"
#include "fuzz_ring.h"
#include "fuzz_support.h"
#include "protocol/learner.h"

namespace {

constexpr int SLOT = 0;
constexpr size_t HEADER_LEN = 33;  // "QSIRPULSE000 0000 006d oooo rrrr "
constexpr size_t PAIR_LEN = 10;
constexpr int ONCE_MAX_RXCNT = 30;

// A received code the fixture database knows as source code 5 ("POWER"):
// a leader and ten data pairs. Its Pronto text is what the conversion makes
// of it, so the same frame in the corpus reaches a match.
constexpr std::array<unsigned char, 50> kKnownFrame = {
    0x01, 0xa5, 0x00, 0xd3, 0x00, 0x1a, 0x00, 0x1a, 0x00, 0x1a, 0x00, 0x4f, 0x00,
    0x1a, 0x00, 0x1a, 0x00, 0x1a, 0x00, 0x4f, 0x00, 0x1a, 0x00, 0x4f, 0x00, 0x1a,
    0x00, 0x1a, 0x00, 0x1a, 0x00, 0x4f, 0x00, 0x1a, 0x00, 0x1a, 0x00, 0x1a, 0x00,
    0x4f, 0x00, 0x1a, 0x00, 0x4f, 0x00, 0x1a, 0x07, 0x53, 0x04, 0x00};

fuzz_pipe_t g_clients;  // the one native client: what it receives is checked
fuzz_pipe_t g_learner;  // the one iTach client, learning

void write_fixture_database(const std::string &root) {
    std::array<char, RX_TEXT_SIZE> text;
    int len = build_rxtext(reinterpret_cast<const char *>(kKnownFrame.data()),
                           static_cast<int>(kKnownFrame.size()), 0, text.data());
    // The stored form: the Pronto part without the trailing blank and
    // carriage return, blanks written as underscores.
    std::string data(text.data() + 13, static_cast<size_t>(len - 13 - 2));
    for (char &c : data)
        if (c == ' ') c = '_';
    std::string rx =
        "<rxcodes><device><devid>0A1B2C3D</devid><devtype>0</devtype>"
        "<Codes><type>0</type><number>5</number><data>" +
        data + "</data></Codes></device></rxcodes>\n";
    std::string src = "<srcdefs><def><name>POWER</name><number>5</number></def></srcdefs>\n";
    fuzz_write_file(root + "/data/rxcodes.xml", rx.data(), rx.size());
    fuzz_write_file(root + "/data/srcdefs.xml", src.data(), src.size());
}

// What the native client must have received for one frame.
void check_client_text(const std::string &got, int buf_len, int rptcd) {
    // Every frame ends with 04 00 (take_frame checks it); those two bytes
    // and an incomplete last group make no pair.
    const size_t pairs = static_cast<size_t>((buf_len - 2) / 4);
    if (got.size() != HEADER_LEN + PAIR_LEN * pairs + 1)
        fuzz_fail("receive text length does not match the frame's pair count");
    char header[HEADER_LEN + 1];
    const bool once = rptcd <= ONCE_MAX_RXCNT;
    snprintf(header, sizeof header, "QSIRPULSE000 0000 006d %04zx %04zx ", once ? pairs : 0,
             once ? 0 : pairs);
    if (got.compare(0, HEADER_LEN, header) != 0) fuzz_fail("receive text header is wrong");
    if (got.back() != '\r') fuzz_fail("receive text does not end with a carriage return");
}

// What the learning iTach client must have received for one frame: one line
// with a duration for every half of every pair.
void check_learned(const std::string &got, int buf_len) {
    const size_t pairs = static_cast<size_t>((buf_len - 2) / 4);
    constexpr char head[] = "sendir,1:1,1,38029,1,1,";
    if (got.compare(0, sizeof head - 1, head) != 0) fuzz_fail("learned line header is wrong");
    if (got.back() != '\r' || got.find('\r') != got.size() - 1)
        fuzz_fail("learned line is not one line");
    const size_t commas = static_cast<size_t>(std::count(got.begin(), got.end(), ','));
    if (commas != 6 + (pairs ? 2 * pairs - 1 : 0))
        fuzz_fail("learned line does not hold every duration");
}

void take_frame(void *, const char *buf, int len) {
    if (len < 2 || len > RING_SIZE) fuzz_fail("frame length outside 2..1024");
    if (buf[len - 2] != 4 || buf[len - 1] != 0) fuzz_fail("frame does not end with 04 00");
    // An exact copy: any read beyond the frame is a heap overflow.
    std::unique_ptr<char[]> frame(new char[static_cast<size_t>(len)]);
    memcpy(frame.get(), buf, static_cast<size_t>(len));
    const int rptcd = serial_rxcnt[SLOT];
    process_rxcode(frame.get(), len, getDevid(SLOT), rptcd);
    out_flush_new();  // the clients' queued lines leave, as after every frame in the loop
    serial_rxcnt[SLOT] += 10;
    std::string got;
    fuzz_drain(g_clients.rd, &got);
    check_client_text(got, len, rptcd);
    std::string learned;
    fuzz_drain(g_learner.rd, &learned);
    check_learned(learned, len);
}

void after_read(void *ctx, int, int) {
    ring_cut_frames(static_cast<ring_t *>(ctx), {"transceiver", SLOT}, take_frame, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_and_childless();
    fuzz_check_log_records();
    write_fixture_database(fuzz_scratch_tree(true));
    g_clients = fuzz_make_pipe();
    g_learner = fuzz_make_pipe();
    rx_set_text_hook(gc_learn_frame);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint8_t scene = data[1];
    life_reset();
    fds_fb[1] = (scene & 1) ? fuzz_null_fd() : 0;
    gw_peers[OUT_PEER_WEB].fd = (scene & 2) ? fuzz_null_fd() : 0;
    webcapture = (scene & 4) ? WEBCAPTURE_ARM : 0;
    snprintf(getDevid(SLOT), sizeof(sink_stat_t::devid), "%s", (scene & 8) ? "" : "0A1B2C3D");
    serial_rxcnt[SLOT] = (scene >> 4) * 4;
    gw_peers[out_native_peer(0)].fd = g_clients.wr;
    gw_peers[out_itach_peer(0)].fd = g_learner.wr;
    gc_learn_start(gw_peers[out_itach_peer(0)]);

    static ring_t ring;
    ring_reset(&ring);
    fuzz_feed_ring(&ring, RING_FRAMES, data + 2, size - 2, fuzz_segment_size(data[0]), after_read,
                   nullptr, &ring);

    life_reset();
    return 0;
}
