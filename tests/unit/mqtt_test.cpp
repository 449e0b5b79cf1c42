// The MQTT bridge's parts that need no broker: settings, command payloads and
// the native lines built from them, the discovery configs, the reading of
// the gateway's replies, and the stat check on the code files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "codes/codedb.h"
#include "codes/irp.h"
#include "core/wire.h"
#include "mqtt/command.h"
#include "mqtt/discovery.h"
#include "mqtt/home.h"
#include "mqtt/infrared.h"
#include "mqtt/link.h"
#include "mqtt/retry.h"
#include "mqtt/settings.h"
#include "test_util.h"

using namespace vmqtt;
using nlohmann::json;

namespace {

// Code data that the code files use for their valid IR entries; code 3 below gets a shorter text
// that the native-line test treats as not a valid Pronto code.
const char *const SEND =
    "0000_006D_0000_0006_0010_0020_0010_0020_0010_0020_0010_0020_0010_0020_0010_0400";

// One <Codes> element carrying the type, number and data given.
std::string code(int type, int number, const std::string &data) {
    return "<Codes><type>" + std::to_string(type) + "</type><number>" + std::to_string(number) +
           "</number><data>" + data + "</data></Codes>";
}

// Writes the four code files under <root>/data with deliberate collisions, which the tests below
// rely on entry by entry.
void write_code_files(const ScratchTree &tree) {
    // Device 0A1B2C3D can send codes 5 and 7 (type 0), 9 (type 2) and 3 (type 0 with short data);
    // there is no code 6.
    tree.write_file("data/txcodes.xml", "<tx><device><devid>0A1B2C3D</devid>" + code(0, 5, SEND) +
                                            code(0, 7, SEND) +
                                            code(2, 9, "wol://00:11:22:33:44:55") +
                                            code(0, 3, "0000_0001") + "</device></tx>");
    // POWER and ALIAS share code 5; Mute and mute differ only in case; BIG is above 999; one name
    // is empty.
    tree.write_file("data/srcdefs.xml",
                    "<d><def><name>POWER</name><number>5</number></def>"
                    "<def><name>ALIAS</name><number>5</number></def>"
                    "<def><name>Mute</name><number>8</number></def>"
                    "<def><name>mute</name><number>3</number></def>"
                    "<def><name>BIG</name><number>1000</number></def>"
                    "<def><name></name><number>4</number></def></d>");
    // sinkdefs: power repeats the source's POWER in other case, and WAKE shares code 9 with it.
    tree.write_file("data/sinkdefs.xml",
                    "<d><def><name>VOLUP</name><number>7</number></def>"
                    "<def><name>power</name><number>9</number></def>"
                    "<def><name>WAKE</name><number>9</number></def></d>");
    // The receive database: 0A1B2C3D has devtype 1 and type-0 codes 7 and 9 plus a type-1 code 7.
    // 1B2C3D4E has no devtype and codes 5 and 77.
    tree.write_file("data/rxcodes.xml", "<rx><device><devid>0A1B2C3D</devid><devtype>1</devtype>" +
                                            code(0, 7, SEND) + code(0, 9, SEND) + code(1, 7, "x") +
                                            "</device><device><devid>1B2C3D4E</devid>" +
                                            code(0, 5, SEND) + code(0, 77, SEND) +
                                            "</device></rx>");
}

}  // namespace

// ---- settings --------------------------------------------------------------------------

TEST(MqttSettings, ConfigFileLines) {
    // ok is the expected return; err is compared only when ok is false.
    struct Case {
        const char *text;
        bool ok;
        const char *err;
    };
    const Case cases[] = {
        {"# comment\n\n  VELNA_MQTT_HOST = broker.lan \nVELNA_MQTT_PORT=1884\r\n", true, ""},
        {"VELNA_MQTT_HOST", false, "line 1: not NAME=value"},
        {"\nVELNA_MQTT_HOTS=x\n", false, "line 2: unknown setting VELNA_MQTT_HOTS"},
        {"VELNA_MQTT_PORT=1\nVELNA_MQTT_PORT=2\n", false, "line 2: VELNA_MQTT_PORT given twice"},
        {"VELNA_MQTT_BASE=a=b\n", true, ""},  // the value runs to the end of the line
    };
    for (const Case &c : cases) {
        std::vector<std::pair<std::string, std::string>> out;
        std::string err;
        EXPECT_EQ(parse_config(c.text, out, err), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(err, c.err) << c.text;
        }
    }
    std::vector<std::pair<std::string, std::string>> out;
    std::string err;
    ASSERT_TRUE(parse_config("VELNA_MQTT_HOST = broker.lan \nVELNA_MQTT_BASE=a=b", out, err));
    // Pairs come back in file order, trimmed: "broker.lan " loses its trailing space, and "a=b"
    // stays whole.
    EXPECT_EQ(out, (std::vector<std::pair<std::string, std::string>>{
                       {"VELNA_MQTT_HOST", "broker.lan"}, {"VELNA_MQTT_BASE", "a=b"}}));
}

TEST(MqttSettings, ValuesAreCheckedOneByOne) {
    ScratchTree tree;
    // Only the first line of the password file is used, as the s3cret check further down shows.
    tree.write_file("pw", "s3cret\nsecond line\n");
    // A file whose first line is empty counts as holding no password.
    tree.write_file("empty_pw", "\n");
    const std::string pw = tree.root + "/pw";
    const std::string empty_pw = tree.root + "/empty_pw";
    struct Case {
        std::map<std::string, std::string> values;
        // Expected substring of the error message; matching a substring lets the message carry
        // more context.
        const char *err;  // empty: accepted
    };
    // The rules exercised here: port 1..65535 with no leading space; host without spaces; user not
    // empty; a password file only together with a user; cert and key only as a pair, and the pair
    // only with a CA; a readable CA file; a base topic with no leading '/', no empty level, no '#'
    // and at most MAX_PREFIX characters; a discovery prefix without trailing '/'; a gateway given
    // as host:port with a host and a nonzero port.
    const std::vector<Case> cases = {
        {{}, ""},
        {{{"VELNA_MQTT_PORT", "0"}}, "VELNA_MQTT_PORT"},
        {{{"VELNA_MQTT_PORT", "65536"}}, "VELNA_MQTT_PORT"},
        {{{"VELNA_MQTT_PORT", " 1883"}}, "VELNA_MQTT_PORT"},
        {{{"VELNA_MQTT_HOST", "a b"}}, "VELNA_MQTT_HOST"},
        {{{"VELNA_MQTT_USER", ""}}, "VELNA_MQTT_USER"},
        {{{"VELNA_MQTT_PASSWORD_FILE", pw}}, "needs VELNA_MQTT_USER"},
        {{{"VELNA_MQTT_USER", "u"}, {"VELNA_MQTT_PASSWORD_FILE", empty_pw}}, "no password"},
        {{{"VELNA_MQTT_USER", "u"}, {"VELNA_MQTT_PASSWORD_FILE", "/nonexistent"}}, "cannot read"},
        {{{"VELNA_MQTT_CERT", pw}}, "go together"},
        {{{"VELNA_MQTT_CERT", pw}, {"VELNA_MQTT_KEY", pw}}, "needs VELNA_MQTT_CA"},
        {{{"VELNA_MQTT_CA", "/nonexistent"}}, "VELNA_MQTT_CA"},
        {{{"VELNA_MQTT_BASE", "/a"}}, "VELNA_MQTT_BASE"},
        {{{"VELNA_MQTT_BASE", "a//b"}}, "VELNA_MQTT_BASE"},
        {{{"VELNA_MQTT_BASE", "a/#"}}, "VELNA_MQTT_BASE"},
        {{{"VELNA_MQTT_BASE", std::string(MAX_PREFIX + 1, 'a')}}, "VELNA_MQTT_BASE"},
        {{{"VELNA_MQTT_DISCOVERY", "ha/"}}, "VELNA_MQTT_DISCOVERY"},
        {{{"VELNA_MQTT_GATEWAY", "127.0.0.1"}}, "VELNA_MQTT_GATEWAY"},
        {{{"VELNA_MQTT_GATEWAY", ":9093"}}, "VELNA_MQTT_GATEWAY"},
        {{{"VELNA_MQTT_GATEWAY", "gw:0"}}, "VELNA_MQTT_GATEWAY"},
    };
    for (const Case &c : cases) {
        Settings s;
        std::string err;
        // Lookup returns null for an unset setting. The returned pointer is into c.values and
        // stays valid for the whole settings_from call.
        const Lookup get = [&c](const char *name) -> const char * {
            auto it = c.values.find(name);
            return it == c.values.end() ? nullptr : it->second.c_str();
        };
        const bool ok = settings_from(get, s, err);
        if (c.err[0] == 0) {
            EXPECT_TRUE(ok) << err;
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(err.find(c.err), std::string::npos) << err;
        }
    }

    Settings s;
    std::string err;
    const std::map<std::string, std::string> all = {{"VELNA_MQTT_HOST", "broker.lan"},
                                                    {"VELNA_MQTT_PORT", "8883"},
                                                    {"VELNA_MQTT_USER", "u"},
                                                    {"VELNA_MQTT_PASSWORD_FILE", pw},
                                                    {"VELNA_MQTT_BASE", "home/ir"},
                                                    {"VELNA_MQTT_DISCOVERY", "ha"},
                                                    {"VELNA_MQTT_GATEWAY", "gw.lan:9999"}};
    // Same lookup shape as above, over a full set of settings that must all be accepted.
    ASSERT_TRUE(settings_from(
        [&all](const char *n) -> const char * {
            auto it = all.find(n);
            return it == all.end() ? nullptr : it->second.c_str();
        },
        s, err))
        << err;
    EXPECT_EQ(s.host, "broker.lan");
    EXPECT_EQ(s.port, 8883);
    // From the two-line password file, only "s3cret" is kept.
    EXPECT_EQ(s.password, "s3cret");
    EXPECT_EQ(s.base, "home/ir");
    EXPECT_EQ(s.discovery, "ha");
    // "gw.lan:9999" splits at the colon into host and port.
    EXPECT_EQ(s.gateway_host, "gw.lan");
    EXPECT_EQ(s.gateway_port, 9999);
}

