// IR protocols as tables of steps, rendered and decoded by one engine.
//
// A protocol is written the way its published definition reads: a carrier, a
// time unit, the bit order, the two bit patterns in units (positive: mark,
// negative: space), and the frame as a list of steps (a duration in units, a
// field of bits, or an extent: the frame's total length, made up by its last
// space). Render walks the steps; decode walks the same steps against measured
// durations, trying both values of every bit that is not yet known and
// backing out of a guess as soon as a measured duration stops fitting.
#include "codes/irp.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>

namespace {

// A measured duration fits an expected one within this share of it or within
// TOLERANCE_US, whichever is larger: short durations are off by a roughly
// constant amount (a receiver's rise and fall times), long ones in proportion.
constexpr double TOLERANCE = 0.30;
constexpr double TOLERANCE_US = 100;
// A frame's last space ends it at this length even where the protocol's own
// gap is longer: a remote that repeats faster than the published period, or
// a capture that stopped listening soon after the last mark, still ends the
// frame (every protocol's spaces inside a frame are shorter).
constexpr double GAP_FLOOR_US = 10000;
// Biases tried are kept within this: beyond it a receiver would have merged
// the shortest spaces of every protocol.
constexpr double BIAS_MAX_US = 400;
constexpr int MAX_HALVES = 4;

struct pattern_t {
    int n;
    std::array<double, MAX_HALVES> h;
};

enum step_kind_t : char { DUR, BITS, EXTENT };

struct step_t {
    step_kind_t kind;
    double units = 0;     // DUR: signed units; EXTENT: total frame length in microseconds
    char field = 0;       // BITS: 'D', 'S', 'F', 'T', 'X' (a check), 'C' (constant)
    int width = 0;        // BITS: number of bits
    int shift = 0;        // BITS: lowest bit of the field sent
    bool invert = false;  // BITS: sent complemented
    bool alt = false;     // BITS: sent with the protocol's second pair of patterns
    uint32_t value = 0;   // BITS of 'C': the constant
};

step_t dur(double units) {
    return {DUR, units};
}
step_t extent(double us) {
    return {EXTENT, us};
}
step_t bits(char field, int width, int shift = 0, bool invert = false) {
    return {BITS, 0, field, width, shift, invert, false, 0};
}
step_t inv(char field, int width, int shift = 0) {
    return bits(field, width, shift, true);
}
step_t cnst(uint32_t value, int width) {
    return {BITS, 0, 'C', width, 0, false, false, value};
}
step_t alt_bits(char field, int width) {
    return {BITS, 0, field, width, 0, false, true, 0};
}

struct vals_t {
    std::array<uint32_t, 26> v{};
    std::array<uint32_t, 26> known{};
    uint32_t get(char f) const { return v[static_cast<size_t>(f - 'A')]; }
    void set(char f, uint32_t x) {
        v[static_cast<size_t>(f - 'A')] = x;
        known[static_cast<size_t>(f - 'A')] = ~0u;
    }
};

// Defaults that depend on D.
constexpr int DEF_NOT_D = -2;  // 255 - D
constexpr int DEF_D = -3;      // D

struct proto_t {
    const char *name;
    const char *alias;
    int freq;
    double unit;
    bool msb;
    pattern_t zero, one;
    pattern_t alt_zero, alt_one;
    std::vector<irp_param_t> params;
    std::vector<step_t> intro;  // empty: the frame is the repeat sequence alone
    std::vector<step_t> repeat;
    bool render_only = false;        // same signal as a protocol decoded under its own name
    bool repeat_must_match = false;  // told apart from a sibling only by its repeat
    bool (*accept)(const vals_t &) = nullptr;
    void (*derive)(vals_t *) = nullptr;
    // Frames a device expects of one press: rendered as the intro, so that a
    // single send carries them all (the repeat part stays one frame).
    int frames_per_send = 1;
};

const pattern_t PD_ZERO{2, {1, -1}};  // pulse distance, the NEC family's bits
const pattern_t PD_ONE{2, {1, -3}};
const pattern_t NONE{0, {}};
// Sony devices act on a code only after seeing it three times.
constexpr int SONY_FRAMES_PER_SEND = 3;

bool panasonic_ok(const vals_t &v) {
    return v.get('X') == ((v.get('D') ^ v.get('S') ^ v.get('F')) & 0xFF);
}
void panasonic_derive(vals_t *v) {
    v->set('X', (v->get('D') ^ v->get('S') ^ v->get('F')) & 0xFF);
}

const std::vector<proto_t> &table() {
    // NEC1: {38.4k,564}<1,-1|1,-3>(16,-8,D:8,S:8,F:8,~F:8,1,^108m,(16,-4,1,^108m)*)
    static const std::vector<proto_t> t = {
        {"NEC1",
         "NEC",
         38400,
         564,
         false,
         PD_ZERO,
         PD_ONE,
         NONE,
         NONE,
         {{'D', 255, -1}, {'S', 255, DEF_NOT_D}, {'F', 255, -1}},
         {dur(16), dur(-8), bits('D', 8), bits('S', 8), bits('F', 8), inv('F', 8), dur(1),
          extent(108000)},
         {dur(16), dur(-4), dur(1), extent(108000)}},
        // The same frame with a 16-bit function: the "extended" NEC form.
        {"NEC1-f16",
         "NECext",
         38400,
         564,
         false,
         PD_ZERO,
         PD_ONE,
         NONE,
         NONE,
         {{'D', 255, -1}, {'S', 255, DEF_NOT_D}, {'F', 65535, -1}},
         {dur(16), dur(-8), bits('D', 8), bits('S', 8), bits('F', 16), dur(1), extent(108000)},
         {dur(16), dur(-4), dur(1), extent(108000)}},
        // NEC2: the NEC1 frame, repeated whole while the button is held:
        // (16,-8,D:8,S:8,F:8,~F:8,1,^108m)+. The same signal as NEC1 for one
        // frame; captures are decoded as NEC1.
        {"NEC2",
         nullptr,
         38400,
         564,
         false,
         PD_ZERO,
         PD_ONE,
         NONE,
         NONE,
         {{'D', 255, -1}, {'S', 255, DEF_NOT_D}, {'F', 255, -1}},
         {},
         {dur(16), dur(-8), bits('D', 8), bits('S', 8), bits('F', 8), inv('F', 8), dur(1),
          extent(108000)},
         true},
        // NECx1: (8,-8,D:8,S:8,F:8,~F:8,1,^108m,(8,-8,D:1,1,^108m)*)
        {"NECx1",
         nullptr,
         38400,
         564,
         false,
         PD_ZERO,
         PD_ONE,
         NONE,
         NONE,
         {{'D', 255, -1}, {'S', 255, DEF_D}, {'F', 255, -1}},
         {dur(8), dur(-8), bits('D', 8), bits('S', 8), bits('F', 8), inv('F', 8), dur(1),
          extent(108000)},
         {dur(8), dur(-8), bits('D', 1), dur(1), extent(108000)},
         false,
         true},
        // NECx2: (8,-8,D:8,S:8,F:8,~F:8,1,^108m)+
        {"NECx2",
         nullptr,
         38400,
         564,
         false,
         PD_ZERO,
         PD_ONE,
         NONE,
         NONE,
         {{'D', 255, -1}, {'S', 255, DEF_D}, {'F', 255, -1}},
         {},
         {dur(8), dur(-8), bits('D', 8), bits('S', 8), bits('F', 8), inv('F', 8), dur(1),
          extent(108000)}},
        // Samsung32 is NECx2 with S = D.
        {"Samsung32",
         nullptr,
         38400,
         564,
         false,
         PD_ZERO,
         PD_ONE,
         NONE,
         NONE,
         {{'D', 255, -1}, {'F', 255, -1}},
         {},
         {dur(8), dur(-8), bits('D', 8), bits('D', 8), bits('F', 8), inv('F', 8), dur(1),
          extent(108000)},
         true},
        // Samsung36: {38k,500}<1,-1|1,-3>(9,-9,D:8,S:8,1,-9,E:4,F:8,-68u,~F:8,1,-118)+
        // with E at its usual value 1.
        {"Samsung36",
         nullptr,
         38000,
         500,
         false,
         PD_ZERO,
         PD_ONE,
         NONE,
         NONE,
         {{'D', 255, -1}, {'S', 255, -1}, {'F', 255, -1}},
         {},
         {dur(9), dur(-9), bits('D', 8), bits('S', 8), dur(1), dur(-9), cnst(1, 4), bits('F', 8),
          dur(-68.0 / 500), inv('F', 8), dur(1), dur(-118)}},
        // RC5: {36k,msb,889}<1,-1|-1,1>(1,~F:1:6,T:1,D:5,F:6,^114m)+
        {"RC5",
         nullptr,
         36000,
         889,
         true,
         {2, {1, -1}},
         {2, {-1, 1}},
         NONE,
         NONE,
         {{'D', 31, -1}, {'F', 127, -1}, {'T', 1, 0}},
         {},
         {cnst(1, 1), inv('F', 1, 6), bits('T', 1), bits('D', 5), bits('F', 6), extent(114000)}},
        // RC5x: {36k,msb,889}<1,-1|-1,1>(1,~S:1:6,T:1,D:5,-4,S:6,F:6,^114m)+
        {"RC5x",
         nullptr,
         36000,
         889,
         true,
         {2, {1, -1}},
         {2, {-1, 1}},
         NONE,
         NONE,
         {{'D', 31, -1}, {'S', 127, -1}, {'F', 63, -1}, {'T', 1, 0}},
         {},
         {cnst(1, 1), inv('S', 1, 6), bits('T', 1), bits('D', 5), dur(-4), bits('S', 6),
          bits('F', 6), extent(114000)}},
        // RC6: {36k,444,msb}<-1,1|1,-1>(6,-2,1:1,0:3,<-2,2|2,-2>(T:1),D:8,F:8,^107m)+
        {"RC6",
         nullptr,
         36000,
         444,
         true,
         {2, {-1, 1}},
         {2, {1, -1}},
         {2, {-2, 2}},
         {2, {2, -2}},
         {{'D', 255, -1}, {'F', 255, -1}, {'T', 1, 0}},
         {},
         {dur(6), dur(-2), cnst(1, 1), cnst(0, 3), alt_bits('T', 1), bits('D', 8), bits('F', 8),
          extent(107000)}},
        // MCE (RC6-6-32): {36k,444,msb}<-1,1|1,-1>(6,-2,1:1,6:3,-2,2,128:8,S:8,T:1,D:7,F:8,^107m)+
        {"MCE",
         "RC6-6-32",
         36000,
         444,
         true,
         {2, {-1, 1}},
         {2, {1, -1}},
         NONE,
         NONE,
         {{'D', 127, -1}, {'S', 255, 12}, {'F', 255, -1}, {'T', 1, 0}},
         {},
         {dur(6), dur(-2), cnst(1, 1), cnst(6, 3), dur(-2), dur(2), cnst(128, 8), bits('S', 8),
          bits('T', 1), bits('D', 7), bits('F', 8), extent(107000)}},
        // Sony: {40k,600}<1,-1|2,-1>(4,-1,F:7,D:5,^45m)+ and its 15- and 20-bit forms.
        {"Sony20",
         nullptr,
         40000,
         600,
         false,
         {2, {1, -1}},
         {2, {2, -1}},
         NONE,
         NONE,
         {{'D', 31, -1}, {'S', 255, -1}, {'F', 127, -1}},
         {},
         {dur(4), dur(-1), bits('F', 7), bits('D', 5), bits('S', 8), extent(45000)},
         false,
         false,
         nullptr,
         nullptr,
         SONY_FRAMES_PER_SEND},
        {"Sony15",
         nullptr,
         40000,
         600,
         false,
         {2, {1, -1}},
         {2, {2, -1}},
         NONE,
         NONE,
         {{'D', 255, -1}, {'F', 127, -1}},
         {},
         {dur(4), dur(-1), bits('F', 7), bits('D', 8), extent(45000)},
         false,
         false,
         nullptr,
         nullptr,
         SONY_FRAMES_PER_SEND},
        {"Sony12",
         nullptr,
         40000,
         600,
         false,
         {2, {1, -1}},
         {2, {2, -1}},
         NONE,
         NONE,
         {{'D', 31, -1}, {'F', 127, -1}},
         {},
         {dur(4), dur(-1), bits('F', 7), bits('D', 5), extent(45000)},
         false,
         false,
         nullptr,
         nullptr,
         SONY_FRAMES_PER_SEND},
        // JVC: {38k,525}<1,-1|1,-3>(16,-8,(D:8,F:8,1,-45)+)
        {"JVC",
         nullptr,
         38000,
         525,
         false,
         PD_ZERO,
         PD_ONE,
         NONE,
         NONE,
         {{'D', 255, -1}, {'F', 255, -1}},
         {dur(16), dur(-8), bits('D', 8), bits('F', 8), dur(1), dur(-45)},
         {bits('D', 8), bits('F', 8), dur(1), dur(-45)}},
        // Panasonic (Kaseikyo, maker code 2,32):
        // {37k,432}<1,-1|1,-3>(8,-4,2:8,32:8,D:8,S:8,F:8,(D^S^F):8,1,-173)+
        {"Panasonic",
         "Kaseikyo",
         37000,
         432,
         false,
         PD_ZERO,
         PD_ONE,
         NONE,
         NONE,
         {{'D', 255, -1}, {'S', 255, -1}, {'F', 255, -1}},
         {},
         {dur(8), dur(-4), cnst(2, 8), cnst(32, 8), bits('D', 8), bits('S', 8), bits('F', 8),
          bits('X', 8), dur(1), dur(-173)},
         false,
         false,
         panasonic_ok,
         panasonic_derive},
        // Denon: {38k,264}<1,-3|1,-7>(D:5,F:8,0:2,1,-165,D:5,~F:8,3:2,1,-165)+
        {"Denon",
         nullptr,
         38000,
         264,
         false,
         {2, {1, -3}},
         {2, {1, -7}},
         NONE,
         NONE,
         {{'D', 31, -1}, {'F', 255, -1}},
         {},
         {bits('D', 5), bits('F', 8), cnst(0, 2), dur(1), dur(-165), bits('D', 5), inv('F', 8),
          cnst(3, 2), dur(1), dur(-165)}},
        // Sharp: {38k,264}<1,-3|1,-7>(D:5,F:8,1:2,1,-165,D:5,~F:8,2:2,1,-165)+
        {"Sharp",
         nullptr,
         38000,
         264,
         false,
         {2, {1, -3}},
         {2, {1, -7}},
         NONE,
         NONE,
         {{'D', 31, -1}, {'F', 255, -1}},
         {},
         {bits('D', 5), bits('F', 8), cnst(1, 2), dur(1), dur(-165), bits('D', 5), inv('F', 8),
          cnst(2, 2), dur(1), dur(-165)}},
        // RCA: {58k,460,msb}<1,-2|1,-4>(8,-8,D:4,F:8,~D:4,~F:8,1,-16)+
        {"RCA",
         nullptr,
         58000,
         460,
         true,
         {2, {1, -2}},
         {2, {1, -4}},
         NONE,
         NONE,
         {{'D', 15, -1}, {'F', 255, -1}},
         {},
         {dur(8), dur(-8), bits('D', 4), bits('F', 8), inv('D', 4), inv('F', 8), dur(1), dur(-16)}},
    };
    return t;
}

bool same_name(std::string_view a, const char *b) {
    if (b == nullptr) return false;
    std::string_view bv(b);
    if (a.size() != bv.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(bv[i])))
            return false;
    return true;
}

