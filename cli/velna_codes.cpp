// velna_codes: IR codes on the command line. Renders a protocol's parameters
// to Pronto text and decodes Pronto text back to them, with the gateway's own
// code library.
//
//   velna_codes render PROTOCOL D=.. [S=..] F=.. [T=..]
//   velna_codes decode [PRONTO]        (without PRONTO: one code a line on stdin)
//   velna_codes convert FILE [--from FORMAT] [--to FORMAT]   (cli/convert.cpp)
//   velna_codes clean                  (one Pronto line a press of one button on stdin)
//   velna_codes import | export | backup | restore ...   (cli/db.cpp)
//   velna_codes device | group | activity ...            (cli/home.cpp)
//
// Exit status: 0 success, 1 bad input, 2 bad usage; one line on stderr.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "cli/clean.h"
#include "cli/convert.h"
#include "cli/db.h"
#include "cli/home.h"
#include "codes/ircode.h"
#include "codes/irp.h"

namespace {

constexpr int EXIT_BAD_INPUT = 1;
constexpr int EXIT_USAGE = 2;
constexpr int PARAM_DIGITS_MAX = 6;  // every parameter fits in 0..65535

int usage(const std::string &why) {
    (void)std::fprintf(stderr, "velna_codes: %s\n", why.c_str());
    (void)std::fprintf(stderr,
                       "usage: velna_codes render PROTOCOL D=.. [S=..] F=.. [T=..] | "
                       "velna_codes decode [PRONTO] | "
                       "velna_codes convert FILE [--from FORMAT] [--to FORMAT] | "
                       "velna_codes clean < PRESSES | "
                       "velna_codes import|export|backup|restore ... | "
                       "velna_codes device|group|activity ...\n");
    return EXIT_USAGE;
}

// "D=12" into args; false when the word is not a parameter of that form.
bool read_param(std::string_view word, irp_args_t *args, std::string *err) {
    if (word.size() < 3 || word[1] != '=') {
        *err = "expected NAME=NUMBER, got " + std::string(word);
        return false;
    }
    const char name = word[0];
    int *slot = name == 'D'   ? &args->d
                : name == 'S' ? &args->s
                : name == 'F' ? &args->f
                : name == 'T' ? &args->t
                              : nullptr;
    if (slot == nullptr) {
        *err = std::string("unknown parameter ") + name + " (D, S, F or T)";
        return false;
    }
    const std::string_view digits = word.substr(2);
    if (digits.size() > PARAM_DIGITS_MAX) {
        *err = std::string(1, name) + "= is too large";
        return false;
    }
    int v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            *err = std::string(1, name) + "= is not a decimal number";
            return false;
        }
        v = v * 10 + (c - '0');
    }
    if (*slot >= 0) {
        *err = std::string(1, name) + "= given twice";
        return false;
    }
    *slot = v;
    return true;
}

int cmd_render(int argc, char **argv) {
    if (argc < 3) return usage("render needs a protocol");
    irp_args_t args;
    std::string err;
    for (int i = 3; i < argc; ++i)
        if (!read_param(argv[i], &args, &err)) return usage(err);
    ir_code_t code;
    if (irp_render(argv[2], args, &code, &err) != 0) {
        (void)std::fprintf(stderr, "velna_codes: %s\n", err.c_str());
        return EXIT_BAD_INPUT;
    }
    (void)std::printf("%s\n", ir_to_pronto(code).c_str());
    return 0;
}

// One code: its description on stdout, or the reason on stderr.
bool decode_one(const std::string &text, int line_no) {
    ir_code_t code;
    std::string err;
    if (ir_from_pronto(text, &code, &err) != 0) {
        if (line_no > 0)
            (void)std::fprintf(stderr, "velna_codes: line %d: %s\n", line_no, err.c_str());
        else
            (void)std::fprintf(stderr, "velna_codes: %s\n", err.c_str());
        return false;
    }
    irp_decode(&code);
    (void)std::printf("%s\n", irp_describe(code).c_str());
    return true;
}

int cmd_decode(int argc, char **argv) {
    if (argc > 3) return usage("decode takes one Pronto code (quote it) or none");
    if (argc == 3) return decode_one(argv[2], 0) ? 0 : EXIT_BAD_INPUT;
    // Every line is answered in order; a bad line is named and the rest go on.
    bool all_good = true;
    std::string line;
    for (int no = 1; std::getline(std::cin, line); ++no) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        all_good = decode_one(line, no) && all_good;
    }
    return all_good ? 0 : EXIT_BAD_INPUT;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage("no command");
    const std::string_view cmd = argv[1];
    if (cmd == "render") return cmd_render(argc, argv);
    if (cmd == "decode") return cmd_decode(argc, argv);
    if (cmd == "convert") return cmd_convert(argc, argv);
    if (cmd == "clean") return cmd_clean(argc, argv);
    if (db_command(argv[1])) return db_main(argc, argv);
    if (home_command(argv[1])) return home_main(argc, argv);
    return usage("unknown command " + std::string(cmd));
}
