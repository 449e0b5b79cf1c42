// Several presses of one button to one clean code.
//
// Each press is a list of frames cut at the long spaces between them (and
// again at a shorter space that recurs as the gap between frames of one
// length), with the receiver's bias found by decoding it taken off. Within
// a press, the frames that repeat (the shortest cycle at its end that comes
// round at least twice) are the repeat part and those before it the intro;
// the presses vote on that shape, and every frame then has a slot: intro
// frame k, or repeat frame k. The press that most others agree with picks the
// presses the consensus is made of; the durations of a slot are averaged
// position by position, without those far from their median. The others are
// a bad capture or, where they decode to the same code with the other toggle
// value, the other half of a toggle pair.
#include "codes/learn.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <utility>

#include "codes/irp.h"

namespace {

// Two captures of one duration: +-15 % jitter on each gives a ratio of 1.35
// at worst, while the two durations of any protocol's bits differ by 2 or more.
constexpr double ALIKE_RATIO = 1.5;
// Values further than this from a position's median are left out of its mean.
constexpr double KEEP_FROM_MEDIAN = 0.25;
// A press whose durations are off the consensus by this much on average
// scores 0.
constexpr double SCORE_FULL_DEV = 0.4;
constexpr int LEARN_PRESS_DURATIONS_MAX = 2 * IR_SEQUENCE_MAX;
// A space this long inside a frame may be the gap between two frames of a
// protocol that repeats faster than LEARN_GAP_US allows (RCA's 7.4 ms): no
// protocol has a space this long inside one of its frames.
constexpr int RECUT_MIN_US = 5000;

using frame_t = std::vector<int>;

struct shape_t {
    int intro = 0;   // frames before the repeating part
    int period = 0;  // frames in one cycle of the repeating part; 0: none seen
};

bool same_duration(int a, int b) {
    const double lo = std::min(a, b);
    const double hi = std::max(a, b);
    return hi <= ALIKE_RATIO * lo;
}

bool is_cut(const learn_press_t &p, size_t frame) {
    return std::find(p.cut.begin(), p.cut.end(), static_cast<int>(frame)) != p.cut.end();
}

// The last space is the gap after the frame: any two long gaps are alike (a
// press's last frame ends where the receiver stopped listening).
bool frames_alike(const frame_t &a, const frame_t &b) {
    if (a.size() != b.size() || a.empty()) return false;
    for (size_t i = 0; i + 1 < a.size(); ++i)
        if (!same_duration(a[i], b[i])) return false;
    const int ga = a.back();
    const int gb = b.back();
    return (ga >= LEARN_GAP_US && gb >= LEARN_GAP_US) || same_duration(ga, gb);
}

// The earliest start and shortest period whose cycle fills frames [start, n)
// at least twice over, or false.
bool find_cycle(const std::vector<std::vector<bool>> &alike, int n, shape_t *out) {
    for (int period = 1; 2 * period <= n; ++period) {
        for (int start = 0; start + 2 * period <= n; ++start) {
            bool ok = true;
            for (int i = start; i + period < n && ok; ++i)
                ok = alike[static_cast<size_t>(i)]
                          [static_cast<size_t>(i) + static_cast<size_t>(period)];
            if (ok) {
                *out = {start, period};
                return true;
            }
        }
    }
    return false;
}

// The shape one press shows, or false when it shows none (one frame, or no
// frame that comes again). A last frame cut short is not held against it.
bool press_shape(const learn_press_t &p, shape_t *out) {
    const int n = static_cast<int>(p.frames.size());
    std::vector<std::vector<bool>> alike(static_cast<size_t>(n),
                                         std::vector<bool>(static_cast<size_t>(n)));
    // Frames that decode to the same code are the same frame however noisy
    // their durations (a strong bias and jitter together may spread one
    // duration beyond ALIKE_RATIO). The bias is already off: a plain decode,
    // and only of frames the durations do not match.
    std::vector<std::string> names(p.frames.size());
    std::vector<bool> named(p.frames.size());
    auto name_of = [&](size_t i) -> const std::string & {
        if (!named[i]) {
            ir_code_t c;
            c.intro = p.frames[i];
            if (irp_decode(&c) == 0) names[i] = irp_describe(c);
            named[i] = true;
        }
        return names[i];
    };
    for (size_t i = 0; i < p.frames.size(); ++i)
        for (size_t j = i + 1; j < p.frames.size(); ++j)
            alike[i][j] = frames_alike(p.frames[i], p.frames[j]) ||
                          (!name_of(i).empty() && name_of(i) == name_of(j));
    if (find_cycle(alike, n, out) || find_cycle(alike, n - 1, out)) return true;
    if (p.repeat_from >= 0 && p.repeat_from < n) {
        *out = {p.repeat_from, n - p.repeat_from};
        return true;
    }
    return false;
}

// Every press has a second frame that is shorter than its first: a repeat
// frame, even where it came only once (a repeat frame is the first frame
// shortened, or a short "still held" mark; a second half of a protocol's
// frame is as long as the first).
bool single_repeat(const std::vector<learn_press_t> &presses) {
    for (const learn_press_t &p : presses) {
        if (p.frames.size() < 2) return false;
        const frame_t &first = p.frames[0];
        const frame_t &second = p.frames[1];
        if (second.size() >= first.size() || frames_alike(first, second)) return false;
    }
    return true;
}

// The shape most presses show; where none shows one, a single repeat frame
// that follows the first frame in every press, else the longest press's
// frames are all intro.
shape_t vote_shape(const std::vector<learn_press_t> &presses) {
    std::map<std::pair<int, int>, int> votes;
    std::pair<int, int> best{-1, -1};
    int best_votes = 0;
    size_t longest = 0;
    for (const learn_press_t &p : presses) {
        longest = std::max(longest, p.frames.size());
        shape_t s;
        if (!press_shape(p, &s)) continue;
        const int v = ++votes[{s.intro, s.period}];
        if (v > best_votes) {
            best_votes = v;
            best = {s.intro, s.period};
        }
    }
    if (best_votes == 0 && single_repeat(presses)) return {1, 1};
    if (best_votes == 0) return {static_cast<int>(longest), 0};
    return {best.first, best.second};
}

// The slot of frame i, or -1 when the shape has none for it.
int slot_of(const shape_t &s, size_t i) {
    const int k = static_cast<int>(i);
    if (k < s.intro) return k;
    if (s.period == 0) return -1;
    return s.intro + (k - s.intro) % s.period;
}

int robust_mean(std::vector<int> v) {
    const size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
    const double median = v[mid];
    double sum = 0;
    int kept = 0;
    for (int x : v) {
        if (std::fabs(x - median) > KEEP_FROM_MEDIAN * median) continue;
        sum += x;
        ++kept;
    }
    // The median itself is always kept.
    return static_cast<int>(std::lround(sum / kept));
}

// The frames of one slot in the given presses, of the length most of them have.
std::vector<const frame_t *> slot_frames(const std::vector<learn_press_t> &presses,
                                         const std::vector<size_t> &members, const shape_t &s,
                                         int slot) {
    std::vector<const frame_t *> all;
    std::map<size_t, int> lengths;
    for (size_t m : members) {
        const learn_press_t &p = presses[m];
        for (size_t i = 0; i < p.frames.size(); ++i) {
            if (slot_of(s, i) != slot) continue;
            all.push_back(&p.frames[i]);
            ++lengths[p.frames[i].size()];
        }
    }
    size_t len = 0;
    int most = 0;
    for (const auto &[l, count] : lengths) {
        if (count >= most) {
            most = count;
            len = l;
        }
    }
    std::vector<const frame_t *> out;
    for (const frame_t *f : all)
        if (f->size() == len) out.push_back(f);
    return out;
}

// One averaged frame per slot (empty where the presses have none).
std::vector<frame_t> consensus_slots(const std::vector<learn_press_t> &presses,
                                     const std::vector<size_t> &members, const shape_t &s) {
    std::vector<frame_t> slots(static_cast<size_t>(s.intro + s.period));
    for (size_t slot = 0; slot < slots.size(); ++slot) {
        const std::vector<const frame_t *> fs =
            slot_frames(presses, members, s, static_cast<int>(slot));
        if (fs.empty()) continue;
        std::vector<int> column(fs.size());
        for (size_t j = 0; j < fs[0]->size(); ++j) {
            for (size_t k = 0; k < fs.size(); ++k) column[k] = (*fs[k])[j];
            slots[slot].push_back(robust_mean(column));
        }
    }
    return slots;
}

ir_code_t code_from_slots(const std::vector<frame_t> &slots, const shape_t &s) {
    ir_code_t c;
    for (size_t i = 0; i < slots.size(); ++i) {
        std::vector<int> &to = static_cast<int>(i) < s.intro ? c.intro : c.repeat;
        to.insert(to.end(), slots[i].begin(), slots[i].end());
    }
    return c;
}

// Same slot frames (where both have one, and at least one).
bool presses_alike(const std::vector<frame_t> &a, const std::vector<frame_t> &b) {
    bool common = false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].empty() || b[i].empty()) continue;
        if (!frames_alike(a[i], b[i])) return false;
        common = true;
    }
    return common;
}

