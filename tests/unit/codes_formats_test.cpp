// Code files in every format: published records read into the parameters
// they stand for, refusals that name the line, and round trips through each
// format's writer and reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codes/codefile.h"
#include "codes/ircode.h"
#include "codes/irp.h"

namespace {

// Reads text and expects success. It uses EXPECT rather than ASSERT because gtest's fatal
// assertions work only in functions returning void. On failure it still returns whatever codes
// holds, so the caller's size assertion stops the test. The failure message prints both the error
// and the whole input.
std::vector<named_code_t> read_ok(const std::string &text, code_format_t from) {
    std::vector<named_code_t> codes;
    std::string err;
    EXPECT_EQ(codefile_read(text, from, &codes, &err), 0) << err << "\n" << text;
    return codes;
}

// Takes the code by value, so the caller's code keeps its label. Clearing the label here leaves
// irp_decode only the durations and frequency to go on, so the description does not rest on the
// name the reader stored.
std::string decoded(ir_code_t c) {
    c.protocol.clear();
    irp_decode(&c);
    return irp_describe(c);
}

// Renders a protocol with its parameters into durations. Like read_ok, it reports a failure
// without ASSERT, and then returns a default-constructed code.
ir_code_t render(const std::string &proto, irp_args_t a) {
    ir_code_t c;
    std::string err;
    EXPECT_EQ(irp_render(proto, a, &c, &err), 0) << proto << ": " << err;
    return c;
}

std::string ir_record(const std::string &proto, const std::string &addr, const std::string &cmd) {
    return "Filetype: IR signals file\nVersion: 1\n#\nname: k\ntype: parsed\nprotocol: " + proto +
           "\naddress: " + addr + "\ncommand: " + cmd + "\n";
}

// A refusal: -1, the reason, and the output untouched.
void expect_refused(const std::string &text, code_format_t from, const std::string &reason) {
    // The vector starts with one element, so a refusal that cleared it or appended to it would
    // fail the size check below.
    std::vector<named_code_t> codes(1);
    std::string err;
    EXPECT_EQ(codefile_read(text, from, &codes, &err), -1) << text;
    EXPECT_EQ(err, reason) << text;
    EXPECT_EQ(codes.size(), 1u);
}

// ---- .ir files ----

// Records as the published files hold them, and the parameters they stand
// for (the well-known codes: a Sony TV's power is Sony12 1/21, a Panasonic
// TV's Panasonic 128/0/61, a Philips TV's standby RC5 0/12).
TEST(IrFile, ParsedRecordsRenderTheirProtocols) {
    // Each row pairs a protocol with its four little-endian address and command bytes and the
    // description of the decoded code. Worked: NEC address 07 gives D=7 and S=248, the two summing
    // to 255. SIRC20 address 3A 01 is 0x013A = 314, whose low five bits give D=26 and the rest
    // S=9. RC5X command 01 gives F=65, its 1 plus 64. In the third row the command's second byte
    // is not the complement of 0x17, so it is described as NEC1-f16, not NEC1.
    const struct {
        const char *proto, *addr, *cmd, *decodes_as;
    } cases[] = {
        {"NEC", "07 00 00 00", "02 00 00 00", "NEC1 D=7 S=248 F=2"},
        // The command bytes complement each other: the NEC1 frame.
        {"NECext", "00 DF 00 00", "1C E3 00 00", "NEC1 D=0 S=223 F=28"},
        {"NECext", "EA C7 00 00", "17 00 00 00", "NEC1-f16 D=234 S=199 F=23"},
        {"Samsung32", "07 00 00 00", "02 00 00 00", "NECx2 D=7 S=7 F=2"},
        {"Kaseikyo", "80 02 20 00", "D0 03 00 00", "Panasonic D=128 S=0 F=61"},
        {"Kaseikyo", "91 02 20 01", "60 01 00 00", "Panasonic D=144 S=1 F=86"},
        {"SIRC", "01 00 00 00", "15 00 00 00", "Sony12 D=1 F=21"},
        {"SIRC15", "97 00 00 00", "1A 00 00 00", "Sony15 D=151 F=26"},
        {"SIRC20", "3A 01 00 00", "0B 00 00 00", "Sony20 D=26 S=9 F=11"},
        {"RC5", "00 00 00 00", "0C 00 00 00", "RC5 D=0 F=12 T=0"},
        {"RC5X", "05 00 00 00", "01 00 00 00", "RC5 D=5 F=65 T=0"},
        {"RC6", "00 00 00 00", "0C 00 00 00", "RC6 D=0 F=12 T=0"},
        {"RCA", "0F 00 00 00", "54 00 00 00", "RCA D=15 F=84"},
    };
    // Each record is read with format any, so the .ir header must be recognised from the content
    // alone. The record is then decoded and written back.
    for (const auto &tc : cases) {
        const std::string text = ir_record(tc.proto, tc.addr, tc.cmd);
        const std::vector<named_code_t> codes = read_ok(text, code_format_t::any);
        ASSERT_EQ(codes.size(), 1u) << tc.proto;
        EXPECT_EQ(codes[0].name, "k");
        EXPECT_EQ(decoded(codes[0].code), tc.decodes_as) << tc.proto << " " << tc.addr;
        // Written back, the record is the one read (the separator aside).
        std::string out;
        std::string err;
        // The export must reproduce the input byte for byte, including the "#" separator line that
        // ir_record puts before the name.
        ASSERT_EQ(codefile_export(codes, code_format_t::ir, &out, &err), 0) << err;
        EXPECT_EQ(out, text) << tc.proto;
    }
}

TEST(IrFile, RawRecordsKeepTheirDurations) {
    // The first signal uses CRLF line endings and spreads its durations over two data lines, which
    // are joined in order. The second signal, after a "#" line, uses bare LF. One file may
    // therefore mix both line endings. duty_cycle is accepted here, but its value is not checked.
    const std::string text =
        "Filetype: IR signals file\r\nVersion: 1\r\n# a comment\r\nname: Vol up\r\ntype: raw\r\n"
        "frequency: 38000\r\nduty_cycle: 0.330000\r\ndata: 9011 4450 596 534\r\n"
        "data: 595 1665 597\r\n#\nname: Even\ntype: raw\nfrequency: 36000\ndata: 889 889\n";
    const std::vector<named_code_t> codes = read_ok(text, code_format_t::any);
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_EQ(codes[0].name, "Vol up");
    EXPECT_EQ(codes[0].code.freq_hz, 38000);
    // A raw record has no intro part; everything it holds goes into repeat.
    EXPECT_TRUE(codes[0].code.intro.empty());
    // Sent whole on every press; an odd count ends with a mark, so a gap closes it.
    EXPECT_EQ(codes[0].code.repeat,
              (std::vector<int>{9011, 4450, 596, 534, 595, 1665, 597, 100000}));
    // The second signal has two durations, an even count that ends on a space, so no closing gap
    // is added.
    EXPECT_EQ(codes[1].code.repeat, (std::vector<int>{889, 889}));
}

TEST(IrFile, RefusalsNameTheLine) {
    const std::string head = "Filetype: IR signals file\nVersion: 1\n";
    const struct {
        std::string text;
        const char *reason;
    } cases[] = {
        {"Filetype: Radio signals file\nVersion: 1\n", "line 1: not an IR signals file"},
        {"Filetype: IR signals file\nVersion: 2\n",
         "line 2: only version 1 of the IR signals file is read"},
        {"Filetype: IR signals file\n", "line 1: the file ends inside its header"},
        {ir_record("NEC42", "07 00 00 00", "02 00 00 00"),
         "line 4: signal k: protocol NEC42 is not rendered"},
        {ir_record("NEC", "07 01 00 00", "02 00 00 00"),
         "line 4: signal k: address 07 01 00 00 is wider than 8 bits for NEC"},
        {ir_record("RC5", "01 00 00 00", "40 00 00 00"),
         "line 4: signal k: command 40 00 00 00 is wider than 6 bits for RC5"},
        {ir_record("Kaseikyo", "80 02 21 00", "D0 03 00 00"),
         "line 4: signal k: Kaseikyo address 80 02 21 00 is not the Panasonic maker's"},
        {ir_record("NEC", "07 00 00", "02 00 00 00"), "line 7: address must be four hex bytes"},
        {head + "name: a\ntype: parsed\nprotocol: NEC\naddress: 07 00 00 00\nname: b\n",
         "line 3: signal a has no command"},
        {head + "name: a\ntype: raw\ndata: 100 200\n", "line 3: signal a has no frequency"},
        {head + "name: a\ntype: raw\nfrequency: 38000\ndata: 100 -5\n",
         "line 6: data must be durations of 1..10000000 us"},
        {head + "name: a\ntype: raw\nfrequency: 38000\n", "line 3: signal a: no durations"},
        {head + "name: a\ntype: raw\nfrequency: 38000\nduty_cycle: 2\ndata: 1 2\n",
         "line 6: duty_cycle must be a number in (0, 1]"},
        {head + "name: a\ntype: learned\n", "line 4: type must be parsed or raw"},
        {head + "name: a\ncolour: red\n", "line 4: unknown field colour"},
        {head + "type: raw\n", "line 3: type before the first name"},
        {head + "name: a\ntype: raw\nfrequency: 38000\ndata 100 200\n",
         "line 6: not a key: value line"},
    };
    // The format is forced to ir, so even a file with another Filetype is judged as an IR file and
    // refused, rather than being detected as something else.
    for (const auto &tc : cases) expect_refused(tc.text, code_format_t::ir, tc.reason);
}

// ---- LIRC remote definitions ----

// Remotes written the way the published format description lays them out,
// with the codes well known for them.
TEST(LircFile, EncodedRemotesRenderTheirCodes) {
    // Each case gives a remote body, one code, its expected description and the first durations
    // sent. Worked, first case: 0xA90 in 12 bits is 1010 1001 0000, sent MSB first as header, one
    // (1200 600), zero (600 600). F is the first seven bits read backwards, 0010101 = 21, and D is
    // the last five read backwards, 00001 = 1. NEC case: pre_data 0x20 read LSB first is 4 (D),
    // 0xDF is 251 (S), and the code's 0x10 is 8 (F).
    const struct {
        const char *remote;
        const char *code;
        const char *decodes_as;
        std::vector<int> starts;
    } cases[] = {
        // Sony: 12 bits, MSB first, F:7 then D:5 as the protocol sends them.
        {"  bits 12\n  flags SPACE_ENC|CONST_LENGTH\n  header 2400 600\n  one 1200 600\n"
         "  zero 600 600\n  gap 45000\n  frequency 40000\n",
         "0xA90",
         "Sony12 D=1 F=21",
         {2400, 600, 1200, 600, 600, 600}},
        // NEC: the device bytes as pre_data, the ditto as the repeat code.
        {"  bits 16\n  flags SPACE_ENC|CONST_LENGTH\n  eps 30\n  aeps 100\n  header 9000 4500\n"
         "  one 563 1687\n  zero 563 563\n  ptrail 563\n  repeat 9000 2250\n"
         "  pre_data_bits 16\n  pre_data 0x20DF\n  gap 108000\n  toggle_bit_mask 0x0\n",
         "0x10EF",
         "NEC1 D=4 S=251 F=8",
         {9000, 4500, 563, 563, 563, 563, 563, 1687}},
        // RC5: the first start bit's second half is plead.
        {"  bits 13\n  flags RC5|CONST_LENGTH\n  one 889 889\n  zero 889 889\n  plead 889\n"
         "  gap 113792\n  frequency 36000\n  toggle_bit_mask 0x800\n",
         "0x100C",
         "RC5 D=0 F=12 T=0",
         {889, 889, 1778, 889, 889, 889}},
        // RC6 mode 0: start bit, mode 000, the double-width trailer (rc6_mask),
        // D, F, each bit written complemented (a one is space, pulse).
        {"  bits 21\n  flags RC6|CONST_LENGTH\n  header 2664 889\n  one 444 444\n"
         "  zero 444 444\n  rc6_mask 0x10000\n  gap 107000\n  frequency 36000\n",
         "0x0FFFF3",
         "RC6 D=0 F=12 T=0",
         {2664, 889, 444, 888, 444, 444}},
        // The MCE remote's usual definition: its power key, toggle bit set.
        {"  bits 16\n  flags RC6|CONST_LENGTH\n  header 2667 889\n  one 444 444\n"
         "  zero 444 444\n  pre_data_bits 21\n  pre_data 0x37FF0\n  gap 105000\n"
         "  toggle_bit_mask 0x8000\n  rc6_mask 0x100000000\n",
         "0x00007bf3",
         "MCE D=4 S=15 F=12 T=1",
         {2667, 889, 444, 444, 444, 444}},
        // The same RC5 frame with SHIFT_ENC, the flag's other name, and
        // repeat_bit, toggle_bit's older name.
        {"  bits 13\n  flags SHIFT_ENC\n  one 889 889\n  zero 889 889\n  plead 889\n"
         "  gap 89000\n  frequency 36000\n  repeat_bit 2\n",
         "0x100C",
         "RC5 D=0 F=12 T=0",
         {889, 889, 1778, 889}},
    };
    // Wraps each body in a full remote with a leading comment line and a single code named KEY_A.
    // Because the format is any, the comment line must not stop the text from being recognised as
    // LIRC.
    for (const auto &tc : cases) {
        const std::string text = "# a remote\nbegin remote\n  name  test\n" +
                                 std::string(tc.remote) + "  begin codes\n    KEY_A  " + tc.code +
                                 "\n  end codes\nend remote\n";
        const std::vector<named_code_t> codes = read_ok(text, code_format_t::any);
        ASSERT_EQ(codes.size(), 1u) << tc.remote;
        EXPECT_EQ(codes[0].name, "KEY_A");
        EXPECT_EQ(decoded(codes[0].code), tc.decodes_as) << tc.remote;
        // The comparison looks at the start of intro when the code has one, otherwise at repeat,
        // because a remote with a repeat code keeps its first frame in intro. Worked, RC5 case:
        // 0x100C is 1, toggle 0 (bit 11, mask 0x800), address 00000, command 001100 = 12. plead
        // 889 comes first, the leading one adds space then pulse, and the next zero's pulse joins
        // that pulse, giving 889, 889, 1778.
        const std::vector<int> &seq =
            codes[0].code.intro.empty() ? codes[0].code.repeat : codes[0].code.intro;
        ASSERT_GE(seq.size(), tc.starts.size());
        // Only the first starts.size() durations are compared; the cast to long gives the iterator
        // arithmetic a signed offset.
        EXPECT_EQ(std::vector<int>(seq.begin(), seq.begin() + static_cast<long>(tc.starts.size())),
                  tc.starts)
            << tc.remote;
    }
}

TEST(LircFile, FramePartsGapsAndRepeats) {
    // Reads a remote with the given body and one code K (0x1 unless given), with the format forced
    // to LIRC. When nothing is read it returns an empty code, so the checks fail instead of
    // indexing an empty vector.
    const auto read_one = [](const std::string &remote, const char *code = "0x1") {
        const std::string text = "begin remote\n  name t\n" + remote + "  begin codes\n    K " +
                                 code + "\n  end codes\nend remote\n";
        const std::vector<named_code_t> codes = read_ok(text, code_format_t::lirc);
        return codes.empty() ? ir_code_t{} : codes[0].code;
    };
    // Two-bit codes where a one is 100 300 and a zero is 100 100, so each bit can be told apart in
    // the output.
    const std::string enc = "  bits 2\n  one 100 300\n  zero 100 100\n";
    // Every part in its place; a plain gap is the space after the frame.
    ir_code_t c = read_one(enc +
                               "  header 1000 500\n  plead 50\n  pre_data_bits 1\n  pre_data 1\n"
                               "  pre 70 80\n  post 90 95\n  post_data_bits 1\n  post_data 0\n"
                               "  ptrail 60\n  foot 40 45\n  gap 5000\n",
                           "0x2");
    // The remote has no frequency line, so the carrier defaults to 38000 Hz.
    EXPECT_EQ(c.freq_hz, 38000);
    EXPECT_TRUE(c.intro.empty());
    // Worked: header 1000 500. plead 50 joins the pulse of pre_data's single 1 bit into 150,
    // followed by that bit's 300. Then pre 70 80, the code 0x2 as a one then a zero, post 90 95,
    // and post_data's zero. ptrail 60 joins foot's pulse 40 into 100, and foot's space 45 joins
    // the gap. Adjacent pulses add together, and so do adjacent spaces.
    EXPECT_EQ(c.repeat, (std::vector<int>{1000, 500, 50 + 100, 300, 70, 80 + 0, 100, 300, 100, 100,
                                          90, 95, 100, 100, 60 + 40, 45 + 5000}));
    // CONST_LENGTH: the gap makes the frame 5000 us long; REVERSE sends LSB first.
    c = read_one(enc + "  flags SPACE_ENC|CONST_LENGTH|REVERSE\n  gap 5000\n", "0x2");
    // Worked: REVERSE sends 0x2 as 0 then 1, that is zero (100 100) then one (100 300), a 600 us
    // frame. CONST_LENGTH stretches the last space by 5000 - 600, so the whole frame lasts 5000
    // us.
    EXPECT_EQ(c.repeat, (std::vector<int>{100, 100, 100, 300 + 5000 - 600}));
    // A repeat code follows the first frame; REPEAT_HEADER puts the header before it.
    c = read_one(enc +
                 "  header 900 450\n  ptrail 100\n  repeat 900 225\n  gap 10000\n"
                 "  repeat_gap 20000\n  flags SPACE_ENC|REPEAT_HEADER\n");
    // Worked: 0x1 in two bits is 01, so the header is followed by a zero then a one. ptrail 100
    // closes the frame and gap 10000 follows. The repeat has REPEAT_HEADER's header, the repeat
    // pulse and space, ptrail again, and repeat_gap 20000 in place of gap.
    EXPECT_EQ(c.intro, (std::vector<int>{900, 450, 100, 100, 100, 300, 100, 10000}));
    EXPECT_EQ(c.repeat, (std::vector<int>{900, 450, 900, 225, 100, 20000}));
    // NO_HEAD_REP: the frame repeats without its header.
    c = read_one(enc + "  header 900 450\n  gap 10000\n  flags SPACE_ENC|NO_HEAD_REP\n");
    // There is no ptrail, so the last bit's space 300 joins the gap into 10300. NO_HEAD_REP drops
    // only the header from the repeated frame.
    EXPECT_EQ(c.intro, (std::vector<int>{900, 450, 100, 100, 100, 10300}));
    EXPECT_EQ(c.repeat, (std::vector<int>{100, 100, 100, 10300}));
}

TEST(LircFile, RawCodesAndTheirGap) {
    // Two remotes in one file. In the first, the code mute spans two lines, and both its codes
    // have odd counts that end on a pulse. The second remote gives no frequency and uses
    // CONST_LENGTH.
    const std::string text =
        "begin remote\n  name  raw\n  flags RAW_CODES\n  frequency 36000\n  gap 30000\n"
        "  begin raw_codes\n    name power\n      900 450 900\n    name mute\n      100 200 300\n"
        "      400 500\n  end raw_codes\nend remote\n"
        "begin remote\n  name  other\n  flags RAW_CODES|CONST_LENGTH\n  gap 50000\n"
        "  begin raw_codes\n    name up\n      1000 500 1000\n  end raw_codes\nend remote\n";
    const std::vector<named_code_t> codes = read_ok(text, code_format_t::any);
    ASSERT_EQ(codes.size(), 3u);
    EXPECT_EQ(codes[0].name, "power");
    EXPECT_EQ(codes[0].code.freq_hz, 36000);
    // Worked: 900 450 900 ends on a pulse, so the plain gap 30000 is added as the closing space.
    EXPECT_EQ(codes[0].code.repeat, (std::vector<int>{900, 450, 900, 30000}));
    EXPECT_EQ(codes[1].code.repeat, (std::vector<int>{100, 200, 300, 400, 500, 30000}));
    EXPECT_EQ(codes[2].code.freq_hz, 38000);
    // Worked: with no frequency the carrier is 38000 Hz. With CONST_LENGTH the gap 50000 is the
    // frame's whole length, so the closing space is 50000 - (1000 + 500 + 1000) = 47500.
    EXPECT_EQ(codes[2].code.repeat, (std::vector<int>{1000, 500, 1000, 47500}));
}

// Codes of one length share a CONST_LENGTH remote whose gap is that length;
// over the longest duration a reader takes, they are written with their
// own final gaps instead, or the file would not read back (found by fuzzing).
TEST(LircFile, ALengthTooLongForAGapIsNotShared) {
    // Worked: the first code lasts 9000 + 4500 + 560 + 9990000 = 10004060 us, and the second 9000
    // + 4500 + 1120 + 9989440, the same total. A shared CONST_LENGTH gap of 10004060 would exceed
    // the 10000000 us a read duration may have.
    std::vector<named_code_t> codes(2);
    codes[0] = {"a", {}};
    codes[0].code.freq_hz = 38000;
    codes[0].code.repeat = {9000, 4500, 560, 9990000};
    // b copies a's frequency, and only its durations are replaced.
    codes[1] = {"b", codes[0].code};
    codes[1].code.repeat = {9000, 4500, 1120, 9989440};
    std::string text, err;
    ASSERT_EQ(codefile_export(codes, code_format_t::lirc, &text, &err), 0) << err;
    EXPECT_EQ(text.find("CONST_LENGTH"), std::string::npos) << text;
    // Reading the export back must give both codes' exact durations, which it can only do if each
    // code kept its own final gap.
    const std::vector<named_code_t> back = read_ok(text, code_format_t::lirc);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].code.repeat, codes[0].code.repeat);
    EXPECT_EQ(back[1].code.repeat, codes[1].code.repeat);
}