// settings_load reads the file named by VELNA_MQTT_CONFIG; an environment variable then overrides
// that setting's value from the file.
TEST(MqttSettings, EnvironmentWinsOverTheFileAndTheBaseDefaultsToTheMac) {
    ScratchTree tree;
    tree.write_file("mqtt.conf", "VELNA_MQTT_HOST=from-file\nVELNA_MQTT_PORT=1000\n");
    setenv("VELNA_MQTT_CONFIG", (tree.root + "/mqtt.conf").c_str(), 1);
    setenv("VELNA_MQTT_PORT", "2000", 1);
    Settings s;
    std::string err;
    const bool ok = settings_load("001a2b3c4d5e", s, err);
    // Unset before the ASSERT, because a failing ASSERT returns at once and would leave these
    // variables set for later tests.
    unsetenv("VELNA_MQTT_CONFIG");
    unsetenv("VELNA_MQTT_PORT");
    ASSERT_TRUE(ok) << err;
    EXPECT_EQ(s.host, "from-file");
    EXPECT_EQ(s.port, 2000);
    // With no VELNA_MQTT_BASE, the base is "velna/" followed by the MAC argument passed to
    // settings_load.
    EXPECT_EQ(s.base, "velna/001a2b3c4d5e");
    EXPECT_EQ(s.discovery, "homeassistant");
}

// ---- commands ----------------------------------------------------------------------

TEST(MqttCommand, PayloadsAreReadStrictly) {
    struct Case {
        const char *payload;
        const char *err;  // empty: accepted
        // The id the parser must leave in cmd, even when it refuses the payload, so an error reply
        // can still name the request.
        json id;
    };
    // Exactly one of number, name, pronto or protocol is required. A number must be an integer
    // from 0 to 999: 5.0, "5" and 2^64−1 are refused. repeat must be 1..4, so 0 and 5 are refused.
    // The 9-character device and the device with a space are refused. A name is one non-empty
    // word. Protocol parameters are accepted only with a protocol, and D must not be negative.
    // Field names are case-sensitive. An id may be a string or an integer; anything else leaves id
    // null.
    const std::vector<Case> cases = {
        {R"({"device":"0A1B2C3D","number":5})", "", nullptr},
        {R"({"name":"MUTE","id":"x1"})", "", "x1"},
        {R"({"pronto":"0000 006D","repeat":4,"id":17})", "", 17},
        {R"({"number":999})", "", nullptr},
        {R"({"number":1000,"id":"a"})", "number must be", "a"},
        {R"({"number":-1})", "number must be", nullptr},
        {R"({"number":5.0})", "number must be", nullptr},
        {R"({"number":"5"})", "number must be", nullptr},
        {R"({"number":18446744073709551615})", "number must be", nullptr},
        {R"({"number":5,"repeat":0})", "repeat must be", nullptr},
        {R"({"number":5,"repeat":5})", "repeat must be", nullptr},
        {R"({"number":5,"device":"0A1B2C3D9"})", "device must be", nullptr},
        {R"({"number":5,"device":"0A1B 2C3"})", "device must be", nullptr},
        {R"({"name":"TWO WORDS"})", "name must be", nullptr},
        {R"({"name":""})", "name must be", nullptr},
        {R"({"pronto":"0000;006D"})", "pronto must be", nullptr},
        {R"({"id":"z"})", "exactly one", "z"},
        {R"({"number":5,"pronto":"0000"})", "exactly one", nullptr},
        {R"({"protocol":"NEC1","D":7,"F":2,"id":"p"})", "", "p"},
        {R"({"protocol":"NEC1","D":-7,"F":2})", "parameter D must be", nullptr},
        {R"({"protocol":"NEC1","name":"POWER"})", "exactly one", nullptr},
        {R"({"number":5,"F":2})", "parameters of a protocol", nullptr},
        {R"({"protocol":7})", "protocol must be", nullptr},
        {R"({"id":{"a":1},"number":5})", "id must be", nullptr},
        {R"({"id":1.5,"number":5})", "id must be", nullptr},
        {R"({"number":5,"Number":5})", "unknown field \"Number\"", nullptr},
        {"[1,2]", "a command is a JSON object", nullptr},
        {"", "not JSON", nullptr},
        {"{\"number\":5", "not JSON", nullptr},
    };
    for (const Case &c : cases) {
        SendCommand cmd;
        std::string err;
        const bool ok = parse_send_command(c.payload, cmd, err);
        EXPECT_EQ(ok, c.err[0] == 0) << c.payload << ": " << err;
        if (!ok) {
            EXPECT_NE(err.find(c.err), std::string::npos) << c.payload << ": " << err;
        }
        // The id check runs on refused payloads too: {"number":1000,"id":"a"} fails yet still
        // yields id "a".
        EXPECT_EQ(cmd.id, c.id) << c.payload;
    }
    SendCommand cmd;
    std::string err;
    // The payload is all spaces, which would otherwise fail as "not JSON". The "too large" message
    // shows that the size limit is checked before parsing.
    EXPECT_FALSE(parse_send_command(std::string(MAX_COMMAND_PAYLOAD + 1, ' '), cmd, err));
    EXPECT_NE(err.find("too large"), std::string::npos);
}

TEST(MqttCommand, ResultsCarryTheIdAndSurviveBadText) {
    // Keys come out sorted ("id" before "ok"), and a null id is left out entirely rather than
    // written as null.
    EXPECT_EQ(result_json("x1", true, ""), R"({"id":"x1","ok":true})");
    EXPECT_EQ(result_json(nullptr, false, "no"), R"({"error":"no","ok":false})");
    EXPECT_EQ(result_json(7, true, ""), R"({"id":7,"ok":true})");
    // Invalid UTF-8 in an id or a message is replaced, not thrown.
    const json back = json::parse(result_json(std::string("a\xff"), false, "b\xfe"));
    EXPECT_EQ(back["id"], "a\xEF\xBF\xBD");
}

