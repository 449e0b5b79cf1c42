// The MQTT bridge's command payloads: arbitrary bytes as a message on the
// send topic. Parsing never throws or crashes; a refused payload gets a
// message, an accepted one holds exactly what the checks allow, its result
// is JSON that carries the id, and the native line built from it (against
// small code files) is one line the daemon's framer can take. The same bytes
// are an infrared emitter's payload (every line built from an accepted one
// fits, and the lines carry exactly the transmissions asked for) and a
// received code's Pronto text from the gateway (read, decoded and written
// as JSON without a throw). As a message on a home topic (payload or topic
// level) it gives one native home command line or a refusal with a message;
// as the gateway's answer to a home command it ends the wait at most once,
// and its state lines give retained messages, device states as JSON.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire.h"
#include "fuzz_support.h"
#include "mqtt/command.h"
#include "mqtt/home.h"
#include "mqtt/infrared.h"
#include "mqtt/link.h"

namespace {

const char TXCODES[] =
    "<tx><device><devid>0A1B2C3D</devid>"
    "<Codes><type>0</type><number>5</number><data>0000_006D_0000_0006_0010_0020_0010_0020_0010_"
    "0020_0010_0020_0010_0020_0010_0400</data></Codes>"
    "<Codes><type>2</type><number>6</number><data>wol://00:11:22:33:44:55</data></Codes>"
    "<Codes><type>0</type><number>8</number><data>0000_0001</data></Codes></device></tx>";
const char SRCDEFS[] = "<d><def><name>POWER</name><number>5</number></def></d>";
const char SINKDEFS[] =
    "<d><def><name>WAKE</name><number>6</number></def>"
    "<def><name>HIGH</name><number>1000</number></def></d>";

void setup() {
    static bool done = false;
    if (done) return;
    done = true;
    const std::string &root = fuzz_scratch_tree(true);
    fuzz_write_file(root + "/data/txcodes.xml", TXCODES, sizeof TXCODES - 1);
    fuzz_write_file(root + "/data/srcdefs.xml", SRCDEFS, sizeof SRCDEFS - 1);
    fuzz_write_file(root + "/data/sinkdefs.xml", SINKDEFS, sizeof SINKDEFS - 1);
    fuzz_quiet_and_childless();
}

// One line per native send, each of at most MAX_LINE bytes.
void check_lines(const std::vector<std::string> &lines) {
    for (const std::string &line : lines) {
        if (line.empty() || line.size() > static_cast<size_t>(MAX_LINE) || line[0] != 'Q')
            fuzz_fail("not one native line");
        for (char c : line)
            if (c == '\r' || c == '\n' || c == '\0') fuzz_fail("line breaks inside the line");
    }
}

void infrared(std::string_view payload) {
    vmqtt::IrCommand ir;
    std::string err;
    if (!vmqtt::parse_ir_command(payload, ir, err)) {
        if (err.empty()) fuzz_fail("infrared command refused without a message");
    } else {
        if (ir.code.intro.empty() || ir.code.intro.size() % 2) fuzz_fail("frame not in pairs");
        if (ir.transmissions < 1 || ir.transmissions > vmqtt::MAX_IR_REPEAT_COUNT + 1)
            fuzz_fail("transmissions out of range");
        std::vector<std::string> lines;
        if (vmqtt::ir_native_lines(ir, "0A1B2C3D", lines, err)) {
            if (lines.empty()) fuzz_fail("accepted without a line");
            check_lines(lines);
        } else if (err.empty()) {
            fuzz_fail("infrared lines refused without a message");
        }
    }
    const vmqtt::Received got = vmqtt::read_received(payload);
    nlohmann::json rx = nlohmann::json::object();
    vmqtt::add_protocol(got.code, rx);
    if (got.ok && nlohmann::json::parse(vmqtt::receiver_json(got), nullptr, false).is_discarded())
        fuzz_fail("receiver payload is not JSON");
}

void home(std::string_view payload) {
    using vmqtt::HomeVerb;
    for (const HomeVerb verb :
         {HomeVerb::PRESS, HomeVerb::GROUP, HomeVerb::ACTIVITY, HomeVerb::RESYNC}) {
        for (const auto &[target, message] : {std::pair{std::string_view("Living TV"), payload},
                                              std::pair{payload, std::string_view("POWER")}}) {
            std::string line;
            std::string err;
            if (vmqtt::build_home_line(verb, target, message, line, err)) {
                check_lines({line});
                if (line.compare(0, 5, "QHOME") != 0) fuzz_fail("not a home command");
            } else if (err.empty() || !line.empty()) {
                fuzz_fail("home line refused without a message, or with a line");
            }
        }
    }

    // The bytes as what the gateway answers a home command.
    int ends = 0;
    std::vector<std::string> body;
    vmqtt::GatewayLink link({[](std::string_view) {}, [] {}, [] {}, [](const std::string &) {},
                             [&ends, &body](std::string_view, const std::vector<std::string> &b) {
                                 ++ends;
                                 body = b;
                             }});
    link.begin_status();
    link.feed("NAK\r", 4);
    if (!link.send_home("QHOMESTATE")) fuzz_fail("home command not written");
    link.feed(payload.data(), payload.size());
    if (ends > 1 || (ends == 1) == link.waiting()) fuzz_fail("home command ended twice or not");
    vmqtt::Identity id;
    id.base = "b";
    for (const auto &[topic, message] : vmqtt::home_state_messages(id, body)) {
        if (topic == "b/activity") continue;
        if (topic.compare(0, 9, "b/device/") != 0) fuzz_fail("state on a foreign topic");
        const nlohmann::json st = nlohmann::json::parse(message, nullptr, false);
        if (st.is_discarded() || !st.contains("power") || !st.contains("input"))
            fuzz_fail("device state is not its JSON");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    setup();
    const std::string_view payload(reinterpret_cast<const char *>(data), size);
    infrared(payload);
    home(payload);
    vmqtt::SendCommand cmd;
    std::string err;
    const bool ok = vmqtt::parse_send_command(payload, cmd, err);
    if (!ok && err.empty()) fuzz_fail("refused without a message");
    if (!cmd.id.is_null() && !cmd.id.is_string() && !cmd.id.is_number_integer())
        fuzz_fail("id of another kind kept");

    const std::string result = vmqtt::result_json(cmd.id, ok, err);
    const nlohmann::json back = nlohmann::json::parse(result, nullptr, false);
    if (back.is_discarded() || !back.is_object()) fuzz_fail("result is not a JSON object");
    if (back.value("ok", !ok) != ok) fuzz_fail("result says the opposite");
    if (cmd.id.is_null() == back.contains("id")) fuzz_fail("id lost or invented");
    if (!ok) return 0;

    if (cmd.repeat != 0 && (cmd.repeat < vmqtt::MIN_REPEAT || cmd.repeat > vmqtt::MAX_REPEAT))
        fuzz_fail("repeat out of range");
    if (cmd.device.size() > vmqtt::DEVICE_ID_LEN) fuzz_fail("device too long");
    if (cmd.kind == vmqtt::SendCommand::NUMBER &&
        (cmd.number < 0 || cmd.number > vmqtt::MAX_CODE_NUMBER))
        fuzz_fail("number out of range");

    std::string line;
    const std::vector<std::string> devices = {"0a1b2c3d", "ABC"};
    if (!vmqtt::build_native_line(cmd, devices, line, err)) {
        if (err.empty()) fuzz_fail("line refused without a message");
        return 0;
    }
    check_lines({line});
    return 0;
}
