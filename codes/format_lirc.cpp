// LIRC remote definition files: remotes whose codes are raw durations
// ("begin raw_codes") or numbers sent through the remote's bit encoding
// ("begin codes"). Every code is rendered on reading into the durations the
// remote would send for one key press; writing gives the raw form.
//
// A frame of an encoded remote, in the order sent: header (pulse, space),
// plead (pulse), pre_data (pre_data_bits), pre (pulse, space), the code
// (bits), post (pulse, space), post_data (post_data_bits), ptrail (pulse),
// foot (pulse, space), then the gap: the space after the frame, or with
// CONST_LENGTH the frame's whole length. Bits go most significant first
// (REVERSE: least significant first) as
//   SPACE_ENC     one: pulse, space      zero: pulse, space
//   RC5/SHIFT_ENC one: space, pulse      zero: pulse, space
//   RC6           the same, each half doubled for the bits in rc6_mask
//                 (bit 0: the last sent)
// and a space that would open a frame is not sent. With "repeat" a held key
// sends the repeat code (pulse, space, ptrail; the header too with
// REPEAT_HEADER) after the first frame; otherwise the frame again, without
// its header (NO_HEAD_REP) or foot (NO_FOOT_REP) when those flags are set.
#include <cstdint>

#include "codes/formats.h"

namespace {

constexpr int LIRC_BITS_MAX = 64;
constexpr int DEFAULT_FREQ = 38000;
constexpr int RAW_PER_LINE = 8;  // durations per written line

enum : uint32_t {
    F_RAW = 1u << 0,
    F_SPACE = 1u << 1,
    F_RC5 = 1u << 2,
    F_RC6 = 1u << 3,
    F_CONST = 1u << 4,
    F_REVERSE = 1u << 5,
    F_NO_HEAD_REP = 1u << 6,
    F_NO_FOOT_REP = 1u << 7,
    F_REPEAT_HEADER = 1u << 8,
};

struct flag_name_t {
    const char *name;
    uint32_t bit;
};
constexpr flag_name_t FLAGS[] = {
    {"RAW_CODES", F_RAW},
    {"SPACE_ENC", F_SPACE},
    {"RC5", F_RC5},
    {"SHIFT_ENC", F_RC5},
    {"RC6", F_RC6},
    {"CONST_LENGTH", F_CONST},
    {"REVERSE", F_REVERSE},
    {"NO_HEAD_REP", F_NO_HEAD_REP},
    {"NO_FOOT_REP", F_NO_FOOT_REP},
    {"REPEAT_HEADER", F_REPEAT_HEADER},
};

// Parameters read and not needed to send a key press: receive tolerances,
// driver hints, and the toggle masks (the first press sends the code as
// written; the masks change later presses).
constexpr const char *IGNORED[] = {"eps",
                                   "aeps",
                                   "driver",
                                   "manual_sort",
                                   "suppress_repeat",
                                   "ignore_mask",
                                   "min_code_repeat",
                                   "duty_cycle",
                                   "min_repeat",
                                   "toggle_bit_mask",
                                   "toggle_bit",
                                   "repeat_bit",  // toggle_bit's older name, still in files
                                   "toggle_mask"};

struct pair_t {
    long p = 0, s = 0;
};

struct remote_t {
    std::string name;
    uint32_t flags = 0;
    int bits = 0, pre_bits = 0, post_bits = 0;
    uint64_t pre_data = 0, post_data = 0, rc6_mask = 0;
    pair_t header, one, zero, foot, repeat, pre, post;
    long plead = 0, ptrail = 0, gap = 0, repeat_gap = 0;
    long freq = DEFAULT_FREQ;
};

struct pending_t {
    int line;
    std::string name;
    uint64_t value = 0;
    std::vector<long> raw;
};

// Signed microseconds (mark > 0), neighbours of one level merged, a
// leading space dropped.
struct frame_t {
    std::vector<long> d;
    long length = 0;
    void put(long us) {
        if (us == 0) return;
        if (d.empty() && us < 0) return;
        length += us < 0 ? -us : us;
        if (!d.empty() && (d.back() < 0) == (us < 0))
            d.back() += us;
        else
            d.push_back(us);
    }
    void pair(const pair_t &pr) {
        put(pr.p);
        put(-pr.s);
    }
};

// A number as LIRC writes them: 0x hex, 0 octal, else decimal.
bool number(std::string_view s, uint64_t *out) {
    if (s.empty()) return false;
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    } else if (s.size() > 1 && s[0] == '0') {
        base = 8;
        s.remove_prefix(1);
    }
    uint64_t v = 0;
    for (char c : s) {
        const int d = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : 99;
        if (d >= base) return false;
        if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    *out = v;
    return true;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> w;
    for (size_t i = 0; i < line.size();) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) w.push_back(line.substr(start, i - start));
    }
    return w;
}