TEST(MqttCommand, NativeLinesAreCheckedAgainstTheCodeFiles) {
    ScratchTree tree;
    write_code_files(tree);
    // The device list differs in case from the code files, and "SHORT" is attached but has no
    // usable address.
    const std::vector<std::string> devices = {"0a1b2c3d", "1B2C3D4E", "SHORT"};
    struct Case {
        const char *payload;
        // When line is given but err is nullptr, the line shows what would be built; the case must
        // still fail, with any message.
        const char *line;  // nullptr: refused with err
        const char *err;
    };
    // Without a device the line is QSIRCODE plus a three-digit number. A device adds ID= spelled
    // as the command gave it, and a repeat adds R= with two digits. A source name gives QS and a
    // sink name gives QD. Name lookup ignores case, so "volup" finds VOLUP's 7. "WAKE" builds even
    // though code 9 is a type-2 entry. Number 5 for 1B2C3D4E fails because that device has no code
    // 5 in the tx file.
    const Case cases[] = {
        {R"({"number":5})", "QSIRCODE005", ""},
        {R"({"device":"0A1B2C3D","number":5,"repeat":2})", "QSIRCODE005 ID=0A1B2C3D R=02", ""},
        {R"({"number":5,"repeat":3})", "QSIRCODE005 R=03", ""},
        {R"({"device":"0a1b2c3d","name":"volup"})", "QDIRCODE007 ID=0a1b2c3d", ""},
        // A name in both files is the source's; the last definition wins.
        {R"({"name":"POWER"})", "QSIRCODE005", ""},
        {R"({"name":"MUTE"})", "QSIRCODE003", nullptr},  // code 3 is no valid Pronto code
        {R"({"name":"WAKE"})", "QDIRCODE009", ""},       // a network action is not read as IR
        {R"({"name":"BIG"})", nullptr, "above 999"},
        {R"({"name":"NOSUCH"})", nullptr, "unknown code name NOSUCH"},
        {R"({"number":6})", nullptr, "no code 6"},
        {R"({"device":"1B2C3D4E","number":5})", nullptr, "no code 5 for device 1B2C3D4E"},
        {R"({"device":"FFFFFFFF","number":5})", nullptr, "not attached"},
        {R"({"device":"SHORT","number":5})", nullptr, "cannot be addressed"},
        {R"({"pronto":"0000 006D 0000 0006 0010 0020 0010 0020 0010 0020 0010 0020 0010 0020 0010 0400","device":"1B2C3D4E","repeat":1})",
         "QSIRPULSE ID=1B2C3D4E R=01 0000 006D 0000 0006 0010 0020 0010 0020 0010 0020 0010 0020 "
         "0010 0020 0010 0400",
         ""},
        {R"({"pronto":"0000 006D 0000 0001 0010 0020"})", nullptr, "not a valid Pronto code"},
        {R"({"protocol":"NOSUCH","D":1})", nullptr, "NOSUCH"},
        {R"({"protocol":"NEC1","D":256,"F":1})", nullptr, "D"},
        {R"({"protocol":"NEC1","F":1})", nullptr, "D"},
    };
    for (const Case &c : cases) {
        SendCommand cmd;
        std::string err;
        ASSERT_TRUE(parse_send_command(c.payload, cmd, err)) << c.payload << ": " << err;
        std::string line;
        const bool ok = build_native_line(cmd, devices, line, err);
        // Success is expected only when both a line and an empty error are given.
        if (c.line && c.err && c.err[0] == 0) {
            EXPECT_TRUE(ok) << c.payload << ": " << err;
            EXPECT_EQ(line, c.line) << c.payload;
        } else {
            EXPECT_FALSE(ok) << c.payload << ": " << line;
            if (c.err) {
                EXPECT_NE(err.find(c.err), std::string::npos) << c.payload << ": " << err;
            }
        }
    }
    SendCommand cmd;
    std::string err;
    std::string line;
    ASSERT_TRUE(parse_send_command(R"({"number":5})", cmd, err));
    // An empty device list is refused with this exact message before the code lookup.
    EXPECT_FALSE(build_native_line(cmd, {}, line, err));
    EXPECT_EQ(err, "no transceiver is attached");
    // A Pronto text that would not fit one native line.
    std::string long_pronto = "0000 006D 0000 0200";
    // 400 more burst pairs; parse_send_command accepts a long pronto text, and only
    // build_native_line refuses it.
    for (int k = 0; k < 400; ++k) long_pronto += " 0010 0020";
    ASSERT_TRUE(parse_send_command(json{{"pronto", long_pronto}}.dump(), cmd, err)) << err;
    EXPECT_FALSE(build_native_line(cmd, devices, line, err));
    EXPECT_NE(err.find("too long"), std::string::npos);
}

// The protocol form is rendered to Pronto and sent as Pronto; what reaches
// the gateway decodes to the very protocol and parameters asked for.
TEST(MqttCommand, ProtocolsAreRenderedToPronto) {
    ScratchTree tree;
    write_code_files(tree);
    struct Case {
        const char *payload;
        const char *protocol;
        int d, s, f;
    };
    // S is omitted in the first case and decodes as 248, which is 255 − 7 for D = 7. Lowercase
    // "nec1" decodes back as "NEC1".
    const Case cases[] = {
        {R"({"protocol":"NEC1","D":7,"F":2,"device":"0A1B2C3D","repeat":2})", "NEC1", 7, 248, 2},
        {R"({"protocol":"nec1","D":4,"S":251,"F":8})", "NEC1", 4, 251, 8},
    };
    for (const Case &c : cases) {
        SendCommand cmd;
        std::string err;
        std::string line;
        ASSERT_TRUE(parse_send_command(c.payload, cmd, err)) << c.payload << ": " << err;
        ASSERT_TRUE(build_native_line(cmd, {"0A1B2C3D"}, line, err)) << c.payload << ": " << err;
        // Only the first case gives a device and repeat 2, hence "ID=0A1B2C3D R=02"; the other has
        // just "QSIRPULSE ".
        const std::string head = cmd.device.empty() ? "QSIRPULSE " : "QSIRPULSE ID=0A1B2C3D R=02 ";
        ASSERT_EQ(line.substr(0, head.size()), head) << line;
        ir_code_t back;
        // The rest of the line must parse as Pronto and decode to the same protocol and parameters
        // the command asked for.
        ASSERT_EQ(ir_from_pronto(line.substr(head.size()), &back, &err), 0) << err;
        ASSERT_EQ(irp_decode(&back), 0) << line;
        EXPECT_EQ(back.protocol, c.protocol);
        EXPECT_EQ(back.d, c.d);
        EXPECT_EQ(back.s, c.s);
        EXPECT_EQ(back.f, c.f);
    }
}

// ---- infrared entities ------------------------------------------------------------------

