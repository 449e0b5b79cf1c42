// IR protocols: parameters to a typed code (render) and durations back to
// parameters (decode).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "codes/ircode.h"

// One protocol parameter: its letter, range and default (-1: must be given;
// -2: derived from D, see the protocol's table entry).
struct irp_param_t {
    char name;
    int max;
    int def;
};

struct irp_info_t {
    const char *name;
    const char *alias;  // another name it is known by, or nullptr
    std::vector<irp_param_t> params;
};

// Every protocol, in decode order.
std::vector<irp_info_t> irp_protocols();

// Parameters as given by a user: -1 where not given.
struct irp_args_t {
    int d = -1;
    int s = -1;
    int f = -1;
    int t = -1;
};

// Renders the named protocol (name or alias, any letter case). Returns 0 with
// *out filled (protocol and parameters set), -1 with a one-line reason.
int irp_render(std::string_view protocol, const irp_args_t &args, ir_code_t *out, std::string *err);

// Decodes a code's durations (its intro, or its repeat sequence when there is
// no intro), tolerating 30 % or 100 us on every duration, whichever is larger
// (a frame's last space may be as short as 10 ms). Returns 0 with the
// protocol and parameters set in *code, -1 when no protocol fits (code
// unchanged).
int irp_decode(ir_code_t *code);

// What a capture's decode found beside the parameters.
struct irp_fit_t {
    // How much longer than sent the receiver made every mark, and shorter
    // every space (a demodulator's delay), in microseconds.
    int bias_us = 0;
    // Protocols the capture fits as well, told apart from the one named only
    // by a part the capture does not have (a repeat frame).
    std::vector<std::string> also;
};

// Decodes a received capture as irp_decode does, after taking off the bias
// that fits it best: each bias tried is one the capture's shortest marks and
// spaces allow, and the one under which the durations fit most closely wins.
// A capture is taken as a receiver gives it, frames in the order sent: one
// whose NEC1 frame is its repeat part (no intro) is named NEC2, the NEC1
// frame repeated whole. Returns 0 with the protocol and parameters in *code
// and *fit filled, -1 when no protocol fits at any bias (code unchanged).
int irp_decode_capture(ir_code_t *code, irp_fit_t *fit);

// "NEC1 D=4 S=251 F=8": the protocol and the parameters it has.
std::string irp_describe(const ir_code_t &code);
