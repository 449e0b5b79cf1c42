#include "web/defs.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "codes/codedb.h"
#include "web/checks.h"

namespace vweb {
namespace {

// Far beyond any code number; larger values are left out rather than wrapped.
constexpr long MAX_NUMBER = 1000000;

long number_of(const std::string &text) {
    const long v = std::strtol(text.c_str(), nullptr, 10);
    return v > MAX_NUMBER ? -1 : v;
}

// Longest code data the daemon's transmit lookup accepts.
constexpr std::size_t MAX_TX_DATA = CODEDB_DATA_MAX;

bool same_id(const std::string &a, const std::string &b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::vector<CodeName> read_code_names(const std::string &path, bool &ok) {
    std::vector<CodeName> out;
    std::vector<CodeDefEntry> defs;
    ok = codedb_read_defs(path.c_str(), defs);
    for (const CodeDefEntry &d : defs) {
        CodeName c;
        c.name = d.name;
        if (d.has_number) c.number = static_cast<int>(number_of(d.number));
        if (c.name.empty() || !d.has_number || c.number < 0) continue;
        c.sendable = c.number > 0 && c.number <= 999 && check_code_name(c.name).ok();
        out.push_back(std::move(c));
    }
    return out;
}

namespace {

// The code of one Codes element; false when it has no usable code.
bool read_tx_code(const TxCodeEntry &f, TxCode &c) {
    c.type = f.has_type ? static_cast<int>(number_of(f.type)) : 0;
    if (f.has_number) c.number = static_cast<int>(number_of(f.number));
    c.data = f.data;
    if (!f.has_type || c.type < 0 || c.number < 0 || c.data.empty()) return false;
    if (c.type == 0) std::replace(c.data.begin(), c.data.end(), '_', ' ');
    c.sendable = c.number <= 999 && c.data.size() <= MAX_TX_DATA;
    return true;
}

// Adds dev's codes to out: the first entry of an id and the first code of a
// number win.
void merge_device(std::vector<TxDevice> &out, TxDevice dev) {
    TxDevice *into = &dev;
    for (TxDevice &d : out) {
        if (same_id(d.id, dev.id)) into = &d;
    }
    TxDevice kept{dev.id, {}};
    for (TxCode &c : dev.codes) {
        const auto &have = into == &dev ? kept.codes : into->codes;
        const bool seen = std::any_of(have.begin(), have.end(),
                                      [&](const TxCode &k) { return k.number == c.number; });
        if (seen) continue;
        (into == &dev ? kept.codes : into->codes).push_back(std::move(c));
    }
    if (into == &dev) out.push_back(std::move(kept));
}

}  // namespace

std::vector<TxDevice> read_tx_codes(const std::string &path, bool &ok) {
    std::vector<TxDevice> out;
    std::vector<TxEntry> entries;
    ok = codedb_read_tx(path.c_str(), entries);
    for (const TxEntry &entry : entries) {
        if (!entry.has_devid) continue;
        TxDevice dev{entry.devid, {}};
        for (const TxCodeEntry &f : entry.codes) {
            TxCode c;
            if (read_tx_code(f, c)) dev.codes.push_back(std::move(c));
        }
        merge_device(out, std::move(dev));
    }
    return out;
}

}  // namespace vweb
