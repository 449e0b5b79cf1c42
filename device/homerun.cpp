/*
 * Runs the home's presses and activities as up to RUNS runs at once, and keeps each device's known
 * power and input, plus the current activity, in a state file. A run holds lanes of steps: one
 * lane per device, all running side by side, then the extra `then` lane once every device lane is
 * done. A press step hands its text to run_ircode after engine_set_next_delay and
 * engine_set_next_end. The engine then calls step_ended, which applies the step's state change and
 * calls kick_all. kick_all steps every used run until nothing more can start; a run with nothing
 * busy and nothing left writes DONE or ERR to its peer and frees its slot.
 */
#include "device/homerun.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "codes/codedb.h"
#include "codes/homedb.h"
#include "core/gateway.h"
#include "core/hold.h"
#include "core/log.h"
#include "core/output.h"
#include "core/sched.h"
#include "core/signals.h"
#include "device/engine.h"
#include "device/transmit.h"

namespace {

// Requests that run at once: presses of several clients and one activity.
constexpr int RUNS = 8;
// Lane number that stands for run_t::then. lane_ctx maps it to the last of the HOME_DEVICES_MAX +
// 1 entries of a run's row in g_lane_refs, so it cannot clash with a device lane's index.
constexpr int THEN_LANE = 255;
// Kept apart from 1, 0 and -1 so apply_state can tell a toggle from a set value and from no
// change.
constexpr int POWER_TOGGLES = -2;  // step_t::set_power: the toggle flips it

// One thing a run does: a press of a device's button, or a pause.
struct step_t {
    // Only for error texts; pause steps carry "pause".
    std::string label;  // "TV/POWER_ON", for messages
    std::string device;
    std::string transceiver;
    // The transceiver name and the Pronto text: the Pronto is either the code database entry for a
    // numbered button or the button's own code.
    std::string text;  // "ID=<transceiver> <Pronto>", what the transmit engine takes
    // Given to engine_set_next_delay: how long the transceiver stays free of other transmissions
    // after this press, for a power-on or input change.
    int after_ms = 0;
    int pause_ms = -1;   // a pause when 0 or more
    // Applied only after the press has ended (apply_state), never when it is planned.
    int set_power = -1;  // 1 on, 0 off, POWER_TOGGLES, -1 unchanged
    bool set_input = false;
    // The input button's name, stored as the device's current input.
    std::string input;
};

// Steps that run one after the other.
struct lane_t {
    // Steps not started yet; current is the one running, kept so step_ended can apply its state.
    std::deque<step_t> steps;
    step_t current;
    // True while the lane waits for a press's end or a pause's timer; step_run starts nothing on a
    // busy lane.
    bool busy = false;
};

// One run. `hold` is -1 or a hold from hold_take; the answer goes to `to` only while that hold is
// still current, and nowhere when `to` is nullptr.
struct run_t {
    bool used = false;
    const peer_t *to = nullptr;
    int hold = -1;
    std::vector<lane_t> lanes;  // the devices' steps, side by side
    lane_t then;                // after every device's steps
    // Set once every device lane has no busy step and no step left; from then on only `then` is
    // stepped.
    bool in_then = false;
    bool activity = false;
    // Activity name that finish writes to g_activity, even when some steps failed.
    std::string target;
    std::vector<std::string> errors;
    // Replaced by a later activity: it ends after its current steps.
    bool cancelled = false;
    // The activity to start once this cancelled run finishes, with its peer and hold.
    std::string next;
    const peer_t *next_to = nullptr;
    int next_hold = -1;
};

std::array<run_t, RUNS> g_runs;

struct device_state_t {
    bool on = false;
    std::string input;
};
// Device name to known state. std::less<> lets lookups take a string_view without building a
// string.
std::map<std::string, device_state_t, std::less<>> g_state;
std::string g_activity = HOME_OFF;

// Guards kick_all against re-entry: when the engine is not live, run_ircode can run the press to
// its end and call step_ended from inside a kick.
bool g_kicking = false;
// Set when a nested kick or a step that ended at once needs another round of the kick loop.
bool g_kick_again = false;

void kick_all();

// ---- The state file ------------------------------------------------------------------

void save_state() {
    // One "activity" line, then one "device<TAB>name<TAB>on|off<TAB>input" line per device, the
    // format load_state reads.
    std::string text = "activity\t" + g_activity + "\n";
    for (const auto &[name, st] : g_state)
        text += "device\t" + name + "\t" + (st.on ? "on" : "off") + "\t" + st.input + "\n";
    // The text goes to a temporary file that is renamed over HOME_STATE_PATH, so a reader sees
    // either the old file or the new one, never half of one.
    char tmp[] = "../../data/home.state.XXXXXX";
    const int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0) {
        log_error("Cannot write %s\n", HOME_STATE_PATH);
        return;
    }
    bool ok = true;
    // Retries short writes and EINTR; a zero write or any other error stops with ok false.
    for (size_t off = 0; ok && off < text.size();) {
        const ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n > 0)
            off += static_cast<size_t>(n);
        else if (!(n < 0 && errno == EINTR))
            ok = false;
    }
    // fsync before the rename, so the renamed file already holds its content on disk.
    ok = ok && fsync(fd) == 0;
    // On any failure the temporary file is removed and the previous state file stays as it was.
    if (close(fd) != 0 || !ok || rename(tmp, HOME_STATE_PATH) != 0) {
        log_error("Cannot write %s\n", HOME_STATE_PATH);
        unlink(tmp);
    }
}

