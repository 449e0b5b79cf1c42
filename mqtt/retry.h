// The delay between attempts to reach the broker or the gateway: doubling
// from FIRST_RETRY_MS after each failure, never more than MAX_RETRY_MS, and
// back to the first after a success.
#pragma once

#include <algorithm>

namespace vmqtt {

constexpr long long FIRST_RETRY_MS = 1000;
constexpr long long MAX_RETRY_MS = 30000;

struct Retry {
    long long delay = FIRST_RETRY_MS;  // before the attempt after the next failure
    long long at = 0;                  // time of the next attempt; 0: now
    void failed(long long now) {
        at = now + delay;
        delay = std::min(delay * 2, MAX_RETRY_MS);
    }
    void succeeded() { delay = FIRST_RETRY_MS; }
};

}  // namespace vmqtt
