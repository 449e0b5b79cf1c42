// Lookups in the four XML code databases.
//
// Each file is parsed once into a compact form of its own (below) and kept
// while it is unchanged; every lookup first compares one stat() of the file
// with the one taken when it was read, so an edited file still takes effect at
// the very next lookup. The compact forms answer exactly as a walk over the
// freshly parsed document does: that walk is kept (codedb_set_cache(false))
// and the fuzz target codedb_cache holds the two to the same answers.
#include "codes/codedb.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlversion.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "codes/pronto.h"
#include "core/log.h"

namespace {

constexpr const char *TXCODES_FILE = TXCODES_PATH;
constexpr const char *RXCODES_FILE = RXCODES_PATH;
constexpr const char *SRCDEFS_FILE = SRCDEFS_PATH;
constexpr const char *SINKDEFS_FILE = SINKDEFS_PATH;

constexpr size_t CODE_TEXT_LIMIT = 9216;  // receive data texts this long or longer are not used
constexpr size_t NAME_LIMIT = 256;        // names this long or longer are not used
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

// A database file for the parser, from an open descriptor or from bytes
// already read, never more than CODEDB_FILE_MAX bytes in all: a file that
// grows past the limit while it is read fails like one that was too large
// from the start.
struct LimitedFile {
    int fd = -1;
    const char *bytes = nullptr;  // when fd < 0
    size_t size = 0;
    size_t read = 0;
    bool over = false;
};
int read_limited(void *ctx, char *buf, int len) {
    auto *f = static_cast<LimitedFile *>(ctx);
    size_t got = 0;
    if (f->fd < 0) {
        got = std::min(static_cast<size_t>(len), f->size - std::min(f->size, f->read));
        memcpy(buf, f->bytes + f->read, got);
    } else {
        ssize_t n = 0;
        do {
            n = ::read(f->fd, buf, static_cast<size_t>(len));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return -1;
        got = static_cast<size_t>(n);
    }
    f->read += got;
    if (f->read > CODEDB_FILE_MAX) {
        f->over = true;
        return -1;
    }
    return static_cast<int>(got);
}
int close_nothing(void *) {
    return 0;
}

void log_too_large(const char *path) {
    log_error("Code file %s is larger than %zu MiB, not read\n", path, CODEDB_FILE_MAX >> 20);
}

// Parses a database file. Network access is off and no external entity or
// DTD is loaded. Returns nullptr (after logging one error line) for a file
// that is larger than CODEDB_FILE_MAX, not well-formed or declares entities;
// status says which (CODEDB_READ_OK when read).
XmlDoc parse_codefile(LimitedFile *file, const char *path, int *status) {
    *status = CODEDB_UNREADABLE;
    if (file->size > CODEDB_FILE_MAX) {
        *status = CODEDB_TOO_LARGE;
        log_too_large(path);
        return nullptr;
    }
    xmlInitParser();
    XmlCtxt ctxt(xmlCreateIOParserCtxt(nullptr, nullptr, read_limited, close_nothing, file,
                                       XML_CHAR_ENCODING_NONE));
    if (!ctxt) {
        log_error("Cannot read code file %s\n", path);
        return nullptr;
    }
    xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    bool declares_entities = false;
    ctxt->_private = &declares_entities;
    ctxt->sax->entityDecl = on_entity_decl;
    ctxt->sax->unparsedEntityDecl = on_unparsed_entity_decl;
    ctxt->sax->serror = quiet_error;
    xmlParseDocument(ctxt.get());
    XmlDoc doc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    if (file->over) {
        *status = CODEDB_TOO_LARGE;
        log_too_large(path);
        return nullptr;
    }
    if (declares_entities) {
        log_error("Code file %s declares entities, not read\n", path);
        return nullptr;
    }
    if (!ctxt->wellFormed || !doc || !xmlDocGetRootElement(doc.get())) {
        log_error("Code file %s is not well-formed XML\n", path);
        return nullptr;
    }
    *status = CODEDB_READ_OK;
    return doc;
}

XmlDoc load_codefile(const char *path, int *status = nullptr) {
    int ignored = 0;
    LimitedFile file;
    file.fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) {
        *(status ? status : &ignored) = CODEDB_UNREADABLE;
        log_error("Cannot read code file %s\n", path);
        return nullptr;
    }
    struct stat info {};
    if (fstat(file.fd, &info) == 0 && info.st_size > 0)
        file.size = static_cast<size_t>(info.st_size);
    XmlDoc doc = parse_codefile(&file, path, status ? status : &ignored);
    ::close(file.fd);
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

// The transmit walk of one "Codes" element: its children in order, each
// setting the type, the number or the data; a code is complete once the type
// and number are 0 or more and the data is not empty, and the next code
// starts afresh after it. Calls done(nodes, fields) for each complete code,
// and stops when it returns true; gives whether it stopped.
template <class Done>
bool walk_tx_codes(const xmlNode *codes, Done done) {
    CodeFields f;
    TxCodeNodes nodes;
    for (const xmlNode *c = first_child(codes); c; c = c->next) {
        auto *node = const_cast<xmlNode *>(c);
        if (!nodes.first) nodes.first = node;
        if (is_element(c, "type"))
            nodes.type = node;
        else if (is_element(c, "number"))
            nodes.number = node;
        else if (is_element(c, "data"))
            nodes.data = node;
        // No limit here: an over-long text is refused once found.
        f.read(c, SIZE_MAX);
        if (f.type >= 0 && f.number >= 0 && has_text(f.data)) {
            nodes.last = node;
            nodes.type_value = f.type;
            nodes.number_value = f.number;
            if (done(nodes, f)) return true;
            f.clear();
            nodes = TxCodeNodes{};
        }
    }
    return false;
}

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

using Store = std::array<int, PRONTO_STORE>;

struct ReceivedCode {
    const int *dur = nullptr;  // durations in half carrier periods
    int count = 0;
    float per = 0;  // half carrier period in seconds
};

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

// Parses a stored code (Pronto text with "_" for blanks, changed in place).
// Returns its durations inside *store, or nullptr when it is no valid code.
const int *parse_stored(char *text, Store *store, float *per, int *count) {
    replace_char(text, '_', ' ');
    int sum = 0;
    *per = 0;
    *count = 0;
    return parse_hex(text, per, store->data(), count, &sum);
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

// ---- The walks over a freshly parsed document ---------------------------------------

int fresh_hexcode(const char *wanted, int codenum, int *codetype, char *buf) {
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
    XmlDoc doc = load_codefile(RXCODES_FILE);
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

// ---- Compact forms ---------------------------------------------------------------------
//
// Each keeps, of its document, exactly what the walk above looks at, in
// document order, and the texts in one pool (NUL-terminated, addressed by
// offset). Offsets and counts are 32-bit: a database file of 4 GiB is far
// beyond anything the gateway's 9 kB buffers could serve anyway.

using Offset = uint32_t;

// Appends text (with its NUL) to a pool; returns its offset.
Offset pool_add(std::string *pool, const char *text, size_t len) {
    const Offset at = static_cast<Offset>(pool->size());
    pool->append(text, len);
    pool->push_back('\0');
    return at;
}

// One child of an entry that the walk acts on.
enum class Step : uint8_t { devid, devtype, codes };
struct EntryStep {
    Step kind;
    int value;     // devtype: its number
    Offset first;  // devid: text in the pool; codes: first code of the element
    Offset last;   // codes: one past its last code
};

struct Entry {
    Offset first_step;
    Offset end_step;
};

// A code that a transmit walk completes (type and number 0 or more, data not
// empty). Data longer than a lookup may return is refused by the lookup.
struct TxCode {
    int type;
    int number;
    Offset text;  // in the pool
    Offset len;
    bool too_long() const { return len > static_cast<Offset>(CODEDB_DATA_MAX); }
};

struct TxDb {
    std::string pool;
    std::vector<EntryStep> steps;
    std::vector<Entry> entries;
    std::vector<TxCode> codes;
    // (code number, entry) for every entry that holds the number, sorted: the
    // only entries a lookup of that number can find anything in.
    std::vector<std::pair<int, Offset>> by_number;

    size_t bytes() const {
        return pool.capacity() + steps.capacity() * sizeof(EntryStep) +
               entries.capacity() * sizeof(Entry) + codes.capacity() * sizeof(TxCode) +
               by_number.capacity() * sizeof(by_number[0]) + sizeof *this;
    }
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

// One (name, number) state of a definition's walk: a name that is not empty
// and a number of 0 or more.
struct DefPair {
    Offset name;
    int number;
};

struct DefDb {
    std::string pool;
    // Sorted by name without regard to case (strcasecmp, as the lookup
    // compares), one per name: the last in document order.
    std::vector<DefPair> by_name;
    // Sorted by number, one per number: the first in document order.
    std::vector<DefPair> by_number;

    size_t bytes() const {
        return pool.capacity() + (by_name.capacity() + by_number.capacity()) * sizeof(DefPair) +
               sizeof *this;
    }
};

template <class T>
void shrink(std::vector<T> *v) {
    v->shrink_to_fit();
}

// The codes of one Codes element of entry number index: every code the walk
// of find_in_codes completes, whatever the requested number, as completion
// does not depend on it.
void compile_codes(const xmlNode *codes, Offset index, TxDb *db) {
    const Offset first = static_cast<Offset>(db->codes.size());
    walk_tx_codes(codes, [&](const TxCodeNodes &, const CodeFields &f) {
        const size_t len = strlen(str(f.data));
        // Kept whole, too long or not: a lookup refuses an over-long code, and
        // a list shows it as it is.
        db->codes.push_back(
            {f.type, f.number, pool_add(&db->pool, str(f.data), len), static_cast<Offset>(len)});
        db->by_number.emplace_back(f.number, index);
        return false;
    });
    db->steps.push_back({Step::codes, 0, first, static_cast<Offset>(db->codes.size())});
}

// file_size: the file's size, which bounds the texts a transmit database
// keeps (every kept text is a value of the file, with markup around it).
void compile(const xmlDoc *doc, size_t file_size, TxDb *db) {
    // One store for the pool from the start: growing a store of megabytes by
    // doubling would copy it and fault its pages in again at every step.
    db->pool.reserve(file_size);
    const xmlNode *root = xmlDocGetRootElement(doc);
    for (const xmlNode *entry = root->children; entry; entry = entry->next) {
        const Offset first_step = static_cast<Offset>(db->steps.size());
        const size_t first_code = db->codes.size();
        const size_t pool_size = db->pool.size();
        const Offset index = static_cast<Offset>(db->entries.size());
        for (const xmlNode *c = first_child(entry); c; c = c->next) {
            if (is_element(c, "devid")) {
                XmlText t = content_of(c);
                const char *s = str(t);
                db->steps.push_back({Step::devid, 0, pool_add(&db->pool, s, strlen(s)), 0});
            } else if (is_element(c, "Codes")) {
                compile_codes(c, index, db);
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
    std::sort(db->by_number.begin(), db->by_number.end());
    db->by_number.erase(std::unique(db->by_number.begin(), db->by_number.end()),
                        db->by_number.end());
    // Markup takes a good part of any file; give back what the texts left.
    if (db->pool.capacity() - db->pool.size() > db->pool.size() / 8) db->pool.shrink_to_fit();
    shrink(&db->steps);
    shrink(&db->entries);
    shrink(&db->codes);
    shrink(&db->by_number);
}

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

void compile(const xmlDoc *doc, size_t, DefDb *db) {
    std::vector<DefPair> pairs;  // every state of the walk, in document order
    const xmlNode *root = xmlDocGetRootElement(doc);
    for (const xmlNode *def = root->children; def; def = def->next) {
        Offset name = 0;
        bool has_name = false;
        int number = -1;
        for (const xmlNode *c = first_child(def); c; c = c->next) {
            if (is_element(c, "name")) {
                XmlText t = limited_content_of(c, NAME_LIMIT);
                has_name = has_text(t);
                if (has_name) name = pool_add(&db->pool, str(t), strlen(str(t)));
            } else if (is_element(c, "number")) {
                number = number_of(c);
            } else {
                continue;  // the state is unchanged
            }
            if (has_name && number >= 0) pairs.push_back({name, number});
        }
    }
    const char *pool = db->pool.data();
    auto name_less = [pool](const DefPair &a, const DefPair &b) {
        return strcasecmp(pool + a.name, pool + b.name) < 0;
    };
    auto name_equal = [pool](const DefPair &a, const DefPair &b) {
        return strcasecmp(pool + a.name, pool + b.name) == 0;
    };
    // getcode: the last definition of a name wins. Reversed, a stable sort
    // puts the last one first among its equals, and unique keeps the first.
    db->by_name.assign(pairs.rbegin(), pairs.rend());
    std::stable_sort(db->by_name.begin(), db->by_name.end(), name_less);
    db->by_name.erase(std::unique(db->by_name.begin(), db->by_name.end(), name_equal),
                      db->by_name.end());
    // getrxname: the first definition of a number wins.
    db->by_number = std::move(pairs);
    std::stable_sort(db->by_number.begin(), db->by_number.end(),
                     [](const DefPair &a, const DefPair &b) { return a.number < b.number; });
    db->by_number.erase(
        std::unique(db->by_number.begin(), db->by_number.end(),
                    [](const DefPair &a, const DefPair &b) { return a.number == b.number; }),
        db->by_number.end());
    db->pool.shrink_to_fit();
    shrink(&db->by_name);
    shrink(&db->by_number);
}

// ---- Keeping the compact forms -----------------------------------------------------

constexpr long long NS_PER_S = 1000000000LL;
// A file changed within this time of its reading may change again without a
// difference in what stat() shows: timestamps are taken from a clock that
// ticks in jiffies, and FAT, which an SD card may carry, keeps modification
// times in steps of 2 seconds. Such a file is read afresh at every lookup
// until it is older than this.
constexpr long long RACY_WINDOW_NS = 3 * NS_PER_S;

bool g_use_cache = true;
long long g_racy_window_ns = RACY_WINDOW_NS;
long g_parse_count = 0;

using FileStamp = CodeFileStamp;

long long ns_of(const timespec &t) {
    return static_cast<long long>(t.tv_sec) * NS_PER_S + t.tv_nsec;
}

FileStamp stamp_of(const struct stat &st) {
    return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
            static_cast<long long>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

// One look at a file: its stamp, and whether a reading made now could miss a
// change that follows with an equal stamp.
struct FileLook {
    bool stat_ok = false;
    struct stat st {};
    FileStamp stamp;
    bool racy = false;
};

FileLook look_at(const char *path) {
    FileLook look;
    // The clock is read before the file, so that a change made after the
    // reading is later than this moment.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    look.stat_ok = stat(path, &look.st) == 0;
    look.stamp = stamp_of(look.st);
    const long long newest = std::max(look.stamp.mtime_ns, look.stamp.ctime_ns);
    look.racy = newest + g_racy_window_ns > ns_of(now);
    return look;
}

template <class Db>
struct CachedFile {
    explicit CachedFile(const char *file) : path(file) {}
    const char *path;
    bool valid = false;  // db is the file as stamp describes it
    bool racy = false;   // changed too recently to trust an equal stamp
    FileStamp stamp;
    Db db;
};

// The compact form of a file as it is now, or nullptr (logged as load_codefile
// logs) when it cannot be read. Valid until the next lookup in the file.
template <class Db>
const Db *current(CachedFile<Db> *cf) {
    const FileLook look = look_at(cf->path);
    const bool stat_ok = look.stat_ok;
    if (stat_ok && cf->valid && !cf->racy && look.stamp == cf->stamp) return &cf->db;

    cf->valid = false;
    {
        // A file that no longer reads keeps nothing of its old form. (Move
        // assignment of an empty string would keep the old string's store.)
        Db gone;
        std::swap(cf->db, gone);
    }
    XmlDoc doc = load_codefile(cf->path);
    if (!doc) return nullptr;
    compile(doc.get(), stat_ok ? static_cast<size_t>(look.st.st_size) : 0, &cf->db);
    ++g_parse_count;
    // A file that could not be stat'ed first (it appeared just now) is used
    // for this lookup only.
    cf->valid = stat_ok;
    cf->stamp = look.stamp;
    cf->racy = look.racy;
    return &cf->db;
}

CachedFile<TxDb> g_txcodes{TXCODES_FILE};
CachedFile<RxDb> g_rxcodes{RXCODES_FILE};
CachedFile<DefDb> g_srcdefs{SRCDEFS_FILE};
CachedFile<DefDb> g_sinkdefs{SINKDEFS_FILE};

// ---- Lookups in the compact forms -------------------------------------------------

bool devid_matches(const char *wanted, const std::string &pool, Offset text) {
    return wanted[0] == 0 || strcasecmp(pool.c_str() + text, wanted) == 0;
}

// The first code numbered codenum among the codes of step, or nullptr.
const TxCode *code_in_step(const TxDb &db, const EntryStep &step, int codenum) {
    for (Offset k = step.first; k < step.last; ++k)
        if (db.codes[k].number == codenum) return &db.codes[k];
    return nullptr;
}

int copy_code(const TxCode &found, const std::string &pool, int *codetype, char *buf) {
    if (found.too_long()) return 0;  // *codetype stays 0
    memcpy(buf, pool.c_str() + found.text, found.len + 1);
    if (found.type == 0) replace_char(buf, '_', ' ');
    *codetype = found.type;
    return static_cast<int>(found.len);
}

int cached_hexcode(const TxDb &db, const char *wanted, int codenum, int *codetype, char *buf) {
    auto range = std::equal_range(db.by_number.begin(), db.by_number.end(),
                                  std::pair<int, Offset>(codenum, 0),
                                  [](const auto &a, const auto &b) { return a.first < b.first; });
    for (auto it = range.first; it != range.second; ++it) {
        const Entry &entry = db.entries[it->second];
        bool device_matched = false;
        const TxCode *found = nullptr;
        for (Offset s = entry.first_step; s < entry.end_step; ++s) {
            const EntryStep &step = db.steps[s];
            if (step.kind == Step::devid) {
                device_matched = devid_matches(wanted, db.pool, step.first);
            } else if (!found) {
                found = code_in_step(db, step, codenum);
            }
            if (device_matched && found) return copy_code(*found, db.pool, codetype, buf);
        }
    }
    return 0;
}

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

int cached_last_number_named(CachedFile<DefDb> *cf, const char *cname) {
    const DefDb *db = current(cf);
    if (!db) return -1;
    const char *pool = db->pool.c_str();
    auto it = std::lower_bound(
        db->by_name.begin(), db->by_name.end(), cname,
        [pool](const DefPair &p, const char *n) { return strcasecmp(pool + p.name, n) < 0; });
    if (it == db->by_name.end() || strcasecmp(pool + it->name, cname) != 0) return -1;
    return it->number;
}

int cached_rxname(CachedFile<DefDb> *cf, int tnum, char *nam) {
    const DefDb *db = current(cf);
    if (!db) return -1;
    auto it = std::lower_bound(db->by_number.begin(), db->by_number.end(), tnum,
                               [](const DefPair &p, int n) { return p.number < n; });
    if (it == db->by_number.end() || it->number != tnum) return -1;
    // The name is shorter than NAME_LIMIT, so it always fits.
    (void)snprintf(nam, NAME_LIMIT, "%s", db->pool.c_str() + it->name);
    return 1;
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
    if (!g_use_cache) return fresh_hexcode(wanted, codenum, codetype, buf);
    const TxDb *db = current(&g_txcodes);
    return db ? cached_hexcode(*db, wanted, codenum, codetype, buf) : 0;
}

int getcode(const char *cname) {
    if (!cname || !cname[0]) return -1;
    auto number_named = [cname](CachedFile<DefDb> *cf) {
        return g_use_cache ? cached_last_number_named(cf, cname)
                           : last_number_named(cf->path, cname);
    };
    int number = number_named(&g_srcdefs);
    if (number >= 0) return number;
    number = number_named(&g_sinkdefs);
    if (number < 0) return -1;
    return number > INT_MAX - SINK_NUMBER_OFFSET ? INT_MAX : number + SINK_NUMBER_OFFSET;
}

int getrxname(int typ, int tnum, char *nam) {
    nam[0] = 0;
    CachedFile<DefDb> *cf = typ == 0 ? &g_srcdefs : &g_sinkdefs;
    return g_use_cache ? cached_rxname(cf, tnum, nam) : fresh_rxname(cf->path, tnum, nam);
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
    if (!g_use_cache) {
        matched = fresh_rxmatch(wanted, rx, &devtype, &number);
    } else if (const RxDb *db = current(&g_rxcodes)) {
        matched = cached_rxmatch(*db, wanted, rx, &devtype, &number);
    }
    if (matched != 1) return -1;
    // A matched code without a name ends the matching: the entry that
    // recognised the signal has spoken.
    char name[NAME_LIMIT];
    if (getrxname(devtype, number, name) != 1) return -1;
    int n = snprintf(rbuf, RX_LINE_SIZE, "QSIRNCODE %s\r", name);
    if (n < 0 || static_cast<size_t>(n) >= RX_LINE_SIZE) {
        rbuf[0] = 0;
        return -1;
    }
    return 1;
}

void codedb_set_cache(bool on) {
    g_use_cache = on;
}

void codedb_set_racy_window(long long ns) {
    g_racy_window_ns = ns < 0 ? RACY_WINDOW_NS : ns;
}

long codedb_parse_count() {
    return g_parse_count;
}

size_t codedb_cache_bytes() {
    return g_txcodes.db.bytes() + g_rxcodes.db.bytes() + g_srcdefs.db.bytes() +
           g_sinkdefs.db.bytes();
}

namespace {

// The text of an element as written, with no limit: a list shows what the
// file holds, and the reader decides what it can use.
std::string text_of(const xmlNode *n) {
    return str(content_of(n));
}

}  // namespace

bool codedb_read_defs(const char *path, std::vector<CodeDefEntry> &out, int *status) {
    out.clear();
    const XmlDoc doc = load_codefile(path, status);
    if (!doc) return false;
    for (const xmlNode *def = xmlDocGetRootElement(doc.get())->children; def; def = def->next) {
        if (def->type != XML_ELEMENT_NODE) continue;
        CodeDefEntry e;
        for (const xmlNode *f = def->children; f; f = f->next) {
            if (is_element(f, "name")) {
                e.name = text_of(f);
            } else if (is_element(f, "number")) {
                e.number = text_of(f);
                e.has_number = true;
            }
        }
        out.push_back(std::move(e));
    }
    return true;
}

std::vector<TxCodeNodes> codedb_codes_in(xmlNode *codes) {
    std::vector<TxCodeNodes> out;
    walk_tx_codes(codes, [&](const TxCodeNodes &nodes, const CodeFields &) {
        out.push_back(nodes);
        return false;
    });
    return out;
}

namespace {

// The view of a compact transmit form. For a number N and an entry, the
// lookup takes the entry's first code N once the entry's devid at that point
// matches, or any devid after it does: so the first code N of an entry is
// found for the devid last seen before it and for every devid that follows.
// The first entry (in the file's order) that gives a device a number wins.
class ViewBuilder {
  public:
    ViewBuilder(const TxDb &db, TxView &out) : db_(db), out_(out) {}

    void entry(const Entry &entry) {
        ids_.clear();
        numbers_.clear();
        for (Offset s = entry.first_step; s < entry.end_step; ++s) {
            if (db_.steps[s].kind == Step::devid) ids_.push_back(db_.steps[s].first);
        }
        size_t seen_ids = 0;  // devids before the current step
        for (Offset s = entry.first_step; s < entry.end_step; ++s) {
            const EntryStep &step = db_.steps[s];
            if (step.kind == Step::devid) {
                ++seen_ids;
                continue;
            }
            for (Offset k = step.first; k < step.last; ++k) {
                const TxCode &code = db_.codes[k];
                if (!numbers_.insert(code.number).second) continue;
                for (size_t j = seen_ids == 0 ? 0 : seen_ids - 1; j < ids_.size(); ++j)
                    add(ids_[j], code);
            }
        }
    }

  private:
    // Gives the device of id_text the code, unless an earlier entry gave it
    // one of that number.
    void add(Offset id_text, const TxCode &code) {
        const char *id = db_.pool.c_str() + id_text;
        if (id[0] == 0) return;  // no lookup names an empty id
        std::string key(id);
        for (char &c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto [it, added] = index_.emplace(std::move(key), out_.devices.size());
        if (added) {
            out_.devices.push_back({id, {}});
            given_.emplace_back();
        }
        if (!given_[it->second].insert(code.number).second) return;
        out_.devices[it->second].codes.push_back({code.number, code.type, code.text, code.len});
    }

    const TxDb &db_;
    TxView &out_;
    std::unordered_map<std::string, size_t> index_;  // id in lower case -> device
    std::vector<std::unordered_set<int>> given_;     // numbers each device has
    std::vector<Offset> ids_;                        // the entry's devid texts, in order
    std::unordered_set<int> numbers_;                // numbers met in the entry
};

void build_view(const TxDb &db, TxView &out) {
    ViewBuilder builder(db, out);
    for (const Entry &entry : db.entries) builder.entry(entry);
}

}  // namespace

int codedb_read_tx_view(const char *path, TxView &out) {
    out = TxView{};
    int status = CODEDB_UNREADABLE;
    XmlDoc doc = load_codefile(path, &status);
    if (!doc) return status;
    struct stat st {};
    TxDb db;
    compile(doc.get(), stat(path, &st) == 0 ? static_cast<size_t>(st.st_size) : 0, &db);
    doc.reset();
    build_view(db, out);
    out.pool = std::move(db.pool);
    return CODEDB_READ_OK;
}

int codedb_parse_tx_view(const std::string &bytes, const char *name, TxView &out) {
    out = TxView{};
    LimitedFile file;
    file.bytes = bytes.data();
    file.size = bytes.size();
    int status = CODEDB_UNREADABLE;
    XmlDoc doc = parse_codefile(&file, name, &status);
    if (!doc) return status;
    TxDb db;
    compile(doc.get(), bytes.size(), &db);
    doc.reset();
    build_view(db, out);
    out.pool = std::move(db.pool);
    return CODEDB_READ_OK;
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

bool codedb_file_changed(CodeFileWatch *w) {
    const FileLook look = look_at(w->path);
    const bool same = w->seen && look.stat_ok == w->present &&
                      (!look.stat_ok || (look.stamp == w->stamp && !w->racy));
    w->seen = true;
    w->present = look.stat_ok;
    w->stamp = look.stamp;
    w->racy = look.racy;
    return !same;
}