TEST(MqttInfrared, EmitterCommandsAreReadStrictly) {
    struct Case {
        const char *payload;
        const char *err;  // empty: accepted
        std::vector<int> intro;
        // freq is the expected carrier in Hz, with 0 for none; transmissions is repeat_count + 1.
        int freq, transmissions;
    };
    // Timings are signed microseconds, with marks positive and spaces negative. The stored intro
    // keeps magnitudes only. In the second case, −100 goes as a leading space, 0 goes, −4000 and
    // −500 join into 4500, and the trailing mark 560 gets a 20000 space. repeat_count 3 gives 4
    // transmissions. In the 2 s case, 2,000,000 µs × 38,000 Hz ÷ 1,000,000 = 76,000 periods, which
    // is more than 65,535.
    const std::vector<Case> cases = {
        {R"({"timings":[9000,-4500,560,-560],"modulation":38000,"repeat_count":0})",
         "",
         {9000, 4500, 560, 560},
         38000,
         1},
        // Zeros go, neighbours of one sign join, a leading space goes, and a
        // frame ending on a mark gets its closing space.
        {R"({"timings":[-100,9000,0,-4000,-500,560],"modulation":null,"repeat_count":3})",
         "",
         {9000, 4500, 560, 20000},
         0,
         4},
        {R"({"timings":[560,-560]})", "", {560, 560}, 0, 1},
        {R"({"timings":[]})", "timings must be", {}, 0, 0},
        {R"({"timings":[-5,0]})", "no mark", {}, 0, 0},
        {R"({"timings":[5.5,-4]})", "timings must be", {}, 0, 0},
        {R"({"timings":[10000001,-4]})", "timings must be", {}, 0, 0},
        {R"({"modulation":38000})", "timings missing", {}, 0, 0},
        {R"({"timings":[560,-560],"modulation":500})", "modulation must be", {}, 0, 0},
        {R"({"timings":[560,-560],"modulation":"38k"})", "modulation must be", {}, 0, 0},
        {R"({"timings":[560,-560],"repeat_count":50})", "repeat_count must be", {}, 0, 0},
        {R"({"timings":[560,-560],"repeat_count":-1})", "repeat_count must be", {}, 0, 0},
        // 2 s is more than 65535 periods of a 38 kHz carrier.
        {R"({"timings":[560,-2000000],"modulation":38000})", "longer than", {}, 0, 0},
        {"[1]", "JSON object", {}, 0, 0},
    };
    for (const Case &c : cases) {
        IrCommand cmd;
        std::string err;
        const bool ok = parse_ir_command(c.payload, cmd, err);
        EXPECT_EQ(ok, c.err[0] == 0) << c.payload << ": " << err;
        if (!ok) {
            EXPECT_NE(err.find(c.err), std::string::npos) << c.payload << ": " << err;
            // Field checks apply only to accepted payloads.
            continue;
        }
        EXPECT_EQ(cmd.code.intro, c.intro) << c.payload;
        EXPECT_EQ(cmd.code.freq_hz, c.freq) << c.payload;
        EXPECT_EQ(cmd.transmissions, c.transmissions) << c.payload;
    }
}

// However many repetitions are asked for, the lines together carry exactly
// that many copies of the frame, each line fits the gateway and carries
// whole copies back to back.
TEST(MqttInfrared, RepeatCountsAreSpreadOverLines) {
    // The short frame holds 2 + 32 = 34 durations, with its last space widened to 40000; the long
    // frame holds 180 durations.
    std::vector<int> short_frame = {9000, 4500};
    for (int k = 0; k < 16; ++k) short_frame.insert(short_frame.end(), {560, 560});
    short_frame.back() = 40000;
    std::vector<int> long_frame;
    for (int k = 0; k < 90; ++k) long_frame.insert(long_frame.end(), {560, 1690});
    for (const std::vector<int> *frame : {&short_frame, &long_frame}) {
        // 1, 4 and 5 fall around the native repeat limit; 13 and 50 need several lines.
        for (int transmissions : {1, 4, 5, 13, 50}) {
            IrCommand cmd;
            cmd.code.freq_hz = 38000;
            cmd.code.intro = *frame;
            cmd.transmissions = transmissions;
            std::vector<std::string> lines;
            std::string err;
            ASSERT_TRUE(ir_native_lines(cmd, "0A1B2C3D", lines, err)) << err;
            int total = 0;
            for (const std::string &line : lines) {
                ASSERT_LE(line.size(), static_cast<size_t>(MAX_LINE));
                const std::string head = "QSIRPULSE ID=0A1B2C3D R=0";
                ASSERT_EQ(line.substr(0, head.size()), head) << line;
                // Reads one digit after "R=0", so this check holds only while repeats stay
                // single-digit, as the next two assertions require.
                const int repeat = line[head.size()] - '0';
                ASSERT_GE(repeat, 1);
                ASSERT_LE(repeat, NATIVE_REPEAT_MAX);
                ir_code_t back;
                ASSERT_EQ(ir_from_pronto(line.substr(head.size() + 2), &back, &err), 0) << err;
                // A line must hold a whole number of back-to-back copies; the decoded length has
                // to be a multiple of the frame's length.
                ASSERT_EQ(back.intro.size() % frame->size(), 0u);
                const int copies = static_cast<int>(back.intro.size() / frame->size());
                for (size_t k = 0; k < back.intro.size(); ++k)
                    ASSERT_NEAR(back.intro[k], (*frame)[k % frame->size()], 30) << k;
                // A line with c copies and repeat r sends the frame c × r times; the sum over all
                // lines must equal transmissions.
                total += copies * repeat;
            }
            EXPECT_EQ(total, transmissions) << frame->size() << " " << transmissions;
        }
    }
    // A frame that does not fit one line even once is refused.
    IrCommand huge;
    // 400 durations are too many for one native line even as a single copy, so the call fails on
    // length.
    huge.code.intro.assign(400, 600);
    std::vector<std::string> lines;
    std::string err;
    EXPECT_FALSE(ir_native_lines(huge, "", lines, err));
    EXPECT_NE(err.find("too long"), std::string::npos);
}

TEST(MqttInfrared, ReceivedCodesGiveTimingsAndTheirProtocol) {
    ir_code_t nec;
    std::string err;
    // D = 4 and F = 8; S is left at −1 and decodes below as 251, which is 255 − 4.
    ASSERT_EQ(irp_render("NEC1", irp_args_t{4, -1, 8, -1}, &nec, &err), 0) << err;
    const Received got = read_received(ir_to_pronto(nec));
    ASSERT_TRUE(got.ok);
    // Timings are the intro followed by the repeat part, as signed values: marks at even indices
    // are positive and spaces are negative.
    ASSERT_EQ(got.timings.size(), nec.intro.size() + nec.repeat.size());
    // The bounds are loose because the Pronto round trip rounds each duration to whole carrier
    // periods.
    EXPECT_GT(got.timings[0], 8900);   // the leading mark
    EXPECT_LT(got.timings[1], -4400);  // the space after it
    for (size_t k = 0; k < got.timings.size(); ++k) EXPECT_EQ(got.timings[k] > 0, k % 2 == 0);
    json j = json::parse(receiver_json(got));
    // The receiver JSON carries modulation as null, with one entry per timing.
    EXPECT_EQ(j["modulation"], nullptr);
    EXPECT_EQ(j["timings"].size(), got.timings.size());
    json rx = json::object();
    add_protocol(got.code, rx);
    EXPECT_EQ(rx, json({{"protocol", "NEC1"}, {"D", 4}, {"S", 251}, {"F", 8}}));

    // A frame no protocol fits: timings, no protocol; unreadable text: nothing.
    const Received raw = read_received("0000 006D 0002 0000 0010 0020 0030 0400");
    ASSERT_TRUE(raw.ok);
    EXPECT_EQ(raw.timings.size(), 4u);
    json none = json::object();
    add_protocol(raw.code, none);
    EXPECT_TRUE(none.empty());
    // The header's counts ask for more words than follow, so the text is not read at all.
    EXPECT_FALSE(read_received("0000 006D 0005 0000 0010").ok);
}

// ---- discovery -----------------------------------------------------------------------