// With no file, every device starts unknown and the activity is HOME_OFF.
void load_state() {
    g_state.clear();
    g_activity = HOME_OFF;
    FILE *f = fopen(HOME_STATE_PATH, "re");
    if (!f) return;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        std::string_view l(line);
        if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
        std::vector<std::string_view> fields;
        // Splits on every tab: "device\tTV\toff\t" gives four fields, the last one empty (no
        // input). Lines with any other field count or first field are ignored.
        for (size_t at = 0;;) {
            const size_t tab = l.find('\t', at);
            fields.push_back(l.substr(at, tab == std::string_view::npos ? l.npos : tab - at));
            if (tab == std::string_view::npos) break;
            at = tab + 1;
        }
        if (fields.size() == 2 && fields[0] == "activity") g_activity = std::string(fields[1]);
        if (fields.size() == 4 && fields[0] == "device")
            g_state[std::string(fields[1])] = {fields[2] == "on", std::string(fields[3])};
    }
    (void)fclose(f);
}

// Returns the device's entry, creating it on first use: on only for a device without power
// control, input empty.
device_state_t &state_of(const home_device_t &d) {
    auto it = g_state.find(d.name);
    if (it == g_state.end()) {
        // A device that is always on is known to be on.
        it = g_state.emplace(d.name, device_state_t{d.power == home_power::none, {}}).first;
    }
    return it->second;
}

// ---- Steps ------------------------------------------------------------------------------

bool attached(const std::string &transceiver) {
    // A slot counts when its socket is above 0 and its identifier matches the name, ignoring case.
    for (int i = 0; i < MAX_DEVICES; ++i)
        if (serial_sock[i] > 0 && strcasecmp(sink_stat[i].devid, transceiver.c_str()) == 0)
            return true;
    return false;
}

// The step that presses button of device d; empty when it cannot (*err says why).
bool press_step(const home_device_t &d, std::string_view button, step_t *out, std::string *err) {
    const home_button_t *b = d.button(button);
    if (!b) {
        *err = "unknown button " + std::string(button) + " of " + d.name;
        return false;
    }
    step_t s;
    s.label = d.name + "/" + b->name;
    s.device = d.name;
    s.transceiver = d.transceiver;
    std::string pronto;
    // A numbered button takes its Pronto from the code database for the transceiver; an empty
    // result or type 2 refuses the press. Only up to CODEDB_DATA_MAX bytes are copied.
    if (b->kind == home_code_kind::number) {
        std::array<char, CODEDB_DATA_MAX + 1> data{};
        int type = 0;
        const int n = gethexcode(d.transceiver.c_str(), b->number, &type, data.data());
        if (n <= 0 || type == 2) {
            *err = s.label + ": no IR code " + std::to_string(b->number) + " on " + d.transceiver;
            return false;
        }
        pronto.assign(data.data(), static_cast<size_t>(std::min(n, CODEDB_DATA_MAX)));
    } else if (home_button_pronto(*b, &pronto, err) != 0) {
        *err = s.label + ": " + *err;
        return false;
    }
    s.text = "ID=" + d.transceiver + " " + pronto;
    // Only a discrete device's on and off buttons, and a toggle device's toggle, change power.
    // Pressing the toggle of a device now off waits power_on_ms; pressing it while on waits
    // nothing.
    if (b->name == HOME_POWER_ON && d.power == home_power::discrete) {
        s.set_power = 1;
        s.after_ms = d.power_on_ms;
    } else if (b->name == HOME_POWER_OFF && d.power == home_power::discrete) {
        s.set_power = 0;
    } else if (b->name == HOME_POWER_TOGGLE && d.power == home_power::toggle) {
        s.set_power = POWER_TOGGLES;
        if (!state_of(d).on) s.after_ms = d.power_on_ms;
    }
    // An input button also sets the input; the wait is the larger one. For example, power_on_ms
    // 3000 and input_ms 500 give 3000.
    if (b->input) {
        s.set_input = true;
        s.input = b->name;
        s.after_ms = std::max(s.after_ms, d.input_ms);
    }
    *out = std::move(s);
    return true;
}

