/*
 * Turns a JSON send command from MQTT into a checked SendCommand, then into one native command
 * line for the gateway. parse_send_command resets the command, reads the id first, then hands each
 * key to its reader in the FIELDS table, and each reader checks its value and fills the command.
 * It then requires exactly one of the fields that name the code. build_native_line checks the
 * device against the attached list and, by the command's kind, builds a code-number line from the
 * code files or a Pronto line, rendering a protocol into Pronto first. Every refusal returns false
 * with its reason in err, and result_json turns such an outcome into the answer.
 */
#include "mqtt/command.h"

#include <strings.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "codes/codedb.h"
#include "codes/ircode.h"
#include "codes/irp.h"
#include "codes/pronto.h"
#include "core/wire.h"

namespace vmqtt {
namespace {

using nlohmann::json;

constexpr size_t MAX_NAME = 255;  // the code files' longest name

// A transceiver identifier of 1 to DEVICE_ID_LEN ASCII letters and digits; build_native_line later
// insists on exactly DEVICE_ID_LEN.
bool device_text(const std::string &d) {
    if (d.empty() || d.size() > DEVICE_ID_LEN) return false;
    for (char c : d)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    return true;
}

// A name the native name command can carry: one word of printable characters.
bool name_text(const std::string &n) {
    if (n.empty() || n.size() > MAX_NAME) return false;
    for (char c : n)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
    return true;
}

// Only hex digits and blanks pass here; whether they form a Pronto code is left to parse_hextx in
// pronto_line.
bool pronto_text(const std::string &p) {
    if (p.empty()) return false;
    for (char c : p)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
              c == ' '))
            return false;
    return true;
}

// A whole number in [lo, hi] from a JSON value; floats and text are refused.
bool whole_number(const json &v, int lo, int hi, int &out) {
    if (!v.is_number_integer()) return false;
    // nlohmann reports a non-negative integer as unsigned, so it is compared as unsigned long long
    // and a huge value cannot wrap; the lower bound is left to the final check, which for example
    // refuses a repeat of 0.
    if (v.is_number_unsigned()) {
        const auto u = v.get<unsigned long long>();
        if (u > static_cast<unsigned long long>(hi)) return false;
        out = static_cast<int>(u);
    } else {
        const auto s = v.get<long long>();
        if (s < lo || s > hi) return false;
        out = static_cast<int>(s);
    }
    return out >= lo && out <= hi;
}

// Builds the option words from the device and a positive repeat, joined by one blank, or nothing
// if neither is set: device AB12CD34 with repeat 3 gives "ID=AB12CD34 R=03".
std::string options(const SendCommand &cmd) {
    std::string o;
    if (!cmd.device.empty()) o += "ID=" + cmd.device;
    if (cmd.repeat > 0) {
        if (!o.empty()) o += ' ';
        std::array<char, 8> r{};
        (void)snprintf(r.data(), r.size(), "R=%02d", cmd.repeat);
        o += r.data();
    }
    return o;
}

// The code-number command for a number of the transmit file, checked there.
bool code_line(const SendCommand &cmd, bool sink, int number, std::string &line, std::string &err) {
    if (number < 0 || number > MAX_CODE_NUMBER) {
        err = "code number " + std::to_string(number) + " is above " +
              std::to_string(MAX_CODE_NUMBER) + " and cannot be sent";
        return false;
    }
    int type = 0;
    std::array<char, CODEDB_DATA_MAX + 1> data{};
    // The lookup is by device and number; a result of 0 or below counts as no such code.
    if (gethexcode(cmd.device.c_str(), number, &type, data.data()) <= 0) {
        err = "no code " + std::to_string(number) +
              (cmd.device.empty() ? std::string() : " for device " + cmd.device);
        return false;
    }
    // A network action (type 2) goes to the launcher; anything else is sent
    // as IR, and the transmit engine would drop text it cannot read.
    float per = 0;
    int count = 0;
    int sum = 0;
    std::array<int, PRONTO_STORE> store{};
    if (type != 2 && !parse_hextx(data.data(), &per, store.data(), &count, &sum)) {
        err = "code " + std::to_string(number) + " is not a valid Pronto code";
        return false;
    }
    std::array<char, 16> head{};
    (void)snprintf(head.data(), head.size(), "Q%cIRCODE%03d", sink ? 'D' : 'S', number);
    line = head.data();
    const std::string o = options(cmd);
    if (!o.empty()) line += ' ' + o;
    return true;
}

