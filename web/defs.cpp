#include "web/defs.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <memory>

#include "web/checks.h"

namespace vweb {
namespace {

struct DocFree {
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};
struct XmlFree {
    void operator()(xmlChar *s) const { xmlFree(s); }
};

// Far beyond any code number; larger values are left out rather than wrapped.
constexpr long MAX_NUMBER = 1000000;

bool named(const xmlNode *n, const char *name) {
    return n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0;
}

std::string text_of(const xmlNode *n) {
    std::unique_ptr<xmlChar, XmlFree> s(xmlNodeGetContent(n));
    return s ? std::string(reinterpret_cast<const char *>(s.get())) : std::string();
}

}  // namespace

std::vector<CodeName> read_code_names(const std::string &path, bool &ok) {
    std::vector<CodeName> out;
    // No network and no external entities: the files are local data.
    std::unique_ptr<xmlDoc, DocFree> doc(xmlReadFile(
        path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    const xmlNode *root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    ok = root != nullptr;
    if (!root) return out;
    for (const xmlNode *def = root->children; def; def = def->next) {
        if (def->type != XML_ELEMENT_NODE) continue;
        CodeName c;
        bool has_number = false;
        for (const xmlNode *f = def->children; f; f = f->next) {
            if (named(f, "name")) {
                c.name = text_of(f);
            } else if (named(f, "number")) {
                const long v = std::strtol(text_of(f).c_str(), nullptr, 10);
                c.number = v > MAX_NUMBER ? -1 : static_cast<int>(v);
                has_number = true;
            }
        }
        if (c.name.empty() || !has_number || c.number < 0) continue;
        c.sendable = c.number > 0 && c.number <= 999 && check_code_name(c.name).ok();
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace vweb
