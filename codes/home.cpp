// The home file: its reader, its writer and the lookups (see home.h).
#include "codes/home.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlversion.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>

#include "codes/codedb.h"
#include "codes/ircode.h"

namespace {

// Deleters that let std::unique_ptr free libxml2 objects with the matching libxml2 call on every
// return path. XmlDoc owns the parsed tree that home_read takes out of the parser context.
struct DocFree {
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};
using XmlDoc = std::unique_ptr<xmlDoc, DocFree>;
struct CtxtFree {
    void operator()(xmlParserCtxt *c) const { xmlFreeParserCtxt(c); }
};
// Frees the attribute copies that xmlGetNoNsProp allocates, as used by attribute().
struct XmlFree {
    void operator()(xmlChar *s) const { xmlFree(s); }
};

// As the code databases' parser does: a document that declares an entity is
// stopped at the declaration, before anything can be expanded (a small file
// made to eat all memory). The home never needs entities of its own.
void stop_at_entity(void *ctx) {
    // _private is set by home_read to point at its declares_entities flag. Setting it before
    // stopping lets home_read report the entity, rather than the generic failure a stopped parser
    // leaves behind.
    auto *ctxt = static_cast<xmlParserCtxt *>(ctx);
    *static_cast<bool *>(ctxt->_private) = true;
    xmlStopParser(ctxt);
}
// Installed as the SAX entityDecl handler, so it runs on any internal or external entity
// declaration in the DTD.
void on_entity_decl(void *ctx, const xmlChar *, int, const xmlChar *, const xmlChar *, xmlChar *) {
    stop_at_entity(ctx);
}
// Installed as the SAX unparsedEntityDecl handler, so NDATA entity declarations are refused the
// same way.
void on_unparsed_entity_decl(void *ctx, const xmlChar *, const xmlChar *, const xmlChar *,
                             const xmlChar *) {
    stop_at_entity(ctx);
}
#if LIBXML_VERSION >= 21200
// Swallows every structured error so that nothing is printed. home_read reads the failure line
// from the context's lastError instead. Newer libxml2 made the error parameter const, hence the
// two signatures chosen by LIBXML_VERSION.
void quiet_error(void *, const xmlError *) {}
#else
void quiet_error(void *, xmlError *) {}
#endif

// A refusal of the file: the line of the element it is about, and why.
struct Refusal {
    long line = 0;
    // Empty means no refusal; every reader returns a Refusal with an empty why on success.
    std::string why;
};

// Linear search that returns the first item whose name matches, or null. The readers refuse
// duplicate names, so within a read home the match is unique.
template <class T>
const T *find_named(const std::vector<T> &items, std::string_view name) {
    for (const T &item : items) {
        if (item.name == name) return &item;
    }
    return nullptr;
}

bool is_element(const xmlNode *n) {
    return n->type == XML_ELEMENT_NODE;
}
bool named(const xmlNode *n, const char *name) {
    return is_element(n) && xmlStrcmp(n->name, BAD_CAST name) == 0;
}
std::string name_of(const xmlNode *n) {
    return reinterpret_cast<const char *>(n->name);
}
// xmlGetLineNo gives the line where the element starts in the parsed text.
long line_of(const xmlNode *n) {
    return xmlGetLineNo(n);
}

// The attribute's value, or nullopt-like false when it is not there.
bool attribute(const xmlNode *n, const char *name, std::string *out) {
    // xmlGetNoNsProp returns a fresh copy, or null when the attribute is absent. The unique_ptr
    // frees the copy after it is copied into *out.
    std::unique_ptr<xmlChar, XmlFree> v(xmlGetNoNsProp(n, BAD_CAST name));
    if (!v) return false;
    *out = reinterpret_cast<const char *>(v.get());
    return true;
}

// Every attribute of the element is one of `known`; else a refusal naming it.
std::string unknown_attribute(const xmlNode *n, std::initializer_list<const char *> known) {
    // Walks every attribute of the element. With an empty known list, as for the root, any
    // attribute at all is refused.
    for (const xmlAttr *a = n->properties; a; a = a->next) {
        const bool ok = std::any_of(known.begin(), known.end(), [&](const char *k) {
            return xmlStrcmp(a->name, BAD_CAST k) == 0;
        });
        // Only the first unknown attribute is named; the rest are not looked at.
        if (!ok) {
            return "unknown attribute " + std::string(reinterpret_cast<const char *>(a->name)) +
                   " of " + name_of(n);
        }
    }
    return {};
}

// Children that are neither elements nor blank text nor comments are refused:
// text where none belongs is most likely a slip of a hand edit.
std::string stray_content(const xmlNode *n) {
    // Comments and processing instructions are allowed anywhere.
    if (n->type == XML_COMMENT_NODE || n->type == XML_PI_NODE) return {};
    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
        const std::string_view t(reinterpret_cast<const char *>(n->content));
        // Text of only spaces, tabs, CR and LF is the indentation between elements and is
        // accepted. Anything else, e.g. "  x\n", is refused.
        if (t.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
        return "text outside any attribute";
    }
    // Other node kinds, such as entity references, are refused. Elements pass here and are judged
    // by the caller.
    if (!is_element(n)) return "content that is not an element";
    return {};
}

// A decimal number 0..max, no sign or blank.
bool read_decimal(const std::string &text, int max, int *out) {
    // At most 9 digits keeps v below 1,000,000,000, so v * 10 + digit never overflows an int
    // before the max check. A sign, a blank or an empty string fails.
    if (text.empty() || text.size() > 9) return false;
    int v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    // Leading zeros are accepted: "007" with max 10 reads as 7.
    if (v > max) return false;
    *out = v;
    return true;
}

// The blanks that XML allows between markup. Trimming and word splitting use the same set.
constexpr const char *BLANKS = " \t\r\n";

std::string_view trim_blanks(std::string_view s) {
    const std::size_t from = s.find_first_not_of(BLANKS);
    // An all-blank or empty input trims to an empty view.
    if (from == std::string_view::npos) return {};
    // From the first to the last non-blank: "  ab c \n" becomes "ab c".
    return s.substr(from, s.find_last_not_of(BLANKS) + 1 - from);
}

// Reads a delay in ms into *out, or returns a message naming the field and bound. Shared by the
// device delays and the pause of a step.
std::string delay_problem(const std::string &field, const std::string &text, int *out) {
    if (!read_decimal(text, HOME_DELAY_MAX_MS, out))
        return field + " is " + text + ", not a number of ms from 0 to " +
               std::to_string(HOME_DELAY_MAX_MS);
    return {};
}

// Only the exact lowercase words are accepted; "Yes" or "1" fail and leave *out untouched.
bool yes_no(const std::string &text, bool *out) {
    if (text == "yes") {
        *out = true;
        return true;
    }
    if (text == "no") {
        *out = false;
        return true;
    }
    return false;
}

// The length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    // Classifies the lead byte: below 0x80 is ASCII; 110xxxxx from 0xC2 starts 2 bytes (0xC0 and
    // 0xC1 could only start over-long forms); 1110xxxx starts 3; 11110xxx up to 0xF4 starts 4. Any
    // other lead byte, including a stray continuation byte, leaves len at 0.
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    unsigned int cp = 0;
    // Callers have already rejected ASCII control characters, so any byte below 0x80 counts as a
    // whole character.
    if (c < 0x80) {
        return 1;
    } else if ((c >> 5) == 6 && c >= 0xC2) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c >> 4) == 14) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c >> 3) == 30 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    }
    // A sequence cut off by the end of the string is not UTF-8.
    if (len == 0 || i + len > s.size()) return 0;
    // Each continuation byte must be 10xxxxxx and adds 6 bits. For example, C3 A9 gives cp = (0x03
    // << 6) | 0x29 = 0xE9, i.e. é, with len 2.
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Over-long forms, surrogates and beyond U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    // C1 control characters (U+0080..U+009F) are control characters too.
    if (cp >= 0x80 && cp <= 0x9F) return 0;
    // The caller advances by this length, so continuation bytes are never taken as lead bytes.
    return len;
}

