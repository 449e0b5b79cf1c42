// `.ir` signal files: a header, then one record per signal, each either a
// protocol with its address and command ("type: parsed") or microsecond
// durations ("type: raw").
//
//   Filetype: IR signals file
//   Version: 1
//   #
//   name: Power
//   type: parsed
//   protocol: NEC
//   address: 07 00 00 00
//   command: 02 00 00 00
//
// Address and command are four bytes, least significant first. Each of the
// file's protocols is one of ours with the address and command spread over
// D, S and F (the table below); the conversion both ways is exact, so a
// parsed record reads back as the same record.
#include <cstdint>
#include <cstdio>

#include "codes/formats.h"
#include "codes/irp.h"

namespace {

constexpr uint32_t KASEIKYO_PANASONIC = 0x2002;  // the maker code of our Panasonic protocol
constexpr const char *DUTY_WRITTEN = "0.330000";

// One of the file's protocols: its name, the widths of its address and
// command, and the protocol that renders it.
struct ir_proto_t {
    const char *name;
    int addr_bits;
    int cmd_bits;
    const char *irp;
};

// NEC: D = address, S = ~D. NECext: D and S the address bytes, F the 16-bit
// command. RC5X: RC5 with the command's seventh bit set (F = command + 64).
// SIRC20: D the low 5 bits of the address, S the high 8. Kaseikyo: address
// bits 0-3 genre 2, 4-7 genre 1, 8-23 the maker, 24-25 the id; command 10
// bits; as Panasonic D = genre 1 << 4 (the maker's parity nibble is 0), S =
// genre 2 | command bits 0-3 << 4, F = command bits 4-9 | id << 6.
constexpr ir_proto_t IR_PROTOS[] = {
    {"NEC", 8, 8, "NEC1"},
    {"NECext", 16, 16, "NEC1-f16"},
    {"Samsung32", 8, 8, "Samsung32"},
    {"RC6", 8, 8, "RC6"},
    {"RC5", 5, 6, "RC5"},
    {"RC5X", 5, 6, "RC5"},
    {"SIRC", 5, 7, "Sony12"},
    {"SIRC15", 8, 7, "Sony15"},
    {"SIRC20", 13, 7, "Sony20"},
    {"Kaseikyo", 26, 10, "Panasonic"},
    {"RCA", 4, 8, "RCA"},
};

const ir_proto_t *find_ir_proto(std::string_view name) {
    for (const ir_proto_t &p : IR_PROTOS)
        if (name == p.name) return &p;
    return nullptr;
}

// "07 00 00 00": four hex bytes, least significant first.
bool read_bytes(std::string_view s, uint32_t *out) {
    if (s.size() != 11) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const std::string_view b = s.substr(static_cast<size_t>(i) * 3, 2);
        if (i < 3 && s[static_cast<size_t>(i) * 3 + 2] != ' ') return false;
        uint32_t byte = 0;
        for (char c : b) {
            const int d = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                 : -1;
            if (d < 0) return false;
            byte = byte * 16 + static_cast<uint32_t>(d);
        }
        v |= byte << (8 * i);
    }
    *out = v;
    return true;
}

std::string write_bytes(uint32_t v) {
    char buf[16];
    (void)std::snprintf(buf, sizeof buf, "%02X %02X %02X %02X", v & 0xFF, (v >> 8) & 0xFF,
                        (v >> 16) & 0xFF, (v >> 24) & 0xFF);
    return buf;
}

// The record's protocol, address and command as our protocol's parameters.
bool parsed_to_args(const ir_proto_t &p, uint32_t addr, uint32_t cmd, irp_args_t *a,
                    std::string *why) {
    const std::string name = p.name;
    if (name == "Kaseikyo") {
        if (((addr >> 8) & 0xFFFF) != KASEIKYO_PANASONIC || (addr >> 24) > 3) {
            *why = "Kaseikyo address " + write_bytes(addr) + " is not the Panasonic maker's";
            return false;
        }
    } else if (p.addr_bits < 32 && (addr >> p.addr_bits) != 0) {
        *why = "address " + write_bytes(addr) + " is wider than " + std::to_string(p.addr_bits) +
               " bits for " + name;
        return false;
    }
    if ((cmd >> p.cmd_bits) != 0) {
        *why = "command " + write_bytes(cmd) + " is wider than " + std::to_string(p.cmd_bits) +
               " bits for " + name;
        return false;
    }
    const int ad = static_cast<int>(addr);
    const int cm = static_cast<int>(cmd);
    if (name == "NECext") {
        *a = {.d = ad & 0xFF, .s = ad >> 8, .f = cm};
    } else if (name == "RC5X") {
        *a = {.d = ad, .f = cm + 64};
    } else if (name == "SIRC20") {
        *a = {.d = ad & 31, .s = ad >> 5, .f = cm};
    } else if (name == "Kaseikyo") {
        const int genre2 = ad & 15, genre1 = (ad >> 4) & 15, id = (ad >> 24) & 3;
        *a = {.d = genre1 << 4, .s = genre2 | (cm & 15) << 4, .f = (cm >> 4) | id << 6};
    } else {
        *a = {.d = ad, .f = cm};
    }
    return true;
}

