// Pronto and sendir text to and from the typed IR code.
#include "codes/ircode.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "codes/pronto.h"
#include "codes/timing.h"

namespace {

constexpr int WORD_LIMIT = 0xFFFF;
constexpr int PRONTO_HEADER = 4;
constexpr int DEFAULT_FREQ = 38000;  // carrier written for an unmodulated code
constexpr int SENDIR_FIELDS = 6;     // sendir, module:port, id, freq, repeat, offset
constexpr size_t SENDIR_DIGITS_MAX = 9;

std::string to_string_view_copy(std::string_view v) {
    return std::string(v);
}

// Carrier periods to microseconds for a period of period_us.
int periods_to_us(long periods, double period_us) {
    const double us = std::round(static_cast<double>(periods) * period_us);
    if (us < 1) return 1;
    return us > IR_DURATION_MAX ? IR_DURATION_MAX : static_cast<int>(us);
}

int us_to_periods(int us, double period_us) {
    const long p = std::lround(static_cast<double>(us) / period_us);
    if (p < 1) return 1;
    return p > WORD_LIMIT ? WORD_LIMIT : static_cast<int>(p);
}

}  // namespace

int ir_from_pronto(std::string_view text, ir_code_t *out, std::string *err) {
    // The word reader wants a terminated string; Pronto lines are short.
    const std::string copy = to_string_view_copy(text);
    std::vector<long> words;
    const char *p = copy.c_str();
    for (int32_t v = 0, used; (used = pronto_read_word(p, &v)) > 0; p += used) {
        if (v < 0 || v > WORD_LIMIT) {
            *err = "word " + std::to_string(words.size() + 1) + " is not a four-digit hex word";
            return -1;
        }
        if (static_cast<int>(words.size()) >= PRONTO_HEADER + 2 * IR_SEQUENCE_MAX) {
            *err = "too many words";
            return -1;
        }
        words.push_back(v);
    }
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    if (*p != '\0') {
        *err = "not hex at word " + std::to_string(words.size() + 1);
        return -1;
    }
    if (words.size() < PRONTO_HEADER) {
        *err = "fewer than four header words";
        return -1;
    }
    if (words[0] != 0) {
        *err = "only the learned format 0000 is read";
        return -1;
    }
    if (words[1] == 0) {
        *err = "carrier word is 0";
        return -1;
    }
    const size_t once = static_cast<size_t>(words[2]);
    const size_t rep = static_cast<size_t>(words[3]);
    if (once + rep == 0) {
        *err = "no burst pairs";
        return -1;
    }
    if (words.size() != PRONTO_HEADER + 2 * (once + rep)) {
        *err = "header announces " + std::to_string(2 * (once + rep)) + " durations, text has " +
               std::to_string(words.size() - PRONTO_HEADER);
        return -1;
    }
    const double period_us = static_cast<double>(words[1]) * PRONTO_CLOCK_US;
    ir_code_t code;
    code.freq_hz = static_cast<int>(std::lround(1e6 / period_us));
    if (code.freq_hz < IR_FREQ_MIN || code.freq_hz > IR_FREQ_MAX) {
        *err = "carrier outside 1 kHz .. 1 MHz";
        return -1;
    }
    for (size_t i = 0; i < 2 * once; ++i)
        code.intro.push_back(periods_to_us(words[PRONTO_HEADER + i], period_us));
    for (size_t i = 0; i < 2 * rep; ++i)
        code.repeat.push_back(periods_to_us(words[PRONTO_HEADER + 2 * once + i], period_us));
    *out = std::move(code);
    return 0;
}

