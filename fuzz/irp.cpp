// The typed IR code's readers and the protocol decoder on arbitrary input.
// First byte 0 mod 3: the rest are durations (16-bit, in 8-microsecond
// steps), split into intro and repeat by the second byte, and decoded; a
// decode must render back to a code that decodes the same. 1 mod 3: the rest
// is text for the Pronto and sendir readers; what they accept must come back
// through their writers with the same shape. 2 mod 3: the rest is a code file;
// what is read must be written and read back with the same names.
#include "codes/irp.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "codes/codefile.h"
#include "codes/ircode.h"
#include "fuzz_support.h"

namespace {

constexpr int STEP_US = 8;

void check_durations(const ir_code_t &c) {
    for (const auto *seq : {&c.intro, &c.repeat}) {
        if (seq->size() % 2 != 0) fuzz_fail("odd sequence");
        for (int d : *seq)
            if (d < 1 || d > IR_DURATION_MAX) fuzz_fail("duration out of range");
    }
}

void fuzz_decode(const uint8_t *data, size_t size) {
    if (size < 1) return;
    const size_t split = data[0];
    ir_code_t code;
    code.freq_hz = 38000;
    for (size_t i = 1; i + 1 < size; i += 2) {
        const int d = ((data[i] << 8) | data[i + 1]) * STEP_US + 1;
        ((i - 1) / 2 < split ? code.intro : code.repeat).push_back(d);
    }
    if (code.intro.size() % 2) code.intro.pop_back();
    if (code.repeat.size() % 2) code.repeat.pop_back();
    if (irp_decode(&code) != 0) {
        if (!code.protocol.empty()) fuzz_fail("failed decode named a protocol");
        return;
    }
    const std::string said = irp_describe(code);
    irp_args_t a{code.d, code.s, code.f, code.t};
    ir_code_t again;
    std::string err;
    if (irp_render(code.protocol, a, &again, &err) != 0) fuzz_fail("decoded parameters refused");
    check_durations(again);
    again.protocol.clear();
    if (irp_decode(&again) != 0 || irp_describe(again) != said)
        fuzz_fail("decoded parameters render to another code");
}

void fuzz_text(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    std::string err;
    ir_code_t c;
    if (ir_from_pronto(text, &c, &err) == 0) {
        check_durations(c);
        ir_code_t back;
        if (ir_from_pronto(ir_to_pronto(c), &back, &err) != 0)
            fuzz_fail("written Pronto unreadable");
        if (back.intro.size() != c.intro.size() || back.repeat.size() != c.repeat.size())
            fuzz_fail("Pronto round trip changed the shape");
    } else if (err.empty()) {
        fuzz_fail("Pronto refusal without a reason");
    }
    if (ir_from_sendir(text, &c, &err) == 0) {
        check_durations(c);
        ir_code_t back;
        if (ir_from_sendir(ir_to_sendir(c), &back, &err) != 0)
            fuzz_fail("written sendir unreadable");
        if (back.intro.size() + back.repeat.size() != c.intro.size() + c.repeat.size())
            fuzz_fail("sendir round trip changed the count");
    } else if (err.empty()) {
        fuzz_fail("sendir refusal without a reason");
    }
}

void fuzz_file(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    std::vector<named_code_t> codes;
    std::string err;
    if (codefile_read(text, code_format_t::any, &codes, &err) != 0) {
        if (err.rfind("line ", 0) != 0) fuzz_fail("file refusal does not name a line");
        return;
    }
    for (code_format_t to : {code_format_t::pronto, code_format_t::sendir}) {
        std::vector<named_code_t> back;
        if (codefile_read(codefile_write(codes, to), to, &back, &err) != 0)
            fuzz_fail("a written code file is unreadable");
        if (back.size() != codes.size()) fuzz_fail("code file round trip changed the count");
        for (size_t i = 0; i < codes.size(); ++i)
            if (back[i].name != codes[i].name) fuzz_fail("code file round trip changed a name");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    if (data[0] % 3 == 0)
        fuzz_decode(data + 1, size - 1);
    else if (data[0] % 3 == 1)
        fuzz_text(data + 1, size - 1);
    else
        fuzz_file(data + 1, size - 1);
    return 0;
}