// Text as an attribute value between double quotes.
std::string escaped(std::string_view s) {
    // Output is at least as long as the input, so reserving s.size() saves the first
    // reallocations.
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            // Tab, LF and CR are written as character references because a parser normalises
            // literal ones in an attribute value to spaces. A name holding them would otherwise
            // not read back the same.
            case '\t':
                out += "&#9;";
                break;
            case '\n':
                out += "&#10;";
                break;
            case '\r':
                out += "&#13;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The names used in the power attribute. The none case falls through to the same return as any
// value outside the enum.
const char *power_name(home_power p) {
    switch (p) {
        case home_power::discrete:
            return "discrete";
        case home_power::toggle:
            return "toggle";
        case home_power::none:
            break;
    }
    return "none";
}

// Tries each mode's name in turn, so the accepted spellings are exactly the ones power_name
// writes. Matching is case-sensitive.
bool power_from_name(const std::string &s, home_power *out) {
    for (const home_power p : {home_power::discrete, home_power::toggle, home_power::none}) {
        if (s == power_name(p)) {
            *out = p;
            return true;
        }
    }
    return false;
}

// ---- Reading ---------------------------------------------------------------------------

// The protocol parameters an element can carry, as attributes D, S, F, T.
struct ParamAttr {
    // The attribute name; its first letter is also what read_protocol_params matches before '='.
    const char *name;
    // A pointer to the irp_args_t member the attribute fills. This lets the reader, the writer and
    // home_button_text share one loop over D, S, F and T.
    int irp_args_t::*slot;
};
constexpr ParamAttr PARAM_ATTRS[] = {
    {"D", &irp_args_t::d}, {"S", &irp_args_t::s}, {"F", &irp_args_t::f}, {"T", &irp_args_t::t}};
// The bound on every protocol parameter, checked in both the XML attributes and the typed "D=4"
// words.
constexpr int PARAM_MAX = 65535;

// What a button sends: exactly one of its code attributes, and the protocol
// parameters only with a protocol. Empty when read, else why not.
std::string read_button_code(const xmlNode *n, home_button_t *b) {
    // kinds counts how many of code, pronto, sendir and protocol are present. Several would each
    // overwrite kind and text, so the count alone decides whether the button is refused.
    std::string value;
    int kinds = 0;
    if (attribute(n, "code", &value)) {
        ++kinds;
        b->kind = home_code_kind::number;
        // Code numbers start at 1; "0" or more than HOME_CODE_NUMBER_MAX digits' worth is refused.
        if (!read_decimal(value, HOME_CODE_NUMBER_MAX, &b->number) || b->number < 1)
            return "code is " + value + ", not a code number from 1 to " +
                   std::to_string(HOME_CODE_NUMBER_MAX);
    }
    const std::pair<const char *, home_code_kind> texts[] = {
        {"pronto", home_code_kind::pronto},
        {"sendir", home_code_kind::sendir},
        {"protocol", home_code_kind::protocol}};
    for (const auto &[attr, kind] : texts) {
        if (!attribute(n, attr, &value)) continue;
        ++kinds;
        b->kind = kind;
        // Blanks around a code are no part of it (a hand edit may wrap it).
        b->text = trim_blanks(value);
    }
    // Zero or more than one code attribute are refused alike, e.g. both code="3" and pronto="…".
    if (kinds != 1) return "give exactly one of code, pronto, sendir and protocol";
    // The parameters are checked only after kind is settled. A D on a pronto button is refused
    // even when its number is valid.
    for (const ParamAttr &p : PARAM_ATTRS) {
        if (!attribute(n, p.name, &value)) continue;
        if (b->kind != home_code_kind::protocol)
            return std::string(p.name) + " belongs to a protocol";
        if (!read_decimal(value, PARAM_MAX, &(b->args.*p.slot)))
            return std::string(p.name) + " is " + value + ", not a number from 0 to " +
                   std::to_string(PARAM_MAX);
    }
    // The code is rendered once to prove it can be sent, and the result is thrown away. A bad
    // pronto or protocol string is refused at read time, not when it is sent. Code numbers are
    // only looked up on the transceiver, so they are not rendered.
    std::string pronto;
    std::string why;
    if (b->kind != home_code_kind::number && home_button_pronto(*b, &pronto, &why) != 0) return why;
    return {};
}

// Reads one button element into *b. The order of checks fixes which message is reported: unknown
// attributes, the name, the code, input, then content.
Refusal read_button(const xmlNode *n, home_button_t *b) {
    const long line = line_of(n);
    if (std::string e = unknown_attribute(
            n, {"name", "code", "pronto", "sendir", "protocol", "D", "S", "F", "T", "input"});
        !e.empty())
        return {line, e};
    if (!attribute(n, "name", &b->name)) return {line, "a button without a name"};
    if (std::string e = home_name_problem(b->name); !e.empty()) return {line, "button name " + e};
    // Prefixes every later message, so a refusal reads, for example, "button Mute: input is 1, not
    // yes or no".
    const std::string who = "button " + b->name + ": ";
    if (std::string e = read_button_code(n, b); !e.empty()) return {line, who + e};
    std::string value;
    // A missing input attribute leaves b->input as home_button_t sets it.
    if (attribute(n, "input", &value) && !yes_no(value, &b->input))
        return {line, who + "input is " + value + ", not yes or no"};
    // A button must be empty; any child element or non-blank text is refused at that child's line.
    for (const xmlNode *c = n->children; c; c = c->next) {
        if (std::string e = stray_content(c); !e.empty() || is_element(c))
            return {line_of(c), who + (e.empty() ? "no element belongs in a button" : e)};
    }
    return {};
}

// A device's transceiver, delays and power mode. Empty when read, else why not.
std::string read_device_attributes(const xmlNode *n, home_device_t *d) {
    // The transceiver is required; it is validated first, then stored upper-cased, so "ab12…" and
    // "AB12…" name the same one.
    std::string value;
    if (!attribute(n, "transceiver", &value)) return "no transceiver";
    if (std::string e = home_transceiver_problem(value); !e.empty()) return "transceiver " + e;
    d->transceiver = value;
    for (char &c : d->transceiver)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The three optional delays share one check. A missing one keeps the value the device starts
    // with, and the first bad one stops the read.
    const std::pair<const char *, int *> delays[] = {
        {"inter-key", &d->inter_key_ms}, {"power-on", &d->power_on_ms}, {"input", &d->input_ms}};
    for (const auto &[field, slot] : delays) {
        if (!attribute(n, field, &value)) continue;
        if (std::string e = delay_problem(field, value, slot); !e.empty()) return e;
    }
    // A missing power attribute keeps the default power mode of home_device_t.
    if (attribute(n, "power", &value) && !power_from_name(value, &d->power))
        return "power is " + value + ", not discrete, toggle or none";
    return {};
}

// Reads one device and its buttons. Child messages get the "device X: " prefix; the line is that
// of the offending child.
Refusal read_device(const xmlNode *n, home_device_t *d) {
    const long line = line_of(n);
    if (std::string e = unknown_attribute(
            n, {"name", "transceiver", "inter-key", "power-on", "input", "power"});
        !e.empty())
        return {line, e};
    if (!attribute(n, "name", &d->name)) return {line, "a device without a name"};
    if (std::string e = home_name_problem(d->name); !e.empty()) return {line, "device name " + e};
    const std::string who = "device " + d->name + ": ";
    if (std::string e = read_device_attributes(n, d); !e.empty()) return {line, who + e};
    // Only button elements may appear. Stray text is refused, while blanks and comments are
    // skipped.
    for (const xmlNode *c = n->children; c; c = c->next) {
        if (std::string e = stray_content(c); !e.empty()) return {line_of(c), who + e};
        if (!is_element(c)) continue;
        if (!named(c, "button"))
            return {line_of(c), who + "unknown element " + name_of(c) + " (button)"};
        // The cap is checked before the extra button is read, so the refusal points at the first
        // button beyond HOME_BUTTONS_MAX.
        if (d->buttons.size() >= static_cast<std::size_t>(HOME_BUTTONS_MAX))
            return {line_of(c), who + "more than " + std::to_string(HOME_BUTTONS_MAX) + " buttons"};
        home_button_t b;
        // The button's own line is kept, and only the device prefix is added to its reason.
        if (Refusal r = read_button(c, &b); !r.why.empty()) return {r.line, who + r.why};
        // Button names are unique within a device, which makes button() lookups unambiguous. Two
        // devices may each have a button of the same name.
        if (d->button(b.name)) return {line_of(c), who + "a second button named " + b.name};
        d->buttons.push_back(std::move(b));
    }
    return {};
}

// Reads a group's members. home already holds every device, since read_home reads devices first,
// so a member may name a device defined later in the file.
Refusal read_group(const xmlNode *n, const home_t &home, home_group_t *g) {
    const long line = line_of(n);
    if (std::string e = unknown_attribute(n, {"name"}); !e.empty()) return {line, e};
    if (!attribute(n, "name", &g->name)) return {line, "a group without a name"};
    if (std::string e = home_name_problem(g->name); !e.empty()) return {line, "group name " + e};
    const std::string who = "group " + g->name + ": ";
    for (const xmlNode *c = n->children; c; c = c->next) {
        if (std::string e = stray_content(c); !e.empty()) return {line_of(c), who + e};
        if (!is_element(c)) continue;
        if (!named(c, "member"))
            return {line_of(c), who + "unknown element " + name_of(c) + " (member)"};
        if (std::string e = unknown_attribute(c, {"device"}); !e.empty())
            return {line_of(c), who + e};
        std::string device;
        // Each member names one existing device, at most once per group.
        if (!attribute(c, "device", &device))
            return {line_of(c), who + "a member without a device"};
        std::string why = who;
        if (!home.device(device)) {
            why.append("no device ").append(device);
            return {line_of(c), why};
        }
        if (std::find(g->devices.begin(), g->devices.end(), device) != g->devices.end()) {
            why.append("device ").append(device).append(" is a member twice");
            return {line_of(c), why};
        }
        g->devices.push_back(device);
    }
    // A group with no member is refused at the group's own line.
    if (g->devices.empty()) return {line, who + "no member"};
    return {};
}

// Reads a use element: a device the activity powers on and off, with an optional input button that
// selects it.
Refusal read_use(const xmlNode *c, const home_t &home, home_activity_t *a) {
    if (std::string e = unknown_attribute(c, {"device", "input"}); !e.empty())
        return {line_of(c), e};
    home_use_t u;
    // The message carries no device prefix yet; read_activity adds the "activity X: " prefix.
    if (!attribute(c, "device", &u.device)) return {line_of(c), "a use without a device"};
    const home_device_t *d = home.device(u.device);
    if (!d) return {line_of(c), "no device " + u.device};
    // An activity powers the devices it uses on and off: with the buttons of
    // their power modes. (A device alone may lack them while it is being set
    // up, one button at a time.)
    if (std::string e = home_power_problem(*d); !e.empty())
        return {line_of(c), "device " + u.device + ": " + e};
    // Each device is used at most once per activity.
    for (const home_use_t &other : a->uses) {
        if (other.device == u.device) return {line_of(c), "device " + u.device + " is used twice"};
    }
    // The input must be a button of that device marked input="yes". Any other button, even an
    // existing one, is refused.
    if (attribute(c, "input", &u.input)) {
        const home_button_t *b = d->button(u.input);
        if (!b) return {line_of(c), "device " + u.device + " has no button " + u.input};
        if (!b->input) {
            std::string why = "button " + u.input;
            why += " of device " + u.device;
            why += " is not an input (input=\"yes\")";
            return {line_of(c), why};
        }
    }
    a->uses.push_back(std::move(u));
    return {};
}

// Reads a then element: either a pause in ms alone, or a device and one of its buttons.
Refusal read_then(const xmlNode *c, const home_t &home, home_activity_t *a) {
    if (std::string e = unknown_attribute(c, {"device", "button", "pause"}); !e.empty())
        return {line_of(c), e};
    home_step_t s;
    std::string pause;
    // Both attributes are read up front so a pause can be refused when either of them is also
    // present.
    const bool has_device = attribute(c, "device", &s.device);
    const bool has_button = attribute(c, "button", &s.button);
    if (attribute(c, "pause", &pause)) {
        if (has_device || has_button)
            return {line_of(c), "a step is either a pause or a device's button"};
        if (std::string e = delay_problem("pause", pause, &s.pause_ms); !e.empty())
            return {line_of(c), e};
    } else {
        // The device of a step need not be among the activity's uses, and it need not pass
        // home_power_problem; only the button must exist.
        if (!has_device || !has_button)
            return {line_of(c), "a step needs a device and a button, or a pause"};
        const home_device_t *d = home.device(s.device);
        if (!d) return {line_of(c), "no device " + s.device};
        if (!d->button(s.button))
            return {line_of(c), "device " + s.device + " has no button " + s.button};
    }
    // For a pause, s.device stays empty. write_activity relies on that to write the step back as a
    // pause.
    a->then.push_back(std::move(s));
    return {};
}

// Reads an activity: its uses, then its steps, in file order.
Refusal read_activity(const xmlNode *n, const home_t &home, home_activity_t *a) {
    const long line = line_of(n);
    if (std::string e = unknown_attribute(n, {"name"}); !e.empty()) return {line, e};
    if (!attribute(n, "name", &a->name)) return {line, "an activity without a name"};
    if (std::string e = home_name_problem(a->name); !e.empty()) return {line, "activity name " + e};
    // The name kept for turning everything off is refused in any letter case, e.g. an activity
    // spelled in capitals.
    if (home_is_off(a->name))
        return {line, "activity name " + a->name + " is kept for turning everything off"};
    const std::string who = "activity " + a->name + ": ";
    for (const xmlNode *c = n->children; c; c = c->next) {
        if (std::string e = stray_content(c); !e.empty()) return {line_of(c), who + e};
        if (!is_element(c)) continue;
        // Uses and steps share one cap of HOME_STEPS_MAX elements, checked before each new child
        // is read.
        if (a->uses.size() + a->then.size() >= static_cast<std::size_t>(HOME_STEPS_MAX))
            return {line_of(c), who + "more than " + std::to_string(HOME_STEPS_MAX) + " steps"};
        Refusal r;
        if (named(c, "use")) {
            // Any use after the first then is refused, so uses always precede steps, as
            // write_activity writes them.
            if (!a->then.empty())
                return {line_of(c), who + "the devices it uses come before its steps"};
            r = read_use(c, home, a);
        } else if (named(c, "then")) {
            r = read_then(c, home, a);
        } else {
            return {line_of(c), who + "unknown element " + name_of(c) + " (use or then)"};
        }
        if (!r.why.empty()) return {r.line, who + r.why};
    }
    // An activity needs at least one use or step.
    if (a->uses.empty() && a->then.empty()) return {line, who + "no device and no step"};
    return {};
}

// The devices among the root's children.
Refusal read_devices(const xmlNode *root, home_t *home) {
    // First pass over the root: only devices are read. Groups and activities are skipped here and
    // read in read_home's second pass.
    for (const xmlNode *c = root->children; c; c = c->next) {
        if (std::string e = stray_content(c); !e.empty()) return {line_of(c), e};
        // Stray root content is refused in this pass, so read_home's second loop needs no check of
        // its own.
        if (!is_element(c) || named(c, "group") || named(c, "activity")) continue;
        if (!named(c, "device"))
            return {line_of(c), "unknown element " + name_of(c) + " (device, group or activity)"};
        // The limit is checked before the extra device is read, so the refusal points at the
        // device beyond HOME_DEVICES_MAX.
        if (home->devices.size() >= static_cast<std::size_t>(HOME_DEVICES_MAX))
            return {line_of(c), "more than " + std::to_string(HOME_DEVICES_MAX) + " devices"};
        home_device_t d;
        if (Refusal r = read_device(c, &d); !r.why.empty()) return r;
        // Device names are unique across the home; the second one is refused at its own line.
        if (home->device(d.name)) return {line_of(c), "a second device named " + d.name};
        home->devices.push_back(std::move(d));
    }
    return {};
}

// One more group or activity of the root, read by read(c, home, &item) into
// items, of which there may be at most max.
template <class T, class Read>
Refusal read_another(const xmlNode *c, const home_t &home, std::vector<T> *items, int max,
                     const char *what, const char *whats, Read read) {
    // The cap comes before the read, so an over-limit element is refused even if it is also
    // malformed.
    if (items->size() >= static_cast<std::size_t>(max))
        return {line_of(c), "more than " + std::to_string(max) + " " + whats};
    T item;
    if (Refusal r = read(c, home, &item); !r.why.empty()) return r;
    // A duplicate name is found only after the item is fully read, so a malformed duplicate
    // reports its own fault instead.
    if (find_named(*items, item.name))
        return {line_of(c), std::string("a second ") + what + " named " + item.name};
    items->push_back(std::move(item));
    return {};
}

// Reads the root's children: devices first (groups and activities name them,
// wherever in the file they are), then groups and activities.
Refusal read_home(const xmlNode *root, home_t *home) {
    // The root must be home and carry no attributes.
    if (!named(root, "home"))
        return {line_of(root), "the root element is " + name_of(root) + ", not home"};
    if (std::string e = unknown_attribute(root, {}); !e.empty()) return {line_of(root), e};
    // Devices must all be known before any group member or activity use names one.
    if (Refusal r = read_devices(root, home); !r.why.empty()) return r;
    // Second pass, in file order. Groups and activities are independent, so their order among each
    // other does not matter. Devices and blank content were handled in the first pass and fall
    // through here with an empty Refusal.
    for (const xmlNode *c = root->children; c; c = c->next) {
        Refusal r;
        if (named(c, "group")) {
            r = read_another(c, *home, &home->groups, HOME_GROUPS_MAX, "group", "groups",
                             read_group);
        } else if (named(c, "activity")) {
            r = read_another(c, *home, &home->activities, HOME_ACTIVITIES_MAX, "activity",
                             "activities", read_activity);
        }
        if (!r.why.empty()) return r;
    }
    return {};
}

// ---- Writing ---------------------------------------------------------------------------

void write_attr(std::string *out, const char *name, std::string_view value) {
    *out += ' ';
    *out += name;
    *out += "=\"";
    *out += escaped(value);
    *out += '"';
}

// Writes a button as one empty element with exactly one code attribute, the form read_button_code
// demands.
void write_button(const home_button_t &b, std::string *out) {
    *out += "    <button";
    write_attr(out, "name", b.name);
    switch (b.kind) {
        case home_code_kind::number:
            write_attr(out, "code", std::to_string(b.number));
            break;
        case home_code_kind::pronto:
            write_attr(out, "pronto", b.text);
            break;
        case home_code_kind::sendir:
            write_attr(out, "sendir", b.text);
            break;
        case home_code_kind::protocol:
            write_attr(out, "protocol", b.text);
            // Only parameters at 0 or more are written. A negative value means the parameter was
            // not given, matching read_protocol_params.
            for (const ParamAttr &p : PARAM_ATTRS) {
                if (b.args.*p.slot >= 0) write_attr(out, p.name, std::to_string(b.args.*p.slot));
            }
            break;
    }
    // input is written only when true, so a button reads back with input as home_button_t starts
    // it.
    if (b.input) write_attr(out, "input", "yes");
    *out += "/>\n";
}

// Writes a device with its buttons. The transceiver is written as stored, so it is already
// upper-case.
void write_device(const home_device_t &d, std::string *out) {
    *out += "  <device";
    write_attr(out, "name", d.name);
    write_attr(out, "transceiver", d.transceiver);
    // A zero delay is left out. Reading back then keeps the value home_device_t starts with.
    if (d.inter_key_ms) write_attr(out, "inter-key", std::to_string(d.inter_key_ms));
    if (d.power_on_ms) write_attr(out, "power-on", std::to_string(d.power_on_ms));
    if (d.input_ms) write_attr(out, "input", std::to_string(d.input_ms));
    // Power is always written, so the mode survives a round trip whatever the default is.
    write_attr(out, "power", power_name(d.power));
    // A device without buttons is written self-closing.
    if (d.buttons.empty()) {
        *out += "/>\n";
        return;
    }
    *out += ">\n";
    for (const home_button_t &b : d.buttons) write_button(b, out);
    *out += "  </device>\n";
}

// Uses are written before steps, the order read_activity requires.
void write_activity(const home_activity_t &a, std::string *out) {
    *out += "  <activity";
    write_attr(out, "name", a.name);
    *out += ">\n";
    for (const home_use_t &u : a.uses) {
        *out += "    <use";
        write_attr(out, "device", u.device);
        if (!u.input.empty()) write_attr(out, "input", u.input);
        *out += "/>\n";
    }
    for (const home_step_t &step : a.then) {
        *out += "    <then";
        // An empty device marks a pause step, as read_then leaves it.
        if (step.device.empty()) {
            write_attr(out, "pause", std::to_string(step.pause_ms));
        } else {
            write_attr(out, "device", step.device);
            write_attr(out, "button", step.button);
        }
        *out += "/>\n";
    }
    *out += "  </activity>\n";
}

// The words after a protocol's name: "D=4 F=8". Empty when read, else why not.
std::string read_protocol_params(std::string_view rest, irp_args_t *args) {
    // Splits the words after a protocol's name on blanks. Each word is matched by its first letter
    // and '=', e.g. "F=8" fills args->f with 8.
    while (!rest.empty()) {
        // A last word with no blank after it runs to the end; npos is clamped to the size.
        const std::size_t end = std::min(rest.find_first_of(BLANKS), rest.size());
        const std::string_view word = rest.substr(0, end);
        rest = trim_blanks(rest.substr(end));
        const ParamAttr *param = nullptr;
        for (const ParamAttr &p : PARAM_ATTRS) {
            // At least one character must follow '='. A bare "D=" matches no parameter and is
            // refused as an unknown word.
            if (word.size() > 2 && word[0] == p.name[0] && word[1] == '=') param = &p;
        }
        if (!param)
            return "protocol parameter " + std::string(word) +
                   " is not D=, S=, F= or T= with a number";
        // Writes straight into the irp_args_t member chosen by the matched ParamAttr.
        int &slot = args->*param->slot;
        // A slot already at 0 or more counts as given. "D=1 D=2" is refused at the second word.
        if (slot >= 0) return std::string(param->name) + "= given twice";
        if (!read_decimal(std::string(word.substr(2)), PARAM_MAX, &slot))
            return std::string(param->name) + "= is not a number from 0 to " +
                   std::to_string(PARAM_MAX);
    }
    return {};
}

}  // namespace

