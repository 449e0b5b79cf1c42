// The bridge's settings: NAME=value lines of the file VELNA_MQTT_CONFIG names,
// overridden by the environment. Everything is checked before the bridge
// starts; a malformed setting is refused with a message naming it.
//
//   VELNA_MQTT_HOST           broker host                         (localhost)
//   VELNA_MQTT_PORT           broker port                         (1883)
//   VELNA_MQTT_USER           user name at the broker             (none)
//   VELNA_MQTT_PASSWORD_FILE  file whose first line is the password (none)
//   VELNA_MQTT_CA             CA certificate file: TLS to the broker (off)
//   VELNA_MQTT_CERT           client certificate file (with VELNA_MQTT_KEY)
//   VELNA_MQTT_KEY            client key file (with VELNA_MQTT_CERT)
//   VELNA_MQTT_BASE           base topic                          (velna/<MAC text>)
//   VELNA_MQTT_DISCOVERY      discovery prefix                    (homeassistant)
//   VELNA_MQTT_GATEWAY        the gateway's native port, host:port (127.0.0.1:9093)
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vmqtt {

struct Settings {
    std::string host = "localhost";
    int port = 1883;
    std::string user;
    std::string password;  // read from the password file, never from the settings
    bool has_password = false;
    std::string ca, cert, key;
    std::string base;  // empty until filled: velna/<MAC text>
    std::string discovery = "homeassistant";
    std::string gateway_host = "127.0.0.1";
    int gateway_port = 9093;
};

// Longest topic prefix accepted for the base and the discovery prefix.
constexpr size_t MAX_PREFIX = 200;
// Longest settings file and longest password file read.
constexpr size_t MAX_CONFIG_FILE = 64 * 1024;

// Splits a settings file into NAME=value pairs. Blank lines and lines whose
// first non-blank character is # are passed over; blanks around the name and
// the value are dropped. A line without "=", an unknown name or a name given
// twice is refused (false, with the line number in err).
bool parse_config(std::string_view text, std::vector<std::pair<std::string, std::string>> &out,
                  std::string &err);

// Fills s from the values get returns (nullptr: unset). Returns false with a
// message in err for a malformed value. The password file is read here.
using Lookup = std::function<const char *(const char *name)>;
bool settings_from(const Lookup &get, Settings &s, std::string &err);

// The whole reading: the file of VELNA_MQTT_CONFIG (when set), then the
// environment. mac_text fills the default base topic.
bool settings_load(const char *mac_text, Settings &s, std::string &err);

// A topic prefix without wildcards, NUL, a leading or trailing "/", or empty
// levels; at most MAX_PREFIX bytes.
bool valid_prefix(std::string_view t);

}  // namespace vmqtt
