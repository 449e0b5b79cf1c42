#include "mqtt/bridge.h"

#include <mosquitto.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "codes/codedb.h"
#include "codes/homedb.h"
#include "codes/pronto.h"
#include "mqtt/command.h"
#include "mqtt/discovery.h"
#include "mqtt/home.h"
#include "mqtt/infrared.h"
#include "mqtt/link.h"
#include "mqtt/retry.h"

namespace vmqtt {
namespace {

using nlohmann::json;

constexpr long long CONNECT_LIMIT_MS = 10000;  // a connection not up by then is retried
constexpr long long ACK_LIMIT_MS = 15000;      // a command the gateway does not answer
// A gateway that has said nothing for PROBE_IDLE_MS is probed; one that
// does not answer within PROBE_LIMIT_MS is taken as lost, so its entities
// turn unavailable within their sum even when the connection stays open.
// The limit leaves room for a long transmission of this bridge's, which the
// gateway finishes before it reads the next line.
constexpr long long PROBE_IDLE_MS = 5000;
constexpr long long PROBE_LIMIT_MS = 10000;
constexpr long long FILE_LOOK_MS = 1000;  // how often the code and home files are looked at
constexpr int KEEPALIVE_S = 30;
constexpr int QOS = 1;
constexpr size_t MAX_WAITING = 64;       // commands queued for the gateway
constexpr long long MAX_WAIT_MS = 1000;  // longest wait of one pass
// Discovery configs published and not yet acknowledged by the broker. A
// library's configs go out a few at a time, each batch after the broker's
// acknowledgements, so that a received code published meanwhile waits
// behind a few of them, not behind thousands.
constexpr size_t MAX_CONFIGS_IN_FLIGHT = 16;
// Received codes that arrive while the broker is away (a restart of it) are
// held and published once it is back, the newest MAX_HELD of them and only
// those younger than HOLD_MS then: an older code would fire its automations
// too late to be meant.
constexpr size_t MAX_HELD = 64;
constexpr long long HOLD_MS = 10000;

volatile sig_atomic_t g_stop = 0;
void on_stop_signal(int) {
    g_stop = 1;
}

long long now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
    std::array<char, 1024> line{};
    va_list ap;
    va_start(ap, fmt);
    (void)vsnprintf(line.data(), line.size(), fmt, ap);
    va_end(ap);
    (void)fprintf(stderr, "velna_mqtt: %s\n", line.data());
    (void)fflush(stderr);
}

// A loop call that leaves the connection as it was.
bool loop_ok(int rc) {
    return rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_CONN_PENDING;
}

// The messages of one received code, and when it was received.
struct Held {
    long long at;
    std::vector<std::pair<std::string, std::string>> msgs;  // topic, payload
};

// A command for the gateway: one native line, or several for an infrared
// command that asks for more repetitions than one line carries. Its result
// follows the last line's OK. A home command is one line whose result is
// its final line; the bridge's own reads of the home's state give none.
struct Waiting {
    json id;
    std::vector<std::string> lines;
    size_t next = 0;  // the line written or to write
    bool home = false;
    bool state_read = false;
};

constexpr const char *HOME_STATE_LINE = "QHOMESTATE";

class Bridge {
  public:
    Bridge(const Settings &s, const Identity &id)
        : s_(s),
          id_(id),
          link_({[this](std::string_view p) { on_rx(p); }, [this] { on_gateway_ready(); },
                 [this] { on_ack(); }, [this](const std::string &why) { on_gateway_lost(why); },
                 [this](std::string_view final_line, const std::vector<std::string> &body) {
                     on_home_end(final_line, body);
                 }}) {
        client_id_ = id_.node + "_bridge";
    }
    ~Bridge() {
        if (m_) mosquitto_destroy(m_);
    }
    Bridge(const Bridge &) = delete;
    Bridge &operator=(const Bridge &) = delete;

    int run();

  private:
    // ---- broker ----
    bool make_client();
    void broker_attempt(long long now);
    void broker_lost(const char *why, long long now);
    void on_connect(int rc);
    void on_message(const mosquitto_message *msg);
    bool publish(const std::string &topic, const std::string &payload, bool retain,
                 int *mid = nullptr);
    void on_published(int mid);
    void serve_broker(short revents, long long now);

    // ---- gateway ----
    void gateway_attempt(long long now);
    void on_rx(std::string_view pronto);
    void on_gateway_ready();
    void on_ack();
    void on_gateway_lost(const std::string &why);
    void pump();
    void answer(const json &id, bool ok, const std::string &error);
    void on_command(std::string_view payload);
    void on_ir_command(const std::string &target, std::string_view payload);
    void queue(const json &id, std::vector<std::string> lines);
    void publish_gateway_state();

