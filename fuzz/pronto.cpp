// Both Pronto hex readers on arbitrary text: the transmit reader and the
// matching reader. Every selected duration must lie inside the caller's store,
// and the two readers must agree where their rules coincide.
#include "codes/pronto.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"

namespace {

constexpr int SUM_MIN = 256;
constexpr int SUM_MAX = 64000;
constexpr int DURATION_MAX = 2 * 2048;  // a word clamped to 2048, doubled
constexpr int TX_COUNT_MAX = 2043;

struct reading_t {
    int *first = nullptr;
    int count = 0;
    int sum = 0;
    float per = 0;
};

// Each reader gets a store of exactly PRONTO_STORE ints on the heap, so a
// write or a selected duration outside it is caught by AddressSanitizer.
reading_t read_with(int *(*reader)(const char *, float *, int *, int *, int *), const char *text,
                    int *store) {
    reading_t r;
    r.first = reader(text, &r.per, store, &r.count, &r.sum);
    if (!r.first) return r;
    if (r.first < store || r.count < 1 || r.count > PRONTO_STORE ||
        r.first + r.count > store + PRONTO_STORE)
        fuzz_fail("selected durations outside the store");
    if (r.sum < SUM_MIN || r.sum > SUM_MAX) fuzz_fail("total outside 256..64000");
    if (!std::isfinite(r.per) || r.per <= 0) fuzz_fail("half carrier period not positive");
    for (int i = 0; i < r.count; ++i)
        if (r.first[i] < 0 || r.first[i] > DURATION_MAX || r.first[i] % 2 != 0)
            fuzz_fail("a selected duration is not a doubled word of 0..2048");
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_and_childless();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::unique_ptr<char[]> text(new char[size + 1]);
    memcpy(text.get(), data, size);
    text[size] = '\0';
    std::unique_ptr<int[]> tx_store(new int[PRONTO_STORE]);
    std::unique_ptr<int[]> rx_store(new int[PRONTO_STORE]);

    const reading_t tx = read_with(parse_hextx, text.get(), tx_store.get());
    const reading_t rx = read_with(parse_hex, text.get(), rx_store.get());

    if (tx.first && tx.count > TX_COUNT_MAX) fuzz_fail("transmit count above 2043");
    // Whatever the transmit reader accepts, the matching reader accepts too:
    // both share the validity rules and the matching one only cuts more softly.
    if (tx.first && !rx.first) fuzz_fail("transmit reader accepts a code the matcher refuses");
    if (tx.first && tx.per != rx.per) fuzz_fail("readers disagree on the carrier");
    // With a short repeat sequence both select the once sequence from position 4.
    if (tx.first && rx.first && tx_store[3] <= 4) {
        if (tx.first != tx_store.get() + 4 || rx.first != rx_store.get() + 4 ||
            tx.count != rx.count ||
            memcmp(tx.first, rx.first, sizeof(int) * static_cast<size_t>(tx.count)) != 0)
            fuzz_fail("readers disagree on a once-only code");
    }
    return 0;
}
