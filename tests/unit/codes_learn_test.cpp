// Learning from several presses: frames as a receiver gives them (every
// duration off by up to 15 %, presses with more or fewer repeats, a last
// frame cut short, a press of another button, toggle pairs) must give the
// code rendered from the protocol, and a score that tells a good set from a
// bad one.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "codes/ircode.h"
#include "codes/irp.h"
#include "codes/learn.h"

namespace {

constexpr double JITTER = 0.15;
constexpr int SEEDS = 20;

ir_code_t render(const std::string &proto, irp_args_t a) {
    ir_code_t c;
    std::string err;
    EXPECT_EQ(irp_render(proto, a, &c, &err), 0) << proto << ": " << err;
    return c;
}

// One press as received: the intro (or the first repeat frame when there is
// no intro), then `repeats` repeat frames, every duration jittered; `cut`
// durations are taken off the end (a capture that stopped inside a frame).
// A demodulating receiver also stretches every mark and shortens every space
// by `bias` us.
learn_press_t press(const ir_code_t &code, int repeats, std::mt19937 *rng, size_t cut = 0,
                    int bias = 0, double jitter = JITTER) {
    std::vector<int> seq = code.intro.empty() ? code.repeat : code.intro;
    for (int k = 0; k < repeats; ++k) seq.insert(seq.end(), code.repeat.begin(), code.repeat.end());
    std::uniform_real_distribution<double> j(1 - jitter, 1 + jitter);
    for (size_t i = 0; i < seq.size(); ++i)
        seq[i] = std::max(1, static_cast<int>((seq[i] + (i % 2 ? -bias : bias)) * j(*rng)));
    seq.resize(seq.size() - cut);
    ir_code_t captured;
    captured.intro = seq;
    learn_press_t p;
    std::string err;
    EXPECT_EQ(learn_add_code(&p, captured, &err), 0) << err;
    return p;
}

learn_result_t analyse(const std::vector<learn_press_t> &presses) {
    learn_result_t r;
    std::string err;
    EXPECT_EQ(learn_analyse(presses, &r, &err), 0) << err;
    return r;
}

struct learn_case_t {
    const char *proto;
    irp_args_t args;        // t: -1 for a protocol without a toggle bit
    std::vector<int> reps;  // repeat frames of each press
    bool toggles;           // presses alternate T=1, T=0, ...
    size_t cut_last;        // durations cut off the last press
};

const std::vector<learn_case_t> CASES = {
    // Held for different times, one press a single frame and one cut short.
    {"NEC1", {4, -1, 8, -1}, {0, 3, 1, 2}, false, 2},
    {"NECx1", {7, 7, 30, -1}, {1, 2, 2}, false, 0},
    {"Sony12", {1, -1, 21, -1}, {2, 3, 2, 4}, false, 6},
    {"JVC", {3, -1, 77, -1}, {1, 2, 3}, false, 0},
    {"Denon", {2, -1, 130, -1}, {1, 0, 1}, false, 0},
    {"Panasonic", {160, 0, 62, -1}, {1, 2}, false, 0},
    {"RC5", {5, -1, 12, 0}, {1, 2, 1, 3}, true, 4},
    {"RC5", {0, -1, 1, 0}, {1, 1}, true, 0},
    {"RC6", {4, -1, 200, 0}, {2, 1, 1, 2}, true, 0},
    {"MCE", {4, 12, 13, 0}, {1, 2}, true, 0},
};

TEST(Learn, SavesTheRenderedCodeOfJitteredPresses) {
    for (const learn_case_t &c : CASES) {
        irp_args_t clean = c.args;
        const ir_code_t want = render(c.proto, clean);
        for (int seed = 0; seed < SEEDS; ++seed) {
            SCOPED_TRACE(std::string(c.proto) + " seed " + std::to_string(seed));
            std::mt19937 rng(static_cast<unsigned>(seed));
            std::vector<learn_press_t> presses;
            for (size_t i = 0; i < c.reps.size(); ++i) {
                irp_args_t a = c.args;
                if (c.toggles) a.t = i % 2 == 0 ? 1 : 0;
                const size_t cut = i + 1 == c.reps.size() ? c.cut_last : 0;
                presses.push_back(press(render(c.proto, a), c.reps[i], &rng, cut));
            }
            const learn_result_t r = analyse(presses);
            ASSERT_TRUE(r.decoded) << r.press_decoded[0];
            EXPECT_EQ(r.saved.intro, want.intro);
            EXPECT_EQ(r.saved.repeat, want.repeat);
            EXPECT_EQ(r.saved.freq_hz, want.freq_hz);
            EXPECT_EQ(irp_describe(r.saved), irp_describe(want));
            EXPECT_FALSE(r.carrier_assumed);
            EXPECT_EQ(r.captured.freq_hz, want.freq_hz);
            EXPECT_EQ(r.toggle_pair, c.toggles);
            EXPECT_GE(r.score, 70);
            ASSERT_EQ(r.press_score.size(), c.reps.size());
            for (int s : r.press_score) EXPECT_GE(s, 50);
        }
    }
}

// A receiver's bias, the same for every press or different for each (presses
// learned on two receivers), is taken off before the presses are compared and
// decoded, and reported.
TEST(Learn, ReceiverBiasIsTakenOffAndReported) {
    for (const learn_case_t &c : CASES) {
        const ir_code_t want = render(c.proto, c.args);
        for (int seed = 0; seed < 5; ++seed) {
            for (int bias : {100, 150, -1}) {  // -1: each press its own, 40..150
                SCOPED_TRACE(std::string(c.proto) + " bias " + std::to_string(bias) + " seed " +
                             std::to_string(seed));
                std::mt19937 rng(static_cast<unsigned>(seed));
                std::vector<learn_press_t> presses;
                for (size_t i = 0; i < c.reps.size(); ++i) {
                    irp_args_t a = c.args;
                    if (c.toggles) a.t = i % 2 == 0 ? 1 : 0;
                    const int b = bias >= 0 ? bias : 40 + static_cast<int>(rng() % 111);
                    presses.push_back(press(render(c.proto, a), c.reps[i], &rng, 0, b, 0.1));
                }
                const learn_result_t r = analyse(presses);
                ASSERT_TRUE(r.decoded) << r.press_decoded[0];
                EXPECT_EQ(irp_describe(r.saved), irp_describe(want));
                EXPECT_EQ(r.saved.intro, want.intro);
                if (bias >= 0) {
                    EXPECT_NEAR(r.bias_us, bias, 30);
                }
                EXPECT_GE(r.score, 70);
                EXPECT_TRUE(r.notes.empty()) << r.notes[0];
            }
        }
    }
}

// How remotes repeat: a repeat frame that comes once in each press, frames
// closer together than the usual cut (RCA's 7.4 ms, a whole press one frame),
// the whole frame repeated (NEC2) or a short one (NEC1), quick taps with no
// repeat at all, and a capture that stops 20 ms after the last mark.
TEST(Learn, RepeatForms) {
    const struct {
        const char *proto;
        irp_args_t args;
        std::vector<int> reps;
        int end_gap;                    // the capture's last space; 0: as rendered
        const char *named;              // what is saved
        std::vector<std::string> also;  // what the presses fit as well
    } cases[] = {
        {"NECx1", {7, 7, 30, -1}, {1, 1, 1}, 0, "NECx1 D=7 S=7 F=30", {}},
        {"NECx1", {7, 7, 30, -1}, {0, 0, 0}, 0, "NECx2 D=7 S=7 F=30", {"NECx1"}},
        {"RCA", {5, -1, 40, -1}, {0, 3, 1, 2}, 0, "RCA D=5 F=40", {}},
        {"NEC1", {4, -1, 8, -1}, {0, 0, 0}, 20000, "NEC1 D=4 S=251 F=8", {"NEC2"}},
        {"NEC1", {4, -1, 8, -1}, {2, 0, 1}, 0, "NEC1 D=4 S=251 F=8", {}},
        {"NEC2", {4, -1, 8, -1}, {1, 3, 2}, 0, "NEC2 D=4 S=251 F=8", {}},
        {"Denon", {2, -1, 130, -1}, {0, 0}, 20000, "Denon D=2 F=130", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.named);
        std::mt19937 rng(3);
        std::vector<learn_press_t> presses;
        for (int reps : c.reps) {
            presses.push_back(press(render(c.proto, c.args), reps, &rng));
            if (c.end_gap > 0) presses.back().frames.back().back() = c.end_gap;
        }
        const learn_result_t r = analyse(presses);
        EXPECT_EQ(irp_describe(r.saved), c.named);
        EXPECT_EQ(r.also, c.also);
        // A guess between two protocols is not scored as sure.
        if (c.also.empty()) {
            EXPECT_GE(r.score, 80);
        } else {
            EXPECT_LT(r.score, LEARN_SCORE_SURE);
            ASSERT_EQ(r.notes.size(), 1u);
            EXPECT_NE(r.notes[0].find(c.also[0]), std::string::npos) << r.notes[0];
        }
    }
    // RCA presses held for different times agree once cut at their own gap:
    // the press of another button, first in the set, no longer wins a tie.
    std::mt19937 rng(4);
    const learn_result_t r = analyse({press(render("RCA", {5, -1, 41, -1}), 2, &rng),
                                      press(render("RCA", {5, -1, 40, -1}), 1, &rng),
                                      press(render("RCA", {5, -1, 40, -1}), 3, &rng)});
    EXPECT_EQ(irp_describe(r.saved), "RCA D=5 F=40");
    EXPECT_EQ(r.odd_presses, std::vector<int>{0});
}

TEST(Learn, OnePressOfAnotherButtonIsNamedAndLeftOut) {
    const ir_code_t power = render("NEC1", {4, -1, 8, -1});
    const ir_code_t other = render("NEC1", {4, -1, 9, -1});
    const ir_code_t sony = render("Sony12", {1, -1, 21, -1});
    int lowest_good = 100;
    int highest_bad = 0;
    for (int seed = 0; seed < SEEDS; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(static_cast<unsigned>(seed));
        std::vector<learn_press_t> good;
        for (int reps : {1, 2, 0, 3}) good.push_back(press(power, reps, &rng));
        const learn_result_t g = analyse(good);
        lowest_good = std::min(lowest_good, g.score);
        for (const ir_code_t *wrong : {&other, &sony}) {
            std::vector<learn_press_t> bad = good;
            bad[seed % 4] = press(*wrong, 1, &rng);
            const learn_result_t b = analyse(bad);
            // The other press is not averaged in: the saved code is still POWER.
            EXPECT_EQ(irp_describe(b.saved), "NEC1 D=4 S=251 F=8");
            EXPECT_EQ(b.saved.intro, power.intro);
            const size_t odd = static_cast<size_t>(seed % 4);
            EXPECT_EQ(b.press_score[odd], 0);
            EXPECT_EQ(b.odd_presses, std::vector<int>{static_cast<int>(odd)});
            EXPECT_EQ(b.press_note[odd], "press " + std::to_string(odd + 1) +
                                             " is another button: " + irp_describe(*wrong));
            EXPECT_EQ(b.notes, std::vector<std::string>{b.press_note[odd]});
            highest_bad = std::max(highest_bad, b.score);
        }
    }
    EXPECT_GE(lowest_good, 75);
    EXPECT_LE(highest_bad, 70);
}

TEST(Learn, AveragesAnUnknownCodeAndKeepsItsIntroAndRepeat) {
    // No protocol: a three-pair intro frame, then a two-pair repeat frame.
    const std::vector<int> intro = {3000, 1000, 500, 1500, 500, 20000};
    const std::vector<int> rep = {3000, 3000, 1000, 30000};
    ir_code_t code;
    code.intro = intro;
    code.repeat = rep;
    std::mt19937 rng(7);
    std::vector<learn_press_t> presses;
    for (int reps : {2, 3, 4, 2, 3}) presses.push_back(press(code, reps, &rng));
    // One duration of one press far off: a glitch the median leaves out.
    presses[1].frames[0][2] = 5000;
    const learn_result_t r = analyse(presses);
    EXPECT_FALSE(r.decoded);
    EXPECT_TRUE(r.carrier_assumed);
    EXPECT_EQ(r.saved.freq_hz, LEARN_DEFAULT_FREQ_HZ);
    EXPECT_EQ(r.saved.protocol, "");
    ASSERT_EQ(r.saved.intro.size(), intro.size());
    ASSERT_EQ(r.saved.repeat.size(), rep.size());
    // Averages of five to fourteen draws of +-15 %: within 10 % of the truth.
    for (size_t i = 0; i < intro.size(); ++i)
        EXPECT_NEAR(r.saved.intro[i], intro[i], intro[i] / 10);
    for (size_t i = 0; i < rep.size(); ++i) EXPECT_NEAR(r.saved.repeat[i], rep[i], rep[i] / 10);
    EXPECT_EQ(r.press_decoded[0], "unknown");
}

TEST(Learn, ProntoRepeatPartNamesTheRepeatWhenThePressesShowNone) {
    // One frame in the intro and one in the repeat part: the press shows no
    // cycle of its own, so the code's division is kept.
    ir_code_t code;
    code.intro = {3000, 1000, 500, 20000};
    code.repeat = {1000, 1000, 1000, 30000};
    learn_press_t p;
    std::string err;
    ASSERT_EQ(learn_add_code(&p, code, &err), 0);
    ASSERT_EQ(p.frames.size(), 2u);
    EXPECT_EQ(p.repeat_from, 1);
    const learn_result_t r = analyse({p, p});
    EXPECT_EQ(r.saved.intro, code.intro);
    EXPECT_EQ(r.saved.repeat, code.repeat);
    EXPECT_EQ(r.score, 100);
}

TEST(Learn, RefusesWhatCannotBeRead) {
    learn_press_t one;
    one.frames = {{9000, 4500, 560, 40000}};
    learn_press_t odd;
    odd.frames = {{9000, 4500, 560}};
    learn_press_t zero;
    zero.frames = {{9000, 0}};
    learn_press_t none;
    struct {
        std::vector<learn_press_t> presses;
        const char *why;
    } cases[] = {
        {{one}, "give 2 to 5 presses, not 1"},
        {{one, one, one, one, one, one}, "give 2 to 5 presses, not 6"},
        {{one, none}, "press 2 has no frames"},
        {{odd, one}, "press 1 has a frame that is not mark and space pairs"},
        {{one, zero}, "press 2 has a duration out of range"},
    };
    for (const auto &c : cases) {
        learn_result_t r;
        std::string err;
        EXPECT_EQ(learn_analyse(c.presses, &r, &err), -1);
        EXPECT_EQ(err, c.why);
    }
    learn_press_t many;
    ir_code_t code;
    for (int i = 0; i <= LEARN_FRAMES_MAX; ++i) code.intro.insert(code.intro.end(), {500, 20000});
    std::string err;
    EXPECT_EQ(learn_add_code(&many, code, &err), -1);
    EXPECT_EQ(err, "more than 64 frames in one press");
    EXPECT_TRUE(many.frames.empty());
}

}  // namespace
