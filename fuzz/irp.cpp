// The typed IR code's readers and the protocol decoder on arbitrary input.
// First byte 0 mod 4: the rest are durations (16-bit, in 8-microsecond
// steps), split into intro and repeat by the second byte, and decoded; a
// decode must render back to a code that decodes the same. 1 mod 4: the rest
// is text for the Pronto and sendir readers; what they accept must come back
// through their writers with the same shape. 2 mod 4: the rest is a code file;
// what is read must be written and read back with the same names. 3 mod 4: a
// protocol and its parameters, rendered; the code must decode to them.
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

// Every protocol over its whole parameter range: the fuzzer picks the values.
void fuzz_render(const uint8_t *data, size_t size) {
    if (size < 9) return;
    const std::vector<irp_info_t> protos = irp_protocols();
    const irp_info_t &p = protos[data[0] % protos.size()];
    irp_args_t a;
    size_t at = 1;
    for (const irp_param_t &ps : p.params) {
        const int raw = (data[at] << 8) | data[at + 1];
        at += 2;
        const int v = raw % (ps.max + 1);
        (ps.name == 'D' ? a.d : ps.name == 'S' ? a.s : ps.name == 'F' ? a.f : a.t) = v;
    }
    ir_code_t c;
    std::string err;
    if (irp_render(p.name, a, &c, &err) != 0) fuzz_fail("parameters in range refused");
    check_durations(c);
    const ir_code_t want = c;
    c.protocol.clear();
    if (irp_decode(&c) != 0) fuzz_fail("a rendered code does not decode");
    // The same signal has one name: Samsung32 is NECx2 with S = D, NEC2 the
    // NEC1 frame, and a 16-bit NEC function whose bytes complement each other
    // is NEC1.
    const std::string name = p.name;
    const bool is_nec1 =
        name == "NEC2" || (name == "NEC1-f16" && (want.f >> 8) == (~want.f & 0xFF));
    const std::string proto = name == "Samsung32" ? "NECx2" : is_nec1 ? "NEC1" : name;
    if (c.protocol != proto || c.d != want.d || c.t != want.t ||
        c.s != (name == "Samsung32" ? want.d : want.s) || c.f != (is_nec1 ? want.f & 0xFF : want.f))
        fuzz_fail("a rendered code decodes to other parameters");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    switch (data[0] % 4) {
        case 0:
            fuzz_decode(data + 1, size - 1);
            break;
        case 1:
            fuzz_text(data + 1, size - 1);
            break;
        case 2:
            fuzz_file(data + 1, size - 1);
            break;
        default:
            fuzz_render(data + 1, size - 1);
            break;
    }
    return 0;
}
