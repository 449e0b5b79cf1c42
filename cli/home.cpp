// velna_codes device / group / activity: the home file of the gateway's data
// folder, changed only through the one writer (codes/dbwrite.h), which reads
// every change back before it reports it done.
//
//   velna_codes device add NAME --transceiver ID [--inter-key MS] [--power-on MS] [--input MS]
//                          [--power discrete|toggle|none]
//   velna_codes device button NAME BUTTON CODE [--input]
//   velna_codes device list | device remove NAME
//   velna_codes group add NAME DEVICE... | group list | group remove NAME
//   velna_codes activity add NAME DEVICE[:INPUT]... [--then DEVICE:BUTTON|PAUSE_MS]...
//   velna_codes activity list | activity remove NAME
//
// Each takes --data DIR (default: the packaged daemon's folder). A refusal
// names the field it is about and writes nothing.
#include "cli/home.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "codes/dbwrite.h"
#include "codes/home.h"

#ifndef VELNA_DATA_DIR
// Default data folder, which the build may override; --data replaces it at run time for each
// subcommand.
#define VELNA_DATA_DIR "/var/lib/velna/data"
#endif

namespace {

// Status for a refusal: a bad name or code, a missing device, a limit reached, or a home or write
// the writer turns down. Bad command lines get 2 instead.
constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;

// Prints the reason, then the usage of every home subcommand, whichever one was mistyped.
int usage(const std::string &why) {
    (void)std::fprintf(stderr, "velna_codes: %s\n", why.c_str());
    (void)std::fprintf(
        stderr,
        "usage: velna_codes device add NAME --transceiver ID [--inter-key MS] [--power-on MS] "
        "[--input MS] [--power discrete|toggle|none] | "
        "velna_codes device button NAME BUTTON CODE [--input] | "
        "velna_codes device list | velna_codes device remove NAME | "
        "velna_codes group add NAME DEVICE... | velna_codes group list | "
        "velna_codes group remove NAME | "
        "velna_codes activity add NAME DEVICE[:INPUT]... [--then DEVICE:BUTTON|PAUSE_MS]... | "
        "velna_codes activity list | velna_codes activity remove NAME "
        "(each with [--data DIR])\n");
    return EXIT_USAGE;
}

int refused(const std::string &why) {
    (void)std::fprintf(stderr, "velna_codes: %s\n", why.c_str());
    return EXIT_REFUSED;
}

// The words of a command after its two words ("device add"), its options
// with a value, its flags and its --then steps.
struct Args {
    // Words that are not options, in order: names, devices, buttons, code words and activity uses.
    std::vector<std::string> words;
    // Options with a value, by option name; emplace in parse refuses a second one.
    std::map<std::string, std::string> values;
    // Flags that were given; parse refuses a repeat.
    std::vector<std::string> flags;
    // --then values in the order given; --then is the only option that may repeat.
    std::vector<std::string> then;
};

// Reads argv from index 3, past the command and subcommand. with_value lists this subcommand's
// options that take a value, flags those that take none; --data is accepted by every subcommand,
// --then only where with_value names it.
bool parse(int argc, char **argv, const std::vector<std::string> &with_value,
           const std::vector<std::string> &flags, Args *a, std::string *err) {
    const auto listed = [](const std::vector<std::string> &l, const std::string &s) {
        return std::find(l.begin(), l.end(), s) != l.end();
    };
    for (int i = 3; i < argc; ++i) {
        const std::string w = argv[i];
        // A word of two characters or fewer, or one not starting with "--", is a plain word, so
        // "-", "--" and "-5" all land in words.
        if (w.size() <= 2 || w.compare(0, 2, "--") != 0) {
            a->words.push_back(w);
            continue;
        }
        if (listed(flags, w)) {
            if (listed(a->flags, w)) {
                *err = w + " given twice";
                return false;
            }
            a->flags.push_back(w);
            continue;
        }
        // --then passes this check for every subcommand so that a missing value is reported first;
        // it is refused below unless with_value lists it.
        if (w != "--data" && w != "--then" && !listed(with_value, w)) {
            *err = "unknown option " + w;
            return false;
        }
        if (i + 1 >= argc) {
            *err = w + " needs a value";
            return false;
        }
        const std::string v = argv[++i];
        if (w == "--then") {
            if (!listed(with_value, w)) {
                *err = "unknown option " + w;
                return false;
            }
            a->then.push_back(v);
        } else if (!a->values.emplace(w, v).second) {
            *err = w + " given twice";
            return false;
        }
    }
    return true;
}

// The value of --data as given, empty included; home_path decides how an empty folder is joined.
std::string data_dir(const Args &a) {
    const auto it = a.values.find("--data");
    return it == a.values.end() ? VELNA_DATA_DIR : it->second;
}

std::string home_path(const Args &a) {
    const std::string dir = data_dir(a);
    // Joins folder and file with exactly one '/': "/srv/data" and "/srv/data/" give the same path,
    // and an empty --data gives the bare file name, read from the working directory.
    return dir + (dir.empty() || dir.back() == '/' ? "" : "/") + HOME_FILE_NAME;
}

// The home as the gateway reads it; a missing file is an empty home.
bool load(const Args &a, home_t *home, std::string *err) {
    const std::string path = home_path(a);
    std::string bytes;
    // Only a file that was read whole reaches home_read; each other state returns from inside the
    // switch.
    switch (dbwrite_read_file(path, bytes)) {
        // A home never written reads as empty, so the list commands print nothing instead of
        // failing.
        case DbReadState::missing:
            *home = home_t{};
            return true;
        case DbReadState::failed:
            *err = "cannot read " + path;
            return false;
        case DbReadState::too_large:
            *err = dbwrite_too_large(path);
            return false;
        case DbReadState::ok:
            break;
    }
    if (home_read(bytes, home, err) != 0) {
        // Prefixes the path so the message reads "PATH: reason".
        err->insert(0, path + ": ");
        return false;
    }
    return true;
}

// The edit lambdas below return an empty string to go ahead or a reason to refuse; dbwrite_home
// applies the edit to the home it reads, and any error it reports becomes status 1 with that
// message.
int write(const Args &a, const DbHomeEdit &edit) {
    const DbResult r = dbwrite_home(data_dir(a), edit);
    return r.ok() ? 0 : refused(r.error);
}

// A delay option in ms: absent leaves *ms; else 0..HOME_DELAY_MAX_MS.
bool read_ms(const Args &a, const std::string &option, int *ms, std::string *err) {
    const auto it = a.values.find(option);
    // An absent option leaves *ms at the caller's default.
    if (it == a.values.end()) return true;
    const std::string &v = it->second;
    // At most five digits keeps std::stoi from overflowing before the range check: "70000" passes
    // the length test and is then compared with HOME_DELAY_MAX_MS, while "123456" is refused on
    // length alone.
    if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(v) > HOME_DELAY_MAX_MS) {
        *err = option + " takes a number of ms from 0 to " + std::to_string(HOME_DELAY_MAX_MS);
        return false;
    }
    *ms = std::stoi(v);
    return true;
}

