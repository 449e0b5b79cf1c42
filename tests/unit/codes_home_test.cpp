// The home file (codes/home.h): what its reader refuses and on which line,
// the writer read back, the codes a button sends, and the example home that
// the documentation ships.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "codes/dbbackup.h"
#include "codes/dbwrite.h"
#include "codes/home.h"
#include "codes/ircode.h"
#include "codes/irp.h"

namespace {

// A Pronto code and a sendir line, used both as button attributes in sample() and as expected
// texts in the checks.
const char *const PRONTO = "0000 006D 0000 0002 0010 0010 0010 0400";
const char *const SENDIR = "sendir,1:1,1,38000,1,1,342,171,21,21,21,1514";

// A home with every kind of button, a group and an activity with both kinds
// of step; the refusals below change one line of it.
std::string sample(const std::string &device_extra = "", const std::string &tail = "") {
    return std::string(
               "<?xml version=\"1.0\"?>\n"
               "<home>\n"                                                            // 2
               "  <device name=\"TV\" transceiver=\"0a1b2c3d\" inter-key=\"300\"\n"  // 3
               "          power-on=\"5000\" input=\"1000\" power=\"discrete\">\n"    // 4
               "    <button name=\"POWER_ON\" code=\"12\"/>\n"                       // 5
               "    <button name=\"POWER_OFF\" pronto=\"") +
           PRONTO +
           "\"/>\n"                                                                          // 6
           "    <button name=\"HDMI1\" protocol=\"NEC1\" D=\"4\" F=\"8\" input=\"yes\"/>\n"  // 7
           "    <button name=\"MUTE\" sendir=\"" +
           SENDIR + "\"/>\n"  // 8
           + device_extra +
           "  </device>\n"
           "  <device name=\"Amp &amp; co\" transceiver=\"1B2C3D4E\" power=\"toggle\">\n"
           "    <button name=\"POWER\" code=\"1\"/>\n"
           "    <button name=\"TV\" code=\"2\" input=\"yes\"/>\n"
           "  </device>\n"
           "  <group name=\"All\"><member device=\"TV\"/><member device=\"Amp &amp; "
           "co\"/></group>\n"
           "  <activity name=\"Watch TV\">\n"
           "    <use device=\"TV\" input=\"HDMI1\"/>\n"
           "    <use device=\"Amp &amp; co\" input=\"TV\"/>\n"
           "    <then device=\"TV\" button=\"MUTE\"/>\n"
           "    <then pause=\"500\"/>\n"
           "  </activity>\n" +
           tail + "</home>\n";
}

// Returns "read" when the text is accepted, otherwise the error. Every expected error begins with
// "line", so the two cannot be confused. The home starts with one device, so the check below can
// see that a refusal left it as it was.
std::string read_error(const std::string &text) {
    home_t home;
    home.devices.resize(1);
    std::string err;
    if (home_read(text, &home, &err) == 0) return "read";
    // A refused file leaves the caller's home as it was.
    EXPECT_EQ(home.devices.size(), 1U) << text;
    return err;
}

TEST(Home, ReadsEveryPart) {
    home_t home;
    std::string err;
    ASSERT_EQ(home_read(sample(), &home, &err), 0) << err;
    ASSERT_EQ(home.devices.size(), 2U);
    const home_device_t *tv = home.device("TV");
    ASSERT_NE(tv, nullptr);
    EXPECT_EQ(tv->transceiver, "0A1B2C3D");  // kept in upper case
    EXPECT_EQ(tv->inter_key_ms, 300);
    EXPECT_EQ(tv->power_on_ms, 5000);
    EXPECT_EQ(tv->input_ms, 1000);
    EXPECT_EQ(tv->power, home_power::discrete);
    ASSERT_NE(tv->button("POWER_ON"), nullptr);
    EXPECT_EQ(tv->button("POWER_ON")->kind, home_code_kind::number);
    EXPECT_EQ(tv->button("POWER_ON")->number, 12);
    const home_button_t *hdmi = tv->button("HDMI1");
    ASSERT_NE(hdmi, nullptr);
    EXPECT_EQ(hdmi->kind, home_code_kind::protocol);
    EXPECT_EQ(hdmi->args.d, 4);
    // A button that gives no S attribute holds -1 for it.
    EXPECT_EQ(hdmi->args.s, -1);
    EXPECT_TRUE(hdmi->input);
    EXPECT_EQ(tv->button("MUTE")->kind, home_code_kind::sendir);
    EXPECT_EQ(tv->button("hdmi1"), nullptr);  // names are exact
    EXPECT_EQ(home.device("Amp & co")->power, home_power::toggle);
    ASSERT_NE(home.group("All"), nullptr);
    // Group members keep the order they have in the file, with the XML entity decoded.
    EXPECT_EQ(home.group("All")->devices, (std::vector<std::string>{"TV", "Amp & co"}));
    const home_activity_t *watch = home.activity("Watch TV");
    ASSERT_NE(watch, nullptr);
    ASSERT_EQ(watch->uses.size(), 2U);
    EXPECT_EQ(watch->uses[1].device, "Amp & co");
    EXPECT_EQ(watch->uses[1].input, "TV");
    ASSERT_EQ(watch->then.size(), 2U);
    EXPECT_EQ(watch->then[0].button, "MUTE");
    EXPECT_TRUE(watch->then[1].device.empty());
    EXPECT_EQ(watch->then[1].pause_ms, 500);
    EXPECT_EQ(home.activity("Off"), nullptr);
}

TEST(Home, WriteReadsBackTheSame) {
    home_t home;
    std::string err;
    ASSERT_EQ(home_read(sample(), &home, &err), 0) << err;
    // A name with every character an attribute must escape.
    home.devices[0].buttons[3].name = "a\"b<c>&'d";
    home.activities[0].then[0].button = "a\"b<c>&'d";
    const std::string text = home_write(home);
    home_t again;
    ASSERT_EQ(home_read(text, &again, &err), 0) << err << "\n" << text;
    // Writing the home read from the first write reproduces that text exactly, so the writer's
    // output is stable.
    EXPECT_EQ(home_write(again), text);
    EXPECT_EQ(again.devices[0].buttons[3].name, "a\"b<c>&'d");
    // The Pronto text is kept exactly as written.
    EXPECT_EQ(again.devices[0].buttons[1].text, PRONTO);
    EXPECT_EQ(again.devices[0].buttons[2].args.f, 8);
    EXPECT_EQ(again.activities[0].then[1].pause_ms, 500);
    // An empty home is a file too.
    home_t empty;
    // home_write on a default home must give text that reads back as empty.
    ASSERT_EQ(home_read(home_write(home_t{}), &empty, &err), 0) << err;
    EXPECT_TRUE(empty.empty());
}

TEST(Home, RefusesWithTheLine) {
    const std::string button = "    <button name=\"X\" code=\"3\"/>\n";  // line 9 when added
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"<home><device", "line 1: not well-formed XML"},
        {"", "line 1: not well-formed XML (the file is empty)"},
        {"<codes/>", "line 1: the root element is codes, not home"},
        {"<!DOCTYPE home [<!ENTITY a \"aaaa\">]>\n<home>&a;</home>", "line 1: declares an entity"},
        {"<!DOCTYPE home>\n<home/>", "line 1: a document type declaration"},
        {"<home>\n<tv/></home>", "line 2: unknown element tv (device, group or activity)"},
        {"<home>\nhello</home>", "line 2: text outside any attribute"},
        {sample(button + button), "line 10: device TV: a second button named X"},
        {sample("    <button name=\"X\" code=\"0\"/>\n"),
         "line 9: device TV: button X: code is 0, not a code number from 1 to 999"},
        {sample("    <button name=\"X\" code=\"1\" pronto=\"0000\"/>\n"),
         "line 9: device TV: button X: give exactly one of code, pronto, sendir and protocol"},
        {sample("    <button name=\"X\"/>\n"),
         "line 9: device TV: button X: give exactly one of code, pronto, sendir and protocol"},
        {sample("    <button name=\"X\" code=\"1\" D=\"1\"/>\n"),
         "line 9: device TV: button X: D belongs to a protocol"},
        {sample("    <button name=\"X\" protocol=\"NEC1\" F=\"1\"/>\n"),
         "line 9: device TV: button X: NEC1 needs D="},
        {sample("    <button name=\"X\" protocol=\"Nope\" D=\"1\" F=\"1\"/>\n"),
         "line 9: device TV: button X: unknown protocol Nope"},
        {sample("    <button name=\"X\" pronto=\"0000 006D 0001 zz\"/>\n"),
         "line 9: device TV: button X: not hex at word 4"},
        {sample("    <button name=\"X\" code=\"1\" input=\"maybe\"/>\n"),
         "line 9: device TV: button X: input is maybe, not yes or no"},
        {sample("    <button name=\"X/Y\" code=\"1\"/>\n"),
         "line 9: device TV: button name holds '/'"},
        {sample("    <button name=\"X\" colour=\"red\" code=\"1\"/>\n"),
         "line 9: device TV: unknown attribute colour of button"},
        {sample("    <key name=\"X\" code=\"1\"/>\n"),
         "line 9: device TV: unknown element key (button)"},
        // Device attributes, on the device's first line.
        {"<home><device name=\"D\" transceiver=\"0A1B2C3\"/></home>",
         "line 1: device D: transceiver is 0A1B2C3, not 8 hexadecimal digits"},
        {"<home><device name=\"D\" transceiver=\"0A1B2C3G\"/></home>",
         "line 1: device D: transceiver is 0A1B2C3G, not 8 hexadecimal digits"},
        {"<home><device name=\"D\"/></home>", "line 1: device D: no transceiver"},
        {"<home><device transceiver=\"0A1B2C3D\"/></home>", "line 1: a device without a name"},
        {"<home><device name=\"D\" transceiver=\"0A1B2C3D\" inter-key=\"60001\"/></home>",
         "line 1: device D: inter-key is 60001, not a number of ms from 0 to 60000"},
        {"<home><device name=\"D\" transceiver=\"0A1B2C3D\" power-on=\"-1\"/></home>",
         "line 1: device D: power-on is -1, not a number of ms from 0 to 60000"},
        {"<home><device name=\"D\" transceiver=\"0A1B2C3D\" power=\"soft\"/></home>",
         "line 1: device D: power is soft, not discrete, toggle or none"},
        // The buttons a power mode needs, once an activity uses the device.
        {"<home><device name=\"D\" transceiver=\"0A1B2C3D\" power=\"toggle\">\n"
         "<button name=\"POWER_ON\" code=\"1\"/></device>\n"
         "<activity name=\"A\"><use device=\"D\"/></activity></home>",
         "line 3: activity A: device D: power toggle needs a button POWER"},
        {"<home><device name=\"D\" transceiver=\"0A1B2C3D\" power=\"discrete\">\n"
         "<button name=\"POWER_ON\" code=\"1\"/></device>\n"
         "<activity name=\"A\"><use device=\"D\"/></activity></home>",
         "line 3: activity A: device D: power discrete needs a button POWER_OFF"},
        {"<home><device name=\"D\" transceiver=\"0A1B2C3D\" power=\"discrete\">\n"
         "<button name=\"POWER\" code=\"1\"/></device>\n"
         "<activity name=\"A\"><use device=\"D\"/></activity></home>",
         "line 3: activity A: device D: power discrete needs a button POWER_ON"},
        {"<home><device name=\"D\" transceiver=\"0A1B2C3D\" power=\"discrete\"/>\n"
         "<group name=\"G\"><member device=\"D\"/></group></home>",
         "read"},
        {"<home>\n<device name=\"D\" transceiver=\"0A1B2C3D\"/>\n"
         "<device name=\"D\" transceiver=\"1B2C3D4E\"/></home>",
         "line 3: a second device named D"},
        // Cross references, wherever the devices are in the file.
        {sample("", "  <group name=\"G\">\n<member device=\"Radio\"/></group>\n"),
         "line 22: group G: no device Radio"},
        {sample("",
                "  <group name=\"G\">\n<member device=\"TV\"/><member device=\"TV\"/></group>\n"),
         "line 22: group G: device TV is a member twice"},
        {sample("", "  <group name=\"G\"/>\n"), "line 21: group G: no member"},
        {sample("", "  <group name=\"All\"><member device=\"TV\"/></group>\n"),
         "line 21: a second group named All"},
        {sample("", "  <activity name=\"A\">\n<use device=\"Radio\"/></activity>\n"),
         "line 22: activity A: no device Radio"},
        {sample("", "  <activity name=\"A\">\n<use device=\"TV\" input=\"HDMI9\"/></activity>\n"),
         "line 22: activity A: device TV has no button HDMI9"},
        {sample("", "  <activity name=\"A\">\n<use device=\"TV\" input=\"MUTE\"/></activity>\n"),
         "line 22: activity A: button MUTE of device TV is not an input (input=\"yes\")"},
        {sample("",
                "  <activity name=\"A\">\n<use device=\"TV\"/><use device=\"TV\"/></activity>\n"),
         "line 22: activity A: device TV is used twice"},
        {sample("", "  <activity name=\"A\">\n<then device=\"TV\" button=\"PLAY\"/></activity>\n"),
         "line 22: activity A: device TV has no button PLAY"},
        {sample("", "  <activity name=\"A\">\n<then device=\"TV\"/></activity>\n"),
         "line 22: activity A: a step needs a device and a button, or a pause"},
        {sample("", "  <activity name=\"A\">\n<then pause=\"10\" device=\"TV\"/></activity>\n"),
         "line 22: activity A: a step is either a pause or a device's button"},
        {sample("", "  <activity name=\"A\">\n<then pause=\"70000\"/></activity>\n"),
         "line 22: activity A: pause is 70000, not a number of ms from 0 to 60000"},
        {sample("",
                "  <activity name=\"A\">\n<then pause=\"1\"/>\n<use device=\"TV\"/></activity>\n"),
         "line 23: activity A: the devices it uses come before its steps"},
        {sample("", "  <activity name=\"A\"/>\n"), "line 21: activity A: no device and no step"},
        {sample("", "  <activity name=\"OFF\"><then pause=\"1\"/></activity>\n"),
         "line 21: activity name OFF is kept for turning everything off"},
        {sample("", "  <activity name=\"Watch TV\"><then pause=\"1\"/></activity>\n"),
         "line 21: a second activity named Watch TV"},
        // Activities before the devices they name are read all the same.
        {"<home>\n<activity name=\"A\"><use device=\"D\"/></activity>\n"
         "<device name=\"D\" transceiver=\"0A1B2C3D\"/></home>",
         "read"},
    };
    for (const Case &c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(Home, RefusesWhatIsOverTheLimits) {
    std::string many = "<home>\n";
    for (int i = 0; i <= HOME_DEVICES_MAX; ++i)
        many += "<device name=\"D" + std::to_string(i) + "\" transceiver=\"0A1B2C3D\"/>\n";
    EXPECT_EQ(read_error(many + "</home>"), "line 66: more than 64 devices");

    std::string buttons = "<home><device name=\"D\" transceiver=\"0A1B2C3D\">\n";
    for (int i = 0; i <= HOME_BUTTONS_MAX; ++i)
        buttons += "<button name=\"B" + std::to_string(i) + "\" code=\"1\"/>\n";
    EXPECT_EQ(read_error(buttons + "</device></home>"),
              "line 258: device D: more than 256 buttons");

    std::string steps =
        "<home><device name=\"D\" transceiver=\"0A1B2C3D\"/>\n<activity name=\"A\">";
    for (int i = 0; i <= HOME_STEPS_MAX; ++i) steps += "<then pause=\"1\"/>\n";
    EXPECT_EQ(read_error(steps + "</activity></home>"), "line 66: activity A: more than 64 steps");

    EXPECT_EQ(read_error(std::string(HOME_FILE_MAX + 1, ' ')),
              "line 1: the file is larger than 16 MiB");
    // A device name one byte longer than HOME_NAME_MAX.
    const std::string long_name(HOME_NAME_MAX + 1, 'n');
    EXPECT_EQ(
        read_error("<home><device name=\"" + long_name + "\" transceiver=\"0A1B2C3D\"/></home>"),
        "line 1: device name is longer than 64 bytes");
}

TEST(Home, NameProblems) {
    // Each name is paired with the reason home_name_problem gives, which is empty when the name is
    // accepted. Length counts bytes, and a name holding the two-byte "ü" is accepted. The refusals
    // cover '/', '+' and '#', ASCII control bytes, blanks at either end, and bytes that are not
    // UTF-8, such as the lone lead byte C3.
    const std::pair<std::string, std::string> cases[] = {
        {"Living room TV", ""},
        {"Fernseher Küche", ""},
        {std::string(HOME_NAME_MAX, 'x'), ""},
        {"", "is empty"},
        {std::string(HOME_NAME_MAX + 1, 'x'), "is longer than 64 bytes"},
        {"a/b", "holds '/'"},
        {"a+b", "holds '+'"},
        {"a#b", "holds '#'"},
        {"a\tb", "holds a control character"},
        {"a\x7f", "holds a control character"},
        {" TV", "begins or ends with a blank"},
        {"TV ", "begins or ends with a blank"},
        {"\xC3", "is not UTF-8 text (or holds a control character)"},
        {"\xC0\xAF", "is not UTF-8 text (or holds a control character)"},      // over-long '/'
        {"\xC2\x85", "is not UTF-8 text (or holds a control character)"},      // NEL
        {"\xED\xA0\x80", "is not UTF-8 text (or holds a control character)"},  // a surrogate
    };
    for (const auto &[name, why] : cases) EXPECT_EQ(home_name_problem(name), why) << name;
}

TEST(Home, ButtonCodes) {
    // What each kind sends, as the rest of the gateway renders and reads it.
    ir_code_t nec;
    std::string err;
    // These four values must render the same code as the texts "NEC1 D=4 F=8" below, since both
    // are compared through their Pronto form.
    ASSERT_EQ(irp_render("NEC1", irp_args_t{4, -1, 8, -1}, &nec, &err), 0) << err;
    ir_code_t from_sendir;
    ASSERT_EQ(ir_from_sendir(SENDIR, &from_sendir, &err), 0) << err;
    struct Case {
        std::string text;
        home_code_kind kind;
        std::string pronto;  // empty for a code number
    };
    // Number texts have the blanks around them trimmed. For protocol texts, the protocol's case
    // and the parameters' order and spacing do not matter. Pronto is kept as given, and sendir is
    // converted. An empty expected Pronto marks a code number, for which home_button_pronto
    // returns -1 in this test.
    const Case cases[] = {
        {"12", home_code_kind::number, ""},
        {" 999 ", home_code_kind::number, ""},
        {"NEC1 D=4 F=8", home_code_kind::protocol, ir_to_pronto(nec)},
        {"nec1  F=8 D=4", home_code_kind::protocol, ir_to_pronto(nec)},
        {PRONTO, home_code_kind::pronto, PRONTO},
        {SENDIR, home_code_kind::sendir, ir_to_pronto(from_sendir)},
    };
    for (const Case &c : cases) {
        home_button_t b;
        b.name = "B";
        // The name and input set here must survive the parse, which changes only the button's
        // code.
        b.input = true;
        ASSERT_EQ(home_button_from_text(c.text, &b, &err), 0) << c.text << ": " << err;
        EXPECT_EQ(b.kind, c.kind) << c.text;
        EXPECT_EQ(b.name, "B");
        EXPECT_TRUE(b.input);
        std::string pronto;
        if (c.pronto.empty()) {
            EXPECT_EQ(home_button_pronto(b, &pronto, &err), -1) << c.text;
        } else {
            ASSERT_EQ(home_button_pronto(b, &pronto, &err), 0) << c.text << ": " << err;
            EXPECT_EQ(pronto, c.pronto) << c.text;
        }
        // The text it is shown as reads back as the same code.
        home_button_t again;
        // The text a button is shown as must parse back to a button shown the same way.
        ASSERT_EQ(home_button_from_text(home_button_text(b), &again, &err), 0) << err;
        EXPECT_EQ(home_button_text(again), home_button_text(b));
    }
    // Each refused text gives its message. Setting the name first shows that a refusal leaves the
    // button as it was.
    const std::pair<std::string, std::string> refused[] = {
        {"", "the code is empty"},
        {"0", "code number 0 is not from 1 to 999"},
        {"1000", "code number 1000 is not from 1 to 999"},
        {"NEC1 D=4", "NEC1 needs F="},
        {"NEC1 D=4 D=5 F=1", "D= given twice"},
        {"NEC1 X=4", "protocol parameter X=4 is not D=, S=, F= or T= with a number"},
        {"NEC1 D=x F=1", "D= is not a number from 0 to 65535"},
        {"0000 006D 0001 zz", "not hex at word 4"},
        {"sendir,1:1", "not a sendir line with timings"},
    };
    for (const auto &[text, why] : refused) {
        home_button_t b;
        b.name = "kept";
        std::string e;
        EXPECT_EQ(home_button_from_text(text, &b, &e), -1) << text;
        EXPECT_EQ(e, why) << text;
        EXPECT_EQ(b.name, "kept");
    }
}

TEST(Home, TheDocumentedExampleReads) {
    // The example is found through the source directory named in the environment, and the test
    // fails when that is unset.
    const char *src = std::getenv("VELNA_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    std::ifstream f(std::string(src) + "/docs/home-example.xml");
    ASSERT_TRUE(f) << "docs/home-example.xml";
    std::ostringstream text;
    text << f.rdbuf();
    home_t home;
    std::string err;
    ASSERT_EQ(home_read(text.str(), &home, &err), 0) << err;
    EXPECT_EQ(home.devices.size(), 3U);
    ASSERT_NE(home.activity("Watch TV"), nullptr);
    ASSERT_NE(home.activity("Listen to music"), nullptr);
    // Without the code databases: every button sends a code of its own.
    for (const home_device_t &d : home.devices) {
        EXPECT_TRUE(d.transceiver == "0A1B2C3D" || d.transceiver == "1B2C3D4E") << d.name;
        for (const home_button_t &b : d.buttons) {
            std::string pronto;
            EXPECT_EQ(home_button_pronto(b, &pronto, &err), 0) << d.name << " " << b.name;
        }
    }
}

// The one writer's home changes, in a scratch folder.
class HomeWrite : public ::testing::Test {
  protected:
    // mkdtemp replaces the XXXXXX in place and creates the directory, so separate runs get
    // separate folders.
    void SetUp() override {
        char tmpl[] = "/tmp/velna-home-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/" + HOME_FILE_NAME;
    }
    // Removes the home file, each database file and the .bak of each, then the directory. The
    // results are ignored, since most of these files are never created.
    void TearDown() override {
        for (const char *f : {"", ".bak"}) {
            ::unlink((path + f).c_str());
            for (const char *db : DB_FILE_NAMES) ::unlink((dir + "/" + db + f).c_str());
        }
        ::rmdir(dir.c_str());
    }
    // Reads a whole file in binary. A missing file gives "(missing)", which no test writes as
    // content, so absence can be checked by comparing values.
    std::string file(const std::string &p) const {
        std::ifstream f(p, std::ios::binary);
        if (!f) return "(missing)";
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Writes bytes straight to the home path without home_write, to set up a file or to overwrite
    // it between steps.
    void put(const std::string &bytes) const { std::ofstream(path, std::ios::binary) << bytes; }
    // An edit for dbwrite_home that appends a device and returns an empty string. The tests below
    // show that an empty string accepts the edit and a non-empty one is returned as the refusal,
    // with status 400.
    static std::string add_device(home_t &h, const std::string &name) {
        home_device_t d;
        d.name = name;
        d.transceiver = "0A1B2C3D";
        h.devices.push_back(d);
        return {};
    }
    std::string dir;
    std::string path;
};

TEST_F(HomeWrite, EditsReadBackAndKeepTheFormerFile) {
    // A missing file is an empty home.
    DbResult r = dbwrite_home(dir, [](home_t &h) { return add_device(h, "TV"); });
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(file(path + ".bak"), "(missing)");
    const std::string first = file(path);
    home_t home;
    std::string err;
    ASSERT_EQ(home_read(first, &home, &err), 0) << err;
    EXPECT_NE(home.device("TV"), nullptr);

    r = dbwrite_home(dir, [](home_t &h) { return add_device(h, "Amp"); });
    ASSERT_TRUE(r.ok()) << r.error;
    // The second write keeps the first file's bytes as .bak.
    EXPECT_EQ(file(path + ".bak"), first);
    ASSERT_EQ(home_read(file(path), &home, &err), 0) << err;
    EXPECT_EQ(home.devices.size(), 2U);
}

TEST_F(HomeWrite, RefusalsWriteNothing) {
    // Starts from the writer's own empty home, so that before holds a file that reads.
    put(home_write(home_t{}));
    const std::string before = file(path);
    // The edit's own refusal.
    DbResult r = dbwrite_home(dir, [](home_t &) { return std::string("device: no"); });
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error, "device: no");
    // An edit that would leave a home that does not read.
    r = dbwrite_home(dir, [](home_t &h) { return add_device(h, "a/b"); });
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error, "The changed home would not read: line 3: device name holds '/'");
    EXPECT_EQ(file(path), before);
    EXPECT_EQ(file(path + ".bak"), "(missing)");

    // A file that does not read is left for a hand edit.
    put("<home><device/></home>");
    bool edited = false;
    r = dbwrite_home(dir, [&](home_t &) {
        edited = true;
        return std::string();
    });
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.error.find("line 1: a device without a name"), std::string::npos) << r.error;
    EXPECT_FALSE(edited);
    EXPECT_EQ(file(path), "<home><device/></home>");
}