TEST(MqttDiscovery, ButtonsFollowTheNameCommandAndEventsTheReceiveDatabase) {
    ScratchTree tree;
    write_code_files(tree);
    // SRCDEFS_PATH and the other two paths are the files write_code_files just created in the
    // scratch tree.
    const CodeLibrary lib = read_library(SRCDEFS_PATH, SINKDEFS_PATH, RXCODES_PATH);
    std::vector<std::pair<std::string, std::string>> named;
    // Named codes keep their keys; sources come first in file order, then sinks.
    for (const NamedCode &c : lib.named) named.emplace_back(c.key, c.name);
    // ALIAS shares code 5 with POWER and gets a key of its own; "mute" (the
    // later spelling) wins code 3 over Mute's 8; BIG cannot be sent; the
    // sinks' "power" is the source's POWER.
    ASSERT_EQ(named.size(), 5u);
    // Of six source names, POWER, ALIAS and mute remain: Mute loses to the later mute, BIG is
    // above 999, and the empty name is dropped. Of the sinks, power is dropped as a repeat of
    // POWER, leaving VOLUP and WAKE.
    EXPECT_EQ(named[0], (std::pair<std::string, std::string>{"src_5", "POWER"}));
    // A second name for code 5 gets "src_5_" plus a suffix, so its key differs from POWER's.
    EXPECT_EQ(named[1].first.substr(0, 6), "src_5_");
    EXPECT_EQ(named[1].second, "ALIAS");
    EXPECT_EQ(named[2], (std::pair<std::string, std::string>{"src_3", "mute"}));
    EXPECT_EQ(named[3], (std::pair<std::string, std::string>{"sink_7", "VOLUP"}));
    EXPECT_EQ(named[4], (std::pair<std::string, std::string>{"sink_9", "WAKE"}));

    // Sinks name 0A1B2C3D's codes (devtype 1): 7 and 9 (the first name of
    // 9), not the type-1 entry; 1B2C3D4E's code 77 has no name.
    EXPECT_EQ(event_types(lib, "0A1B2C3D"),
              (std::vector<std::string>{"VOLUP", "power", "unknown"}));
    // Device ids match regardless of case. Without a devtype, names come from the sources: 5 is
    // POWER, and 77 has no name and is omitted. "unknown" always ends the list.
    EXPECT_EQ(event_types(lib, "1b2c3d4e"), (std::vector<std::string>{"POWER", "unknown"}));
    // A device absent from the receive database still gets the catch-all "unknown".
    EXPECT_EQ(event_types(lib, "99999999"), (std::vector<std::string>{"unknown"}));

    Identity id;
    id.base = "velna/mac";
    id.discovery = "homeassistant";
    id.node = "velna_mac";
    id.label = "mac";
    // One transceiver gives 5 buttons, 1 event, an emitter and a receiver each for the transceiver
    // and for all (4), and 1 sensor: 11 configs.
    const auto configs = discovery_configs(id, lib, {"0a1b2c3d"});
    // Five buttons, an event, an emitter and a receiver for the transceiver
    // and for all, the sensor.
    ASSERT_EQ(configs.size(), 5u + 1u + 4u + 1u);
    const json button = json::parse(configs.at("homeassistant/button/velna_mac/src_5/config"));
    EXPECT_EQ(button["command_topic"], "velna/mac/send");
    // payload_press is itself a JSON string, the name command the button sends to the send topic.
    EXPECT_EQ(json::parse(button["payload_press"].get<std::string>()), json({{"name", "POWER"}}));
    EXPECT_EQ(button["unique_id"], "velna_mac_src_5");
    EXPECT_EQ(button["device"]["identifiers"], json::array({"velna_mac"}));
    const json event = json::parse(configs.at("homeassistant/event/velna_mac/rx_0a1b2c3d/config"));
    EXPECT_EQ(event["state_topic"], "velna/mac/event/0a1b2c3d");
    EXPECT_EQ(event["event_types"], json::array({"VOLUP", "power", "unknown"}));
    const json sensor =
        json::parse(configs.at("homeassistant/sensor/velna_mac/transceivers/config"));
    EXPECT_EQ(sensor["state_topic"], "velna/mac/transceivers");
    const json emitter =
        json::parse(configs.at("homeassistant/infrared/velna_mac/ir_tx_0a1b2c3d/config"));
    EXPECT_EQ(emitter["schema"], "emitter");
    EXPECT_EQ(emitter["command_topic"], "velna/mac/infrared/0a1b2c3d/send");
    const json all = json::parse(configs.at("homeassistant/infrared/velna_mac/ir_tx_all/config"));
    EXPECT_EQ(all["command_topic"], "velna/mac/infrared/all/send");
    const json receiver =
        json::parse(configs.at("homeassistant/infrared/velna_mac/ir_rx_0a1b2c3d/config"));
    EXPECT_EQ(receiver["schema"], "receiver");
    EXPECT_EQ(receiver["state_topic"], "velna/mac/infrared/0a1b2c3d/received");
    // A receiver only publishes, so it has a state topic and no command topic.
    EXPECT_FALSE(receiver.contains("command_topic"));
    // Every entity: available on both the bridge's and the gateway's state,
    // one unique id each, the origin named.
    std::set<std::string> ids;
    for (const auto &[topic, text] : configs) {
        const json cfg = json::parse(text);
        // Every entity needs both the bridge's status and the gateway's state available ("all"
        // mode), given as a list, never as a single availability_topic.
        EXPECT_EQ(cfg["availability"], json::parse(R"([{"topic":"velna/mac/status"},
                                                         {"topic":"velna/mac/gateway"}])"))
            << topic;
        EXPECT_EQ(cfg["availability_mode"], "all") << topic;
        EXPECT_FALSE(cfg.contains("availability_topic")) << topic;
        EXPECT_EQ(cfg["origin"]["name"], "velna_mqtt") << topic;
        // connections is left out while no MAC is known.
        EXPECT_FALSE(cfg["device"].contains("connections")) << topic;
        ids.insert(cfg["unique_id"].get<std::string>());
    }
    // Every unique_id differs, so no two configs describe the same entity.
    EXPECT_EQ(ids.size(), configs.size());
    // No transceiver: no infrared entity.
    EXPECT_EQ(discovery_configs(id, lib, {}).size(), 5u + 1u);
    // The device block names the software and the MAC once they are known.
    id.version = "1.1";
    // Without transceivers, only the 5 buttons and the sensor remain (6), since the event and
    // infrared entities are per transceiver. sw_version and connections are added once version and
    // MAC are set.
    id.mac = "00:1a:2b:3c:4d:5e";
    const json dev =
        json::parse(discovery_configs(id, lib, {})
                        .at("homeassistant/sensor/velna_mac/transceivers/config"))["device"];
    EXPECT_EQ(dev["sw_version"], "1.1");
    EXPECT_EQ(dev["connections"], json::parse(R"([["mac","00:1a:2b:3c:4d:5e"]])"));

    // A name of several words: a source's button presses by number, a
    // sink's cannot be sent and gets none, with the reason.
    tree.write_file("data/srcdefs.xml",
                    "<d><def><name>INPUT HDMI</name><number>5</number></def></d>");
    // A multi-word sink name cannot be sent, so it gets no button and is recorded in skipped with
    // its name.
    tree.write_file("data/sinkdefs.xml", "<d><def><name>TV OFF</name><number>7</number></def></d>");
    const CodeLibrary blanks = read_library(SRCDEFS_PATH, SINKDEFS_PATH, RXCODES_PATH);
    ASSERT_EQ(blanks.named.size(), 1u);
    const json input = json::parse(
        discovery_configs(id, blanks, {}).at("homeassistant/button/velna_mac/src_5/config"));
    EXPECT_EQ(input["name"], "INPUT HDMI");
    // A multi-word source name cannot be sent by name, so its button sends by number instead.
    EXPECT_EQ(json::parse(input["payload_press"].get<std::string>()), json({{"number", 5}}));
    ASSERT_EQ(blanks.skipped.size(), 1u);
    EXPECT_NE(blanks.skipped[0].find("TV OFF"), std::string::npos);
    // Restores the standard files before the rename check.
    write_code_files(tree);

    // A rename keeps the button's topic and changes its payload.
    tree.write_file("data/srcdefs.xml",
                    "<d><def><name>POWER_ON</name><number>5</number></def></d>");
    // Button topics are keyed by code number, so renaming code 5 keeps src_5 and changes only the
    // name. Code 3 loses its button because the new srcdefs no longer names it.
    const auto renamed = discovery_configs(
        id, read_library(SRCDEFS_PATH, SINKDEFS_PATH, RXCODES_PATH), {"0a1b2c3d"});
    EXPECT_EQ(json::parse(renamed.at("homeassistant/button/velna_mac/src_5/config"))["name"],
              "POWER_ON");
    EXPECT_EQ(renamed.count("homeassistant/button/velna_mac/src_3/config"), 0u);

    // Missing files give an empty library, not a failure.
    tree.write_file("data/srcdefs.xml", "<d><unclosed>");
    // A malformed srcdefs plus missing sink and receive files give an empty library, not an error.
    const CodeLibrary broken = read_library(SRCDEFS_PATH, "../../data/none.xml", "../../data/x");
    EXPECT_TRUE(broken.named.empty());
    EXPECT_TRUE(broken.rx_names.empty());
}

