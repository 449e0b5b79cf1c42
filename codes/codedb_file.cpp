// The code databases' XML files: the guarded parse, the readers of their
// elements, and the stat() check behind the kept compact forms.
#include "codes/codedb_file.h"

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
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "codes/codedb_parts.h"
#include "core/log.h"

namespace codedb_detail {
namespace {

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

constexpr long long NS_PER_S = 1000000000LL;
// A file changed within this time of its reading may change again without a
// difference in what stat() shows: timestamps are taken from a clock that
// ticks in jiffies, and FAT, which an SD card may carry, keeps modification
// times in steps of 2 seconds. Such a file is read afresh at every lookup
// until it is older than this.
constexpr long long RACY_WINDOW_NS = 3 * NS_PER_S;

long long g_racy_window_ns = RACY_WINDOW_NS;
long g_parse_count = 0;

long long ns_of(const timespec &t) {
    return static_cast<long long>(t.tv_sec) * NS_PER_S + t.tv_nsec;
}

FileStamp stamp_of(const struct stat &st) {
    return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
            static_cast<long long>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

}  // namespace

const ReferenceWalks *g_reference = nullptr;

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

XmlDoc load_codefile(const char *path, int *status) {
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

// The whole text content of an element; an empty element gives an empty value.
XmlText content_of(const xmlNode *n) {
    return XmlText(xmlNodeGetContent(n));
}

XmlText limited_content_of(const xmlNode *n, size_t limit) {
    XmlText t = content_of(n);
    if (t && strnlen(str(t), limit) >= limit) t.reset();
    return t;
}

std::string text_of(const xmlNode *n) {
    return str(content_of(n));
}

int number_of(const xmlNode *n) {
    return codedb_number(str(content_of(n)));
}

bool devid_matches(const char *wanted, const xmlNode *devid) {
    return wanted[0] == 0 || strcasecmp(str(content_of(devid)), wanted) == 0;
}

// Appends text (with its NUL) to a pool; returns its offset.
Offset pool_add(std::string *pool, const char *text, size_t len) {
    const Offset at = static_cast<Offset>(pool->size());
    pool->append(text, len);
    pool->push_back('\0');
    return at;
}

bool devid_matches(const char *wanted, const std::string &pool, Offset text) {
    return wanted[0] == 0 || strcasecmp(pool.c_str() + text, wanted) == 0;
}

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

bool change_unfinished(const char *path) {
    const char *slash = strrchr(path, '/');
    char journal[PATH_MAX];
    const int folder = slash ? static_cast<int>(slash - path) : 1;
    const int n = snprintf(journal, sizeof journal, "%.*s/%s", folder, slash ? path : ".",
                           CODEDB_CHANGE_JOURNAL);
    struct stat st {};
    return n > 0 && static_cast<size_t>(n) < sizeof journal && lstat(journal, &st) == 0;
}

void count_parse() {
    ++g_parse_count;
}

}  // namespace codedb_detail

using namespace codedb_detail;

void replace_char(char *s, char find, char replace) {
    if (!s) return;
    for (; *s; ++s)
        if (*s == find) *s = replace;
}

void codedb_set_racy_window(long long ns) {
    g_racy_window_ns = ns < 0 ? RACY_WINDOW_NS : ns;
}

long codedb_parse_count() {
    return g_parse_count;
}

size_t codedb_cache_bytes() {
    return tx_cache_bytes() + rx_cache_bytes() + defs_cache_bytes();
}

bool codedb_file_changed(CodeFileWatch *w) {
    // While a change of several files is put in place, or was stopped before
    // it was finished, the files may be part old, part new: what was read
    // before stays until the change is done.
    if (w->seen && change_unfinished(w->path)) return false;
    const FileLook look = look_at(w->path);
    const bool same = w->seen && look.stat_ok == w->present &&
                      (!look.stat_ok || (look.stamp == w->stamp && !w->racy));
    w->seen = true;
    w->present = look.stat_ok;
    w->stamp = look.stamp;
    w->racy = look.racy;
    return !same;
}
