#include "mqtt/discovery.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "codes/codedb.h"
#include "codes/codedb_fields.h"
#include "mqtt/command.h"
#include "mqtt/home.h"

namespace vmqtt {
namespace {

using nlohmann::json;

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

struct Def {
    std::string name;
    int number;
};

// The (name, number) pairs a definitions file gives its lookups, in order.
std::vector<Def> read_defs(const char *path) {
    std::vector<CodeDefEntry> entries;
    std::vector<Def> out;
    if (!codedb_read_defs(path, entries)) return out;
    for (const CodeDefEntry &e : entries) {
        // The lookups pass over a longer name as if there were none.
        if (!e.has_number || e.name.empty() || e.name.size() > CODE_NAME_MAX) continue;
        const int n = codedb_number(e.number);
        if (n >= 0) out.push_back({e.name, n});
    }
    return out;
}

// The name that the number-to-name lookup gives: the first definition.
const std::string *name_of(const std::vector<Def> &defs, int number) {
    for (const Def &d : defs)
        if (d.number == number) return &d.name;
    return nullptr;
}

// A 64-bit FNV-1a of a text, for identities derived from texts.
unsigned long long fnv64(const std::string &s) {
    unsigned long long h = 14695981039346656037ULL;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    return h;
}

// A 32-bit FNV-1a of a text, to tell apart names that share a code number.
unsigned fnv(const std::string &s) {
    unsigned h = 2166136261u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    return h;
}

// A name as the name command resolves it: the spelling of its last
// definition and the button key of the code it stands for.
struct Resolved {
    std::string folded, name, key_base;
    int number;
};

// The name command finds a name among the sources first (the last
// definition of a name wins), then among the sinks.
std::vector<Resolved> resolve_names(const std::vector<Def> &src, const std::vector<Def> &sink) {
    std::vector<Resolved> names;
    auto add = [&names](const std::vector<Def> &defs, const char *kind, size_t keep_first) {
        for (const Def &d : defs) {
            const std::string folded = lower(d.name);
            auto seen = [&folded](const Resolved &r) { return r.folded == folded; };
            // A sink's name that a source already has is the source's.
            if (std::any_of(names.begin(), names.begin() + static_cast<long>(keep_first), seen))
                continue;
            const std::string key = std::string(kind) + "_" + std::to_string(d.number);
            auto it = std::find_if(names.begin(), names.end(), seen);
            if (it != names.end()) {
                *it = {folded, d.name, key, d.number};
            } else {
                names.push_back({folded, d.name, key, d.number});
            }
        }
    };
    add(src, "src", 0);
    add(sink, "sink", names.size());
    return names;
}

// A name the native name command carries: one word (see the send command).
bool one_word(const std::string &n) {
    for (char c : n)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
    return true;
}

std::vector<NamedCode> buttons_of(const std::vector<Resolved> &names,
                                  std::vector<std::string> &skipped) {
    std::vector<NamedCode> named;
    for (const Resolved &r : names) {
        // Codes above 999 cannot be sent by the native commands.
        if (r.number > MAX_CODE_NUMBER) continue;
        const bool sink = r.key_base.compare(0, 5, "sink_") == 0;
        // A source's name of several words is pressed by its number; the
        // number form has no sink variant, so such a sink gets no button.
        if (sink && !one_word(r.name)) {
            skipped.push_back("\"" + r.name + "\" (sink " + std::to_string(r.number) +
                              "): a sink's name of several words cannot be sent");
            continue;
        }
        std::string key = r.key_base;
        // Names that share a code number each get a button of their own; the
        // first keeps the plain key, so renaming it updates its entity.
        auto taken = [&key](const NamedCode &c) { return c.key == key; };
        if (std::any_of(named.begin(), named.end(), taken)) {
            std::array<char, 16> h{};
            (void)snprintf(h.data(), h.size(), "_%08x", fnv(r.folded));
            key += h.data();
        }
        named.push_back({key, r.name, r.number, sink});
    }
    return named;
}

// The names one receive database entry can report, added to its devid's list.
void add_rx_names(const RxEntry &e, const std::vector<Def> &src, const std::vector<Def> &sink,
                  CodeLibrary &lib) {
    if (!e.has_devid) return;  // an entry without devid never matches
    const std::string devid = lower(e.devid);
    const int devtype = e.has_devtype ? codedb_number(e.devtype) : 0;
    const std::vector<Def> &defs = devtype == 0 ? src : sink;
    auto slot = std::find_if(lib.rx_names.begin(), lib.rx_names.end(),
                             [&devid](const auto &p) { return p.first == devid; });
    if (slot == lib.rx_names.end()) {
        lib.rx_names.emplace_back(devid, std::vector<std::string>{});
        slot = lib.rx_names.end() - 1;
    }
    std::vector<std::string> &names = slot->second;
    for (const int n : e.numbers) {
        const std::string *name = name_of(defs, n);
        if (name && std::find(names.begin(), names.end(), *name) == names.end())
            names.push_back(*name);
    }
}

}  // namespace

CodeLibrary read_library(const char *srcdefs, const char *sinkdefs, const char *rxcodes) {
    CodeLibrary lib;
    const std::vector<Def> src = read_defs(srcdefs);
    const std::vector<Def> sink = read_defs(sinkdefs);
    lib.named = buttons_of(resolve_names(src, sink), lib.skipped);
    std::vector<RxEntry> rx;
    if (!codedb_read_rx(rxcodes, rx)) return lib;
    for (const RxEntry &e : rx) add_rx_names(e, src, sink, lib);
    return lib;
}

std::vector<std::string> event_types(const CodeLibrary &lib, const std::string &devid) {
    std::vector<std::string> types;
    const std::string wanted = lower(devid);
    for (const auto &p : lib.rx_names)
        if (p.first == wanted)
            for (const std::string &n : p.second)
                if (std::find(types.begin(), types.end(), n) == types.end()) types.push_back(n);
    types.erase(std::remove(types.begin(), types.end(), "unknown"), types.end());
    types.emplace_back("unknown");
    return types;
}

std::string gateway_label(const std::string &mac_text, std::string_view machine_id) {
    std::string id(machine_id);
    while (!id.empty() && static_cast<unsigned char>(id.back()) <= ' ') id.pop_back();
    if (mac_text != NO_MAC || id.empty()) return mac_text;
    std::array<char, 16> h{};
    (void)snprintf(h.data(), h.size(), "%012llx", fnv64(id) & 0xffffffffffffULL);
    return h.data();
}

Identity make_identity(const std::string &base, const std::string &discovery,
                       const std::string &mac_text, const std::string &label) {
    Identity id;
    id.base = base;
    id.discovery = discovery;
    id.label = label;
    if (mac_text != NO_MAC && mac_text.size() == 12) {
        for (size_t k = 0; k < mac_text.size(); k += 2)
            id.mac += (k ? ":" : "") + mac_text.substr(k, 2);
    }
    if (mac_text != NO_MAC || base == "velna/" + label) {
        id.node = "velna_" + label;
    } else {
        std::array<char, 16> h{};
        (void)snprintf(h.data(), h.size(), "%012llx",
                       fnv64(label + "\n" + base) & 0xffffffffffffULL);
        id.node = std::string("velna_") + h.data();
    }
    return id;
}

std::string gateway_topic(const Identity &id) {
    return id.base + "/gateway";
}

std::string emitter_topic(const Identity &id, const std::string &device) {
    return id.base + "/infrared/" + device + "/send";
}

std::string receiver_topic(const Identity &id, const std::string &device) {
    return id.base + "/infrared/" + device + "/received";
}

std::string discovery_filter(const Identity &id, const char *component) {
    return id.discovery + "/" + component + "/" + id.node + "/+/config";
}

std::map<std::string, std::string> discovery_configs(const Identity &id, const CodeLibrary &lib,
                                                     const std::vector<std::string> &devices,
                                                     const home_t &home) {
    std::map<std::string, std::string> out;
    json device = {{"identifiers", json::array({id.node})},
                   {"name", "Velna IR gateway " + id.label},
                   {"manufacturer", "Quillmarsh"},
                   {"model", "Velna IR gateway"}};
    if (!id.version.empty()) device["sw_version"] = id.version;
    if (!id.mac.empty()) device["connections"] = json::array({json::array({"mac", id.mac})});
    // Available only while the bridge is on the broker and the gateway answers:
    // a press while the gateway is away would be refused where nobody reads it.
    const json availability =
        json::array({json{{"topic", id.base + "/status"}}, json{{"topic", gateway_topic(id)}}});
    auto topic = [&id](const char *component, const std::string &object) {
        return id.discovery + "/" + component + "/" + id.node + "/" + object + "/config";
    };
    auto common = [&](json cfg, const std::string &object, const json *owner = nullptr) {
        cfg["unique_id"] = id.node + "_" + object;
        cfg["qos"] = 1;
        cfg["availability"] = availability;
        cfg["availability_mode"] = "all";
        cfg["device"] = owner ? *owner : device;
        cfg["origin"] = {{"name", "velna_mqtt"}};
        return dump_json(cfg);
    };

    for (const NamedCode &c : lib.named) {
        const json press = one_word(c.name) ? json{{"name", c.name}} : json{{"number", c.number}};
        const json cfg = {{"name", c.name},
                          {"command_topic", id.base + "/send"},
                          {"payload_press", dump_json(press)},
                          {"retain", false}};
        out[topic("button", c.key)] = common(cfg, c.key);
    }
    std::vector<std::string> targets;
    for (const std::string &d : devices) {
        const std::string object = "rx_" + lower(d);
        const json cfg = {{"name", "IR received " + d},
                          {"state_topic", id.base + "/event/" + d},
                          {"event_types", event_types(lib, d)}};
        out[topic("event", object)] = common(cfg, object);
        targets.push_back(d);
    }
    if (!devices.empty()) targets.emplace_back(ALL_DEVICES);
    for (const std::string &d : targets) {
        const bool all = d == ALL_DEVICES;
        const std::string tx = "ir_tx_" + lower(d);
        const json emitter = {
            {"schema", "emitter"},
            {"name", all ? std::string("IR emitter, all transceivers") : "IR emitter " + d},
            {"command_topic", emitter_topic(id, d)},
            {"retain", false}};
        out[topic("infrared", tx)] = common(emitter, tx);
        const std::string rx = "ir_rx_" + lower(d);
        const json receiver = {
            {"schema", "receiver"},
            {"name", all ? std::string("IR receiver, any transceiver") : "IR receiver " + d},
            {"state_topic", receiver_topic(id, d)}};
        out[topic("infrared", rx)] = common(receiver, rx);
    }
    const json sensor = {{"name", "Transceivers"},
                         {"state_topic", id.base + "/transceivers"},
                         {"state_class", "measurement"}};
    out[topic("sensor", "transceivers")] = common(sensor, "transceivers");

    // The home: names become object ids through a hash, since they may hold
    // blanks and any letter; a renamed device or button is a new entity.
    auto hex48 = [](const std::string &s) {
        std::array<char, 16> h{};
        (void)snprintf(h.data(), h.size(), "%012llx", fnv64(s) & 0xffffffffffffULL);
        return std::string(h.data());
    };
    for (const home_device_t &d : home.devices) {
        const std::string dev_key = "home_" + hex48(d.name);
        const json owner = {{"identifiers", json::array({id.node + "_" + dev_key})},
                            {"name", d.name},
                            {"via_device", id.node}};
        for (const home_button_t &b : d.buttons) {
            // The device's name goes into the hash too: buttons of two
            // devices often share a name (POWER).
            const std::string object = dev_key + "_" + hex48(d.name + "\n" + b.name);
            const json cfg = {{"name", b.name},
                              {"command_topic", device_press_topic(id, d.name)},
                              {"payload_press", b.name},
                              {"retain", false}};
            out[topic("button", object)] = common(cfg, object, &owner);
        }
    }
    if (!home.activities.empty()) {
        json options = json::array();
        for (const home_activity_t &a : home.activities) options.push_back(a.name);
        options.push_back(HOME_OFF);
        const json select = {{"name", "Activity"},
                             {"command_topic", activity_set_topic(id)},
                             {"state_topic", activity_topic(id)},
                             {"options", options},
                             {"retain", false}};
        out[topic("select", "activity")] = common(select, "activity");
    }
    return out;
}

}  // namespace vmqtt