// Gives "" when home_name_problem finds nothing; otherwise, for field "device name" and name tv, a
// line starting device name: "tv" followed by the problem.
std::string name_problem(const char *field, const std::string &name) {
    const std::string e = home_name_problem(name);
    return e.empty() ? e : std::string(field) + ": \"" + name + "\" " + e;
}

// What uses a device: its groups and activities, for a refusal.
std::string users_of(const home_t &home, const std::string &device) {
    // Builds a list such as "group living, activity movie"; an empty result means nothing names
    // the device.
    std::string out;
    const auto add = [&out](const char *kind, const std::string &name) {
        out += out.empty() ? "" : ", ";
        out += kind;
        out += ' ';
        out += name;
    };
    for (const home_group_t &g : home.groups) {
        if (std::find(g.devices.begin(), g.devices.end(), device) != g.devices.end())
            add("group", g.name);
    }
    for (const home_activity_t &act : home.activities) {
        // An activity counts as a user if the device is among its uses or is the device of one of
        // its --then steps.
        const bool uses = std::any_of(act.uses.begin(), act.uses.end(),
                                      [&](const home_use_t &u) { return u.device == device; }) ||
                          std::any_of(act.then.begin(), act.then.end(),
                                      [&](const home_step_t &s) { return s.device == device; });
        if (uses) add("activity", act.name);
    }
    return out;
}

