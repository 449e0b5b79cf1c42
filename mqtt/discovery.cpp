#include "mqtt/discovery.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "codes/codedb.h"
#include "codes/codedb_fields.h"
#include "mqtt/command.h"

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

std::vector<NamedCode> buttons_of(const std::vector<Resolved> &names) {
    std::vector<NamedCode> named;
    for (const Resolved &r : names) {
        // Codes above 999 cannot be sent by the native commands.
        if (r.number > MAX_CODE_NUMBER) continue;
        std::string key = r.key_base;
        // Names that share a code number each get a button of their own; the
        // first keeps the plain key, so renaming it updates its entity.
        auto taken = [&key](const NamedCode &c) { return c.key == key; };
        if (std::any_of(named.begin(), named.end(), taken)) {
            std::array<char, 16> h{};
            (void)snprintf(h.data(), h.size(), "_%08x", fnv(r.folded));
            key += h.data();
        }
        named.push_back({key, r.name});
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
    lib.named = buttons_of(resolve_names(src, sink));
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

std::string discovery_filter(const Identity &id, const char *component) {
    return id.discovery + "/" + component + "/" + id.node + "/+/config";
}

std::map<std::string, std::string> discovery_configs(const Identity &id, const CodeLibrary &lib,
                                                     const std::vector<std::string> &devices) {
    std::map<std::string, std::string> out;
    const json device = {{"identifiers", json::array({id.node})},
                         {"name", "Velna IR gateway " + id.mac},
                         {"manufacturer", "Quillmarsh"},
                         {"model", "Velna IR gateway"}};
    const std::string status = id.base + "/status";
    auto topic = [&id](const char *component, const std::string &object) {
        return id.discovery + "/" + component + "/" + id.node + "/" + object + "/config";
    };

    for (const NamedCode &c : lib.named) {
        const json cfg = {{"name", c.name},
                          {"unique_id", id.node + "_" + c.key},
                          {"command_topic", id.base + "/send"},
                          {"payload_press", dump_json(json{{"name", c.name}})},
                          {"qos", 1},
                          {"retain", false},
                          {"availability_topic", status},
                          {"device", device}};
        out[topic("button", c.key)] = dump_json(cfg);
    }
    for (const std::string &d : devices) {
        const std::string object = "rx_" + lower(d);
        const json cfg = {{"name", "IR received " + d},
                          {"unique_id", id.node + "_" + object},
                          {"state_topic", id.base + "/event/" + d},
                          {"event_types", event_types(lib, d)},
                          {"qos", 1},
                          {"availability_topic", status},
                          {"device", device}};
        out[topic("event", object)] = dump_json(cfg);
    }
    const json sensor = {{"name", "Transceivers"},
                         {"unique_id", id.node + "_transceivers"},
                         {"state_topic", id.base + "/transceivers"},
                         {"state_class", "measurement"},
                         {"qos", 1},
                         {"availability_topic", status},
                         {"device", device}};
    out[topic("sensor", "transceivers")] = dump_json(sensor);
    return out;
}

}  // namespace vmqtt