// Mean relative distance of a press's durations from the consensus, gaps
// aside; a frame of another length counts as wholly off, unless it is
// shorter and the press's last frame (the capture stopped inside it) or a
// frame the receiving path cut.
double press_deviation(const learn_press_t &p, const std::vector<frame_t> &slots,
                       const shape_t &s) {
    double sum = 0;
    int count = 0;
    for (size_t i = 0; i < p.frames.size(); ++i) {
        const int slot = slot_of(s, i);
        if (slot < 0 || slots[static_cast<size_t>(slot)].empty()) continue;
        const frame_t &f = p.frames[i];
        const frame_t &c = slots[static_cast<size_t>(slot)];
        if (f.size() != c.size()) {
            const bool cut = i + 1 == p.frames.size() || is_cut(p, i);
            if (cut && f.size() < c.size()) continue;
            sum += static_cast<double>(f.size());
            count += static_cast<int>(f.size());
            continue;
        }
        for (size_t j = 0; j + 1 < f.size(); ++j) {
            sum += std::min(1.0, std::fabs(f[j] - c[j]) / c[j]);
            ++count;
        }
    }
    return count == 0 ? 1.0 : sum / count;
}

int score_of(double deviation) {
    return static_cast<int>(std::lround(100.0 * (1.0 - std::min(1.0, deviation / SCORE_FULL_DEV))));
}