    // ---- the home ----
    bool on_home_message(const std::string &topic, std::string_view payload);
    void on_home_command(HomeVerb verb, const std::string &target, std::string_view payload);
    void on_home_end(std::string_view final_line, const std::vector<std::string> &body);
    void read_home_state();
    void take_home_state(const std::vector<std::string> &body);
    void sync_home_state();
    void on_retained_state(const std::string &topic, std::string_view payload);
    bool has_home() const { return !home_.empty(); }

    // ---- discovery ----
    void look_at_files(long long now, bool force);
    void sync_discovery();
    void recompute_wanted();
    void pump_discovery();
    void on_retained_config(const std::string &topic, std::string_view payload);
    void publish_count();

    // ---- the loop ----
    bool broker_open() const { return broker_up_ || broker_trying_; }
    void step_timers(long long now);
    bool wait_and_serve(long long now);
    void finish_pass(long long now);
    void say_goodbye();

    Settings s_;
    Identity id_;
    std::string client_id_;
    mosquitto *m_ = nullptr;
    bool broker_up_ = false;
    bool broker_trying_ = false;
    bool connected_once_ = false;  // the first attempt names the broker, later ones reuse it
    long long broker_since_ = 0;
    Retry broker_retry_;
    unsigned long dropped_ = 0;  // received codes the broker was not there for
    std::deque<Held> held_;

    GatewayLink link_;
    Retry gateway_retry_;
    long long gateway_since_ = 0;
    bool gateway_was_ready_ = false;
    std::deque<Waiting> waiting_;
    long long sent_at_ = 0;
    long long heard_at_ = 0;  // the gateway's last line
    bool probing_ = false;
    bool probe_reads_state_ = false;  // the probe under way is a read of the home's state
    long long wait_limit_ms_ = ACK_LIMIT_MS;
    std::vector<std::string> devices_;
    bool devices_known_ = false;
    unsigned long received_ = 0;

    std::array<CodeFileWatch, 3> watches_{CodeFileWatch(SRCDEFS_PATH), CodeFileWatch(SINKDEFS_PATH),
                                          CodeFileWatch(RXCODES_PATH)};
    CodeFileWatch home_watch_{HOME_PATH};
    home_t home_;
    long long home_limit_ms_ = ACK_LIMIT_MS;
    // The home's state as the gateway last reported it (topic -> retained
    // payload), and what the broker holds of it as far as this session
    // knows: only what differs is published.
    std::map<std::string, std::string> state_wanted_;
    std::map<std::string, std::string> state_published_;
    bool state_known_ = false;
    long long state_read_at_ = 0;
    long long next_look_ = 0;
    CodeLibrary lib_;
    std::map<std::string, std::string> wanted_;  // the configs for lib_ and devices_
    // The discovery configs of this gateway the broker holds, as far as this
    // session knows: those it published and those the broker handed back.
    std::map<std::string, std::string> published_;
    bool sync_pending_ = false;  // wanted_ is being published, from sync_from_ on
    std::string sync_from_;
    std::set<int> config_mids_;  // configs in flight
};

// ---- broker ------------------------------------------------------------------------

bool Bridge::make_client() {
    m_ = mosquitto_new(client_id_.c_str(), true, this);
    if (!m_) {
        say("cannot make an MQTT client");
        return false;
    }
    mosquitto_connect_callback_set(
        m_, [](mosquitto *, void *self, int rc) { static_cast<Bridge *>(self)->on_connect(rc); });
    mosquitto_disconnect_callback_set(m_, [](mosquitto *, void *self, int rc) {
        if (rc != 0) static_cast<Bridge *>(self)->broker_lost("disconnected", now_ms());
    });
    mosquitto_message_callback_set(m_, [](mosquitto *, void *self, const mosquitto_message *msg) {
        static_cast<Bridge *>(self)->on_message(msg);
    });
    mosquitto_publish_callback_set(m_, [](mosquitto *, void *self, int mid) {
        static_cast<Bridge *>(self)->on_published(mid);
    });
    // The library's own errors and warnings carry the reason of a TLS
    // failure (a certificate that does not verify, a name that does not
    // match), which its return codes reduce to "A TLS error occurred".
    mosquitto_log_callback_set(m_, [](mosquitto *, void *, int level, const char *text) {
        if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) && text) say("mqtt: %s", text);
    });
    const std::string status = id_.base + "/status";
    if (mosquitto_will_set(m_, status.c_str(), 7, "offline", QOS, true) != MOSQ_ERR_SUCCESS) {
        say("cannot set the last will");
        return false;
    }
    if (!s_.user.empty() &&
        mosquitto_username_pw_set(m_, s_.user.c_str(),
                                  s_.has_password ? s_.password.c_str() : nullptr) !=
            MOSQ_ERR_SUCCESS) {
        say("cannot set the user name");
        return false;
    }
    if (!s_.ca.empty()) {
        const int rc = mosquitto_tls_set(m_, s_.ca.c_str(), nullptr,
                                         s_.cert.empty() ? nullptr : s_.cert.c_str(),
                                         s_.key.empty() ? nullptr : s_.key.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            say("TLS settings refused: %s", mosquitto_strerror(rc));
            return false;
        }
    }
    return true;
}