bool duration(std::string_view s, long *out) {
    uint64_t v = 0;
    if (!number(s, &v) || v > static_cast<uint64_t>(IR_DURATION_MAX)) return false;
    *out = static_cast<long>(v);
    return true;
}

int read_flags(std::string_view v, int no, remote_t *r, std::string *err) {
    while (!v.empty()) {
        const size_t bar = v.find('|');
        const std::string_view f = v.substr(0, bar);
        v = bar == std::string_view::npos ? std::string_view() : v.substr(bar + 1);
        const flag_name_t *known = nullptr;
        for (const flag_name_t &fl : FLAGS)
            if (f == fl.name) known = &fl;
        if (known == nullptr)
            return format_fail(err, no, "flag " + std::string(f.substr(0, 32)) + " is not covered");
        r->flags |= known->bit;
    }
    return 0;
}

pair_t *pair_param(const std::string &key, remote_t *r) {
    static constexpr struct {
        const char *name;
        pair_t remote_t::*field;
    } PAIRS[] = {{"header", &remote_t::header}, {"one", &remote_t::one},
                 {"zero", &remote_t::zero},     {"foot", &remote_t::foot},
                 {"repeat", &remote_t::repeat}, {"pre", &remote_t::pre},
                 {"post", &remote_t::post}};
    for (const auto &p : PAIRS)
        if (key == p.name) return &(r->*p.field);
    return nullptr;
}

long *duration_param(const std::string &key, remote_t *r) {
    return key == "plead"        ? &r->plead
           : key == "ptrail"     ? &r->ptrail
           : key == "gap"        ? &r->gap
           : key == "repeat_gap" ? &r->repeat_gap
           : key == "frequency"  ? &r->freq
                                 : nullptr;
}

int *bits_param(const std::string &key, remote_t *r) {
    return key == "bits"             ? &r->bits
           : key == "pre_data_bits"  ? &r->pre_bits
           : key == "post_data_bits" ? &r->post_bits
                                     : nullptr;
}

uint64_t *value_param(const std::string &key, remote_t *r) {
    return key == "pre_data"    ? &r->pre_data
           : key == "post_data" ? &r->post_data
           : key == "rc6_mask"  ? &r->rc6_mask
                                : nullptr;
}

// One parameter line of a remote's description.
int read_param(const std::vector<std::string_view> &w, int no, remote_t *r, std::string *err) {
    const std::string key(w[0]);
    for (const char *ig : IGNORED)
        if (key == ig) return 0;
    if (w.size() < 2) return format_fail(err, no, key.substr(0, 32) + " without a value");
    if (key == "name") {
        r->name = std::string(w[1].substr(0, CODE_NAME_MAX));
        return 0;
    }
    if (key == "flags") return read_flags(w[1], no, r, err);
    if (pair_t *pr = pair_param(key, r); pr != nullptr) {
        if (w.size() < 3 || !duration(w[1], &pr->p) || !duration(w[2], &pr->s))
            return format_fail(err, no, key + " needs a pulse and a space in us");
        return 0;
    }
    if (long *one = duration_param(key, r); one != nullptr) {
        // "gap" may carry a second value, for remotes whose gaps alternate;
        // the first is the one after a key press.
        if (!duration(w[1], one)) return format_fail(err, no, key + " needs a number");
        if (key == "frequency" && *one != 0 && (*one < IR_FREQ_MIN || *one > IR_FREQ_MAX))
            return format_fail(err, no, "frequency outside 1000..1000000");
        return 0;
    }
    uint64_t v = 0;
    if (int *nbits = bits_param(key, r); nbits != nullptr) {
        if (!number(w[1], &v) || v > LIRC_BITS_MAX)
            return format_fail(err, no, key + " must be 0..64");
        *nbits = static_cast<int>(v);
        return 0;
    }
    if (uint64_t *val = value_param(key, r); val != nullptr) {
        if (!number(w[1], val)) return format_fail(err, no, key + " needs a number");
        return 0;
    }
    return format_fail(err, no, "parameter " + key.substr(0, 32) + " is not covered");
}