// The bit of a field that the i-th sent bit of a step carries.
int field_bit(const proto_t &p, const step_t &s, int i) {
    return p.msb ? s.shift + s.width - 1 - i : s.shift + i;
}

const pattern_t &pattern_for(const proto_t &p, const step_t &s, uint32_t bit) {
    if (s.alt) return bit ? p.alt_one : p.alt_zero;
    return bit ? p.one : p.zero;
}

// ---- render ----

struct emitter_t {
    std::vector<double> out;  // signed microseconds, merged by level
    double elapsed = 0;       // from the frame's start, a dropped leading space included
    void put(double us) {
        elapsed += std::fabs(us);
        if (out.empty() && us < 0) return;  // a frame starts with its first mark
        if (!out.empty() && (out.back() < 0) == (us < 0))
            out.back() += us;
        else
            out.push_back(us);
    }
};

void render_bits(const proto_t &p, const step_t &s, const vals_t &v, emitter_t *em) {
    for (int i = 0; i < s.width; ++i) {
        uint32_t bit;
        if (s.field == 'C')
            bit = (s.value >> (p.msb ? s.width - 1 - i : i)) & 1u;
        else
            bit = ((v.get(s.field) >> field_bit(p, s, i)) & 1u) ^ (s.invert ? 1u : 0u);
        const pattern_t &pt = pattern_for(p, s, bit);
        for (int k = 0; k < pt.n; ++k) em->put(pt.h[static_cast<size_t>(k)] * p.unit);
    }
}

