// Receive matching: a received code against the receive database
// (find_rxcode), the name of a matched number (getrxname), and the list of
// what the matching compares (codedb_read_rx).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codes/codedb.h"
#include "codes/codedb_file.h"
#include "codes/codedb_parts.h"
#include "codes/pronto.h"
#include "core/log.h"

using namespace codedb_detail;

namespace {

constexpr size_t RX_PREFIX_LEN = 13;  // "QSIRPULSE000 "
constexpr int MIN_RX_DURATIONS = 5;   // fewer would leave nothing to compare

// The windows of the received code's compared durations for stored codes of
// one carrier, each worked out once per lookup and carrier (stored codes
// nearly all share one) instead of once per stored code. A window is worked
// out when a comparison first reaches its duration, so no arithmetic runs
// that the comparisons one by one would not have run.
//
// The first compared durations of each stored code are kept beside it (head,
// durations 2 .. 2 + RX_HEAD - 1), the rest in one long array (d, indexed like
// the code): most stored codes differ from a received one within their first
// few durations, so a lookup mostly reads the table of codes from start to
// end and seldom a code's other durations, which lie far apart. Between two
// frames other programs push all of it out of the processor's caches.
constexpr int RX_HEAD = 6;

class Windows {
  public:
    explicit Windows(const ReceivedCode &rx) : rx_(rx) {}
    bool match(const int *head, const int *d, int count, float per) {
        if (count < rx_.count) return false;
        uint32_t bits = 0;
        static_assert(sizeof bits == sizeof per);
        memcpy(&bits, &per, sizeof bits);
        if (bits != per_bits_) {
            per_bits_ = bits;
            ready_ = 2;
        }
        for (int i = 2; i <= rx_.count - 3; ++i) {
            if (i == ready_) {
                window_of(rx_.dur[i], per, rx_.per, &lo_[i], &hi_[i]);
                ++ready_;
            }
            const int di = i < 2 + RX_HEAD ? head[i - 2] : d[i];
            if (di < lo_[i] || di > hi_[i]) return false;
        }
        return true;
    }

  private:
    const ReceivedCode &rx_;
    uint32_t per_bits_ = 0;
    int ready_ = 2;  // windows 2 .. ready_ - 1 are worked out for per_bits_
    std::array<int, PRONTO_STORE> lo_, hi_;
};

// A type-0 code that a receive walk compares, with its durations parsed.
struct RxCode {
    int number;
    int count;  // -1: no valid Pronto code, never matches
    float per;
    Offset first;                   // its durations in RxDb::durations
    std::array<int, RX_HEAD> head;  // its durations 2 .. 2 + RX_HEAD - 1 (0 past its end)
};

struct RxDb {
    std::string pool;  // device ids
    std::vector<EntryStep> steps;
    std::vector<Entry> entries;
    std::vector<RxCode> codes;
    std::vector<int> durations;

    size_t bytes() const {
        return pool.capacity() + steps.capacity() * sizeof(EntryStep) +
               entries.capacity() * sizeof(Entry) + codes.capacity() * sizeof(RxCode) +
               durations.capacity() * sizeof(int) + sizeof *this;
    }
};

// The codes of one Codes element that match_in_codes compares, in its order;
// which of them it compares does not depend on the received code, only where
// it stops.
void compile_codes(const xmlNode *codes, Store *store, RxDb *db) {
    const Offset first = static_cast<Offset>(db->codes.size());
    CodeFields f;
    for (const xmlNode *k = first_child(codes); k; k = k->next) {
        f.read(k, CODE_TEXT_LIMIT);
        if (f.number >= 0 && f.type == 0 && has_text(f.data)) {
            RxCode code{f.number, -1, 0, static_cast<Offset>(db->durations.size()), {}};
            int count = 0;
            const int *d = parse_stored(mutable_str(f.data), store, &code.per, &count);
            if (d) {
                code.count = count;
                db->durations.insert(db->durations.end(), d, d + count);
                for (int i = 2; i < std::min(count, 2 + RX_HEAD); ++i)
                    code.head[static_cast<size_t>(i - 2)] = d[i];
            }
            db->codes.push_back(code);
            f.type = -1;
            f.number = -1;
            f.data.reset();
        }
    }
    db->steps.push_back({Step::codes, 0, first, static_cast<Offset>(db->codes.size())});
}

void compile(const xmlDoc *doc, size_t, RxDb *db) {
    Store store;
    const xmlNode *root = xmlDocGetRootElement(doc);
    for (const xmlNode *entry = root->children; entry; entry = entry->next) {
        const Offset first_step = static_cast<Offset>(db->steps.size());
        const size_t first_code = db->codes.size();
        const size_t pool_size = db->pool.size();
        for (const xmlNode *c = first_child(entry); c; c = c->next) {
            if (is_element(c, "devid")) {
                XmlText t = content_of(c);
                const char *s = str(t);
                db->steps.push_back({Step::devid, 0, pool_add(&db->pool, s, strlen(s)), 0});
            } else if (is_element(c, "devtype")) {
                db->steps.push_back({Step::devtype, number_of(c), 0, 0});
            } else if (is_element(c, "Codes")) {
                compile_codes(c, &store, db);
            }
        }
        if (db->codes.size() == first_code) {
            // An entry without a complete code can give no lookup anything
            // (text between entries, comments, a device without codes).
            db->steps.resize(first_step);
            db->pool.resize(pool_size);
            continue;
        }
        db->entries.push_back({first_step, static_cast<Offset>(db->steps.size())});
    }
    db->pool.shrink_to_fit();
    shrink(&db->steps);
    shrink(&db->entries);
    shrink(&db->codes);
    shrink(&db->durations);
}

CachedFile<RxDb> g_rxcodes{RXCODES_PATH};

int cached_rxmatch(const RxDb &db, const char *wanted, const ReceivedCode &rx, int *devtype_out,
                   int *number_out) {
    Windows windows(rx);
    for (const Entry &entry : db.entries) {
        bool device_matched = false;
        bool code_matched = false;
        int devtype = 0;
        int number = -1;
        for (Offset s = entry.first_step; s < entry.end_step; ++s) {
            const EntryStep &step = db.steps[s];
            if (step.kind == Step::devid) {
                device_matched = devid_matches(wanted, db.pool, step.first);
            } else if (step.kind == Step::devtype) {
                devtype = step.value;
            } else if (!code_matched) {
                for (Offset k = step.first; k < step.last; ++k) {
                    const RxCode &code = db.codes[k];
                    if (code.count < 0 ||
                        !windows.match(code.head.data(), db.durations.data() + code.first,
                                       code.count, code.per))
                        continue;
                    log_info("Matched code %d devtype %d", code.number, devtype);
                    number = code.number;
                    code_matched = true;
                    break;
                }
            }
            if (device_matched && code_matched) {
                *devtype_out = devtype;
                *number_out = number;
                return 1;
            }
        }
    }
    return -1;
}

}  // namespace