void Bridge::broker_attempt(long long now) {
    broker_trying_ = true;
    broker_since_ = now;
    const int rc = connected_once_
                       ? mosquitto_reconnect_async(m_)
                       : mosquitto_connect_async(m_, s_.host.c_str(), s_.port, KEEPALIVE_S);
    connected_once_ = true;
    if (rc != MOSQ_ERR_SUCCESS) {
        broker_trying_ = false;
        broker_retry_.failed(now);
        say("broker %s:%d not reached (%s); next try in %lld s", s_.host.c_str(), s_.port,
            rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc),
            (broker_retry_.at - now) / 1000);
    }
}

void Bridge::broker_lost(const char *why, long long now) {
    if (!broker_up_ && !broker_trying_) return;
    const bool was_up = broker_up_;
    broker_up_ = false;
    broker_trying_ = false;
    // The socket is closed here, so that the next attempt starts afresh.
    (void)mosquitto_disconnect(m_);
    broker_retry_.failed(now);
    if (was_up)
        say("connection to the broker lost (%s); next try in %lld s", why,
            (broker_retry_.at - now) / 1000);
    else
        say("broker %s:%d not reached (%s); next try in %lld s", s_.host.c_str(), s_.port, why,
            (broker_retry_.at - now) / 1000);
}

void Bridge::on_connect(int rc) {
    if (rc != 0) {
        broker_lost(mosquitto_connack_string(rc), now_ms());
        return;
    }
    broker_up_ = true;
    broker_trying_ = false;
    broker_retry_.succeeded();
    say("connected to the broker %s:%d as %s", s_.host.c_str(), s_.port, client_id_.c_str());
    // A clean session: everything this gateway shows is published again, and
    // its retained configs are looked at to remove the ones that are gone.
    published_.clear();
    config_mids_.clear();
    state_published_.clear();
    publish(id_.base + "/status", "online", true);
    const long long now = now_ms();
    unsigned long late = 0;
    for (const Held &h : held_) {
        if (now - h.at > HOLD_MS) {
            ++dropped_;
            continue;
        }
        ++late;
        for (const auto &[topic, payload] : h.msgs) publish(topic, payload, false);
    }
    held_.clear();
    if (late) say("%lu received codes held while the broker was away were published", late);
    if (dropped_) {
        say("%lu received codes were not published while the broker was away", dropped_);
        dropped_ = 0;
    }
    publish_gateway_state();
    const std::string send = id_.base + "/send";
    (void)mosquitto_subscribe(m_, nullptr, send.c_str(), QOS);
    const std::string ir = emitter_topic(id_, "+");
    (void)mosquitto_subscribe(m_, nullptr, ir.c_str(), QOS);
    for (const std::string &t : {device_press_topic(id_, "+"), group_press_topic(id_, "+"),
                                 activity_set_topic(id_), resync_topic(id_)})
        (void)mosquitto_subscribe(m_, nullptr, t.c_str(), QOS);
    // The retained state the broker keeps from before, to clear what is gone.
    for (const std::string &t : {device_state_topic(id_, "+"), activity_topic(id_)})
        (void)mosquitto_subscribe(m_, nullptr, t.c_str(), 0);
    for (const char *component : {"button", "event", "infrared", "select", "sensor"}) {
        const std::string f = discovery_filter(id_, component);
        (void)mosquitto_subscribe(m_, nullptr, f.c_str(), 0);
    }
    sync_discovery();
    sync_home_state();
    if (devices_known_) publish_count();
}