bool same_but_toggle(const ir_code_t &a, const ir_code_t &b) {
    return !a.protocol.empty() && a.protocol == b.protocol && a.d == b.d && a.s == b.s &&
           a.f == b.f && a.t >= 0 && b.t >= 0;
}

int check_presses(const std::vector<learn_press_t> &presses, std::string *err) {
    if (presses.size() < LEARN_PRESSES_MIN || presses.size() > LEARN_PRESSES_MAX) {
        *err = "give " + std::to_string(LEARN_PRESSES_MIN) + " to " +
               std::to_string(LEARN_PRESSES_MAX) + " presses, not " +
               std::to_string(presses.size());
        return -1;
    }
    for (size_t i = 0; i < presses.size(); ++i) {
        const std::string which = "press " + std::to_string(i + 1);
        const learn_press_t &p = presses[i];
        if (p.frames.empty()) {
            *err = which + " has no frames";
            return -1;
        }
        if (p.frames.size() > LEARN_FRAMES_MAX) {
            *err = which + " has more than " + std::to_string(LEARN_FRAMES_MAX) + " frames";
            return -1;
        }
        size_t total = 0;
        for (const frame_t &f : p.frames) {
            total += f.size();
            if (f.empty() || f.size() % 2 != 0) {
                *err = which + " has a frame that is not mark and space pairs";
                return -1;
            }
            for (int d : f) {
                if (d < 1 || d > IR_DURATION_MAX) {
                    *err = which + " has a duration out of range";
                    return -1;
                }
            }
        }
        if (total > LEARN_PRESS_DURATIONS_MAX) {
            *err = which + " has more than " + std::to_string(LEARN_PRESS_DURATIONS_MAX) +
                   " durations";
            return -1;
        }
    }
    return 0;
}

bool same_code(const ir_code_t &a, const ir_code_t &b) {
    return !a.protocol.empty() && a.protocol == b.protocol && a.d == b.d && a.s == b.s &&
           a.f == b.f;
}

