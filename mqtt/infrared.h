// Raw IR on the bus: the commands of the infrared emitter entities (signed
// microsecond timings, a carrier and a repeat count) turned into native send
// lines, and received Pronto text turned back into timings and, where a
// protocol fits, that protocol and its parameters. Everything goes through
// the typed IR code of codes/, so the text reaches the gateway in the one
// form its transmit engine reads.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "codes/ircode.h"

namespace vmqtt {

// Repetitions an emitter command may ask for on top of the first
// transmission; the unit dialect of the iTach door takes as many.
constexpr int MAX_IR_REPEAT_COUNT = 49;
// Repetitions one native send line carries (R=01..R=04).
constexpr int NATIVE_REPEAT_MAX = 4;
// Longest command payload of an emitter; a long learned code written as
// signed decimal microseconds runs to a few kilobytes.
constexpr size_t MAX_IR_PAYLOAD = 65536;

struct IrCommand {
    ir_code_t code;         // the frame, as an intro of alternating durations
    int transmissions = 1;  // 1 + repeat_count
};

// Reads {"timings": [...], "modulation": Hz|null, "repeat_count": n}.
// Timings are microseconds, marks positive and spaces negative; zeros are
// passed over, neighbours of the same sign are joined, a leading space is
// dropped and a frame that ends on a mark gets a closing space. Returns
// false with a message in err.
bool parse_ir_command(std::string_view payload, IrCommand &cmd, std::string &err);

// The native lines (without their carriage returns) that send cmd, on one
// transceiver (device) or on all (empty): each line carries the frame as
// often as fits one line, back to back, and up to four repetitions of that;
// further lines follow for what is left. Returns false with a message.
bool ir_native_lines(const IrCommand &cmd, const std::string &device,
                     std::vector<std::string> &lines, std::string &err);

// What a received Pronto text says beyond its text. ok is false when the
// text cannot be read.
struct Received {
    bool ok = false;
    std::vector<int> timings;  // signed microseconds, marks positive
    ir_code_t code;            // protocol empty when none fits
};
Received read_received(std::string_view pronto);

// The receiver entities' payload: {"timings": [...], "modulation": null}.
// The transceivers do not measure the carrier (every received code carries
// the same frequency word), so none is claimed.
std::string receiver_json(const Received &r);

// Adds "protocol" and its parameters (D, S, F, T: those it has) to j when
// the code was decoded.
void add_protocol(const ir_code_t &code, nlohmann::json &j);

}  // namespace vmqtt
