// The native command language: one line per command, beginning with Q, from
// native clients, the web client and the cloud agent. Every reply is queued
// for the peer whose line it answers (its connection record), and a command's
// replies leave in one write so clients never see them torn.
#include "protocol/native.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cloud/account.h"
#include "codes/codedb.h"
#include "core/gateway.h"
#include "core/log.h"
#include "device/device.h"
#include "device/homerun.h"
#include "device/transmit.h"
#include "netaction/launcher.h"
#include "protocol/reply.h"

namespace {

// Position of the first character after "QSIRPULSE " and after the command
// word of the name command plus its blank: the wire format fixes both.
constexpr int PULSE_TEXT_POS = 10;
constexpr int NAME_TEXT_POS = 10;
// A SIRPULSE line or transmit line of this length or less holds no code.
constexpr int PULSE_MIN_LEN = 20;
constexpr int HID_MIN_LEN = 14;
constexpr int NAME_MIN_LEN = 12;
constexpr int CODE_DIGITS = 3;
constexpr int OPTIONS_POS = 12;  // options of a code-number line ("ID=... R=..")
constexpr int DEVID_MAX = 8;
constexpr int CODE_FIELD_MAX = 999;  // what fits "%03d"

// Hands a Pronto text (the part after "QSIRPULSE ") to the transmit engine
// unless it repeats the last code of this burst. It is remembered in both
// cases, so a third copy in the burst is dropped as well.
void send_pronto(const peer_t &p, const char *cand, int n) {
    if (ircode_is_repeat(p, cand, n))
        log_info("Queued command ignored %d", p.queued);
    else
        run_ircode(cand, n);
    ircode_remember(p, cand, n);
}

// ---- Command handlers ------------------------------------------------------

void cmd_statver(const char *buf, int len, peer_t &p) {
    echoack(buf, len, p);
    send_fmt(p, "%s\r", vers_string);
    write_status(&p);
}

void cmd_updatefw(const char *buf, int len, peer_t &p) {
    echoack(buf, len, p);
    run_updatefw(&p);
}

void cmd_capnext(const char *buf, int len, peer_t &p) {
    echoack(buf, len, p);
    webcapture_arm();
}

void cmd_restart(const char *buf, int len, peer_t &p) {
    echoack(buf, len, p);
    gw_request_restart();
}

// The account scripts run to their end before anything is written: the
// client takes the echo as the sign that the operation has finished.
template <int kind>
void cmd_account(const char *buf, int len, peer_t &p) {
    char echo[REPLY_BUF];
    const int n = std::clamp(len, 0, REPLY_BUF - 4);  // the line and "\rOK\r"
    memcpy(echo, buf, static_cast<size_t>(n));
    static constexpr char kAck[] = "\rOK\r";
    std::copy_n(kAck, sizeof kAck - 1, echo + n);
    account_request(kind, &p, echo, n + static_cast<int>(sizeof kAck - 1));
}

void cmd_statzk(const char *buf, int len, peer_t &p) {
    echoack(buf, len, p);
    // Clients read two numbers; the first is fixed at 1.
    send_fmt(p, "%d %d\r", 1, fb_pid > 0 ? 1 : 0);
}

void cmd_sirpulse(const char *buf, int len, peer_t &p) {
    // Clients match this fixed acknowledgement, not an echo of their line.
    send_literal(p, "QSIRPULSE\rOK\r");
    if (len > PULSE_MIN_LEN) send_pronto(p, buf + PULSE_TEXT_POS, len - PULSE_TEXT_POS);
}

void cmd_hidcode(const char *buf, int len, peer_t &p) {
    echoack(buf, len, p);
    if (len > HID_MIN_LEN) sendhid(getdec(buf + 8, 1), getdec(buf + 9, 3), getdec(buf + 12, 3));
}

void cmd_sirstart(const char *, int, peer_t &p) {
    send_literal(p, "QSIRSTART\rNAK\r");
}

void cmd_sirstop(const char *, int, peer_t &p) {
    send_literal(p, "QSIRSTOP\rNAK\r");
}

void cmd_ircode(const char *buf, int len, peer_t &p) {
    echoack(buf, len, p);
    ircode_cmd(buf, len, p, 8);
}

void cmd_ircoden(const char *buf, int len, peer_t &p) {
    echoack(buf, len, p);
    ircoden_cmd(buf, len, p, 9);
}

// The home's commands take the rest of the line after their word and its
// blank: names with blanks ("Watch TV"), and "/" between a device and its
// button.
template <void (*run)(const peer_t *, std::string_view)>
void cmd_home(const char *buf, int len, peer_t &p) {
    echoack(buf, len, p);
    const std::string_view line(buf, static_cast<size_t>(std::max(len, 0)));
    const size_t blank = line.find(' ');
    run(&p, blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1));
}