std::string ir_to_pronto(const ir_code_t &code) {
    const int freq = code.freq_hz >= IR_FREQ_MIN ? code.freq_hz : DEFAULT_FREQ;
    long fw = std::lround(1e6 / (freq * PRONTO_CLOCK_US));
    if (fw < 1) fw = 1;
    if (fw > WORD_LIMIT) fw = WORD_LIMIT;
    // The nearest word may stand for a carrier just past the range that the
    // readers take (a 990 kHz code rounds to a word of 1.04 MHz): take the
    // nearest word inside it, so every code read can be written and read back.
    auto carrier_of = [](long word) {
        return std::lround(1e6 / (static_cast<double>(word) * PRONTO_CLOCK_US));
    };
    while (fw < WORD_LIMIT && carrier_of(fw) > IR_FREQ_MAX) ++fw;
    while (fw > 1 && carrier_of(fw) < IR_FREQ_MIN) --fw;
    const double period_us = static_cast<double>(fw) * PRONTO_CLOCK_US;
    std::string out;
    char w[24];
    auto put = [&](long v) {
        (void)std::snprintf(w, sizeof w, "%04lX", v);
        if (!out.empty()) out += ' ';
        out += w;
    };
    put(0);
    put(fw);
    put(static_cast<long>(code.intro.size() / 2));
    put(static_cast<long>(code.repeat.size() / 2));
    for (int d : code.intro) put(us_to_periods(d, period_us));
    for (int d : code.repeat) put(us_to_periods(d, period_us));
    return out;
}

namespace {

// The comma-separated fields of a line, without its line end.
std::vector<std::string_view> sendir_fields(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
        line.remove_suffix(1);
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
        const size_t comma = line.find(',', start);
        fields.push_back(
            line.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return fields;
}

// A field of 1..9 decimal digits, else -1. The value is read by the transmit
// engine's reader, but a field must be digits alone: the engine also takes
// blanks, a sign and anything after the digits, and clamps instead of
// refusing, which a file read whole is better told about.
long sendir_number(std::string_view f) {
    std::array<char, SENDIR_DIGITS_MAX + 1> text{};
    if (f.empty() || f.size() > SENDIR_DIGITS_MAX) return -1;
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] < '0' || f[i] > '9') return -1;
        text[i] = f[i];
    }
    long v = 0;
    timing_read_value(text.data(), &v);
    return v;
}

}  // namespace

int ir_from_sendir(std::string_view line, ir_code_t *out, std::string *err) {
    const std::vector<std::string_view> fields = sendir_fields(line);
    if (fields.size() < SENDIR_FIELDS + 2 || fields[0] != "sendir") {
        *err = "not a sendir line with timings";
        return -1;
    }
    std::vector<long> nums;
    for (size_t i = 3; i < fields.size(); ++i) {
        nums.push_back(sendir_number(fields[i]));
        if (nums.back() < 0) {
            *err = "field " + std::to_string(i + 1) + " is not a number";
            return -1;
        }
    }
    const long freq = nums[0];
    const long offset = nums[2];
    const size_t count = nums.size() - 3;
    if (freq < IR_FREQ_MIN || freq > IR_FREQ_MAX) {
        *err = "carrier outside 1 kHz .. 1 MHz";
        return -1;
    }
    if (count % 2 != 0) {
        *err = "timings must be on/off pairs";
        return -1;
    }
    if (count > static_cast<size_t>(2) * IR_SEQUENCE_MAX) {
        *err = "too many timings";
        return -1;
    }
    if (offset < 1 || offset % 2 == 0 || static_cast<size_t>(offset) > count) {
        *err = "offset must be odd and inside the timings";
        return -1;
    }
    const double period_us = 1e6 / static_cast<double>(freq);
    ir_code_t code;
    code.freq_hz = static_cast<int>(freq);
    for (size_t i = 0; i < count; ++i) {
        const long v = nums[3 + i];
        if (v < 1 || v > WORD_LIMIT) {
            *err = "timing " + std::to_string(i + 1) + " out of 1..65535";
            return -1;
        }
        (i + 1 < static_cast<size_t>(offset) ? code.intro : code.repeat)
            .push_back(periods_to_us(v, period_us));
    }
    *out = std::move(code);
    return 0;
}

std::string ir_to_sendir(const ir_code_t &code, int id, int repeat) {
    const int freq = code.freq_hz >= IR_FREQ_MIN ? code.freq_hz : DEFAULT_FREQ;
    const double period_us = 1e6 / static_cast<double>(freq);
    // With no repeat sequence the whole code is sent from the start each time.
    const size_t offset = code.repeat.empty() ? 1 : code.intro.size() + 1;
    std::string out = "sendir,1:1," + std::to_string(id) + "," + std::to_string(freq) + "," +
                      std::to_string(repeat) + "," + std::to_string(offset);
    for (int d : code.intro) out += "," + std::to_string(us_to_periods(d, period_us));
    for (int d : code.repeat) out += "," + std::to_string(us_to_periods(d, period_us));
    return out;
}