bool Bridge::publish(const std::string &topic, const std::string &payload, bool retain, int *mid) {
    if (!broker_up_) return false;
    const int rc = mosquitto_publish(m_, mid, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), QOS, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        say("publish on %s failed: %s", topic.c_str(), mosquitto_strerror(rc));
        return false;
    }
    return true;
}

void Bridge::on_published(int mid) {
    if (config_mids_.erase(mid)) pump_discovery();
}

void Bridge::on_message(const mosquitto_message *msg) {
    const std::string topic = msg->topic ? msg->topic : "";
    const std::string_view payload(static_cast<const char *>(msg->payload),
                                   msg->payloadlen > 0 ? static_cast<size_t>(msg->payloadlen) : 0);
    if (topic == id_.base + "/send") {
        on_command(payload);
        return;
    }
    const std::string ir_head = id_.base + "/infrared/";
    const std::string ir_tail = "/send";
    if (topic.size() > ir_head.size() + ir_tail.size() && topic.rfind(ir_head, 0) == 0 &&
        topic.compare(topic.size() - ir_tail.size(), ir_tail.size(), ir_tail) == 0) {
        on_ir_command(topic.substr(ir_head.size(), topic.size() - ir_head.size() - ir_tail.size()),
                      payload);
        return;
    }
    if (on_home_message(topic, payload)) return;
    if (!msg->retain) return;
    if (topic == activity_topic(id_) || topic.rfind(id_.base + "/device/", 0) == 0) {
        on_retained_state(topic, payload);
        return;
    }
    if (!payload.empty()) on_retained_config(topic, payload);
}

// A retained config of this gateway that the broker kept from before:
// removed unless it is still wanted, and not sent again when it is what is
// wanted. The broker hands back every retained config at once after a
// connection, so each is judged by one look-up.
void Bridge::on_retained_config(const std::string &topic, std::string_view payload) {
    published_[topic] = std::string(payload);
    if (devices_known_ && !wanted_.count(topic)) {
        publish(topic, "", true);
        published_.erase(topic);
    }
}

void Bridge::serve_broker(short revents, long long now) {
    if (revents & (POLLIN | POLLERR | POLLHUP)) {
        const int rc = mosquitto_loop_read(m_, 1);
        if (!loop_ok(rc)) {
            broker_lost(rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc), now);
            return;
        }
    }
    if ((revents & POLLOUT) || mosquitto_want_write(m_)) {
        const int rc = mosquitto_loop_write(m_, 1);
        if (!loop_ok(rc)) {
            broker_lost(rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc), now);
            return;
        }
    }
}

// ---- gateway -----------------------------------------------------------------------

void Bridge::gateway_attempt(long long now) {
    std::string why;
    gateway_since_ = now;
    if (!link_.connect_to(s_.gateway_host, s_.gateway_port, why)) {
        gateway_retry_.failed(now);
        say("gateway %s:%d not reached (%s); next try in %lld s", s_.gateway_host.c_str(),
            s_.gateway_port, why.c_str(), (gateway_retry_.at - now) / 1000);
    }
}

void Bridge::on_gateway_ready() {
    gateway_retry_.succeeded();
    heard_at_ = now_ms();
    probing_ = false;
    gateway_was_ready_ = true;
    devices_ = link_.devices();
    devices_known_ = true;
    std::string version = link_.version();
    if (version.rfind("VELNA ", 0) == 0) version.erase(0, strlen("VELNA "));
    id_.version = version;
    recompute_wanted();
    publish_gateway_state();
    std::string list;
    for (const std::string &d : devices_) list += " " + d;
    say("connected to the gateway %s:%d (%s), transceivers:%s", s_.gateway_host.c_str(),
        s_.gateway_port, link_.version().c_str(), list.empty() ? " none" : list.c_str());
    sync_discovery();
    publish_count();
    read_home_state();
    pump();
}

void Bridge::on_gateway_lost(const std::string &why) {
    const long long now = now_ms();
    gateway_retry_.failed(now);
    if (gateway_was_ready_) {
        // The daemon closes a client that has stopped taking its output, and
        // every client when it restarts; either way the bridge connects again.
        say("connection to the gateway lost (%s) after %lu received codes; next try in %lld s",
            why.c_str(), received_, (gateway_retry_.at - now) / 1000);
    } else {
        say("gateway %s:%d not reached (%s); next try in %lld s", s_.gateway_host.c_str(),
            s_.gateway_port, why.c_str(), (gateway_retry_.at - now) / 1000);
    }
    gateway_was_ready_ = false;
    publish_gateway_state();
    probe_reads_state_ = false;
    while (!waiting_.empty()) {
        if (!waiting_.front().state_read)
            answer(waiting_.front().id, false, "gateway connection lost");
        waiting_.pop_front();
    }
}