// The Pronto send line, checked by the transmit engine's own reader, so that
// a code the gateway would refuse is refused here with an answer.
bool pronto_line(const SendCommand &cmd, const std::string &pronto, std::string &line,
                 std::string &err) {
    // The whole line is built before the length check, so the command word and options count
    // against MAX_LINE too.
    line = "QSIRPULSE ";
    const std::string o = options(cmd);
    if (!o.empty()) line += o + ' ';
    line += pronto;
    if (line.size() > static_cast<size_t>(MAX_LINE)) {
        err = "Pronto code too long for one command line";
        line.clear();
        return false;
    }
    // The copy gives parse_hextx a NUL-terminated char buffer of its own while pronto stays const.
    std::vector<char> text(pronto.begin(), pronto.end());
    text.push_back('\0');
    std::array<int, PRONTO_STORE> store{};
    float per = 0;
    int count = 0;
    int sum = 0;
    if (!parse_hextx(text.data(), &per, store.data(), &count, &sum)) {
        err = "not a valid Pronto code";
        // The line is cleared on each refusal so that a caller ignoring the result has nothing to
        // send.
        line.clear();
        return false;
    }
    return true;
}

}  // namespace

// Compact output; bytes that are not valid UTF-8 are replaced instead of making dump throw.
std::string dump_json(const json &j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Gives {"id":…,"ok":false,"error":"…"} on failure; the id is left out when the command carried
// none, and the error only when ok is false.
std::string result_json(const json &id, bool ok, const std::string &error) {
    json r = json::object();
    if (!id.is_null()) r["id"] = id;
    r["ok"] = ok;
    if (!ok) r["error"] = error;
    return dump_json(r);
}

namespace {

// Each field of a command: its key, whether it names the code (exactly one
// such field is allowed), and its reader, which fills cmd or says why not.
struct Field {
    const char *key;
    bool names_code;
    bool (*read)(const json &v, SendCommand &cmd, std::string &err);
};

bool read_device(const json &v, SendCommand &cmd, std::string &err) {
    if (!v.is_string() || !device_text(v.get_ref<const std::string &>())) {
        err = "device must be a transceiver identifier of 1 to 8 letters and digits";
        return false;
    }
    cmd.device = v.get<std::string>();
    return true;
}

bool read_number(const json &v, SendCommand &cmd, std::string &err) {
    cmd.kind = SendCommand::NUMBER;
    if (whole_number(v, 0, MAX_CODE_NUMBER, cmd.number)) return true;
    err = "number must be a whole number from 0 to " + std::to_string(MAX_CODE_NUMBER);
    return false;
}

bool read_name(const json &v, SendCommand &cmd, std::string &err) {
    cmd.kind = SendCommand::NAME;
    if (!v.is_string() || !name_text(v.get_ref<const std::string &>())) {
        err = "name must be one word of 1 to 255 printable characters";
        return false;
    }
    cmd.name = v.get<std::string>();
    return true;
}

bool read_pronto(const json &v, SendCommand &cmd, std::string &err) {
    cmd.kind = SendCommand::PRONTO;
    if (!v.is_string() || !pronto_text(v.get_ref<const std::string &>())) {
        err = "pronto must be Pronto hex text (hex words separated by blanks)";
        return false;
    }
    cmd.pronto = v.get<std::string>();
    return true;
}

bool read_protocol(const json &v, SendCommand &cmd, std::string &err) {
    cmd.kind = SendCommand::PROTOCOL;
    // Only the length is checked here; whether the protocol exists is up to irp_render.
    if (!v.is_string() || v.get_ref<const std::string &>().empty() ||
        v.get_ref<const std::string &>().size() > MAX_PROTOCOL_NAME) {
        err = "protocol must be a protocol's name";
        return false;
    }
    cmd.protocol = v.get<std::string>();
    return true;
}

// A protocol parameter; its range is the protocol's, checked when it is rendered.
template <int index>
bool read_param(const json &v, SendCommand &cmd, std::string &err) {
    if (whole_number(v, 0, 0x7fffffff, cmd.params[index])) return true;
    // The index picks the parameter's letter, so index 2 reports F, matching the FIELDS entries.
    err = std::string("parameter ") + "DSFT"[index] + " must be a whole number of 0 or more";
    return false;
}

bool read_repeat(const json &v, SendCommand &cmd, std::string &err) {
    if (whole_number(v, MIN_REPEAT, MAX_REPEAT, cmd.repeat)) return true;
    err = "repeat must be a whole number from 1 to 4";
    return false;
}

bool read_id(const json &v, SendCommand &cmd, std::string &err) {
    // The id is kept as the JSON value itself, so the answer echoes it back as text or as a
    // number, just as it came.
    const bool short_text = v.is_string() && v.get_ref<const std::string &>().size() <= MAX_ID_TEXT;
    if (!short_text && !v.is_number_integer()) {
        err = "id must be a text of at most " + std::to_string(MAX_ID_TEXT) +
              " bytes or a whole number";
        return false;
    }
    cmd.id = v;
    return true;
}

// Keys are matched exactly, case included, by a linear search; a key found nowhere in this table
// refuses the whole command.
constexpr Field FIELDS[] = {
    {"id", false, read_id},
    {"device", false, read_device},
    {"number", true, read_number},
    {"name", true, read_name},
    {"pronto", true, read_pronto},
    {"repeat", false, read_repeat},
    {"protocol", true, read_protocol},
    {"D", false, read_param<0>},
    {"S", false, read_param<1>},
    {"F", false, read_param<2>},
    {"T", false, read_param<3>},
};

}  // namespace

bool parse_send_command(std::string_view payload, SendCommand &cmd, std::string &err) {
    // The reset keeps nothing from an earlier command and restores the default params that are
    // compared against all -1 at the end.
    cmd = SendCommand{};
    if (payload.size() > MAX_COMMAND_PAYLOAD) {
        err = "payload too large (more than " + std::to_string(MAX_COMMAND_PAYLOAD) + " bytes)";
        return false;
    }
    // Parsing without exceptions; bad JSON yields a discarded value instead of a throw.
    const json j = json::parse(payload.begin(), payload.end(), nullptr, false);
    if (j.is_discarded()) {
        err = "not JSON";
        return false;
    }
    if (!j.is_object()) {
        err = "a command is a JSON object";
        return false;
    }
    // The id first, so that every later refusal is answered under it.
    if (auto it = j.find("id"); it != j.end() && !read_id(*it, cmd, err)) return false;
    int forms = 0;
    // Keys come in the object's sorted order, so the first bad field reported is the first in that
    // order, not in the payload.
    for (auto it = j.begin(); it != j.end(); ++it) {
        const Field *field = nullptr;
        for (const Field &f : FIELDS)
            if (it.key() == f.key) field = &f;
        if (!field) {
            err = "unknown field \"" + it.key() + "\"";
            return false;
        }
        if (field->names_code) ++forms;
        if (!field->read(it.value(), cmd, err)) return false;
    }
    // Zero code fields, or two such as number with name, are refused here.
    if (forms != 1) {
        err = "a command names exactly one of number, name, pronto and protocol";
        return false;
    }
    // read_param only accepts values of 0 or more, so any D, S, F or T given moves params away
    // from all -1.
    const bool params = cmd.params != std::array<int, 4>{-1, -1, -1, -1};
    if (params && cmd.kind != SendCommand::PROTOCOL) {
        err = "D, S, F and T are parameters of a protocol";
        return false;
    }
    return true;
}

bool build_native_line(const SendCommand &cmd, const std::vector<std::string> &devices,
                       std::string &line, std::string &err) {
    line.clear();
    if (devices.empty()) {
        err = "no transceiver is attached";
        return false;
    }
    if (!cmd.device.empty()) {
        bool attached = false;
        for (const std::string &d : devices)
            if (strcasecmp(d.c_str(), cmd.device.c_str()) == 0) attached = true;
        if (!attached) {
            err = "device " + cmd.device + " is not attached";
            return false;
        }
        // The daemon reads exactly eight characters after ID=.
        if (cmd.device.size() != DEVICE_ID_LEN) {
            err = "device " + cmd.device + " cannot be addressed (not 8 characters)";
            return false;
        }
    }
    switch (cmd.kind) {
        case SendCommand::NUMBER:
            return code_line(cmd, false, cmd.number, line, err);
        case SendCommand::NAME: {
            const int n = getcode(cmd.name.c_str());
            if (n < 0) {
                err = "unknown code name " + cmd.name;
                return false;
            }
            // Names map to sink codes from SINK_NUMBER_OFFSET up: a result of SINK_NUMBER_OFFSET +
            // 5 gives a sink line for number 5.
            const bool sink = n >= SINK_NUMBER_OFFSET;
            return code_line(cmd, sink, sink ? n - SINK_NUMBER_OFFSET : n, line, err);
        }
        case SendCommand::PRONTO:
            return pronto_line(cmd, cmd.pronto, line, err);
        case SendCommand::PROTOCOL: {
            irp_args_t args;
            args.d = cmd.params[0];
            args.s = cmd.params[1];
            args.f = cmd.params[2];
            args.t = cmd.params[3];
            ir_code_t code;
            std::string why;
            // A non-zero result is a failure and why carries the reason; a rendered code is then
            // put through the same Pronto checks as one sent directly.
            if (irp_render(cmd.protocol, args, &code, &why) != 0) {
                err = why;
                return false;
            }
            return pronto_line(cmd, ir_to_pronto(code), line, err);
        }
    }
    // Reached only if kind holds none of the four values handled above.
    err = "unknown command";
    return false;
}

}  // namespace vmqtt
