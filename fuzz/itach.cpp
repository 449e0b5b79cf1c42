// Lines from an iTach client into the iTach command handler. The input is the
// client's byte stream, cut at carriage returns into lines of the shape the
// framer guarantees (no leading bytes 0..32, at most 1022 bytes); the lines of
// one input form one burst, so the repeat test of sendir is exercised.
#include "protocol/itach.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/gateway.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_and_childless();
    fuzz_scratch_tree(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    memset(lastircode, 0, sizeof lastircode);
    const char *p = reinterpret_cast<const char *>(data);
    const char *end = p + size;
    int queued = 0;
    while (p < end) {
        const char *cr = static_cast<const char *>(memchr(p, '\r', static_cast<size_t>(end - p)));
        const char *stop = cr ? cr : end;
        const char *start = p;
        while (start < stop && static_cast<unsigned char>(*start) <= 32) ++start;
        const size_t len =
            std::min(static_cast<size_t>(stop - start), static_cast<size_t>(MAX_LINE));
        // An exact-size copy: any read past the line is a heap overflow.
        std::unique_ptr<char[]> line(new char[len]);
        memcpy(line.get(), start, len);
        process_gcstr(line.get(), static_cast<int>(len), fuzz_null_fd(), queued++);
        p = cr ? cr + 1 : end;
    }
    return 0;
}