void Bridge::on_rx(std::string_view pronto) {
    ++received_;
    // The received line does not say which transceiver heard it. With one
    // attached there is no doubt; with several, the first whose receive
    // database entries match the code is taken, and without a match the
    // device stays unknown (null).
    std::string line = std::string(RX_PREFIX) + std::string(pronto);
    // A code the Pronto reader refuses matches nothing; the matching would
    // say so on standard output for every such code.
    bool readable = false;
    {
        std::array<int, PRONTO_STORE> store{};
        float per = 0;
        int count = 0;
        int sum = 0;
        readable = parse_hex(line.c_str() + strlen(RX_PREFIX), &per, store.data(), &count, &sum);
    }
    std::array<char, 267> rbuf{};
    json device = nullptr;
    json name = nullptr;
    auto named = [&rbuf]() {
        std::string n(rbuf.data());
        n.erase(0, strlen("QSIRNCODE "));
        if (!n.empty() && n.back() == '\r') n.pop_back();
        return n;
    };
    if (devices_.size() == 1) {
        device = devices_[0];
        if (readable && find_rxcode(devices_[0].c_str(), line.c_str(), rbuf.data()) == 1)
            name = named();
    } else {
        for (const std::string &d : devices_) {
            if (readable && find_rxcode(d.c_str(), line.c_str(), rbuf.data()) == 1) {
                device = d;
                name = named();
                break;
            }
        }
    }
    const Received got = read_received(pronto);
    json rx = {{"device", device}, {"pronto", std::string(pronto)}, {"name", name}};
    add_protocol(got.code, rx);
    Held h{now_ms(), {}};
    h.msgs.emplace_back(id_.base + "/rx", dump_json(rx));
    if (device.is_string()) {
        const json ev = {{"event_type", name.is_string() ? name : json("unknown")},
                         {"code_name", name}};
        h.msgs.emplace_back(id_.base + "/event/" + device.get<std::string>(), dump_json(ev));
    }
    if (got.ok) {
        const std::string signal = receiver_json(got);
        if (device.is_string())
            h.msgs.emplace_back(receiver_topic(id_, device.get<std::string>()), signal);
        h.msgs.emplace_back(receiver_topic(id_, ALL_DEVICES), signal);
    }
    if (broker_up_) {
        for (const auto &[topic, payload] : h.msgs) publish(topic, payload, false);
        return;
    }
    if (held_.size() >= MAX_HELD) {
        held_.pop_front();
        ++dropped_;
    }
    held_.push_back(std::move(h));
}

void Bridge::answer(const json &id, bool ok, const std::string &error) {
    publish(id_.base + "/send/result", result_json(id, ok, error), false);
}

void Bridge::on_command(std::string_view payload) {
    SendCommand cmd;
    std::string err;
    if (!parse_send_command(payload, cmd, err)) {
        answer(cmd.id, false, err);
        return;
    }
    if (!link_.ready()) {
        answer(cmd.id, false, "gateway unreachable");
        return;
    }
    std::string line;
    if (!build_native_line(cmd, devices_, line, err)) {
        answer(cmd.id, false, err);
        return;
    }
    queue(cmd.id, {line});
}

// An infrared emitter's command, for one transceiver or for all. Its
// result goes to the send result topic as a button's does; a refusal is
// logged as well, since Home Assistant reads neither.
void Bridge::on_ir_command(const std::string &target, std::string_view payload) {
    std::string device;
    if (target != ALL_DEVICES) {
        for (const std::string &d : devices_)
            if (strcasecmp(d.c_str(), target.c_str()) == 0) device = d;
    }
    IrCommand cmd;
    std::string err;
    std::vector<std::string> lines;
    if (target != ALL_DEVICES && device.empty()) {
        err = "device " + target + " is not attached";
    } else if (!link_.ready()) {
        err = "gateway unreachable";
    } else if (device.size() > 0 && device.size() != DEVICE_ID_LEN) {
        err = "device " + device + " cannot be addressed (not 8 characters)";
    } else if (parse_ir_command(payload, cmd, err) && ir_native_lines(cmd, device, lines, err)) {
        queue(nullptr, std::move(lines));
        return;
    }
    say("infrared command for %s refused: %s", target.c_str(), err.c_str());
    answer(nullptr, false, err);
}

