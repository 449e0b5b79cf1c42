// The code file readers on arbitrary text. The first byte picks the format
// (0 mod 4: recognised from the content, 1: .ir, 2: LIRC, 3: CSV); the rest
// is the file. A refusal must name a line. What is read must be written in
// every format and read back with the same names (LIRC's with blanks as
// underscores) and, in the microsecond formats, the same durations.
#include "codes/codefile.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codes/ircode.h"
#include "fuzz_support.h"

namespace {

std::vector<int> all_durations(const ir_code_t &c) {
    std::vector<int> v = c.intro;
    v.insert(v.end(), c.repeat.begin(), c.repeat.end());
    return v;
}

std::string lirc_name(std::string s) {
    for (char &c : s)
        if (c == ' ' || c == '\t') c = '_';
    return s;
}

void check_read_back(const std::vector<named_code_t> &codes, code_format_t to) {
    std::string text, err;
    if (codefile_export(codes, to, &text, &err) != 0) {
        if (to != code_format_t::csv) fuzz_fail("an export that cannot fail failed");
        return;  // a code without a protocol is no CSV row
    }
    std::vector<named_code_t> back;
    if (codefile_read(text, to, &back, &err) != 0) fuzz_fail("a written code file is unreadable");
    if (back.size() != codes.size()) fuzz_fail("round trip changed the count");
    const bool exact = to == code_format_t::ir || to == code_format_t::lirc;
    for (size_t i = 0; i < codes.size(); ++i) {
        const std::string want =
            to == code_format_t::lirc ? lirc_name(codes[i].name) : codes[i].name;
        if (back[i].name != want) fuzz_fail("round trip changed a name");
        for (const auto *seq : {&back[i].code.intro, &back[i].code.repeat}) {
            if (seq->size() % 2 != 0) fuzz_fail("odd sequence read back");
            for (int d : *seq)
                if (d < 1 || d > IR_DURATION_MAX) fuzz_fail("duration out of range read back");
        }
        if (exact && all_durations(back[i].code) != all_durations(codes[i].code))
            fuzz_fail("round trip changed the durations");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const code_format_t FROM[] = {code_format_t::any, code_format_t::ir, code_format_t::lirc,
                                         code_format_t::csv};
    const code_format_t from = FROM[data[0] % 4];
    const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
    std::vector<named_code_t> codes;
    std::string err;
    if (codefile_read(text, from, &codes, &err) != 0) {
        if (err.rfind("line ", 0) != 0) fuzz_fail("a refusal does not name a line");
        return 0;
    }
    for (const named_code_t &nc : codes) {
        if (nc.code.intro.empty() && nc.code.repeat.empty()) fuzz_fail("a code without durations");
        if (nc.code.intro.size() + nc.code.repeat.size() > 2 * static_cast<size_t>(IR_SEQUENCE_MAX))
            fuzz_fail("a code longer than the formats carry");
    }
    for (code_format_t to : {code_format_t::pronto, code_format_t::sendir, code_format_t::ir,
                             code_format_t::lirc, code_format_t::csv})
        check_read_back(codes, to);
    return 0;
}