// The lookups below return a pointer into the vector, valid only until that vector changes.
const home_button_t *home_device_t::button(std::string_view name) const {
    return find_named(buttons, name);
}
const home_device_t *home_t::device(std::string_view name) const {
    return find_named(devices, name);
}
const home_group_t *home_t::group(std::string_view name) const {
    return find_named(groups, name);
}
const home_activity_t *home_t::activity(std::string_view name) const {
    return find_named(activities, name);
}

// Names the first missing button that the device's power mode needs: discrete needs the on and off
// buttons, toggle needs the toggle button, none needs nothing. read_use applies this only to
// devices used by an activity.
std::string home_power_problem(const home_device_t &d) {
    std::vector<const char *> needed;
    if (d.power == home_power::discrete) needed = {HOME_POWER_ON, HOME_POWER_OFF};
    if (d.power == home_power::toggle) needed = {HOME_POWER_TOGGLE};
    for (const char *button : needed) {
        if (!d.button(button))
            return std::string("power ") + power_name(d.power) + " needs a button " + button;
    }
    return {};
}

// Compares with HOME_OFF byte by byte, ignoring ASCII case. A name of a different length never
// matches.
bool home_is_off(std::string_view name) {
    const std::string_view off = HOME_OFF;
    return name.size() == off.size() &&
           std::equal(name.begin(), name.end(), off.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// Checks a device, button, group or activity name: 1..HOME_NAME_MAX bytes of UTF-8, with no
// control characters, '/', '+' or '#', and no blank at either end.
std::string home_name_problem(std::string_view name) {
    if (name.empty()) return "is empty";
    if (name.size() > static_cast<std::size_t>(HOME_NAME_MAX))
        return "is longer than " + std::to_string(HOME_NAME_MAX) + " bytes";
    // Steps through whole characters. Only lead bytes are checked against the forbidden set;
    // continuation bytes are always 0x80 or more, so they cannot be mistaken for '/', '+' or '#'.
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f) return "holds a control character";
        if (c == '/' || c == '+' || c == '#') return std::string("holds '") + name[i] + "'";
        const std::size_t len = utf8_length(name, i);
        // Invalid UTF-8 and C1 controls both make utf8_length return 0, hence the combined
        // message.
        if (len == 0) return "is not UTF-8 text (or holds a control character)";
        i += len;
    }
    // Blanks are only checked at the ends; "Living room" is accepted.
    if (name.front() == ' ' || name.back() == ' ') return "begins or ends with a blank";
    return {};
}