void render_steps(const proto_t &p, const std::vector<step_t> &steps, const vals_t &v,
                  std::vector<int> *out) {
    emitter_t em;
    for (const step_t &s : steps) {
        if (s.kind == DUR) {
            em.put(s.units * p.unit);
        } else if (s.kind == EXTENT) {
            const double rest = s.units - em.elapsed;
            em.put(-(rest > p.unit ? rest : p.unit));
        } else {
            render_bits(p, s, v, &em);
        }
    }
    for (double d : em.out) out->push_back(static_cast<int>(std::lround(std::fabs(d))));
}

// ---- decode ----

struct cursor_t {
    const std::vector<int> *d = nullptr;
    double bias = 0;       // taken off every measured mark, added to every space
    size_t i = 0;          // measured duration being matched
    double e = 0;          // expected microseconds matched into it so far
    double elapsed = 0;    // expected microseconds since the frame's start
    bool started = false;  // a mark has been matched
    double misfit = 0;     // sum of the relative errors of the durations matched
    int matched = 0;       // durations matched, the frame's last space aside
    // How much longer each matched mark (shorter each space) was measured
    // than expected, weighted by 1 / expected^2: jitter grows with a
    // duration, a receiver's bias does not, so the short ones tell it best.
    double stretch = 0;
    double stretch_weight = 0;
};

