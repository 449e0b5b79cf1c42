// The bridge between the gateway and an MQTT broker: one thread, one poll
// loop over the broker's socket and the gateway's, with timers for the
// reconnections and for the look at the code files.
#pragma once

#include "mqtt/discovery.h"
#include "mqtt/settings.h"

namespace vmqtt {

// Runs until SIGTERM or SIGINT; returns the exit status.
int run_bridge(const Settings &s, const Identity &id);

}  // namespace vmqtt
