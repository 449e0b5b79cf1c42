// Our XML databases as a code file, on arbitrary bytes: a refusal names a
// line; what is read is written and read back with the same names and the
// same number of durations, and every duration within a carrier period.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "codes/xmlfile.h"
#include "fuzz_support.h"

namespace {

void same_sequence(const std::vector<int> &a, const std::vector<int> &b, int freq) {
    if (a.size() != b.size()) fuzz_fail("xml round trip changed a sequence's length");
    const int period = freq > 0 ? 1000000 / freq + 1 : 1000000 / 40000 + 1;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::abs(a[i] - b[i]) > period) fuzz_fail("xml round trip moved a duration");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    std::vector<named_code_t> codes;
    std::string err;
    if (xmlfile_read(text, &codes, &err) != 0) {
        if (err.rfind("line ", 0) != 0) fuzz_fail("xml refusal does not name a line");
        return 0;
    }
    std::vector<named_code_t> back;
    if (xmlfile_read(xmlfile_write(codes, "0A1B2C3D", {}), &back, &err) != 0)
        fuzz_fail("a written xml file is unreadable");
    if (back.size() != codes.size()) fuzz_fail("xml round trip changed the count");
    for (size_t i = 0; i < codes.size(); ++i) {
        if (back[i].name != codes[i].name) fuzz_fail("xml round trip changed a name");
        same_sequence(codes[i].code.intro, back[i].code.intro, codes[i].code.freq_hz);
        same_sequence(codes[i].code.repeat, back[i].code.repeat, codes[i].code.freq_hz);
    }
    return 0;
}