// Called after a press has ended. Pauses (no device) and devices no longer in the home change
// nothing; every change is saved at once.
void apply_state(const step_t &s) {
    if (s.device.empty()) return;
    const home_device_t *d = homedb_home().device(s.device);
    if (!d) return;
    device_state_t &st = state_of(*d);
    if (s.set_power == POWER_TOGGLES)
        st.on = !st.on;
    else if (s.set_power >= 0)
        st.on = s.set_power == 1;
    if (s.set_input) st.input = s.input;
    save_state();
}

// What a press's or a pause's end is told: which lane of which run.
struct lane_ref_t {
    int run;
    int lane;
};
std::array<std::array<lane_ref_t, HOME_DEVICES_MAX + 1>, RUNS> g_lane_refs;

void *lane_ctx(int run, int lane) {
    lane_ref_t &ref = g_lane_refs[static_cast<size_t>(run)]
                                 [static_cast<size_t>(lane == THEN_LANE ? HOME_DEVICES_MAX : lane)];
    ref = {run, lane};
    return &ref;
}

lane_t &lane_of(int run, int lane) {
    run_t &r = g_runs[static_cast<size_t>(run)];
    return lane == THEN_LANE ? r.then : r.lanes[static_cast<size_t>(lane)];
}

// An end for a lane that is not busy is ignored, so a step's state is applied once.
void step_ended(void *ctx) {
    const lane_ref_t &ref = *static_cast<const lane_ref_t *>(ctx);
    lane_t &l = lane_of(ref.run, ref.lane);
    if (!l.busy) return;
    l.busy = false;
    apply_state(l.current);
    kick_all();
}

void pause_ended(void *ctx) {
    const lane_ref_t &ref = *static_cast<const lane_ref_t *>(ctx);
    lane_of(ref.run, ref.lane).busy = false;
    kick_all();
}

// Starts the lane's next step; it is busy until the step ends.
void start_step(int run, int lane) {
    run_t &r = g_runs[static_cast<size_t>(run)];
    lane_t &l = lane_of(run, lane);
    l.current = std::move(l.steps.front());
    l.steps.pop_front();
    const step_t &s = l.current;
    if (s.pause_ms >= 0) {
        // In live mode a pause is a scheduler timer; when no timer can be added, the pause is
        // skipped with an error. When the engine is not live, the pause sleeps in place.
        if (engine_is_live()) {
            l.busy = sched_add_timer(s.pause_ms, pause_ended, lane_ctx(run, lane)) >= 0;
            if (!l.busy) r.errors.push_back("no room for a pause");
        } else {
            gw_sleep_ms(s.pause_ms);
        }
        return;
    }
    // While the gateway terminates, presses are dropped without an error.
    if (gw_terminating()) return;
    if (!attached(s.transceiver)) {
        r.errors.push_back(s.label + ": transceiver " + s.transceiver + " is not attached");
        return;
    }
    // Busy is set before run_ircode, because a press run to its end in place calls step_ended
    // inside that call, and step_ended clears busy only when it is set.
    l.busy = true;
    engine_set_next_delay(s.after_ms);
    engine_set_next_end(step_ended, lane_ctx(run, lane));
    run_ircode(s.text.data(), static_cast<int>(s.text.size()));
    // When the code never reached the engine, the end callback will not come, so the lane is freed
    // here with an error.
    if (engine_next_unused()) {
        l.busy = false;
        r.errors.push_back(s.label + ": the code could not be sent");
    }
}

// A step that ended at once (a refusal, a pause in place, a press run to its
// end in place): the lane goes on in the same round.
void start_step_and_go_on(int run, int lane) {
    start_step(run, lane);
    if (!lane_of(run, lane).busy) g_kick_again = true;
}

void start_activity(const peer_t *to, int hold, std::string_view name);

