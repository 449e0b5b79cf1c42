#include "web/home_api.h"

#include <httplib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "codes/home.h"
#include "web/console.h"
#include "web/link.h"
#include "web/serve.h"

namespace vweb {
namespace {

using nlohmann::json;

const char *power_text(home_power p) {
    return p == home_power::discrete ? "discrete" : p == home_power::toggle ? "toggle" : "none";
}

// The home file as the console shows it; an empty home without a file.
// False (after answering) when the file does not read.
bool read_home(const std::string &path, home_t *home, httplib::Response &res) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return true;
    std::ostringstream text;
    text << in.rdbuf();
    if (text.str().size() > HOME_FILE_MAX) {
        send_error(res, 500, "The home file is larger than the gateway reads.");
        return false;
    }
    std::string err;
    if (home_read(text.str(), home, &err) != 0) {
        send_error(res, 500, "The home file is refused: " + err);
        return false;
    }
    return true;
}

json home_json(const home_t &home) {
    json devices = json::array();
    for (const home_device_t &d : home.devices) {
        json buttons = json::array();
        for (const home_button_t &b : d.buttons)
            buttons.push_back(json{{"name", b.name}, {"input", b.input}});
        devices.push_back(json{{"name", d.name},
                               {"transceiver", d.transceiver},
                               {"inter_key_ms", d.inter_key_ms},
                               {"power_on_ms", d.power_on_ms},
                               {"input_ms", d.input_ms},
                               {"power", power_text(d.power)},
                               {"buttons", buttons}});
    }
    json groups = json::array();
    for (const home_group_t &g : home.groups)
        groups.push_back(json{{"name", g.name}, {"devices", g.devices}});
    json activities = json::array();
    for (const home_activity_t &a : home.activities) {
        json uses = json::array();
        for (const home_use_t &u : a.uses)
            uses.push_back(json{{"device", u.device}, {"input", u.input}});
        activities.push_back(json{{"name", a.name}, {"uses", uses}});
    }
    return json{{"devices", devices}, {"groups", groups}, {"activities", activities}};
}

// Sends a HOME command and reads its lines up to its last ("DONE" or
// "ERR ..."): the daemon holds the console's connection until the work has
// ended, so the echo of a status query sent behind it closes the reply.
Reply home_command(DaemonLink &link, const std::string &line) {
    return link.command(line, ReplyPlan{line, 0, "QSTATZK", "QSTATZK", 1});
}

// Answers a failed exchange; false when there was none.
bool link_down(httplib::Response &res, LinkResult r) {
    if (r == LinkResult::ok) return false;
    if (r == LinkResult::bad_reply)
        send_error(res, 502, "The gateway gave an unexpected reply.");
    else
        send_json(res, 503, json{{"error", "Gateway unreachable."}, {"reachable", false}});
    return true;
}

// The outcome line of a HOME command: 200 {"ok": true} for DONE, 409 with
// the gateway's reason for ERR.
void answer_outcome(const Reply &r, httplib::Response &res) {
    if (link_down(res, r.result)) return;
    const std::string last = r.lines.empty() ? std::string() : r.lines.back();
    if (last == "DONE") {
        send_json(res, 200, json{{"ok", true}});
    } else if (last.rfind("ERR ", 0) == 0) {
        send_json(res, 409, json{{"error", last.substr(4)}});
    } else {
        send_error(res, 502, "The gateway gave an unexpected reply.");
    }
}

// A name field of the body, checked as the home file checks names.
bool name_field(const json &body, const char *key, std::string &out, httplib::Response &res) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) {
        send_error(res, 400, std::string("The field ") + key + " is a name.");
        return false;
    }
    out = it->get<std::string>();
    const std::string problem = home_name_problem(out);
    if (!problem.empty()) {
        send_error(res, 400, std::string("The field ") + key + ": " + problem);
        return false;
    }
    return true;
}

