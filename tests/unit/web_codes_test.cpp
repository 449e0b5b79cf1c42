// The console's code pages: the reading of their query and render values, the
// library search, and the body limits of the paths that take files.
#include <gtest/gtest.h>

#ifdef VELNA_WEB_BUILT

#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "web/auth.h"
#include "web/codes_api.h"
#include "web/console.h"
#include "web/defs.h"
#include "web/guard.h"
#include "web/link.h"
#include "web/serve.h"

using namespace vweb;
using nlohmann::json;

namespace {

// Each case feeds the four raw query strings to page_query. Only accepted cases have their parsed
// words, device, offset and limit checked. The expected words show that any run of blanks or tabs
// splits the text and that the words are lowered.
TEST(WebCodes, PageQueries) {
    struct Case {
        const char *what;
        std::string q, device, offset, limit;
        bool good;
        std::vector<std::string> words;
        // Cases that end at the words take these defaults: an offset of 0 and a limit of
        // PAGE_DEFAULT.
        std::size_t want_offset = 0;
        std::size_t want_limit = PAGE_DEFAULT;
    };
    const std::vector<Case> cases = {
        {"nothing given", "", "", "", "", true, {}},
        {"words in lower case, blanks of any kind",
         "  Power\tNEC1  005 ",
         "",
         "",
         "",
         true,
         {"power", "nec1", "005"}},
        {"eight words",
         "a b c d e f g h",
         "",
         "",
         "",
         true,
         {"a", "b", "c", "d", "e", "f", "g", "h"}},
        {"nine words", "a b c d e f g h i", "", "", "", false, {}},
        {"text over the limit", std::string(SEARCH_MAX + 1, 'a'), "", "", "", false, {}},
        {"a transceiver and a page", "", "0A1B2c3d", "100", "200", true, {}, 100, 200},
        {"a transceiver id of seven digits", "", "0a1b2c3", "", "", false, {}},
        {"a transceiver id with a line end", "", "0a1b2c3\n", "", "", false, {}},
        {"a negative offset", "", "", "-1", "", false, {}},
        {"an offset of letters", "", "", "1e3", "", false, {}},
        {"an offset too large", "", "", "99999999", "", false, {}},
        {"an empty page", "", "", "", "0", false, {}},
        {"a page over the most", "", "", "", std::to_string(PAGE_MAX + 1), false, {}},
    };
    for (const Case &c : cases) {
        PageQuery out;
        std::string error;
        const bool ok = page_query(c.q, c.device, c.offset, c.limit, out, error);
        EXPECT_EQ(ok, c.good) << c.what << ": " << error;
        // A refused query must still explain itself. What page_query left in out is not looked at.
        if (!c.good) {
            EXPECT_FALSE(error.empty()) << c.what;
            continue;
        }
        EXPECT_EQ(out.words, c.words) << c.what;
        // The device comes back exactly as given: the case "0A1B2c3d" keeps its mixed letters.
        EXPECT_EQ(out.device, c.device) << c.what;
        EXPECT_EQ(out.offset, c.want_offset) << c.what;
        EXPECT_EQ(out.limit, c.want_limit) << c.what;
    }
}

// A code matches when every word matches its number, one of its names or its protocol. Digit words
// compare by value, so "005" finds 5 but "50" does not. Words that begin a name or protocol match,
// as "pow" and "nec" do. No words match anything.
TEST(WebCodes, SearchMatchesNumberNameAndProtocol) {
    const std::vector<std::string> names = {"power", "tv on"};
    struct Case {
        std::vector<std::string> words;
        int number;
        std::string protocol;
        bool match;
    };
    const std::vector<Case> cases = {
        {{}, 5, "", true},
        {{"5"}, 5, "", true},
        {{"005"}, 5, "", true},
        {{"50"}, 5, "", false},
        {{"0"}, 0, "", true},
        {{"pow"}, 5, "", true},
        {{"tv"}, 5, "", true},
        {{"nec"}, 5, "necx2", true},
        {{"nec"}, 5, "", false},
        {{"rc5"}, 5, "rc5x", true},
        {{"power", "nec1"}, 5, "nec1", true},
        {{"power", "rc5"}, 5, "nec1", false},
        {{"power", "6"}, 5, "nec1", false},
        {{"12345678901"}, 5, "", false},
    };
    for (const Case &c : cases) {
        std::string what;
        // The label ends each word with a blank so that a failure shows which word list was tried.
        for (const std::string &w : c.words) what += w + " ";
        EXPECT_EQ(code_matches(c.words, c.number, names, c.protocol), c.match)
            << what << "/ " << c.number << " " << c.protocol;
    }
    // With no names, "power" cannot match, even though a protocol is given.
    EXPECT_FALSE(code_matches({"power"}, 5, {}, "nec1"));
}

// render_request reads the protocol and the d, s, f and t fields. Each field may be a whole number
// or a digit string up to 2147483647. An absent, empty or null field becomes -1. Signs, fractions,
// padding, booleans and a missing, empty, non-text or overlong protocol are refused.
TEST(WebCodes, RenderRequests) {
    struct Case {
        const char *what;
        const char *body;
        bool good;
        // The expected arguments are in d, s, f, t order, as the checks below read them.
        irp_args_t want;
    };
    const std::vector<Case> cases = {
        {"numbers", R"({"protocol":"NEC1","d":4,"f":8})", true, {4, -1, 8, -1}},
        {"digits as text, empty and null left out",
         R"({"protocol":"RC5","d":"0","s":"","f":"12","t":null})",
         true,
         {0, -1, 12, -1}},
        {"the largest whole number",
         R"({"protocol":"x","d":2147483647})",
         true,
         {2147483647, -1, -1, -1}},
        {"past it", R"({"protocol":"x","d":2147483648})", false, {}},
        {"past it as text", R"({"protocol":"x","d":"2147483648"})", false, {}},
        {"negative", R"({"protocol":"x","d":-1})", false, {}},
        {"a fraction", R"({"protocol":"x","d":2.5})", false, {}},
        {"text that is not digits", R"({"protocol":"x","f":"8 "})", false, {}},
        {"true", R"({"protocol":"x","t":true})", false, {}},
        {"no protocol", R"({"d":4})", false, {}},
        {"an empty protocol", R"({"protocol":""})", false, {}},
        {"a protocol that is not text", R"({"protocol":5})", false, {}},
        {"a protocol name too long",
         R"({"protocol":"NEC1NEC1NEC1NEC1NEC1NEC1NEC1NEC1NEC1NEC1N"})",
         false,
         {}},
    };
    for (const Case &c : cases) {
        std::string protocol;
        irp_args_t args;
        std::string error;
        // All case bodies are valid JSON, so json::parse does not throw here.
        const bool ok = render_request(json::parse(c.body), protocol, args, error);
        EXPECT_EQ(ok, c.good) << c.what << ": " << error;
        if (!ok) {
            EXPECT_FALSE(error.empty()) << c.what;
            continue;
        }
        EXPECT_EQ(args.d, c.want.d) << c.what;
        EXPECT_EQ(args.s, c.want.s) << c.what;
        EXPECT_EQ(args.f, c.want.f) << c.what;
        EXPECT_EQ(args.t, c.want.t) << c.what;
    }
}

// Waits of 300 ms and no reconnect delay keep the daemon link from holding any request up for
// long.
LinkTimes quick_times() {
    LinkTimes t;
    t.probe_ms = 300;
    t.reply_ms = 300;
    t.reconnect_ms = 0;
    return t;
}

// A file of codes may be far larger than any other request, on its own path
// only; the rest of the API keeps its small limit. Decoding and rendering
// answer with the code, or with a reason.
TEST(WebCodes, EndpointsAndTheirLimits) {
    ScratchTree tree;
    DaemonLink link(DEFAULT_SOCKET_PATH, quick_times());
    ConsoleServer server;
    const HostPolicy hosts({"localhost"}, is_own_address);
    AuthSettings off;
    off.enabled = false;
    // With authentication off, the requests below carry no credentials.
    Gate gate(off);
    install_console(server, link, {SOURCE_DEFS_PATH, SINK_DEFS_PATH}, hosts, gate);
    // Port 0 asks the system for a free port. bind_port returns it, or a non-positive value on
    // failure.
    const int port = server.bind_port("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    // serve() blocks, so it runs on its own thread. The loop below waits until it accepts before
    // the client connects.
    std::thread serving([&] { server.serve(); });
    while (!server.serving()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    httplib::Client client("127.0.0.1", port);

    // Sony12 D=1 F=21 from its published timings: 600 µs units at 40 kHz,
    // least significant bit first, the frame repeated every 45 ms.
    const std::string sony =
        "0000 0068 0000 000D 0060 0018 0030 0018 0018 0018 0030 0018 0018 0018 0030 0018 0018 "
        "0018 0018 0018 0030 0018 0018 0018 0018 0018 0018 0018 0018 0404";
    // A file of codes that is not Pronto text at its last line, over 1 MiB.
    std::string file;
    while (file.size() < (std::size_t{1} << 20)) file += "K\t" + sony + "\n";
    file += "BAD\tnot a code\n";
    // Every line ends in a newline, so this count is the number of the BAD line. The expected
    // "line N: " error proves that the whole body past 1 MiB reached the importer.
    const std::size_t lines = std::count(file.begin(), file.end(), '\n');
    struct Case {
        const char *what;
        const char *path;
        std::string body;
        int status;
        std::string has;  // in the reply's body
    };
    // The last case pads a decode body past MAX_BODY and must get 413. This shows the large limit
    // belongs to the import preview alone.
    const std::vector<Case> cases = {
        {"decoded", "/api/decode", json{{"pronto", sony}}.dump(), 200,
         R"("description":"Sony12 D=1 F=21")"},
        {"wrapped over lines", "/api/decode", json{{"pronto", "\n" + sony + "\r\n"}}.dump(), 200,
         R"("protocol":"Sony12")"},
        {"fits no protocol", "/api/decode",
         R"({"pronto":"0000 006D 0002 0000 0010 0020 0030 0040"})", 200, R"("protocol":"")"},
        {"not learned Pronto", "/api/decode", R"({"pronto":"0100 006D 0000 0001 0001 0001"})", 400,
         "Not a learned Pronto code"},
        {"no text", "/api/decode", R"({"pronto":5})", 400, "error"},
        {"rendered", "/api/render", R"({"protocol":"sony12","d":1,"f":21})", 200,
         R"("pronto":"0000 0068)"},
        {"out of range", "/api/render", R"({"protocol":"NEC1","d":256,"f":1})", 400, "error"},
        {"no such protocol", "/api/render", R"({"protocol":"NEC9","d":1,"f":1})", 400, "error"},
        {"a file over 1 MiB, read whole", "/api/import/preview",
         json{{"text", file}, {"format", "any"}}.dump(), 400,
         "line " + std::to_string(lines) + ": "},
        {"an unknown format", "/api/import/preview", R"({"text":"","format":"mp3"})", 400,
         "format"},
        {"a large body elsewhere", "/api/decode",
         json{{"pronto", std::string(MAX_BODY, ' ') + sony}}.dump(), 413, "too large"},
    };
    for (const Case &c : cases) {
        const auto res = client.Post(c.path, c.body, "application/json");
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body.substr(0, 300);
        // Only a substring of the reply is checked. The first 300 characters of the body are shown
        // on failure.
        EXPECT_NE(res->body.find(c.has), std::string::npos)
            << c.what << ": " << res->body.substr(0, 300);
    }
    // A preview describes one page of a large file, counts the whole file and
    // tells what an import would refuse, anywhere in it.
    const std::string tiny = "0000 006D 0002 0000 0010 0020 0030 0040";
    std::string many;
    // The codes are named K1 to K450. K7 and K420 carry the 8-word tiny code, which the preview
    // refuses for having fewer than 11 words. All the others carry the Sony12 frame.
    for (int i = 1; i <= 450; ++i) {
        many += "K" + std::to_string(i) + "\t" + (i == 7 || i == 420 ? tiny : sony) + "\n";
    }
    struct PageCase {
        const char *what;
        json offset;
        std::size_t shown;
        std::string first;
    };
    // A null offset is read as 0. Offset 400 leaves 450 − 400 = 50 codes. Offset 450 equals the
    // total and shows none.
    const std::vector<PageCase> pages = {
        {"the first page", nullptr, PREVIEW_PAGE, "K1"},
        {"a middle page", 200, PREVIEW_PAGE, "K201"},
        {"the last page, short", 400, 50, "K401"},
        {"past the end", 450, 0, ""},
    };
    for (const PageCase &c : pages) {
        const auto res =
            client.Post("/api/import/preview",
                        json{{"text", many}, {"format", "pronto"}, {"offset", c.offset}}.dump(),
                        "application/json");
        ASSERT_TRUE(res) << c.what;
        ASSERT_EQ(res->status, 200) << c.what << ": " << res->body.substr(0, 300);
        const json page = json::parse(res->body);
        EXPECT_EQ(page["total"], 450) << c.what;
        EXPECT_EQ(page["codes"].size(), c.shown) << c.what;
        if (c.shown > 0) {
            EXPECT_EQ(page["codes"][0]["name"], c.first) << c.what;
        }
        // Both refusals are counted on every page, even past the end, and they are grouped under
        // one reason with a count of 2.
        EXPECT_EQ(page["refused"], 2) << c.what;
        ASSERT_EQ(page["refusals"].size(), 1U) << c.what;
        EXPECT_EQ(page["refusals"][0]["count"], 2) << c.what;
        EXPECT_NE(page["refusals"][0]["why"].get<std::string>().find("at least 11 words"),
                  std::string::npos);
    }
    const auto first_page =
        client.Post("/api/import/preview", json{{"text", many}, {"format", "pronto"}}.dump(),
                    "application/json");
    ASSERT_TRUE(first_page);
    const json shown = json::parse(first_page->body)["codes"];
    // Index 6 of the first page is K7, which is refused. Index 5 is K6, which decodes.
    EXPECT_EQ(shown[6]["refused"].get<std::string>().empty(), false);
    EXPECT_EQ(shown[5]["refused"], "");
    EXPECT_EQ(shown[5]["description"], "Sony12 D=1 F=21");
    // The offset is -1 and the format is left out. The preview must answer 400.
    const auto bad_offset = client.Post(
        "/api/import/preview", json{{"text", many}, {"offset", -1}}.dump(), "application/json");
    ASSERT_TRUE(bad_offset);
    EXPECT_EQ(bad_offset->status, 400);

    // The plot's durations: a Pronto period of 006D is 26.2958 µs (38029 Hz).
    const auto plot =
        client.Post("/api/decode", R"({"pronto":"0000 006D 0001 0001 0156 00AB 0015 0E4E"})",
                    "application/json");
    ASSERT_TRUE(plot);
    const json code = json::parse(plot->body);
    // The carrier is 1,000,000 / 26.2958 µs, which rounds to 38029 Hz. Each duration is a word
    // times the period, rounded: 0156 is 342, and 342 × 26.2958 ≈ 8993. 00AB is 171, giving 4497.
    // 0015 is 21, giving 552. 0E4E is 3662, giving 96295.
    EXPECT_EQ(code["carrier_hz"], 38029);
    EXPECT_EQ(code["intro"], json({8993, 4497}));
    EXPECT_EQ(code["repeat"], json({552, 96295}));

    // The library listing must refuse a limit of 1000 with 400.
    const auto bad_page = client.Get("/api/library/codes?limit=1000");
    ASSERT_TRUE(bad_page);
    EXPECT_EQ(bad_page->status, 400);
    // The device id is well formed, so the 400 answers the unknown export format.
    const auto bad_export = client.Get("/api/export?device=0a1b2c3d&format=mp3");
    ASSERT_TRUE(bad_export);
    EXPECT_EQ(bad_export->status, 400);

    // serve() must return after stop_serving for the join to finish. The server and link are
    // destroyed only after that.
    server.stop_serving();
    serving.join();
}

}  // namespace

#else

// Builds without the web console still list this suite, as skipped.
TEST(WebCodes, NotBuilt) {
    GTEST_SKIP() << "velna_web is not built";
}

#endif
