// The typed IR code: Pronto and sendir at its edges, and the protocols'
// render and decode, against timings worked out from the published
// definitions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codes/codefile.h"
#include "codes/ircode.h"
#include "codes/irp.h"

namespace {

ir_code_t render(const std::string &proto, irp_args_t a) {
    ir_code_t c;
    std::string err;
    EXPECT_EQ(irp_render(proto, a, &c, &err), 0) << proto << ": " << err;
    return c;
}

std::string decoded(ir_code_t c) {
    c.protocol.clear();
    irp_decode(&c);
    return irp_describe(c);
}

// ---- Pronto and sendir ----

TEST(IrCode, ProntoReadsLearnedCodes) {
    ir_code_t c;
    std::string err;
    // 0x006D: 109 * 0.241246 us = 26.296 us a period, 38029 Hz.
    ASSERT_EQ(ir_from_pronto("0000 006D 0001 0001 0010 0020 0030 0040", &c, &err), 0) << err;
    EXPECT_EQ(c.freq_hz, 38029);
    EXPECT_EQ(c.intro, (std::vector<int>{421, 841}));
    EXPECT_EQ(c.repeat, (std::vector<int>{1262, 1683}));
    // Written back, the text is the same.
    EXPECT_EQ(ir_to_pronto(c), "0000 006D 0001 0001 0010 0020 0030 0040");
    // The reader's word rules: any white space, lower case, a 0x prefix.
    ASSERT_EQ(ir_from_pronto(" 0000\t006d 0 1 0x10 20\n", &c, &err), 0) << err;
    EXPECT_TRUE(c.intro.empty());
    EXPECT_EQ(c.repeat, (std::vector<int>{421, 841}));
}

TEST(IrCode, ProntoRefusals) {
    const struct {
        const char *text;
        const char *reason;
    } cases[] = {
        {"", "fewer than four header words"},
        {"0000 006D 0001", "fewer than four header words"},
        {"0100 006D 0001 0000 0010 0020", "only the learned format 0000 is read"},
        {"0000 0000 0001 0000 0010 0020", "carrier word is 0"},
        {"0000 006D 0000 0000", "no burst pairs"},
        {"0000 006D 0002 0000 0010 0020", "header announces 4 durations, text has 2"},
        {"0000 006D 0001 0000 0010 0020 0030", "header announces 2 durations, text has 3"},
        {"0000 006D 0001 0000 0010 zz", "not hex at word 6"},
        {"0000 006D 0001 0000 10000 0020", "word 5 is not a four-digit hex word"},
        {"0000 006D 0001 0000 -1 0020", "word 5 is not a four-digit hex word"},
        // Carrier words 2 and FFFF: 2.07 MHz and 63 Hz, no IR carrier.
        {"0000 0002 0001 0000 0010 0020", "carrier outside 1 kHz .. 1 MHz"},
        {"0000 FFFF 0001 0000 0010 0020", "carrier outside 1 kHz .. 1 MHz"},
    };
    for (const auto &tc : cases) {
        ir_code_t c;
        std::string err;
        EXPECT_EQ(ir_from_pronto(tc.text, &c, &err), -1) << tc.text;
        EXPECT_EQ(err, tc.reason) << tc.text;
    }
}

TEST(IrCode, SendirSplitsAtTheOffset) {
    ir_code_t c;
    std::string err;
    ASSERT_EQ(ir_from_sendir("sendir,1:1,7,40000,2,3,96,24,48,24,24,1000\r", &c, &err), 0) << err;
    EXPECT_EQ(c.freq_hz, 40000);
    EXPECT_EQ(c.intro, (std::vector<int>{2400, 600}));
    EXPECT_EQ(c.repeat, (std::vector<int>{1200, 600, 600, 25000}));
    EXPECT_EQ(ir_to_sendir(c, 7, 2), "sendir,1:1,7,40000,2,3,96,24,48,24,24,1000");
    // Offset 1: the whole list repeats, there is no intro.
    ASSERT_EQ(ir_from_sendir("sendir,1:1,1,38000,1,1,10,20", &c, &err), 0) << err;
    EXPECT_TRUE(c.intro.empty());
    EXPECT_EQ(c.repeat.size(), 2u);

    const char *bad[] = {
        "sendir,1:1,1,38000,1,1",           // no timings
        "sendir,1:1,1,38000,1,1,10",        // odd count
        "sendir,1:1,1,38000,1,2,10,20",     // even offset
        "sendir,1:1,1,38000,1,5,10,20",     // offset beyond the timings
        "sendir,1:1,1,38000,1,1,10,2x",     // not a number
        "sendir,1:1,1,38000,1,1,10,0",      // a zero duration
        "sendir,1:1,1,500,1,1,10,20",       // no carrier
        "sendir,1:1,1,38000,1,1,10,65536",  // more than a count can hold
        "sendIR,1:1,1,38000,1,1,10,20",
    };
    for (const char *line : bad) EXPECT_EQ(ir_from_sendir(line, &c, &err), -1) << line;
}

TEST(IrCode, ProntoAndSendirCarryTheSameDurations) {
    const ir_code_t nec = render("NEC1", {.d = 4, .f = 8});
    ir_code_t back;
    std::string err;
    ASSERT_EQ(ir_from_sendir(ir_to_sendir(nec), &back, &err), 0) << err;
    ASSERT_EQ(back.intro.size(), nec.intro.size());
    ASSERT_EQ(back.repeat.size(), nec.repeat.size());
    ir_code_t via_pronto;
    ASSERT_EQ(ir_from_pronto(ir_to_pronto(nec), &via_pronto, &err), 0) << err;
    // Within one carrier period of the rendered microseconds, either way.
    for (size_t i = 0; i < nec.intro.size(); ++i) {
        EXPECT_NEAR(back.intro[i], nec.intro[i], 27) << i;
        EXPECT_NEAR(via_pronto.intro[i], nec.intro[i], 27) << i;
    }
    EXPECT_EQ(decoded(back), "NEC1 D=4 S=251 F=8");
    EXPECT_EQ(decoded(via_pronto), "NEC1 D=4 S=251 F=8");
}

// A carrier at either end of the range a sendir line may carry is written as
// a Pronto word that reads back inside the range.
TEST(IrCode, CarriersAtTheEndsOfTheRangeSurviveAProntoRoundTrip) {
    for (const int hz : {IR_FREQ_MIN, 999000, IR_FREQ_MAX}) {
        ir_code_t c;
        std::string err;
        ASSERT_EQ(ir_from_sendir("sendir,1:1,1," + std::to_string(hz) + ",1,1,10,20", &c, &err), 0)
            << hz << ": " << err;
        ir_code_t back;
        EXPECT_EQ(ir_from_pronto(ir_to_pronto(c), &back, &err), 0) << hz << ": " << err;
        EXPECT_GE(back.freq_hz, IR_FREQ_MIN) << hz;
        EXPECT_LE(back.freq_hz, IR_FREQ_MAX) << hz;
    }
}

// ---- protocols: published timings both ways ----

// Whole frames worked out by hand from the definitions.
const std::vector<int> SONY12_1_21 = {2400, 600,  1200, 600, 600, 600, 1200, 600,  600,
                                      600,  1200, 600,  600, 600, 600, 600,  1200, 600,
                                      600,  600,  600,  600, 600, 600, 600,  25800};

TEST(Irp, PublishedFrames) {
    struct {
        const char *proto;
        irp_args_t args;
        int freq;
        std::vector<int> intro, repeat;
    } cases[] = {
        // Sony12: 4,-1, then F:7 and D:5 lsb first, bits <1,-1|2,-1> of 600 us,
        // the frame 45 ms from start to start; one send is three frames.
        {"Sony12",
         {.d = 1, .f = 21},
         40000,
         [] {
             std::vector<int> v;
             for (int k = 0; k < 3; ++k) v.insert(v.end(), SONY12_1_21.begin(), SONY12_1_21.end());
             return v;
         }(),
         SONY12_1_21},
        // NEC1 D=0 (S=255 by default) F=0, and its ditto.
        {"NEC1",
         {.d = 0, .f = 0},
         38400,
         [] {
             std::vector<int> v{9024, 4512};
             for (int byte = 0; byte < 4; ++byte)
                 for (int i = 0; i < 8; ++i) {
                     v.push_back(564);
                     v.push_back(byte % 2 ? 1692 : 564);
                 }
             v.back() = 1692;
             v.push_back(564);
             v.push_back(108000 - 68244);
             return v;
         }(),
         {9024, 2256, 564, 108000 - 11844}},
        // Samsung36 D=0 S=0 F=0: 9,-9 in units of 500 us, 16 zero bits, 1,-9,
        // E=1 as 1,0,0,0, F as zeros (its last space 68 us longer), ~F as
        // ones, 1,-118.
        {"Samsung36",
         {.d = 0, .s = 0, .f = 0},
         38000,
         {},
         [] {
             std::vector<int> v{4500, 4500};
             for (int i = 0; i < 16; ++i) v.insert(v.end(), {500, 500});
             v.insert(v.end(), {500, 4500, 500, 1500});
             for (int i = 0; i < 3 + 8; ++i) v.insert(v.end(), {500, 500});
             v.back() += 68;
             for (int i = 0; i < 8; ++i) v.insert(v.end(), {500, 1500});
             v.insert(v.end(), {500, 59000});
             return v;
         }()},
        // RC5 D=5 F=1 T=0: bits 1,1,0,00101,000001 in halves of 889 us,
        // the leading space of the first 1 not sent.
        {"RC5",
         {.d = 5, .f = 1},
         36000,
         {},
         {889, 889, 1778, 889, 889, 889, 889, 1778, 1778, 1778, 1778,
          889, 889, 889,  889, 889, 889, 889, 889,  1778, 889,  114000 - 28 * 889}},
    };
    for (const auto &tc : cases) {
        const ir_code_t c = render(tc.proto, tc.args);
        EXPECT_EQ(c.freq_hz, tc.freq) << tc.proto;
        EXPECT_EQ(c.intro, tc.intro) << tc.proto;
        EXPECT_EQ(c.repeat, tc.repeat) << tc.proto;
        // And back: the published durations decode to the parameters.
        ir_code_t fresh;
        fresh.intro = tc.intro;
        fresh.repeat = tc.repeat;
        EXPECT_EQ(irp_decode(&fresh), 0) << tc.proto;
        EXPECT_EQ(fresh.protocol, tc.proto);
        EXPECT_EQ(fresh.d, tc.args.d) << tc.proto;
        EXPECT_EQ(fresh.f, tc.args.f) << tc.proto;
    }
}

// The lead-in of every protocol, from its definition.
TEST(Irp, PublishedLeadIns) {
    struct {
        const char *proto;
        irp_args_t args;
        int freq;
        std::vector<int> first;
        const char *decodes_as;
    } cases[] = {
        {"NEC1-f16",
         {.d = 1, .f = 0x1234},
         38400,
         {9024, 4512, 564, 1692},
         "NEC1-f16 D=1 S=254 F=4660"},
        {"NECx1", {.d = 1, .f = 2}, 38400, {4512, 4512, 564, 1692}, "NECx1 D=1 S=1 F=2"},
        {"NECx2", {.d = 1, .f = 2}, 38400, {4512, 4512, 564, 1692}, "NECx2 D=1 S=1 F=2"},
        {"Samsung32", {.d = 7, .f = 2}, 38400, {4512, 4512, 564, 1692}, "NECx2 D=7 S=7 F=2"},
        {"RC5x",
         {.d = 1, .s = 64, .f = 2, .t = 1},
         36000,
         {1778, 1778, 1778},
         "RC5x D=1 S=64 F=2 T=1"},
        // RC6: 6,-2, start bit 1 as 1,-1, mode 000 as -1,1 each.
        {"RC6",
         {.d = 1, .f = 2, .t = 1},
         36000,
         {2664, 888, 444, 888, 444, 444},
         "RC6 D=1 F=2 T=1"},
        // MCE: mode 110, so the third bit splits the halves differently.
        {"MCE",
         {.d = 1, .f = 2},
         36000,
         {2664, 888, 444, 444, 444, 444, 444, 888},
         "MCE D=1 S=12 F=2 T=0"},
        {"Sony15", {.d = 128, .f = 0}, 40000, {2400, 600, 600, 600}, "Sony15 D=128 F=0"},
        {"Sony20", {.d = 0, .s = 1, .f = 1}, 40000, {2400, 600, 1200, 600}, "Sony20 D=0 S=1 F=1"},
        {"JVC", {.d = 1, .f = 0}, 38000, {8400, 4200, 525, 1575}, "JVC D=1 F=0"},
        // Panasonic: 8,-4, then the maker bytes 2 and 32, lsb first.
        {"Panasonic",
         {.d = 1, .s = 2, .f = 3},
         37000,
         {3456, 1728, 432, 432, 432, 1296},
         "Panasonic D=1 S=2 F=3"},
        {"Denon", {.d = 1, .f = 0}, 38000, {264, 1848, 264, 792}, "Denon D=1 F=0"},
        {"Sharp", {.d = 1, .f = 0}, 38000, {264, 1848, 264, 792}, "Sharp D=1 F=0"},
        {"RCA", {.d = 8, .f = 0}, 58000, {3680, 3680, 460, 1840}, "RCA D=8 F=0"},
        {"Samsung36",
         {.d = 32, .s = 0, .f = 5},
         38000,
         {4500, 4500, 500, 500},
         "Samsung36 D=32 S=0 F=5"},
    };
    for (const auto &tc : cases) {
        const ir_code_t c = render(tc.proto, tc.args);
        EXPECT_EQ(c.freq_hz, tc.freq) << tc.proto;
        const std::vector<int> &seq = c.intro.empty() ? c.repeat : c.intro;
        ASSERT_GE(seq.size(), tc.first.size()) << tc.proto;
        EXPECT_EQ(std::vector<int>(seq.begin(), seq.begin() + static_cast<long>(tc.first.size())),
                  tc.first)
            << tc.proto;
        EXPECT_EQ(decoded(c), tc.decodes_as) << tc.proto;
    }
}

TEST(Irp, RenderRefusals) {
    const struct {
        const char *proto;
        irp_args_t args;
        const char *reason;
    } cases[] = {
        {"Foo", {.d = 1, .f = 1}, "unknown protocol Foo"},
        {"NEC1", {.f = 1}, "NEC1 needs D="},
        {"NEC1", {.d = 1}, "NEC1 needs F="},
        {"NEC1", {.d = 256, .f = 1}, "D=256 is outside 0..255"},
        {"RC5", {.d = 32, .f = 1}, "D=32 is outside 0..31"},
        {"RC5", {.d = 1, .f = 1, .t = 2}, "T=2 is outside 0..1"},
        {"Sony12", {.d = 1, .s = 1, .f = 1}, "Sony12 has no parameter S"},
        {"JVC", {.d = 1, .f = 1, .t = 0}, "JVC has no parameter T"},
    };
    for (const auto &tc : cases) {
        ir_code_t c;
        std::string err;
        EXPECT_EQ(irp_render(tc.proto, tc.args, &c, &err), -1) << tc.proto;
        EXPECT_EQ(err, tc.reason) << tc.proto;
    }
    // Names and aliases in any letter case.
    EXPECT_EQ(render("nec", {.d = 1, .f = 1}).protocol, "NEC1");
    EXPECT_EQ(render("rc6-6-32", {.d = 1, .f = 1}).protocol, "MCE");
    EXPECT_EQ(render("kaseikyo", {.d = 1, .s = 1, .f = 1}).protocol, "Panasonic");
}

// Learned codes are off by up to a quarter either way; more is not decoded.
TEST(Irp, DecodeToleratesAQuarter) {
    for (const irp_info_t &p : irp_protocols()) {
        irp_args_t a{.d = 3, .f = 5};
        for (const irp_param_t &ps : p.params) {
            if (ps.name == 'S') a.s = 1;
            if (ps.name == 'T') a.t = 1;
        }
        const ir_code_t c = render(p.name, a);
        const std::string want = decoded(c);
        ASSERT_NE(want, "unknown") << p.name;
        for (double factor : {0.8, 1.2}) {
            ir_code_t off = c;
            // Alternate the error's sign so that no two neighbours shift alike.
            for (auto *seq : {&off.intro, &off.repeat})
                for (size_t i = 0; i < seq->size(); ++i)
                    (*seq)[i] = static_cast<int>((*seq)[i] * (i % 2 ? factor : 2 - factor));
            EXPECT_EQ(decoded(off), want) << p.name << " x" << factor;
        }
        ir_code_t far = c;
        for (auto *seq : {&far.intro, &far.repeat})
            for (size_t i = 0; i < seq->size(); ++i)
                (*seq)[i] = static_cast<int>((*seq)[i] * (i % 2 ? 1.4 : 0.6));
        EXPECT_EQ(decoded(far), "unknown") << p.name;
    }
    ir_code_t noise;
    noise.repeat = {100, 100, 100, 100};
    EXPECT_EQ(irp_decode(&noise), -1);
    EXPECT_EQ(irp_describe(noise), "unknown");
}

// A demodulating receiver stretches every mark and shortens every space by
// about the same amount. Decoded as a capture, every protocol comes back with
// its parameters and the stretch; the plain decoder still takes a constant
// 100 us where 30 % of a short unit is less.
TEST(Irp, CaptureDecodeTakesOffTheReceiversBias) {
    for (const irp_info_t &p : irp_protocols()) {
        const std::string name = p.name;
        if (name == "Samsung32" || name == "NEC2") continue;  // decoded under other names
        irp_args_t a{.d = 3, .f = 5};
        for (const irp_param_t &ps : p.params) {
            if (ps.name == 'S') a.s = 1;
            if (ps.name == 'T') a.t = 1;
        }
        const ir_code_t c = render(name, a);
        const std::string want = decoded(c);
        for (int bias : {-60, 90, 150, 200}) {
            ir_code_t off = c;
            for (auto *seq : {&off.intro, &off.repeat})
                for (size_t i = 0; i < seq->size(); ++i) (*seq)[i] += i % 2 ? -bias : bias;
            off.protocol.clear();
            irp_fit_t fit;
            ASSERT_EQ(irp_decode_capture(&off, &fit), 0) << name << " " << bias;
            EXPECT_EQ(irp_describe(off), want) << name << " " << bias;
            EXPECT_NEAR(fit.bias_us, bias, 10) << name;
            if (bias == 90) {
                EXPECT_EQ(decoded(off), want) << name << " within 100 us";
            }
        }
    }
}

// The end of a frame is a space of 10 ms or more even where the protocol's
// own gap is longer: a JVC remote repeating every 60 ms, a quick tap whose
// capture stopped 20 ms after the last mark.
TEST(Irp, AShortLastGapStillEndsTheFrame) {
    ir_code_t jvc = render("JVC", {.d = 255, .f = 255});
    jvc.intro.back() = 13000;
    EXPECT_EQ(decoded(jvc), "JVC D=255 F=255");
    ir_code_t nec = render("NEC1", {.d = 4, .f = 8});
    nec.intro.back() = 20000;
    nec.repeat.clear();
    EXPECT_EQ(decoded(nec), "NEC1 D=4 S=251 F=8");
    nec.intro.back() = 8000;
    EXPECT_EQ(decoded(nec), "unknown");
}

// NECx1 and NECx2 send the same first frame: without a repeat frame that
// tells them apart the capture is named by the one that fits and the other
// is reported beside it.
TEST(Irp, ACaptureWithoutItsRepeatNamesTheProtocolsItFits) {
    ir_code_t c = render("NECx1", {.d = 7, .f = 30});
    irp_fit_t fit;
    ir_code_t held = c;
    ASSERT_EQ(irp_decode_capture(&held, &fit), 0);
    EXPECT_EQ(irp_describe(held), "NECx1 D=7 S=7 F=30");
    EXPECT_TRUE(fit.also.empty());
    ir_code_t tap = c;
    tap.repeat.clear();
    ASSERT_EQ(irp_decode_capture(&tap, &fit), 0);
    EXPECT_EQ(irp_describe(tap), "NECx2 D=7 S=7 F=30");
    EXPECT_EQ(fit.also, std::vector<std::string>{"NECx1"});
    // A repeat frame that fits neither tells them apart no better.
    ir_code_t garbled = c;
    garbled.repeat[0] = 3000;
    ASSERT_EQ(irp_decode_capture(&garbled, &fit), 0);
    EXPECT_EQ(irp_describe(garbled), "NECx2 D=7 S=7 F=30");
    EXPECT_EQ(fit.also, std::vector<std::string>{"NECx1"});
    // NEC1 and NEC2 send the same first frame; NEC2 repeats it whole.
    ir_code_t nec1 = render("NEC1", {.d = 4, .f = 8});
    ir_code_t lone = nec1;
    lone.repeat.clear();
    ASSERT_EQ(irp_decode_capture(&lone, &fit), 0);
    EXPECT_EQ(irp_describe(lone), "NEC1 D=4 S=251 F=8");
    EXPECT_EQ(fit.also, std::vector<std::string>{"NEC2"});
    ir_code_t whole = render("NEC2", {.d = 4, .f = 8});
    ASSERT_EQ(irp_decode_capture(&whole, &fit), 0);
    EXPECT_EQ(irp_describe(whole), "NEC2 D=4 S=251 F=8");
    EXPECT_TRUE(fit.also.empty());
    ASSERT_EQ(irp_decode_capture(&nec1, &fit), 0);
    EXPECT_EQ(irp_describe(nec1), "NEC1 D=4 S=251 F=8");
    EXPECT_TRUE(fit.also.empty());
}

// RC5x's 4-unit pause followed by a half bit is a 6-unit space, which also
// passes for 5 units: the reading that fits more closely wins.
TEST(Irp, TheCloserOfTwoFittingReadingsWins) {
    EXPECT_EQ(decoded(render("RC5x", {.d = 0, .s = 127, .f = 63, .t = 1})),
              "RC5x D=0 S=127 F=63 T=1");
}

// Every value of every parameter, rendered and decoded back.
TEST(Irp, RoundTripOverEveryParameterValue) {
    for (const irp_info_t &p : irp_protocols()) {
        const std::string name = p.name;
        // Samsung32 is NECx2 with S = D, and NEC2 the NEC1 frame: decoded
        // under those names.
        const bool renamed = name == "Samsung32";
        const bool whole_nec1 = name == "NEC2";
        for (const irp_param_t &swept : p.params) {
            for (int x = 0; x <= swept.max; ++x) {
                irp_args_t a;
                for (const irp_param_t &ps : p.params) {
                    // The others vary too, so their bits meet every value's.
                    const int v = ps.name == swept.name ? x : (x * 37 + ps.name) % (ps.max + 1);
                    (ps.name == 'D' ? a.d : ps.name == 'S' ? a.s : ps.name == 'F' ? a.f : a.t) = v;
                }
                ir_code_t c = render(name, a);
                const ir_code_t want = c;
                // A 16-bit function whose high byte complements its low byte
                // is the NEC1 frame itself, and is named so.
                const bool is_nec1 = name == "NEC1-f16" && (want.f >> 8) == (~want.f & 0xFF);
                c.protocol.clear();
                ASSERT_EQ(irp_decode(&c), 0) << name << " " << swept.name << "=" << x;
                ASSERT_EQ(c.protocol, renamed                 ? "NECx2"
                                      : is_nec1 || whole_nec1 ? "NEC1"
                                                              : name)
                    << swept.name << "=" << x;
                ASSERT_EQ(c.d, want.d) << name;
                ASSERT_EQ(c.s, renamed ? want.d : want.s) << name;
                ASSERT_EQ(c.f, is_nec1 ? want.f & 0xFF : want.f) << name;
                ASSERT_EQ(c.t, want.t) << name;
            }
        }
    }
}

// ---- code files ----

TEST(CodeFile, ReadsNamedAndNamelessLinesOfEitherFormat) {
    const std::string nec = ir_to_pronto(render("NEC1", {.d = 1, .f = 2}));
    const std::string text = "power\t" + nec + "\r\n\n  \n" +
                             "sendir,1:1,7,40000,2,3,96,24,48,24,24,1000\n" +
                             "vol up\t sendir,1:1,1,38000,1,1,10,20 \n" + nec;
    std::vector<named_code_t> codes;
    std::string err;
    ASSERT_EQ(codefile_read(text, code_format_t::any, &codes, &err), 0) << err;
    ASSERT_EQ(codes.size(), 4u);
    EXPECT_EQ(codes[0].name, "power");
    EXPECT_EQ(codes[1].name, "code2");  // nameless: numbered by place among the codes
    EXPECT_EQ(codes[2].name, "vol up");
    EXPECT_EQ(codes[3].name, "code4");
    EXPECT_EQ(decoded(codes[0].code), "NEC1 D=1 S=254 F=2");
    EXPECT_EQ(codes[1].code.freq_hz, 40000);
    EXPECT_EQ(codes[2].code.repeat.size(), 2u);

    // Written either way and read back: the same names, durations within a
    // carrier period.
    for (code_format_t to : {code_format_t::pronto, code_format_t::sendir}) {
        std::vector<named_code_t> back;
        ASSERT_EQ(codefile_read(codefile_write(codes, to), to, &back, &err), 0) << err;
        ASSERT_EQ(back.size(), codes.size());
        for (size_t i = 0; i < codes.size(); ++i) {
            EXPECT_EQ(back[i].name, codes[i].name);
            std::vector<int> a = codes[i].code.intro, b = back[i].code.intro;
            a.insert(a.end(), codes[i].code.repeat.begin(), codes[i].code.repeat.end());
            b.insert(b.end(), back[i].code.repeat.begin(), back[i].code.repeat.end());
            ASSERT_EQ(a.size(), b.size()) << codes[i].name;
            const int period = 1000000 / codes[i].code.freq_hz + 1;
            for (size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(a[k], b[k], period) << codes[i].name;
        }
    }
}

TEST(CodeFile, RefusalsNameTheLineAndKeepNothing) {
    const std::string nec = ir_to_pronto(render("NEC1", {.d = 1, .f = 2}));
    const struct {
        std::string text;
        code_format_t from;
        std::string reason;
    } cases[] = {
        {nec + "\n\nbad\t0000 006D 0001", code_format_t::any,
         "line 3: fewer than four header words"},
        {nec + "\n\t" + nec, code_format_t::any, "line 2: an empty name before the tab"},
        {nec, code_format_t::sendir, "line 1: not a sendir line with timings"},
        {"sendir,1:1,1,38000,1,1,10,20", code_format_t::pronto, "line 1: not hex at word 1"},
        {"x\tsendir,1:1,1,38000,1,2,10,20", code_format_t::any,
         "line 1: offset must be odd and inside the timings"},
        {std::string("a\t0000\0", 7), code_format_t::any, "line 1: a NUL byte"},
    };
    for (const auto &tc : cases) {
        std::vector<named_code_t> codes(1);
        std::string err;
        EXPECT_EQ(codefile_read(tc.text, tc.from, &codes, &err), -1) << tc.text;
        EXPECT_EQ(err, tc.reason);
        EXPECT_EQ(codes.size(), 1u);  // untouched
    }
}

}  // namespace
