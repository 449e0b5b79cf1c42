// Home Assistant's MQTT discovery for one gateway: one device, a button per
// named code, an event entity, an infrared receiver and an infrared emitter
// per attached transceiver (and an emitter and a receiver for all of them),
// and a sensor with the number of transceivers. With a home (codes/home.h),
// each of its devices is a device of its own, attached through the gateway,
// with a button per button, and a select chooses the activity. The configs
// are computed whole from the code files, the home and the transceiver
// list; the bridge publishes the difference to what it
// published before, so nothing is sent twice and what vanished is removed.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codes/home.h"

namespace vmqtt {

struct NamedCode {
    std::string key;   // object id of its button: src_<n> or sink_<n>, stable across renames
    std::string name;  // as the definitions file spells it
    int number = 0;
    bool sink = false;
};

// What the code files say, as far as discovery needs it.
struct CodeLibrary {
    std::vector<NamedCode> named;  // every name the name command can send, in file order
    // Names the receive matching can report, per devid of the receive database
    // (lower case), in file order, without repeats.
    std::vector<std::pair<std::string, std::vector<std::string>>> rx_names;
    // Named codes that get no button, each with the reason (for the log).
    std::vector<std::string> skipped;
};

// Reads the library through codes/; a missing or unreadable file counts as empty.
CodeLibrary read_library(const char *srcdefs, const char *sinkdefs, const char *rxcodes);

struct Identity {
    std::string base;       // base topic
    std::string discovery;  // discovery prefix
    std::string node;       // velna_<label> or velna_<hash>: device identifier, node and client id
    std::string label;      // twelve hex digits naming the gateway, for the device's name
    std::string mac;        // "00:1a:2b:3c:4d:5e" when the kernel command line gives it, else empty
    std::string version;    // the gateway's software version, empty until it answered
};

// The MAC text the identity falls back to without a macaddr= entry.
constexpr const char *NO_MAC = "000000000000";

// Twelve hex digits that name this gateway: its MAC text when known, else a
// hash of the machine id (the MAC text's zeros when that is empty too).
std::string gateway_label(const std::string &mac_text, std::string_view machine_id);

// The identity on the broker. With a MAC the node stays velna_<MAC>, as it
// always was. Without one, two gateways differ by machine id (their labels)
// or by base topic: the node is velna_<label> under the default base
// velna/<label>, and velna_<hash of label and base> under any other.
Identity make_identity(const std::string &base, const std::string &discovery,
                       const std::string &mac_text, const std::string &label);

// The topics of the infrared entities: the emitter's command topic and the
// receiver's state topic of a transceiver, or of all of them (ALL_DEVICES).
constexpr const char *ALL_DEVICES = "all";
std::string emitter_topic(const Identity &id, const std::string &device);
std::string receiver_topic(const Identity &id, const std::string &device);

// The event types of a transceiver's event entity: the names its receive
// database entries can report, then "unknown" (a code no entry matches; its
// event's code_name is null, so a code named "unknown" is told apart).
std::vector<std::string> event_types(const CodeLibrary &lib, const std::string &devid);

// Topic -> retained config payload for the whole gateway.
std::map<std::string, std::string> discovery_configs(const Identity &id, const CodeLibrary &lib,
                                                     const std::vector<std::string> &devices,
                                                     const home_t &home = home_t{});

// The gateway link's state topic: "online" while its native port answers,
// "offline" otherwise. Every entity is available only while both it and
// <base>/status say online.
std::string gateway_topic(const Identity &id);

// The topics a discovery config of this gateway may have (for the
// subscription that finds configs left by an earlier run).
std::string discovery_filter(const Identity &id, const char *component);

}  // namespace vmqtt