TEST(LircFile, RefusalsNameTheLine) {
    const std::string enc = "begin remote\n  bits 8\n  one 1 2\n  zero 1 1\n  gap 100\n";
    const struct {
        std::string text;
        const char *reason;
    } cases[] = {
        {"remote\n", "line 1: expected begin remote"},
        {enc + "  flags SPACE_ENC|XMP\n", "line 6: flag XMP is not covered"},
        {enc + "  three 100 200\n", "line 6: parameter three is not covered"},
        {enc + "  header 100\n", "line 6: header needs a pulse and a space in us"},
        {enc + "  bits 65\n", "line 6: bits must be 0..64"},
        {enc + "  begin codes\n    K 0x100\n  end codes\nend remote\n",
         "line 7: code K is wider than the remote's bits"},
        {enc + "  begin codes\n    K 0x1 0x2\n",
         "line 7: more than one number for a button is not covered"},
        {enc + "  begin codes\n    K zz\n", "line 7: code K is not a number"},
        {enc + "  flags RC6\n  begin codes\n    K 0x1\n  end codes\nend remote\n",
         "line 8: RC6 without rc6_mask is not covered"},
        {"begin remote\n  one 1 2\n  zero 1 1\n  gap 10\n  begin codes\n    K 1\n  end codes\n"
         "end remote\n",
         "line 6: the remote has no bits"},
        {enc + "  begin codes\n    K 0x1\n  end codes\n",
         "line 1: the remote is not closed by end remote"},
        {enc + "  begin raw_codes\n    100 200\n", "line 7: durations before the first name"},
        {enc + "  begin raw_codes\n    name a\n    100 x\n",
         "line 8: not a duration of 1..10000000 us"},
        {enc + "  begin raw_codes\n    name a\n  end raw_codes\nend remote\n",
         "line 7: code a: no durations"},
        {enc + "  begin codes\n  end codes\n  gap 5\n", "line 8: expected end remote"},
        // Spaces of bits without pulses run together past what a code holds.
        {"begin remote\n  bits 8\n  one 0 9000000\n  zero 0 9000000\n  header 1 1\n  gap 1\n"
         "  begin codes\n    K 0x1\n  end codes\nend remote\n",
         "line 8: code K has a duration longer than 10 s"},
        // Bits without pulses and no header: nothing to send (found by fuzzing).
        {"begin remote\n  bits 8\n  one 0 1687\n  zero 0 562\n  gap 1000\n"
         "  begin codes\n    K 0x1\n  end codes\nend remote\n",
         "line 7: code K sends no pulse"},
    };
    for (const auto &tc : cases) expect_refused(tc.text, code_format_t::lirc, tc.reason);
}

