// The walks over a freshly parsed document that the kept compact forms of
// the lookups answer exactly like: each lookup as a plain walk of the XML
// tree, the way the databases were read before they were kept. Linked only
// into the benchmark and the fuzz targets, which hold the kept forms to the
// same answers and measure what keeping them saves (codedb_set_cache).
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "codes/codedb.h"
#include "codes/codedb_file.h"
#include "codes/codedb_parts.h"
#include "core/log.h"

using namespace codedb_detail;

namespace {

// Transmit lookup inside one "Codes" element: true when it completes a code
// with the requested number; the code is then left in *f.
bool find_in_codes(const xmlNode *codes, int codenum, CodeFields *f) {
    f->clear();
    return walk_tx_codes(codes, [&](const TxCodeNodes &, CodeFields &code) {
        if (code.number != codenum) return false;
        f->type = code.type;
        f->number = code.number;
        f->data = std::move(code.data);
        return true;
    });
}

int deliver_code(CodeFields *f, int *codetype, char *buf) {
    char *data = mutable_str(f->data);
    if (f->type == 0) replace_char(data, '_', ' ');
    size_t len = strlen(data);
    if (len > static_cast<size_t>(CODEDB_DATA_MAX)) return 0;  // *codetype stays 0
    *codetype = f->type;
    memcpy(buf, data, len + 1);
    return static_cast<int>(len);
}

// Whether stored durations d[0..count) with half carrier period per match the
// received code.
bool durations_match(const int *d, int count, float per, const ReceivedCode &rx) {
    if (count < rx.count) return false;
    // The edges of a received burst are the least reliable; skip two at each end.
    for (int i = 2; i <= rx.count - 3; ++i) {
        int lo = 0, hi = 0;
        window_of(rx.dur[i], per, rx.per, &lo, &hi);
        if (d[i] < lo || d[i] > hi) return false;
    }
    return true;
}

bool stored_code_matches(char *text, const ReceivedCode &rx, Store *store) {
    float per = 0;
    int count = 0;
    const int *d = parse_stored(text, store, &per, &count);
    return d && durations_match(d, count, per, rx);
}

// Receive matching inside one "Codes" element: true with *number set when one
// of its type-0 codes matches.
bool match_in_codes(const xmlNode *codes, const ReceivedCode &rx, int devtype, Store *store,
                    int *number) {
    CodeFields f;
    for (const xmlNode *c = first_child(codes); c; c = c->next) {
        f.read(c, CODE_TEXT_LIMIT);
        if (f.number >= 0 && f.type == 0 && has_text(f.data)) {
            if (stored_code_matches(mutable_str(f.data), rx, store)) {
                log_info("Matched code %d devtype %d", f.number, devtype);
                *number = f.number;
                return true;
            }
            f.type = -1;
            f.number = -1;
            f.data.reset();
        }
    }
    return false;
}

// Walks the definitions of a definitions file; after each child of a
// definition calls visit(name, number) with what the definition gave so far
// (name empty and number -1 until set). Stops early when visit returns true.
template <class Visit>
void walk_definitions(const xmlDoc *doc, Visit &&visit) {
    const xmlNode *root = xmlDocGetRootElement(doc);
    for (const xmlNode *def = root->children; def; def = def->next) {
        XmlText name;
        int number = -1;
        for (const xmlNode *c = first_child(def); c; c = c->next) {
            if (is_element(c, "name"))
                name = limited_content_of(c, NAME_LIMIT);
            else if (is_element(c, "number"))
                number = number_of(c);
            if (visit(str(name), number)) return;
        }
    }
}

// The number of the last definition named cname in a definitions file, or -1.
int last_number_named(const char *path, const char *cname) {
    XmlDoc doc = load_codefile(path);
    if (!doc) return -1;
    int result = -1;
    walk_definitions(doc.get(), [&](const char *name, int number) {
        if (number >= 0 && name[0] != 0 && strcasecmp(name, cname) == 0) result = number;
        return false;
    });
    return result;
}

int fresh_hexcode(const char *wanted, int codenum, int *codetype, char *buf) {
    XmlDoc doc = load_codefile(TXCODES_PATH);
    if (!doc) return 0;
    const xmlNode *root = xmlDocGetRootElement(doc.get());
    for (const xmlNode *entry = root->children; entry; entry = entry->next) {
        bool device_matched = false;
        bool code_found = false;
        CodeFields code;
        for (const xmlNode *c = first_child(entry); c; c = c->next) {
            if (is_element(c, "devid"))
                device_matched = devid_matches(wanted, c);
            else if (is_element(c, "Codes") && !code_found)
                code_found = find_in_codes(c, codenum, &code);
            // devid and the Codes elements may come in any order.
            if (device_matched && code_found) return deliver_code(&code, codetype, buf);
        }
    }
    return 0;
}

int fresh_rxname(const char *path, int tnum, char *nam) {
    XmlDoc doc = load_codefile(path);
    if (!doc) return -1;
    bool found = false;
    walk_definitions(doc.get(), [&](const char *name, int number) {
        if (number < 0 || name[0] == 0 || number != tnum) return false;
        // The name is shorter than NAME_LIMIT, so it always fits.
        (void)snprintf(nam, NAME_LIMIT, "%s", name);
        found = true;
        return true;
    });
    return found ? 1 : -1;
}

// The matched code's number and device type of the receive database's walk;
// 1 when an entry of the device matched, -1 otherwise (or unreadable file).
int fresh_rxmatch(const char *wanted, const ReceivedCode &rx, int *devtype_out, int *number_out) {
    XmlDoc doc = load_codefile(RXCODES_PATH);
    if (!doc) return -1;
    Store stored_store;
    const xmlNode *root = xmlDocGetRootElement(doc.get());
    for (const xmlNode *entry = root->children; entry; entry = entry->next) {
        bool device_matched = false;
        bool code_matched = false;
        int devtype = 0;
        int number = -1;
        for (const xmlNode *c = first_child(entry); c; c = c->next) {
            if (is_element(c, "devid"))
                device_matched = devid_matches(wanted, c);
            else if (is_element(c, "devtype"))
                devtype = number_of(c);
            else if (is_element(c, "Codes") && !code_matched)
                code_matched = match_in_codes(c, rx, devtype, &stored_store, &number);
            if (device_matched && code_matched) {
                *devtype_out = devtype;
                *number_out = number;
                return 1;
            }
        }
    }
    return -1;
}

constexpr ReferenceWalks WALKS{fresh_hexcode, last_number_named, fresh_rxname, fresh_rxmatch};

}  // namespace

void codedb_set_cache(bool on) {
    g_reference = on ? nullptr : &WALKS;
}
