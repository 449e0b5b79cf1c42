// The home: the devices a gateway drives (a TV, an amplifier), their buttons,
// groups of devices pressed together, and activities ("Watch TV") that power
// devices on and off and choose their inputs. It is the fifth file of the data
// folder, "home.xml", written by the one writer with the code databases
// (codes/dbwrite.h) and read by the daemon through a kept copy that is read
// again when the file changes. Without the file the gateway has no devices
// and behaves as it always has.
//
//   <home>
//     <device name="TV" transceiver="0A1B2C3D" inter-key="300" power-on="5000"
//             input="1000" power="discrete">
//       <button name="POWER_ON" code="12"/>
//       <button name="POWER_OFF" pronto="0000 006D 0000 0022 ..."/>
//       <button name="HDMI1" protocol="NEC1" D="4" F="8" input="yes"/>
//       <button name="MUTE" sendir="sendir,1:1,1,38000,1,1,342,171,..."/>
//     </device>
//     <group name="All TVs"><member device="TV"/>...</group>
//     <activity name="Watch TV">
//       <use device="TV" input="HDMI1"/>
//       <use device="Amplifier" input="TV"/>
//       <then device="TV" button="MENU"/>
//       <then pause="500"/>
//     </activity>
//   </home>
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "codes/codedb.h"
#include "codes/irp.h"

inline constexpr const char *HOME_FILE_NAME = "home.xml";

constexpr int HOME_NAME_MAX = 64;  // bytes of a device's, group's, activity's or button's name
constexpr int HOME_DELAY_MAX_MS = 60000;  // the longest delay or pause
constexpr int HOME_DEVICES_MAX = 64;
constexpr int HOME_BUTTONS_MAX = 256;  // per device
constexpr int HOME_GROUPS_MAX = 64;
constexpr int HOME_ACTIVITIES_MAX = 64;
constexpr int HOME_STEPS_MAX = 64;         // uses plus steps of one activity
constexpr int HOME_TRANSCEIVER_CHARS = 8;  // a transceiver's device identifier
constexpr int HOME_CODE_NUMBER_MAX = 999;  // a button's code number: 1..this
// The largest home file read: the limit of the code databases, so that the
// writer and a backup treat all five files alike.
constexpr std::size_t HOME_FILE_MAX = CODEDB_FILE_MAX;

// How a device is powered: separate POWER_ON and POWER_OFF buttons, one
// POWER button that toggles, or always on.
enum class home_power { discrete, toggle, none };

// The button names the power modes use.
inline constexpr const char *HOME_POWER_ON = "POWER_ON";
inline constexpr const char *HOME_POWER_OFF = "POWER_OFF";
inline constexpr const char *HOME_POWER_TOGGLE = "POWER";

// What a button sends: a code number of its device's transceiver (looked up
// as the native code-number command looks it up), a Pronto or sendir text,
// or a protocol with its parameters.
enum class home_code_kind { number, pronto, sendir, protocol };

struct home_button_t {
    std::string name;  // unique within its device
    home_code_kind kind = home_code_kind::number;
    int number = 0;      // kind number: 1..999
    std::string text;    // kind pronto or sendir: the text; kind protocol: the protocol's name
    irp_args_t args;     // kind protocol
    bool input = false;  // choosing it selects an input of the device
};

struct home_device_t {
    std::string name;
    std::string transceiver;  // HOME_TRANSCEIVER_CHARS hex digits, upper case
    int inter_key_ms = 0;     // at least this long between two transmissions
    int power_on_ms = 0;      // after a power-on, before the next transmission
    int input_ms = 0;         // after an input button, before the next transmission
    home_power power = home_power::none;
    std::vector<home_button_t> buttons;

    const home_button_t *button(std::string_view name) const;
};

struct home_group_t {
    std::string name;
    std::vector<std::string> devices;  // device names, each once
};

// A device an activity uses, with the input it needs (empty: none).
struct home_use_t {
    std::string device;
    std::string input;
};

// A step after the inputs: a device's button, or a pause.
struct home_step_t {
    std::string device;  // empty for a pause
    std::string button;
    int pause_ms = 0;
};

struct home_activity_t {
    std::string name;
    std::vector<home_use_t> uses;  // each device once
    std::vector<home_step_t> then;
};

struct home_t {
    std::vector<home_device_t> devices;
    std::vector<home_group_t> groups;
    std::vector<home_activity_t> activities;

    bool empty() const { return devices.empty() && groups.empty() && activities.empty(); }
    const home_device_t *device(std::string_view name) const;
    const home_group_t *group(std::string_view name) const;
    const home_activity_t *activity(std::string_view name) const;
};

// The reserved activity name that turns the current activity off.
inline constexpr const char *HOME_OFF = "Off";

// Whether name is HOME_OFF in any letter case (no activity may be named so).
bool home_is_off(std::string_view name);

// Whether name is a valid name: 1..HOME_NAME_MAX bytes of valid UTF-8, no
// control character, none of '/', '+', '#' (they separate or match MQTT topic
// levels and the native commands' fields), no blank at either end. Returns an
// empty string when valid, else why not.
std::string home_name_problem(std::string_view name);

// Reads a home file. Returns 0 with *out filled; -1 with "line N: why" in
// *err when anything is wrong, and *out untouched: the file is read whole or
// not at all. Beyond the XML's own form it checks every name, number, delay
// and limit, that names are unique (buttons within their device), that groups
// and activities name devices, buttons and inputs that exist, that every
// device an activity uses has the buttons its power mode needs (a device no
// activity uses may lack them while its buttons are added one by one) and
// that no activity is named HOME_OFF (in any letter case).
int home_read(std::string_view text, home_t *out, std::string *err);

// Writes a home as home_read reads it back (same devices, buttons, groups
// and activities in the same order).
std::string home_write(const home_t &home);

// The Pronto text a button of kind pronto, sendir or protocol sends
// (rendered); -1 with a reason for a kind number or a code that does not
// render.
int home_button_pronto(const home_button_t &b, std::string *pronto, std::string *err);

// Whether id is a transceiver's identifier as a device names it
// (HOME_TRANSCEIVER_CHARS hexadecimal digits, either case): empty when it
// is, else why not ("is X, not 8 hexadecimal digits").
std::string home_transceiver_problem(std::string_view id);

// A button's code as a person types it: a code number ("12"), Pronto text
// ("0000 006D ..."), a sendir line ("sendir,1:1,..."), or a protocol with its
// parameters ("NEC1 D=4 F=8"). Sets the kind, number, text and args of *b
// (its name and input are kept) and checks that the code renders. Returns 0,
// or -1 with why in *err and *b untouched.
int home_button_from_text(std::string_view text, home_button_t *b, std::string *err);
// A button's code as home_button_from_text reads it.
std::string home_button_text(const home_button_t &b);

// Whether a device has the buttons its power mode needs: empty when it has,
// else which it lacks ("power discrete needs a button POWER_OFF").
std::string home_power_problem(const home_device_t &d);

// "discrete", "toggle", "none", and back (false for any other word).
const char *home_power_name(home_power p);
bool home_power_from_name(std::string_view name, home_power *out);
