/*
 * Keeps, by sequence number, the frames the gateway reports on a loopback native connection while
 * a button is learned, and turns chosen ranges of them into presses for analysis. LearnTap owns
 * the socket, a buffer of unfinished input and a bounded deque of kept frames, all under one
 * mutex. Nothing reads in the background, so each public call that reports frames first drains
 * what has arrived. install_learn reads the native port once and builds one shared tap. GET polls
 * go to frames_since and listening; POST actions go to listen, stop, or presses followed by
 * learn_analyse and learn_json.
 */
#include "web/learn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "codes/ircode.h"
#include "codes/irp.h"
#include "core/settings.h"
#include "web/console.h"
#include "web/replies.h"
#include "web/serve.h"

namespace vweb {
namespace {

using nlohmann::json;

// A received line is at most 2594 bytes; anything longer is not one.
constexpr std::size_t PARTIAL_MAX = 8192;
// The words of a Pronto header: a line of these alone carries no pairs.
constexpr int PRONTO_HEADER_WORDS = 4;

// A received line that carries no burst pairs: the header alone. The
// transceiver ends a frame at the bytes 04 00, which are also a space of
// 1024 ticks; a frame whose last space is that long comes as the frame
// without its last pair, then such a line with what was left of it.
bool pairless(std::string_view pronto) {
    // Counts the runs of non-blank characters: "0000 006D 0000 0000" gives 4 words and is
    // pairless, while the same header followed by "0022 0011" gives 6 and is not.
    int words = 0;
    bool in_word = false;
    for (char ch : pronto) {
        const bool white = std::isspace(static_cast<unsigned char>(ch)) != 0;
        if (!white && !in_word) ++words;
        in_word = !white;
    }
    return words <= PRONTO_HEADER_WORDS;
}

// "[[first, last], ...]" into ranges; false for anything else.
bool read_ranges(const json &body, std::vector<std::pair<std::uint64_t, std::uint64_t>> *out) {
    const auto it = body.find("presses");
    // A missing key, a non-array, or more ranges than LEARN_PRESSES_MAX is refused; ranges are
    // appended to out, which is not cleared first.
    if (it == body.end() || !it->is_array() || it->size() > LEARN_PRESSES_MAX) return false;
    for (const json &r : *it) {
        // Each range must be exactly two unsigned integers, so a negative or fractional frame
        // number refuses the whole list.
        if (!r.is_array() || r.size() != 2 || !r[0].is_number_unsigned() ||
            !r[1].is_number_unsigned())
            return false;
        out->emplace_back(r[0].get<std::uint64_t>(), r[1].get<std::uint64_t>());
    }
    return true;
}

void handle_post(LearnTap &tap, const json &body, httplib::Response &res) {
    const auto action = body.find("action");
    // A missing or non-string action becomes empty and ends in the unknown-action reply.
    const std::string what =
        action != body.end() && action->is_string() ? action->get<std::string>() : "";
    std::string err;
    if (what == "listen") {
        if (tap.listen(&err) != 0) {
            send_error(res, 502, "Cannot listen to the gateway: " + err + ".");
            return;
        }
        std::uint64_t last = 0;
        (void)tap.frames_since(UINT64_MAX, &last);
        send_json(res, 200, json{{"listening", true}, {"seq", last}});
    } else if (what == "stop") {
        tap.stop();
        send_json(res, 200, json{{"listening", false}});
    } else if (what == "analyse") {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
        if (!read_ranges(body, &ranges)) {
            send_error(res, 400, "Give the presses as ranges of frame numbers.");
            return;
        }
        std::vector<learn_press_t> presses;
        learn_result_t r;
        if (tap.presses(ranges, &presses, &err) != 0 || learn_analyse(presses, &r, &err) != 0) {
            // Reasons come in lower case, such as "press 2: its frames are no longer kept"; the
            // first letter is raised and a period added to make "Press 2: its frames are no longer
            // kept."
            if (!err.empty())
                err[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(err[0])));
            send_error(res, 400, err + ".");
            return;
        }
        send_json(res, 200, learn_json(r));
    } else {
        send_error(res, 400, "Unknown learning action.");
    }
}

}  // namespace