TEST_F(HomeWrite, AnotherWriterInBetweenIsPutBack) {
    put(home_write(home_t{}));
    // Another program changes the file after this change read it: the
    // change does not read back as intended, and the other's file stays.
    const std::string theirs = "<home><device name=\"Radio\" transceiver=\"1B2C3D4E\"/></home>";
    // The edit itself overwrites the file after dbwrite_home has read it, acting as another
    // program writing at that moment. The change fails with 500, and the other program's bytes
    // remain.
    const DbResult r = dbwrite_home(dir, [&](home_t &h) {
        put(theirs);
        return add_device(h, "TV");
    });
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(file(path), theirs);
}

TEST_F(HomeWrite, BackupAndRestoreCarryTheHome) {
    // One path for each database file. Only the first is created, holding an empty txcodes
    // document.
    std::string paths[DB_FILES];
    for (int i = 0; i < DB_FILES; ++i) paths[i] = dir + "/" + DB_FILE_NAMES[i];
    std::ofstream(paths[0]) << "<txcodes/>\n";
    std::string text;
    std::string err;
    // No home file: no home part, and the backup is as it always was.
    ASSERT_EQ(dbbackup_make(paths, &text, &err), 0) << err;
    // With no home file, the backup text never mentions home.xml.
    EXPECT_EQ(text.find("home.xml"), std::string::npos);
    DbBackup without;
    ASSERT_EQ(dbbackup_read(text, &without, &err), 0) << err;
    // home holds the home part's bytes when the backup has one and is empty otherwise.
    EXPECT_FALSE(without.home);

    ASSERT_TRUE(dbwrite_home(dir, [](home_t &h) { return add_device(h, "TV"); }).ok());
    const std::string home = file(path);
    ASSERT_EQ(dbbackup_make(paths, &text, &err), 0) << err;
    DbBackup b;
    ASSERT_EQ(dbbackup_read(text, &b, &err), 0) << err;
    ASSERT_TRUE(b.home);
    EXPECT_EQ(*b.home, home);
    // Writing a backup that was just read reproduces its text exactly.
    EXPECT_EQ(dbbackup_write(b), text);

    // A restore puts the home back; one without a home part leaves it.
    ASSERT_TRUE(dbwrite_home(dir, [](home_t &h) { return add_device(h, "Amp"); }).ok());
    const std::string changed = file(path);
    // A backup without a home part leaves the current home in place. Restoring b then writes back
    // the home saved earlier.
    ASSERT_TRUE(dbbackup_restore(paths, without).ok());
    EXPECT_EQ(file(path), changed);
    const DbResult r = dbbackup_restore(paths, b);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(file(path), home);

    // A home part that does not read: nothing is restored, of any file.
    DbBackup broken = b;
    broken.home = "<home><device/></home>";
    broken.parts[0] = "<txcodes><device><devid>0A1B2C3D</devid></device></txcodes>\n";
    const DbResult refused = dbbackup_restore(paths, broken);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.error,
              "The backup's home.xml does not read (line 1: a device without a name); nothing "
              "was restored.");
    EXPECT_EQ(file(path), home);
    EXPECT_EQ(file(paths[0]), "<txcodes/>\n");

    // The part comes last, only with bytes, and is checked like the others.
    const std::string end = "end\n";
    // cut keeps everything before the home part, so each case supplies its own ending: a home part
    // marked missing, a part of three bytes that fails its check, and another part's name where
    // home.xml must come.
    const std::string cut = text.substr(0, text.find("part home.xml"));
    const std::pair<std::string, std::string> bad[] = {
        {cut + "part home.xml missing\n" + end, "expected the end line"},
        {cut + "part home.xml 3 0000000000000000\nabc\n" + end, "home.xml is damaged"},
        {cut + "part srcdefs.xml missing\n" + end, "expected the part home.xml"},
    };
    for (const auto &[t, why] : bad) {
        DbBackup out;
        // Each altered text is refused; only a substring of the error is checked.
        EXPECT_EQ(dbbackup_read(t, &out, &err), -1) << t;
        EXPECT_NE(err.find(why), std::string::npos) << err;
    }
}

}  // namespace