// The press most others are alike to; between equals, the one whose code
// (toggle aside) most presses decode to, then one that decodes with the
// toggle bit 0, then the first.
size_t reference_press(const std::vector<std::vector<size_t>> &alike_count,
                       const std::vector<ir_code_t> &decoded) {
    auto agreeing = [&](size_t i) {
        return std::count_if(decoded.begin(), decoded.end(),
                             [&](const ir_code_t &c) { return same_code(c, decoded[i]); });
    };
    auto key = [&](size_t i) {
        return std::make_tuple(alike_count[i].size(), agreeing(i), decoded[i].t == 0 ? 1 : 0);
    };
    size_t ref = 0;
    for (size_t i = 1; i < decoded.size(); ++i)
        if (key(i) > key(ref)) ref = i;
    return ref;
}

// A whole frame of the set that is one pair longer than f and agrees with it
// on every duration f has, or nullptr.
const frame_t *whole_twin(const std::vector<learn_press_t> &presses, const frame_t &f) {
    for (const learn_press_t &q : presses) {
        for (size_t j = 0; j < q.frames.size(); ++j) {
            const frame_t &g = q.frames[j];
            if (is_cut(q, j) || g.size() != f.size() + 2 || g.back() < LEARN_GAP_US) continue;
            bool agree = true;
            for (size_t i = 0; i < f.size() && agree; ++i) agree = same_duration(f[i], g[i]);
            if (agree) return &g;
        }
    }
    return nullptr;
}

// Completes each frame the receiving path cut short with the last pair of
// its whole twin, where the set has one.
void complete_cut_frames(std::vector<learn_press_t> *presses) {
    for (learn_press_t &p : *presses) {
        for (int k : p.cut) {
            if (k < 0 || static_cast<size_t>(k) >= p.frames.size()) continue;
            frame_t &f = p.frames[static_cast<size_t>(k)];
            const frame_t *twin = whole_twin(*presses, f);
            if (twin != nullptr) f.insert(f.end(), twin->end() - 2, twin->end());
        }
    }
}

// A frame cut at a space that comes round inside it into the frames it
// holds, where that space is long enough to be a gap and the pieces are
// alike in length (the last may be cut short); else the frame as it is.
std::vector<frame_t> split_at_recurring_gap(const frame_t &f) {
    int longest = 0;
    for (size_t j = 1; j + 1 < f.size(); j += 2) longest = std::max(longest, f[j]);
    if (longest < RECUT_MIN_US) return {f};
    std::vector<frame_t> pieces;
    frame_t cur;
    for (size_t j = 0; j < f.size(); ++j) {
        cur.push_back(f[j]);
        if (j % 2 == 1 && j + 1 < f.size() && same_duration(f[j], longest)) {
            pieces.push_back(std::move(cur));
            cur.clear();
        }
    }
    pieces.push_back(std::move(cur));
    for (size_t k = 1; k < pieces.size(); ++k) {
        const bool last = k + 1 == pieces.size();
        if (pieces[k].size() > pieces[0].size() || (!last && pieces[k].size() != pieces[0].size()))
            return {f};
    }
    return pieces;
}

void split_recurring_gaps(learn_press_t *p) {
    std::vector<frame_t> out;
    std::vector<int> cut;
    for (size_t i = 0; i < p->frames.size(); ++i) {
        std::vector<frame_t> pieces = split_at_recurring_gap(p->frames[i]);
        if (is_cut(*p, i)) cut.push_back(static_cast<int>(out.size() + pieces.size() - 1));
        for (frame_t &f : pieces) out.push_back(std::move(f));
    }
    if (out.size() > LEARN_FRAMES_MAX) return;
    // A repeat part the capture named counted whole frames; the split ones
    // are no longer those.
    if (out.size() != p->frames.size()) p->repeat_from = -1;
    p->frames = std::move(out);
    p->cut = std::move(cut);
}

// The bias of one press: what a decode of its durations finds, 0 where it
// decodes to nothing.
int press_bias(const learn_press_t &p) {
    ir_code_t c;
    for (const frame_t &f : p.frames) c.intro.insert(c.intro.end(), f.begin(), f.end());
    irp_fit_t fit;
    return irp_decode_capture(&c, &fit) == 0 ? fit.bias_us : 0;
}

