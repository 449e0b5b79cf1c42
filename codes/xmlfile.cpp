// Transmit databases as code files (see xmlfile.h).
#include "codes/xmlfile.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <memory>

#include "codes/codedb.h"
#include "codes/ircode.h"

namespace {

// Deleters that let unique_ptr free libxml2's document and strings.
struct DocFree {
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};
struct XmlFree {
    void operator()(xmlChar *s) const { xmlFree(s); }
};

// Null-safe, and only element nodes match, so text and comment children are passed over.
bool named(const xmlNode *n, const char *name) {
    return n && n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0;
}

std::string text_of(const xmlNode *n) {
    // xmlNodeGetContent joins the text of all descendants; a null result gives an empty string.
    std::unique_ptr<xmlChar, XmlFree> s(xmlNodeGetContent(n));
    return s ? std::string(reinterpret_cast<const char *>(s.get())) : std::string();
}

// The length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    // Lead bytes 0xC0 and 0xC1 are refused, and so is any continuation byte out of place; e.g.
    // "\xC3\xA9" gives 2, while "\xC3A" gives 0.
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    if (c < 0x80) {
        len = 1;
    } else if ((c >> 5) == 6 && c >= 0xC2) {
        len = 2;
    } else if ((c >> 4) == 14) {
        len = 3;
    } else if ((c >> 3) == 30) {
        len = 4;
    }
    if (len == 0 || i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    }
    return len;
}

// Text as XML character data: the markup characters escaped, and what XML
// cannot carry (control characters, bytes that are not UTF-8) as '?'.
std::string escaped(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t len = utf8_length(s, i);
        // A bad byte is replaced alone and scanning resumes at the next byte, so "a\x01<" becomes
        // "a?&lt;".
        if (len == 0 || (c < 0x20 && c != '\t') || c == 0x7f) {
            out += '?';
            i += len == 0 ? 1 : len;
            continue;
        }
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    return out;
}

// A name as a line of the text formats carries it: no blanks around it.
std::string trimmed(const std::string &name) {
    const std::size_t from = name.find_first_not_of(" \t\r\n");
    if (from == std::string::npos) return {};
    // The length runs from the first to the last non-blank, so " ab " gives "ab".
    return name.substr(from, name.find_last_not_of(" \t\r\n") + 1 - from);
}

// One code as the lookup completed it; empty when read, else why not.
std::string read_code(const TxCodeNodes &code, named_code_t *nc) {
    const std::string number = std::to_string(code.number_value);
    if (code.type_value != 0) {
        return "code " + number + " is of type " + std::to_string(code.type_value) +
               ", not an IR code (type 0)";
    }
    // Walks only the siblings between first and last; if several "name" elements appear, the last
    // one wins.
    for (xmlNode *n = code.first; n; n = n->next) {
        if (named(n, "name")) nc->name = trimmed(text_of(n));
        if (n == code.last) break;
    }
    // No line or tab inside: a line of the text formats could not carry it.
    for (const char ch : nc->name) {
        const auto u = static_cast<unsigned char>(ch);
        if (u < 0x20 || u == 0x7f) return "code " + number + ": a control character in its name";
    }
    // The fallback is only chosen after the control-character check, which it always passes.
    if (nc->name.empty()) nc->name = "code" + number;
    std::string pronto = text_of(code.data);
    // Undoes the underscores that xmlfile_write puts in place of blanks.
    std::replace(pronto.begin(), pronto.end(), '_', ' ');
    std::string why;
    if (ir_from_pronto(pronto, &nc->code, &why) != 0) return "code " + number + ": " + why;
    return {};
}

}  // namespace

bool xmlfile_looks_like(std::string_view text) {
    // A UTF-8 byte-order mark is skipped before looking for '<'.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    const std::size_t at = text.find_first_not_of(" \t\r\n");
    return at != std::string_view::npos && text[at] == '<';
}

int xmlfile_read(std::string_view text, std::vector<named_code_t> *out, std::string *err) {
    const auto fail = [&](long line, const std::string &why) {
        *err = "line " + std::to_string(line > 0 ? line : 1) + ": " + why;
        return -1;
    };
    // Checked before the size is narrowed to int for xmlReadMemory.
    if (text.size() > CODEDB_FILE_MAX) return fail(1, "the file is larger than 16 MiB");
    std::unique_ptr<xmlDoc, DocFree> doc(
        xmlReadMemory(text.data(), static_cast<int>(text.size()), "codes.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc || !xmlDocGetRootElement(doc.get())) {
        const xmlError *e = xmlGetLastError();
        return fail(e ? e->line : 1, "not well-formed XML");
    }
    // As the lookups do: a file that declares entities is not read.
    if (doc->intSubset) return fail(1, "a document type declaration");
    std::vector<named_code_t> codes;
    // Codes are looked for two levels down: in the children of each child of the root.
    for (xmlNode *entry = xmlDocGetRootElement(doc.get())->children; entry; entry = entry->next) {
        for (xmlNode *c = entry->children; c; c = c->next) {
            if (!named(c, "Codes")) continue;
            for (const TxCodeNodes &code : codedb_codes_in(c)) {
                named_code_t nc;
                if (const std::string why = read_code(code, &nc); !why.empty())
                    return fail(xmlGetLineNo(code.data), why);
                codes.push_back(std::move(nc));
            }
        }
    }
    *out = std::move(codes);
    return 0;
}

std::string xmlfile_write(const std::vector<named_code_t> &codes, const std::string &device,
                          const std::vector<int> &numbers) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<txcodes>\n  <device>\n";
    if (!device.empty()) out += "    <devid>" + escaped(device) + "</devid>\n";
    for (std::size_t i = 0; i < codes.size(); ++i) {
        // Numbers past the end of the given list fall back to the position plus one.
        const int number = i < numbers.size() ? numbers[i] : static_cast<int>(i) + 1;
        std::string data = ir_to_pronto(codes[i].code);
        // Blanks become underscores, which xmlfile_read turns back into blanks.
        for (char &ch : data) {
            if (ch == ' ') ch = '_';
        }
        out += "    <Codes><type>0</type><number>";
        out += std::to_string(number);
        out += "</number><name>";
        out += escaped(codes[i].name);
        out += "</name><data>";
        out += data;
        out += "</data></Codes>\n";
    }
    out += "  </device>\n</txcodes>\n";
    return out;
}
