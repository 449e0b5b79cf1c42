/*
 * Turns home commands into native QHOME lines, names the home's topics under the base topic, turns
 * the native state lines into messages keyed by topic, reads the home file, and bounds how long a
 * home run may take. build_home_line checks every name through home_name_problem before writing a
 * line. read_home leaves the caller's home untouched unless the whole file was read and accepted.
 */
#include "mqtt/home.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "mqtt/command.h"

namespace vmqtt {
namespace {

using nlohmann::json;

// A transmission of a step: the code itself and the engine's turn, beyond
// the delays the home names.
constexpr long long STEP_ALLOWANCE_MS = 1000;

// Only space, tab, CR and LF are stripped, from both ends; " POWER\n" becomes "POWER", while other
// control characters stay for the name check to judge.
std::string_view trimmed(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// An empty reason from home_name_problem means the name is accepted; otherwise err reads like
// "device name " followed by that reason.
bool name_ok(const char *what, std::string_view name, std::string &err) {
    const std::string why = home_name_problem(name);
    if (why.empty()) return true;
    err = std::string(what) + " name " + why;
    return false;
}

// "<activity>", "Off" or "<device>/on|off[/<input>]", the input possibly empty.
bool resync_ok(std::string_view what, std::string &err) {
    // Without a slash the whole text is checked as an activity name. "TV/on/HDMI1" gives device
    // "TV", rest "on/HDMI1", power "on" and input "HDMI1"; "TV/on/" is accepted with an empty
    // input. When there is no second slash, substr(0, npos) takes the whole rest as the power
    // word.
    const size_t slash = what.find('/');
    if (slash == std::string_view::npos) return name_ok("activity", what, err);
    if (!name_ok("device", what.substr(0, slash), err)) return false;
    std::string_view rest = what.substr(slash + 1);
    const size_t second = rest.find('/');
    const std::string_view power = rest.substr(0, second);
    if (power != "on" && power != "off") {
        err = "resync takes an activity, Off, or device/on|off[/input]";
        return false;
    }
    if (second == std::string_view::npos) return true;
    const std::string_view input = rest.substr(second + 1);
    return input.empty() || name_ok("input", input, err);
}

}  // namespace

bool build_home_line(HomeVerb verb, std::string_view target, std::string_view payload,
                     std::string &line, std::string &err) {
    // Cleared first, so a refused command leaves line empty.
    line.clear();
    // Only the payload is trimmed; the target is checked as it stands.
    payload = trimmed(payload);
    switch (verb) {
        case HomeVerb::PRESS:
        case HomeVerb::GROUP: {
            const bool press = verb == HomeVerb::PRESS;
            if (!name_ok(press ? "device" : "group", target, err) ||
                !name_ok("button", payload, err))
                return false;
            // PRESS with target "TV" and payload "POWER" gives "QHOMEPRESS TV/POWER".
            line = std::string(press ? "QHOMEPRESS " : "QHOMEGROUP ") + std::string(target) + "/" +
                   std::string(payload);
            return true;
        }
        case HomeVerb::ACTIVITY:
            if (!name_ok("activity", payload, err)) return false;
            line = "QHOMEACTIVITY " + std::string(payload);
            return true;
        case HomeVerb::RESYNC:
            if (!resync_ok(payload, err)) return false;
            line = "QHOMESYNC " + std::string(payload);
            return true;
    }
    // Reached only for a verb value outside the four cases above.
    err = "unknown command";
    return false;
}

std::string device_press_topic(const Identity &id, const std::string &device) {
    return id.base + "/device/" + device + "/press";
}

std::string device_state_topic(const Identity &id, const std::string &device) {
    return id.base + "/device/" + device + "/state";
}

std::string group_press_topic(const Identity &id, const std::string &group) {
    return id.base + "/group/" + group + "/press";
}

std::string activity_topic(const Identity &id) {
    return id.base + "/activity";
}

std::string activity_set_topic(const Identity &id) {
    return id.base + "/activity/set";
}

std::string resync_topic(const Identity &id) {
    return id.base + "/resync";
}

std::map<std::string, std::string> home_state_messages(const Identity &id,
                                                       const std::vector<std::string> &lines) {
    std::map<std::string, std::string> out;
    constexpr std::string_view ACTIVITY = "ACTIVITY ";
    constexpr std::string_view DEVICE = "DEVICE ";
    for (const std::string &l : lines) {
        const std::string_view line(l);
        // An ACTIVITY line's remainder is published as it stands, unchecked.
        if (line.substr(0, ACTIVITY.size()) == ACTIVITY) {
            out[activity_topic(id)] = std::string(line.substr(ACTIVITY.size()));
            continue;
        }
        if (line.substr(0, DEVICE.size()) != DEVICE) continue;
        // <name>/<on|off>/<input>: names hold no '/'.
        const std::string_view rest = line.substr(DEVICE.size());
        const size_t a = rest.find('/');
        // For "TV/on/HDMI1": a=2, b=5, power "on", input "HDMI1". A leading slash (empty name) or
        // a missing second slash skips the line, and an empty input becomes JSON null. A later
        // line for the same topic overwrites an earlier one.
        const size_t b = a == std::string_view::npos ? a : rest.find('/', a + 1);
        if (a == 0 || b == std::string_view::npos) continue;
        const std::string_view power = rest.substr(a + 1, b - a - 1);
        if (power != "on" && power != "off") continue;
        const std::string_view input = rest.substr(b + 1);
        const json st = {{"power", std::string(power)},
                         {"input", input.empty() ? json(nullptr) : json(std::string(input))}};
        out[device_state_topic(id, std::string(rest.substr(0, a)))] = dump_json(st);
    }
    return out;
}

bool read_home(const char *path, home_t *out, std::string &err) {
    // A missing file counts as an empty home and succeeds; any other open error fails.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) {
            err = std::string("cannot read ") + path + ": " + strerror(errno);
            return false;
        }
        *out = home_t{};
        return true;
    }
    std::string text;
    std::array<char, 4096> chunk{};
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            err = std::string("cannot read ") + path + ": " + strerror(errno);
            break;
        }
        // Checked before appending, so a file of exactly HOME_FILE_MAX bytes is still accepted.
        if (text.size() + static_cast<size_t>(n) > HOME_FILE_MAX) {
            ok = false;
            err = std::string(path) + " is larger than the largest home file";
            break;
        }
        text.append(chunk.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    if (!ok) return false;
    // Parsed into a fresh home so that *out changes only on success.
    home_t fresh;
    std::string why;
    if (home_read(text, &fresh, &why) != 0) {
        err = std::string(path) + " refused, " + why;
        return false;
    }
    *out = std::move(fresh);
    return true;
}

// One device with power_on 2000, input 500 and inter_key 100, and one activity with 2 uses and one
// then-step pausing 300: delays = 2*2500 + 300 = 5300, steps = 1 + 4 + 1 = 6, and the limit is
// margin + 5300 + 6*(100 + 1000) = margin + 11900 ms.
long long home_wait_limit_ms(const home_t &home, long long margin_ms) {
    long long delays = 0;
    long long gap = 0;
    for (const home_device_t &d : home.devices) {
        // A device may be powered off and on again, and its input chosen, in one run.
        delays += 2LL * (d.power_on_ms + d.input_ms);
        gap = std::max<long long>(gap, d.inter_key_ms);
    }
    // Starts at one, so even an empty home allows one step; each use counts as two steps and each
    // then-step as one, every step paying the largest inter-key gap plus the allowance.
    long long steps = 1;
    for (const home_activity_t &a : home.activities) {
        steps += 2 * static_cast<long long>(a.uses.size()) + static_cast<long long>(a.then.size());
        for (const home_step_t &s : a.then) delays += s.pause_ms;
    }
    return margin_ms + delays + steps * (gap + STEP_ALLOWANCE_MS);
}

}  // namespace vmqtt
