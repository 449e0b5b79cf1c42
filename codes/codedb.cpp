// Lookups in the four XML code databases. Nothing is cached: every lookup
// parses its file afresh and frees the document before it returns, so an
// edited file takes effect at the next lookup.
#include "codes/codedb.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlversion.h>
#include <strings.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "codes/pronto.h"
#include "core/log.h"

namespace {

constexpr const char *TXCODES_FILE = "../../data/txcodes.xml";
constexpr const char *RXCODES_FILE = "../../data/rxcodes.xml";
constexpr const char *SRCDEFS_FILE = "../../data/srcdefs.xml";
constexpr const char *SINKDEFS_FILE = "../../data/sinkdefs.xml";

constexpr size_t CODE_TEXT_LIMIT = 9216;  // receive data texts this long or longer are not used
constexpr size_t NAME_LIMIT = 256;        // names this long or longer are not used
constexpr int SINK_NUMBER_OFFSET = 1024;  // marks a sink's number for the D form of the command
constexpr size_t RX_PREFIX_LEN = 13;      // "QSIRPULSE000 "
constexpr int MIN_RX_DURATIONS = 5;       // fewer would leave nothing to compare
constexpr size_t RX_LINE_SIZE = 267;      // "QSIRNCODE " + name + "\r" + NUL

static_assert(RX_LINE_SIZE == 10 + (NAME_LIMIT - 1) + 1 + 1);

struct DocFree {
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};
using XmlDoc = std::unique_ptr<xmlDoc, DocFree>;

struct TextFree {
    void operator()(xmlChar *s) const { xmlFree(s); }
};
using XmlText = std::unique_ptr<xmlChar, TextFree>;

struct CtxtFree {
    void operator()(xmlParserCtxt *c) const { xmlFreeParserCtxt(c); }
};
using XmlCtxt = std::unique_ptr<xmlParserCtxt, CtxtFree>;

// The databases never need entities of their own, and expanding them is how a
// small file is made to eat all memory ("billion laughs"). A document that
// declares any entity is therefore stopped at its first declaration, before
// anything can be expanded. Predefined entities and character references need
// no declaration and are still replaced.
void stop_at_entity(xmlParserCtxt *ctxt) {
    *static_cast<bool *>(ctxt->_private) = true;
    xmlStopParser(ctxt);
}
void on_entity_decl(void *ctx, const xmlChar *, int, const xmlChar *, const xmlChar *, xmlChar *) {
    stop_at_entity(static_cast<xmlParserCtxt *>(ctx));
}
void on_unparsed_entity_decl(void *ctx, const xmlChar *, const xmlChar *, const xmlChar *,
                             const xmlChar *) {
    stop_at_entity(static_cast<xmlParserCtxt *>(ctx));
}
// libxml2's own messages would go to standard error; the lookup logs one line.
#if LIBXML_VERSION >= 21200
void quiet_error(void *, const xmlError *) {}
#else
void quiet_error(void *, xmlError *) {}
#endif

// Parses a database file. Network access is off and no external entity or
// DTD is loaded. Returns nullptr (after logging one error line) for a file
// that is missing, not well-formed or declares entities.
XmlDoc load_codefile(const char *path) {
    xmlInitParser();
    XmlCtxt ctxt(
        xmlCreateURLParserCtxt(path, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!ctxt) {
        log_error("Cannot read code file %s\n", path);
        return nullptr;
    }
    bool declares_entities = false;
    ctxt->_private = &declares_entities;
    ctxt->sax->entityDecl = on_entity_decl;
    ctxt->sax->unparsedEntityDecl = on_unparsed_entity_decl;
    ctxt->sax->serror = quiet_error;
    xmlParseDocument(ctxt.get());
    XmlDoc doc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    if (declares_entities) {
        log_error("Code file %s declares entities, not read\n", path);
        return nullptr;
    }
    if (!ctxt->wellFormed || !doc || !xmlDocGetRootElement(doc.get())) {
        log_error("Code file %s is not well-formed XML\n", path);
        return nullptr;
    }
    return doc;
}

bool is_element(const xmlNode *n, const char *name) {
    return n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0;
}

// Children of an entry; only elements can have element children of interest
// (an entity reference's children would be its declaration, not content).
const xmlNode *first_child(const xmlNode *n) {
    return n->type == XML_ELEMENT_NODE ? n->children : nullptr;
}

const char *str(const XmlText &t) {
    return t ? reinterpret_cast<const char *>(t.get()) : "";
}
char *mutable_str(const XmlText &t) {
    return reinterpret_cast<char *>(t.get());
}
bool has_text(const XmlText &t) {
    return t && t.get()[0] != 0;
}

// The whole text content of an element; an empty element gives an empty value.
XmlText content_of(const xmlNode *n) {
    return XmlText(xmlNodeGetContent(n));
}

// Text too long for the fixed buffers the rest of the gateway uses is dropped
// (treated as empty), never cut: a cut name or code would be a different one.
XmlText limited_content_of(const xmlNode *n, size_t limit) {
    XmlText t = content_of(n);
    if (t && strnlen(str(t), limit) >= limit) t.reset();
    return t;
}

// Reads a decimal number as atoi does (white space, sign, digits; 0 when the
// text does not begin with a number), saturating instead of overflowing.
int read_number(const char *s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    long long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        if (v <= INT_MAX) v = v * 10 + (*s - '0');
    }
    if (negative) v = -v;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

int number_of(const xmlNode *n) {
    return read_number(str(content_of(n)));
}

bool devid_matches(const char *wanted, const xmlNode *devid) {
    return wanted[0] == 0 || strcasecmp(str(content_of(devid)), wanted) == 0;
}

// The three fields of one "Codes" element as collected so far.
struct CodeFields {
    int type = -1;
    int number = -1;
    XmlText data;

    void clear() {
        type = -1;
        number = -1;
        data.reset();
    }
    void read(const xmlNode *n, size_t data_limit) {
        if (is_element(n, "type"))
            type = number_of(n);
        else if (is_element(n, "number"))
            number = number_of(n);
        else if (is_element(n, "data"))
            data = limited_content_of(n, data_limit);
    }
};

// Transmit lookup inside one "Codes" element: true when it completes a code
// with the requested number; the code is then left in *f.
bool find_in_codes(const xmlNode *codes, int codenum, CodeFields *f) {
    f->clear();
    for (const xmlNode *c = first_child(codes); c; c = c->next) {
        // No limit here: an over-long text is refused once found, below.
        f->read(c, SIZE_MAX);
        if (f->type >= 0 && f->number >= 0 && has_text(f->data)) {
            if (f->number == codenum) return true;
            f->clear();
        }
    }
    return false;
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

using Store = std::array<int, PRONTO_STORE>;

struct ReceivedCode {
    const int *dur = nullptr;  // durations in half carrier periods
    int count = 0;
    float per = 0;  // half carrier period in seconds
};

// Whether a stored code (Pronto text with "_" for blanks, changed in place)
// matches the received one. The window is a quarter of the expected duration
// on either side; the expectation is corrected to first order for a stored
// carrier that differs from the received one.
bool stored_code_matches(char *text, const ReceivedCode &rx, Store *store) {
    replace_char(text, '_', ' ');
    float per = 0;
    int count = 0, sum = 0;
    const int *d = parse_hex(text, &per, store->data(), &count, &sum);
    if (!d || count < rx.count) return false;
    // The edges of a received burst are the least reliable; skip two at each end.
    for (int i = 2; i <= rx.count - 3; ++i) {
        float ratio = per / rx.per;
        float factor = 1.0f - ratio;
        float product = static_cast<float>(rx.dur[i]) * factor;
        int th = static_cast<int>(std::floor(product));
        int cv = rx.dur[i] + th;
        int q = cv / 4;
        if (d[i] < cv - q || d[i] > cv + q) return false;
    }
    return true;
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

}  // namespace

void replace_char(char *s, char find, char replace) {
    if (!s) return;
    for (; *s; ++s)
        if (*s == find) *s = replace;
}

int gethexcode(const char *devid, int codenum, int *codetype, char *buf) {
    *codetype = 0;
    buf[0] = 0;
    const char *wanted = devid ? devid : "";
    XmlDoc doc = load_codefile(TXCODES_FILE);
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

int getcode(const char *cname) {
    if (!cname || !cname[0]) return -1;
    int number = last_number_named(SRCDEFS_FILE, cname);
    if (number >= 0) return number;
    number = last_number_named(SINKDEFS_FILE, cname);
    if (number < 0) return -1;
    return number > INT_MAX - SINK_NUMBER_OFFSET ? INT_MAX : number + SINK_NUMBER_OFFSET;
}

int getrxname(int typ, int tnum, char *nam) {
    nam[0] = 0;
    XmlDoc doc = load_codefile(typ == 0 ? SRCDEFS_FILE : SINKDEFS_FILE);
    if (!doc) return -1;
    bool found = false;
    walk_definitions(doc.get(), [&](const char *name, int number) {
        if (number < 0 || name[0] == 0 || number != tnum) return false;
        // The name is shorter than NAME_LIMIT, so it always fits.
        snprintf(nam, NAME_LIMIT, "%s", name);
        found = true;
        return true;
    });
    return found ? 1 : -1;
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

    XmlDoc doc = load_codefile(RXCODES_FILE);
    if (!doc) return -1;
    const char *wanted = devid ? devid : "";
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
                // A matched code without a name ends the matching: the entry
                // that recognised the signal has spoken.
                char name[NAME_LIMIT];
                if (getrxname(devtype, number, name) != 1) return -1;
                int n = snprintf(rbuf, RX_LINE_SIZE, "QSIRNCODE %s\r", name);
                if (n < 0 || static_cast<size_t>(n) >= RX_LINE_SIZE) {
                    rbuf[0] = 0;
                    return -1;
                }
                return 1;
            }
        }
    }
    return -1;
}
