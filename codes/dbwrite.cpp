// Changes to the XML code databases: edits of the parsed files, the safe
// write, the read-back and the putting back (see dbwrite.h).
#include "codes/dbwrite.h"

#include <dirent.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/xmlsave.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <tuple>

#include "codes/codedb_fields.h"
#include "codes/ircode.h"
#include "codes/pronto.h"

namespace {

struct DocFree {
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};
using XmlDoc = std::unique_ptr<xmlDoc, DocFree>;
struct XmlFree {
    void operator()(xmlChar *s) const { xmlFree(s); }
};

constexpr int PARSE_OPTIONS = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
// Longest name the definitions lookups compare.
constexpr std::size_t NAME_MAX_LEN = CODE_NAME_MAX;
constexpr std::size_t DEVICE_ID_LEN = 8;

bool named(const xmlNode *n, const char *name) {
    return n && n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0;
}

std::string text_of(const xmlNode *n) {
    std::unique_ptr<xmlChar, XmlFree> s(xmlNodeGetContent(n));
    return s ? std::string(reinterpret_cast<const char *>(s.get())) : std::string();
}

// A definition's number as the daemon reads it: a leading decimal integer,
// 0 when there is none.
long number_of(const xmlNode *n) {
    return codedb_number(text_of(n));
}

bool same_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::vector<xmlNode *> elements(xmlNode *parent) {
    std::vector<xmlNode *> out;
    for (xmlNode *c = parent ? parent->children : nullptr; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) out.push_back(c);
    }
    return out;
}

xmlNode *child(xmlNode *parent, const char *name) {
    for (xmlNode *c : elements(parent)) {
        if (named(c, name)) return c;
    }
    return nullptr;
}

// Replaces an element's content by plain text (escaped when written).
void set_text(xmlNode *n, const std::string &value) {
    xmlNodeSetContent(n, nullptr);
    xmlAddChild(n, xmlNewText(BAD_CAST value.c_str()));
}

xmlNode *new_text_element(const char *name, const std::string &value) {
    xmlNode *n = xmlNewNode(nullptr, BAD_CAST name);
    xmlAddChild(n, xmlNewText(BAD_CAST value.c_str()));
    return n;
}

// Adds node as the parent's last element, with the same blank text in front
// of it as its last element has, so a hand-indented file stays indented.
void append_like_siblings(xmlNode *parent, xmlNode *node) {
    xmlNode *last = nullptr;
    for (xmlNode *c = parent->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) last = c;
    }
    if (!last) {
        xmlAddChild(parent, node);
        return;
    }
    xmlAddNextSibling(last, node);
    if (last->prev && xmlIsBlankNode(last->prev)) {
        // Added before the element, the text cannot merge with a neighbour.
        xmlAddPrevSibling(node, xmlNewText(last->prev->content));
    }
}

// Removes an element with the blank text that leads up to it.
void remove_element(xmlNode *n) {
    if (n->prev && xmlIsBlankNode(n->prev)) {
        xmlNode *blank = n->prev;
        xmlUnlinkNode(blank);
        xmlFreeNode(blank);
    }
    xmlUnlinkNode(n);
    xmlFreeNode(n);
}

// Whether a devid element names the transceiver, as the lookups compare.
bool is_devid_of(xmlNode *n, const std::string &device) {
    return named(n, "devid") && same_ci(text_of(n), device);
}

bool entry_of(xmlNode *entry, const std::string &device) {
    xmlNode *id = child(entry, "devid");
    return id && same_ci(text_of(id), device);
}

// The first code numbered number of a Codes element.
bool first_numbered(xmlNode *codes, int number, TxCodeNodes &found) {
    for (const TxCodeNodes &code : codedb_codes_in(codes)) {
        if (code.number_value != number) continue;
        found = code;
        return true;
    }
    return false;
}

// Every code numbered number in the entries that name device.
std::vector<TxCodeNodes> codes_numbered(xmlDoc *doc, const std::string &device, int number) {
    std::vector<TxCodeNodes> out;
    for (xmlNode *entry : elements(xmlDocGetRootElement(doc))) {
        const std::vector<xmlNode *> children = elements(entry);
        if (std::none_of(children.begin(), children.end(),
                         [&](xmlNode *c) { return is_devid_of(c, device); }))
            continue;
        for (xmlNode *codes : children) {
            if (!named(codes, "Codes")) continue;
            for (const TxCodeNodes &code : codedb_codes_in(codes)) {
                if (code.number_value == number) out.push_back(code);
            }
        }
    }
    return out;
}

// The code numbered number that the lookup finds for device, in the order it
// looks: in each entry its first code of that number, found when the entry's
// devid before it, or any devid after it, is the device's.
bool find_code(xmlDoc *doc, const std::string &device, int number, TxCodeNodes &found) {
    for (xmlNode *entry : elements(xmlDocGetRootElement(doc))) {
        bool have = false;
        bool matched = false;  // the last devid so far is the device's
        for (xmlNode *c : elements(entry)) {
            if (named(c, "devid")) {
                matched = is_devid_of(c, device);
            } else if (!have && named(c, "Codes")) {
                have = first_numbered(c, number, found);
            }
            if (have && matched) return true;
        }
    }
    return false;
}

