// The transmit engine's reading of iTach timing lists. What it accepts is
// what the gateway sends on the wire: blanks and a sign before a value are
// taken as strtol takes them, a value out of range is clamped, and the list
// ends quietly at the first thing that is not "number,".
#include "codes/timing.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "codes/pronto.h"

std::size_t timing_read_value(const char *p, long *value) {
    char *end = nullptr;
    *value = std::strtol(p, &end, 10);
    return static_cast<std::size_t>(end - p);
}

int read_timing_list(const char *buf, int *intarr, int *sum) {
    int count = 0;
    const char *p = buf;
    while (p != nullptr) {
        long v = 0;
        const std::size_t used = timing_read_value(p, &v);
        if (used == 0) break;
        const char *end = p + used;
        const int clamped = static_cast<int>(std::clamp(v, 0L, static_cast<long>(TIMING_MAX)));
        if (count < PRONTO_STORE) intarr[count] = clamped;
        if (count < INT_MAX) ++count;
        *sum = *sum > INT_MAX - clamped ? INT_MAX : *sum + clamped;
        p = *end == ',' ? end + 1 : nullptr;
    }
    return count;
}