// ---- IRDB-style CSV ----

TEST(CsvFile, RowsRenderTheirProtocols) {
    // The input mixes several forms: a CRLF header, S given as -1 and as empty (both meaning
    // none), a name quoted around a comma with doubled quotes, and a blank line that is skipped.
    const std::string text =
        "functionname,protocol,device,subdevice,function\r\n"
        "POWER,NEC1,4,-1,8\r\n"
        "\"Vol, \"\"up\"\"\",NEC1,4,5,9\r\n"
        "\n"
        "Play,RC5,5,,53\n"
        "Menu,Sony20,26,9,11\n"
        "Disc,Samsung36,32,0,5\n";
    // The byte order mark is put in front, and the text must still be recognised as CSV under
    // format any.
    const std::vector<named_code_t> codes = read_ok("\xEF\xBB\xBF" + text, code_format_t::any);
    // NEC2: the NEC1 frame, repeated whole while the button is held.
    const std::vector<named_code_t> nec2 = read_ok(
        "functionname,protocol,device,subdevice,function\nEject,NEC2,4,-1,8\n", code_format_t::csv);
    ASSERT_EQ(nec2.size(), 1u);
    // NEC1 D=4 F=8 is rendered directly for comparison. NEC2's repeat must equal NEC1's intro
    // frame, and the label NEC2 stays on the code as read.
    const ir_code_t nec1 = render("NEC1", {.d = 4, .f = 8});
    EXPECT_TRUE(nec2[0].code.intro.empty());
    EXPECT_EQ(nec2[0].code.repeat, nec1.intro);
    EXPECT_EQ(nec2[0].code.protocol, "NEC2");
    ASSERT_EQ(codes.size(), 5u);
    // Worked: POWER's S was read as -1 and decodes as 251, which is 255 - 4. Play's empty S does
    // not appear in its description.
    const char *want[][2] = {{"POWER", "NEC1 D=4 S=251 F=8"},
                             {"Vol, \"up\"", "NEC1 D=4 S=5 F=9"},
                             {"Play", "RC5 D=5 F=53 T=0"},
                             {"Menu", "Sony20 D=26 S=9 F=11"},
                             {"Disc", "Samsung36 D=32 S=0 F=5"}};
    for (size_t i = 0; i < codes.size(); ++i) {
        EXPECT_EQ(codes[i].name, want[i][0]);
        EXPECT_EQ(decoded(codes[i].code), want[i][1]);
    }
    // Written: one row each, quoted where the name needs it.
    std::string out, err;
    ASSERT_EQ(codefile_export(codes, code_format_t::csv, &out, &err), 0) << err;
    // The writer drops the byte order mark and the CRLFs. It writes POWER's decoded S 251 rather
    // than the -1 it read, and writes -1 for Play's absent S.
    EXPECT_EQ(out,
              "functionname,protocol,device,subdevice,function\nPOWER,NEC1,4,251,8\n"
              "\"Vol, \"\"up\"\"\",NEC1,4,5,9\nPlay,RC5,5,-1,53\nMenu,Sony20,26,9,11\n"
              "Disc,Samsung36,32,0,5\n");
}

