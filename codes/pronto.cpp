// Pronto hex readers: turn a Pronto hex text into a list of durations counted
// in half carrier periods, inside the caller's store of PRONTO_STORE ints.
#include "codes/pronto.h"

#include <cstdint>

#include "core/wire.h"

namespace {

constexpr int WORD_MAX = 2048;               // every word is clamped into 0 .. WORD_MAX
constexpr int MIN_WORDS = PRONTO_MIN_WORDS;  // header of 4 and at least a few bursts
constexpr int MIN_FREQ_WORD = PRONTO_MIN_FREQ_WORD;
constexpr int SHORT_SEQ = PRONTO_SHORT_SEQ;
constexpr int HEADER_WORDS = 4;     // format, frequency, once count, repeat count
constexpr int TX_COUNT_MAX = 2043;  // keeps the copied repeat sequence inside the store
constexpr int SUM_MIN = 256;
constexpr int SUM_MAX = 64000;

static_assert(TX_COUNT_MAX + HEADER_WORDS - 1 < PRONTO_STORE);

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Reads one word at p the way "%x" does on the gateway's C library: white
// space, an optional sign, an optional 0x/0X, hex digits. A lone "0x" reads as
// 0 there, and is kept so. The value is taken as a signed 32-bit number (so
// "FFFFFFFF" is -1); digit strings wider than 32 bits saturate instead of
// wrapping. Returns the number of characters consumed, 0 when no word begins
// at p.
int pronto_read_word(const char *p, int32_t *value) {
    const char *s = p;
    while (is_space(*s)) ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = *s == '-';
        ++s;
    }
    bool have_digits = false;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s += 2;
        have_digits = true;
    }
    uint64_t magnitude = 0;
    bool too_wide = false;
    for (int d; (d = hex_digit(*s)) >= 0; ++s) {
        have_digits = true;
        if (!too_wide) {
            magnitude = magnitude * 16 + static_cast<uint64_t>(d);
            too_wide = magnitude > UINT32_MAX;
        }
    }
    if (!have_digits) return 0;

    if (too_wide) {
        *value = negative ? INT32_MIN : INT32_MAX;
    } else {
        uint32_t u = static_cast<uint32_t>(magnitude);
        *value = static_cast<int32_t>(negative ? 0u - u : u);
    }
    return static_cast<int>(s - p);
}

namespace {

// The gateway's readers clamp every word into 0 .. WORD_MAX.
int read_word(const char *p, int *value) {
    int32_t v = 0;
    const int used = pronto_read_word(p, &v);
    if (used > 0) *value = v > WORD_MAX ? WORD_MAX : (v < 0 ? 0 : v);
    return used;
}

struct Header {
    int once = 0;    // burst pairs in the once sequence
    int repeat = 0;  // burst pairs in the repeat sequence
    int words = 0;   // words the text holds
};

// Scans the text into the store and checks it is a code we can use. A text of
// more than PRONTO_STORE words is refused: its tail could not be stored, and
// cutting it would silently give a different code.
bool scan_code(const char *hexcode, int *intarr, float *per, Header *h) {
    if (hexcode == nullptr) return false;
    int idx = 0;
    const char *p = hexcode;
    for (int value, used; (used = read_word(p, &value)) > 0; p += used) {
        if (idx == PRONTO_STORE) return false;
        intarr[idx++] = value;
    }
    if (idx < MIN_WORDS || intarr[0] != PRONTO_FORMAT_WORD || intarr[1] < MIN_FREQ_WORD)
        return false;
    h->once = intarr[2];
    h->repeat = intarr[3];
    h->words = idx;
    if (h->once <= SHORT_SEQ && h->repeat <= SHORT_SEQ) return false;

    // The product is rounded to single precision before the division; the
    // callers' tick conversion and matching depend on exactly these roundings.
    float freq = static_cast<float>(intarr[1]);
    float period = static_cast<float>(static_cast<double>(freq) * 0.241);
    *per = period / 2000000.0f;
    return true;
}

// Doubles the selected durations in place, adds them to *sum and clamps it.
int *select_durations(int *intarr, int start, int count, int *arridx, int *sum) {
    int64_t total = *sum;
    for (int i = start; i < start + count; ++i) {
        intarr[i] *= 2;
        total += intarr[i];
    }
    if (total < SUM_MIN)
        total = SUM_MIN;
    else if (total > SUM_MAX)
        total = SUM_MAX;
    *sum = static_cast<int>(total);
    *arridx = count;
    return intarr + start;
}

}  // namespace

// Transmit form: the once sequence followed by the repeat sequence twice, or
// the once sequence alone when the repeat sequence is short.
int *parse_hextx(const char *hexcode, float *per, int *intarr, int *arridx, int *sum) {
    Header h;
    if (!scan_code(hexcode, intarr, per, &h)) return nullptr;

    int count;
    if (h.repeat > SHORT_SEQ) {
        count = 2 * (h.once + 2 * h.repeat);
        if (h.words < HEADER_WORDS + 2 * h.once + 2 * h.repeat || count > TX_COUNT_MAX)
            return nullptr;
        const int from = HEADER_WORDS + 2 * h.once;
        const int to = from + 2 * h.repeat;
        for (int i = 0; i < 2 * h.repeat; ++i) intarr[to + i] = intarr[from + i];
    } else {
        count = 2 * h.once;
        if (HEADER_WORDS + count > h.words) count = h.words - HEADER_WORDS;
    }
    return select_durations(intarr, HEADER_WORDS, count, arridx, sum);
}

// Matching form: the repeat sequence when it is long enough, else the once
// sequence.
int *parse_hex(const char *hexcode, float *per, int *intarr, int *arridx, int *sum) {
    Header h;
    if (!scan_code(hexcode, intarr, per, &h)) return nullptr;

    int start = HEADER_WORDS;
    int count;
    if (h.repeat > SHORT_SEQ && h.once > 0) {
        start = HEADER_WORDS + 2 * h.once;
        count = 2 * h.repeat;
        if (start + count > h.words) count = h.words - start;
    } else {
        count = h.repeat > SHORT_SEQ ? 2 * h.repeat : 2 * h.once;
        if (HEADER_WORDS + count > h.words) count = h.words - HEADER_WORDS;
    }
    // A text that announces a repeat sequence but ends inside its once
    // sequence has nothing to select; its start may even lie beyond the store.
    if (count <= 0) return nullptr;
    return select_durations(intarr, start, count, arridx, sum);
}