LearnTap::~LearnTap() {
    std::lock_guard lock(mu_);
    close_locked();
}

// Dropping partial_ keeps half a line from a closed connection from joining the next connection's
// data; kept_ and seq_ are left alone, so numbering goes on across connections.
void LearnTap::close_locked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    partial_.clear();
}

int LearnTap::listen(std::string *err) {
    std::lock_guard lock(mu_);
    // Any earlier connection is closed first, so a second listen reconnects rather than adding a
    // socket.
    close_locked();
    // learn_native_port gives -1 when the settings did not read, and the tap is still built, so
    // listening then ends here.
    if (port_ <= 0) {
        *err = "no native port";
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = std::strerror(errno);
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The connect blocks; only afterwards is the socket made non-blocking, so that recv in
    // drain_locked returns at once when nothing has arrived. On failure fd_ stays -1 from
    // close_locked above.
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 ||
        ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        *err = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    fd_ = fd;
    return 0;
}

void LearnTap::stop() {
    std::lock_guard lock(mu_);
    close_locked();
}

bool LearnTap::listening() {
    std::lock_guard lock(mu_);
    // A peer that closed is only noticed when recv returns 0, so draining first lets this report
    // false once the gateway has gone.
    drain_locked();
    return fd_ >= 0;
}

void LearnTap::drain_locked() {
    char buf[4096];
    while (fd_ >= 0) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // Interrupted reads are retried, and no data pending ends the drain with the connection
        // kept.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // End of stream or any other error closes the connection; the frames kept so far stay.
        if (n <= 0) {
            close_locked();
            break;
        }
        partial_.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        // Lines end at a carriage return; start moves past each one, so after the loop it marks
        // the first byte of an unfinished line.
        for (std::size_t cr; (cr = partial_.find('\r', start)) != std::string::npos;
             start = cr + 1) {
            const std::string_view line(partial_.data() + start, cr - start);
            if (!is_capture_line(line)) continue;  // replies to other native clients' commands
            // When full, the oldest frame goes, so the kept numbers stay consecutive from front to
            // back, which presses relies on to index by number.
            if (kept_.size() == LEARN_KEPT_MAX) kept_.pop_front();
            // The pre-increment numbers the first frame 1, so since = 0 asks for every kept frame.
            kept_.push_back({++seq_, capture_pronto(line)});
        }
        partial_.erase(0, start);
        // A tail still without a carriage return past PARTIAL_MAX bytes is dropped whole.
        if (partial_.size() > PARTIAL_MAX) partial_.clear();
    }
}

std::vector<TapFrame> LearnTap::frames_since(std::uint64_t since, std::uint64_t *last) {
    std::lock_guard lock(mu_);
    drain_locked();
    std::vector<TapFrame> out;
    for (const TapFrame &f : kept_)
        if (f.seq > since) out.push_back(f);
    *last = seq_;
    return out;
}