void state_route(DaemonLink &link, httplib::Response &res) {
    const Reply r = home_command(link, "QHOMESTATE");
    if (link_down(res, r.result)) return;
    json out{{"activity", nullptr}, {"devices", json::array()}};
    for (const std::string &line : r.lines) {
        if (line.rfind("ACTIVITY ", 0) == 0) out["activity"] = line.substr(9);
        if (line.rfind("DEVICE ", 0) != 0) continue;
        // <name>/<on|off>/<input>; names hold no '/'.
        const std::string rest = line.substr(7);
        const size_t a = rest.find('/');
        const size_t b = a == std::string::npos ? a : rest.find('/', a + 1);
        if (b == std::string::npos) continue;
        const std::string input = rest.substr(b + 1);
        out["devices"].push_back(json{{"name", rest.substr(0, a)},
                                      {"power", rest.substr(a + 1, b - a - 1)},
                                      {"input", input.empty() ? json(nullptr) : json(input)}});
    }
    send_json(res, 200, out);
}

// {"activity"} or {"device", "power": "on"|"off", "input"}: the QHOMESYNC
// line, or empty after answering 400.
std::string resync_line(const json &body, httplib::Response &res) {
    std::string name;
    if (body.contains("activity"))
        return name_field(body, "activity", name, res) ? "QHOMESYNC " + name : std::string();
    if (!name_field(body, "device", name, res)) return {};
    const auto power = body.find("power");
    if (power == body.end() || !power->is_string() || (*power != "on" && *power != "off")) {
        send_error(res, 400, "The field power is on or off.");
        return {};
    }
    std::string line = "QHOMESYNC " + name + "/" + power->get<std::string>();
    if (body.contains("input") && !body["input"].is_null()) {
        std::string input;
        if (!name_field(body, "input", input, res)) return {};
        line += "/" + input;
    }
    return line;
}

// The QHOMEPRESS, QHOMEGROUP or QHOMEACTIVITY line of a body, or empty
// after answering 400.
std::string press_line(const char *word, const char *what, const json &body,
                       httplib::Response &res) {
    std::string name;
    if (!name_field(body, what, name, res)) return {};
    std::string line = std::string(word) + " " + name;
    if (std::string_view(word) == "QHOMEACTIVITY") return line;
    std::string button;
    if (!name_field(body, "button", button, res)) return {};
    return line + "/" + button;
}

// A POST route whose body becomes one HOME command (line_of answers 400 and
// gives an empty line when the body is wrong).
template <typename LineOf>
auto command_route(DaemonLink &link, LineOf line_of) {
    return [&link, line_of](const httplib::Request &, httplib::Response &res,
                            const httplib::ContentReader &reader) {
        json body;
        if (!read_body(reader, res, body)) return;
        const std::string line = line_of(body, res);
        if (!line.empty()) answer_outcome(home_command(link, line), res);
    };
}

}  // namespace

void install_home(ConsoleServer &server, DaemonLink &link, const std::string &home_path) {
    server.Get("/api/home", [home_path](const httplib::Request &, httplib::Response &res) {
        home_t home;
        if (read_home(home_path, &home, res)) send_json(res, 200, home_json(home));
    });
    server.Get("/api/home/state", [&link](const httplib::Request &, httplib::Response &res) {
        state_route(link, res);
    });
    // {"device", "button"}, {"group", "button"}, {"name"} (an activity or Off).
    server.Post("/api/home/press", command_route(link, [](const json &b, httplib::Response &r) {
                    return press_line("QHOMEPRESS", "device", b, r);
                }));
    server.Post("/api/home/group", command_route(link, [](const json &b, httplib::Response &r) {
                    return press_line("QHOMEGROUP", "group", b, r);
                }));
    server.Post("/api/home/activity", command_route(link, [](const json &b, httplib::Response &r) {
                    return press_line("QHOMEACTIVITY", "name", b, r);
                }));
    // The state as it is, nothing sent.
    server.Post("/api/home/resync", command_route(link, resync_line));
}

}  // namespace vweb