bool is_mark_at(const cursor_t &c) {
    return c.i % 2 == 0;
}

// The measured duration at the cursor with the bias taken off.
double measured(const cursor_t &c) {
    const double m = (*c.d)[c.i];
    return is_mark_at(c) ? m - c.bias : m + c.bias;
}

double slack(double expected) {
    return std::max(TOLERANCE * expected, TOLERANCE_US);
}

bool fits(double m, double expected) {
    return std::fabs(m - expected) <= slack(expected);
}

bool close_segment(cursor_t *c) {
    const double m = measured(*c);
    if (!fits(m, c->e)) return false;
    c->misfit += std::fabs(m - c->e) / c->e;
    const double raw = (*c->d)[c->i];
    const double w = 1 / (c->e * c->e);
    c->stretch += w * (is_mark_at(*c) ? raw - c->e : c->e - raw);
    c->stretch_weight += w;
    ++c->matched;
    ++c->i;
    c->e = 0;
    return true;
}

// Matches one expected duration (signed microseconds) at the cursor.
bool consume(cursor_t *c, double us) {
    const bool mark = us > 0;
    const double a = std::fabs(us);
    c->elapsed += a;
    if (!c->started && !mark) return true;  // the leading space a frame never sends
    c->started = true;
    if (c->i >= c->d->size()) return false;
    if (is_mark_at(*c) == mark) {
        c->e += a;
    } else {
        if (!close_segment(c)) return false;
        if (c->i >= c->d->size()) return false;
        c->e = a;
    }
    // Prune a guess as soon as the measured duration is too short for it.
    return measured(*c) >= c->e - slack(c->e);
}