// Removes one code from its Codes element: the children it took, with the
// blank text in front of each; the element goes too when no element is left
// in it.
void remove_code(const TxCodeNodes &code) {
    xmlNode *codes = code.last->parent;
    std::vector<xmlNode *> gone;
    for (xmlNode *n = code.first; n; n = n->next) {
        if (n->type == XML_ELEMENT_NODE || xmlIsBlankNode(n)) gone.push_back(n);
        if (n == code.last) break;
    }
    for (xmlNode *n : gone) {
        xmlUnlinkNode(n);
        xmlFreeNode(n);
    }
    if (elements(codes).empty()) remove_element(codes);
}

// The codes the lookup finds, as (device id in lower case, number, type, data
// as stored), sorted: what a read-back compares before and after.
using CodeKey = std::tuple<std::string, int, int, std::string>;
std::vector<CodeKey> code_keys(const TxView &view) {
    std::vector<CodeKey> out;
    for (const TxViewDevice &d : view.devices) {
        const std::string id = lower(d.id);
        for (const TxViewCode &c : d.codes) out.emplace_back(id, c.number, c.type, view.data(c));
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool write_all(int fd, const std::string &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string folder_of(const std::string &path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void sync_folder(const std::string &path) {
    const int dfd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    ::fsync(dfd);
    ::close(dfd);
}

// The name of a new file beside path while it is written: path, this mark
// and six characters of mkstemp. A writer stopped in the middle of a change
// leaves such a file behind; the console removes it at its next start
// (dbwrite_remove_stale).
constexpr const char *TEMP_MARK = ".tmp-";
constexpr std::size_t TEMP_RANDOM = 6;

// Writes bytes to a new file beside path, flushes it and renames it over
// path, so the file is never absent or half written at any moment. The new
// file takes the access rights and the group of the file `like` (the file it
// replaces, or for a .bak the file it keeps a copy of): the daemon reads them
// under its own user, and a copy is readable by no one its original is not.
bool stage_file(const std::string &path, const std::string &bytes, std::string &error,
                const std::string &like, std::string &staged);

bool replace_file(const std::string &path, const std::string &bytes, std::string &error,
                  const std::string &like) {
    std::string tmp;
    if (!stage_file(path, bytes, error, like, tmp)) return false;
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        error = "cannot replace " + path;
        return false;
    }
    sync_folder(path);
    return true;
}

// Writes bytes to a new file beside path and flushes it, without putting it
// in place: *staged names it. The rights are those replace_file gives.
bool stage_file(const std::string &path, const std::string &bytes, std::string &error,
                const std::string &like, std::string &staged) {
    struct stat old_st {};
    const bool had_old = ::stat(like.c_str(), &old_st) == 0;
    std::string tmp = path + TEMP_MARK + std::string(TEMP_RANDOM, 'X');
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) {
        error = "cannot create a new file beside " + path;
        return false;
    }
    ::fchmod(fd, had_old ? (old_st.st_mode & 0777) : 0664);
    // Root (velna_codes run by hand) also keeps the owner, so the daemon's
    // user still owns the files it owned.
    const uid_t owner = had_old && ::geteuid() == 0 ? old_st.st_uid : static_cast<uid_t>(-1);
    if (had_old && ::fchown(fd, owner, old_st.st_gid) != 0) {
        // Not a member of the file's group: the rights above still let the
        // daemon read it as before wherever "other" could.
    }
    const bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(tmp.c_str());
        error = "cannot write " + path;
        return false;
    }
    staged = std::move(tmp);
    return true;
}

std::string base_of(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Changes made in this process: the moment a change of several files puts
// them in place is exclusive, readers of the set share it (dbwrite_read_lock).
std::shared_mutex g_commit_mutex;

// Puts the staged files in place, all of them or, on a stop at any moment,
// none until dbwrite_settle finishes it. Several files of one folder are
// first named in the folder's journal (written whole and flushed, the one
// moment the change is decided); the renames follow, then the journal goes.
// A rename that finds its staged file gone was done by a settle meanwhile.
bool commit(const std::vector<DbFileChange> &changes, const std::vector<std::string> &staged,
            std::string &error) {
    const std::string folder = folder_of(changes.front().path);
    const bool one_folder = std::all_of(changes.begin(), changes.end(),
                                        [&](const auto &c) { return folder_of(c.path) == folder; });
    const std::unique_lock<std::shared_mutex> lock(g_commit_mutex);
    const std::string journal = folder + "/" + CODEDB_CHANGE_JOURNAL;
    if (changes.size() > 1 && one_folder) {
        std::string text;
        for (std::size_t i = 0; i < changes.size(); ++i) {
            text += base_of(staged[i]) + "\t" + base_of(changes[i].path) + "\n";
        }
        if (!replace_file(journal, text, error, changes.front().path)) return false;
    }
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (::rename(staged[i].c_str(), changes[i].path.c_str()) != 0 && errno != ENOENT) {
            error = "cannot replace " + changes[i].path;
            return false;
        }
    }
    sync_folder(changes.front().path);
    if (changes.size() > 1 && one_folder) {
        ::unlink(journal.c_str());
        sync_folder(journal);
    }
    return true;
}

std::string serialise(xmlDoc *doc, bool with_declaration) {
    xmlBuffer *buf = xmlBufferCreate();
    if (!buf) return {};
    std::string out;
    xmlSaveCtxt *ctxt = xmlSaveToBuffer(buf, reinterpret_cast<const char *>(doc->encoding),
                                        with_declaration ? 0 : XML_SAVE_NO_DECL);
    if (ctxt) {
        const bool saved = xmlSaveDoc(ctxt, doc) >= 0;
        if (xmlSaveClose(ctxt) >= 0 && saved) {
            out.assign(reinterpret_cast<const char *>(xmlBufferContent(buf)),
                       static_cast<std::size_t>(xmlBufferLength(buf)));
        }
    }
    xmlBufferFree(buf);
    return out;
}

bool starts_with_declaration(const std::string &bytes) {
    std::size_t i = 0;
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;
    return bytes.compare(i, 5, "<?xml") == 0;
}

DbResult fail(int status, std::string error) {
    DbResult r;
    r.status = status;
    r.error = std::move(error);
    return r;
}

// The new bytes of one file of a change, or a refusal.
DbResult prepare(DbFileChange &c, std::string &new_bytes) {
    const std::string &path = c.path;
    // The new file is renamed into place: that would put a regular file
    // where a link, a device or a pipe is.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return fail(500,
                    "The file " + path + " is not a regular file (a link?); it is left as it is.");
    }
    const DbReadState state = dbwrite_read_file(path, c.old_bytes);
    if (state == DbReadState::failed) return fail(500, "The file " + path + " cannot be read.");
    if (state == DbReadState::too_large) return fail(500, dbwrite_too_large(path));
    c.existed = state == DbReadState::ok;
    if (c.bytes) {
        new_bytes = *c.bytes;
    } else {
        XmlDoc doc;
        if (!c.existed) {
            doc.reset(xmlNewDoc(BAD_CAST "1.0"));
            xmlDocSetRootElement(doc.get(), xmlNewNode(nullptr, BAD_CAST c.root_name));
            xmlAddChild(xmlDocGetRootElement(doc.get()), xmlNewText(BAD_CAST "\n"));
        } else {
            doc.reset(xmlReadMemory(c.old_bytes.data(), static_cast<int>(c.old_bytes.size()),
                                    path.c_str(), nullptr, PARSE_OPTIONS));
            if (!doc || !xmlDocGetRootElement(doc.get())) {
                return fail(500, "The file " + path +
                                     " is not well-formed XML; it is left as it is for a hand "
                                     "edit.");
            }
            // The lookups refuse files that declare entities; a declaration
            // of any kind is left to a hand edit rather than carried through.
            if (doc->intSubset) {
                return fail(500, "The file " + path +
                                     " has a document type declaration; it is left as it is "
                                     "for a hand edit.");
            }
        }
        const std::string refused = c.edit(doc.get());
        if (!refused.empty()) return fail(400, refused);
        new_bytes = serialise(doc.get(), !c.existed || starts_with_declaration(c.old_bytes));
        if (new_bytes.empty()) return fail(500, "The changed file could not be written out.");
    }
    if (new_bytes.size() > CODEDB_FILE_MAX) {
        return fail(400, "Not saved: the file would be larger than " +
                             std::to_string(CODEDB_FILE_MAX >> 20) +
                             " MiB, the most the gateway reads.");
    }
    return {};
}

