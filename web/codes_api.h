// The console's code pages: protocols rendered and decoded by the code
// library (codes/irp.h), the transmit database searched and shown a page at a
// time, files of codes read for an import, and one transceiver's codes
// written out in a file format (codes/codefile.h).
//
//   GET  /api/protocols       {"protocols": [{"name", "alias", "params":
//                             [{"name", "max", "default"}]}], "formats": [...]}
//   POST /api/decode          {"pronto"}: the code (see code_json), decoded
//                             where a protocol fits; 400 for text that is not
//                             a learned Pronto code
//   POST /api/render          {"protocol", "d", "s", "f", "t"} (numbers, or
//                             digits as text; absent, null or "" where not
//                             given): the code and its "pronto"
//   GET  /api/library/codes   ?q=&device=&offset=&limit=: one page of the
//                             transmit database's codes as the daemon's lookups
//                             find them, those matching every word of q (a
//                             number, or part of a name or of a protocol) and of
//                             the transceiver device when given; {"total",
//                             "offset", "limit", "codes": [{"device", "number",
//                             "type", "kind", "data", "sendable", "protocol",
//                             "description"}], "devices", "version", "problems"}
//   POST /api/import/preview  {"text", "format", "offset"} (format "any":
//                             recognised from the content): a page of at most
//                             PREVIEW_PAGE codes from offset (default 0),
//                             {"codes": [{"name", "pronto", "protocol",
//                             "description", "refused"}], "offset", "total":
//                             the codes of the whole file, "refused": how many
//                             of them an import would refuse, "refusals":
//                             [{"why", "count"}] by reason}, or 400 with
//                             "line N: what is wrong" and nothing else
//   GET  /api/export          ?device=&format=: that transceiver's IR codes as
//                             a file to download, named by their definitions
//                             names; X-Codes-Exported and X-Codes-Skipped count
//                             what was written and what could not be
//
// The listing, the preview and the export read whole files and so take one
// of the console's turns for heavy requests; the preview's body may be up to
// MAX_BULK_BODY.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "codes/irp.h"
#include "web/library.h"

namespace vweb {

class ConsoleServer;

// Codes on one page of the library at most.
constexpr std::size_t PAGE_MAX = 200;
constexpr std::size_t PAGE_DEFAULT = 50;
// Codes described in one page of an import's preview.
constexpr std::size_t PREVIEW_PAGE = 200;
// Longest search text, and most words in it.
constexpr std::size_t SEARCH_MAX = 200;
constexpr std::size_t SEARCH_WORDS_MAX = 8;

// The POST paths of these pages.
bool is_code_post_path(std::string_view path);
void install_code_pages(ConsoleServer &server, const LibraryPaths &files);

// A code as the pages show it: "carrier_hz", "intro" and "repeat" (µs),
// "protocol" ("" when none is known), "d", "s", "f", "t" (-1 where the
// protocol has none) and "description" ("NEC1 D=4 F=8", or "").
nlohmann::json code_json(const ir_code_t &code);
// The protocol of a learned Pronto text as code_json gives it, without the
// durations; "protocol" is "" for text that is not one or fits no protocol.
nlohmann::json decoded_json(std::string_view pronto);

// A render request's fields; false with a message for a value that is not a
// whole number from 0 to 2^31-1 given as a number or as digits.
bool render_request(const nlohmann::json &body, std::string &protocol, irp_args_t &args,
                    std::string &error);

// A library page's query, from the raw query parameters (empty when absent).
struct PageQuery {
    std::vector<std::string> words;  // lower case
    std::string device;              // as given; empty for every transceiver
    std::size_t offset = 0;
    std::size_t limit = PAGE_DEFAULT;
};
bool page_query(std::string_view q, std::string_view device, std::string_view offset,
                std::string_view limit, PageQuery &out, std::string &error);

// Whether a code matches every word: a word of digits names its number
// ("5" and "005" alike), any other word is part of one of its names or of its
// protocol, letter case aside. names and protocol come in lower case.
bool code_matches(const std::vector<std::string> &words, int number,
                  const std::vector<std::string> &names, std::string_view protocol);

}  // namespace vweb