// The record a code with a known protocol is written as; false when it has
// none (it is written raw). A set toggle is not carried by the records.
bool code_to_parsed(const ir_code_t &c, std::string *proto, uint32_t *addr, uint32_t *cmd) {
    if (c.protocol.empty() || c.t > 0) return false;
    const std::string &p = c.protocol;
    const auto d = static_cast<uint32_t>(c.d), s = static_cast<uint32_t>(c.s),
               f = static_cast<uint32_t>(c.f);
    if (p == "NEC1" && c.s == 255 - c.d) {
        *proto = "NEC", *addr = d, *cmd = f;
    } else if (p == "NEC1") {
        *proto = "NECext", *addr = d | s << 8, *cmd = f | (255 - f) << 8;
    } else if (p == "NEC1-f16") {
        *proto = "NECext", *addr = d | s << 8, *cmd = f;
    } else if (p == "Samsung32" || (p == "NECx2" && c.s == c.d)) {
        *proto = "Samsung32", *addr = d, *cmd = f;
    } else if (p == "RC6") {
        *proto = "RC6", *addr = d, *cmd = f;
    } else if (p == "RC5") {
        *proto = f < 64 ? "RC5" : "RC5X", *addr = d, *cmd = f & 63;
    } else if (p == "Sony12" || p == "Sony15") {
        *proto = p == "Sony12" ? "SIRC" : "SIRC15", *addr = d, *cmd = f;
    } else if (p == "Sony20") {
        *proto = "SIRC20", *addr = d | s << 5, *cmd = f;
    } else if (p == "Panasonic" && (d & 15) == 0) {
        *proto = "Kaseikyo";
        *addr = (s & 15) | (d >> 4) << 4 | KASEIKYO_PANASONIC << 8 | (f >> 6) << 24;
        *cmd = (f & 63) << 4 | s >> 4;
    } else if (p == "RCA") {
        *proto = "RCA", *addr = d, *cmd = f;
    } else {
        return false;
    }
    return true;
}

// A record being read: its fields, and where it began.
struct record_t {
    int line = 0;
    std::string name;
    std::string type, protocol;
    bool has_addr = false, has_cmd = false, has_freq = false;
    uint32_t addr = 0, cmd = 0;
    long freq = 0;
    std::vector<long> data;
};

int finish(const record_t &r, std::vector<named_code_t> *codes, std::string *err) {
    named_code_t nc;
    nc.name = r.name;
    std::string why;
    const auto missing = [&](const char *field) {
        return format_fail(err, r.line, "signal " + r.name + " has no " + field);
    };
    if (r.type == "parsed") {
        if (r.protocol.empty()) return missing("protocol");
        if (!r.has_addr) return missing("address");
        if (!r.has_cmd) return missing("command");
        const ir_proto_t *p = find_ir_proto(r.protocol);
        if (p == nullptr)
            return format_fail(
                err, r.line, "signal " + r.name + ": protocol " + r.protocol + " is not rendered");
        irp_args_t a;
        if (!parsed_to_args(*p, r.addr, r.cmd, &a, &why) ||
            irp_render(p->irp, a, &nc.code, &why) != 0)
            return format_fail(err, r.line, "signal " + r.name + ": " + why);
    } else if (r.type == "raw") {
        if (!r.has_freq) return missing("frequency");
        if (!format_raw_sequence(r.data, &nc.code, &why))
            return format_fail(err, r.line, "signal " + r.name + ": " + why);
        nc.code.freq_hz = static_cast<int>(r.freq);
    } else {
        return missing("type");
    }
    if (codes->size() == FILE_CODES_MAX) return format_fail(err, r.line, "more than 100000 codes");
    codes->push_back(std::move(nc));
    return 0;
}

// Long signals may be split over several data lines.
int read_data(std::string_view value, int no, record_t *r, std::string *err) {
    for (size_t at = 0; at < value.size();) {
        size_t sp = value.find(' ', at);
        if (sp == std::string_view::npos) sp = value.size();
        const std::string_view word = value.substr(at, sp - at);
        at = sp + 1;
        if (word.empty()) continue;
        long v = 0;
        if (!format_decimal(word, IR_DURATION_MAX, &v) || v == 0)
            return format_fail(err, no, "data must be durations of 1..10000000 us");
        if (r->data.size() == static_cast<size_t>(2) * IR_SEQUENCE_MAX)
            return format_fail(err, no, "more than 4096 durations");
        r->data.push_back(v);
    }
    return 0;
}

