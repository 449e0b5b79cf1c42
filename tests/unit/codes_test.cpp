// Pronto hex readers (selection, cuts, limits, clamps and the word scan) and
// the transmit engine's reading of iTach timing lists.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "codes/ircode.h"
#include "codes/pronto.h"
#include "codes/timing.h"

namespace {

using Reader = int *(*)(const char *, float *, int *, int *, int *);

struct Parsed {
    bool valid = false;
    int start = -1;  // position of the first selected duration in the store
    std::vector<int> dur;
    float per = 0;
    int sum = 0;
};

// Runs a reader on a store of exactly PRONTO_STORE ints, so any write or
// result outside it shows up (and trips the address sanitizer).
Parsed run(Reader reader, const std::string &text, int sum0 = 0) {
    std::vector<int> store(PRONTO_STORE, -7777);
    Parsed p;
    int count = -1;
    p.sum = sum0;
    int *first = reader(text.c_str(), &p.per, store.data(), &count, &p.sum);
    if (!first) return p;
    p.valid = true;
    p.start = static_cast<int>(first - store.data());
    EXPECT_GE(p.start, 0);
    EXPECT_LE(p.start + count, PRONTO_STORE);
    if (p.start >= 0 && count >= 0 && p.start + count <= PRONTO_STORE)
        p.dur.assign(first, first + count);
    return p;
}

std::string word(int v) {
    char b[16];
    snprintf(b, sizeof b, "%04X", v);
    return b;
}

// "0000 <freq> <once> <repeat>" followed by n words 1, 2, 3 ... (at most 0x800).
std::string code(int once, int repeat, int n, int freq = 0x6D) {
    std::string s = "0000 " + word(freq) + " " + word(once) + " " + word(repeat);
    for (int i = 0; i < n; ++i) s += " " + word(i % 2048 + 1);
    return s;
}

std::string fmt_g(float v) {
    char b[32];
    snprintf(b, sizeof b, "%g", v);
    return b;
}

std::vector<int> doubled(int from, int to) {  // 2*from, 2*(from+1), ... 2*to
    std::vector<int> v;
    for (int i = from; i <= to; ++i) v.push_back(2 * i);
    return v;
}

TEST(Pronto, OnceAndRepeatSelectionGolden) {
    const std::string text = code(2, 5, 14);  // once: 1..4, repeat: 5..14

    Parsed tx = run(parse_hextx, text);
    ASSERT_TRUE(tx.valid);
    EXPECT_EQ(tx.start, 4);
    std::vector<int> want = doubled(1, 14);
    std::vector<int> again = doubled(5, 14);
    want.insert(want.end(), again.begin(), again.end());
    EXPECT_EQ(tx.dur, want);
    EXPECT_EQ(fmt_g(tx.per), "1.31345e-05");
    EXPECT_EQ(tx.sum, 2 * (105 + 95));

    Parsed hex = run(parse_hex, text);
    ASSERT_TRUE(hex.valid);
    EXPECT_EQ(hex.start, 8);
    EXPECT_EQ(hex.dur, doubled(5, 14));
    EXPECT_EQ(fmt_g(hex.per), "1.31345e-05");
    EXPECT_EQ(hex.sum, 256);  // 2 * 95, raised to the minimum
}

struct SelectionCase {
    const char *name;
    int once, repeat, words;
    int tx_count, tx_start;  // tx_count -1: refused
    int hex_count, hex_start;
};

TEST(Pronto, SelectionCutsAndLimits) {
    const SelectionCase cases[] = {
        {"once only", 6, 0, 12, 12, 4, 12, 4},
        {"repeat only", 0, 5, 10, 20, 4, 10, 4},
        {"once and repeat", 2, 5, 14, 24, 4, 10, 8},
        {"short repeat ignored", 5, 4, 18, 10, 4, 10, 4},
        {"once form cut", 6, 0, 8, 8, 4, 8, 4},
        {"repeat form cut", 2, 5, 12, -1, 0, 8, 8},
        {"repeat form cut to one", 3, 5, 7, -1, 0, 1, 10},
        {"counts 4 and 4", 4, 4, 16, -1, 0, -1, 0},
        {"counts 5 and 0", 5, 0, 10, 10, 4, 10, 4},
        {"counts 0 and 5", 0, 5, 10, 20, 4, 10, 4},
        {"ends where repeat begins", 5, 5, 10, -1, 0, -1, 0},
        {"ends inside once", 5, 5, 8, -1, 0, -1, 0},
        {"repeat announced beyond store", 0x400, 5, 2044, -1, 0, -1, 0},
        {"transmit count 2042", 1, 510, 1022, 2042, 4, 1020, 6},
        {"transmit count 2044", 0, 511, 1022, -1, 0, 1022, 4},
        {"whole store", 1022, 0, 2044, 2044, 4, 2044, 4},
        {"once announced beyond store", 0x7FF, 0, 2044, 2044, 4, 2044, 4},
        {"one word more than the store", 1022, 0, 2045, -1, 0, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = code(c.once, c.repeat, c.words);
        Parsed tx = run(parse_hextx, text);
        EXPECT_EQ(tx.valid, c.tx_count >= 0);
        if (tx.valid) {
            EXPECT_EQ(tx.start, c.tx_start);
            EXPECT_EQ(static_cast<int>(tx.dur.size()), c.tx_count);
        }
        Parsed hex = run(parse_hex, text);
        EXPECT_EQ(hex.valid, c.hex_count >= 0);
        if (hex.valid) {
            EXPECT_EQ(hex.start, c.hex_start);
            ASSERT_EQ(static_cast<int>(hex.dur.size()), c.hex_count);
            // The selected words, doubled: word k of the body is k + 1.
            const int body_first = c.hex_start - 4 + 1;
            EXPECT_EQ(hex.dur, doubled(body_first, body_first + c.hex_count - 1));
        }
    }
}

// One word at the first duration position of a once-only code.
TEST(Pronto, WordValuesAreReadLikeHexScanAndClamped) {
    const struct {
        const char *text;
        int value;
    } cases[] = {
        {"0000", 0},
        {"07FF", 2047},
        {"0800", 2048},
        {"1000", 2048},
        {"7FFFFFFF", 2048},
        {"80000000", 0},  // negative as a signed 32-bit number
        {"FFFFFFFF", 0},
        {"-5", 0},
        {"+5", 5},
        {"-FFFFFFFF", 1},  // negation wraps in 32 bits, as the C library's scan does
        {"0X1f", 31},
        {"0x1F", 31},
        {"1FFFFFFFF", 2048},  // wider than 32 bits saturates instead of wrapping
        {"123456789ABCDEF0123456789", 2048},
        {"-123456789ABCDEF", 0},
        {"\t\r\n  7", 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = "0000 006D 0006 0000 " + std::string(c.text);
        for (int i = 0; i < 11; ++i) text += " 0001";
        Parsed p = run(parse_hex, text);
        ASSERT_TRUE(p.valid);
        ASSERT_EQ(p.dur.size(), 12u);
        EXPECT_EQ(p.dur[0], 2 * c.value);
    }
}

TEST(Pronto, FrequencyWord) {
    EXPECT_FALSE(run(parse_hextx, code(6, 0, 12, 0x0A)).valid);
    EXPECT_FALSE(run(parse_hex, code(6, 0, 12, 0x0A)).valid);
    EXPECT_TRUE(run(parse_hextx, code(6, 0, 12, 0x0B)).valid);
    Parsed p = run(parse_hextx, code(6, 0, 12, 0x3000));  // clamped to 2048
    ASSERT_TRUE(p.valid);
    EXPECT_EQ(fmt_g(p.per), "0.000246784");
}

TEST(Pronto, ScanStopsAtFirstNonWord) {
    const std::string head = code(6, 0, 8);  // announces 12 durations, holds 8
    const struct {
        const char *name;
        std::string text;
        int count;  // -1: not valid
    } cases[] = {
        {"following command", head + "\rQSIRPULSE000 " + code(6, 0, 12), 8},
        {"comma", head + ", 0001 0002 0003 0004", 8},
        {"sign and blank", head + " - 0001 0002 0003 0004", 8},
        {"sign at end", head + " -", 8},
        {"lone 0x then letter", head + " 0xg 0001 0002 0003", 9},
        {"lone 0x then blank", head + " 0x 0001 0002 0003", 12},
        {"ten words", "0000 006D 0006 0000 0001 0002 0003 0004 0005 0006", -1},
        {"format word not 0", "0100" + code(6, 0, 12).substr(4), -1},
        {"empty", "", -1},
        {"underscores", "0000_006D_0006_0000_0001_0002_0003_0004_0005_0006_0007", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (Reader r : {parse_hextx, parse_hex}) {
            Parsed p = run(r, c.text);
            EXPECT_EQ(p.valid, c.count >= 0);
            if (p.valid) {
                EXPECT_EQ(static_cast<int>(p.dur.size()), c.count);
            }
        }
    }
    Parsed p = run(parse_hex, head + " 0xg 0001");
    ASSERT_TRUE(p.valid);
    EXPECT_EQ(p.dur.back(), 0);
    int count = 0, sum = 0;
    float per = 0;
    std::vector<int> store(PRONTO_STORE);
    EXPECT_EQ(parse_hex(nullptr, &per, store.data(), &count, &sum), nullptr);
}

TEST(Pronto, SumIsClampedAndInvalidLeavesItAlone) {
    auto filled = [](int once, int value) {
        std::string s = "0000 006D " + word(once) + " 0000";
        for (int i = 0; i < 2 * once; ++i) s += " " + word(value);
        return s;
    };
    const struct {
        const char *name;
        std::string text;
        int sum0, sum;
    } cases[] = {
        {"small total", filled(6, 1), 0, 256},
        {"in range", filled(6, 0x800), 0, 12 * 4096},
        {"added to caller's value", filled(6, 0x800), 100, 12 * 4096 + 100},
        {"large total", filled(8, 0x800), 0, 64000},
        {"not valid", filled(4, 1), 77, 77},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (Reader r : {parse_hextx, parse_hex}) EXPECT_EQ(run(r, c.text, c.sum0).sum, c.sum);
    }
}

TEST(TimingList, ReadAsTheTransmitEngineReadsIt) {
    const struct {
        const char *text;
        std::vector<int> values;
        int sum;
    } cases[] = {
        {"342,171,21,64", {342, 171, 21, 64}, 598},
        {"342,171,21,64\r1,2", {342, 171, 21, 64}, 598},
        {" 10, -20,+30", {10, 0, 30}, 40},
        {"10 ,20", {10}, 10},
        {"3000,5,", {2048, 5}, 2053},
        {"", {}, 0},
        {"x,1", {}, 0},
    };
    for (const auto &c : cases) {
        std::array<int, PRONTO_STORE> store{};
        int sum = 0;
        const int n = read_timing_list(c.text, store.data(), &sum);
        EXPECT_EQ(std::vector<int>(store.begin(), store.begin() + n), c.values) << c.text;
        EXPECT_EQ(sum, c.sum) << c.text;
    }

    // More values than the store holds: all are counted and summed, 2048 kept.
    std::string many;
    for (int i = 0; i < 2100; ++i) many += i ? ",2" : "2";
    std::array<int, PRONTO_STORE + 1> store{};
    store[PRONTO_STORE] = -7;
    int sum = 0;
    EXPECT_EQ(read_timing_list(many.c_str(), store.data(), &sum), 2100);
    EXPECT_EQ(sum, 4200);
    EXPECT_EQ(store[PRONTO_STORE - 1], 2);
    EXPECT_EQ(store[PRONTO_STORE], -7);
}

// A sendir line read whole into the model is held to digits alone, where the
// transmit engine takes more and sends what it can: the same value reader,
// two acceptances. Each row: one timing as written, what the engine keeps of
// it, and the periods the model reads (-1: refused).
TEST(TimingList, SendirLinesAreReadStricterThanTheEngine) {
    const struct {
        const char *timing;
        int engine;
        long model;
    } cases[] = {
        {"24", 24, 24},  {"0024", 24, 24},    {"2048", 2048, 2048}, {"3000", 2048, 3000},
        {" 24", 24, -1}, {"+24", 24, -1},     {"24x", 24, -1},      {"0", 0, -1},
        {"-24", 0, -1},  {"65536", 2048, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.timing);
        std::array<int, PRONTO_STORE> store{};
        int sum = 0;
        ASSERT_EQ(read_timing_list((std::string("10,") + c.timing).c_str(), store.data(), &sum), 2);
        EXPECT_EQ(store[1], c.engine);

        ir_code_t code;
        std::string err;
        const int rc =
            ir_from_sendir(std::string("sendir,1:1,1,1000000,1,1,10,") + c.timing, &code, &err);
        ASSERT_EQ(rc, c.model < 0 ? -1 : 0) << err;
        // One period of a 1 MHz carrier is one microsecond.
        if (c.model >= 0) {
            EXPECT_EQ(code.repeat.at(1), c.model);
        }
    }
}

}  // namespace
