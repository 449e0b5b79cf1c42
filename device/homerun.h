// The home's devices, groups and activities (codes/home.h) as the engine runs
// them. A press sends a button's code to its device's transceiver through the
// transmit engine, as any other send, and the engine paces it (device/engine.h:
// inter-key, power-on and input delays). An activity is a run of presses:
// each device's presses in order, one device after another on a shared
// transceiver, different transceivers side by side; then its extra steps in
// order. The gateway keeps each device's assumed power and input, and the
// current activity, in a state file beside the data, so a restart sends
// nothing and knows where it stands.
//
// Every request ends with one line for the peer that asked: "DONE\r" when
// everything it asked for was sent, else "ERR <what went wrong>\r" (several
// faults joined by "; "). A request naming no known device, group, button or
// activity sends nothing.
#pragma once

#include <string>
#include <string_view>

#include "core/peer.h"

inline constexpr const char *HOME_STATE_PATH = "../../data/home.state";

// device "/" button: presses the button of the device.
void homerun_press(const peer_t *to, std::string_view device_button);
// group "/" button: presses the button on every device of the group at once.
void homerun_group_press(const peer_t *to, std::string_view group_button);
// Starts the named activity, or HOME_OFF; one that runs is replaced after its
// current steps.
void homerun_activity(const peer_t *to, std::string_view name);
// Sets the state without sending anything: an activity's name (its devices
// on, with their inputs, and it current), HOME_OFF, or
// device "/" ("on" | "off") [ "/" input].
void homerun_resync(const peer_t *to, std::string_view what);
// The state as lines: "ACTIVITY <name>\r", then "DEVICE <name>/<on|off>/<input>\r"
// for every device of the home, then "DONE\r".
void homerun_state(const peer_t *to);

// Runs and steps not yet ended.
int homerun_busy();
// A new life: nothing runs; the state is read back from the state file.
void homerun_reset();
