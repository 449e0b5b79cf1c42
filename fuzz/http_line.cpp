// Lines of a client's stream into the HTTP-line test that guards both command
// ports. The input is cut at carriage returns as the framer cuts it; every
// line is checked in an exact-size copy, and a line taken for HTTP must never
// be a command of either language.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/gateway.h"
#include "fuzz_support.h"
#include "protocol/httpline.h"
#include "protocol/itach.h"
#include "protocol/native.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_and_childless();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *p = reinterpret_cast<const char *>(data);
    const char *end = p + size;
    while (p < end) {
        const char *cr = static_cast<const char *>(memchr(p, '\r', static_cast<size_t>(end - p)));
        const char *stop = cr ? cr : end;
        const char *start = p;
        while (start < stop && static_cast<unsigned char>(*start) <= 32) ++start;
        const size_t len =
            std::min(static_cast<size_t>(stop - start), static_cast<size_t>(MAX_LINE));
        std::unique_ptr<char[]> line(new char[len]);
        memcpy(line.get(), start, len);
        const int n = static_cast<int>(len);
        if (is_http_line(line.get(), n) &&
            (native_command_match(line.get(), n) || gc_command_match(line.get(), n)))
            fuzz_fail("a command was taken for HTTP");
        p = cr ? cr + 1 : end;
    }
    return 0;
}
