// Learning from several presses on arbitrary frame sets. The first byte sets
// the number of presses (2 to 5) and how they are made: 0, each press random
// frames; 1, one random press that every press repeats with its own jitter
// and number of repeat frames; 2, a protocol's code rendered from the next
// bytes' parameters, jittered by up to 10 % in each press, with the toggle
// bit taken from a byte per press. Checked: every valid set is analysed; the
// score and each press's score are 0..100; the saved code has even sequences
// of durations in range and reads back from its Pronto text; a decoded
// result is a rendered code that decodes to itself, an undecoded one is
// saved at the default carrier; a jittered protocol code, its marks
// stretched by up to 150 us, always decodes; frames marked as cut (any index)
// are taken; every odd press has its note; a guess between protocols is not
// scored as sure.
#include "codes/learn.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "codes/ircode.h"
#include "codes/irp.h"
#include "fuzz_support.h"

namespace {

constexpr int STEP_US = 8;
constexpr int FRAMES_MAX = 8;
constexpr int PAIRS_MAX = 8;
constexpr int REPEATS_MAX = 4;

struct bytes_t {
    const uint8_t *p;
    size_t n;
    size_t i = 0;
    int next() { return i < n ? p[i++] : 0; }
    int duration() { return ((next() << 8) | next()) * STEP_US + 1; }
    // A factor of 1 - range .. 1 + range.
    double jitter(double range) { return 1 - range + 2 * range * next() / 255.0; }
};

std::vector<std::vector<int>> random_frames(bytes_t *b) {
    std::vector<std::vector<int>> frames(static_cast<size_t>(1 + b->next() % FRAMES_MAX));
    for (auto &f : frames) {
        const int pairs = 1 + b->next() % PAIRS_MAX;
        for (int k = 0; k < 2 * pairs; ++k) f.push_back(b->duration());
    }
    return frames;
}

// A press of the durations, each off by up to range; false when the press
// has more frames than one may (a refusal the analysis's own tests cover).
bool jittered(const std::vector<int> &seq, double range, bytes_t *b,
              std::vector<learn_press_t> *out) {
    ir_code_t code;
    for (int d : seq) {
        const int j = static_cast<int>(d * b->jitter(range));
        code.intro.push_back(j < 1 ? 1 : j);
    }
    learn_press_t p;
    std::string err;
    if (learn_add_code(&p, code, &err) != 0) return false;
    out->push_back(std::move(p));
    return true;
}

// A press of the protocol's code: its first frame and some repeat frames.
bool protocol_presses(bytes_t *b, size_t count, std::vector<learn_press_t> *out) {
    const std::vector<irp_info_t> protos = irp_protocols();
    const irp_info_t &info = protos[static_cast<size_t>(b->next()) % protos.size()];
    irp_args_t a;
    a.d = b->next();
    a.s = b->next();
    a.f = b->next();
    for (size_t k = 0; k < count; ++k) {
        irp_args_t mine = a;
        mine.t = b->next() & 1;
        ir_code_t code;
        std::string err;
        bool has_s = false, has_t = false;
        for (const irp_param_t &p : info.params) {
            has_s = has_s || p.name == 'S';
            has_t = has_t || p.name == 'T';
        }
        if (!has_s) mine.s = -1;
        if (!has_t) mine.t = -1;
        if (irp_render(info.name, mine, &code, &err) != 0) return false;
        std::vector<int> seq = code.intro.empty() ? code.repeat : code.intro;
        const int repeats = b->next() % REPEATS_MAX;
        for (int r = 0; r < repeats; ++r)
            seq.insert(seq.end(), code.repeat.begin(), code.repeat.end());
        // A demodulating receiver's stretch of every mark, up to 150 us.
        const int bias = b->next() * 150 / 255;
        for (size_t i = 0; i < seq.size(); ++i)
            seq[i] = std::max(1, seq[i] + (i % 2 ? -bias : bias));
        if (!jittered(seq, 0.10, b, out)) fuzz_fail("a protocol's press refused");
    }
    return true;
}

void check_code(const ir_code_t &c) {
    if (c.intro.empty() && c.repeat.empty()) fuzz_fail("nothing saved");
    for (const auto *seq : {&c.intro, &c.repeat}) {
        if (seq->size() % 2 != 0) fuzz_fail("odd sequence saved");
        for (int d : *seq)
            if (d < 1 || d > IR_DURATION_MAX) fuzz_fail("saved duration out of range");
    }
    ir_code_t back;
    std::string err;
    if (ir_from_pronto(ir_to_pronto(c), &back, &err) != 0)
        fuzz_fail("saved Pronto does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bytes_t b{data, size};
    const int head = b.next();
    const size_t count = static_cast<size_t>(LEARN_PRESSES_MIN + head % 4);
    const int mode = (head >> 2) % 3;
    std::vector<learn_press_t> presses;
    if (mode == 0) {
        for (size_t k = 0; k < count; ++k) {
            // Frames the receiving path cut short, any of them (or none that exist).
            std::vector<int> cut;
            for (int c = b.next() % 3; c > 0; --c) cut.push_back(b.next() % (FRAMES_MAX + 2) - 1);
            presses.push_back({random_frames(&b), -1, cut});
        }
    } else if (mode == 1) {
        const std::vector<std::vector<int>> base = random_frames(&b);
        for (size_t k = 0; k < count; ++k) {
            std::vector<int> seq;
            for (const auto &f : base) seq.insert(seq.end(), f.begin(), f.end());
            const int repeats = b.next() % REPEATS_MAX;
            for (int r = 0; r < repeats; ++r)
                seq.insert(seq.end(), base.back().begin(), base.back().end());
            if (!jittered(seq, 0.15, &b, &presses)) return 0;
        }
    } else if (!protocol_presses(&b, count, &presses)) {
        return 0;
    }
    learn_result_t r;
    std::string err;
    if (learn_analyse(presses, &r, &err) != 0) fuzz_fail("a valid set of presses refused");
    if (r.score < 0 || r.score > 100 || r.press_score.size() != count) fuzz_fail("bad score");
    for (int s : r.press_score)
        if (s < 0 || s > 100) fuzz_fail("bad press score");
    if (r.press_note.size() != count || r.press_decoded.size() != count)
        fuzz_fail("press notes not one a press");
    for (int i : r.odd_presses)
        if (i < 0 || static_cast<size_t>(i) >= count ||
            r.press_note[static_cast<size_t>(i)].empty())
            fuzz_fail("odd press without its note");
    if (!r.also.empty() && r.score >= LEARN_SCORE_SURE) fuzz_fail("a guess scored as sure");
    check_code(r.saved);
    check_code(r.captured);
    if (r.decoded) {
        if (r.carrier_assumed || r.saved.protocol.empty()) fuzz_fail("decoded without a protocol");
        ir_code_t again = r.saved;
        again.protocol.clear();
        irp_fit_t fit;
        if (irp_decode_capture(&again, &fit) != 0 || irp_describe(again) != irp_describe(r.saved))
            fuzz_fail("saved code does not decode to itself");
        if (r.saved.t > 0) fuzz_fail("toggle code saved with T=1");
    } else {
        if (!r.carrier_assumed || r.saved.freq_hz != LEARN_DEFAULT_FREQ_HZ)
            fuzz_fail("undecoded code not at the default carrier");
        if (mode == 2) fuzz_fail("a protocol's code jittered by 10 % did not decode");
    }
    return 0;
}