// Puts the first n files of a change back as they were.
void put_back(const std::vector<DbFileChange> &changes, std::size_t n) {
    for (std::size_t i = n; i-- > 0;) {
        const DbFileChange &c = changes[i];
        std::string ignored;
        if (c.existed) {
            replace_file(c.path, c.old_bytes, ignored, c.path);
        } else {
            ::unlink(c.path.c_str());
        }
    }
}

// Whether name is base's new file as replace_file makes it, or as earlier
// versions made it: base, ".bak" or not, then "." and six characters of
// mkstemp, or ".tmp-" and six.
bool is_stale_copy(const std::string &name, const std::string &base) {
    if (name.size() <= base.size() || name.compare(0, base.size(), base) != 0) return false;
    std::string_view rest(name);
    rest.remove_prefix(base.size());
    if (rest.substr(0, 4) == ".bak") rest.remove_prefix(4);
    if (rest.substr(0, 5) == TEMP_MARK) {
        rest.remove_prefix(5);
    } else if (rest.substr(0, 1) == ".") {
        rest.remove_prefix(1);
    } else {
        return false;
    }
    return rest.size() == TEMP_RANDOM && std::all_of(rest.begin(), rest.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) != 0;
           });
}

// The definitions of a parsed file as the lookups list them.
std::vector<xmlNode *> defs_named(xmlDoc *doc, const std::string &name) {
    std::vector<xmlNode *> out;
    for (xmlNode *def : elements(xmlDocGetRootElement(doc))) {
        xmlNode *n = child(def, "name");
        if (n && same_ci(text_of(n), name)) out.push_back(def);
    }
    return out;
}