// Not modelled: the gateway's transceivers set their own duty cycle.
bool duty_ok(std::string_view value) {
    double duty = 0;
    char tail = 0;
    const std::string v(value);
    return std::sscanf(v.c_str(), "%lf%c", &duty, &tail) == 1 && duty > 0 && duty <= 1;
}

// One "key: value" line of a record.
int read_field(std::string_view key, std::string_view value, int no, record_t *r,
               std::string *err) {
    if (r->line == 0) return format_fail(err, no, std::string(key) + " before the first name");
    if (key == "type") {
        if (value != "parsed" && value != "raw")
            return format_fail(err, no, "type must be parsed or raw");
        if (!r->type.empty()) return format_fail(err, no, "a second type");
        r->type = std::string(value);
        return 0;
    }
    if (key == "protocol") {
        r->protocol = std::string(value.substr(0, 32));
        return 0;
    }
    if (key == "address" || key == "command") {
        const bool is_addr = key == "address";
        if (!read_bytes(value, is_addr ? &r->addr : &r->cmd))
            return format_fail(err, no, std::string(key) + " must be four hex bytes");
        (is_addr ? r->has_addr : r->has_cmd) = true;
        return 0;
    }
    if (key == "frequency") {
        if (!format_decimal(value, IR_FREQ_MAX, &r->freq) || r->freq < IR_FREQ_MIN)
            return format_fail(err, no, "frequency outside 1000..1000000");
        r->has_freq = true;
        return 0;
    }
    if (key == "duty_cycle")
        return duty_ok(value) ? 0 : format_fail(err, no, "duty_cycle must be a number in (0, 1]");
    if (key == "data") return read_data(value, no, r, err);
    return format_fail(err, no, "unknown field " + std::string(key.substr(0, 32)));
}

// A "name:" line: the record before it is done, a new one begins.
int next_record(std::string_view name, int no, record_t *rec, std::vector<named_code_t> *codes,
                std::string *err) {
    if (rec->line != 0 && finish(*rec, codes, err) != 0) return -1;
    std::string why;
    if (!format_name_ok(name, &why)) return format_fail(err, no, why);
    *rec = record_t{};
    rec->line = no;
    rec->name = std::string(name);
    return 0;
}

// The two header lines, in turn; *seen counts them.
int read_header(std::string_view key, std::string_view value, int no, int *seen, std::string *err) {
    if (*seen == 0 && (key != "Filetype" || value != "IR signals file"))
        return format_fail(err, no, "not an IR signals file");
    if (*seen == 1 && (key != "Version" || value != "1"))
        return format_fail(err, no, "only version 1 of the IR signals file is read");
    ++*seen;
    return 0;
}

}  // namespace

int format_ir_read(std::string_view text, std::vector<named_code_t> *out, std::string *err) {
    std::vector<named_code_t> codes;
    line_reader_t lines(text);
    record_t rec;
    int header = 0;  // header lines seen
    for (std::string_view raw; lines.next(&raw);) {
        const int no = lines.no();
        const std::string_view line = format_trim(raw);
        if (line.find('\0') != std::string_view::npos) return format_fail(err, no, "a NUL byte");
        if (line.empty() || line[0] == '#') continue;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return format_fail(err, no, "not a key: value line");
        const std::string_view key = format_trim(line.substr(0, colon));
        const std::string_view value = format_trim(line.substr(colon + 1));
        if (header < 2) {
            if (read_header(key, value, no, &header, err) != 0) return -1;
            continue;
        }
        const int rc = key == "name" ? next_record(value, no, &rec, &codes, err)
                                     : read_field(key, value, no, &rec, err);
        if (rc != 0) return -1;
    }
    if (header < 2) return format_fail(err, lines.no(), "the file ends inside its header");
    if (rec.line != 0 && finish(rec, &codes, err) != 0) return -1;
    *out = std::move(codes);
    return 0;
}

std::string format_ir_write(const std::vector<named_code_t> &codes) {
    std::string out = "Filetype: IR signals file\nVersion: 1\n";
    for (const named_code_t &nc : codes) {
        out += "#\nname: " + nc.name + "\n";
        std::string proto;
        uint32_t addr = 0, cmd = 0;
        if (code_to_parsed(nc.code, &proto, &addr, &cmd)) {
            out += "type: parsed\nprotocol: " + proto + "\naddress: " + write_bytes(addr) +
                   "\ncommand: " + write_bytes(cmd) + "\n";
            continue;
        }
        const int freq = nc.code.freq_hz >= IR_FREQ_MIN ? nc.code.freq_hz : 38000;
        out += "type: raw\nfrequency: " + std::to_string(freq) + "\nduty_cycle: " + DUTY_WRITTEN +
               "\ndata:";
        for (int d : format_all_durations(nc.code)) out += " " + std::to_string(d);
        out += "\n";
    }
    return out;
}
