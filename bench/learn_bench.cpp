// Learning bench: synthetic presses of every protocol, degraded as receivers
// and remotes degrade them, learned as the console learns them, and the share
// of sets saved as the code they were made from.
//
//   build/bench/learn_bench [--sets N] [--seed S] [--show-false]
//
// Each set is three to five presses of one code with random parameters; each
// press is the code's first frame and zero to four repeat frames (more where a
// condition says so). A set is correct when the saved code has the protocol
// and parameters it was made from (the toggle aside: a toggle code is saved
// with T=0), or when the protocol named differs from it only in a repeat
// frame the presses do not show, the true one is reported beside it and the
// score stays below the warning line. A false decode is a set saved as
// another code with a score of LEARN_SCORE_SURE or more.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codes/ircode.h"
#include "codes/irp.h"
#include "codes/learn.h"

namespace {

struct condition_t {
    const char *name;
    double jitter = 0;   // every duration times 1 +- this
    int bias_lo = 0;     // every mark longer, every space shorter by
    int bias_hi = 0;     //   a bias drawn per press from lo..hi
    int repeats_lo = 0;  // repeat frames a press
    int repeats_hi = 4;
    bool toggles = false;   // presses alternate the toggle bit
    bool wrong = false;     // one press is of another button
    bool quick = false;     // the capture stops 20 ms after the last mark
    bool cut_last = false;  // the last press stops inside a frame
};

const condition_t CONDITIONS[] = {
    {"clean"},
    {"jitter20", 0.20},
    {"bias100", 0.10, 100, 100},
    {"bias150", 0.10, 150, 150},
    {"b150j20", 0.20, 150, 150},
    {"mixed", 0.10, 40, 150},
    {"repeat1", 0.10, 0, 0, 1, 1},
    {"quick", 0.10, 0, 0, 0, 0, false, false, true},
    {"toggles", 0.10, 0, 0, 0, 4, true},
    {"cutlast", 0.10, 0, 0, 1, 4, false, false, false, true},
    {"wrong", 0.10, 0, 0, 0, 4, false, true},
};
constexpr size_t NCOND = sizeof CONDITIONS / sizeof CONDITIONS[0];
constexpr int QUICK_GAP_US = 20000;

double analyse_seconds = 0;  // spent in learn_analyse, all sets
bool show_false = false;     // --show-false: print each false decode scored as sure

struct tally_t {
    int sets = 0;
    int correct = 0;
    int false_sure = 0;  // saved as another code with a sure score
    int flagged = 0;     // sets with a wrong press whose odd press was named
};

irp_args_t random_args(const irp_info_t &p, std::mt19937 *rng) {
    irp_args_t a;
    for (const irp_param_t &ps : p.params) {
        const int v = static_cast<int>((*rng)() % static_cast<unsigned>(ps.max + 1));
        (ps.name == 'D' ? a.d : ps.name == 'S' ? a.s : ps.name == 'F' ? a.f : a.t) = v;
    }
    return a;
}

bool has_toggle(const irp_info_t &p) {
    return std::any_of(p.params.begin(), p.params.end(),
                       [](const irp_param_t &ps) { return ps.name == 'T'; });
}

ir_code_t render(const char *proto, const irp_args_t &a) {
    ir_code_t c;
    std::string err;
    if (irp_render(proto, a, &c, &err) != 0) {
        (void)std::fprintf(stderr, "render %s: %s\n", proto, err.c_str());
        std::exit(1);
    }
    return c;
}

learn_press_t make_press(const ir_code_t &code, const condition_t &c, bool last,
                         std::mt19937 *rng) {
    std::vector<int> seq = code.intro.empty() ? code.repeat : code.intro;
    const int reps =
        c.repeats_lo +
        static_cast<int>((*rng)() % static_cast<unsigned>(c.repeats_hi - c.repeats_lo + 1));
    for (int k = 0; k < reps; ++k) seq.insert(seq.end(), code.repeat.begin(), code.repeat.end());
    if (c.quick) seq.back() = QUICK_GAP_US;
    std::uniform_int_distribution<int> bias_d(c.bias_lo, c.bias_hi);
    const int bias = bias_d(*rng);
    std::uniform_real_distribution<double> jit(1 - c.jitter, 1 + c.jitter);
    for (size_t i = 0; i < seq.size(); ++i) {
        const double d = (seq[i] + (i % 2 == 0 ? bias : -bias)) * jit(*rng);
        seq[i] = std::clamp(static_cast<int>(d), 1, IR_DURATION_MAX);
    }
    if (c.cut_last && last) seq.resize(seq.size() - 2 * (1 + (*rng)() % 4));
    ir_code_t captured;
    captured.intro = std::move(seq);
    learn_press_t p;
    std::string err;
    if (learn_add_code(&p, captured, &err) != 0) {
        (void)std::fprintf(stderr, "press: %s\n", err.c_str());
        std::exit(1);
    }
    return p;
}

bool same_code(const ir_code_t &a, const ir_code_t &b) {
    return a.protocol == b.protocol && a.d == b.d && a.s == b.s && a.f == b.f;
}

void run_set(const irp_info_t &p, const condition_t &c, std::mt19937 *rng, tally_t *t) {
    irp_args_t args = random_args(p, rng);
    if (args.t >= 0) args.t = 0;
    const int n = 3 + static_cast<int>((*rng)() % 3);
    const int wrong_at = c.wrong ? static_cast<int>((*rng)() % static_cast<unsigned>(n)) : -1;
    std::vector<learn_press_t> presses;
    for (int i = 0; i < n; ++i) {
        irp_args_t a = args;
        if (c.toggles && a.t >= 0) a.t = i % 2;
        if (i == wrong_at) {
            const int fmax =
                std::find_if(p.params.begin(), p.params.end(), [](const irp_param_t &ps) {
                    return ps.name == 'F';
                })->max;
            a.f = (a.f + 1 + static_cast<int>((*rng)() % 7)) % (fmax + 1);
        }
        presses.push_back(make_press(render(p.name, a), c, i + 1 == n, rng));
    }
    learn_result_t r;
    std::string err;
    ++t->sets;
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = learn_analyse(presses, &r, &err);
    analyse_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0) return;
    ir_code_t want = render(p.name, args);
    // Samsung32 sends what NECx2 decodes; the clean code decoded as a
    // capture gives the name learning should save.
    ir_code_t as_decoded = want;
    as_decoded.protocol.clear();
    irp_fit_t fit;
    irp_decode_capture(&as_decoded, &fit);
    const bool right = r.decoded && same_code(r.saved, as_decoded);
    const bool told =
        r.decoded && r.score < LEARN_SCORE_SURE &&
        std::find(r.also.begin(), r.also.end(), as_decoded.protocol) != r.also.end() &&
        r.saved.d == as_decoded.d && r.saved.f == as_decoded.f;
    if (right || told) ++t->correct;
    if (r.decoded && !right && !told && r.score >= LEARN_SCORE_SURE) {
        ++t->false_sure;
        if (show_false)
            (void)std::printf("false: %s %s saved as %s, score %d\n", c.name,
                              irp_describe(as_decoded).c_str(), irp_describe(r.saved).c_str(),
                              r.score);
    }
    if (wrong_at >= 0 &&
        std::find(r.odd_presses.begin(), r.odd_presses.end(), wrong_at) != r.odd_presses.end())
        ++t->flagged;
}

}  // namespace

