// Definitions: the names and numbers of sources and sinks, for the lookups
// of both directions and for lists of what a definitions file holds.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codes/codedb.h"
#include "codes/codedb_file.h"
#include "codes/codedb_parts.h"

using namespace codedb_detail;

namespace {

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

CachedFile<DefDb> g_srcdefs{SRCDEFS_PATH};
CachedFile<DefDb> g_sinkdefs{SINKDEFS_PATH};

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

namespace codedb_detail {

int defs_number_named(bool sinks, const char *cname) {
    CachedFile<DefDb> *cf = sinks ? &g_sinkdefs : &g_srcdefs;
    return g_reference ? g_reference->number_named(cf->path, cname)
                       : cached_last_number_named(cf, cname);
}

int defs_name_of(bool sinks, int tnum, char *nam) {
    CachedFile<DefDb> *cf = sinks ? &g_sinkdefs : &g_srcdefs;
    return g_reference ? g_reference->rxname(cf->path, tnum, nam) : cached_rxname(cf, tnum, nam);
}

size_t defs_cache_bytes() {
    return g_srcdefs.db.bytes() + g_sinkdefs.db.bytes();
}

}  // namespace codedb_detail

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