namespace codedb_detail {

// The window of a received duration r for a stored code of half carrier
// period per: a quarter of the expected duration on either side; the
// expectation is corrected to first order for a stored carrier that differs
// from the received one.
void window_of(int r, float per, float rx_per, int *lo, int *hi) {
    float ratio = per / rx_per;
    float factor = 1.0f - ratio;
    float product = static_cast<float>(r) * factor;
    int th = static_cast<int>(std::floor(product));
    int cv = r + th;
    int q = cv / 4;
    *lo = cv - q;
    *hi = cv + q;
}

// Parses a stored code (Pronto text with "_" for blanks, changed in place).
// Returns its durations inside *store, or nullptr when it is no valid code.
const int *parse_stored(char *text, Store *store, float *per, int *count) {
    replace_char(text, '_', ' ');
    int sum = 0;
    *per = 0;
    *count = 0;
    return parse_hex(text, per, store->data(), count, &sum);
}

size_t rx_cache_bytes() {
    return g_rxcodes.db.bytes();
}

}  // namespace codedb_detail

int getrxname(int typ, int tnum, char *nam) {
    nam[0] = 0;
    return defs_name_of(typ != 0, tnum, nam);
}

int find_rxcode(const char *devid, const char *buf, char *rbuf) {
    rbuf[0] = 0;
    Store received_store;
    ReceivedCode rx;
    int sum = 0;
    if (buf && strnlen(buf, RX_PREFIX_LEN) == RX_PREFIX_LEN)
        rx.dur = parse_hex(buf + RX_PREFIX_LEN, &rx.per, received_store.data(), &rx.count, &sum);
    // A received code cut short may yield a handful of durations; with nothing
    // left to compare it would match every stored code.
    if (!rx.dur || rx.count < MIN_RX_DURATIONS) {
        printf("Invalid code\n");
        log_error("Invalid hex code");
        return -1;
    }

    const char *wanted = devid ? devid : "";
    int devtype = 0;
    int number = -1;
    int matched = -1;
    if (g_reference) {
        matched = g_reference->rxmatch(wanted, rx, &devtype, &number);
    } else if (const RxDb *db = current(&g_rxcodes)) {
        matched = cached_rxmatch(*db, wanted, rx, &devtype, &number);
    }
    if (matched != 1) return -1;
    // A matched code without a name ends the matching: the entry that
    // recognised the signal has spoken.
    char name[NAME_LIMIT];
    if (getrxname(devtype, number, name) != 1) return -1;
    int n = snprintf(rbuf, CODEDB_RX_LINE_SIZE, "QSIRNCODE %s\r", name);
    if (n < 0 || static_cast<size_t>(n) >= CODEDB_RX_LINE_SIZE) {
        rbuf[0] = 0;
        return -1;
    }
    return 1;
}

bool codedb_read_rx(const char *path, std::vector<RxEntry> &out) {
    out.clear();
    const XmlDoc doc = load_codefile(path);
    if (!doc) return false;
    for (const xmlNode *entry = xmlDocGetRootElement(doc.get())->children; entry;
         entry = entry->next) {
        if (entry->type != XML_ELEMENT_NODE) continue;
        RxEntry e;
        for (const xmlNode *f = entry->children; f; f = f->next) {
            if (is_element(f, "devid")) {
                e.devid = text_of(f);
                e.has_devid = true;
            } else if (is_element(f, "devtype")) {
                e.devtype = text_of(f);
                e.has_devtype = true;
            } else if (is_element(f, "Codes")) {
                // The codes the matching compares, by the matching's own walk
                // of the element (compile_codes for the receive file).
                CodeFields c;
                for (const xmlNode *k = first_child(f); k; k = k->next) {
                    c.read(k, CODE_TEXT_LIMIT);
                    if (c.number >= 0 && c.type == 0 && has_text(c.data)) {
                        e.numbers.push_back(c.number);
                        c.clear();
                    }
                }
            }
        }
        out.push_back(std::move(e));
    }
    return true;
}
