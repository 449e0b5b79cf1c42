// Home Assistant's MQTT discovery for one gateway: one device, a button per
// named code, an event entity per attached transceiver and a sensor with the
// number of transceivers. The configs are computed whole from the code files
// and the transceiver list; the bridge publishes the difference to what it
// published before, so nothing is sent twice and what vanished is removed.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vmqtt {

struct NamedCode {
    std::string key;   // object id of its button: src_<n> or sink_<n>, stable across renames
    std::string name;  // as the definitions file spells it
};

// What the code files say, as far as discovery needs it.
struct CodeLibrary {
    std::vector<NamedCode> named;  // every name the name command can send, in file order
    // Names the receive matching can report, per devid of the receive database
    // (lower case), in file order, without repeats.
    std::vector<std::pair<std::string, std::vector<std::string>>> rx_names;
};

// Reads the library through codes/; a missing or unreadable file counts as empty.
CodeLibrary read_library(const char *srcdefs, const char *sinkdefs, const char *rxcodes);

struct Identity {
    std::string base;       // base topic
    std::string discovery;  // discovery prefix
    std::string node;       // velna_<MAC text>: device identifier and node id
    std::string mac;        // the MAC text, for the device's name
};

// The event types of a transceiver's event entity: the names its receive
// database entries can report, then "unknown".
std::vector<std::string> event_types(const CodeLibrary &lib, const std::string &devid);

// Topic -> retained config payload for the whole gateway.
std::map<std::string, std::string> discovery_configs(const Identity &id, const CodeLibrary &lib,
                                                     const std::vector<std::string> &devices);

// The topics a discovery config of this gateway may have (for the
// subscription that finds configs left by an earlier run).
std::string discovery_filter(const Identity &id, const char *component);

}  // namespace vmqtt