// The first activity that chooses that input of the device, or "".
std::string chooser_of(const home_t &home, const std::string &device, const std::string &input) {
    // Only uses are searched, not steps, in the order the activities are stored; the first match
    // is returned.
    for (const home_activity_t &act : home.activities) {
        for (const home_use_t &u : act.uses) {
            if (u.device == device && u.input == input) return act.name;
        }
    }
    return {};
}

int device_add(int argc, char **argv) {
    Args a;
    std::string err;
    // device add has no flags; its delays, power mode and transceiver all take values.
    if (!parse(argc, argv, {"--transceiver", "--inter-key", "--power-on", "--input", "--power"}, {},
               &a, &err))
        return usage(err);
    if (a.words.size() != 1) return usage("device add takes one name");
    if (!a.values.count("--transceiver")) return usage("device add needs --transceiver ID");
    home_device_t d;
    d.name = a.words[0];
    // Each delay keeps home_device_t's default unless given; the first bad one stops parsing, with
    // status 2.
    if (!read_ms(a, "--inter-key", &d.inter_key_ms, &err) ||
        !read_ms(a, "--power-on", &d.power_on_ms, &err) ||
        !read_ms(a, "--input", &d.input_ms, &err))
        return usage(err);
    if (a.values.count("--power") && !home_power_from_name(a.values["--power"], &d.power))
        return usage("--power takes discrete, toggle or none");
    // Checks that need only the command line run before the home is read; the duplicate-name and
    // device-count checks need the stored home, so they run inside the edit.
    if (std::string e = name_problem("device name", d.name); !e.empty()) return refused(e);
    d.transceiver = a.values["--transceiver"];
    if (std::string e = home_transceiver_problem(d.transceiver); !e.empty())
        return refused("--transceiver " + e);
    // Upper-cased only after home_transceiver_problem accepted it, so "0a1b2c3d" is stored as
    // "0A1B2C3D".
    for (char &c : d.transceiver)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The edit sees the home as dbwrite_home reads it, so the duplicate and HOME_DEVICES_MAX
    // checks count what is stored.
    return write(a, [&d](home_t &home) -> std::string {
        if (home.device(d.name)) return "device name: there is a device " + d.name + " already";
        if (home.devices.size() >= static_cast<std::size_t>(HOME_DEVICES_MAX))
            return "the home has " + std::to_string(HOME_DEVICES_MAX) +
                   " devices, the most it holds";
        home.devices.push_back(d);
        return {};
    });
}

int device_button(int argc, char **argv) {
    Args a;
    std::string err;
    // --input is the only flag here, so any flag present marks the button as an input.
    if (!parse(argc, argv, {}, {"--input"}, &a, &err)) return usage(err);
    // At least three words: the device, the button, then one or more code words.
    if (a.words.size() < 3) return usage("device button takes a device, a button and a code");
    const std::string device = a.words[0];
    home_button_t b;
    b.name = a.words[1];
    b.input = !a.flags.empty();
    if (std::string e = name_problem("button name", b.name); !e.empty()) return refused(e);
    // The code may come as one quoted word or as the words of a Pronto text
    // or of a protocol and its parameters.
    std::string code;
    // Joins the third and later words with single spaces: the words NEC 4 8 give the same text as
    // the single quoted word "NEC 4 8".
    for (std::size_t i = 2; i < a.words.size(); ++i) code += (i > 2 ? " " : "") + a.words[i];
    if (home_button_from_text(code, &b, &err) != 0) return refused("code: " + err);
    return write(a, [&](home_t &home) -> std::string {
        auto d = std::find_if(home.devices.begin(), home.devices.end(),
                              [&](const home_device_t &x) { return x.name == device; });
        if (d == home.devices.end()) return "device: there is no device " + device;
        auto old = std::find_if(d->buttons.begin(), d->buttons.end(),
                                [&](const home_button_t &x) { return x.name == b.name; });
        // A new name is appended and counts against HOME_BUTTONS_MAX; an existing name is replaced
        // below and needs no room.
        if (old == d->buttons.end()) {
            if (d->buttons.size() >= static_cast<std::size_t>(HOME_BUTTONS_MAX))
                return "device " + device + " has " + std::to_string(HOME_BUTTONS_MAX) +
                       " buttons, the most a device holds";
            d->buttons.push_back(b);
            return {};
        }
        // Dropping the input mark is refused while an activity chooses this button as its input,
        // since add_use takes only input buttons as inputs; adding or keeping the mark always
        // passes.
        if (const std::string act = chooser_of(home, device, b.name);
            old->input && !b.input && !act.empty()) {
            return "--input: activity " + act + " chooses input " + b.name + " of device " +
                   device + "; give --input to keep it an input";
        }
        *old = b;  // a button set again replaces its code where it stands
        return {};
    });
}