// The id must be exactly HOME_TRANSCEIVER_CHARS hex digits in either case; read_device_attributes
// upper-cases it after this check.
std::string home_transceiver_problem(std::string_view id) {
    const bool hex = std::all_of(id.begin(), id.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
    });
    if (id.size() != static_cast<std::size_t>(HOME_TRANSCEIVER_CHARS) || !hex)
        return "is " + std::string(id) + ", not " + std::to_string(HOME_TRANSCEIVER_CHARS) +
               " hexadecimal digits";
    return {};
}

// Parses and checks a whole home file. *out is replaced only on success; on failure it is
// untouched and *err holds "line N: why".
int home_read(std::string_view text, home_t *out, std::string *err) {
    // The line is clamped to 1 because libxml2 may report 0 when it has no position.
    const auto fail = [&](long line, const std::string &why) {
        *err = "line " + std::to_string(line > 0 ? line : 1) + ": " + why;
        return -1;
    };
    // The size is checked before parsing. The MiB figure is HOME_FILE_MAX shifted down by 20 bits.
    if (text.size() > HOME_FILE_MAX)
        return fail(1, "the file is larger than " + std::to_string(HOME_FILE_MAX >> 20) + " MiB");
    // Empty or blank-only text gets its own message instead of libxml2's generic failure.
    if (text.find_first_not_of(BLANKS) == std::string_view::npos)
        return fail(1, "not well-formed XML (the file is empty)");
    xmlInitParser();
    // The size passes to libxml2 as an int only after the size check above.
    std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(
        xmlCreateMemoryParserCtxt(text.data(), static_cast<int>(text.size())));
    if (!ctxt) return fail(1, "cannot be parsed (out of memory)");
    // XML_PARSE_NONET refuses network fetches. The two quieting options, together with serror
    // below, keep libxml2 from printing anything.
    xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    bool declares_entities = false;
    // Read back by stop_at_entity through ctxt->_private. The flag lives on this stack frame and
    // outlives the parse.
    ctxt->_private = &declares_entities;
    ctxt->sax->entityDecl = on_entity_decl;
    ctxt->sax->unparsedEntityDecl = on_unparsed_entity_decl;
    ctxt->sax->serror = quiet_error;
    // Parse failures are not checked from the return value here, but from wellFormed and the flag
    // below.
    xmlParseDocument(ctxt.get());
    XmlDoc doc(ctxt->myDoc);
    // The document now belongs to doc and is freed on every return below. The context no longer
    // refers to it.
    ctxt->myDoc = nullptr;
    const long error_line = ctxt->lastError.line;
    // Checked before well-formedness: a parse stopped at an entity is also not well-formed, and
    // the entity is the reason to report.
    if (declares_entities) return fail(error_line, "declares an entity");
    if (!ctxt->wellFormed || !doc || !xmlDocGetRootElement(doc.get()))
        return fail(error_line, "not well-formed XML");
    if (doc->intSubset) return fail(1, "a document type declaration");
    // Read into a local so a refusal halfway leaves *out as it was.
    home_t home;
    if (Refusal r = read_home(xmlDocGetRootElement(doc.get()), &home); !r.why.empty())
        return fail(r.line, r.why);
    *out = std::move(home);
    return 0;
}

