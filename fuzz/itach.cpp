// Lines from an iTach client into the iTach command handler. The input is the
// client's byte stream, cut at carriage returns into lines of the shape the
// framer guarantees (no leading bytes 0..32, at most 1022 bytes); the lines of
// one input form one burst, so the repeat test of sendir is exercised.
#include "protocol/itach.h"

#include <cstdint>
#include <cstring>

#include "core/gateway.h"
#include "core/peer.h"
#include "fuzz_log.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_and_childless();
    fuzz_check_log_records();
    fuzz_scratch_tree(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    memset(lastircode, 0, sizeof lastircode);
    // One client: its burst count goes up with every line, and its learner
    // flag stays with it across lines.
    peer_t client = peer_outside(PEER_ITACH, fuzz_null_fd());
    fuzz_each_line(data, size, [&client](const char *line, int len) {
        process_gcstr(line, len, client);
        ++client.queued;
    });
    return 0;
}