int LearnTap::presses(const std::vector<std::pair<std::uint64_t, std::uint64_t>> &ranges,
                      std::vector<learn_press_t> *out, std::string *err) {
    std::lock_guard lock(mu_);
    drain_locked();
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        const std::string which = "press " + std::to_string(k + 1);
        const auto [first, last] = ranges[k];
        // last < first is tested first so the unsigned subtraction cannot wrap; a range holds last
        // - first + 1 frames, which must be at most LEARN_FRAMES_MAX.
        if (last < first || last - first >= LEARN_FRAMES_MAX) {
            *err = which + " is not 1 to " + std::to_string(LEARN_FRAMES_MAX) + " frames";
            return -1;
        }
        // Both ends must still be in the deque; with consecutive numbers every frame between them
        // is too.
        if (kept_.empty() || first < kept_.front().seq || last > kept_.back().seq) {
            *err = which + ": its frames are no longer kept";
            return -1;
        }
        learn_press_t press;
        for (std::uint64_t s = first; s <= last; ++s) {
            ir_code_t code;
            // Kept numbers are consecutive, so with the front at 40, frame 42 is at index 2.
            const std::string &text = kept_[static_cast<std::size_t>(s - kept_.front().seq)].pronto;
            if (pairless(text)) {
                // The rest of the frame before it, which was cut short.
                const int cut = static_cast<int>(press.frames.size()) - 1;
                if (cut >= 0 && (press.cut.empty() || press.cut.back() != cut))
                    press.cut.push_back(cut);
                continue;
            }
            if (ir_from_pronto(text, &code, err) != 0 || learn_add_code(&press, code, err) != 0) {
                *err = which + ": " + *err;
                return -1;
            }
        }
        out->push_back(std::move(press));
    }
    return 0;
}

// protocol reads "unknown" and bias_us is null when nothing decoded; toggle is true only for a
// decoded code whose t is not negative.
json learn_json(const learn_result_t &r) {
    auto durations = [](const ir_code_t &c) {
        return json{{"intro", c.intro}, {"repeat", c.repeat}};
    };
    return json{{"score", r.score},
                {"press_scores", r.press_score},
                {"press_decoded", r.press_decoded},
                {"decoded", r.decoded},
                {"protocol", r.decoded ? irp_describe(r.saved) : std::string("unknown")},
                {"toggle_pair", r.toggle_pair},
                {"toggle", r.decoded && r.saved.t >= 0},
                {"carrier_assumed", r.carrier_assumed},
                {"bias_us", r.decoded ? json(r.bias_us) : json(nullptr)},
                {"also", r.also},
                {"odd_presses", r.odd_presses},
                {"notes", r.notes},
                {"freq_hz", r.saved.freq_hz},
                {"saved", ir_to_pronto(r.saved)},
                {"captured", ir_to_pronto(r.captured)},
                {"saved_us", durations(r.saved)},
                {"captured_us", durations(r.captured)}};
}

int learn_native_port(std::string *err) {
    // The gateway's reader fills its one settings record: read it into a
    // copy, and leave the record as the console had it.
    const gw_settings_t keep = gw_settings;
    char why[256];
    int port = -1;
    if (settings_load(why, sizeof why) == 0)
        port = gw_settings.native_port;
    else
        *err = why;
    gw_settings = keep;
    return port;
}

void install_learn(ConsoleServer &server) {
    std::string err;
    const int port = learn_native_port(&err);
    if (port < 0) (void)std::fprintf(stderr, "velna_web: learning is off: %s\n", err.c_str());
    auto tap = std::make_shared<LearnTap>(port);
    server.Get("/api/learn", [tap](const httplib::Request &req, httplib::Response &res) {
        std::uint64_t since = 0;
        const std::string s = req.get_param_value("since");
        // Only digits, at most 19 of them, are parsed: 9999999999999999999 still fits in 64 bits,
        // so stoull cannot throw; any other value leaves since at 0 and every kept frame is
        // returned.
        if (!s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string::npos)
            since = std::stoull(s);
        std::uint64_t last = 0;
        json frames = json::array();
        for (const TapFrame &f : tap->frames_since(since, &last))
            frames.push_back(json{{"seq", f.seq}, {"pronto", f.pronto}});
        send_json(res, 200,
                  json{{"listening", tap->listening()}, {"seq", last}, {"frames", frames}});
    });
    // Both handlers hold the same shared tap, which lives as long as the routes.
    server.Post("/api/learn", [tap](const httplib::Request &, httplib::Response &res,
                                    const httplib::ContentReader &reader) {
        json body;
        // A body read_body refuses ends the request here without reaching the tap.
        if (!read_body(reader, res, body)) return;
        handle_post(*tap, body, res);
    });
}

}  // namespace vweb
