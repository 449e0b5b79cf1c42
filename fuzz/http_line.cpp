// Lines of a client's stream into the HTTP-line test that guards both command
// ports. The input is cut at carriage returns as the framer cuts it; every
// line is checked in an exact-size copy, and a line taken for HTTP must never
// be a command of either language.
#include <cstdint>

#include "fuzz_support.h"
#include "protocol/httpline.h"
#include "protocol/itach.h"
#include "protocol/native.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_and_childless();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_each_line(data, size, [](const char *line, int n) {
        if (is_http_line(line, n) && (native_command_match(line, n) || gc_command_match(line, n)))
            fuzz_fail("a command was taken for HTTP");
    });
    return 0;
}
