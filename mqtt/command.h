// The commands of <base>/send: JSON objects read at the edge into one typed
// command, checked against the code files and the attached transceivers, and
// written as one native line. Results go back as JSON.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vmqtt {

// Longest command payload read; longer ones get an error result unread.
constexpr size_t MAX_COMMAND_PAYLOAD = 4096;
// Longest correlation id given back (a string's length in bytes).
constexpr size_t MAX_ID_TEXT = 128;
// A transceiver's identifier as the daemon's ID= option takes it.
constexpr size_t DEVICE_ID_LEN = 8;
constexpr int MIN_REPEAT = 1;
constexpr int MAX_REPEAT = 4;
constexpr int MAX_CODE_NUMBER = 999;  // the native commands carry three digits
constexpr size_t MAX_PROTOCOL_NAME = 32;

struct SendCommand {
    enum Kind { NUMBER, NAME, PRONTO, PROTOCOL };
    nlohmann::json id;   // null: none given
    std::string device;  // empty: every transceiver
    Kind kind = NUMBER;
    int number = 0;
    std::string name;
    std::string pronto;
    std::string protocol;
    std::array<int, 4> params{-1, -1, -1, -1};  // D, S, F, T of a protocol; -1: not given
    int repeat = 0;                             // 0: not given
};

// Reads a payload. Returns false with a message for the result in err for
// anything but one well-formed command; id is filled as soon as it is known,
// so that even a refused command's result carries it.
bool parse_send_command(std::string_view payload, SendCommand &cmd, std::string &err);

// The native line (without its carriage return) that carries out cmd, after
// checking it against the attached transceivers and the code files (through
// codes/). Returns false with a message in err.
bool build_native_line(const SendCommand &cmd, const std::vector<std::string> &devices,
                       std::string &line, std::string &err);

// {"id": ..., "ok": true} or {"id": ..., "ok": false, "error": "..."}; without
// an id the field is left out.
std::string result_json(const nlohmann::json &id, bool ok, const std::string &error);

// JSON text of a value; invalid UTF-8 in strings is replaced, never thrown.
std::string dump_json(const nlohmann::json &j);

}  // namespace vmqtt