void take_off_bias(learn_press_t *p, int bias) {
    for (frame_t &f : p->frames)
        for (size_t j = 0; j < f.size(); ++j)
            f[j] = std::max(1, j % 2 == 0 ? f[j] - bias : f[j] + bias);
}

// Notes for the presses left out of the consensus that are not the other
// half of a toggle pair.
void note_odd_presses(const std::vector<size_t> &main, const std::vector<ir_code_t> &decoded,
                      const ir_code_t &named, learn_result_t *r) {
    r->press_note.assign(decoded.size(), std::string());
    for (size_t i = 0; i < decoded.size(); ++i) {
        if (std::find(main.begin(), main.end(), i) != main.end()) continue;
        if (r->decoded && same_but_toggle(decoded[i], named)) continue;
        const std::string which = "press " + std::to_string(i + 1);
        r->odd_presses.push_back(static_cast<int>(i));
        if (!decoded[i].protocol.empty() && !(r->decoded && same_code(decoded[i], named)))
            r->press_note[i] = which + " is another button: " + irp_describe(decoded[i]);
        else
            r->press_note[i] = which + " does not match the others: a bad capture";
        r->notes.push_back(r->press_note[i]);
    }
}

// The code that is saved for a decoded consensus: rendered from its
// parameters, a toggle code with T=0. False when the parameters do not render.
bool render_clean(const ir_code_t &decoded, ir_code_t *out) {
    const irp_args_t args{decoded.d, decoded.s, decoded.f, decoded.t >= 0 ? 0 : -1};
    std::string ignored;
    return irp_render(decoded.protocol, args, out, &ignored) == 0;
}

// A press is measured against the presses it is alike to: the other half of
// a toggle pair against its own half. A press left out of the consensus for
// anything else is another signal and scores 0. The set scores the mean.
void score_presses(const std::vector<learn_press_t> &presses, const shape_t &shape,
                   const std::vector<std::vector<size_t>> &alike, const std::vector<size_t> &main,
                   const std::vector<frame_t> &slots, const std::vector<ir_code_t> &decoded,
                   const ir_code_t &named, learn_result_t *r) {
    int total = 0;
    for (size_t i = 0; i < presses.size(); ++i) {
        const bool in_main = std::find(main.begin(), main.end(), i) != main.end();
        int s = 0;
        if (in_main) {
            s = score_of(press_deviation(presses[i], slots, shape));
        } else if (r->decoded && same_but_toggle(decoded[i], named)) {
            s = score_of(
                press_deviation(presses[i], consensus_slots(presses, alike[i], shape), shape));
        }
        r->press_score.push_back(s);
        total += s;
    }
    r->score = static_cast<int>(
        std::lround(static_cast<double>(total) / static_cast<double>(presses.size())));
}

// The presses under one shape: what each decodes to alone, which are alike,
// and the group the consensus is made of.
struct grouping_t {
    std::vector<ir_code_t> decoded;
    std::vector<std::string> described;
    std::vector<std::vector<size_t>> alike;
    std::vector<size_t> main;
    bool toggle_pair = false;
};

void group_presses(const std::vector<learn_press_t> &presses, const shape_t &shape, grouping_t *g) {
    const size_t n = presses.size();
    std::vector<std::vector<frame_t>> own(n);
    g->decoded.assign(n, ir_code_t{});
    g->described.assign(n, std::string());
    g->alike.assign(n, {});
    g->toggle_pair = false;
    for (size_t i = 0; i < n; ++i) {
        own[i] = consensus_slots(presses, {i}, shape);
        g->decoded[i] = code_from_slots(own[i], shape);
        irp_fit_t ignored;
        irp_decode_capture(&g->decoded[i], &ignored);
        g->described[i] = irp_describe(g->decoded[i]);
    }
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
            if (i == j || presses_alike(own[i], own[j]) ||
                (same_code(g->decoded[i], g->decoded[j]) && g->decoded[i].t == g->decoded[j].t))
                g->alike[i].push_back(j);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
            if (same_but_toggle(g->decoded[i], g->decoded[j]) && g->decoded[i].t != g->decoded[j].t)
                g->toggle_pair = true;
    g->main = g->alike[reference_press(g->alike, g->decoded)];
}

}  // namespace