void Bridge::queue(const json &id, std::vector<std::string> lines) {
    if (waiting_.size() >= MAX_WAITING) {
        answer(id, false, "too many commands waiting for the gateway");
        return;
    }
    waiting_.push_back({id, std::move(lines), 0});
    pump();
}

void Bridge::pump() {
    if (waiting_.empty() || !link_.ready() || link_.waiting()) return;
    const Waiting &w = waiting_.front();
    const std::string &line = w.lines[w.next];
    if (w.home ? link_.send_home(line) : link_.send_command(line)) {
        sent_at_ = now_ms();
        probing_ = false;
        probe_reads_state_ = false;
        wait_limit_ms_ = w.home ? home_limit_ms_ : ACK_LIMIT_MS;
    }
}

void Bridge::on_ack() {
    if (waiting_.empty()) return;
    Waiting &w = waiting_.front();
    if (++w.next < w.lines.size()) {
        pump();
        return;
    }
    answer(w.id, true, "");
    waiting_.pop_front();
    pump();
}

void Bridge::publish_gateway_state() {
    publish(gateway_topic(id_), link_.ready() ? "online" : "offline", true);
}

// ---- the home ----------------------------------------------------------------------

// A message on one of the home's command topics; false for any other topic.
bool Bridge::on_home_message(const std::string &topic, std::string_view payload) {
    if (topic == activity_set_topic(id_)) {
        on_home_command(HomeVerb::ACTIVITY, "", payload);
        return true;
    }
    if (topic == resync_topic(id_)) {
        on_home_command(HomeVerb::RESYNC, "", payload);
        return true;
    }
    const std::string tail = "/press";
    for (const auto &[verb, head] : {std::pair{HomeVerb::PRESS, id_.base + "/device/"},
                                     std::pair{HomeVerb::GROUP, id_.base + "/group/"}}) {
        if (topic.size() > head.size() + tail.size() && topic.rfind(head, 0) == 0 &&
            topic.compare(topic.size() - tail.size(), tail.size(), tail) == 0) {
            on_home_command(
                verb, topic.substr(head.size(), topic.size() - head.size() - tail.size()), payload);
            return true;
        }
    }
    return false;
}

// Home Assistant reads no result, so a refusal is logged as well.
void Bridge::on_home_command(HomeVerb verb, const std::string &target, std::string_view payload) {
    std::string line;
    std::string err;
    if (build_home_line(verb, target, payload, line, err)) {
        if (!link_.ready()) {
            err = "gateway unreachable";
        } else if (waiting_.size() >= MAX_WAITING) {
            err = "too many commands waiting for the gateway";
        } else {
            waiting_.push_back({nullptr, {line}, 0, true, false});
            pump();
            return;
        }
    }
    say("home command refused: %s", err.c_str());
    answer(nullptr, false, err);
}

// A home command's final line. Its result goes out, and the state is read
// again: the command changed it, or says it did not.
void Bridge::on_home_end(std::string_view final_line, const std::vector<std::string> &body) {
    const bool done = final_line == "DONE";
    if (probe_reads_state_) {
        probe_reads_state_ = false;
        probing_ = false;
        if (done) take_home_state(body);
        pump();
        return;
    }
    if (waiting_.empty()) return;
    const Waiting w = std::move(waiting_.front());
    waiting_.pop_front();
    if (w.state_read) {
        if (done) {
            take_home_state(body);
        } else {
            say("the home's state was not read: %.*s", static_cast<int>(final_line.size()),
                final_line.data());
        }
    } else {
        std::string why;
        if (!done) {
            why = std::string(final_line.substr(strlen("ERR ")));
            say("%s: %s", w.lines[0].c_str(), why.c_str());
        }
        answer(w.id, done, why);
        read_home_state();
    }
    pump();
}

// Queues a read of the state, unless one is waiting already. Without a home
// there is no state to show, and what the broker keeps of one is cleared.
void Bridge::read_home_state() {
    if (!has_home()) {
        take_home_state({});
        return;
    }
    // One that is written already may have been answered before the change.
    for (size_t k = 0; k < waiting_.size(); ++k)
        if (waiting_[k].state_read && (k > 0 || !link_.waiting())) return;
    if (waiting_.size() >= MAX_WAITING) return;
    waiting_.push_back({nullptr, {HOME_STATE_LINE}, 0, true, true});
    pump();
}

void Bridge::take_home_state(const std::vector<std::string> &body) {
    state_read_at_ = now_ms();
    state_wanted_ =
        has_home() ? home_state_messages(id_, body) : std::map<std::string, std::string>{};
    state_known_ = true;
    sync_home_state();
}

