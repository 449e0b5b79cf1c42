// The typed IR code: what every text format is read into and written from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Durations are microseconds, alternating mark (carrier on) and space (off),
// starting with a mark; each sequence has an even count. The intro is sent
// once, the repeat sequence for as long as the key is held (at least once when
// the intro is empty).
struct ir_code_t {
    int freq_hz = 0;  // carrier frequency; 0 when unmodulated
    std::vector<int> intro;
    std::vector<int> repeat;
    std::string protocol;  // empty when not known
    // Protocol parameters, -1 where the protocol has none.
    int d = -1;
    int s = -1;
    int f = -1;
    int t = -1;
};

// Longest duration a Pronto word or a sendir count can carry is 65535 carrier
// periods; the model keeps durations in 1 .. IR_DURATION_MAX microseconds.
constexpr int IR_DURATION_MAX = 10000000;
constexpr int IR_FREQ_MIN = 1000;     // below this no carrier is meant
constexpr int IR_FREQ_MAX = 1000000;  // the Pronto clock's practical top
constexpr int IR_SEQUENCE_MAX = 2048;

// Pronto's clock: one unit of the frequency word is 0.241246 microseconds.
constexpr double PRONTO_CLOCK_US = 0.241246;

// Reads learned Pronto text (format word 0000): header of four words, the
// once and repeat burst pairs, nothing after them. Returns 0 with *out filled,
// -1 with a one-line reason in *err.
int ir_from_pronto(std::string_view text, ir_code_t *out, std::string *err);
// Writes learned Pronto text: four-digit upper-case hex words separated by
// single blanks. An unmodulated code is written at the Pronto default carrier.
std::string ir_to_pronto(const ir_code_t &code);

// Reads an iTach line "sendir,<module>:<port>,<id>,<freq>,<repeat>,<offset>,
// <on>,<off>,..." (counts of carrier periods). The durations from the offset
// (1-based) on are the repeat sequence, those before it the intro.
int ir_from_sendir(std::string_view line, ir_code_t *out, std::string *err);
// Writes a sendir line for module 1, port 1, with the given id and repeat.
std::string ir_to_sendir(const ir_code_t &code, int id = 1, int repeat = 1);