int device_list(int argc, char **argv) {
    Args a;
    std::string err;
    if (!parse(argc, argv, {}, {}, &a, &err)) return usage(err);
    // device list takes no words; only --data may follow.
    if (!a.words.empty()) return usage("device list takes no name");
    home_t home;
    if (!load(a, &home, &err)) return refused(err);
    // One tab-separated line per device with its transceiver, power mode and three delays, then
    // one indented line per button, ending in "input" for an input button.
    for (const home_device_t &d : home.devices) {
        (void)std::printf("%s\t%s\t%s\tinter-key=%d power-on=%d input=%d\n", d.name.c_str(),
                          d.transceiver.c_str(), home_power_name(d.power), d.inter_key_ms,
                          d.power_on_ms, d.input_ms);
        for (const home_button_t &b : d.buttons) {
            (void)std::printf("\t%s\t%s%s\n", b.name.c_str(), home_button_text(b).c_str(),
                              b.input ? "\tinput" : "");
        }
    }
    return 0;
}

int device_remove(int argc, char **argv) {
    Args a;
    std::string err;
    if (!parse(argc, argv, {}, {}, &a, &err)) return usage(err);
    if (a.words.size() != 1) return usage("device remove takes one name");
    const std::string name = a.words[0];
    // Refused while any group or activity names the device, so removal leaves no use or step
    // naming a device that is gone.
    return write(a, [&name](home_t &home) -> std::string {
        if (!home.device(name)) return "device: there is no device " + name;
        if (std::string users = users_of(home, name); !users.empty())
            return "device " + name + " is used by " + users + "; remove them first";
        home.devices.erase(std::find_if(home.devices.begin(), home.devices.end(),
                                        [&](const home_device_t &d) { return d.name == name; }));
        return {};
    });
}

int group_add(int argc, char **argv) {
    Args a;
    std::string err;
    if (!parse(argc, argv, {}, {}, &a, &err)) return usage(err);
    // A group needs its name and at least one device.
    if (a.words.size() < 2) return usage("group add takes a name and its devices");
    home_group_t g;
    g.name = a.words[0];
    g.devices.assign(a.words.begin() + 1, a.words.end());
    if (std::string e = name_problem("group name", g.name); !e.empty()) return refused(e);
    return write(a, [&g](home_t &home) -> std::string {
        if (home.group(g.name)) return "group name: there is a group " + g.name + " already";
        if (home.groups.size() >= static_cast<std::size_t>(HOME_GROUPS_MAX))
            return "the home has " + std::to_string(HOME_GROUPS_MAX) + " groups, the most it holds";
        // Every device must exist and be named once; searching [begin, it) catches a repeat at its
        // second occurrence, e.g. "tv amp tv" is refused at the third word.
        for (auto it = g.devices.begin(); it != g.devices.end(); ++it) {
            if (!home.device(*it)) return "device: there is no device " + *it;
            if (std::find(g.devices.begin(), it, *it) != it)
                return "device: " + *it + " is named twice";
        }
        home.groups.push_back(g);
        return {};
    });
}

// A word "DEVICE" or "DEVICE:REST" of an activity: the device is the longest
// part before a ':' that names a device of the home (names may hold ':'),
// else the part before the first ':'. Gives whether a ':' followed it.
bool split_device(const home_t &home, const std::string &word, std::string *device,
                  std::string *rest) {
    // A whole word naming a device wins even if it holds ':', and then counts as having no input
    // or button part.
    if (home.device(word)) {
        *device = word;
        rest->clear();
        return false;
    }
    // Tries each ':' from the last back to the first, so the longest device prefix wins: with a
    // device "tv:1", "tv:1:hdmi" gives device "tv:1" and rest "hdmi". The loop stops at a ':' in
    // position 0, so the device part it finds is never empty.
    for (std::size_t at = word.rfind(':'); at != std::string::npos && at > 0;
         at = word.rfind(':', at - 1)) {
        if (home.device(word.substr(0, at))) {
            *device = word.substr(0, at);
            *rest = word.substr(at + 1);
            return true;
        }
    }
    // With no prefix naming a device, the split is at the first ':'; "dvd:hdmi2" with no dvd gives
    // device "dvd", and the caller then reports that no such device exists.
    const std::size_t at = word.find(':');
    *device = word.substr(0, at);
    *rest = at == std::string::npos ? "" : word.substr(at + 1);
    return at != std::string::npos;
}