// The frame's last space: at least what is expected (or GAP_FLOOR_US), any
// longer, or the end of the data (a capture may stop right after the last mark).
bool final_gap(cursor_t *c, double expected) {
    if (c->i >= c->d->size()) return true;
    if (is_mark_at(*c)) {
        if (!close_segment(c)) return false;
        if (c->i >= c->d->size()) return true;
    }
    const double want = c->e + expected;
    if (measured(*c) < std::min(want - slack(want), GAP_FLOOR_US)) return false;
    ++c->i;
    c->e = 0;
    return true;
}

bool decode_steps(const proto_t &p, const std::vector<step_t> &steps, size_t si, int bi, cursor_t c,
                  vals_t v, cursor_t *end, vals_t *out);

// The bi-th bit of a field step: the one value it can have when that bit is
// already known (a constant, or a field sent twice), else each value in turn.
bool decode_bit(const proto_t &p, const std::vector<step_t> &steps, size_t si, int bi,
                const cursor_t &c, const vals_t &v, cursor_t *end, vals_t *out) {
    const step_t &s = steps[si];
    const int fb = field_bit(p, s, bi);
    const size_t fi = static_cast<size_t>(s.field - 'A');
    int lo = 0, hi = 1;  // candidate values of the bit as sent
    if (s.field == 'C') {
        lo = hi = static_cast<int>((s.value >> (p.msb ? s.width - 1 - bi : bi)) & 1u);
    } else if ((v.known[fi] >> fb) & 1u) {
        lo = hi = static_cast<int>(((v.v[fi] >> fb) & 1u) ^ (s.invert ? 1u : 0u));
    }
    // Both values may fit within the tolerance (a long space can pass for a
    // shorter one plus a half bit); the one that fits the measured durations
    // more closely is tried first.
    std::array<cursor_t, 2> trials{c, c};
    std::array<bool, 2> ok{false, false};
    for (int sent = lo; sent <= hi; ++sent) {
        cursor_t &trial = trials[static_cast<size_t>(sent)];
        const pattern_t &pt = pattern_for(p, s, static_cast<uint32_t>(sent));
        bool fine = true;
        for (int k = 0; k < pt.n && fine; ++k)
            fine = consume(&trial, pt.h[static_cast<size_t>(k)] * p.unit);
        ok[static_cast<size_t>(sent)] = fine;
    }
    const int first = ok[0] && ok[1] && trials[1].misfit < trials[0].misfit ? 1 : 0;
    for (int n = 0; n < 2; ++n) {
        const int sent = n == 0 ? first : 1 - first;
        if (!ok[static_cast<size_t>(sent)]) continue;
        vals_t nv = v;
        if (s.field != 'C') {
            const uint32_t bit = static_cast<uint32_t>(sent) ^ (s.invert ? 1u : 0u);
            nv.v[fi] = (nv.v[fi] & ~(1u << fb)) | (bit << fb);
            nv.known[fi] |= 1u << fb;
        }
        if (decode_steps(p, steps, si, bi + 1, trials[static_cast<size_t>(sent)], nv, end, out))
            return true;
    }
    return false;
}

