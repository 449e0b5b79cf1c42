// The home on the bus (codes/home.h): presses of a device's or a group's
// button, the activity to run and the resync, each turned into one native
// home command that the daemon carries out and answers; and the state it
// reports (QHOMESTATE) turned into retained messages. The daemon checks the
// names against its home; the bridge only makes sure that what it writes
// is one command line of names as the home file allows them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "codes/home.h"
#include "mqtt/discovery.h"

namespace vmqtt {

enum class HomeVerb { PRESS, GROUP, ACTIVITY, RESYNC };

// The native line (without its carriage return) for a message on a home
// topic: target is the device or group named by a press topic (empty for
// the others), payload the message, blanks and line ends around it dropped.
// Returns false with a message in err for a name the home file could not
// hold (a control character would end the command line early).
bool build_home_line(HomeVerb verb, std::string_view target, std::string_view payload,
                     std::string &line, std::string &err);

// The topics of the home.
std::string device_press_topic(const Identity &id, const std::string &device);
std::string device_state_topic(const Identity &id, const std::string &device);
std::string group_press_topic(const Identity &id, const std::string &group);
std::string activity_topic(const Identity &id);      // retained: the current activity
std::string activity_set_topic(const Identity &id);  // an activity's name or Off
std::string resync_topic(const Identity &id);

// Topic -> retained payload for QHOMESTATE's lines (those between its OK and
// its DONE): <base>/activity and each device's state,
// {"power": "on"|"off", "input": "<input>"|null}. Lines it does not know are
// passed over.
std::map<std::string, std::string> home_state_messages(const Identity &id,
                                                       const std::vector<std::string> &lines);

// Reads a home file. A missing file is an empty home (true); a file that
// cannot be read or does not parse gives false with the reason, and *out is
// left as it was.
bool read_home(const char *path, home_t *out, std::string &err);

// How long a home command may take before the gateway counts as hung: a
// margin for the transmissions plus every delay and pause the home could
// put in one run.
long long home_wait_limit_ms(const home_t &home, long long margin_ms);

}  // namespace vmqtt