bool same_defs(const std::vector<CodeDefEntry> &a, const std::vector<CodeDefEntry> &b) {
    return std::equal(
        a.begin(), a.end(), b.begin(), b.end(), [](const CodeDefEntry &x, const CodeDefEntry &y) {
            return x.name == y.name && x.number == y.number && x.has_number == y.has_number;
        });
}

std::string default_device_check(const std::string &device) {
    if (device.size() != DEVICE_ID_LEN || !std::all_of(device.begin(), device.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        }))
        return "A transceiver's id is eight hexadecimal digits.";
    return {};
}

// A name the lookups can compare and the name command can carry: one word of
// printable ASCII or UTF-8 bytes, at most NAME_MAX_LEN bytes.
std::string default_name_check(const std::string &name) {
    if (name.empty() || name.size() > NAME_MAX_LEN)
        return "a name is 1 to " + std::to_string(NAME_MAX_LEN) + " bytes";
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return "a name holds no blanks or control characters";
    }
    return {};
}

// The daemon's own transmit reader must take the text.
std::string default_pronto_check(const std::string &pronto) {
    std::vector<int> store(PRONTO_STORE);
    float per = 0;
    int count = 0;
    int sum = 0;
    if (parse_hextx(pronto.c_str(), &per, store.data(), &count, &sum) == nullptr)
        return "the gateway's Pronto reader does not take it";
    return {};
}

}  // namespace

