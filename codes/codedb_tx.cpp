// Transmit lookups: a device's code by number (gethexcode), a source's or
// sink's number by name (getcode), and the lists of the transmit database
// that the console checks its edits with.
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "codes/codedb.h"
#include "codes/codedb_file.h"
#include "codes/codedb_parts.h"

using namespace codedb_detail;

namespace {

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

CachedFile<TxDb> g_txcodes{TXCODES_PATH};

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

}  // namespace

size_t codedb_detail::tx_cache_bytes() {
    return g_txcodes.db.bytes();
}

int gethexcode(const char *devid, int codenum, int *codetype, char *buf) {
    *codetype = 0;
    buf[0] = 0;
    const char *wanted = devid ? devid : "";
    if (g_reference) return g_reference->hexcode(wanted, codenum, codetype, buf);
    const TxDb *db = current(&g_txcodes);
    return db ? cached_hexcode(*db, wanted, codenum, codetype, buf) : 0;
}

int getcode(const char *cname) {
    if (!cname || !cname[0]) return -1;
    int number = defs_number_named(false, cname);
    if (number >= 0) return number;
    number = defs_number_named(true, cname);
    if (number < 0) return -1;
    return number > INT_MAX - SINK_NUMBER_OFFSET ? INT_MAX : number + SINK_NUMBER_OFFSET;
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
