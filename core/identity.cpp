/*
 * Reads the six colon-separated hex parts after macaddr= and writes them joined in lower-case hex;
 * with no text, no entry or fewer than six parts read, mac stays zero.
 */
#include "core/identity.h"

#include <array>
#include <cstdio>
#include <cstring>

void gw_mac_text(const char *cmdline_text, char *out) {
    std::array<unsigned, 6> mac{};
    if (const char *p = cmdline_text ? strstr(cmdline_text, "macaddr=") : nullptr) {
        std::array<unsigned, 6> parsed{};
        // Reading into a separate array means a partial match leaves no parts set.
        if (sscanf(p + strlen("macaddr="), "%x:%x:%x:%x:%x:%x ", &parsed[0], &parsed[1], &parsed[2],
                   &parsed[3], &parsed[4], &parsed[5]) == 6)
            mac = parsed;
    }
    (void)snprintf(out, MAC_TEXT_SIZE, "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3],
                   mac[4], mac[5]);
}