// The run has nothing left to do: its peer gets its line.
void finish(int run) {
    run_t &r = g_runs[static_cast<size_t>(run)];
    if (r.activity) {
        g_activity = r.target;
        save_state();
    }
    if (r.cancelled) r.errors.push_back("replaced by " + r.next);
    std::string line = "DONE\r";
    if (!r.errors.empty()) {
        line = "ERR ";
        for (size_t k = 0; k < r.errors.size(); ++k) line += (k ? "; " : "") + r.errors[k];
        line += "\r";
    }
    // The line is written only while the run's hold is still current (or there is none); the hold
    // is then released either way.
    if (r.to && (r.hold < 0 || hold_current(r.hold))) client_write(*r.to, line.data(), line.size());
    hold_release(r.hold);
    // The follow-up is copied out before the slot is cleared, so start_activity can take this same
    // slot.
    const bool replaced = r.cancelled;
    const std::string next = r.next;
    const peer_t *next_to = r.next_to;
    const int next_hold = r.next_hold;
    r = run_t{};
    if (replaced) start_activity(next_to, next_hold, next);
}

// Starts what can start; a run whose lanes are all done goes on with its
// extra steps, then ends.
void step_run(int run) {
    run_t &r = g_runs[static_cast<size_t>(run)];
    if (!r.in_then) {
        bool any = false;
        for (size_t k = 0; k < r.lanes.size(); ++k) {
            lane_t &l = r.lanes[k];
            if (!l.busy && !l.steps.empty() && !r.cancelled)
                start_step_and_go_on(run, static_cast<int>(k));
            // For example, a lane with steps left keeps the run in its device phase unless the run
            // is cancelled.
            if (l.busy || (!l.steps.empty() && !r.cancelled)) any = true;
        }
        if (any) return;
        r.in_then = true;
    }
    while (!r.then.busy && !r.then.steps.empty() && !r.cancelled) start_step(run, THEN_LANE);
    if (r.then.busy) return;
    finish(run);
}

// Repeats full rounds over every used run until a round asks for no other one.
void kick_all() {
    if (g_kicking) {
        g_kick_again = true;
        return;
    }
    g_kicking = true;
    do {
        g_kick_again = false;
        for (int k = 0; k < RUNS; ++k)
            if (g_runs[static_cast<size_t>(k)].used) step_run(k);
    } while (g_kick_again);
    g_kicking = false;
}

void answer_now(const peer_t *to, const std::string &line) {
    if (to) client_write(*to, line.data(), line.size());
}

// Takes the first free run, with fresh fields; -1 when all RUNS are in use.
int take_run(const peer_t *to, int hold) {
    for (int k = 0; k < RUNS; ++k) {
        run_t &r = g_runs[static_cast<size_t>(k)];
        if (r.used) continue;
        r = run_t{};
        r.used = true;
        r.to = to;
        r.hold = hold;
        return k;
    }
    return -1;
}