DbReadState dbwrite_read_file(const std::string &path, std::string &out) {
    out.clear();
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return errno == ENOENT ? DbReadState::missing : DbReadState::failed;
    char chunk[65536];
    std::size_t n;
    while (out.size() <= CODEDB_FILE_MAX && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        out.append(chunk, n);
    const bool bad = std::ferror(f) != 0;
    (void)std::fclose(f);
    if (bad) return DbReadState::failed;
    return out.size() > CODEDB_FILE_MAX ? DbReadState::too_large : DbReadState::ok;
}

std::string dbwrite_too_large(const std::string &path) {
    return "The file " + path + " is larger than " + std::to_string(CODEDB_FILE_MAX >> 20) +
           " MiB, the most the gateway reads; it is left as it is for a hand edit.";
}

DbResult dbwrite_apply(std::vector<DbFileChange> &changes, const DbVerify &verify) {
    // A change stopped after it was decided is finished first: this one
    // starts from the set of files it decided on.
    for (const DbFileChange &c : changes) {
        if (dbwrite_settle(folder_of(c.path)) != 0) {
            return fail(500, "An earlier change of the files in " + folder_of(c.path) +
                                 " could not be finished; nothing was saved.");
        }
    }
    std::vector<std::string> new_bytes(changes.size());
    for (std::size_t i = 0; i < changes.size(); ++i) {
        DbResult r = prepare(changes[i], new_bytes[i]);
        if (!r.ok()) return r;
    }
    std::vector<std::string> staged;
    const auto unstage = [&staged] {
        for (const std::string &f : staged) ::unlink(f.c_str());
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const DbFileChange &c = changes[i];
        std::string error;
        std::string file;
        // The previous versions first, then the new ones beside the files;
        // a failure here leaves every file untouched.
        if ((c.existed && !replace_file(c.path + ".bak", c.old_bytes, error, c.path)) ||
            !stage_file(c.path, new_bytes[i], error, c.path, file)) {
            unstage();
            return fail(500, "Not saved: " + error + ".");
        }
        staged.push_back(std::move(file));
    }
    if (std::string error; !commit(changes, staged, error)) {
        unstage();
        put_back(changes, changes.size());
        return fail(500, "Not saved: " + error + ".");
    }
    if (!verify(changes)) {
        // The .bak files keep the previous versions as well.
        put_back(changes, changes.size());
        return fail(500,
                    "The gateway did not read the changed file as intended (a change must "
                    "touch no other code or name); the previous version was put back.");
    }
    return {};
}

void dbwrite_put_code(xmlDoc *doc, const std::string &device, int number, int type,
                      const std::string &stored) {
    if (TxCodeNodes found; find_code(doc, device, number, found)) {
        set_text(found.type, std::to_string(type));
        set_text(found.data, stored);
        return;
    }
    xmlNode *root = xmlDocGetRootElement(doc);
    xmlNode *first_entry = nullptr;
    for (xmlNode *entry : elements(root)) {
        if (entry_of(entry, device)) {
            first_entry = entry;
            break;
        }
    }
    xmlNode *codes = xmlNewNode(nullptr, BAD_CAST "Codes");
    xmlAddChild(codes, new_text_element("type", std::to_string(type)));
    xmlAddChild(codes, new_text_element("number", std::to_string(number)));
    xmlAddChild(codes, new_text_element("data", stored));
    if (first_entry) {
        append_like_siblings(first_entry, codes);
        return;
    }
    const std::vector<xmlNode *> entries = elements(root);
    const xmlChar *entry_name = entries.empty() ? BAD_CAST "device" : entries.front()->name;
    xmlNode *entry = xmlNewNode(nullptr, entry_name);
    xmlAddChild(entry, new_text_element("devid", device));
    xmlAddChild(entry, codes);
    append_like_siblings(root, entry);
}

std::string dbwrite_remove_code(xmlDoc *doc, const std::string &device, int number) {
    // Every code of that number in the device's entries, so that no later one
    // comes to light in its place; the read-back refuses the change when that
    // would take another transceiver's code too.
    const std::vector<TxCodeNodes> gone = codes_numbered(doc, device, number);
    if (gone.empty())
        return "Transceiver " + device + " has no code " + std::to_string(number) + ".";
    // Last first: removing a code may remove its Codes element, which an
    // earlier code of the same element still needs.
    for (auto it = gone.rbegin(); it != gone.rend(); ++it) remove_code(*it);
    return {};
}

void dbwrite_add_def(xmlDoc *doc, const std::string &name, int number) {
    xmlNode *root = xmlDocGetRootElement(doc);
    const std::vector<xmlNode *> defs = elements(root);
    xmlNode *def = xmlNewNode(nullptr, defs.empty() ? BAD_CAST "def" : defs.front()->name);
    xmlAddChild(def, new_text_element("name", name));
    xmlAddChild(def, new_text_element("number", std::to_string(number)));
    append_like_siblings(root, def);
}

std::string dbwrite_rename_defs(xmlDoc *doc, const std::string &name, const std::string &new_name,
                                long *number) {
    const std::vector<xmlNode *> defs = defs_named(doc, name);
    if (defs.empty()) return "There is no name " + name + ".";
    *number = -1;
    for (xmlNode *def : defs) {
        set_text(child(def, "name"), new_name);
        // The name lookup takes the last definition of a name.
        if (xmlNode *n = child(def, "number"); n && number_of(n) >= 0) *number = number_of(n);
    }
    return {};
}

std::string dbwrite_remove_defs(xmlDoc *doc, const std::string &name) {
    const std::vector<xmlNode *> defs = defs_named(doc, name);
    if (defs.empty()) return "There is no name " + name + ".";
    for (xmlNode *def : defs) remove_element(def);
    return {};
}

bool dbwrite_name_taken(const std::vector<std::string> &def_paths, const std::string &name,
                        const std::string &except) {
    for (const std::string &path : def_paths) {
        std::string bytes;
        if (dbwrite_read_file(path, bytes) != DbReadState::ok) continue;
        XmlDoc doc(xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), path.c_str(),
                                 nullptr, PARSE_OPTIONS));
        if (!doc || doc->intSubset) continue;
        for (xmlNode *def : elements(xmlDocGetRootElement(doc.get()))) {
            for (xmlNode *f : elements(def)) {
                if (!named(f, "name")) continue;
                const std::string n = text_of(f);
                if (same_ci(n, name) && !(!except.empty() && same_ci(n, except))) return true;
            }
        }
    }
    return false;
}

bool dbwrite_tx_reads_as(const std::string &old_bytes, const std::string &path,
                         const std::vector<DbTxCode> &changed) {
    TxView before;
    TxView after;
    if (codedb_read_tx_view(path.c_str(), after) != CODEDB_READ_OK) return false;
    if (!old_bytes.empty() &&
        codedb_parse_tx_view(old_bytes, path.c_str(), before) != CODEDB_READ_OK)
        return false;
    std::vector<CodeKey> expected = code_keys(before);
    for (const DbTxCode &c : changed) {
        const std::string id = lower(c.device);
        std::erase_if(expected, [&](const CodeKey &k) {
            return std::get<0>(k) == id && std::get<1>(k) == c.number;
        });
        if (c.type >= 0) expected.emplace_back(id, c.number, c.type, c.stored);
    }
    std::sort(expected.begin(), expected.end());
    return code_keys(after) == expected;
}

