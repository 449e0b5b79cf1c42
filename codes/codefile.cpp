// Code files: line by line into typed codes, and back.
#include "codes/codefile.h"

#include "codes/xmlfile.h"

namespace {

constexpr size_t FILE_CODES_MAX = 100000;  // more than any remote's worth; bounds memory

bool blank(std::string_view s) {
    return s.find_first_not_of(" \t\r") == std::string_view::npos;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The line formats: Pronto and sendir.
int read_line_codes(std::string_view text, code_format_t from, std::vector<named_code_t> *out,
                    std::string *err);

}  // namespace

bool code_format_from_name(std::string_view name, code_format_t *out) {
    if (name == "pronto") {
        *out = code_format_t::pronto;
        return true;
    }
    if (name == "sendir") {
        *out = code_format_t::sendir;
        return true;
    }
    if (name == "xml") {
        *out = code_format_t::xml;
        return true;
    }
    return false;
}

int codefile_read(std::string_view text, code_format_t from, std::vector<named_code_t> *out,
                  std::string *err) {
    if (from == code_format_t::xml || (from == code_format_t::any && xmlfile_looks_like(text)))
        return xmlfile_read(text, out, err);
    return read_line_codes(text, from, out, err);
}

namespace {

int read_line_codes(std::string_view text, code_format_t from, std::vector<named_code_t> *out,
                    std::string *err) {
    std::vector<named_code_t> codes;
    int line_no = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++line_no;
        if (blank(line)) continue;
        const auto fail = [&](const std::string &why) {
            *err = "line " + std::to_string(line_no) + ": " + why;
            return -1;
        };
        if (line.find('\0') != std::string_view::npos) return fail("a NUL byte");
        if (codes.size() == FILE_CODES_MAX) return fail("more than 100000 codes");
        named_code_t nc;
        std::string_view body = line;
        const size_t tab = line.find('\t');
        if (tab != std::string_view::npos) {
            nc.name = std::string(trim(line.substr(0, tab)));
            body = line.substr(tab + 1);
            if (nc.name.empty()) return fail("an empty name before the tab");
        }
        body = trim(body);
        if (nc.name.empty()) nc.name = "code" + std::to_string(codes.size() + 1);
        const bool is_sendir = body.substr(0, 7) == "sendir,";
        code_format_t f = from;
        if (f == code_format_t::any) f = is_sendir ? code_format_t::sendir : code_format_t::pronto;
        std::string why;
        const int rc = f == code_format_t::sendir ? ir_from_sendir(body, &nc.code, &why)
                                                  : ir_from_pronto(body, &nc.code, &why);
        if (rc != 0) return fail(why);
        codes.push_back(std::move(nc));
    }
    *out = std::move(codes);
    return 0;
}

}  // namespace

std::string codefile_write(const std::vector<named_code_t> &codes, code_format_t to) {
    if (to == code_format_t::xml) return xmlfile_write(codes, "", {});
    std::string out;
    for (const named_code_t &nc : codes) {
        out += nc.name;
        out += '\t';
        out += to == code_format_t::sendir ? ir_to_sendir(nc.code) : ir_to_pronto(nc.code);
        out += '\n';
    }
    return out;
}
