// For the fuzz targets that reach the daemon's log: whatever bytes come in,
// every record must stay one line of printable ASCII (its trailing newlines
// aside), or outside text could forge records.
#pragma once

#include <cstddef>
#include <cstring>

#include "core/log.h"
#include "fuzz_support.h"

inline void fuzz_check_record(int, const char *msg) {
    size_t n = strlen(msg);
    while (n > 0 && msg[n - 1] == '\n') --n;
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(msg[i]);
        if (c < 0x20 || c >= 0x7f) fuzz_fail("a log record holds a byte outside printable ASCII");
    }
}

// Every record of the process goes through fuzz_check_record.
inline void fuzz_check_log_records() {
    log_set_hook(fuzz_check_record);
}