// The bits of one field, in the order sent.
void put_bits(const remote_t &r, uint64_t value, int width, int *sent, int total, frame_t *fr) {
    for (int i = 0; i < width; ++i, ++*sent) {
        const int at = r.flags & F_REVERSE ? i : width - 1 - i;
        const bool bit = (value >> at) & 1u;
        if (r.flags & (F_RC5 | F_RC6)) {
            // Both are bi-phase with the same polarity: RC6's bits are written
            // complemented next to its protocol's own notation.
            const long k = (r.flags & F_RC6) && (r.rc6_mask >> (total - 1 - *sent)) & 1u ? 2 : 1;
            if (bit) {
                fr->put(-k * r.one.s);
                fr->put(k * r.one.p);
            } else {
                fr->put(k * r.zero.p);
                fr->put(-k * r.zero.s);
            }
        } else {
            fr->pair(bit ? r.one : r.zero);
        }
    }
}

// The gap after a frame of the given length.
long gap_after(const remote_t &r, long gap, long length) {
    if (!(r.flags & F_CONST)) return gap;
    return gap > length ? gap - length : 1;
}

// Ends the frame with its gap into *out; false when a duration, merged with
// its neighbours of the same level, is longer than the model holds.
bool close_frame(const remote_t &r, long gap, frame_t *fr, std::vector<int> *out) {
    fr->put(-gap_after(r, gap, fr->length));
    for (long v : fr->d) {
        const long us = v < 0 ? -v : v;
        if (us > IR_DURATION_MAX) return false;
        out->push_back(static_cast<int>(us));
    }
    return true;
}

frame_t data_frame(const remote_t &r, uint64_t code, bool first) {
    frame_t fr;
    const int total = r.pre_bits + r.bits + r.post_bits;
    int sent = 0;
    if (first || !(r.flags & F_NO_HEAD_REP)) fr.pair(r.header);
    fr.put(r.plead);
    put_bits(r, r.pre_data, r.pre_bits, &sent, total, &fr);
    fr.pair(r.pre);
    put_bits(r, code, r.bits, &sent, total, &fr);
    fr.pair(r.post);
    put_bits(r, r.post_data, r.post_bits, &sent, total, &fr);
    fr.put(r.ptrail);
    if (first || !(r.flags & F_NO_FOOT_REP)) fr.pair(r.foot);
    return fr;
}

int render_encoded(const remote_t &r, const pending_t &pc, ir_code_t *code, std::string *err) {
    const int total = r.pre_bits + r.bits + r.post_bits;
    if (r.bits == 0) return format_fail(err, pc.line, "the remote has no bits");
    if (total > LIRC_BITS_MAX)
        return format_fail(err, pc.line, "pre_data_bits, bits and post_data_bits exceed 64");
    if (r.one.p + r.one.s == 0 || r.zero.p + r.zero.s == 0)
        return format_fail(err, pc.line, "the remote has no one or zero");
    if ((r.flags & F_RC6) && r.rc6_mask == 0)
        return format_fail(err, pc.line, "RC6 without rc6_mask is not covered");
    if (r.gap == 0) return format_fail(err, pc.line, "the remote has no gap");
    if (r.bits < LIRC_BITS_MAX && (pc.value >> r.bits) != 0)
        return format_fail(err, pc.line, "code " + pc.name + " is wider than the remote's bits");
    code->intro.clear();
    code->repeat.clear();
    frame_t first = data_frame(r, pc.value, true);
    bool ok = true;
    if (r.repeat.p != 0 && r.repeat.s != 0) {
        ok = close_frame(r, r.gap, &first, &code->intro);
        frame_t rep;
        if (r.flags & F_REPEAT_HEADER) rep.pair(r.header);
        rep.pair(r.repeat);
        rep.put(r.ptrail);
        ok = ok && close_frame(r, r.repeat_gap != 0 ? r.repeat_gap : r.gap, &rep, &code->repeat);
    } else if ((r.flags & (F_NO_HEAD_REP | F_NO_FOOT_REP)) != 0) {
        ok = close_frame(r, r.gap, &first, &code->intro);
        frame_t again = data_frame(r, pc.value, false);
        ok = ok && close_frame(r, r.gap, &again, &code->repeat);
    } else {
        ok = close_frame(r, r.gap, &first, &code->repeat);
    }
    if (!ok)
        return format_fail(err, pc.line, "code " + pc.name + " has a duration longer than 10 s");
    // Pulses of 0 us leave nothing to send, which no code file can carry.
    if (code->intro.empty() && code->repeat.empty())
        return format_fail(err, pc.line, "code " + pc.name + " sends no pulse");
    return 0;
}