// Writes devices, then groups, then activities. Values are escaped by write_attr, so a home that
// home_read accepted reads back the same.
std::string home_write(const home_t &home) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<home>\n";
    for (const home_device_t &d : home.devices) write_device(d, &out);
    for (const home_group_t &g : home.groups) {
        out += "  <group";
        write_attr(&out, "name", g.name);
        out += ">\n";
        for (const std::string &d : g.devices) {
            out += "    <member";
            write_attr(&out, "device", d);
            out += "/>\n";
        }
        out += "  </group>\n";
    }
    for (const home_activity_t &a : home.activities) write_activity(a, &out);
    out += "</home>\n";
    return out;
}

// Renders a button's code as pronto text through ir_code_t. A code number is refused, since only
// its transceiver knows it.
int home_button_pronto(const home_button_t &b, std::string *pronto, std::string *err) {
    ir_code_t code;
    switch (b.kind) {
        case home_code_kind::number:
            *err = "a code number is looked up on its transceiver, not rendered";
            return -1;
        case home_code_kind::pronto:
            if (ir_from_pronto(b.text, &code, err) != 0) return -1;
            break;
        case home_code_kind::sendir:
            if (ir_from_sendir(b.text, &code, err) != 0) return -1;
            break;
        case home_code_kind::protocol:
            if (irp_render(b.text, b.args, &code, err) != 0) return -1;
            break;
    }
    *pronto = ir_to_pronto(code);
    return 0;
}