TEST(CsvFile, RefusalsNameTheLineOrTheCode) {
    const std::string head = "functionname,protocol,device,subdevice,function\n";
    const struct {
        std::string text;
        const char *reason;
    } cases[] = {
        {"name,protocol,device\n",
         "line 1: the header must be functionname,protocol,device,subdevice,function"},
        {"", "line 0: no header row"},
        {head + "a,NEC1,4,-1\n", "line 2: fewer than 5 fields"},
        {head + "a,NEC1,4,-1,8,9\n", "line 2: more than 5 fields"},
        {head + "a,NEC1,x,-1,8\n", "line 2: device must be a number 0..65535"},
        {head + "a,NEC1,4,-2,8\n", "line 2: subdevice must be a number 0..65535 or -1"},
        {head + "a,NEC1,256,-1,8\n", "line 2: D=256 is outside 0..255"},
        {head + "a,XMP,1,-1,8\n", "line 2: unknown protocol XMP"},
        {head + "a,Sony12,1,3,8\n", "line 2: Sony12 has no parameter S"},
        {head + "\"a,NEC1,1,-1,8\n", "line 2: a quoted field is not closed on its line"},
        {head + ",NEC1,1,-1,8\n", "line 2: an empty name"},
        {head + "\" a\",NEC1,1,-1,8\n", "line 2: a name beginning or ending with a blank"},
        {head + "\xEF\xBB\xBF"
                "b,NEC1,1,-1,8\n",
         "line 2: a name beginning with a byte order mark"},
    };
    for (const auto &tc : cases) expect_refused(tc.text, code_format_t::csv, tc.reason);

    // A code without a protocol cannot be a row: named, nothing written.
    std::vector<named_code_t> codes(2);
    // One code rendered from NEC1, and one raw code with no protocol that CSV cannot hold.
    codes[0] = {"ok", render("NEC1", {.d = 1, .f = 2})};
    codes[1].name = "noise";
    codes[1].code.repeat = {100, 100, 100, 100};
    // out starts non-empty, so the check below shows that a refused export leaves it untouched.
    std::string out = "untouched", err;
    EXPECT_EQ(codefile_export(codes, code_format_t::csv, &out, &err), -1);
    EXPECT_EQ(err, "code noise does not decode to a protocol; CSV holds only protocols");
    EXPECT_EQ(out, "untouched");
}