int render_raw(const remote_t &r, const pending_t &pc, ir_code_t *code, std::string *err) {
    std::string why;
    if (!format_raw_sequence(pc.raw, code, &why))
        return format_fail(err, pc.line, "code " + pc.name + ": " + why);
    if (pc.raw.size() % 2 != 0 && r.gap != 0) {
        long length = 0;
        for (long v : pc.raw) length += v;
        code->repeat.back() = static_cast<int>(gap_after(r, r.gap, length));
    }
    return 0;
}

int finish_remote(const remote_t &r, const std::vector<pending_t> &pending,
                  std::vector<named_code_t> *codes, std::string *err) {
    for (const pending_t &pc : pending) {
        if (codes->size() == FILE_CODES_MAX)
            return format_fail(err, pc.line, "more than 100000 codes");
        named_code_t nc;
        nc.name = pc.name;
        nc.code.freq_hz = static_cast<int>(r.freq);
        const int rc = (r.flags & F_RAW) != 0 ? render_raw(r, pc, &nc.code, err)
                                              : render_encoded(r, pc, &nc.code, err);
        if (rc != 0) return -1;
        codes->push_back(std::move(nc));
    }
    return 0;
}

enum class where_t { top, remote, codes, raw_codes, after_codes };

// The reader's state between lines: where it is, the remote being read and
// its codes, rendered when the remote ends.
struct lirc_reader_t {
    std::vector<named_code_t> codes;
    where_t at = where_t::top;
    remote_t r;
    std::vector<pending_t> pending;
    int remote_line = 0;
    std::string *err = nullptr;

    int add(int no, std::string_view name) {
        std::string why;
        if (!format_name_ok(name, &why)) return format_fail(err, no, why);
        if (pending.size() == FILE_CODES_MAX) return format_fail(err, no, "more than 100000 codes");
        pending.push_back({no, std::string(name), 0, {}});
        return 0;
    }

    int top(const std::vector<std::string_view> &w, int no) {
        if (w[0] != "begin" || w.size() != 2 || w[1] != "remote")
            return format_fail(err, no, "expected begin remote");
        at = where_t::remote;
        r = remote_t{};
        pending.clear();
        remote_line = no;
        return 0;
    }

    int remote(const std::vector<std::string_view> &w, int no) {
        const bool pair = w.size() == 2;
        if (pair && w[0] == "end" && w[1] == "remote") {
            at = where_t::top;
            return finish_remote(r, pending, &codes, err);
        }
        if (pair && w[0] == "begin" && (w[1] == "codes" || w[1] == "raw_codes")) {
            if (at == where_t::after_codes)
                return format_fail(err, no, "a second block of codes in one remote");
            at = w[1] == "codes" ? where_t::codes : where_t::raw_codes;
            if (at == where_t::raw_codes) r.flags |= F_RAW;
            return 0;
        }
        if (at == where_t::after_codes) return format_fail(err, no, "expected end remote");
        return read_param(w, no, &r, err);
    }

    int code(const std::vector<std::string_view> &w, int no) {
        if (w.size() == 2 && w[0] == "end" && w[1] == "codes") {
            at = where_t::after_codes;
            return 0;
        }
        if (w.size() < 2) return format_fail(err, no, "a code needs a name and a number");
        if (w.size() > 2 && w[2][0] != '#')
            return format_fail(err, no, "more than one number for a button is not covered");
        if (add(no, w[0]) != 0) return -1;
        if (!number(w[1], &pending.back().value))
            return format_fail(err, no, "code " + pending.back().name + " is not a number");
        return 0;
    }