int dbwrite_settle(const std::string &folder) {
    const std::string journal = folder + "/" + CODEDB_CHANGE_JOURNAL;
    std::string text;
    const DbReadState state = dbwrite_read_file(journal, text);
    if (state == DbReadState::missing) return 0;
    if (state != DbReadState::ok) return -1;
    // Only a database's own staged copy is put in its place, whatever the
    // journal says: it lies in a folder others may write to.
    std::vector<std::pair<std::string, std::string>> moves;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) return -1;
        const std::string staged(line.substr(0, tab));
        const std::string target(line.substr(tab + 1));
        const bool known = std::any_of(std::begin(DB_FILE_NAMES), std::end(DB_FILE_NAMES),
                                       [&](const char *n) { return target == n; });
        if (!known || !is_stale_copy(staged, target) || staged.compare(target.size(), 5, TEMP_MARK))
            return -1;
        std::string staged_path = folder;
        staged_path.append("/").append(staged);
        std::string target_path = folder;
        target_path.append("/").append(target);
        moves.emplace_back(std::move(staged_path), std::move(target_path));
    }
    const std::unique_lock<std::shared_mutex> lock(g_commit_mutex);
    for (const auto &[staged, target] : moves) {
        struct stat st {};
        if (::lstat(staged.c_str(), &st) != 0) continue;  // put in place already
        if (!S_ISREG(st.st_mode) || ::rename(staged.c_str(), target.c_str()) != 0) return -1;
    }
    sync_folder(journal);
    if (::unlink(journal.c_str()) != 0 && errno != ENOENT) return -1;
    sync_folder(journal);
    return 0;
}

std::shared_lock<std::shared_mutex> dbwrite_read_lock() {
    return std::shared_lock<std::shared_mutex>(g_commit_mutex);
}

int dbwrite_remove_stale(const std::vector<std::string> &paths) {
    int removed = 0;
    for (const std::string &path : paths) {
        const std::string folder = folder_of(path);
        // The staged files of a decided change are not stale: finish it.
        dbwrite_settle(folder);
        const std::string base =
            path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
        DIR *dir = ::opendir(folder.c_str());
        if (!dir) continue;
        const int dfd = ::dirfd(dir);
        std::vector<std::string> stale;
        while (const dirent *e = ::readdir(dir)) {
            const std::string name = e->d_name;
            struct stat st {};
            if (!is_stale_copy(name, base) ||
                ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
                continue;
            stale.push_back(name);
        }
        for (const std::string &name : stale) {
            if (::unlinkat(dfd, name.c_str(), 0) == 0) ++removed;
        }
        ::closedir(dir);
    }
    return removed;
}

std::string dbwrite_stored_pronto(const std::string &pronto) {
    std::string s = pronto;
    std::replace(s.begin(), s.end(), ' ', '_');
    return s;
}

std::string dbwrite_unstored_pronto(const std::string &stored) {
    std::string s = stored;
    std::replace(s.begin(), s.end(), '_', ' ');
    return s;
}

DbImportChecks dbwrite_default_checks() {
    return DbImportChecks{default_device_check, default_name_check, default_pronto_check};
}

namespace {

// The first of count numbers in a row for the device, none of them taken:
// *first when given, else the first such row from 1 on (the name command
// cannot send a code numbered 0). Empty when found, else why not.
std::string numbers_for(const std::set<int> &taken, int count, const std::string &device,
                        int *first) {
    if (*first < 0) {
        for (int n = 1; n + count - 1 <= DB_NUMBER_MAX && *first < 0; ++n) {
            const auto next = taken.lower_bound(n);
            if (next == taken.end() || *next >= n + count) *first = n;
        }
        if (*first < 0)
            return "Transceiver " + device + " has no " + std::to_string(count) +
                   " free numbers in a row.";
    }
    if (*first + count - 1 > DB_NUMBER_MAX) {
        return "The codes would take numbers " + std::to_string(*first) + " to " +
               std::to_string(*first + count - 1) + "; a code number is 0 to 999.";
    }
    const auto in_the_way = taken.lower_bound(*first);
    if (in_the_way != taken.end() && *in_the_way < *first + count) {
        return "Transceiver " + device + " already has code " + std::to_string(*in_the_way) +
               "; choose other numbers or delete it first.";
    }
    return {};
}

// Every name of the definitions files, in lower case.
std::set<std::string> defined_names(const std::vector<std::string> &def_paths) {
    std::set<std::string> out;
    for (const std::string &path : def_paths) {
        std::string bytes;
        if (dbwrite_read_file(path, bytes) != DbReadState::ok) continue;
        XmlDoc doc(xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), path.c_str(),
                                 nullptr, PARSE_OPTIONS));
        if (!doc || doc->intSubset) continue;
        for (xmlNode *def : elements(xmlDocGetRootElement(doc.get()))) {
            for (xmlNode *f : elements(def)) {
                if (named(f, "name")) out.insert(lower(text_of(f)));
            }
        }
    }
    return out;
}