bool decode_steps(const proto_t &p, const std::vector<step_t> &steps, size_t si, int bi, cursor_t c,
                  vals_t v, cursor_t *end, vals_t *out) {
    if (si == steps.size()) {
        *end = c;
        *out = v;
        return true;
    }
    const step_t &s = steps[si];
    const bool last = si + 1 == steps.size();
    if (s.kind == DUR) {
        const double us = s.units * p.unit;
        const bool ok = last && us < 0 ? final_gap(&c, -us) : consume(&c, us);
        return ok && decode_steps(p, steps, si + 1, 0, c, v, end, out);
    }
    if (s.kind == EXTENT) {
        const double rest = s.units - c.elapsed;
        return final_gap(&c, rest > p.unit ? rest : p.unit) &&
               decode_steps(p, steps, si + 1, 0, c, v, end, out);
    }
    if (bi == s.width) return decode_steps(p, steps, si + 1, 0, c, v, end, out);
    return decode_bit(p, steps, si, bi, c, v, end, out);
}

bool decode_frame(const proto_t &p, const std::vector<step_t> &steps, const std::vector<int> &d,
                  double bias, vals_t v, vals_t *out, bool whole, cursor_t *end) {
    cursor_t c;
    c.d = &d;
    c.bias = bias;
    if (!decode_steps(p, steps, 0, 0, c, v, end, out)) return false;
    return !whole || end->i >= d.size();
}

int param_value(const irp_args_t &a, char name) {
    switch (name) {
        case 'D':
            return a.d;
        case 'S':
            return a.s;
        case 'F':
            return a.f;
        default:
            return a.t;
    }
}

const proto_t *find_proto(std::string_view name) {
    for (const proto_t &q : table())
        if (same_name(name, q.name) || same_name(name, q.alias)) return &q;
    return nullptr;
}

const irp_param_t *find_param(const proto_t &p, char name) {
    for (const irp_param_t &ps : p.params)
        if (ps.name == name) return &ps;
    return nullptr;
}

// A parameter's value from what was given, its default, or D; -1 when missing.
int resolve_param(const irp_param_t &decl, int given, const vals_t &v) {
    if (given >= 0) return given;
    if (decl.def == DEF_NOT_D) return 255 - static_cast<int>(v.get('D'));
    if (decl.def == DEF_D) return static_cast<int>(v.get('D'));
    return decl.def;
}