// Turns typed text into a button's code, keeping the button's name and input. The text's shape
// picks the kind: all digits is a code number; a "sendir," prefix is sendir; a 4-hex-digit first
// word followed by more text is pronto; anything else is a protocol name with parameters.
int home_button_from_text(std::string_view text, home_button_t *b, std::string *err) {
    text = trim_blanks(text);
    if (text.empty()) {
        *err = "the code is empty";
        return -1;
    }
    // Built apart from *b so a failed parse leaves the button unchanged.
    home_button_t got;
    got.name = b->name;
    got.input = b->input;
    const std::size_t first_end = std::min(text.find_first_of(BLANKS), text.size());
    const std::string_view first = text.substr(0, first_end);
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    // For example, "42" becomes code number 42, while "0" or a number above HOME_CODE_NUMBER_MAX
    // is refused.
    if (text.find_first_not_of("0123456789") == std::string_view::npos) {
        got.kind = home_code_kind::number;
        if (!read_decimal(std::string(text), HOME_CODE_NUMBER_MAX, &got.number) || got.number < 1) {
            *err = "code number " + std::string(text) + " is not from 1 to " +
                   std::to_string(HOME_CODE_NUMBER_MAX);
            return -1;
        }
    } else if (text.substr(0, 7) == "sendir,") {
        got.kind = home_code_kind::sendir;
        got.text = text;
    } else if (first.size() == 4 && std::all_of(first.begin(), first.end(), hex) &&
               first_end < text.size()) {
        // For example, "0000 006D 0022 …" is taken as pronto. A lone "00AB" has nothing after its
        // first word, so it falls to the protocol branch.
        got.kind = home_code_kind::pronto;
        got.text = text;
    } else {
        got.kind = home_code_kind::protocol;
        // For example, "RC5 D=0 F=12" gives the protocol "RC5" with D=0 and F=12. The words after
        // the name go to read_protocol_params.
        got.text = first;
        *err = read_protocol_params(trim_blanks(text.substr(first_end)), &got.args);
        if (!err->empty()) return -1;
    }
    std::string pronto;
    // The same render check as when reading the file, so a button set here is one home_read would
    // also accept.
    if (got.kind != home_code_kind::number && home_button_pronto(got, &pronto, err) != 0) return -1;
    *b = std::move(got);
    return 0;
}

// Gives the text form that home_button_from_text reads back: the number, the stored pronto or
// sendir text, or the protocol name followed by its given parameters, e.g. "RC5 D=0 F=12".
std::string home_button_text(const home_button_t &b) {
    switch (b.kind) {
        case home_code_kind::number:
            return std::to_string(b.number);
        case home_code_kind::pronto:
        case home_code_kind::sendir:
            return b.text;
        case home_code_kind::protocol:
            break;
    }
    std::string out = b.text;
    // Only parameters at 0 or more are added, in D, S, F, T order.
    for (const ParamAttr &p : PARAM_ATTRS) {
        if (b.args.*p.slot >= 0)
            out += std::string(" ") + p.name + "=" + std::to_string(b.args.*p.slot);
    }
    return out;
}

// Public forms of the power-name mapping the reader and writer use. Matching is case-sensitive,
// e.g. "Toggle" is refused.
const char *home_power_name(home_power p) {
    return power_name(p);
}

bool home_power_from_name(std::string_view name, home_power *out) {
    return power_from_name(std::string(name), out);
}
