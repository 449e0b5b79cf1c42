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
//   velna_codes help | --help, velna_codes COMMAND --help   (usage on stdout)
//
// Exit status: 0 success, 1 bad input, 2 bad usage; one line on stderr.
#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "cli/clean.h"
#include "cli/convert.h"
#include "cli/db.h"
#include "cli/home.h"
#include "cli/input.h"
#include "codes/ircode.h"
#include "codes/irp.h"

namespace {

constexpr int EXIT_BAD_INPUT = 1;
constexpr int EXIT_USAGE = 2;
constexpr int PARAM_DIGITS_MAX = 6;  // every parameter fits in 0..65535

// Each command and how it is called; the list is what help prints.
struct CommandUsage {
    std::string_view name;
    std::string_view usage;
};
constexpr std::array<CommandUsage, 11> COMMANDS = {{
    {"render",
     "velna_codes render PROTOCOL D=.. [S=..] F=.. [T=..]\n"
     "    the protocol's code as one Pronto line\n"},
    {"decode",
     "velna_codes decode [PRONTO]\n"
     "    the protocol and parameters of the code given, or of each line of\n"
     "    standard input (at most 64 MiB of it)\n"},
    {"convert",
     "velna_codes convert FILE [--from FORMAT] [--to FORMAT]\n"
     "    a code file (- for standard input, at most 64 MiB) in another format;\n"
     "    FORMAT: pronto, sendir, ir, lirc, csv or xml\n"},
    {"clean",
     "velna_codes clean < PRESSES\n"
     "    one clean code from two to five presses of a button, one Pronto line\n"
     "    each\n"},
    {"import",
     "velna_codes import FILE --device ID [--from FORMAT] [--first N] [--data DIR]\n"
     "    [--dry-run]\n"
     "    a file's codes (at most 16 MiB) as codes of a transceiver\n"
     "velna_codes import FILE --into DEVICE [--from FORMAT] [--first N] [--data DIR]\n"
     "    the same, as buttons of a device of the home, on its transceiver\n"},
    {"export",
     "velna_codes export --device ID --to FORMAT [--data DIR]\n"
     "    a transceiver's codes as a file on standard output\n"},
    {"backup",
     "velna_codes backup FILE [--data DIR]\n"
     "    the four databases in one file (- for standard output)\n"},
    {"restore",
     "velna_codes restore FILE [--data DIR]\n"
     "    the four databases from a backup, all of them or none\n"},
    {"device",
     "velna_codes device add NAME --transceiver ID [--inter-key MS] [--power-on MS]\n"
     "    [--input MS] [--power discrete|toggle|none] [--data DIR]\n"
     "velna_codes device button NAME BUTTON CODE [--input] [--data DIR]\n"
     "velna_codes device list | remove NAME [--data DIR]\n"
     "    the home's devices and their buttons (docs/home.md)\n"},
    {"group",
     "velna_codes group add NAME DEVICE... | list | remove NAME [--data DIR]\n"
     "    devices pressed together\n"},
    {"activity",
     "velna_codes activity add NAME DEVICE[:INPUT]... [--then DEVICE:BUTTON|PAUSE_MS]...\n"
     "velna_codes activity list | remove NAME [--data DIR]\n"
     "    activities: their devices with their inputs, then extra steps\n"},
}};

void print_usage(std::FILE *out, std::string_view only) {
    if (only.empty()) (void)std::fputs("usage:\n", out);
    for (const CommandUsage &c : COMMANDS) {
        if (!only.empty() && c.name != only) continue;
        (void)std::fprintf(out, "%s%.*s",
                           only.empty() ? "  " : "usage: ", static_cast<int>(c.usage.size()),
                           c.usage.data());
    }
    if (only.empty()) (void)std::fputs("  velna_codes help | COMMAND --help\n", out);
}

bool known_command(std::string_view name) {
    for (const CommandUsage &c : COMMANDS) {
        if (c.name == name) return true;
    }
    return false;
}

bool asks_help(std::string_view word) {
    return word == "--help" || word == "-h";
}

int usage(const std::string &why) {
    (void)std::fprintf(stderr, "velna_codes: %s\n", why.c_str());
    (void)std::fprintf(stderr,
                       "usage: velna_codes render|decode|convert|clean|import|export|backup|"
                       "restore|device|group|activity ... (velna_codes --help: each "
                       "command's usage)\n");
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
    LineReader lines(stdin, INPUT_MAX);
    for (int no = 1; lines.next(line); ++no) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        all_good = decode_one(line, no) && all_good;
    }
    if (lines.over()) {
        (void)std::fprintf(stderr, "velna_codes: standard input is larger than %zu MiB\n",
                           INPUT_MAX >> 20);
        return EXIT_BAD_INPUT;
    }
    return all_good ? 0 : EXIT_BAD_INPUT;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage("no command");
    const std::string_view cmd = argv[1];
    if (cmd == "help" || asks_help(cmd)) {
        print_usage(stdout, argc > 2 && known_command(argv[2]) ? argv[2] : "");
        return 0;
    }
    // COMMAND --help anywhere among its words; a Pronto code or a file is
    // never spelled so.
    for (int i = 2; i < argc && known_command(cmd); ++i) {
        if (asks_help(argv[i])) {
            print_usage(stdout, cmd);
            return 0;
        }
    }
    if (cmd == "render") return cmd_render(argc, argv);
    if (cmd == "decode") return cmd_decode(argc, argv);
    if (cmd == "convert") return cmd_convert(argc, argv);
    if (cmd == "clean") return cmd_clean(argc, argv);
    if (db_command(argv[1])) return db_main(argc, argv);
    if (home_command(argv[1])) return home_main(argc, argv);
    return usage("unknown command " + std::string(cmd));
}