void store_params(const proto_t &p, const vals_t &v, ir_code_t *code) {
    code->protocol = p.name;
    code->d = code->s = code->f = code->t = -1;
    for (const irp_param_t &ps : p.params) {
        const int x = static_cast<int>(v.get(ps.name));
        (ps.name == 'D'   ? code->d
         : ps.name == 'S' ? code->s
         : ps.name == 'F' ? code->f
                          : code->t) = x;
    }
}

enum fit_t { FITS, NO_FIT, NO_REPEAT, REPEAT_DIFFERS };

// The code as protocol p, with its parameters in *got and how its first
// frame fit in *end. NO_REPEAT: the first frame fits, but p is told apart
// from its sibling only by a repeat frame the code does not have;
// REPEAT_DIFFERS: the first frame fits and the code's repeat frame does not.
fit_t decode_as(const proto_t &p, const ir_code_t &code, double bias, vals_t *got, cursor_t *end) {
    const std::vector<int> &seq = code.intro.empty() ? code.repeat : code.intro;
    if (!decode_frame(p, p.intro.empty() ? p.repeat : p.intro, seq, bias, vals_t{}, got, false,
                      end))
        return NO_FIT;
    if (p.accept && !p.accept(*got)) return NO_FIT;
    if (!p.repeat_must_match) return FITS;
    if (code.repeat.empty()) return NO_REPEAT;
    if (code.intro.empty()) return NO_FIT;
    vals_t ignored;
    cursor_t rend;
    return decode_frame(p, p.repeat, code.repeat, bias, *got, &ignored, true, &rend)
               ? FITS
               : REPEAT_DIFFERS;
}

struct found_t {
    const proto_t *p = nullptr;
    vals_t v;
    cursor_t end;
    std::vector<std::string> also;
    std::vector<std::string> repeat_differs;  // first frame fit, repeat frame not
};

// The first protocol in decode order that fits the code at the given bias.
bool decode_at(const ir_code_t &code, double bias, found_t *out) {
    found_t f;
    for (const proto_t &p : table()) {
        if (p.render_only) continue;
        vals_t got;
        cursor_t end;
        const fit_t fit = decode_as(p, code, bias, &got, &end);
        if (fit == NO_REPEAT) f.also.emplace_back(p.name);
        if (fit == REPEAT_DIFFERS) f.repeat_differs.emplace_back(p.name);
        if (fit != FITS) continue;
        f.p = &p;
        f.v = got;
        f.end = end;
        *out = std::move(f);
        return true;
    }
    return false;
}

// The median of the values no longer than 1.45 times the shortest: the
// shortest kind of mark or space, with its jitter averaged out.
double shortest_kind(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = 0;
    while (n < v.size() && v[n] <= 1.45 * v[0]) ++n;
    return v[n / 2];
}

// Biases worth trying on a sequence. Every protocol's shortest mark is one
// unit, and its shortest space one, two or three units; a receiver that
// stretches marks by b shortens spaces by b, so the pair of them still sums
// to (k + 1) units.
std::vector<double> bias_candidates(const std::vector<int> &seq) {
    std::vector<double> marks, spaces;
    for (size_t i = 0; i < seq.size(); ++i) (i % 2 == 0 ? marks : spaces).push_back(seq[i]);
    std::vector<double> out{0};
    const double m = shortest_kind(marks);
    const double s = shortest_kind(spaces);
    if (m <= 0 || s <= 0) return out;
    for (int k = 1; k <= 3; ++k) {
        const double b = m - (m + s) / (k + 1);
        if (std::fabs(b) <= BIAS_MAX_US && std::fabs(b) >= 1) out.push_back(b);
    }
    return out;
}
}  // namespace

std::vector<irp_info_t> irp_protocols() {
    std::vector<irp_info_t> out;
    for (const proto_t &p : table()) out.push_back({p.name, p.alias, p.params});
    return out;
}

