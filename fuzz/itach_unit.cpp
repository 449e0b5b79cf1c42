// Lines from an iTach client into the door's unit dialect, and every line
// into its sendir reader. What the reader accepts must be within the unit's
// ranges, and its tick data within one handshake; nothing here is trusted to
// be a sendir line.
#include "protocol/itach_unit.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/gateway.h"
#include "core/peer.h"
#include "core/settings.h"
#include "device/transmit.h"
#include "fuzz_log.h"
#include "fuzz_support.h"
#include "protocol/itach.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_and_childless();
    fuzz_check_log_records();
    fuzz_scratch_tree(false);
    gw_settings.itach_dialect = ITACH_UNIT;
    return 0;
}

namespace {

void check_reader(const char *line, int len) {
    static unit_sendir_t s;
    static unsigned char ticks[TICK_DATA_MAX];
    const int err = unit_sendir_read(line, len, &s);
    if (err < 0 || err > 10 || err == 3) abort();
    if (err != 0) return;
    if (s.module < 1 || s.module > 3 || s.id < 0 || s.id > 65535 || s.freq < 15000 ||
        s.freq > 500000 || s.repeat < 1 || s.repeat > 50 || s.offset < 1 || s.offset % 2 == 0 ||
        s.offset > s.count + 1 || s.count % 2 != 0 || s.count > UNIT_VALUES_MAX)
        abort();
    // Repetitions start at a value of the list, at the start of a pair.
    const int from = unit_repeat_from(s);
    if (from < 1 || from >= s.count || from % 2 == 0) abort();
    for (int k = 0; k < s.count; ++k)
        if (s.values[static_cast<size_t>(k)] < 1 || s.values[static_cast<size_t>(k)] > 65535)
            abort();
    const int total = unit_sendir_ticks(s, ticks);
    if (total != -8 && (total != 2 * (s.count + 1) || total > TICK_DATA_MAX)) abort();
    if (total > 0 && (ticks[total - 2] != 0xff || ticks[total - 1] != 0xff)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_each_line(data, size, [](const char *line, int len) {
        check_reader(line, len);
        peer_t client = peer_outside(PEER_ITACH, fuzz_null_fd());
        process_gcstr(line, len, client);
    });
    return 0;
}