// Publishes what differs from what the broker holds, and clears what is no
// longer there (a device removed from the home). Nothing happens before the
// gateway has said where things stand: the broker keeps the last state.
void Bridge::sync_home_state() {
    if (!broker_up_ || !state_known_) return;
    for (auto it = state_published_.begin(); it != state_published_.end();) {
        if (state_wanted_.count(it->first)) {
            ++it;
            continue;
        }
        publish(it->first, "", true);
        it = state_published_.erase(it);
    }
    for (const auto &[topic, payload] : state_wanted_) {
        auto p = state_published_.find(topic);
        if (p != state_published_.end() && p->second == payload) continue;
        if (publish(topic, payload, true)) state_published_[topic] = payload;
    }
}

// A retained state handed back by the broker after a connection.
void Bridge::on_retained_state(const std::string &topic, std::string_view payload) {
    const std::string tail = "/state";
    if (topic != activity_topic(id_) &&
        (topic.size() < tail.size() ||
         topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0))
        return;
    if (payload.empty()) {
        state_published_.erase(topic);
        return;
    }
    state_published_[topic] = std::string(payload);
    if (state_known_) sync_home_state();
}

// ---- discovery ---------------------------------------------------------------------

void Bridge::look_at_files(long long now, bool force) {
    if (!force && now < next_look_) return;
    next_look_ = now + FILE_LOOK_MS;
    bool changed = force;
    for (CodeFileWatch &w : watches_) changed = codedb_file_changed(&w) || changed;
    const bool home_changed = codedb_file_changed(&home_watch_) || force;
    if (!changed && !home_changed) return;
    if (changed) {
        lib_ = read_library(SRCDEFS_PATH, SINKDEFS_PATH, RXCODES_PATH);
        for (const std::string &why : lib_.skipped) say("no button for %s", why.c_str());
    }
    if (home_changed) {
        std::string why;
        if (read_home(HOME_PATH, &home_, why)) {
            home_limit_ms_ = home_wait_limit_ms(home_, ACK_LIMIT_MS);
        } else {
            say("%s; the home read before stays in force", why.c_str());
        }
        read_home_state();
    }
    recompute_wanted();
    sync_discovery();
}

void Bridge::recompute_wanted() {
    wanted_ = discovery_configs(id_, lib_, devices_, home_);
}

// Publishes what differs from what the broker holds: the removals at once
// (they are few), the wanted configs through pump_discovery. Nothing is
// published before the gateway has answered once: the configs name its
// transceivers and version, and a gateway that is down for a while must
// not lose the entities the broker keeps from before.
void Bridge::sync_discovery() {
    if (!broker_up_ || !devices_known_) return;
    sync_pending_ = true;
    sync_from_.clear();
    for (auto it = published_.begin(); it != published_.end();) {
        if (wanted_.count(it->first)) {
            ++it;
            continue;
        }
        publish(it->first, "", true);  // an empty retained config removes the entity
        it = published_.erase(it);
    }
    pump_discovery();
}

// The next wanted configs that differ from what the broker holds, while
// fewer than MAX_CONFIGS_IN_FLIGHT are unacknowledged.
void Bridge::pump_discovery() {
    if (!broker_up_ || !sync_pending_ || !devices_known_) return;
    auto it = wanted_.lower_bound(sync_from_);
    for (; it != wanted_.end() && config_mids_.size() < MAX_CONFIGS_IN_FLIGHT; ++it) {
        auto p = published_.find(it->first);
        if (p != published_.end() && p->second == it->second) continue;
        int mid = 0;
        if (!publish(it->first, it->second, true, &mid)) return;
        config_mids_.insert(mid);
        published_[it->first] = it->second;
    }
    if (it == wanted_.end()) {
        sync_pending_ = false;
    } else {
        sync_from_ = it->first;
    }
}

void Bridge::publish_count() {
    publish(id_.base + "/transceivers", std::to_string(devices_.size()), true);
}