    int raw_code(const std::vector<std::string_view> &w, int no) {
        if (w.size() == 2 && w[0] == "end" && w[1] == "raw_codes") {
            at = where_t::after_codes;
            return 0;
        }
        if (w[0] == "name") {
            if (w.size() != 2) return format_fail(err, no, "name needs one word");
            return add(no, w[1]);
        }
        if (pending.empty()) return format_fail(err, no, "durations before the first name");
        std::vector<long> &raw = pending.back().raw;
        for (std::string_view word : w) {
            long v = 0;
            if (!duration(word, &v) || v == 0)
                return format_fail(err, no, "not a duration of 1..10000000 us");
            if (raw.size() == static_cast<size_t>(2) * IR_SEQUENCE_MAX)
                return format_fail(err, no, "more than 4096 durations");
            raw.push_back(v);
        }
        return 0;
    }

    int line(const std::vector<std::string_view> &w, int no) {
        switch (at) {
            case where_t::top:
                return top(w, no);
            case where_t::codes:
                return code(w, no);
            case where_t::raw_codes:
                return raw_code(w, no);
            default:
                return remote(w, no);
        }
    }
};

}  // namespace

int format_lirc_read(std::string_view text, std::vector<named_code_t> *out, std::string *err) {
    lirc_reader_t rd;
    rd.err = err;
    line_reader_t lines(text);
    for (std::string_view line; lines.next(&line);) {
        const int no = lines.no();
        if (line.find('\0') != std::string_view::npos) return format_fail(err, no, "a NUL byte");
        const std::vector<std::string_view> w = words(line);
        if (w.empty() || w[0][0] == '#') continue;
        if (rd.line(w, no) != 0) return -1;
    }
    if (rd.at != where_t::top)
        return format_fail(err, rd.remote_line, "the remote is not closed by end remote");
    *out = std::move(rd.codes);
    return 0;
}

namespace {

// Codes that share a carrier and either their final space or, with
// CONST_LENGTH, their whole length, share a written remote.
struct block_t {
    int freq = 0;
    bool const_length = false;
    long gap = 0;
    size_t first = 0, count = 0;
};

long total_length(const std::vector<int> &d) {
    long t = 0;
    for (int v : d) t += v;
    return t;
}

std::vector<block_t> blocks_of(const std::vector<named_code_t> &codes) {
    std::vector<block_t> blocks;
    for (size_t i = 0; i < codes.size(); ++i) {
        const std::vector<int> d = format_all_durations(codes[i].code);
        const int freq = codes[i].code.freq_hz;
        const long last = d.empty() ? 0 : d.back();
        const long total = total_length(d);
        if (!blocks.empty()) {
            block_t &b = blocks.back();
            if (b.freq == freq) {
                // A shared length is written as the gap, so it must be a
                // duration the reader takes back.
                if (b.count == 1 && last != b.gap && total <= IR_DURATION_MAX) {
                    const std::vector<int> d0 = format_all_durations(codes[b.first].code);
                    if (total_length(d0) == total) b.const_length = true, b.gap = total;
                }
                if ((!b.const_length && last == b.gap) || (b.const_length && total == b.gap)) {
                    ++b.count;
                    continue;
                }
            }
        }
        blocks.push_back({freq, false, last, i, 1});
    }
    return blocks;
}

std::string lirc_name(const std::string &name) {
    std::string out = name;
    for (char &c : out)
        if (c == ' ' || c == '\t') c = '_';
    return out;
}

}  // namespace

std::string format_lirc_write(const std::vector<named_code_t> &codes) {
    std::string out;
    int n = 0;
    for (const block_t &b : blocks_of(codes)) {
        ++n;
        out += "begin remote\n  name  velna" + (n > 1 ? "_" + std::to_string(n) : std::string()) +
               "\n  flags RAW_CODES" + (b.const_length ? "|CONST_LENGTH" : "") + "\n  frequency " +
               std::to_string(b.freq > 0 ? b.freq : 0) + "\n  gap " + std::to_string(b.gap) +
               "\n  begin raw_codes\n";
        for (size_t i = b.first; i < b.first + b.count; ++i) {
            std::vector<int> d = format_all_durations(codes[i].code);
            if (!d.empty()) d.pop_back();  // the final space is the remote's gap
            out += "    name " + lirc_name(codes[i].name) + "\n";
            for (size_t k = 0; k < d.size(); ++k) {
                out += k % RAW_PER_LINE == 0 ? "      " : " ";
                out += std::to_string(d[k]);
                if (k % RAW_PER_LINE == RAW_PER_LINE - 1 || k + 1 == d.size()) out += "\n";
            }
        }
        out += "  end raw_codes\nend remote\n";
    }
    return out;
}
