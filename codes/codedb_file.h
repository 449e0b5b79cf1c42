// The code databases' XML files as the lookups read them: the guarded parse
// (no network, no entity declarations, no file over CODEDB_FILE_MAX), the
// readers of the elements the lookups look at, and the kept compact forms
// with the stat() check that decides when a file is read again.
//
// For the lookups in codes/codedb_*.cpp only; everything else includes
// codes/codedb.h.
#pragma once

#include <libxml/tree.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "codes/codedb.h"
#include "codes/codedb_fields.h"

namespace codedb_detail {

constexpr size_t CODE_TEXT_LIMIT = 9216;  // receive data texts this long or longer are not used
constexpr size_t NAME_LIMIT = CODE_NAME_MAX + 1;  // names this long or longer are not used

struct DocFree {
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};
using XmlDoc = std::unique_ptr<xmlDoc, DocFree>;

struct TextFree {
    void operator()(xmlChar *s) const { xmlFree(s); }
};
using XmlText = std::unique_ptr<xmlChar, TextFree>;

// ---- The file and its guard -------------------------------------------------------------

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

// Parses a database file. Network access is off and no external entity or
// DTD is loaded. Returns nullptr (after logging one error line) for a file
// that is larger than CODEDB_FILE_MAX, not well-formed or declares entities;
// status says which (CODEDB_READ_OK when read).
XmlDoc parse_codefile(LimitedFile *file, const char *path, int *status);
// The same for the file at path; a file that cannot be opened is unreadable.
XmlDoc load_codefile(const char *path, int *status = nullptr);

// ---- The elements the lookups look at ---------------------------------------------------

inline bool is_element(const xmlNode *n, const char *name) {
    return n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0;
}

// Children of an entry; only elements can have element children of interest
// (an entity reference's children would be its declaration, not content).
inline const xmlNode *first_child(const xmlNode *n) {
    return n->type == XML_ELEMENT_NODE ? n->children : nullptr;
}

inline const char *str(const XmlText &t) {
    return t ? reinterpret_cast<const char *>(t.get()) : "";
}
inline char *mutable_str(const XmlText &t) {
    return reinterpret_cast<char *>(t.get());
}
inline bool has_text(const XmlText &t) {
    return t && t.get()[0] != 0;
}

// The whole text content of an element; an empty element gives an empty value.
XmlText content_of(const xmlNode *n);
// Text too long for the fixed buffers the rest of the gateway uses is dropped
// (treated as empty), never cut: a cut name or code would be a different one.
XmlText limited_content_of(const xmlNode *n, size_t limit);
// The text of an element as written, with no limit: a list shows what the
// file holds, and the reader decides what it can use.
std::string text_of(const xmlNode *n);
// An element's number as the lookups read it (codedb_number).
int number_of(const xmlNode *n);
// Whether a devid element names the wanted device (every device when wanted is empty).
bool devid_matches(const char *wanted, const xmlNode *devid);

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

// ---- Compact forms ---------------------------------------------------------------------
//
// Each keeps, of its document, exactly what the walk over the document looks
// at, in document order, and the texts in one pool (NUL-terminated, addressed
// by offset). Offsets and counts are 32-bit: a database file of 4 GiB is far
// beyond anything the gateway's 9 kB buffers could serve anyway.

using Offset = uint32_t;

// Appends text (with its NUL) to a pool; returns its offset.
Offset pool_add(std::string *pool, const char *text, size_t len);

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

bool devid_matches(const char *wanted, const std::string &pool, Offset text);

template <class T>
void shrink(std::vector<T> *v) {
    v->shrink_to_fit();
}

// ---- Keeping the compact forms -----------------------------------------------------

using FileStamp = CodeFileStamp;

// One look at a file: its stamp, and whether a reading made now could miss a
// change that follows with an equal stamp.
struct FileLook {
    bool stat_ok = false;
    struct stat st {};
    FileStamp stamp;
    bool racy = false;
};
FileLook look_at(const char *path);

// Whether a change of several database files is being put in place in the
// folder of path, or was stopped before it was finished (codes/dbwrite.h):
// the files may then be part old, part new, and a kept form is used as it is.
bool change_unfinished(const char *path);

// Counts a parse into a kept form (codedb_parse_count).
void count_parse();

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
// logs) when it cannot be read. Valid until the next lookup in the file. The
// form is made by compile(doc, file_size, &db), found beside Db.
template <class Db>
const Db *current(CachedFile<Db> *cf) {
    const FileLook look = look_at(cf->path);
    const bool stat_ok = look.stat_ok;
    if (stat_ok && cf->valid && !cf->racy && look.stamp == cf->stamp) return &cf->db;
    if (cf->valid && change_unfinished(cf->path)) return &cf->db;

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
    count_parse();
    // A file that could not be stat'ed first (it appeared just now) is used
    // for this lookup only.
    cf->valid = stat_ok;
    cf->stamp = look.stamp;
    cf->racy = look.racy;
    return &cf->db;
}

}  // namespace codedb_detail