void home_state(const peer_t *p, std::string_view) {
    homerun_state(p);
}

using native_handler_t = void (*)(const char *buf, int len, peer_t &peer);

struct native_command {
    std::string_view word;  // after the Q, matched over its own length only
    native_handler_t handler;
};

// The command set, looked up in this order; the first word that matches
// decides, so a longer line ("QSTATVERX") still selects its command.
// Adding a command is adding its row: the table counts itself.
constexpr auto kNativeCommands = std::to_array<native_command>({
    {"STATVER", cmd_statver},                   // version, then each transceiver's status
    {"UPDATEFW", cmd_updatefw},                 // flash every transceiver, then restart
    {"CAPNEXT", cmd_capnext},                   // arm the web capture of received IR
    {"RESTART", cmd_restart},                   // end this life after the current pass
    {"ZKCREATE", cmd_account<ACCOUNT_CREATE>},  // account scripts: "%d\r" result
    {"ZKEMAIL", cmd_account<ACCOUNT_EMAIL>},
    {"ZKRESET", cmd_account<ACCOUNT_RESET>},
    {"ZKCHECK", cmd_account<ACCOUNT_CHECK>},
    {"STATZK", cmd_statzk},      // "1 <agent running>"
    {"SIRPULSE", cmd_sirpulse},  // Pronto hex from position 10
    {"HIDCODE", cmd_hidcode},    // three numbers at 8, 9..11, 12..14
    {"SIRSTART", cmd_sirstart},  // learning is not offered
    {"SIRSTOP", cmd_sirstop},
    {"DIRCODE", cmd_ircode},    // code number at 8..10, options from 12
    {"SIRCODE", cmd_ircode},    // the same lookup: S or D makes no difference
    {"SIRNCODE", cmd_ircoden},  // code by name, with up to two options
    // The home (device/homerun.h): each ends with "DONE\r" or "ERR <why>\r".
    {"HOMEPRESS", cmd_home<homerun_press>},        // <device>/<button>
    {"HOMEGROUP", cmd_home<homerun_group_press>},  // <group>/<button>
    {"HOMEACTIVITY", cmd_home<homerun_activity>},  // <activity> or Off
    {"HOMESYNC", cmd_home<homerun_resync>},        // <activity>, Off, <device>/on|off[/<input>]
    {"HOMESTATE", cmd_home<home_state>},           // ACTIVITY and DEVICE lines
});

}  // namespace

// ---- The memory of the last IR code -------------------------------------------

int ircode_is_repeat(const peer_t &peer, const char *cand, int n) {
    if (peer.queued <= 0 || !peer.last_code || n < 0 || n >= LASTIRCODE_SIZE) return 0;
    // N bytes, not a string: a candidate may hold a NUL, and the stored copy
    // then holds the same bytes. A stored text shorter than a NUL-free
    // candidate never matches, as its terminator differs; a longer one that
    // begins with the candidate does.
    return memcmp(peer.last_code, cand, static_cast<size_t>(n)) == 0 ? 1 : 0;
}

void ircode_remember(const peer_t &peer, const char *cand, int n) {
    if (!peer.last_code) return;
    n = std::clamp(n, 0, LASTIRCODE_SIZE - 1);
    memcpy(peer.last_code, cand, static_cast<size_t>(n));
    peer.last_code[n] = '\0';
}

// ---- Text helpers --------------------------------------------------------------