// Splits "a/b" at its first '/'.
bool split(std::string_view what, std::string_view *a, std::string_view *b) {
    const size_t slash = what.find('/');
    if (slash == std::string_view::npos) return false;
    *a = what.substr(0, slash);
    *b = what.substr(slash + 1);
    return true;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Plans a run of presses, each device its own lane, and starts it.
void start_presses(const peer_t *to, std::vector<lane_t> lanes) {
    const int run = take_run(to, hold_take());
    if (run < 0) {
        answer_now(to, "ERR busy\r");
        return;
    }
    g_runs[static_cast<size_t>(run)].lanes = std::move(lanes);
    kick_all();
}

// Builds a run's lanes, one per device, in the order devices first appear.
struct planner_t {
    const home_t &home;
    run_t *r;
    std::map<std::string, size_t, std::less<>> lane_of_device;

    // A device gets a new lane at its first step; later steps of the same device join that lane,
    // in order.
    lane_t &lane_for(const std::string &device) {
        auto it = lane_of_device.find(device);
        if (it == lane_of_device.end()) {
            it = lane_of_device.emplace(device, r->lanes.size()).first;
            r->lanes.emplace_back();
        }
        return r->lanes[it->second];
    }

    void add(lane_t &l, const home_device_t &d, std::string_view button) {
        step_t s;
        std::string err;
        if (press_step(d, button, &s, &err))
            l.steps.push_back(std::move(s));
        else
            r->errors.push_back(err);
    }

    // The activity's devices: on, and its input.
    void needs(const home_activity_t &act) {
        for (const home_use_t &u : act.uses) {
            const home_device_t *d = home.device(u.device);
            if (!d) continue;
            const device_state_t &st = state_of(*d);
            lane_t &l = lane_for(d->name);
            if (!st.on && d->power == home_power::discrete) add(l, *d, HOME_POWER_ON);
            if (!st.on && d->power == home_power::toggle) add(l, *d, HOME_POWER_TOGGLE);
            if (!u.input.empty() && st.input != u.input) add(l, *d, u.input);
        }
    }

    // What the activity before used and act (nullptr: Off) does not: off.
    void offs(const home_activity_t *act) {
        const home_activity_t *before = home.activity(g_activity);
        if (!before || before == act) return;
        for (const home_use_t &u : before->uses) {
            const home_device_t *d = home.device(u.device);
            if (!d || uses(act, d->name) || !state_of(*d).on) continue;
            if (d->power == home_power::discrete) add(lane_for(d->name), *d, HOME_POWER_OFF);
            if (d->power == home_power::toggle) add(lane_for(d->name), *d, HOME_POWER_TOGGLE);
        }
    }

    // Its extra steps, after every device's.
    void then(const home_activity_t &act) {
        for (const home_step_t &t : act.then) {
            if (!t.device.empty()) {
                if (const home_device_t *d = home.device(t.device)) add(r->then, *d, t.button);
                continue;
            }
            step_t s;
            s.label = "pause";
            s.pause_ms = t.pause_ms;
            r->then.steps.push_back(std::move(s));
        }
    }

    static bool uses(const home_activity_t *a, std::string_view device) {
        if (!a) return false;
        for (const home_use_t &u : a->uses)
            if (u.device == device) return true;
        return false;
    }
};

// The steps of an activity (or HOME_OFF: act nullptr) from the state as it stands.
void plan_activity(const home_t &home, const home_activity_t *act, run_t *r) {
    planner_t p{home, r, {}};
    if (act) p.needs(*act);
    p.offs(act);
    if (act) p.then(*act);
}

// Owns `hold`: releases it itself when the run cannot start, and otherwise gives it to the run.
// Also called by finish for a queued activity.
void start_activity(const peer_t *to, int hold, std::string_view name) {
    const home_t &home = homedb_home();
    const bool off = name == HOME_OFF;
    const home_activity_t *act = off ? nullptr : home.activity(name);
    if (!off && !act) {
        answer_now(to, "ERR unknown activity " + std::string(name) + "\r");
        hold_release(hold);
        return;
    }
    const int run = take_run(to, hold);
    if (run < 0) {
        answer_now(to, "ERR busy\r");
        hold_release(hold);
        return;
    }
    run_t &r = g_runs[static_cast<size_t>(run)];
    r.activity = true;
    r.target = off ? HOME_OFF : act->name;
    plan_activity(home, act, &r);
    kick_all();
}

}  // namespace

// One lane with one step. Errors found before the run starts are answered at once and send
// nothing.
void homerun_press(const peer_t *to, std::string_view device_button) {
    std::string_view dev;
    std::string_view button;
    if (!split(trimmed(device_button), &dev, &button)) {
        answer_now(to, "ERR a press names device/button\r");
        return;
    }
    const home_device_t *d = homedb_home().device(dev);
    if (!d) {
        answer_now(to, "ERR unknown device " + std::string(dev) + "\r");
        return;
    }
    std::vector<lane_t> lanes(1);
    step_t s;
    std::string err;
    if (!press_step(*d, button, &s, &err)) {
        answer_now(to, "ERR " + err + "\r");
        return;
    }
    lanes[0].steps.push_back(std::move(s));
    start_presses(to, std::move(lanes));
}

// Any device that is unknown or cannot press the button refuses the whole group before anything is
// sent; otherwise each device gets its own lane, so all presses run side by side.
void homerun_group_press(const peer_t *to, std::string_view group_button) {
    std::string_view name;
    std::string_view button;
    if (!split(trimmed(group_button), &name, &button)) {
        answer_now(to, "ERR a group press names group/button\r");
        return;
    }
    const home_t &home = homedb_home();
    const home_group_t *g = home.group(name);
    if (!g) {
        answer_now(to, "ERR unknown group " + std::string(name) + "\r");
        return;
    }
    std::vector<lane_t> lanes;
    for (const std::string &dev : g->devices) {
        const home_device_t *d = home.device(dev);
        step_t s;
        std::string err;
        if (!d || !press_step(*d, button, &s, &err)) {
            answer_now(to, "ERR " + (d ? err : "unknown device " + dev) + "\r");
            return;
        }
        lanes.emplace_back();
        lanes.back().steps.push_back(std::move(s));
    }
    start_presses(to, std::move(lanes));
}

