#include "web/defs.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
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

long number_of(const xmlNode *n) {
    const long v = std::strtol(text_of(n).c_str(), nullptr, 10);
    return v > MAX_NUMBER ? -1 : v;
}

// Longest code data the daemon's transmit lookup accepts.
constexpr std::size_t MAX_TX_DATA = 990;

bool same_id(const std::string &a, const std::string &b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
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
                c.number = static_cast<int>(number_of(f));
                has_number = true;
            }
        }
        if (c.name.empty() || !has_number || c.number < 0) continue;
        c.sendable = c.number > 0 && c.number <= 999 && check_code_name(c.name).ok();
        out.push_back(std::move(c));
    }
    return out;
}

namespace {

// The code of one Codes element; false when it has no usable code.
bool read_tx_code(const xmlNode *codes, TxCode &c) {
    bool has_type = false;
    for (const xmlNode *g = codes->children; g; g = g->next) {
        if (named(g, "type")) {
            c.type = static_cast<int>(number_of(g));
            has_type = true;
        } else if (named(g, "number")) {
            c.number = static_cast<int>(number_of(g));
        } else if (named(g, "data")) {
            c.data = text_of(g);
        }
    }
    if (!has_type || c.type < 0 || c.number < 0 || c.data.empty()) return false;
    if (c.type == 0) std::replace(c.data.begin(), c.data.end(), '_', ' ');
    c.sendable = c.number <= 999 && c.data.size() <= MAX_TX_DATA;
    return true;
}

// Adds dev's codes to out: the first entry of an id and the first code of a
// number win.
void merge_device(std::vector<TxDevice> &out, TxDevice dev) {
    TxDevice *into = &dev;
    for (TxDevice &d : out) {
        if (same_id(d.id, dev.id)) into = &d;
    }
    TxDevice kept{dev.id, {}};
    for (TxCode &c : dev.codes) {
        const auto &have = into == &dev ? kept.codes : into->codes;
        const bool seen = std::any_of(have.begin(), have.end(),
                                      [&](const TxCode &k) { return k.number == c.number; });
        if (seen) continue;
        (into == &dev ? kept.codes : into->codes).push_back(std::move(c));
    }
    if (into == &dev) out.push_back(std::move(kept));
}

}  // namespace

std::vector<TxDevice> read_tx_codes(const std::string &path, bool &ok) {
    std::vector<TxDevice> out;
    std::unique_ptr<xmlDoc, DocFree> doc(xmlReadFile(
        path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    const xmlNode *root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    ok = root != nullptr;
    if (!root) return out;
    for (const xmlNode *entry = root->children; entry; entry = entry->next) {
        if (entry->type != XML_ELEMENT_NODE) continue;
        TxDevice dev;
        bool has_id = false;
        for (const xmlNode *f = entry->children; f; f = f->next) {
            if (named(f, "devid")) {
                dev.id = text_of(f);
                has_id = true;
            } else if (named(f, "Codes")) {
                TxCode c;
                if (read_tx_code(f, c)) dev.codes.push_back(std::move(c));
            }
        }
        if (has_id) merge_device(out, std::move(dev));
    }
    return out;
}

}  // namespace vweb
