// velna_codes convert FILE [--from FORMAT] [--to FORMAT]: the whole file is
// read and checked before anything is written, so bad input leaves standard
// output empty.
#include "cli/convert.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli/input.h"
#include "codes/codefile.h"

namespace {

// Exit status for input that cannot be read, parsed, converted or written out; usage errors get 2
// so the two can be told apart.
constexpr int EXIT_BAD_INPUT = 1;
constexpr int EXIT_USAGE = 2;
constexpr const char *FORMATS = "pronto, sendir, ir, lirc, csv or xml";

int usage(const std::string &why) {
    (void)std::fprintf(stderr, "velna_codes: %s\n", why.c_str());
    (void)std::fprintf(stderr,
                       "usage: velna_codes convert FILE [--from FORMAT] [--to FORMAT] "
                       "(FORMAT: %s)\n",
                       FORMATS);
    return EXIT_USAGE;
}

int bad_input(const std::string &why) {
    (void)std::fprintf(stderr, "velna_codes: %s\n", why.c_str());
    return EXIT_BAD_INPUT;
}

}  // namespace

int cmd_convert(int argc, char **argv) {
    if (argc < 3) return usage("convert needs a file (- for standard input)");
    code_format_t from = code_format_t::any;
    code_format_t to = code_format_t::pronto;
    // Options start after argv[2], the file, and come in pairs, so i steps by two; e.g. "convert f
    // --to csv --from ir" reads --to at 3 and --from at 5, and a repeated option simply takes the
    // later format.
    for (int i = 3; i < argc; i += 2) {
        const std::string_view opt = argv[i];
        if (opt != "--from" && opt != "--to") return usage("unknown option " + std::string(opt));
        if (i + 1 >= argc) return usage(std::string(opt) + " needs " + FORMATS);
        code_format_t f;
        if (!code_format_from_name(argv[i + 1], &f))
            return usage(std::string(opt) + " takes " + FORMATS + ", not " + argv[i + 1]);
        (opt == "--from" ? from : to) = f;
    }
    const std::string path = argv[2];
    std::string text;
    std::string err;
    if (!read_limited(path, INPUT_MAX, &text, &err)) return bad_input(err);
    std::vector<named_code_t> codes;
    // from stays any unless --from named a format.
    if (codefile_read(text, from, &codes, &err) != 0) return bad_input(path + ": " + err);
    std::string out;
    if (codefile_export(codes, to, &out, &err) != 0) return bad_input(path + ": " + err);
    // The output is built whole in memory before this single write, so a read, parse or export
    // failure above leaves standard output empty; a short write or failed flush still gives status
    // 1.
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
        return bad_input("cannot write standard output");
    return 0;
}
