// velna_mqtt: the gateway on an MQTT broker. A native client of the daemon
// (TCP, 127.0.0.1:9093 by default) on one side, an MQTT client on the other:
// received codes are published with their names, commands on the send topic
// are sent, and Home Assistant finds the gateway through MQTT discovery.
// Settings: mqtt/settings.h. Runs in the daemon's working directory, so the
// code files are found at ../../data as the daemon finds them.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/identity.h"
#include "core/settings.h"
#include "mqtt/bridge.h"
#include "mqtt/discovery.h"
#include "mqtt/settings.h"

namespace {
constexpr const char *MACHINE_ID_PATH = "/etc/machine-id";
}  // namespace

int main() {
    // The gateway's own settings name the kernel command line that carries
    // its identity (VELNA_CMDLINE) and the log file of the code lookups.
    char err[256];
    if (settings_load(err, sizeof err) != 0) {
        (void)fprintf(stderr, "velna_mqtt: %s\n", err);
        return 2;
    }
    std::string cmdline;
    {
        std::ifstream f(gw_settings.cmdline);
        std::getline(f, cmdline);
    }
    char mac[MAC_TEXT_SIZE];
    gw_mac_text(cmdline.c_str(), mac);
    // Without a MAC on the kernel command line (a stock machine), the
    // machine id tells gateways apart, and the base topic tells apart
    // bridges of one machine.
    std::string machine_id;
    if (std::string(mac) == vmqtt::NO_MAC) {
        std::ifstream f(MACHINE_ID_PATH);
        std::getline(f, machine_id);
    }
    const std::string label = vmqtt::gateway_label(mac, machine_id);

    vmqtt::Settings s;
    std::string why;
    if (!vmqtt::settings_load(label.c_str(), s, why)) {
        (void)fprintf(stderr, "velna_mqtt: %s\n", why.c_str());
        return 2;
    }
    const vmqtt::Identity id = vmqtt::make_identity(s.base, s.discovery, mac, label);
    if (std::string(mac) == vmqtt::NO_MAC)
        (void)fprintf(stderr,
                      "velna_mqtt: no MAC address on the kernel command line; "
                      "known to the broker as %s\n",
                      id.node.c_str());
    return vmqtt::run_bridge(s, id);
}
