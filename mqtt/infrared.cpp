/*
 * Turns emitter commands (JSON) into native QSIRPULSE lines, and turns received Pronto text back
 * into signed timings. parse_ir_command checks the payload's size and JSON, then has frame_of turn
 * the timings into an intro of alternating durations that starts with a mark. It then checks the
 * carrier, checks that each duration fits one Pronto word, and counts the transmissions.
 * ir_native_lines finds the most back-to-back copies of the frame that one line and the engine's
 * own reader accept. It then splits the transmissions into lines of copies times repeat.
 * read_received, receiver_json and add_protocol go the other way, for received codes.
 */
#include "mqtt/infrared.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "codes/irp.h"
#include "codes/pronto.h"
#include "core/wire.h"
#include "mqtt/command.h"

namespace vmqtt {
namespace {

using nlohmann::json;

constexpr int PRONTO_WORD_MAX = 0xFFFF;
// The space that closes a frame ending on a mark: long enough to end any
// protocol's frame, as a remote's pause between two presses is.
constexpr int CLOSING_SPACE_US = 20000;

// A whole number in [lo, hi] from a JSON value; floats and text are refused.
bool json_int(const json &v, long long lo, long long hi, long long &out) {
    // This accepts both signed and unsigned JSON integers; floats, text, booleans and null fail
    // here.
    if (!v.is_number_integer()) return false;
    // An unsigned value is compared with hi before any conversion, so a value above hi is refused
    // rather than wrapped by get<long long>.
    if (v.is_number_unsigned()) {
        const auto u = v.get<unsigned long long>();
        if (u > static_cast<unsigned long long>(hi)) return false;
        out = static_cast<long long>(u);
        return out >= lo;
    }
    out = v.get<long long>();
    return out >= lo && out <= hi;
}

// Signed timings to alternating durations starting with a mark.
bool frame_of(const json &timings, std::vector<int> &frame, std::string &err) {
    // The output is cleared first, so on failure it holds no stale durations from the caller.
    frame.clear();
    if (!timings.is_array() || timings.empty()) {
        err = "timings must be a non-empty list of whole microseconds";
        return false;
    }
    // Example trace for [-500, 9000, 500, -4500, -100, 560]. The leading -500 is dropped, and 9000
    // and 500 join into 9500. Then -4500 and -100 join into 4600, and 560 follows. The odd count
    // then gains the 20000 closing space, giving [9500, 4600, 560, 20000].
    bool last_mark = false;
    for (const json &t : timings) {
        long long v = 0;
        if (!json_int(t, -IR_DURATION_MAX, IR_DURATION_MAX, v)) {
            err = "timings must be whole microseconds of at most " +
                  std::to_string(IR_DURATION_MAX) + " each";
            return false;
        }
        // A zero leaves last_mark unchanged, so the durations on either side of it still join when
        // they have the same sign.
        if (v == 0) continue;
        const bool mark = v > 0;
        const int us = static_cast<int>(mark ? v : -v);
        if (frame.empty() && !mark) continue;  // nothing to separate yet
        if (!frame.empty() && mark == last_mark) {
            // A joined duration is capped at IR_DURATION_MAX instead of growing without bound.
            frame.back() = std::min(frame.back() + us, IR_DURATION_MAX);
        } else {
            // The limit of 2 * IR_SEQUENCE_MAX entries is checked only when a new entry is added,
            // because joining never lengthens the frame.
            if (static_cast<int>(frame.size()) >= 2 * IR_SEQUENCE_MAX) {
                err = "too many timings";
                return false;
            }
            frame.push_back(us);
        }
        last_mark = mark;
    }
    if (frame.empty()) {
        err = "timings hold no mark";
        return false;
    }
    // The frame starts with a mark, so an odd size means it ends on a mark.
    if (frame.size() % 2) frame.push_back(CLOSING_SPACE_US);
    return true;
}

// Builds "QSIRPULSE [ID=<device> ]R=NN <pronto>". %02d keeps the repeat field the same width for 0
// to 99, and the 8-byte buffer holds "R=04 " with its terminator.
std::string line_of(const std::string &device, int repeat, const std::string &pronto) {
    std::string line = "QSIRPULSE ";
    if (!device.empty()) line += "ID=" + device + ' ';
    std::array<char, 8> r{};
    (void)snprintf(r.data(), r.size(), "R=%02d ", repeat);
    line += r.data();
    line += pronto;
    return line;
}

// The transmit engine's own reader takes it.
bool engine_reads(const std::string &pronto) {
    // The values the reader fills in are thrown away; only whether parse_hextx returns non-null
    // counts.
    std::array<int, PRONTO_STORE> store{};
    float per = 0;
    int count = 0;
    int sum = 0;
    return parse_hextx(pronto.c_str(), &per, store.data(), &count, &sum) != nullptr;
}

// The Pronto text of the frame copies times over, back to back.
std::string copies_text(const ir_code_t &frame, int copies) {
    // The copies go into the intro alone, so the repeat sequence of the result stays empty.
    ir_code_t c;
    c.freq_hz = frame.freq_hz;
    c.intro.reserve(frame.intro.size() * static_cast<size_t>(copies));
    for (int k = 0; k < copies; ++k)
        c.intro.insert(c.intro.end(), frame.intro.begin(), frame.intro.end());
    return ir_to_pronto(c);
}

}  // namespace

bool parse_ir_command(std::string_view payload, IrCommand &cmd, std::string &err) {
    // cmd is reset first, so transmissions is 1 unless a valid repeat_count follows, even after an
    // error.
    cmd = IrCommand{};
    if (payload.size() > MAX_IR_PAYLOAD) {
        err = "payload too large (more than " + std::to_string(MAX_IR_PAYLOAD) + " bytes)";
        return false;
    }
    // Parsing runs with exceptions off, so malformed JSON yields a discarded value instead of
    // throwing.
    const json j = json::parse(payload.begin(), payload.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        err = "an infrared command is a JSON object";
        return false;
    }
    auto t = j.find("timings");
    if (t == j.end()) {
        err = "timings missing";
        return false;
    }
    if (!frame_of(*t, cmd.code.intro, err)) return false;
    // A missing or null modulation leaves the carrier at 0.
    cmd.code.freq_hz = 0;
    if (auto m = j.find("modulation"); m != j.end() && !m->is_null()) {
        long long hz = 0;
        // Accepted values are 0, or IR_FREQ_MIN to IR_FREQ_MAX.
        if (!json_int(*m, 0, IR_FREQ_MAX, hz) || (hz != 0 && hz < IR_FREQ_MIN)) {
            err = "modulation must be a carrier from " + std::to_string(IR_FREQ_MIN) + " to " +
                  std::to_string(IR_FREQ_MAX) + " Hz, 0 or null";
            return false;
        }
        cmd.code.freq_hz = static_cast<int>(hz);
    }
    // A duration the Pronto words cannot hold at this carrier would be cut.
    const double period_us = 1e6 / (cmd.code.freq_hz ? cmd.code.freq_hz : 38000);
    for (int us : cmd.code.intro) {
        if (us / period_us > PRONTO_WORD_MAX) {
            err = "a timing of " + std::to_string(us) + " us is longer than a code can carry";
            return false;
        }
    }
    if (auto r = j.find("repeat_count"); r != j.end() && !r->is_null()) {
        long long n = 0;
        if (!json_int(*r, 0, MAX_IR_REPEAT_COUNT, n)) {
            err = "repeat_count must be a whole number from 0 to " +
                  std::to_string(MAX_IR_REPEAT_COUNT);
            return false;
        }
        // A repeat_count of n means 1 + n transmissions.
        cmd.transmissions = 1 + static_cast<int>(n);
    }
    return true;
}

bool ir_native_lines(const IrCommand &cmd, const std::string &device,
                     std::vector<std::string> &lines, std::string &err) {
    lines.clear();
    // The most copies of the frame one line carries.
    int most = 0;
    // Each candidate is measured with the R field at NATIVE_REPEAT_MAX, which has the same width
    // as any other repeat value. The search runs downward from every transmission on one line, so
    // the first candidate that fits is the largest.
    for (int c = cmd.transmissions; c >= 1 && most == 0; --c) {
        const std::string text = copies_text(cmd.code, c);
        const std::string line = line_of(device, NATIVE_REPEAT_MAX, text);
        if (line.size() <= static_cast<size_t>(MAX_LINE) && engine_reads(text)) most = c;
    }
    if (most == 0) {
        err = "infrared code too long for one command line";
        return false;
    }
    // Each line counts as copies times repeat transmissions. Example: 50 transmissions with most =
    // 3 give four lines of 3 copies at R=04, then one line of 2 copies at R=01. left >= copies
    // keeps repeat at 1 or more, so the loop ends.
    for (int left = cmd.transmissions; left > 0;) {
        const int copies = std::min(most, left);
        const int repeat = std::min(NATIVE_REPEAT_MAX, left / copies);
        lines.push_back(line_of(device, repeat, copies_text(cmd.code, copies)));
        left -= copies * repeat;
    }
    return true;
}

// When the Pronto text does not parse, ok stays false and timings stays empty.
Received read_received(std::string_view pronto) {
    Received r;
    std::string err;
    if (ir_from_pronto(pronto, &r.code, &err) != 0) return r;
    r.ok = true;
    // The intro is followed by the repeat. Each sequence's index restarts at 0, so each sequence
    // begins with a mark.
    for (const std::vector<int> *seq : {&r.code.intro, &r.code.repeat})
        for (size_t k = 0; k < seq->size(); ++k)
            r.timings.push_back(k % 2 ? -(*seq)[k] : (*seq)[k]);
    (void)irp_decode(&r.code);
    return r;
}

std::string receiver_json(const Received &r) {
    // Modulation is always written as null.
    return dump_json(json{{"timings", r.timings}, {"modulation", nullptr}});
}

void add_protocol(const ir_code_t &code, json &j) {
    // A code without a protocol adds nothing to j.
    if (code.protocol.empty()) return;
    j["protocol"] = code.protocol;
    const std::array<std::pair<const char *, int>, 4> params{
        {{"D", code.d}, {"S", code.s}, {"F", code.f}, {"T", code.t}}};
    // A parameter with a negative value counts as absent and is left out.
    for (const auto &[key, value] : params)
        if (value >= 0) j[key] = value;
}

}  // namespace vmqtt