// One code of an import at its number: the data as stored and how it is
// named. names: the names taken so far (in lower case), to which a name
// given is added. Empty when it can be imported, else why not.
std::string plan_item(const named_code_t &nc, const DbImportChecks &checks,
                      std::set<std::string> &names, DbImportItem *item) {
    item->name = nc.name;
    const std::string pronto = ir_to_pronto(nc.code);
    if (const std::string e = checks.pronto(pronto); !e.empty())
        return "Code " + nc.name + ": " + e;
    item->stored = dbwrite_stored_pronto(pronto);
    if (item->stored.size() > static_cast<std::size_t>(CODEDB_DATA_MAX)) {
        return "Code " + nc.name + " is too long: the gateway sends codes of at most " +
               std::to_string(CODEDB_DATA_MAX) + " characters of Pronto text.";
    }
    if (const std::string e = checks.name(nc.name); !e.empty()) {
        item->unnamed_why = e;
    } else if (!names.insert(lower(nc.name)).second) {
        item->unnamed_why = "the name is already in use";
    } else {
        item->named = true;
    }
    return {};
}

}  // namespace

DbImportPlan dbwrite_plan_import(const DbImportPaths &paths, const std::string &device, int first,
                                 const std::vector<named_code_t> &codes,
                                 const DbImportChecks &checks) {
    DbImportPlan plan;
    const auto refuse = [&](std::string why) {
        plan.items.clear();
        plan.result = fail(400, std::move(why));
        return plan;
    };
    if (const std::string e = checks.device(device); !e.empty()) return refuse(e);
    if (codes.empty()) return refuse("There are no codes to import.");
    if (codes.size() > static_cast<std::size_t>(DB_NUMBER_MAX) + 1)
        return refuse("A transceiver has numbers 0 to 999: at most 1000 codes.");
    TxView view;
    std::string ignored;
    if (codedb_read_tx_view(paths.tx_codes.c_str(), view) != CODEDB_READ_OK &&
        dbwrite_read_file(paths.tx_codes, ignored) != DbReadState::missing)
        return refuse("The file " + paths.tx_codes + " cannot be read as the gateway reads it.");
    std::set<int> taken;
    for (const TxViewDevice &d : view.devices) {
        if (!same_ci(d.id, device)) continue;
        for (const TxViewCode &c : d.codes) taken.insert(c.number);
    }
    const int count = static_cast<int>(codes.size());
    if (const std::string e = numbers_for(taken, count, device, &first); !e.empty())
        return refuse(e);
    std::set<std::string> names = defined_names({paths.source_defs, paths.sink_defs});
    for (int i = 0; i < count; ++i) {
        DbImportItem item;
        item.number = first + i;
        if (const std::string e =
                plan_item(codes[static_cast<std::size_t>(i)], checks, names, &item);
            !e.empty())
            return refuse(e);
        plan.items.push_back(std::move(item));
    }
    return plan;
}

namespace {

DbFileChange import_tx_change(const DbImportPaths &paths, const std::string &device,
                              const DbImportPlan &plan) {
    DbFileChange c;
    c.path = paths.tx_codes;
    c.root_name = "txcodes";
    c.edit = [&device, &plan](xmlDoc *doc) -> std::string {
        for (const DbImportItem &it : plan.items) {
            // Taken since the plan was made: refused rather than replaced.
            if (TxCodeNodes found; find_code(doc, device, it.number, found))
                return "Transceiver " + device + " already has code " + std::to_string(it.number) +
                       ".";
            dbwrite_put_code(doc, device, it.number, 0, it.stored);
        }
        return {};
    };
    return c;
}

DbFileChange import_names_change(const DbImportPaths &paths, const DbImportPlan &plan) {
    DbFileChange c;
    c.path = paths.source_defs;
    c.root_name = "sources";
    c.edit = [&plan](xmlDoc *doc) -> std::string {
        for (const DbImportItem &it : plan.items) {
            if (!it.named) continue;
            if (!defs_named(doc, it.name).empty()) return "The name " + it.name + " is taken.";
            dbwrite_add_def(doc, it.name, it.number);
        }
        return {};
    };
    return c;
}

// Whether the definitions file reads as it did, with one definition more per
// named code at its end.
bool names_read_back(const std::string &path, std::vector<CodeDefEntry> expected,
                     const DbImportPlan &plan) {
    std::vector<CodeDefEntry> after;
    if (!codedb_read_defs(path.c_str(), after)) return false;
    for (const DbImportItem &it : plan.items) {
        if (it.named) expected.push_back({it.name, std::to_string(it.number), true});
    }
    return same_defs(after, expected);
}

}  // namespace