// Two gateways must never share a node (the client id follows it): without
// a MAC they differ by machine id or by base topic; with one, the node is
// the one existing installations already have.
TEST(MqttDiscovery, IdentitiesOfGatewaysDiffer) {
    // NO_MAC is the value meaning no MAC is known.
    const std::string zeros = NO_MAC;
    EXPECT_EQ(gateway_label("001a2b3c4d5e", "abc"), "001a2b3c4d5e");
    EXPECT_EQ(gateway_label(zeros, ""), zeros);
    // Without a MAC, a machine id gives a 12-character label; the trailing newline is ignored (see
    // the equality just below), and different ids give different labels.
    EXPECT_EQ(gateway_label(zeros, "0123456789abcdef0123456789abcdef\n").size(), 12u);
    EXPECT_NE(gateway_label(zeros, "0123456789abcdef0123456789abcdef"),
              gateway_label(zeros, "fedcba9876543210fedcba9876543210"));
    EXPECT_EQ(gateway_label(zeros, "0123456789abcdef0123456789abcdef"),
              gateway_label(zeros, "0123456789abcdef0123456789abcdef\n"));

    // A real MAC gives the node "velna_" + MAC and the colon-separated MAC, whatever the base or
    // label.
    const Identity with_mac = make_identity("velna/other", "ha", "001a2b3c4d5e", "001a2b3c4d5e");
    EXPECT_EQ(with_mac.node, "velna_001a2b3c4d5e");
    EXPECT_EQ(with_mac.mac, "00:1a:2b:3c:4d:5e");
    const std::string label = gateway_label(zeros, "0123456789abcdef0123456789abcdef");
    const Identity plain = make_identity("velna/" + label, "ha", zeros, label);
    EXPECT_EQ(plain.node, "velna_" + label);
    EXPECT_EQ(plain.mac, "");
    // Without a MAC, the node depends on both the base topic (a vs b) and the label (a vs c), but
    // not on the discovery prefix, so it stays the same if only that changes.
    const Identity a = make_identity("home/ir1", "ha", zeros, zeros);
    const Identity b = make_identity("home/ir2", "ha", zeros, zeros);
    const Identity c = make_identity("home/ir1", "ha", zeros, label);
    EXPECT_NE(a.node, b.node);
    EXPECT_NE(a.node, c.node);
    EXPECT_NE(a.node, "velna_" + zeros);
    EXPECT_EQ(a.node, make_identity("home/ir1", "other", zeros, zeros).node);  // stable
    // Nodes contain only lowercase letters, digits and '_'.
    for (const Identity *i : {&a, &b, &c})
        EXPECT_EQ(i->node.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"),
                  std::string::npos);
}

// A number past an int is what the daemon saturates, not a small code number
// wrapped around: no button may send a code the name command would not.
TEST(MqttDiscovery, NumbersAreReadAsTheDaemonReadsThem) {
    ScratchTree tree;
    write_code_files(tree);
    // 4294967301 − 4294967296 = 5, so a wrapping 32-bit read would give POWER's code 5; " 6x"
    // tests leading space and trailing junk.
    tree.write_file("data/srcdefs.xml",
                    "<d><def><name>WRAPS</name><number>4294967301</number></def>"
                    "<def><name>SIX</name><number> 6x</number></def></d>");
    // The number saturates at INT_MAX, which is above 999, so WRAPS gets no button.
    ASSERT_EQ(getcode("WRAPS"), INT_MAX);
    ASSERT_EQ(getcode("SIX"), 6);
    const CodeLibrary lib = read_library(SRCDEFS_PATH, SINKDEFS_PATH, RXCODES_PATH);
    std::vector<std::pair<std::string, std::string>> sources;
    for (const NamedCode &c : lib.named)
        if (c.key.rfind("src_", 0) == 0) sources.emplace_back(c.key, c.name);
    EXPECT_EQ(sources, (std::vector<std::pair<std::string, std::string>>{{"src_6", "SIX"}}));
}

TEST(MqttDiscovery, TheStatCheckSeesEveryChange) {
    ScratchTree tree;
    // Window 0: a file's stamp is trusted at once, so only real changes count below.
    codedb_set_racy_window(0);
    CodeFileWatch w(SRCDEFS_PATH);
    // On the first look, an absent file is reported once as a change; the next look without change
    // reports nothing.
    EXPECT_TRUE(codedb_file_changed(&w));  // first look: absent, still news
    EXPECT_FALSE(codedb_file_changed(&w));
    tree.write_file("data/srcdefs.xml", "<d/>");
    EXPECT_TRUE(codedb_file_changed(&w));
    EXPECT_FALSE(codedb_file_changed(&w));
    // The new content differs in size, so it is seen even if the timestamp does not move.
    tree.write_file("data/srcdefs.xml", "<d></d>");  // another size
    EXPECT_TRUE(codedb_file_changed(&w));
    ASSERT_EQ(unlink((tree.root + "/data/srcdefs.xml").c_str()), 0);
    // Deleting the file counts as a change; the next look reports nothing.
    EXPECT_TRUE(codedb_file_changed(&w));
    EXPECT_FALSE(codedb_file_changed(&w));
    // A file changed just now cannot be trusted by its stamp: it counts as
    // changed at every look until it is older than the window.
    codedb_set_racy_window(-1);
    // With the window set to −1, this fresh file is reported as changed at each of the two
    // consecutive looks.
    tree.write_file("data/srcdefs.xml", "<d/>");
    EXPECT_TRUE(codedb_file_changed(&w));
    EXPECT_TRUE(codedb_file_changed(&w));
}

// ---- the gateway's replies -------------------------------------------------------------

TEST(MqttLink, StatusExchangeThenReceivedCodesAndAcks) {
    std::vector<std::string> rx;
    int ready = 0;
    int acks = 0;
    // The callbacks are, in order: received code text, ready, command ack, a string handler, and
    // the home command's end (left empty here).
    GatewayLink link({[&rx](std::string_view p) { rx.emplace_back(p); },
                      [&ready] { ++ready; },
                      [&acks] { ++acks; },
                      [](const std::string &) {},
                      {}});
    link.begin_status();
    // begin_status queues the version query and a stop, each ended by '\r'.
    EXPECT_EQ(link.pending_output(), "QSTATVER\rQSIRSTOP\r");
    EXPECT_EQ(link.state(), GatewayLink::STATUS);
    // Split anywhere, with a received code in the middle of the exchange.
    const std::string replies =
        "QSTATVER\rOK\rVELNA 1.1\r1.05 0a1b2c3d\rQSIRPULSE000 0000 006d 0001 0000 00f3 0079 \r"
        "1.05 0b1c2d3e\rQSIRSTOP\rNAK\r";
    // 7-byte pieces split lines at arbitrary points, so the link must buffer partial lines between
    // feeds. The gateway echoes each command. Lines "1.05 <id>" list the devices. QSIRPULSE000
    // lines carry received codes even mid-exchange. The NAK that answers QSIRSTOP ends the status.
    for (size_t k = 0; k < replies.size(); k += 7)
        link.feed(replies.data() + k, std::min<size_t>(7, replies.size() - k));
    EXPECT_EQ(ready, 1);
    EXPECT_TRUE(link.ready());
    EXPECT_EQ(link.version(), "VELNA 1.1");
    EXPECT_EQ(link.devices(), (std::vector<std::string>{"0a1b2c3d", "0b1c2d3e"}));
    // The received code loses its "QSIRPULSE000 " prefix and its trailing space.
    EXPECT_EQ(rx, (std::vector<std::string>{"0000 006d 0001 0000 00f3 0079"}));

    // An OK counts only while a command waits for it.
    link.feed("OK\r", 3);
    // An OK with no command pending is ignored.
    EXPECT_EQ(acks, 0);
    EXPECT_TRUE(link.send_command("QSIRCODE005"));
    // Only one command may await its reply; the second send is refused.
    EXPECT_FALSE(link.send_command("QSIRCODE006"));  // one at a time
    // Echo plus OK completes the command: one ack, and the link is no longer waiting.
    link.feed("QSIRCODE005\rOK\r", 15);
    EXPECT_EQ(acks, 1);
    EXPECT_FALSE(link.waiting());

    // The probe waits for its NAK, which is not a command's OK, and the OK
    // of nothing does not end it.
    EXPECT_TRUE(link.send_probe());
    // The probe sends QSIRSTOP and waits for NAK; it also blocks commands until then.
    EXPECT_EQ(link.pending_output().substr(link.pending_output().size() - 9), "QSIRSTOP\r");
    EXPECT_TRUE(link.waiting());
    EXPECT_FALSE(link.send_command("QSIRCODE005"));
    link.feed("OK\rQSIRSTOP\r", 12);
    // Neither the stray OK nor the echo ends the probe.
    EXPECT_TRUE(link.waiting());
    link.feed("NAK\r", 4);
    EXPECT_FALSE(link.waiting());
    // The probe's NAK ends it without counting as a command's ack.
    EXPECT_EQ(acks, 1);
    // A command's NAK is not its OK.
    EXPECT_TRUE(link.send_command("QSIRCODE005"));
    // A NAK leaves a command waiting; only the later OK completes it, making 2 acks.
    link.feed("NAK\r", 4);
    EXPECT_TRUE(link.waiting());
    link.feed("OK\r", 3);
    EXPECT_EQ(acks, 2);

    // An overlong line is dropped whole; the next line is read again.
    const std::string big(MAX_GATEWAY_LINE + 10, 'x');
    // A line longer than MAX_GATEWAY_LINE is dropped up to its '\r', with no partial code
    // reported.
    link.feed(big.data(), big.size());
    link.feed("\rQSIRPULSE000 0000\r", 19);
    EXPECT_EQ(rx.back(), "0000");
    // Only the line after the overlong one yields a code, so rx grows by one.
    EXPECT_EQ(rx.size(), 2u);
}