int getdec(const char *buf, int len) {
    // Not validated on purpose: a non-digit adds its code minus '0' at its
    // weight. Bytes count as unsigned so the board and a PC agree. Unsigned
    // arithmetic keeps an absurd length from overflowing into undefined
    // behaviour.
    unsigned acc = 0;
    unsigned weight = 1;
    for (int k = 1; k <= len; ++k) {
        int digit = static_cast<unsigned char>(buf[len - k]) - '0';
        acc += static_cast<unsigned>(digit) * weight;
        weight *= 10;
    }
    return static_cast<int>(acc);
}

int strpos(const char *haystack, const char *needle, int nth) {
    if (nth <= 0) return 0;
    if (needle[0] == '\0') {
        // An empty needle occurs at every position up to the terminator;
        // searching on from the terminator would leave the string.
        int pos = nth - 1;
        return pos <= static_cast<int>(strlen(haystack)) ? pos : -1;
    }
    const char *p = haystack;
    for (int found = 1;; ++found) {
        const char *hit = strstr(p, needle);
        if (!hit) return -1;
        if (found == nth) return static_cast<int>(hit - haystack);
        p = hit + 1;  // occurrences may overlap
    }
}

// ---- Replies and dispatch ------------------------------------------------------

void echoack(const char *process_buf, int process_len, const peer_t &peer) {
    static constexpr char kAck[] = "\rOK\r";
    constexpr int ack_len = static_cast<int>(sizeof kAck - 1);
    char out[REPLY_BUF];
    if (process_len < 0) process_len = 0;
    if (process_len + ack_len <= static_cast<int>(sizeof out)) {
        memcpy(out, process_buf, static_cast<size_t>(process_len));
        memcpy(out + process_len, kAck, ack_len);
        client_write(peer, out, static_cast<size_t>(process_len) + ack_len);
    } else {
        client_write(peer, process_buf, static_cast<size_t>(process_len));
        client_write(peer, kAck, static_cast<size_t>(ack_len));
    }
}

int native_command_match(const char *process_buf, int process_len) {
    if (!process_buf || process_len < 1 || process_buf[0] != 'Q') return 0;
    const char *word = process_buf + 1;
    const size_t avail = static_cast<size_t>(process_len - 1);
    for (const native_command &c : kNativeCommands)
        if (avail >= c.word.size() && memcmp(word, c.word.data(), c.word.size()) == 0) return 1;
    return 0;
}

int process_uartstr(const char *process_buf, int process_len, peer_t &peer) {
    if (!process_buf || process_len < 1 || process_buf[0] != 'Q') return 0;
    const char *word = process_buf + 1;
    const size_t avail = static_cast<size_t>(process_len - 1);
    for (const native_command &c : kNativeCommands) {
        if (avail >= c.word.size() && memcmp(word, c.word.data(), c.word.size()) == 0) {
            c.handler(process_buf, process_len, peer);
            return 1;
        }
    }
    return 0;
}

// ---- Code-number command --------------------------------------------------------

int build_txline(const char *line, int len, const char *data, int data_len, char *out,
                 int out_size) {
    // Without options the transmit engine still needs a repeat prefix to
    // tell the Pronto text apart from the device id form.
    const bool has_opts = len > OPTIONS_POS;
    const char *opts = has_opts ? line + OPTIONS_POS : "R=01";
    const int opts_len = has_opts ? len - OPTIONS_POS : 4;
    int n = snprintf(out, static_cast<size_t>(out_size), "QSIRPULSE %.*s %.*s\r", opts_len, opts,
                     std::max(data_len, 0), data);
    if (n < 0 || n >= out_size) return -1;
    return n;
}