std::string add_use(const home_t &home, const std::string &word, home_activity_t *act) {
    home_use_t u;
    // The input part is optional: "tv" alone uses the device without choosing an input.
    const bool has_input = split_device(home, word, &u.device, &u.input);
    const home_device_t *d = home.device(u.device);
    if (!d) return "device: there is no device " + u.device;
    // A device may be used once per activity.
    for (const home_use_t &other : act->uses) {
        if (other.device == u.device) return "device: " + u.device + " is named twice";
    }
    // The chosen input must be a button of the device marked --input, e.g. "tv:hdmi1" needs button
    // hdmi1 set with device button ... --input.
    if (has_input) {
        const home_button_t *b = d->button(u.input);
        if (!b) return "input: device " + u.device + " has no button " + u.input;
        if (!b->input) {
            return "input: button " + u.input + " of device " + u.device +
                   " is not an input (set it with device button ... --input)";
        }
    }
    // home_power_problem must find nothing in the device before any activity uses it, whether or
    // not an input is chosen.
    if (std::string e = home_power_problem(*d); !e.empty())
        return "device: " + u.device + ": " + e + " before an activity can use it";
    act->uses.push_back(std::move(u));
    return {};
}

std::string add_step(const home_t &home, const std::string &word, home_activity_t *act) {
    home_step_t s;
    // A word of digits only is a pause; any other word must be DEVICE:BUTTON.
    if (!word.empty() && word.find_first_not_of("0123456789") == std::string::npos) {
        // Same five-digit limit as read_ms, so std::stoi cannot overflow before the range check.
        if (word.size() > 5 || std::stoi(word) > HOME_DELAY_MAX_MS)
            return "--then: a pause is 0 to " + std::to_string(HOME_DELAY_MAX_MS) + " ms";
        s.pause_ms = std::stoi(word);
        act->then.push_back(std::move(s));
        return {};
    }
    // A ':' with a non-empty button after it is required: "tv" and "tv:" are both refused.
    if (!split_device(home, word, &s.device, &s.button) || s.button.empty())
        return "--then: " + word + " is neither DEVICE:BUTTON nor a pause in ms";
    const home_device_t *d = home.device(s.device);
    if (!d) return "--then: there is no device " + s.device;
    if (!d->button(s.button)) return "--then: device " + s.device + " has no button " + s.button;
    act->then.push_back(std::move(s));
    return {};
}

int activity_add(int argc, char **argv) {
    Args a;
    std::string err;
    // --then is the only option with a value here and may repeat; each value becomes one step.
    if (!parse(argc, argv, {"--then"}, {}, &a, &err)) return usage(err);
    if (a.words.empty()) return usage("activity add takes a name");
    // The name alone is not enough: an activity needs a device use or a --then step.
    if (a.words.size() < 2 && a.then.empty())
        return usage("activity add needs a device or a --then step");
    const std::string name = a.words[0];
    if (std::string e = name_problem("activity name", name); !e.empty()) return refused(e);
    // The name home_is_off recognises is refused so no activity takes it.
    if (home_is_off(name))
        return refused("activity name: \"" + name + "\" is kept for turning everything off");
    return write(a, [&](home_t &home) -> std::string {
        if (home.activity(name)) return "activity name: there is an activity " + name + " already";
        if (home.activities.size() >= static_cast<std::size_t>(HOME_ACTIVITIES_MAX))
            return "the home has " + std::to_string(HOME_ACTIVITIES_MAX) +
                   " activities, the most it holds";
        // Devices after the name and --then steps count together: three devices and two steps make
        // 5, checked against HOME_STEPS_MAX before any is parsed.
        if (a.words.size() - 1 + a.then.size() > static_cast<std::size_t>(HOME_STEPS_MAX))
            return "an activity has at most " + std::to_string(HOME_STEPS_MAX) +
                   " devices and steps";
        home_activity_t act;
        act.name = name;
        // Uses are added before steps, each checked against the stored home; the first problem
        // refuses the whole activity.
        for (std::size_t i = 1; i < a.words.size(); ++i) {
            if (std::string e = add_use(home, a.words[i], &act); !e.empty()) return e;
        }
        for (const std::string &step : a.then) {
            if (std::string e = add_step(home, step, &act); !e.empty()) return e;
        }
        home.activities.push_back(std::move(act));
        return {};
    });
}

