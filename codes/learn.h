// Learning a button from several presses: the receiver's bias taken off each
// press, the presses lined up frame by frame, intro and repeat told apart by
// the gaps between frames, matching durations averaged with the outliers
// left out, and the result decoded. What
// is saved is the code rendered from the protocol's parameters where it
// decodes (clean timings, the protocol's own repeat part), else the averaged
// capture.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "codes/ircode.h"

constexpr int LEARN_PRESSES_MIN = 2;
constexpr int LEARN_PRESSES_MAX = 5;
constexpr int LEARN_FRAMES_MAX = 64;  // per press; a held button gives ~10 frames a second
// A space at least this long ends a frame: every protocol's spaces inside a
// frame are shorter (the longest, NEC's leader space, is 4.5 ms).
constexpr int LEARN_GAP_US = 10000;
// Transceivers report durations only: a code that no protocol explains is
// saved at this carrier.
constexpr int LEARN_DEFAULT_FREQ_HZ = 38000;

// One press of the button: its frames in the order received, each a sequence
// of mark and space durations in microseconds (even count, ending with the
// gap that followed it).
struct learn_press_t {
    std::vector<std::vector<int>> frames;
    // Where a capture already said which frames repeat (a Pronto code's
    // repeat part): index of the first repeat frame, -1 when not said.
    int repeat_from = -1;
    // Frames the receiving path cut short: they lost their last mark and the
    // gap after it. Each is completed from a frame of the set that agrees
    // with it, or else not held against the press.
    std::vector<int> cut;
};

struct learn_result_t {
    ir_code_t saved;     // what is saved: rendered where decoded, else the capture
    ir_code_t captured;  // the averaged capture, for display and "save as captured"
    bool decoded = false;
    bool toggle_pair = false;      // presses differ only in the toggle bit; saved with T=0
    bool carrier_assumed = false;  // no protocol fixes the carrier: LEARN_DEFAULT_FREQ_HZ
    int score = 0;                 // 0..100: how close the presses are to the consensus
    std::vector<int> press_score;  // the same for each press, in order
    std::vector<std::string> press_decoded;  // irp_describe of each press alone
    // How much longer than sent the receiver made every mark (and shorter
    // every space), in microseconds: taken off before decoding. Known only
    // where the code decoded.
    int bias_us = 0;
    // Protocols the presses fit as well as the one named (they differ only
    // in a part the presses do not show); the score then stays below
    // LEARN_SCORE_SURE.
    std::vector<std::string> also;
    // Presses left out of the consensus as another button or a bad capture,
    // 0-based; each has its note in press_note ("press 3 is another button:
    // NEC1 D=4 S=251 F=9"), empty for the others.
    std::vector<int> odd_presses;
    std::vector<std::string> press_note;
    // Every warning of the set: the presses' notes, then the set's own.
    std::vector<std::string> notes;
};

// Below this score the set is not trusted as it is: the console warns.
constexpr int LEARN_SCORE_SURE = 60;

// Adds a code's durations (its intro, then its repeat part) to a press as
// frames cut at spaces of LEARN_GAP_US or more. A code with a repeat part
// marks where it starts, unless the press already has frames. Returns 0, or
// -1 with a one-line reason (too many frames, odd durations).
int learn_add_code(learn_press_t *press, const ir_code_t &code, std::string *err);

// Analyses LEARN_PRESSES_MIN..LEARN_PRESSES_MAX presses of one button.
// Returns 0 with *out filled, -1 with a one-line reason when the presses
// cannot be read (too few or too many, a press without frames, a duration
// out of range).
int learn_analyse(const std::vector<learn_press_t> &presses, learn_result_t *out, std::string *err);