int irp_render(std::string_view protocol, const irp_args_t &args, ir_code_t *out,
               std::string *err) {
    const proto_t *p = find_proto(protocol);
    if (p == nullptr) {
        *err = "unknown protocol " + std::string(protocol);
        return -1;
    }
    vals_t v;
    for (char name : {'D', 'S', 'F', 'T'}) {
        const irp_param_t *decl = find_param(*p, name);
        const int given = param_value(args, name);
        if (decl == nullptr && given >= 0) {
            *err = std::string(p->name) + " has no parameter " + name;
            return -1;
        }
        if (decl == nullptr) continue;
        const int x = resolve_param(*decl, given, v);
        if (x < 0) {
            *err = std::string(p->name) + " needs " + name + "=";
            return -1;
        }
        if (x > decl->max) {
            *err = std::string(1, name) + "=" + std::to_string(x) + " is outside 0.." +
                   std::to_string(decl->max);
            return -1;
        }
        v.set(name, static_cast<uint32_t>(x));
    }
    if (p->derive) p->derive(&v);
    ir_code_t code;
    code.freq_hz = p->freq;
    render_steps(*p, p->intro, v, &code.intro);
    render_steps(*p, p->repeat, v, &code.repeat);
    // A single send is the intro alone: it carries every frame the device
    // wants, and holding the button adds the one-frame repeat part.
    if (p->intro.empty() && p->frames_per_send > 1)
        for (int k = 0; k < p->frames_per_send; ++k)
            code.intro.insert(code.intro.end(), code.repeat.begin(), code.repeat.end());
    store_params(*p, v, &code);
    *out = std::move(code);
    return 0;
}

int irp_decode(ir_code_t *code) {
    if (code->intro.empty() && code->repeat.empty()) return -1;
    found_t f;
    if (!decode_at(*code, 0, &f)) return -1;
    store_params(*f.p, f.v, code);
    return 0;
}

namespace {

// Protocols whose frame a sibling sends whole as its repeat part, where the
// protocol itself repeats something shorter. A capture whose frames all
// repeat whole is the sibling; one with no repeat at all fits both.
struct whole_repeat_t {
    const char *protocol;
    const char *sibling;
};
constexpr whole_repeat_t WHOLE_REPEAT[] = {{"NEC1", "NEC2"}};

void tell_whole_repeat(const ir_code_t &code, found_t *f) {
    for (const whole_repeat_t &w : WHOLE_REPEAT) {
        if (!same_name(f->p->name, w.protocol)) continue;
        // Nothing after the first frame: no repeat of either kind was seen.
        const bool alone = code.repeat.empty() && f->end.i >= code.intro.size();
        if (code.intro.empty())
            f->p = find_proto(w.sibling);
        else if (alone)
            f->also.emplace_back(w.sibling);
    }
}

}  // namespace

int irp_decode_capture(ir_code_t *code, irp_fit_t *fit) {
    if (code->intro.empty() && code->repeat.empty()) return -1;
    const std::vector<int> &seq = code->intro.empty() ? code->repeat : code->intro;
    found_t best;
    double best_misfit = 0;
    for (double b : bias_candidates(seq)) {
        found_t f;
        if (!decode_at(*code, b, &f) || f.end.matched == 0) continue;
        const double misfit = f.end.misfit / f.end.matched;
        if (best.p == nullptr || misfit < best_misfit) {
            best = std::move(f);
            best_misfit = misfit;
        }
    }
    if (best.p == nullptr) return -1;
    tell_whole_repeat(*code, &best);
    // A repeat part that fits neither the protocol named nor a sibling told
    // apart by its repeat (a noisy capture of the sibling's short repeat
    // frame) leaves the two as alike as when there is no repeat at all.
    if (!code->intro.empty() && !code->repeat.empty() && !best.repeat_differs.empty() &&
        !best.p->repeat.empty()) {
        vals_t ignored;
        cursor_t rend;
        if (!decode_frame(*best.p, best.p->repeat, code->repeat, best.end.bias, best.v, &ignored,
                          false, &rend))
            best.also.insert(best.also.end(), best.repeat_differs.begin(),
                             best.repeat_differs.end());
    }
    store_params(*best.p, best.v, code);
    fit->bias_us = static_cast<int>(std::lround(best.end.stretch / best.end.stretch_weight));
    fit->also = std::move(best.also);
    return 0;
}

std::string irp_describe(const ir_code_t &code) {
    if (code.protocol.empty()) return "unknown";
    std::string out = code.protocol;
    if (code.d >= 0) out += " D=" + std::to_string(code.d);
    if (code.s >= 0) out += " S=" + std::to_string(code.s);
    if (code.f >= 0) out += " F=" + std::to_string(code.f);
    if (code.t >= 0) out += " T=" + std::to_string(code.t);
    return out;
}