// ---- the home ---------------------------------------------------------------------------

namespace {

// Living TV maps POWER_ON and POWER to the same code 5, and both devices have a POWER button;
// Watch TV uses both devices and Radio only the Amp.
const char *const HOME_XML = R"(<home>
  <device name="Living TV" transceiver="0A1B2C3D" power="discrete">
    <button name="POWER_ON" code="5"/><button name="POWER_OFF" code="7"/>
    <button name="POWER" code="5"/>
  </device>
  <device name="Amp" transceiver="1B2C3D4E" power="toggle"><button name="POWER" code="5"/></device>
  <activity name="Watch TV"><use device="Living TV"/><use device="Amp"/></activity>
  <activity name="Radio"><use device="Amp"/></activity>
</home>)";

// Uses EXPECT rather than ASSERT because ASSERT cannot return from a function that returns a
// value. On failure it returns the home as home_read left it.
home_t home_of(const char *xml) {
    home_t home;
    std::string err;
    EXPECT_EQ(home_read(xml, &home, &err), 0) << err;
    return home;
}

}  // namespace

TEST(MqttHome, EachDeviceIsADeviceWithItsButtonsAndTheActivityIsASelect) {
    Identity id;
    id.base = "velna/mac";
    id.discovery = "homeassistant";
    id.node = "velna_mac";
    // The library holds just one named code, src_5 POWER, so the plain config set stays small.
    const CodeLibrary lib{{{"src_5", "POWER", 5, false}}, {}, {}};
    const auto plain = discovery_configs(id, lib, {});
    // Adding a home must leave every plain config byte for byte unchanged; only new topics may
    // appear.
    const auto configs = discovery_configs(id, lib, {}, home_of(HOME_XML));
    // Today's entities stay as they were.
    for (const auto &[topic, text] : plain) EXPECT_EQ(configs.at(topic), text) << topic;

    struct Want {
        const char *device, *button;
    };
    const Want wants[] = {{"Living TV", "POWER_ON"},
                          {"Living TV", "POWER_OFF"},
                          {"Living TV", "POWER"},
                          {"Amp", "POWER"}};
    // The home configs, keyed by device name and button name, so the two POWER buttons stay apart.
    std::map<std::pair<std::string, std::string>, json> buttons;
    json select;
    for (const auto &[topic, text] : configs) {
        // Only configs added by the home are checked.
        if (plain.count(topic)) continue;
        const json cfg = json::parse(text);
        EXPECT_EQ(cfg["availability"], json::parse(R"([{"topic":"velna/mac/status"},
                                                         {"topic":"velna/mac/gateway"}])"))
            << topic;
        if (topic == "homeassistant/select/velna_mac/activity/config") {
            select = cfg;
            continue;
        }
        // Apart from the select, every added config must be a button under the gateway's node.
        ASSERT_EQ(topic.rfind("homeassistant/button/velna_mac/", 0), 0u) << topic;
        buttons[{cfg["device"]["name"], cfg["name"]}] = cfg;
    }
    ASSERT_EQ(buttons.size(), std::size(wants));
    std::map<std::string, std::set<std::string>> owners;  // device -> its identifiers
    for (const Want &w : wants) {
        SCOPED_TRACE(std::string(w.device) + "/" + w.button);
        const json &cfg = buttons.at({w.device, w.button});
        // The device name goes into the topic as is, space included, and the payload is the bare
        // button name, not JSON.
        EXPECT_EQ(cfg["command_topic"], std::string("velna/mac/device/") + w.device + "/press");
        EXPECT_EQ(cfg["payload_press"], w.button);
        EXPECT_EQ(cfg["device"]["via_device"], "velna_mac");
        ASSERT_EQ(cfg["device"]["identifiers"].size(), 1u);
        // Collects each device's identifier, to show each device has exactly one and they differ.
        owners[w.device].insert(cfg["device"]["identifiers"][0].get<std::string>());
    }
    // One device each, told apart from each other and from the gateway; the
    // POWER of both keeps an entity of its own.
    ASSERT_EQ(owners.size(), 2u);
    ASSERT_EQ(owners["Living TV"].size(), 1u);
    ASSERT_EQ(owners["Amp"].size(), 1u);
    EXPECT_NE(*owners["Living TV"].begin(), *owners["Amp"].begin());
    // No home device reuses the gateway's identifier; home devices point to the gateway through
    // via_device.
    for (auto &[device, ids] : owners) EXPECT_EQ(ids.count("velna_mac"), 0u) << device;
    // Both POWER buttons exist, with different unique ids.
    EXPECT_NE(buttons.at({"Living TV", "POWER"})["unique_id"],
              buttons.at({"Amp", "POWER"})["unique_id"]);
    EXPECT_EQ(select["name"], "Activity");
    // Options are the activities in file order, followed by "Off".
    EXPECT_EQ(select["options"], json::parse(R"(["Watch TV", "Radio", "Off"])"));
    EXPECT_EQ(select["command_topic"], "velna/mac/activity/set");
    EXPECT_EQ(select["state_topic"], "velna/mac/activity");
    // The select belongs to the gateway device itself.
    EXPECT_EQ(select["device"]["identifiers"], json::array({"velna_mac"}));

    // Devices without activities: their buttons, no select.
    const auto no_activity = discovery_configs(
        id, lib, {},
        home_of(R"(<home><device name="Fan" transceiver="0A1B2C3D"><button name="SPEED" code="5"/>
                   </device></home>)"));
    // One device with one button adds exactly one config; with no activities there is no select.
    EXPECT_EQ(no_activity.size(), plain.size() + 1);
    EXPECT_EQ(no_activity.count("homeassistant/select/velna_mac/activity/config"), 0u);
}

TEST(MqttHome, TopicsBecomeOneNativeLineOfValidNames) {
    struct Case {
        HomeVerb verb;
        // An empty err with a non-empty line means the build must succeed.
        const char *target, *payload, *line, *err;
    };
    const std::string long_name(HOME_NAME_MAX + 1, 'a');
    // PRESS, GROUP, ACTIVITY and RESYNC map to QHOMEPRESS, QHOMEGROUP, QHOMEACTIVITY and
    // QHOMESYNC. Whitespace at the payload's ends is dropped. Control characters, '/' in a button
    // name, empty names and names over HOME_NAME_MAX are refused. RESYNC takes an activity, Off,
    // or device/on|off with an optional (possibly empty) input.
    const Case cases[] = {
        {HomeVerb::PRESS, "Living TV", "POWER", "QHOMEPRESS Living TV/POWER", ""},
        {HomeVerb::PRESS, "TV", " MUTE\r\n", "QHOMEPRESS TV/MUTE", ""},  // the ends are dropped
        {HomeVerb::GROUP, "All TVs", "POWER", "QHOMEGROUP All TVs/POWER", ""},
        {HomeVerb::ACTIVITY, "", "Watch TV", "QHOMEACTIVITY Watch TV", ""},
        {HomeVerb::ACTIVITY, "", "Off", "QHOMEACTIVITY Off", ""},
        {HomeVerb::RESYNC, "", "Watch TV", "QHOMESYNC Watch TV", ""},
        {HomeVerb::RESYNC, "", "TV/on/HDMI1", "QHOMESYNC TV/on/HDMI1", ""},
        {HomeVerb::RESYNC, "", "TV/off/", "QHOMESYNC TV/off/", ""},
        {HomeVerb::RESYNC, "", "TV/off", "QHOMESYNC TV/off", ""},
        // What would end or split the gateway's line, or no name at all.
        {HomeVerb::PRESS, "TV", "MU\rQRESTART", "", "button name holds a control character"},
        {HomeVerb::PRESS, "T\nV", "MUTE", "", "device name holds a control character"},
        {HomeVerb::PRESS, "TV", "A/B", "", "button name holds '/'"},
        {HomeVerb::PRESS, "TV", "", "", "button name is empty"},
        {HomeVerb::GROUP, "", "POWER", "", "group name is empty"},
        {HomeVerb::ACTIVITY, "", long_name.c_str(), "", "activity name is longer than 64 bytes"},
        {HomeVerb::RESYNC, "", "TV/maybe", "",
         "resync takes an activity, Off, or device/on|off[/input]"},
        {HomeVerb::RESYNC, "", "TV/on/HD\x01", "", "input name holds a control character"},
        {HomeVerb::RESYNC, "", "/on", "", "device name is empty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.target) + " | " + c.payload);
        // Seeded with "stale" so the check below shows a refusal leaves line empty.
        std::string line = "stale";
        std::string err;
        // *c.line != 0: a non-empty expected line means the build must succeed.
        EXPECT_EQ(build_home_line(c.verb, c.target, c.payload, line, err), *c.line != 0);
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(err, c.err);
    }
}

TEST(MqttHome, StateLinesBecomeRetainedMessages) {
    Identity id;
    id.base = "b";
    // ACTIVITY lines go to base/activity. DEVICE name/power/input lines go to
    // base/device/<name>/state, with null for an empty input. A power other than on/off, a line
    // without '/', or another keyword produces nothing.
    const auto msgs = home_state_messages(
        id, {"ACTIVITY Watch TV", "DEVICE Living TV/on/HDMI1", "DEVICE Amp/off/",
             "DEVICE Bad/maybe/x", "DEVICE NoSlash", "SOMETHING else"});
    const std::map<std::string, std::string> want = {
        {"b/activity", "Watch TV"},
        {"b/device/Living TV/state", R"({"input":"HDMI1","power":"on"})"},
        {"b/device/Amp/state", R"({"input":null,"power":"off"})"},
    };
    EXPECT_EQ(msgs, want);
}

TEST(MqttHome, TheHomeFileIsReadWholeOrNotAtAll) {
    ScratchTree tree;
    // Starts from a full home so that clearing it on a missing file is visible.
    home_t home = home_of(HOME_XML);
    std::string err;
    // Missing: no home.
    EXPECT_TRUE(read_home("../../data/home.xml", &home, err));
    // A missing file is not an error: the call returns true and leaves no devices.
    EXPECT_TRUE(home.empty());
    tree.write_file("data/home.xml", HOME_XML);
    EXPECT_TRUE(read_home("../../data/home.xml", &home, err));
    EXPECT_EQ(home.devices.size(), 2u);
    // One that does not read leaves the one before, and says where.
    tree.write_file("data/home.xml", "<home>\n<device name=\"X\"/></home>");
    EXPECT_FALSE(read_home("../../data/home.xml", &home, err));
    EXPECT_NE(err.find("refused, line 2"), std::string::npos) << err;
    // A file that fails to parse returns false, its error names the line, and the earlier home is
    // kept intact.
    EXPECT_EQ(home.devices.size(), 2u);
}

TEST(MqttLink, AHomeCommandWaitsForItsFinalLine) {
    std::vector<std::string> rx;
    std::vector<std::pair<std::string, std::vector<std::string>>> ends;
    int acks = 0;
    // The last callback receives a home command's final line and the body lines before it.
    GatewayLink link({[&rx](std::string_view p) { rx.emplace_back(p); }, [] {}, [&acks] { ++acks; },
                      [](const std::string &) {},
                      [&ends](std::string_view final_line, const std::vector<std::string> &body) {
                          ends.emplace_back(std::string(final_line), body);
                      }});
    auto put = [&link](const std::string &bytes) { link.feed(bytes.data(), bytes.size()); };
    link.begin_status();
    // Here a bare NAK is enough to finish the status exchange and make the link ready.
    put("NAK\r");
    ASSERT_TRUE(link.ready());

    // A button named DONE in the echo, a received code before the end: the
    // command ends with its own final line, its OK counts as no ack.
    EXPECT_TRUE(link.send_home("QHOMEPRESS TV/DONE"));
    // A pending home command blocks ordinary commands, just like a pending command does.
    EXPECT_FALSE(link.send_command("QSIRCODE005"));
    // The echo contains "DONE" and an OK follows, but neither ends the home command. The OK is not
    // an ack, and the received code is still delivered.
    put("QHOMEPRESS TV/DONE\rOK\rQSIRPULSE000 0000\r");
    EXPECT_TRUE(link.waiting());
    EXPECT_EQ(acks, 0);
    EXPECT_EQ(rx, std::vector<std::string>{"0000"});
    put("ERR unknown button DONE of TV\r");
    // The ERR line is the final line here, with an empty body.
    EXPECT_FALSE(link.waiting());
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].first, "ERR unknown button DONE of TV");
    EXPECT_TRUE(ends[0].second.empty());

    // The state's lines come with its DONE, split anywhere.
    EXPECT_TRUE(link.send_home("QHOMESTATE"));
    // The lines between OK and DONE form the body. They are fed in 5-byte pieces, so the body must
    // be collected across feeds.
    const std::string replies = "QHOMESTATE\rOK\rACTIVITY Off\rDEVICE TV/off/\rDONE\r";
    for (size_t k = 0; k < replies.size(); k += 5)
        link.feed(replies.data() + k, std::min<size_t>(5, replies.size() - k));
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[1].first, "DONE");
    EXPECT_EQ(ends[1].second, (std::vector<std::string>{"ACTIVITY Off", "DEVICE TV/off/"}));
    // An ordinary command afterwards waits for its OK again.
    EXPECT_TRUE(link.send_command("QSIRCODE005"));
    // After a home command ends, the plain OK handling applies again: acks reach 1, and no home
    // end is reported.
    put("QSIRCODE005\rOK\r");
    EXPECT_EQ(acks, 1);
    EXPECT_EQ(ends.size(), 2u);
}

TEST(MqttRetry, DelayDoublesUpToThirtySecondsAndStartsAgainAfterASuccess) {
    Retry r;
    long long now = 0;
    std::vector<long long> waits;
    for (int k = 0; k < 8; ++k) {
        r.failed(now);
        // failed(now) sets at to now plus the delay. The delay doubles from 1000; 16000 × 2 =
        // 32000 is capped at 30000.
        waits.push_back(r.at - now);
        now = r.at;
    }
    EXPECT_EQ(waits, (std::vector<long long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
    r.succeeded();
    r.failed(now);
    // succeeded() resets the delay, so the next failure waits 1000 again.
    EXPECT_EQ(r.at - now, 1000);
}