int main(int argc, char **argv) {
    int sets = 200;
    unsigned seed = 1;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--show-false") == 0) show_false = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--sets") == 0) sets = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--seed") == 0)
            seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    }
    if (sets < 1) {
        (void)std::fprintf(stderr, "usage: learn_bench [--sets N] [--seed S]\n");
        return 2;
    }
    std::mt19937 rng(seed);
    std::vector<tally_t> total(NCOND);
    (void)std::printf("%% correct of %d sets a cell\n%-10s", sets, "protocol");
    for (const condition_t &c : CONDITIONS) (void)std::printf(" %8s", c.name);
    (void)std::printf("\n");
    for (const irp_info_t &p : irp_protocols()) {
        (void)std::printf("%-10s", p.name);
        for (size_t k = 0; k < NCOND; ++k) {
            const condition_t &c = CONDITIONS[k];
            if (c.toggles && !has_toggle(p)) {
                (void)std::printf(" %8s", "-");
                continue;
            }
            tally_t t;
            for (int s = 0; s < sets; ++s) run_set(p, c, &rng, &t);
            (void)std::printf(" %8.1f", 100.0 * t.correct / t.sets);
            total[k].sets += t.sets;
            total[k].correct += t.correct;
            total[k].false_sure += t.false_sure;
            total[k].flagged += t.flagged;
        }
        (void)std::printf("\n");
    }
    (void)std::printf("%-10s", "all");
    for (const tally_t &t : total) (void)std::printf(" %8.1f", 100.0 * t.correct / t.sets);
    (void)std::printf("\n%-10s", "false>=60");
    for (const tally_t &t : total) (void)std::printf(" %8d", t.false_sure);
    (void)std::printf("\n%-10s", "flagged");
    for (size_t k = 0; k < NCOND; ++k)
        if (CONDITIONS[k].wrong)
            (void)std::printf(" %s: %.1f %% of sets name the wrong press", CONDITIONS[k].name,
                              100.0 * total[k].flagged / total[k].sets);
    int all_sets = 0;
    for (const tally_t &t : total) all_sets += t.sets;
    (void)std::printf("\nanalysis: %d sets in %.2f s, %.0f us a set\n", all_sets, analyse_seconds,
                      analyse_seconds * 1e6 / all_sets);
    return 0;
}