// ---- every format ----

TEST(CodeFile, FormatsAreRecognisedFromTheContent) {
    // These inputs must be recognised: the IR header after a byte order mark and a blank line,
    // "begin remote" after comments and blank lines or with extra spaces, a CSV header in mixed
    // case, and XML after a byte order mark and a blank line. Tab-separated name-and-code lines, a
    // sendir line and empty text all come out as any, even when the name looks like another
    // format's first line.
    const struct {
        const char *text;
        code_format_t f;
    } cases[] = {
        {"\xEF\xBB\xBF\nFiletype: IR signals file\nVersion: 1\n", code_format_t::ir},
        {"#\n# this config file\twas made by hand\n\nbegin remote\n", code_format_t::lirc},
        {"  begin   remote\n", code_format_t::lirc},
        {"FunctionName,Protocol,Device,Subdevice,Function\n", code_format_t::csv},
        {"power\t0000 006D 0001 0000 0010 0020\n", code_format_t::any},
        // Names that look like another format's first line are still names.
        {"functionname,protocol\t0000 006D 0001 0000 0010 0020\n", code_format_t::any},
        {"Filetype: x\t0000 006D 0001 0000 0010 0020\n", code_format_t::any},
        {"sendir,1:1,1,38000,1,1,10,20\n", code_format_t::any},
        {"", code_format_t::any},
        {"\xEF\xBB\xBF  \n<txcodes><device/></txcodes>\n", code_format_t::xml},
    };
    for (const auto &tc : cases) EXPECT_EQ(codefile_detect(tc.text), tc.f) << tc.text;
    // Each of the six names maps to a format and back to the same name. pronto and sendir are
    // named formats even though detection reports such lines as any.
    for (const char *name : {"pronto", "sendir", "ir", "lirc", "csv", "xml"}) {
        code_format_t f = code_format_t::any;
        EXPECT_TRUE(code_format_from_name(name, &f));
        EXPECT_STREQ(code_format_name(f), name);
    }
    code_format_t f = code_format_t::any;
    // An unknown name makes code_format_from_name return false.
    EXPECT_FALSE(code_format_from_name("wav", &f));
}