int learn_add_code(learn_press_t *press, const ir_code_t &code, std::string *err) {
    if (code.intro.size() % 2 != 0 || code.repeat.size() % 2 != 0) {
        *err = "a code that is not mark and space pairs";
        return -1;
    }
    // Cut into a copy, so that a refused code leaves the press as it was.
    std::vector<frame_t> frames = press->frames;
    frame_t cur;
    auto cut = [&](const std::vector<int> &seq) {
        for (size_t i = 0; i < seq.size(); ++i) {
            cur.push_back(seq[i]);
            if (i % 2 == 1 && seq[i] >= LEARN_GAP_US) {
                frames.push_back(std::move(cur));
                cur.clear();
            }
        }
        if (!cur.empty()) frames.push_back(std::move(cur));
        cur.clear();
    };
    cut(code.intro);
    const size_t repeat_at = frames.size();
    cut(code.repeat);
    if (frames.size() > LEARN_FRAMES_MAX) {
        *err = "more than " + std::to_string(LEARN_FRAMES_MAX) + " frames in one press";
        return -1;
    }
    if (press->frames.empty() && !code.intro.empty() && !code.repeat.empty())
        press->repeat_from = static_cast<int>(repeat_at);
    press->frames = std::move(frames);
    return 0;
}

int learn_analyse(const std::vector<learn_press_t> &given, learn_result_t *out, std::string *err) {
    if (check_presses(given, err) != 0) return -1;
    const size_t n = given.size();
    // Frames as the protocol cut them, with the receiver's bias taken off
    // each press (presses may come from receivers of different bias).
    std::vector<learn_press_t> presses = given;
    complete_cut_frames(&presses);
    std::vector<int> bias(n);
    for (size_t i = 0; i < n; ++i) {
        split_recurring_gaps(&presses[i]);
        bias[i] = press_bias(presses[i]);
        take_off_bias(&presses[i], bias[i]);
    }
    // The shape all presses vote for, then the one the presses that agree
    // vote for: a press of another button may have swayed the first vote.
    shape_t shape = vote_shape(presses);
    grouping_t g;
    group_presses(presses, shape, &g);
    std::vector<learn_press_t> agreeing;
    for (size_t m : g.main) agreeing.push_back(presses[m]);
    const shape_t again = vote_shape(agreeing);
    if (again.intro != shape.intro || again.period != shape.period) {
        shape = again;
        group_presses(presses, shape, &g);
    }
    learn_result_t r;
    r.press_decoded = std::move(g.described);
    r.toggle_pair = g.toggle_pair;
    const std::vector<std::vector<size_t>> &alike = g.alike;
    const std::vector<ir_code_t> &decoded = g.decoded;
    const std::vector<size_t> &main = g.main;
    const std::vector<frame_t> slots = consensus_slots(presses, main, shape);
    r.captured = code_from_slots(slots, shape);

    ir_code_t named = r.captured;
    irp_fit_t fit;
    if (irp_decode_capture(&named, &fit) == 0 && render_clean(named, &r.saved)) {
        r.decoded = true;
        r.captured.freq_hz = r.saved.freq_hz;
        double sum = 0;
        for (size_t m : main) sum += bias[m];
        r.bias_us =
            static_cast<int>(std::lround(sum / static_cast<double>(main.size()))) + fit.bias_us;
        r.also = fit.also;
    } else {
        r.carrier_assumed = true;
        r.captured.freq_hz = LEARN_DEFAULT_FREQ_HZ;
        r.saved = r.captured;
    }

    score_presses(presses, shape, alike, main, slots, decoded, named, &r);
    note_odd_presses(main, decoded, named, &r);
    if (!r.also.empty()) {
        // The presses cannot tell the protocols apart: the one named is a guess.
        r.score = std::min(r.score, LEARN_SCORE_SURE - 1);
        std::string names;
        for (const std::string &a : r.also) names += (names.empty() ? "" : " or ") + a;
        r.notes.push_back("the presses fit " + names + " as well as " + named.protocol +
                          ": they differ in the repeat frame, which no press shows; hold the "
                          "button longer");
    }
    *out = std::move(r);
    return 0;
}