int group_list(int argc, char **argv) {
    Args a;
    std::string err;
    if (!parse(argc, argv, {}, {}, &a, &err)) return usage(err);
    if (!a.words.empty()) return usage("group list takes no name");
    home_t home;
    if (!load(a, &home, &err)) return refused(err);
    // One line per group: its name, then each device after a tab.
    for (const home_group_t &g : home.groups) {
        std::string line = g.name;
        for (const std::string &d : g.devices) line += "\t" + d;
        (void)std::printf("%s\n", line.c_str());
    }
    return 0;
}

int activity_list(int argc, char **argv) {
    Args a;
    std::string err;
    if (!parse(argc, argv, {}, {}, &a, &err)) return usage(err);
    if (!a.words.empty()) return usage("activity list takes no name");
    home_t home;
    if (!load(a, &home, &err)) return refused(err);
    // Each activity's name, then indented lines for its uses with any chosen input and for its
    // steps in order.
    for (const home_activity_t &act : home.activities) {
        (void)std::printf("%s\n", act.name.c_str());
        for (const home_use_t &u : act.uses) {
            (void)std::printf("\tuse\t%s%s%s\n", u.device.c_str(), u.input.empty() ? "" : "\t",
                              u.input.c_str());
        }
        for (const home_step_t &s : act.then) {
            // A step with no device is a pause and prints its length in ms.
            if (s.device.empty()) {
                (void)std::printf("\tpause\t%d\n", s.pause_ms);
            } else {
                (void)std::printf("\tthen\t%s\t%s\n", s.device.c_str(), s.button.c_str());
            }
        }
    }
    return 0;
}

// Removes the group or activity of that name.
template <class T>
int remove_named(int argc, char **argv, const char *what, std::vector<T> home_t::*items) {
    Args a;
    std::string err;
    if (!parse(argc, argv, {}, {}, &a, &err)) return usage(err);
    if (a.words.size() != 1) return usage(std::string(what) + " remove takes one name");
    const std::string name = a.words[0];
    // items points at a vector member of home_t, so one body removes groups or activities; names
    // must match exactly, and only the first match is erased.
    return write(a, [&](home_t &home) -> std::string {
        std::vector<T> &list = home.*items;
        const auto it =
            std::find_if(list.begin(), list.end(), [&](const T &x) { return x.name == name; });
        if (it == list.end()) return std::string(what) + ": there is no " + what + " " + name;
        list.erase(it);
        return {};
    });
}

}  // namespace

// An exact, case-sensitive match on the first argument.
bool home_command(const char *cmd) {
    for (const char *c : {"device", "group", "activity"}) {
        if (std::strcmp(cmd, c) == 0) return true;
    }
    return false;
}

int home_main(int argc, char **argv) {
    const std::string_view cmd = argv[1];
    // An empty sub means no subcommand word was given, which gives the "needs a subcommand"
    // message below.
    const std::string_view sub = argc > 2 ? argv[2] : "";
    if (cmd == "device") {
        if (sub == "add") return device_add(argc, argv);
        if (sub == "button") return device_button(argc, argv);
        if (sub == "list") return device_list(argc, argv);
        if (sub == "remove") return device_remove(argc, argv);
    } else if (cmd == "group") {
        if (sub == "add") return group_add(argc, argv);
        if (sub == "list") return group_list(argc, argv);
        if (sub == "remove") return remove_named(argc, argv, "group", &home_t::groups);
    } else {
        if (sub == "add") return activity_add(argc, argv);
        if (sub == "list") return activity_list(argc, argv);
        if (sub == "remove") return remove_named(argc, argv, "activity", &home_t::activities);
    }
    return usage(sub.empty() ? std::string(cmd) + " needs a subcommand"
                             : "unknown subcommand " + std::string(cmd) + " " + std::string(sub));
}
