// velna_codes clean: the captures of one button, one Pronto line a press, to
// the code the console's learning would save.
#include "cli/clean.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "codes/ircode.h"
#include "codes/irp.h"
#include "codes/learn.h"

namespace {

constexpr int EXIT_BAD_INPUT = 1;
constexpr int EXIT_USAGE = 2;
constexpr size_t LINE_MAX = 64 << 10;  // far beyond a Pronto code of IR_SEQUENCE_MAX words

int fail(const std::string &why) {
    (void)std::fprintf(stderr, "velna_codes: %s\n", why.c_str());
    return EXIT_BAD_INPUT;
}

}  // namespace

int cmd_clean(int argc, char ** /*argv*/) {
    if (argc > 2) {
        (void)std::fprintf(stderr, "velna_codes: clean reads its presses on standard input\n");
        return EXIT_USAGE;
    }
    std::vector<learn_press_t> presses;
    std::string line;
    std::string err;
    for (int no = 1; std::getline(std::cin, line); ++no) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        const std::string where = "line " + std::to_string(no) + ": ";
        if (line.size() > LINE_MAX) return fail(where + "longer than any Pronto code");
        if (presses.size() == LEARN_PRESSES_MAX)
            return fail(where + "more than " + std::to_string(LEARN_PRESSES_MAX) + " presses");
        ir_code_t code;
        learn_press_t press;
        if (ir_from_pronto(line, &code, &err) != 0 || learn_add_code(&press, code, &err) != 0)
            return fail(where + err);
        presses.push_back(std::move(press));
    }
    learn_result_t r;
    if (learn_analyse(presses, &r, &err) != 0) return fail(err);
    (void)std::printf("%s\n%s\nscore %d\n", ir_to_pronto(r.saved).c_str(),
                      r.decoded ? irp_describe(r.saved).c_str() : "unknown", r.score);
    if (r.decoded) (void)std::printf("bias %d us\n", r.bias_us);
    // One line a press: what it decodes to alone and its score, or why it
    // was left out of the code.
    for (size_t i = 0; i < r.press_score.size(); ++i) {
        if (!r.press_note[i].empty())
            (void)std::printf("%s, score %d\n", r.press_note[i].c_str(), r.press_score[i]);
        else
            (void)std::printf("press %zu: %s, score %d\n", i + 1, r.press_decoded[i].c_str(),
                              r.press_score[i]);
    }
    for (const std::string &note : r.notes)
        if (std::find(r.press_note.begin(), r.press_note.end(), note) == r.press_note.end())
            (void)std::printf("note: %s\n", note.c_str());
    return 0;
}