void ircode_cmd(const char *process_buf, int process_len, const peer_t &peer, int outp_start) {
    // The echo has already told the client everything: only its burst count
    // matters here.
    // A line that ends before the third digit has no code number: reading on
    // would take the carriage return or whatever follows the line.
    if (outp_start < 0 || process_len < outp_start + CODE_DIGITS) return;
    const int code = getdec(process_buf + outp_start, CODE_DIGITS);

    // The device id is searched in a terminated copy so the search cannot
    // run past the line.
    char line[REPLY_BUF];
    const int copy_len = std::min(process_len, static_cast<int>(sizeof line) - 1);
    memcpy(line, process_buf, static_cast<size_t>(copy_len));
    line[copy_len] = '\0';
    const char *mark = strstr(line, "ID=");
    if (!mark) mark = strstr(line, "id=");
    char devid[DEVID_MAX + 1] = {};
    if (mark) {
        const char *id = mark + 3;
        size_t id_len = strnlen(id, DEVID_MAX);
        memcpy(devid, id, id_len);
    }

    char data[CODEDB_DATA_MAX + 1] = {};
    int type = 0;
    int data_len = gethexcode(devid, code, &type, data);
    data[CODEDB_DATA_MAX] = '\0';
    data_len = std::clamp(data_len, 0, CODEDB_DATA_MAX);
    log_info("DB code %d for dev %s is type %d length %d", code, devid, type, data_len);

    if (type == 2) {
        // A network action: it is not IR, so it is neither sent nor
        // remembered for the repeat test.
        exec_eth(data, data_len);
        return;
    }

    char tx[REPLY_BUF];
    const int tx_len = build_txline(process_buf, process_len, data, data_len, tx, sizeof tx);
    if (tx_len < 0) {
        log_error("Transmit line for code %d does not fit", code);
        return;
    }
    if (tx_len > PULSE_MIN_LEN) send_pronto(peer, tx + PULSE_TEXT_POS, tx_len - PULSE_TEXT_POS);
}

// ---- Name command ---------------------------------------------------------------

int name_words(const char *line, int len, std::string_view words[3]) {
    auto is_blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    int count = 0;
    int i = NAME_TEXT_POS;
    // A NUL byte ends the text as it would end a C string.
    while (count < 3 && i < len && line[i] != '\0') {
        if (is_blank(line[i])) {
            ++i;
            continue;
        }
        int start = i;
        while (i < len && line[i] != '\0' && !is_blank(line[i])) ++i;
        if (i - start > NAME_WORD_MAX) return -1;
        words[count++] = std::string_view(line + start, static_cast<size_t>(i - start));
    }
    return count;
}

int name_command(int code, const std::string_view *opts, int nopts, char *out, int out_size) {
    const bool sink = code >= SINK_NUMBER_OFFSET;
    const int field = sink ? code - SINK_NUMBER_OFFSET : code;
    // A number of four digits would be read back as its first three and
    // send a different code.
    if (code <= 0 || field > CODE_FIELD_MAX) return -1;
    int n = snprintf(out, static_cast<size_t>(out_size), "%s%03d", sink ? "QDIRCODE" : "QSIRCODE",
                     field);
    if (n < 0 || n >= out_size) return -1;
    for (int k = 0; k < nopts; ++k) {
        int m = snprintf(out + n, static_cast<size_t>(out_size - n), " %.*s",
                         static_cast<int>(opts[k].size()), opts[k].data());
        if (m < 0 || m >= out_size - n) return -1;
        n += m;
    }
    return n;
}

void ircoden_cmd(const char *process_buf, int process_len, const peer_t &peer, int outp_start) {
    (void)outp_start;  // the name command's positions are fixed
    if (process_len < NAME_MIN_LEN) return;
    std::string_view words[3];
    const int count = name_words(process_buf, process_len, words);
    if (count < 0) {
        log_error("Code name or option longer than %d characters", NAME_WORD_MAX);
        return;
    }
    if (count == 0) return;

    char name[NAME_WORD_MAX + 1];
    const std::string_view &w = words[count - 1];
    memcpy(name, w.data(), w.size());
    name[w.size()] = '\0';
    const int code = getcode(name);
    log_info("Code %s maps to %d", name, code);
    if (code <= 0) return;

    char cmd[REPLY_BUF];
    const int cmd_len = name_command(code, words, count - 1, cmd, sizeof cmd);
    if (cmd_len < 0) {
        log_error("Code %s number %d does not fit a code command", name, code);
        return;
    }
    ircode_cmd(cmd, cmd_len, peer, 8);
}
