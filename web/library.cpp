#include "web/library.h"

#include <dirent.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <tuple>
#include <vector>

#include "codes/codedb.h"
#include "netaction/lanpoke.h"
#include "web/checks.h"
#include "web/defs.h"

namespace vweb {
namespace {

struct DocFree {
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};
using XmlDoc = std::unique_ptr<xmlDoc, DocFree>;
struct XmlFree {
    void operator()(xmlChar *s) const { xmlFree(s); }
};

// The console serves requests on several threads; changes and their read-back
// run one at a time, so two changes never interleave and the daemon's lookups
// are never entered twice at once from here.
std::mutex change_mutex;

enum class ReadState { ok, missing, failed, too_large };

// Reads a whole code file, or enough of it to know it is over CODEDB_FILE_MAX.
ReadState read_file(const std::string &path, std::string &out) {
    out.clear();
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return errno == ENOENT ? ReadState::missing : ReadState::failed;
    char chunk[65536];
    std::size_t n;
    while (out.size() <= CODEDB_FILE_MAX && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        out.append(chunk, n);
    const bool bad = std::ferror(f) != 0;
    (void)std::fclose(f);
    if (bad) return ReadState::failed;
    return out.size() > CODEDB_FILE_MAX ? ReadState::too_large : ReadState::ok;
}

std::string too_large(const std::string &path) {
    return "The file " + path + " is larger than " + std::to_string(CODEDB_FILE_MAX >> 20) +
           " MiB, the most the gateway reads; it is left as it is for a hand edit.";
}

bool named(const xmlNode *n, const char *name) {
    return n && n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0;
}

std::string text_of(const xmlNode *n) {
    std::unique_ptr<xmlChar, XmlFree> s(xmlNodeGetContent(n));
    return s ? std::string(reinterpret_cast<const char *>(s.get())) : std::string();
}

// As the daemon reads a number: a leading decimal integer, 0 when there is none.
long number_of(const xmlNode *n) {
    return codedb_number(text_of(n));
}

bool same_ci(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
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

// The code numbered number that the daemon's lookup finds for device, in
// the order it looks: in each entry its first code of that number, found when
// the entry's devid before it, or any devid after it, is the device's.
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

// The codes the daemon finds, as (device id in lower case, number, type,
// data as stored), sorted: what a read-back compares before and after.
using CodeKey = std::tuple<std::string, int, int, std::string_view>;
std::vector<CodeKey> code_keys(const TxView &view) {
    std::vector<CodeKey> out;
    for (const TxViewDevice &d : view.devices) {
        std::string id = d.id;
        for (char &c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const TxViewCode &c : d.codes) out.emplace_back(id, c.number, c.type, view.data(c));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Whether the transmit file at path, as the daemon sees it, differs from the
// one of old_bytes in code `number` of `device` alone: gone when type < 0,
// else of that type and data.
bool only_code_changed(const std::string &old_bytes, const std::string &path,
                       const std::string &device, int number, int type, const std::string &stored) {
    TxView before;
    TxView after;
    if (codedb_parse_tx_view(old_bytes, path.c_str(), before) != CODEDB_READ_OK ||
        codedb_read_tx_view(path.c_str(), after) != CODEDB_READ_OK)
        return false;
    std::string id = device;
    for (char &c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<CodeKey> expected = code_keys(before);
    std::erase_if(expected, [&](const CodeKey &k) {
        return std::get<0>(k) == id && std::get<1>(k) == number;
    });
    if (type >= 0) expected.emplace_back(id, number, type, stored);
    std::sort(expected.begin(), expected.end());
    return code_keys(after) == expected;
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
// and six characters of mkstemp. A console stopped in the middle of a save
// leaves such a file behind; the next one removes it (remove_stale_copies).
constexpr const char *TEMP_MARK = ".tmp-";
constexpr std::size_t TEMP_RANDOM = 6;

// Writes bytes to a new file beside path, flushes it and renames it over
// path, so the file is never absent or half written at any moment. The new
// file takes the access rights and the group of the file `like` (the file it
// replaces, or for a .bak the file it keeps a copy of): the daemon reads them
// under its own user, and a copy is readable by no one its original is not.
bool replace_file(const std::string &path, const std::string &bytes, std::string &error,
                  const std::string &like) {
    struct stat old_st {};
    const bool had_old = ::stat(like.c_str(), &old_st) == 0;
    std::string tmp = path + TEMP_MARK + std::string(TEMP_RANDOM, 'X');
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) {
        error = "cannot create a new file beside " + path;
        return false;
    }
    ::fchmod(fd, had_old ? (old_st.st_mode & 0777) : 0664);
    if (had_old && ::fchown(fd, static_cast<uid_t>(-1), old_st.st_gid) != 0) {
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
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        error = "cannot replace " + path;
        return false;
    }
    sync_folder(path);
    return true;
}

bool replace_file(const std::string &path, const std::string &bytes, std::string &error) {
    return replace_file(path, bytes, error, path);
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

LibraryResult fail(int status, std::string error) {
    LibraryResult r;
    r.status = status;
    r.error = std::move(error);
    return r;
}

// An edit of the document: an empty string when done, else the message for
// the person who asked (answered with 400).
using Edit = std::function<std::string(xmlDoc *)>;
// Whether the daemon's lookups now give what the change intended, and nothing
// else changed; old_bytes are the file as it was (empty when it was missing).
using Verify = std::function<bool(const std::string &old_bytes)>;

// The frame of every change; see library.h.
LibraryResult change_file(const LibraryPaths &paths, const std::string &version,
                          const std::string &path, const char *root_name, const Edit &edit,
                          const Verify &verify) {
    if (version != library_version(paths)) {
        return fail(409,
                    "The code files have changed since this page read them. Reload the page "
                    "to see the changes, then make yours again.");
    }
    std::string old_bytes;
    const ReadState state = read_file(path, old_bytes);
    if (state == ReadState::failed) return fail(500, "The file " + path + " cannot be read.");
    if (state == ReadState::too_large) return fail(500, too_large(path));
    XmlDoc doc;
    if (state == ReadState::missing) {
        doc.reset(xmlNewDoc(BAD_CAST "1.0"));
        xmlDocSetRootElement(doc.get(), xmlNewNode(nullptr, BAD_CAST root_name));
        xmlAddChild(xmlDocGetRootElement(doc.get()), xmlNewText(BAD_CAST "\n"));
    } else {
        doc.reset(xmlReadMemory(old_bytes.data(), static_cast<int>(old_bytes.size()), path.c_str(),
                                nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
        if (!doc || !xmlDocGetRootElement(doc.get())) {
            return fail(500, "The file " + path +
                                 " is not well-formed XML; it is left as it is for a hand edit.");
        }
        // The daemon refuses files that declare entities; a declaration of
        // any kind is left to a hand edit rather than carried through.
        if (doc->intSubset) {
            return fail(500, "The file " + path +
                                 " has a document type declaration; it is left as it is for a "
                                 "hand edit.");
        }
    }
    const std::string refused = edit(doc.get());
    if (!refused.empty()) return fail(400, refused);
    const std::string new_bytes =
        serialise(doc.get(), state == ReadState::missing || starts_with_declaration(old_bytes));
    if (new_bytes.empty()) return fail(500, "The changed file could not be written out.");
    if (new_bytes.size() > CODEDB_FILE_MAX) {
        return fail(400, "Not saved: the file would be larger than " +
                             std::to_string(CODEDB_FILE_MAX >> 20) +
                             " MiB, the most the gateway reads.");
    }
    std::string error;
    // The previous version first: a failure here leaves the file untouched.
    if (state == ReadState::ok && !replace_file(path + ".bak", old_bytes, error, path)) {
        return fail(500, "Not saved: " + error + ".");
    }
    if (!replace_file(path, new_bytes, error)) return fail(500, "Not saved: " + error + ".");
    if (!verify(old_bytes)) {
        // Put the previous version back; the .bak keeps it as well.
        std::string ignored;
        if (state == ReadState::missing) {
            ::unlink(path.c_str());
        } else {
            replace_file(path, old_bytes, ignored);
        }
        return fail(500,
                    "The gateway did not read the changed file as intended (a change must "
                    "touch no other code or name); the previous version was put back.");
    }
    LibraryResult r;
    r.version = library_version(paths);
    return r;
}

std::string check_number(int number) {
    return number < 0 || number > 999 ? "The code number must be 0 to 999." : "";
}

std::string check_device(const std::string &device) {
    if (device.empty()) return "Choose the transceiver by its id.";
    const Checked c = check_device_id(device);
    return c.ok() ? "" : c.error;
}

// The code data as stored, or an error message.
bool stored_data(int type, const std::string &data, std::string &stored, std::string &error) {
    if (type == 0) {
        const Checked p = check_pronto(data);
        if (!p.ok()) {
            error = p.error;
            return false;
        }
        stored = p.value;
        for (char &c : stored) {
            if (c == ' ') c = '_';
        }
    } else if (type == 2) {
        for (const char c : data) {
            const auto u = static_cast<unsigned char>(c);
            if (u <= 0x20 || u == 0x7f) {
                error = "A network action URL holds no blanks or control characters.";
                return false;
            }
        }
        action_url_t url{};
        if (parse_action_url(data.c_str(), &url) != 1) {
            error =
                "The URL is not a network action the gateway can carry out: use "
                "wol://address:port/MAC, tcp://address:port/command or an http URL.";
            return false;
        }
        stored = data;
    } else {
        error = "A code is IR (type 0) or a network action (type 2).";
        return false;
    }
    if (stored.size() > CODEDB_DATA_MAX) {
        error = "The code is too long: the gateway sends codes of at most " +
                std::to_string(CODEDB_DATA_MAX) + " characters.";
        return false;
    }
    return true;
}

const std::string &defs_path(const LibraryPaths &paths, bool sink) {
    return sink ? paths.sink_defs : paths.source_defs;
}

// Whether either definitions file names a code `name`, other than by the
// definitions `except` names (letter case aside).
bool name_taken(const LibraryPaths &paths, const std::string &name, const std::string &except) {
    for (const std::string *path : {&paths.source_defs, &paths.sink_defs}) {
        std::string bytes;
        if (read_file(*path, bytes) != ReadState::ok) continue;
        XmlDoc doc(xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), path->c_str(),
                                 nullptr,
                                 XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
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

std::vector<xmlNode *> defs_named(xmlDoc *doc, const std::string &name) {
    std::vector<xmlNode *> out;
    for (xmlNode *def : elements(xmlDocGetRootElement(doc))) {
        xmlNode *n = child(def, "name");
        if (n && same_ci(text_of(n), name)) out.push_back(def);
    }
    return out;
}

std::string check_name(const std::string &name) {
    const Checked c = check_code_name(name);
    return c.ok() ? "" : c.error;
}

// Sets the code numbered number of device to type and stored: where the
// daemon finds it (that code's type and data, and nothing else of its Codes
// element), else as a new code of the device's first entry, else in a new
// entry for the device.
std::string put_code(xmlDoc *doc, const std::string &device, int number, int type,
                     const std::string &stored) {
    if (TxCodeNodes found; find_code(doc, device, number, found)) {
        set_text(found.type, std::to_string(type));
        set_text(found.data, stored);
        return {};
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
        return {};
    }
    const std::vector<xmlNode *> entries = elements(root);
    const xmlChar *entry_name = entries.empty() ? BAD_CAST "device" : entries.front()->name;
    xmlNode *entry = xmlNewNode(nullptr, entry_name);
    xmlAddChild(entry, new_text_element("devid", device));
    xmlAddChild(entry, codes);
    append_like_siblings(root, entry);
    return {};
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

}  // namespace

int remove_stale_copies(const LibraryPaths &paths) {
    int removed = 0;
    for (const std::string *path : {&paths.tx_codes, &paths.source_defs, &paths.sink_defs}) {
        const std::string folder = folder_of(*path);
        const std::string base =
            path->substr(path->rfind('/') == std::string::npos ? 0 : path->rfind('/') + 1);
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

std::string library_version(const LibraryPaths &paths) {
    return file_digest(paths.tx_codes) + "-" + file_digest(paths.source_defs) + "-" +
           file_digest(paths.sink_defs);
}

LibraryResult save_code(const LibraryPaths &paths, const std::string &version,
                        const std::string &device, int number, int type, const std::string &data) {
    std::string error = check_device(device);
    if (error.empty()) error = check_number(number);
    std::string stored;
    if (error.empty()) stored_data(type, data, stored, error);
    if (!error.empty()) return fail(400, error);
    const std::lock_guard<std::mutex> lock(change_mutex);
    const Edit edit = [&](xmlDoc *doc) { return put_code(doc, device, number, type, stored); };
    std::string expected = stored;
    if (type == 0) {
        for (char &c : expected) {
            if (c == '_') c = ' ';
        }
    }
    const Verify verify = [&](const std::string &old_bytes) {
        std::vector<char> buf(2048, '\0');
        int got_type = -1;
        const int n = gethexcode(device.c_str(), number, &got_type, buf.data());
        return n == static_cast<int>(expected.size()) && got_type == type &&
               expected.compare(0, expected.size(), buf.data(), static_cast<std::size_t>(n)) == 0 &&
               only_code_changed(old_bytes, paths.tx_codes, device, number, type, stored);
    };
    return change_file(paths, version, paths.tx_codes, "txcodes", edit, verify);
}

LibraryResult delete_code(const LibraryPaths &paths, const std::string &version,
                          const std::string &device, int number) {
    std::string error = check_device(device);
    if (error.empty()) error = check_number(number);
    if (!error.empty()) return fail(400, error);
    const std::lock_guard<std::mutex> lock(change_mutex);
    const Edit edit = [&](xmlDoc *doc) -> std::string {
        // Every code of that number in the device's entries, so that no later
        // one comes to light in its place; the read-back refuses the change
        // when that would take another transceiver's code too.
        const std::vector<TxCodeNodes> gone = codes_numbered(doc, device, number);
        if (gone.empty())
            return "Transceiver " + device + " has no code " + std::to_string(number) + ".";
        // Last first: removing a code may remove its Codes element, which an
        // earlier code of the same element still needs.
        for (auto it = gone.rbegin(); it != gone.rend(); ++it) remove_code(*it);
        return {};
    };
    const Verify verify = [&](const std::string &old_bytes) {
        std::vector<char> buf(2048, '\0');
        int got_type = 0;
        return gethexcode(device.c_str(), number, &got_type, buf.data()) == 0 &&
               only_code_changed(old_bytes, paths.tx_codes, device, number, -1, {});
    };
    return change_file(paths, version, paths.tx_codes, "txcodes", edit, verify);
}

LibraryResult add_name(const LibraryPaths &paths, const std::string &version, bool sink, int number,
                       const std::string &name) {
    std::string error = check_name(name);
    if (error.empty()) error = check_number(number);
    if (!error.empty()) return fail(400, error);
    const std::lock_guard<std::mutex> lock(change_mutex);
    if (name_taken(paths, name, "")) return fail(400, "The name " + name + " is already in use.");
    const Edit edit = [&](xmlDoc *doc) -> std::string {
        xmlNode *root = xmlDocGetRootElement(doc);
        const std::vector<xmlNode *> defs = elements(root);
        xmlNode *def = xmlNewNode(nullptr, defs.empty() ? BAD_CAST "def" : defs.front()->name);
        xmlAddChild(def, new_text_element("name", name));
        xmlAddChild(def, new_text_element("number", std::to_string(number)));
        append_like_siblings(root, def);
        return {};
    };
    const Verify verify = [&](const std::string &) {
        return getcode(name.c_str()) == number + (sink ? SINK_NUMBER_OFFSET : 0);
    };
    return change_file(paths, version, defs_path(paths, sink), sink ? "sinks" : "sources", edit,
                       verify);
}

LibraryResult rename_name(const LibraryPaths &paths, const std::string &version, bool sink,
                          const std::string &name, const std::string &new_name) {
    std::string error = check_name(new_name);
    if (!error.empty()) return fail(400, error);
    const std::lock_guard<std::mutex> lock(change_mutex);
    if (name_taken(paths, new_name, name)) {
        return fail(400, "The name " + new_name + " is already in use.");
    }
    long expected = -1;
    const Edit edit = [&](xmlDoc *doc) -> std::string {
        const std::vector<xmlNode *> defs = defs_named(doc, name);
        if (defs.empty()) return "There is no name " + name + ".";
        for (xmlNode *def : defs) {
            set_text(child(def, "name"), new_name);
            // The daemon's name lookup takes the last definition of a name.
            if (xmlNode *n = child(def, "number"); n && number_of(n) >= 0) expected = number_of(n);
        }
        return {};
    };
    const Verify verify = [&](const std::string &) {
        return getcode(new_name.c_str()) ==
               (expected < 0 ? -1 : expected + (sink ? SINK_NUMBER_OFFSET : 0));
    };
    return change_file(paths, version, defs_path(paths, sink), sink ? "sinks" : "sources", edit,
                       verify);
}

LibraryResult delete_name(const LibraryPaths &paths, const std::string &version, bool sink,
                          const std::string &name) {
    if (name.empty()) return fail(400, "Give the name to delete.");
    const std::lock_guard<std::mutex> lock(change_mutex);
    const Edit edit = [&](xmlDoc *doc) -> std::string {
        const std::vector<xmlNode *> defs = defs_named(doc, name);
        if (defs.empty()) return "There is no name " + name + ".";
        for (xmlNode *def : defs) remove_element(def);
        return {};
    };
    const Verify verify = [&](const std::string &) {
        const int n = getcode(name.c_str());
        return sink ? n < SINK_NUMBER_OFFSET : (n < 0 || n >= SINK_NUMBER_OFFSET);
    };
    return change_file(paths, version, defs_path(paths, sink), sink ? "sinks" : "sources", edit,
                       verify);
}

}  // namespace vweb