void homerun_activity(const peer_t *to, std::string_view name) {
    name = trimmed(name);
    const home_t &home = homedb_home();
    if (name != HOME_OFF && !home.activity(name)) {
        answer_now(to, "ERR unknown activity " + std::string(name) + "\r");
        return;
    }
    // Only the first used activity run found is considered. It is marked cancelled, and this
    // activity becomes its follow-up, starting once the run finishes.
    const int hold = hold_take();
    for (run_t &r : g_runs) {
        if (!r.used || !r.activity) continue;
        // An earlier follow-up that never began is answered "ERR replaced by" and its hold
        // released; the new name takes its place.
        if (r.cancelled) {
            // The one that was to follow is replaced before it began.
            if (r.next_to && (r.next_hold < 0 || hold_current(r.next_hold)))
                answer_now(r.next_to, "ERR replaced by " + std::string(name) + "\r");
            hold_release(r.next_hold);
        }
        // The running one ends after its current steps; this one follows.
        r.cancelled = true;
        r.next = std::string(name);
        r.next_to = to;
        r.next_hold = hold;
        kick_all();
        return;
    }
    start_activity(to, hold, name);
}

namespace {

// device "/" ("on" | "off") [ "/" input]: false when it does not name a
// known device, a power and one of its inputs (or none).
bool resync_device(const home_t &home, std::string_view dev, std::string_view rest) {
    const home_device_t *d = home.device(dev);
    std::string_view power = rest;
    std::string_view input;
    const bool has_input = split(rest, &power, &input);
    if (!d || (power != "on" && power != "off")) return false;
    if (has_input && !input.empty()) {
        const home_button_t *b = d->button(input);
        if (!b || !b->input) return false;
    }
    device_state_t &st = state_of(*d);
    st.on = power == "on";
    if (has_input) st.input = std::string(input);
    return true;
}

// An activity's devices on with their inputs; Off (act nullptr): the
// current activity's devices off.
void resync_activity(const home_t &home, const home_activity_t *act) {
    if (act) {
        for (const home_use_t &u : act->uses) {
            const home_device_t *d = home.device(u.device);
            if (!d) continue;
            device_state_t &st = state_of(*d);
            st.on = true;
            if (!u.input.empty()) st.input = u.input;
        }
    } else if (const home_activity_t *before = home.activity(g_activity)) {
        for (const home_use_t &u : before->uses)
            if (const home_device_t *d = home.device(u.device); d && d->power != home_power::none)
                state_of(*d).on = false;
    }
    g_activity = act ? act->name : HOME_OFF;
}

}  // namespace

// A slash means the device form; anything else is an activity name or HOME_OFF. The result is
// saved before DONE is written.
void homerun_resync(const peer_t *to, std::string_view what) {
    what = trimmed(what);
    const home_t &home = homedb_home();
    std::string_view dev;
    std::string_view rest;
    if (split(what, &dev, &rest)) {
        if (!resync_device(home, dev, rest)) {
            answer_now(to, "ERR resync names device/on|off[/input] of a known device\r");
            return;
        }
    } else {
        const home_activity_t *act = what == HOME_OFF ? nullptr : home.activity(what);
        if (what != HOME_OFF && !act) {
            answer_now(to, "ERR unknown activity " + std::string(what) + "\r");
            return;
        }
        resync_activity(home, act);
    }
    save_state();
    answer_now(to, "DONE\r");
}

// Lists every device of the home, in the home's order, as "DEVICE name/on|off/input", then DONE.
// Devices not seen before get a default entry that is not saved.
void homerun_state(const peer_t *to) {
    std::string out = "ACTIVITY " + g_activity + "\r";
    for (const home_device_t &d : homedb_home().devices) {
        const device_state_t &st = state_of(d);
        out += "DEVICE " + d.name + "/" + (st.on ? "on" : "off") + "/" + st.input + "\r";
    }
    out += "DONE\r";
    answer_now(to, out);
}

// Runs in use, whether pressing, pausing or waiting to finish.
int homerun_busy() {
    int n = 0;
    for (const run_t &r : g_runs) n += r.used ? 1 : 0;
    return n;
}

// Drops every run without answering its peer or releasing its hold, then reloads the state file.
void homerun_reset() {
    for (run_t &r : g_runs) r = run_t{};
    g_kicking = g_kick_again = false;
    load_state();
    // Read now, so that a file broken later leaves this one in force.
    (void)homedb_home();
}