// Import after export is the identity on names and durations: exact in the
// microsecond formats, within a carrier period in Pronto and sendir, whose
// units are periods. CSV carries parameters, so its round trip keeps them.
TEST(CodeFile, EveryFormatReadsBackWhatItWrote) {
    // The rendered codes cover several protocols, an RC5 code with T=1, and two NEC1 codes that
    // differ only in F.
    std::vector<named_code_t> codes = {
        {"power", render("NEC1", {.d = 4, .f = 8})},
        {"vol up", render("RC5", {.d = 5, .f = 16, .t = 1})},
        {"menu", render("Sony20", {.d = 26, .s = 9, .f = 11})},
        {"tv", render("Panasonic", {.d = 128, .s = 0, .f = 61})},
        {"disc", render("Samsung36", {.d = 32, .s = 0, .f = 5})},
        {"ditto", render("NEC1", {.d = 4, .f = 9})},
    };
    named_code_t learned{"learned", {}};
    learned.code.freq_hz = 36000;
    // The learned code has six durations, an even count ending on a space, and no protocol.
    learned.code.repeat = {2664, 889, 444, 444, 888, 120000};
    codes.push_back(learned);
    // Each format is exported and then read back with format any, so every export must also be
    // recognisable from its content.
    for (code_format_t to :
         {code_format_t::pronto, code_format_t::sendir, code_format_t::ir, code_format_t::lirc}) {
        std::string text, err;
        ASSERT_EQ(codefile_export(codes, to, &text, &err), 0) << err;
        std::vector<named_code_t> back;
        ASSERT_EQ(codefile_read(text, code_format_t::any, &back, &err), 0)
            << code_format_name(to) << ": " << err << "\n"
            << text;
        ASSERT_EQ(back.size(), codes.size()) << code_format_name(to);
        for (size_t i = 0; i < codes.size(); ++i) {
            const std::string what = std::string(code_format_name(to)) + " " + codes[i].name;
            // LIRC names cannot hold the space in "vol up", which comes back as vol_up; every
            // other name comes back unchanged.
            EXPECT_EQ(back[i].name, to == code_format_t::lirc && codes[i].name == "vol up"
                                        ? "vol_up"
                                        : codes[i].name)
                << what;
            // intro and repeat are joined before the comparison, so a format may move the boundary
            // between them as long as the durations come back in the same order.
            const std::vector<int> a = [&] {
                std::vector<int> v = codes[i].code.intro;
                v.insert(v.end(), codes[i].code.repeat.begin(), codes[i].code.repeat.end());
                return v;
            }();
            std::vector<int> b = back[i].code.intro;
            b.insert(b.end(), back[i].code.repeat.begin(), back[i].code.repeat.end());
            ASSERT_EQ(a.size(), b.size()) << what;
            const bool periods = to == code_format_t::pronto || to == code_format_t::sendir;
            // Worked: for learned at 36000 Hz, one carrier period is 1000000 / 36000 = 27 us by
            // integer division, so the tolerance is 28 us. The microsecond formats get 0, which
            // means an exact match.
            const int tick = periods ? 1000000 / codes[i].code.freq_hz + 1 : 0;
            for (size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(a[k], b[k], tick) << what << " " << k;
            // Only whether a frequency is present is compared, not its value.
            EXPECT_EQ(back[i].code.freq_hz == 0, codes[i].code.freq_hz == 0) << what;
        }
    }
    // CSV: the codes with a protocol, their parameters kept (T is not a column).
    codes.pop_back();
    std::string text, err;
    ASSERT_EQ(codefile_export(codes, code_format_t::csv, &text, &err), 0) << err;
    const std::vector<named_code_t> back = read_ok(text, code_format_t::any);
    ASSERT_EQ(back.size(), codes.size());
    for (size_t i = 0; i < codes.size(); ++i) {
        EXPECT_EQ(back[i].name, codes[i].name);
        ir_code_t want = codes[i].code;
        // vol up was rendered with T=1. CSV has no T column, so it reads back with T=0, and the
        // expected code is lowered to match.
        if (want.t > 0) want.t = 0;
        EXPECT_EQ(irp_describe(back[i].code), irp_describe(want));
    }
}

}  // namespace