DbResult dbwrite_import(const DbImportPaths &paths, const std::string &device,
                        const DbImportPlan &plan) {
    if (!plan.result.ok()) return plan.result;
    std::vector<DbTxCode> added;
    for (const DbImportItem &it : plan.items) added.push_back({device, it.number, 0, it.stored});
    std::vector<DbFileChange> changes;
    changes.push_back(import_tx_change(paths, device, plan));
    const bool naming = std::any_of(plan.items.begin(), plan.items.end(),
                                    [](const DbImportItem &it) { return it.named; });
    std::vector<CodeDefEntry> defs_before;
    if (naming) {
        changes.push_back(import_names_change(paths, plan));
        codedb_read_defs(paths.source_defs.c_str(), defs_before);
    }
    return dbwrite_apply(changes, [&](const std::vector<DbFileChange> &done) {
        return dbwrite_tx_reads_as(done[0].old_bytes, paths.tx_codes, added) &&
               (!naming || names_read_back(paths.source_defs, defs_before, plan));
    });
}

DbResult dbwrite_home_change(const std::string &path, const DbHomeEdit &edit, DbFileChange *out,
                             std::string *read) {
    const DbReadState state = dbwrite_read_file(path, *read);
    if (state == DbReadState::failed) return fail(500, "The file " + path + " cannot be read.");
    if (state == DbReadState::too_large) return fail(500, dbwrite_too_large(path));
    home_t home;
    std::string why;
    if (state == DbReadState::ok && home_read(*read, &home, &why) != 0) {
        return fail(500, "The file " + path + " does not read (" + why +
                             "); it is left as it is for a hand edit.");
    }
    if (std::string refused = edit(home); !refused.empty()) return fail(400, std::move(refused));
    std::string bytes = home_write(home);
    // The edits check what they change; this keeps any slip out of the file.
    if (home_t check; home_read(bytes, &check, &why) != 0)
        return fail(400, "The changed home would not read: " + why);
    *out = DbFileChange{};
    out->path = path;
    out->bytes = std::move(bytes);
    return {};
}

bool dbwrite_home_reads_as(const DbFileChange &c, const std::string &read) {
    if (c.old_bytes != read || !c.bytes) return false;
    std::string now;
    home_t home;
    std::string why;
    return dbwrite_read_file(c.path, now) == DbReadState::ok && home_read(now, &home, &why) == 0 &&
           home_write(home) == *c.bytes;
}

DbResult dbwrite_home(const std::string &dir, const DbHomeEdit &edit) {
    const std::string path = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + HOME_FILE_NAME;
    std::vector<DbFileChange> changes(1);
    std::string read;
    if (DbResult r = dbwrite_home_change(path, edit, &changes[0], &read); !r.ok()) return r;
    return dbwrite_apply(changes, [&read](const std::vector<DbFileChange> &done) {
        return dbwrite_home_reads_as(done[0], read);
    });
}

std::string dbwrite_import_buttons(home_t &home, const std::string &device,
                                   const DbImportPlan &plan) {
    const auto found = std::find_if(home.devices.begin(), home.devices.end(),
                                    [&](const home_device_t &d) { return d.name == device; });
    if (found == home.devices.end()) return "There is no device " + device + ".";
    // Built aside, so that a refusal leaves the home as it was.
    home_device_t d = *found;
    for (const DbImportItem &it : plan.items) {
        if (std::string e = home_name_problem(it.name); !e.empty())
            return "Code " + it.name + ": a button name " + e + ".";
        if (d.button(it.name)) return "Device " + device + " already has a button " + it.name + ".";
        if (d.buttons.size() >= static_cast<std::size_t>(HOME_BUTTONS_MAX)) {
            return "Device " + device + " would have more than " +
                   std::to_string(HOME_BUTTONS_MAX) + " buttons.";
        }
        if (it.number < 1)
            return "A button's code number is 1 to " + std::to_string(DB_NUMBER_MAX) + ".";
        home_button_t b;
        b.name = it.name;
        b.kind = home_code_kind::number;
        b.number = it.number;
        d.buttons.push_back(std::move(b));
    }
    *found = std::move(d);
    return {};
}

DbResult dbwrite_import_into(const DbImportPaths &paths, const std::string &home_path,
                             const std::string &device, const DbImportPlan &plan) {
    if (!plan.result.ok()) return plan.result;
    std::vector<DbFileChange> changes(2);
    std::string read;
    std::string transceiver;
    DbResult r = dbwrite_home_change(
        home_path,
        [&](home_t &home) {
            if (const home_device_t *d = home.device(device)) transceiver = d->transceiver;
            return dbwrite_import_buttons(home, device, plan);
        },
        &changes[1], &read);
    if (!r.ok()) return r;
    std::vector<DbTxCode> added;
    for (const DbImportItem &it : plan.items)
        added.push_back({transceiver, it.number, 0, it.stored});
    changes[0] = import_tx_change(paths, transceiver, plan);
    return dbwrite_apply(changes, [&](const std::vector<DbFileChange> &done) {
        return dbwrite_tx_reads_as(done[0].old_bytes, paths.tx_codes, added) &&
               dbwrite_home_reads_as(done[1], read);
    });
}