// Starts what is due: connection attempts, the ends of connections that did
// not come up or of commands not answered, the look at the code files.
void Bridge::step_timers(long long now) {
    if (!broker_up_ && !broker_trying_ && now >= broker_retry_.at) broker_attempt(now);
    if (broker_trying_ && now - broker_since_ > CONNECT_LIMIT_MS)
        broker_lost("no answer to the connection", now);
    const GatewayLink::State st = link_.state();
    if (st == GatewayLink::DOWN && now >= gateway_retry_.at) gateway_attempt(now);
    if ((st == GatewayLink::CONNECTING || st == GatewayLink::STATUS) &&
        now - gateway_since_ > CONNECT_LIMIT_MS) {
        link_.close_fd();
        on_gateway_lost("no answer to the status query");
    }
    if (link_.ready() && !link_.waiting()) {
        pump();  // a command that waited behind a probe
        // With a home, the probe reads its state: a control system may have
        // started an activity through another door. It is read at that pace
        // even while received codes keep the link busy.
        const bool due =
            now - heard_at_ > PROBE_IDLE_MS || (has_home() && now - state_read_at_ > PROBE_IDLE_MS);
        if (!link_.waiting() && due &&
            (has_home() ? link_.send_home(HOME_STATE_LINE) : link_.send_probe())) {
            sent_at_ = now;
            probing_ = true;
            probe_reads_state_ = has_home();
            state_read_at_ = now;
        }
    }
    if (link_.waiting() && now - sent_at_ > (probing_ ? PROBE_LIMIT_MS : wait_limit_ms_)) {
        link_.close_fd();
        on_gateway_lost(probing_ ? "no answer to a probe" : "no answer to a command");
    }
    look_at_files(now, false);
}

// One wait for the two sockets, at most until the next timer; then serves
// them. Returns false when poll itself fails.
bool Bridge::wait_and_serve(long long now) {
    std::array<pollfd, 2> fds{};
    int n = 0;
    const int msock = broker_open() ? mosquitto_socket(m_) : -1;
    int mi = -1;
    int gi = -1;
    if (msock >= 0) {
        fds[n] = {msock, static_cast<short>(POLLIN | (mosquitto_want_write(m_) ? POLLOUT : 0)), 0};
        mi = n++;
    }
    if (link_.fd() >= 0) {
        fds[n] = {link_.fd(), link_.poll_events(), 0};
        gi = n++;
    }
    long long wait = next_look_ - now;
    if (!broker_open()) wait = std::min(wait, broker_retry_.at - now);
    if (link_.state() == GatewayLink::DOWN) wait = std::min(wait, gateway_retry_.at - now);
    wait = std::clamp(wait, 0LL, MAX_WAIT_MS);
    const int rc = poll(fds.data(), static_cast<nfds_t>(n), static_cast<int>(wait));
    if (rc < 0) {
        if (errno == EINTR) return true;
        say("poll: %s", strerror(errno));
        return false;
    }
    now = now_ms();
    if (mi >= 0 && fds[mi].revents) serve_broker(fds[mi].revents, now);
    // The broker's handlers may have closed and reopened the link.
    if (gi >= 0 && fds[gi].revents && link_.fd() == fds[gi].fd) {
        if (fds[gi].revents & POLLIN) heard_at_ = now;
        link_.serve(fds[gi].revents);
    }
    return true;
}

// The broker's keep-alive and retries, and what the pass published.
void Bridge::finish_pass(long long now) {
    if (!broker_open()) return;
    const int mrc = mosquitto_loop_misc(m_);
    if (mrc != MOSQ_ERR_SUCCESS && mrc != MOSQ_ERR_NO_CONN) {
        broker_lost(mosquitto_strerror(mrc), now);
        return;
    }
    if (!mosquitto_want_write(m_)) return;
    const int wrc = mosquitto_loop_write(m_, 1);
    if (!loop_ok(wrc))
        broker_lost(wrc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(wrc), now);
}

void Bridge::say_goodbye() {
    say("stopping");
    if (broker_up_) {
        // A clean disconnection sends no last will, so offline is said here.
        publish(id_.base + "/status", "offline", true);
        (void)mosquitto_disconnect(m_);
        for (int k = 0; k < 20 && mosquitto_want_write(m_); ++k)
            if (mosquitto_loop_write(m_, 1) != MOSQ_ERR_SUCCESS) break;
    }
    link_.close_fd();
}

int Bridge::run() {
    if (!make_client()) return 1;
    look_at_files(now_ms(), true);
    while (!g_stop) {
        step_timers(now_ms());
        if (!wait_and_serve(now_ms())) return 1;
        finish_pass(now_ms());
    }
    say_goodbye();
    return 0;
}

}  // namespace

int run_bridge(const Settings &s, const Identity &id) {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // poll is interrupted, so the loop sees the request at once
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    (void)signal(SIGPIPE, SIG_IGN);
    mosquitto_lib_init();
    int status = 0;
    {
        Bridge b(s, id);
        status = b.run();
    }
    mosquitto_lib_cleanup();
    return status;
}

}  // namespace vmqtt
