// The web console: checks on browser values, the commands built from them,
// the reading of the daemon's replies and definitions files, and the
// console's one connection to the daemon, against a fake daemon on the web
// socket.
#include <gtest/gtest.h>

#ifdef VELNA_WEB_BUILT

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codes/codedb.h"
#include "test_util.h"
#include "web/auth.h"
#include "web/checks.h"
#include "web/console.h"
#include "web/credentials.h"
#include "web/defs.h"
#include "web/guard.h"
#include "web/link.h"
#include "web/replies.h"
#include "web/serve.h"
#include "web/sessions.h"

using namespace vweb;

namespace {

const std::string PRONTO =
    "0000 006D 0000 0005 0156 00AB 0015 0040 0015 0015 0015 0040 0015 0015 0015 0E4E";

// ---- Checks ---------------------------------------------------------------

struct ValueCase {
    // what labels the case in failure output, value goes to the check unchanged, and good is the
    // ok() the check must return for it.
    const char *what;
    std::string value;
    bool good;
};

// Runs each value through the given check and compares ok() with the expected verdict. A refused
// value must also carry a non-empty error, so no check may refuse without saying why.
void expect_cases(const std::vector<ValueCase> &cases, Checked (*check)(std::string_view)) {
    for (const ValueCase &c : cases) {
        const Checked r = check(c.value);
        EXPECT_EQ(r.ok(), c.good) << c.what << ": " << hex(c.value) << " / " << r.error;
        if (!c.good) {
            EXPECT_FALSE(r.error.empty()) << c.what;
        }
    }
}

TEST(WebChecks, CodeNumber) {
    // Only exactly three decimal digits pass, "005" through "999". The NUL case splits its literal
    // as "0\0" "5" so the 5 is not read into an octal escape, and passes length 3 so the NUL stays
    // inside the std::string.
    expect_cases({{"three digits", "005", true},
                  {"largest", "999", true},
                  {"two digits", "05", false},
                  {"four digits", "0005", false},
                  {"sign", "+05", false},
                  {"hex digit", "00a", false},
                  {"blank", "0 5", false},
                  {"trailing CR", std::string("005\r"), false},
                  {"trailing LF", std::string("05\n"), false},
                  {"NUL",
                   std::string("0\0"
                               "5",
                               3),
                   false},
                  {"empty", "", false}},
                 check_code_number);
}

TEST(WebChecks, DeviceId) {
    // An empty id is accepted as "no device". Otherwise the id must be exactly eight hex digits in
    // either case, with no control byte or blank before, inside or after them.
    expect_cases({{"none", "", true},
                  {"lower case", "0a1b2c3d", true},
                  {"upper case", "0A1B2C3D", true},
                  {"seven digits", "0a1b2c3", false},
                  {"nine digits", "0a1b2c3d4", false},
                  {"not hex", "0a1b2c3g", false},
                  {"CR inside", std::string("0a1b\r2c3"), false},
                  {"CR after", std::string("0a1b2c3d\r"), false},
                  {"tab", std::string("0a1b\t2c3"), false},
                  {"NUL",
                   std::string("0a1b\0"
                               "2c3",
                               8),
                   false},
                  {"blank", "0a1b 2c3", false}},
                 check_device_id);
}

TEST(WebChecks, RepeatCount) {
    // check_repeat turns one digit from 1 to 4 into the daemon's field: "1" gives "R=01" and "4"
    // gives "R=04". Zero, five and the two-digit "01" are refused.
    EXPECT_EQ(check_repeat("1").value, "R=01");
    EXPECT_EQ(check_repeat("4").value, "R=04");
    expect_cases({{"zero", "0", false},
                  {"five", "5", false},
                  {"two digits", "01", false},
                  {"CR", std::string("1\r"), false},
                  {"empty", "", false}},
                 check_repeat);
}

TEST(WebChecks, CodeName) {
    // Names of 1 to 255 bytes pass, punctuation and multibyte UTF-8 letters included. Any control
    // byte, DEL or blank fails the name, as do the labelled multibyte sequences. A CR would end
    // the daemon line early; the fake daemon below splits its input at CR.
    expect_cases({{"word", "POWER", true},
                  {"punctuation", "VOL+_UP/2", true},
                  {"one letter", "X", true},
                  {"UTF-8 letters", "Lautst\xc3\xa4rke", true},
                  {"255 bytes", std::string(255, 'A'), true},
                  {"256 bytes", std::string(256, 'A'), false},
                  {"CR in the middle", std::string("POW\rER"), false},
                  {"CR and a second command", std::string("X\rQRESTART"), false},
                  {"LF", std::string("POWER\n"), false},
                  {"NUL", std::string("POW\0ER", 6), false},
                  {"ESC",
                   std::string("POW\x1b"
                               "ER"),
                   false},
                  {"DEL",
                   std::string("POW\x7f"
                               "ER"),
                   false},
                  {"tab", std::string("POW\tER"), false},
                  {"blank", "TWO WORDS", false},
                  {"C1 control in UTF-8",
                   "POW\xc2\x85"
                   "ER",
                   false},
                  {"no-break space",
                   "POW\xc2\xa0"
                   "ER",
                   false},
                  {"invalid UTF-8",
                   "POW\xc3"
                   "ER",
                   false},
                  {"overlong CR",
                   "POW\xc0\x8d"
                   "ER",
                   false},
                  {"surrogate",
                   "POW\xed\xa0\x80"
                   "ER",
                   false},
                  {"empty", "", false}},
                 check_code_name);
}

TEST(WebChecks, ProntoText) {
    // The accepted text is normalised into value. Blanks before and after are dropped and each run
    // of blanks between words becomes one. The case of hex letters is kept, so "00ab" stays lower
    // case.
    EXPECT_EQ(check_pronto("  0000  006D 0000 0005 0156 00ab 0015 0040 0015 0015 0015 0040 0015 "
                           "0015 0015 0E4E ")
                  .value,
              "0000 006D 0000 0005 0156 00ab 0015 0040 0015 0015 0015 0040 0015 0015 0015 0E4E");
    // PRONTO.substr(5) drops the first word and its blank, so "000 " + substr(5) changes only the
    // first word. Refused: separators other than a blank, anything after the last word, words not
    // exactly four hex digits, too few words, a first word other than 0000, the case labelled
    // carrier word too small, and counts that need more words than are given.
    expect_cases({{"code", PRONTO, true},
                  {"CR between words", "0000\r" + PRONTO.substr(5), false},
                  {"LF between words", "0000\n" + PRONTO.substr(5), false},
                  {"tab between words", "0000\t" + PRONTO.substr(5), false},
                  {"NUL at the end", PRONTO + std::string(1, '\0'), false},
                  {"CR and a second command", PRONTO + "\rQRESTART", false},
                  {"three-digit word", "000 " + PRONTO.substr(5), false},
                  {"0x prefix", "0x00 " + PRONTO.substr(5), false},
                  {"not hex", "000G " + PRONTO.substr(5), false},
                  {"too few words", "0000 006D 0000 0005 0156 00AB", false},
                  {"not format 0000", "0100" + PRONTO.substr(4), false},
                  {"carrier word too small", "0000 000A" + PRONTO.substr(9), false},
                  {"sequences too short",
                   "0000 006D 0002 0002 0156 00AB 0015 0040 0015 0015 0015 0040", false},
                  {"empty", "", false}},
                 check_pronto);
}

TEST(WebChecks, CommandsAreBuiltFromCheckedValuesOnly) {
    // The expected texts show the layout. QSIRCODE is followed directly by the number; ID= appears
    // only when a device is given; R= always comes last among the fields. The name and pronto
    // commands put their value after R=, so a name can end the line.
    EXPECT_EQ(build_code_command("005", "", "1").value, "QSIRCODE005 R=01");
    EXPECT_EQ(build_code_command("005", "0A1B2C3D", "3").value, "QSIRCODE005 ID=0A1B2C3D R=03");
    EXPECT_EQ(build_name_command("X", "", "1").value, "QSIRNCODE R=01 X");
    EXPECT_EQ(build_name_command("VOLUP", "0a1b2c3d", "2").value,
              "QSIRNCODE ID=0a1b2c3d R=02 VOLUP");
    EXPECT_EQ(build_pronto_command(PRONTO, "1b2c3d4e", "4").value,
              "QSIRPULSE ID=1b2c3d4e R=04 " + PRONTO);
    // Any control byte in any field fails the whole command.
    for (int b = 0; b < 0x20; ++b) {
        // Each of the 32 bytes 0x00 to 0x1f is put into each field in turn, and every such command
        // must be refused.
        const std::string c(1, static_cast<char>(b));
        EXPECT_FALSE(build_code_command("00" + c, "", "1").ok()) << b;
        EXPECT_FALSE(build_code_command("005", "0a1b2c3" + c, "1").ok()) << b;
        EXPECT_FALSE(build_name_command("PO" + c + "WER", "", "1").ok()) << b;
        // Here the repeat field is the control byte alone, with no digit.
        EXPECT_FALSE(build_name_command("POWER", "", c).ok()) << b;
        EXPECT_FALSE(build_pronto_command(PRONTO + c, "", "1").ok()) << b;
    }
    // The longest code that still fits a daemon line, and one word more.
    std::string longest = PRONTO;
    // Grows the code one word at a time, five bytes per " 0015", while the command with one more
    // word still fits MAX_NATIVE_LINE. On exit, longest gives a command of at most MAX_NATIVE_LINE
    // bytes, and one more word crosses the limit.
    while (("QSIRPULSE ID=0a1b2c3d R=01 " + longest + " 0015").size() <= MAX_NATIVE_LINE) {
        longest += " 0015";
    }
    EXPECT_TRUE(build_pronto_command(longest, "0a1b2c3d", "1").ok());
    const Checked too_long = build_pronto_command(longest + " 0015", "0a1b2c3d", "1");
    EXPECT_FALSE(too_long.ok());
    // The refusal for length must say so in its text, with the word "longer".
    EXPECT_NE(too_long.error.find("longer"), std::string::npos);
}

// ---- Replies --------------------------------------------------------------

TEST(WebReplies, StatusLinesAreReadAsTheDaemonReadsThem) {
    // Five lines give three entries, because "\n" and "" give none. The expected values show a
    // version of at most six non-blank bytes and an id taken from the non-blank bytes after it.
    // "ABCDEFGH IJKLMNOP" gives "ABCDEF" and "GH", and the rest is ignored; "2.0" has no id.
    const auto t = parse_status_lines({"1.05 0a1b2c3d", "\n", "", "ABCDEFGH IJKLMNOP", "2.0"});
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].version, "1.05");
    EXPECT_EQ(t[0].id, "0a1b2c3d");
    EXPECT_EQ(t[1].version, "ABCDEF");
    EXPECT_EQ(t[1].id, "GH");
    EXPECT_EQ(t[2].version, "2.0");
    EXPECT_EQ(t[2].id, "");
}

TEST(WebReplies, CaptureLinesAndCloudFlag) {
    // A capture is QSIRPULSE with digits joined directly to it. The bare keyword and the command
    // form with blank-separated fields are not captures.
    EXPECT_TRUE(is_capture_line("QSIRPULSE000 0000 006d 0001 0000 00f3 0079 "));
    EXPECT_FALSE(is_capture_line("QSIRPULSE"));
    EXPECT_FALSE(is_capture_line("QSIRPULSE ID=0a1b2c3d R=01 0000"));
    // capture_pronto drops the "QSIRPULSE000 " prefix and the trailing blank, leaving only the
    // words.
    EXPECT_EQ(capture_pronto("QSIRPULSE000 0000 006d 0001 0000 00f3 0079 "),
              "0000 006d 0001 0000 00f3 0079");
    // The expected values come from the second number: "1 1" gives 1 and "1 0" gives 0. A reply
    // with no numbers, such as "OK", gives -1.
    EXPECT_EQ(parse_statzk("1 1"), 1);
    EXPECT_EQ(parse_statzk("1 0"), 0);
    EXPECT_EQ(parse_statzk("OK"), -1);
}

// ---- Definitions files ------------------------------------------------------

TEST(WebDefs, NamesAreReadFromEveryChildOfTheRoot) {
    ScratchTree tree;
    // The root and child element names do not matter, name and number may come in either order,
    // comments are skipped, &amp; is decoded, and blanks around a number are allowed. A child
    // lacking either a name or a number is dropped. Seven children therefore give four entries.
    tree.write_file("data/srcdefs.xml",
                    "<?xml version=\"1.0\"?>\n<anything>\n"
                    "  <def><name>POWER</name><number>5</number></def>\n"
                    "  <!-- a comment -->\n"
                    "  <x><number> 7 </number><name>VOL&amp;UP</name></x>\n"
                    "  <def><name>TWO WORDS</name><number>8</number></def>\n"
                    "  <def><name>ZERO</name><number>0</number></def>\n"
                    "  <def><name>NONUMBER</name></def>\n"
                    "  <def><number>9</number></def>\n"
                    "</anything>\n");
    bool ok = false;
    const auto names = read_code_names(SOURCE_DEFS_PATH, ok);
    EXPECT_TRUE(ok);
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0].name, "POWER");
    EXPECT_EQ(names[0].number, 5);
    EXPECT_TRUE(names[0].sendable);
    EXPECT_EQ(names[1].name, "VOL&UP");
    EXPECT_EQ(names[1].number, 7);
    // TWO WORDS and ZERO are still listed, but only as names that cannot be sent.
    EXPECT_FALSE(names[2].sendable);  // two words cannot be a name command
    EXPECT_FALSE(names[3].sendable);  // the daemon sends nothing for number 0

    // A truncated file gives an empty list and sets ok to false, although ok was true from the
    // read before. A missing file gives the same result.
    tree.write_file("data/sinkdefs.xml", "<sinks><def><name>MUTE</name>");
    EXPECT_TRUE(read_code_names(SINK_DEFS_PATH, ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(read_code_names("../../data/missing.xml", ok).empty());
    EXPECT_FALSE(ok);
}

// The console lists a name with the number the daemon's lookup gives it, and
// leaves out what the lookup passes over. Large numbers are where the two
// readers used to part: the console dropped anything over a million.
TEST(WebDefs, NumbersAndNamesAreReadAsTheDaemonReadsThem) {
    // CODE_NAME_MAX is the longest name the lookup accepts; one byte more makes getcode return -1
    // for the name.
    const std::string longest(CODE_NAME_MAX, 'L');
    const std::string too_long(CODE_NAME_MAX + 1, 'T');
    struct Case {
        std::string name;
        std::string number;
        int want;  // getcode's answer, -1 when it finds nothing
    };
    // The expected numbers show the reading rules. Leading blanks, a plus sign and leading zeros
    // are allowed; trailing letters end the number; no digits gives 0. A minus sign makes the
    // lookup fail. Values past INT_MAX stop at INT_MAX.
    const std::vector<Case> cases = {
        {"PLAIN", "12", 12},
        {"BLANKS", " \t12 ", 12},
        {"PLUS", "+13", 13},
        {"ZEROS", "0014", 14},
        {"TRAILING", "15abc", 15},
        {"NODIGITS", "abc", 0},
        {"EMPTY", "", 0},
        {"NEGATIVE", "-16", -1},
        {"MILLIONS", "2000000", 2000000},
        {"INTMAX", "2147483647", INT_MAX},
        {"BEYONDINT", "4294967313", INT_MAX},  // 2^32 + 17: saturates, never wraps
        {"HUGE", "99999999999999999999999", INT_MAX},
        {longest, "17", 17},
        {too_long, "18", -1},
    };
    // One file holds every case, one def per line, so a single read covers them all.
    std::string file = "<sources>\n";
    for (const Case &c : cases)
        file += "<def><name>" + c.name + "</name><number>" + c.number + "</number></def>\n";
    ScratchTree tree;
    tree.write_file("data/srcdefs.xml", file + "</sources>\n");
    tree.write_file("data/sinkdefs.xml", "<sinks/>\n");

    bool ok = false;
    const auto names = read_code_names(SOURCE_DEFS_PATH, ok);
    ASSERT_TRUE(ok);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.substr(0, 12) + " = \"" + c.number + "\"");
        // The daemon's lookup is asserted first. If it disagrees with want, the table is wrong,
        // and the console's listing is not compared against it.
        ASSERT_EQ(getcode(c.name.c_str()), c.want);
        const auto it = std::find_if(names.begin(), names.end(),
                                     [&](const CodeName &n) { return n.name == c.name; });
        if (c.want < 0) {
            // Listed or not, it must never be offered for sending.
            EXPECT_TRUE(it == names.end() || !it->sendable);
            continue;
        }
        ASSERT_NE(it, names.end());
        EXPECT_EQ(it->number, c.want);
        // Found numbers are always listed, but only 1 to 999 may be sent. PLAIN gives 12 and is
        // sendable; ZERO, NODIGITS and EMPTY give 0, and MILLIONS and INTMAX are above 999, so all
        // of these are listed without being sendable.
        EXPECT_EQ(it->sendable, c.want > 0 && c.want <= 999);
    }
    // The console writes no name the lookups would pass over.
    EXPECT_TRUE(check_code_name(longest).ok());
    EXPECT_FALSE(check_code_name(too_long).ok());
}

TEST(WebDefs, TransmitCodesAreListedAsTheDaemonFindsThem) {
    ScratchTree tree;
    // The expected table below marks a code with 991 bytes of data as listed but not sendable.
    const std::string long_data(991, 'A');
    // The file tests the merge rules. For a device id repeated in any case, the first code with a
    // given number wins and the later copies are shadowed. A code without a type or without data
    // is dropped. An entry without a devid is dropped. The later 0a1b2c3d entry still adds its
    // code 12 to the first device's list.
    tree.write_file(
        "data/txcodes.xml",
        "<?xml version=\"1.0\"?>\n<txcodes>\n"
        "  <!-- a comment -->\n"
        "  <device><devid>0A1B2C3D</devid>\n"
        "    <Codes><type>0</type><number>5</number><data>0000_006D_0001</data></Codes>\n"
        "    <Codes><number>6</number><type>2</type><data>wol://x</data></Codes>\n"
        "    <Codes><type>0</type><number>5</number><data>SHADOWED</data></Codes>\n"
        "    <Codes><number>7</number><data>NO TYPE</data></Codes>\n"
        "    <Codes><type>0</type><number>8</number></Codes>\n"
        "    <Codes><type>0</type><number>1000</number><data>BIG</data></Codes>\n"
        "    <Codes><type>0</type><number>9</number><data>" +
            long_data +
            "</data></Codes>\n"
            "  </device>\n"
            "  <device><Codes><type>0</type><number>1</number><data>NO ID</data></Codes>"
            "</device>\n"
            "  <device><devid>0a1b2c3d</devid>\n"
            "    <Codes><type>0</type><number>6</number><data>SHADOWED</data></Codes>\n"
            "    <Codes><type>3</type><number>12</number><data>A_B</data></Codes>\n"
            "  </device>\n"
            "  <device><devid>1B2C3D4E</devid></device>\n"
            "  <device><devid>2c3d4e5f</devid><Codes><type>0</type><number>1</number>"
            "<data>0000_006D_0002</data><type>2</type><number>2</number><data>wol://y</data>"
            "<number>3</number><type>0</type><data>LAST</data></Codes></device>\n"
            "  <device><Codes><type>0</type><number>4</number><data>AFTER</data></Codes>"
            "<devid>3D4E5F60</devid></device>\n"
            "</txcodes>\n");
    // The listing carries the read status, a digest equal to file_digest of the same file, and a
    // view of the devices.
    TxListing listing = tx_listing(TX_CODES_PATH);
    EXPECT_EQ(listing.status, CODEDB_READ_OK);
    EXPECT_EQ(listing.digest, file_digest(TX_CODES_PATH));
    // An entry without codes gives the page nothing to list.
    ASSERT_EQ(listing.view->devices.size(), 3u);
    const TxView &view = *listing.view;
    EXPECT_EQ(view.devices[0].id, "0A1B2C3D");
    struct Want {
        int number, type;
        std::string data;
        bool sendable;
    };
    const std::vector<std::vector<Want>> want = {
        {{5, 0, "0000_006D_0001", true},
         {6, 2, "wol://x", true},
         {1000, 0, "BIG", false},
         {9, 0, long_data, false},
         {12, 3, "A_B", true}},
        // Several codes in one Codes element, all of them seen.
        {{1, 0, "0000_006D_0002", true}, {2, 2, "wol://y", true}, {3, 0, "LAST", true}},
        // A devid after the code still finds it.
        {{4, 0, "AFTER", true}},
    };
    for (std::size_t d = 0; d < want.size(); ++d) {
        const TxViewDevice &dev = view.devices[d];
        ASSERT_EQ(dev.codes.size(), want[d].size()) << dev.id;
        for (std::size_t i = 0; i < want[d].size(); ++i) {
            const TxViewCode &c = dev.codes[i];
            EXPECT_EQ(c.number, want[d][i].number) << dev.id << " " << i;
            EXPECT_EQ(c.type, want[d][i].type) << dev.id << " " << i;
            // view.data(c) returns a code's data text, which the view stores apart from the code
            // entry.
            EXPECT_EQ(view.data(c), want[d][i].data) << dev.id << " " << i;
            EXPECT_EQ(tx_sendable(c), want[d][i].sendable) << dev.id << " " << i;
            // One reader: what is listed is what the daemon's lookup sends.
            if (!tx_sendable(c)) continue;
            char buf[CODEDB_DATA_MAX + 1];
            int type = -1;
            // gethexcode writes n bytes into buf and reports the code's type. A non-positive n is
            // taken as no data.
            const int n = gethexcode(dev.id.c_str(), c.number, &type, buf);
            std::string sent(buf, static_cast<std::size_t>(n > 0 ? n : 0));
            // For type 0 the lookup gives blanks where the file has underscores, so the blanks are
            // turned back before comparing. Type 3 "A_B" is compared as it stands.
            if (c.type == 0) std::replace(sent.begin(), sent.end(), ' ', '_');
            EXPECT_EQ(sent, view.data(c)) << dev.id << " " << c.number;
            EXPECT_EQ(type, c.type) << dev.id << " " << c.number;
        }
    }
    // A truncated file still yields a view, with no devices, and the status CODEDB_UNREADABLE.
    tree.write_file("data/txcodes.xml", "<txcodes><device>");
    listing = tx_listing(TX_CODES_PATH);
    EXPECT_TRUE(listing.view->devices.empty());
    EXPECT_EQ(listing.status, CODEDB_UNREADABLE);
}

// ---- The connection to the daemon -------------------------------------------

// A stand-in for the daemon's web door: a listener at ../../data/irweb_socket
// that records what it receives and answers each line through reply().
class FakeDaemon {
  public:
    // The default answers end each line with CR. QSTATZK gets its echo, OK and "1 0". Empty and
    // non-Q lines get nothing. Any QSIRPULSE command is echoed as the bare keyword, and any other
    // Q line is echoed whole, followed by OK.
    std::function<std::string(const std::string &)> reply = [](const std::string &line) {
        if (line == "QSTATZK") return std::string("QSTATZK\rOK\r1 0\r");
        if (line.empty() || line[0] != 'Q') return std::string();
        if (line.starts_with("QSIRPULSE")) return std::string("QSIRPULSE\rOK\r");
        return line + "\rOK\r";
    };

    // Listening starts in the constructor, so the socket is there before any DaemonLink in the
    // test tries to connect.
    FakeDaemon() { listen_now(); }
    ~FakeDaemon() { shut(); }

    // Any socket file left at the path is removed first, since binding an AF_UNIX socket to an
    // existing path fails. stop_ is cleared so that shut() followed by listen_now() starts a new
    // serving thread.
    void listen_now() {
        ::unlink(DEFAULT_SOCKET_PATH);
        lfd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // snprintf cuts the path to fit sun_path and always ends it with a NUL.
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", DEFAULT_SOCKET_PATH);
        if (::bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::listen(lfd_, 1) != 0) {
            ADD_FAILURE() << "cannot listen";
        }
        stop_ = false;
        thread_ = std::thread([this] { run(); });
    }

    // Closes the listener and the client, as a daemon that ends does.
    void shut() {
        // The thread is stopped and joined before the descriptors are closed, so run() never polls
        // or reads a closed descriptor. It notices stop_ within one 20 ms poll.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (cfd_ >= 0) ::close(cfd_);
        if (lfd_ >= 0) ::close(lfd_);
        cfd_ = lfd_ = -1;
        ::unlink(DEFAULT_SOCKET_PATH);
    }

    // Everything received on every connection, in order.
    std::string received() {
        std::lock_guard l(mu_);
        return got_;
    }
    // accepted_ is never reset, so this counts connections across every listen_now() of this
    // object.
    int connections() const { return accepted_; }
    bool silent = false;  // accept and read, but answer nothing

    // Sends bytes to the current client at once, outside any reply.
    void push(const std::string &bytes) {
        std::lock_guard l(mu_);
        // The lock keeps cfd_ from being swapped by an accept while the write runs. Without a
        // client nothing is written. The (void)! discards write's result without a warning.
        if (cfd_ >= 0) (void)!::write(cfd_, bytes.data(), bytes.size());
    }

  private:
    // The client descriptor joins the poll only while one is connected, so the count is 2 or 1.
    // The 20 ms timeout bounds how long shut() waits.
    void run() {
        std::string line;
        while (!stop_) {
            pollfd p[2] = {{lfd_, POLLIN, 0}, {cfd_, POLLIN, 0}};
            if (::poll(p, cfd_ >= 0 ? 2 : 1, 20) <= 0) continue;
            // A new connection takes precedence over reading, and the old client is closed first,
            // so at most one client is served.
            if (p[0].revents) {
                std::lock_guard l(mu_);
                if (cfd_ >= 0) ::close(cfd_);  // the daemon keeps one web client
                cfd_ = ::accept(lfd_, nullptr, nullptr);
                ++accepted_;
                continue;
            }
            if (cfd_ >= 0 && p[1].revents) {
                char buf[512];
                const ssize_t n = ::read(cfd_, buf, sizeof buf);
                // End of stream or a read error drops the client, and the loop goes back to
                // waiting for the next connection.
                if (n <= 0) {
                    std::lock_guard l(mu_);
                    ::close(cfd_);
                    cfd_ = -1;
                    continue;
                }
                {
                    std::lock_guard l(mu_);
                    got_.append(buf, static_cast<std::size_t>(n));
                }
                // Replies are written without the lock, so a reply may push()
                // a part of itself and take its time over the rest.
                for (ssize_t i = 0; i < n; ++i) {
                    // line lives outside the loop, so a command split across reads is still
                    // joined. Only CR ends a line; an LF is kept inside it.
                    if (buf[i] != '\r') {
                        line += buf[i];
                        continue;
                    }
                    // An empty line is passed to reply() too. The "\r" that a fresh link sends
                    // first reaches the default reply as "", which answers nothing.
                    const std::string out = silent ? std::string() : reply(line);
                    // The write uses the current cfd_ without the lock, so a reply may push()
                    // first and then block while it sleeps.
                    if (!out.empty()) (void)!::write(cfd_, out.data(), out.size());
                    line.clear();
                }
            }
        }
    }

    // lfd_ is the listener and cfd_ the one client, -1 when there is none. mu_ guards got_ and the
    // cfd_ swaps against push(). stop_ and accepted_ are atomic because the test thread and run()
    // both use them.
    int lfd_ = -1;
    int cfd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mu_;
    std::string got_;
    std::thread thread_;
};

// Waits of 300 ms keep failing cases short. A reconnect delay of zero lets a command reconnect at
// once. The 700 ms pause in the first link test is longer than one such wait.
LinkTimes quick_times() {
    LinkTimes t;
    t.probe_ms = 300;
    t.reply_ms = 300;
    t.reconnect_ms = 0;
    return t;
}

// A file that declares an entity is not read at all, as the daemon's lookups
// refuse it: expanding entities is how a small file is made to eat all memory.
TEST(WebDefs, FilesThatDeclareEntitiesAreNotRead) {
    ScratchTree tree;
    // Both the name reader and the transmit listing refuse the whole file once it declares an
    // entity, even one that would expand to a valid name or data.
    const std::string dtd =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY a \"POWER\">"
        "<!ENTITY b \"&a;&a;&a;&a;\">]>\n";
    tree.write_file("data/srcdefs.xml",
                    dtd + "<r><def><name>&b;</name><number>5</number></def></r>\n");
    tree.write_file("data/txcodes.xml",
                    dtd +
                        "<r><device><devid>0A1B2C3D</devid><Codes><type>3</type>"
                        "<number>5</number><data>&b;</data></Codes></device></r>\n");
    // ok starts true so the test shows the reader setting it to false.
    bool ok = true;
    EXPECT_TRUE(read_code_names(SOURCE_DEFS_PATH, ok).empty());
    EXPECT_FALSE(ok);
    const TxListing listing = tx_listing(TX_CODES_PATH);
    EXPECT_TRUE(listing.view->devices.empty());
    EXPECT_EQ(listing.status, CODEDB_UNREADABLE);
}

TEST(WebLink, RepliesAreReadPerCommandAndCapturesKeptAside) {
    ScratchTree tree;
    FakeDaemon daemon;
    const std::string cap1 = "QSIRPULSE000 0000 006d 0001 0000 00f3 0079 ";
    const std::string cap2 = "QSIRPULSE000 0000 006d 0001 0000 0004 8000 ";
    // A capture just before the reply and another one between two status
    // lines, as the daemon may write them; the second transceiver answers
    // with its own line end and after a pause longer than any single reply
    // wait, as a slow transceiver behind a silent one does.
    daemon.reply = [&](const std::string &line) -> std::string {
        if (line == "QSTATZK") return "QSTATZK\rOK\r1 1\r";
        if (line == "QSTATVER") {
            daemon.push(cap1 + "\rQSTATVER\rOK\rVELNA 1.1\r1.05 0a1b2c3d\r" + cap2 + "\r");
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            return "1.07 1b2c3d4e\n\r";
        }
        return {};
    };
    DaemonLink link(DEFAULT_SOCKET_PATH, quick_times());
    // The plan names QSTATVER and a QSTATZK to follow it; the assertions below show the QSTATZK
    // answer landing in then_lines.
    const Reply r = link.command("QSTATVER", ReplyPlan{"QSTATVER", 1, "QSTATZK", "QSTATZK", 1});
    ASSERT_EQ(r.result, LinkResult::ok);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines[0], "VELNA 1.1");
    const auto t = parse_status_lines({r.lines.begin() + 1, r.lines.end()});
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].id, "0a1b2c3d");
    EXPECT_EQ(t[1].id, "1b2c3d4e");
    ASSERT_EQ(r.then_lines.size(), 1u);
    EXPECT_EQ(parse_statzk(r.then_lines[0]), 1);
    EXPECT_EQ(link.cloud_flag(), 1);
    const CaptureState c = link.capture();
    // Both captures were counted and only the latest is kept: seq is 2 and the line is cap2.
    EXPECT_EQ(c.seq, 2u);
    EXPECT_EQ(c.line, cap2);
    // A fresh connection first ends any unfinished line, then probes.
    EXPECT_EQ(daemon.received(), "\rQSTATZK\rQSTATVER\rQSTATZK\r");
}

TEST(WebLink, CaptureArrivesWhileIdle) {
    ScratchTree tree;
    FakeDaemon daemon;
    DaemonLink link(DEFAULT_SOCKET_PATH, quick_times());
    // A capture is armed. The fake daemon then sends one unprompted, with no command waiting.
    ASSERT_EQ(link.arm_capture().result, LinkResult::ok);
    EXPECT_TRUE(link.capture().armed);
    daemon.push("QSIRPULSE000 0000 006d 0001 0000 00f3 0079 \r");
    // service() is called about every 10 ms, at most 50 times, until seq moves, so the idle link
    // reads the capture without a command.
    for (int i = 0; i < 50 && link.capture().seq == 0; ++i) {
        link.service();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const CaptureState c = link.capture();
    EXPECT_EQ(c.seq, 1u);
    // Receiving the capture ends the armed state, so one arm takes exactly one capture.
    EXPECT_FALSE(c.armed);
    EXPECT_EQ(capture_pronto(c.line), "0000 006d 0001 0000 00f3 0079");
}

TEST(WebLink, UnreachableSilentAndRestartedDaemon) {
    ScratchTree tree;
    DaemonLink link(DEFAULT_SOCKET_PATH, quick_times());
    // Nothing listens.
    EXPECT_EQ(link.command("QCAPNEXT", expect("QCAPNEXT")).result, LinkResult::unreachable);
    EXPECT_EQ(link.state(), LinkState::down);

    // A daemon that queues the connection but serves nothing (its start-up pause).
    {
        FakeDaemon daemon;
        daemon.silent = true;
        // The silent daemon accepts the connection and reads, but answers nothing. The probe goes
        // unanswered, so the command is held back and fails as not_responding, with the link left
        // probing.
        EXPECT_EQ(link.command("QCAPNEXT", expect("QCAPNEXT")).result, LinkResult::not_responding);
        EXPECT_EQ(link.state(), LinkState::probing);
        // The command was held back: only the probe went out.
        EXPECT_EQ(daemon.received(), "\rQSTATZK\r");
    }

    // The daemon ends; the link notices, and a new daemon is found by the next command.
    link.service();
    // Leaving the block destroyed the daemon and closed the client, and service() alone brings the
    // link back to down.
    EXPECT_EQ(link.state(), LinkState::down);
    FakeDaemon again;
    const Reply r = link.command("QCAPNEXT", expect("QCAPNEXT"));
    EXPECT_EQ(r.result, LinkResult::ok);
    EXPECT_EQ(link.state(), LinkState::ready);
    // The link reconnects only when a command comes. It then sends the line end and the probe
    // before the command, and ends ready.
    EXPECT_EQ(again.received(), "\rQSTATZK\rQCAPNEXT\r");

    // A daemon that dies between two commands: the command reconnects once.
    again.shut();
    again.listen_now();
    // shut() and listen_now() restart the same daemon object between commands. The command must
    // reconnect by itself, and the second accept shows that it did.
    EXPECT_EQ(link.command("QCAPNEXT", expect("QCAPNEXT")).result, LinkResult::ok);
    EXPECT_EQ(again.connections(), 2);
}

TEST(WebLink, LateRepliesDoNotAnswerTheNextCommand) {
    ScratchTree tree;
    FakeDaemon daemon;
    // slow is atomic because the daemon thread reads it inside reply() while the test thread
    // changes it.
    std::atomic<bool> slow{true};
    daemon.reply = [&](const std::string &line) -> std::string {
        if (line == "QSTATZK") return slow ? std::string() : "QSTATZK\rOK\r1 0\r";
        return line + "\rOK\r";
    };
    LinkTimes times = quick_times();
    DaemonLink link(DEFAULT_SOCKET_PATH, times);
    slow = false;
    ASSERT_EQ(link.command("QCAPNEXT", expect("QCAPNEXT")).result, LinkResult::ok);
    // QSTATZK goes unanswered; its late reply must not be taken for the
    // reply to the next status query.
    slow = true;
    // This status query goes unanswered and fails. Its reply is then pushed late, carrying the
    // flag 1.
    EXPECT_EQ(link.command("QSTATZK", expect("QSTATZK", 1)).result, LinkResult::not_responding);
    daemon.push("QSTATZK\rOK\r1 1\r");
    slow = false;
    daemon.reply = [&](const std::string &line) -> std::string {
        return line == "QSTATZK" ? "QSTATZK\rOK\r1 0\r" : line + "\rOK\r";
    };
    // The pause lets the stale "1 1" reach the link before the next query. The link must then drop
    // it, and answer with the new "1 0".
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Reply r = link.command("QSTATZK", expect("QSTATZK", 1));
    ASSERT_EQ(r.result, LinkResult::ok);
    EXPECT_EQ(r.lines.at(0), "1 0");
}

// ---- Who may talk to the console ------------------------------------------

TEST(WebGuard, HostHeaderNamesTheGatewayOrIsRefused) {
    // The machine's addresses, as the lookup of its interfaces would give them.
    const HostPolicy hosts(
        {"localhost", "board", "board.local", "gw.example.net"},
        [](const std::string &ip) { return ip == "192.168.1.20" || ip == "::1"; });
    // allowed is whether this Host header names the gateway itself.
    struct Case {
        std::string host;
        bool allowed;
    };
    // Names match without regard to case, one trailing dot is allowed, and a port must be 1 to
    // 65535. An address counts only if the lookup passed to HostPolicy calls it the machine's own.
    // IPv6 needs brackets and no zone. Names that merely contain a gateway name are refused, and
    // so are addresses in other notations.
    const std::vector<Case> cases = {
        {"localhost", true},
        {"localhost:8080", true},
        {"LOCALHOST.", true},
        {"board", true},
        {"board.local:80", true},
        {"Gw.Example.Net", true},
        {"192.168.1.20", true},
        {"192.168.1.20:8080", true},
        {"[::1]", true},
        {"[::1]:8080", true},
        // Rebinding names, and names that only look like the gateway's.
        {"rebind.attacker.example", false},
        {"board.attacker.example", false},
        {"localhost.attacker.example", false},
        {"boardx", false},
        // Addresses that are not this machine's, or not written plainly.
        {"192.168.1.21", false},
        {"3232235796", false},
        {"0xc0a80114", false},
        {"[::2]", false},
        {"[fe80::1%eth0]", false},
        {"::1", false},
        // Not a host at all.
        {"", false},
        {"localhost:", false},
        {"localhost:0", false},
        {"localhost:65536", false},
        {"localhost:80x", false},
        {"local host", false},
        {"localhost\r\nX: y", false},
        {"[::1", false},
        {"[::1]x", false},
        {"-board", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(hosts.allows(c.host), c.allowed) << hex(c.host);
    }
}

// Commas and blanks both separate entries. Names are lower-cased and brackets are dropped from
// IPv6. Each refusal must name the VELNA_WEB_HOSTS setting in its error.
TEST(WebGuard, HostListSetting) {
    std::vector<std::string> names;
    std::string error;
    ASSERT_TRUE(
        parse_host_list("gw.example.net, Panel.Local,10.0.0.7 [fd00::1] fd00::2", names, error))
        << error;
    EXPECT_EQ(names, (std::vector<std::string>{"gw.example.net", "panel.local", "10.0.0.7",
                                               "fd00::1", "fd00::2"}));
    for (const char *bad : {"", " , ", "gw.example.net,bad_name", "host:8080", "a..b", "*"}) {
        EXPECT_FALSE(parse_host_list(bad, names, error)) << bad;
        EXPECT_NE(error.find("VELNA_WEB_HOSTS"), std::string::npos) << bad;
    }
    // The machine's own names are there without a setting.
    const std::vector<std::string> defaults = default_host_names();
    EXPECT_EQ(defaults.front(), "localhost");
    // Loopback is an address of every machine; an address followed by a NUL
    // is not that address.
    EXPECT_TRUE(is_own_address("127.0.0.1"));
    const HostPolicy own_only({}, is_own_address);
    EXPECT_TRUE(own_only.allows("127.0.0.1:8080"));
    // The explicit lengths keep the bytes after the embedded NUL in the string. A check that
    // stopped at the NUL would see only a loopback address and let it pass.
    EXPECT_FALSE(own_only.allows(std::string("127.0.0.1\0.attacker.example", 27)));
    EXPECT_FALSE(own_only.allows(std::string("[::1\0x]:80", 11)));
    EXPECT_FALSE(is_own_address("192.0.2.1"));
    EXPECT_FALSE(is_own_address("not an address"));
}

TEST(WebGuard, RequestsFromOtherSites) {
    struct Case {
        const char *origin;
        const char *fetch_site;
        const char *host;
        bool cross;
    };
    // cross marks requests from another site. No Origin together with Sec-Fetch-Site empty or
    // "none" is allowed. An Origin must match the Host in scheme http, host and port, without
    // regard to case; port 80 matches no port. "null", an empty host, https, a cross-site fetch
    // and a same-site fetch are all refused, even alongside a matching Origin.
    const std::vector<Case> cases = {
        {"", "", "192.168.1.20", false},  // a tool, not a browser
        {"http://192.168.1.20", "same-origin", "192.168.1.20", false},
        {"http://192.168.1.20:8080", "", "192.168.1.20:8080", false},
        {"http://board.local", "", "board.local:80", false},
        {"HTTP://Board.Local", "", "board.local", false},
        {"", "none", "board", false},  // typed into the address bar
        {"http://evil.example", "", "192.168.1.20", true},
        {"http://192.168.1.20:8081", "", "192.168.1.20:8080", true},
        {"https://192.168.1.20", "", "192.168.1.20", true},
        {"null", "", "192.168.1.20", true},
        {"http://", "", "192.168.1.20", true},
        {"", "cross-site", "192.168.1.20", true},
        {"", "same-site", "192.168.1.20", true},
        {"http://192.168.1.20", "cross-site", "192.168.1.20", true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(is_cross_site(c.origin, c.fetch_site, c.host), c.cross)
            << c.origin << " / " << c.fetch_site << " / " << c.host;
    }
}

TEST(WebGuard, JsonContentTypeIsExact) {
    // The media type must be exactly application/json, in any case, with blanks allowed around it
    // and parameters after a semicolon. Similar names, longer types and json appearing only after
    // another type all fail.
    for (const char *good : {"application/json", "application/json; charset=utf-8",
                             "Application/JSON", " application/json ;charset=UTF-8"}) {
        EXPECT_TRUE(is_json_type(good)) << good;
    }
    for (const char *bad :
         {"", "application/jsonx", "application/json-patch+json", "text/plain",
          "application/x-www-form-urlencoded", "application/js", "text/plain; application/json"}) {
        EXPECT_FALSE(is_json_type(bad)) << bad;
    }
}

// ---- The HTTP API -------------------------------------------------------------

TEST(WebApi, BadValuesAre400AndNeverReachTheDaemon) {
    ScratchTree tree;
    // Code 5 of 0A1B2C3D, named POWER; GHOST names a number no transceiver holds.
    tree.write_file("data/txcodes.xml",
                    "<txcodes><device><devid>0A1B2C3D</devid><Codes><type>0</type>"
                    "<number>5</number><data>" +
                        PRONTO + "</data></Codes></device></txcodes>\n");
    tree.write_file("data/srcdefs.xml",
                    "<defs><def><name>POWER</name><number>5</number></def>"
                    "<def><name>GHOST</name><number>9</number></def></defs>\n");
    tree.write_file("data/sinkdefs.xml", "<defs/>\n");
    FakeDaemon daemon;
    DaemonLink link(DEFAULT_SOCKET_PATH, quick_times());
    ConsoleServer server;
    const HostPolicy hosts({"localhost"}, is_own_address);
    AuthSettings off;
    off.enabled = false;
    Gate gate(off);
    // With sign-in turned off, every request reaches the handlers, and only the checks on values
    // and hosts are tested.
    install_console(server, link, {SOURCE_DEFS_PATH, SINK_DEFS_PATH}, hosts, gate);
    // Port 0 asks the system for a free port, and bind_port returns the one it chose.
    const int port = server.bind_port("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.serve(); });
    while (!server.serving()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    httplib::Client client("127.0.0.1", port);

    struct Case {
        const char *what;
        std::string body;
        int status;
        std::string sent;  // what the daemon must receive for it
    };
    // sent is the exact daemon traffic for each case. When no device is given the ID field is
    // omitted, and R=01 is the default repeat. Every 404 and 400 case must send nothing, because
    // the values are checked and looked up before the link is used.
    const std::vector<Case> cases = {
        {"name", R"({"kind":"name","value":"POWER","device":"0a1b2c3d","repeat":2})", 200,
         "QSIRNCODE ID=0a1b2c3d R=02 POWER\r"},
        {"number", R"({"kind":"number","value":"005"})", 200, "QSIRCODE005 R=01\r"},
        {"pronto", R"({"kind":"pronto","value":")" + PRONTO + R"("})", 200,
         "QSIRPULSE R=01 " + PRONTO + "\r"},
        // The daemon would acknowledge these and send nothing.
        {"missing number", R"({"kind":"number","value":"404","device":"0A1B2C3D"})", 404, ""},
        {"number of another transceiver", R"({"kind":"number","value":"005","device":"1b2c3d4e"})",
         404, ""},
        {"name of a missing number", R"({"kind":"name","value":"ghost","device":"0a1b2c3d"})", 404,
         ""},
        {"unknown name", R"({"kind":"name","value":"NOPE"})", 404, ""},
        {"name with CR", R"({"kind":"name","value":"POW\rER"})", 400, ""},
        {"name with CR and a command", R"({"kind":"name","value":"X\rQRESTART"})", 400, ""},
        {"name with NUL", R"({"kind":"name","value":"POW\u0000ER"})", 400, ""},
        {"device with LF", R"({"kind":"number","value":"005","device":"0a1b2c3\n"})", 400, ""},
        {"repeat 5", R"({"kind":"number","value":"005","repeat":5})", 400, ""},
        {"repeat with CR", R"({"kind":"number","value":"005","repeat":"1\r"})", 400, ""},
        {"number not text", R"({"kind":"number","value":5})", 400, ""},
        {"unknown kind", R"({"kind":"raw","value":"QRESTART"})", 400, ""},
        {"not JSON", "kind=name&value=POWER", 400, ""},
    };
    for (const Case &c : cases) {
        const std::string before = daemon.received();
        const auto res = client.Post("/api/send", c.body, "application/json");
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
        std::string after = daemon.received().substr(before.size());
        // A case may open a new connection, which first sends "\rQSTATZK\r" (9 bytes). That prefix
        // is cut so only the command is compared.
        if (after.starts_with("\rQSTATZK\r")) after.erase(0, 9);
        EXPECT_EQ(after, c.sent) << c.what;
    }
    const auto missing = client.Post(
        "/api/send", R"({"kind":"number","value":"404","device":"0A1B2C3D"})", "application/json");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->body, R"({"error":"no code 404 on 0A1B2C3D"})");
    const auto unnamed =
        client.Post("/api/send", R"({"kind":"name","value":"NOPE"})", "application/json");
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->body, R"({"error":"no code named NOPE"})");
    // A form post from another site is refused before anything is read.
    const auto form = client.Post("/api/restart", R"({"confirm":true})", "text/plain");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 415);
    EXPECT_EQ(daemon.received().find("QRESTART"), std::string::npos);

    server.stop_serving();
    serving.join();
}

// ---- Sign-in ------------------------------------------------------------------

TEST(WebCredentials, SessionCookieAndBearerTokenAreReadStrictly) {
    // This local hex hides the hex() helper inside this test. Cookies need exactly 64 lower-case
    // hex digits after velna_session, with blanks trimmed and other cookies skipped. The first of
    // two velna_session cookies wins.
    const std::string hex(64, 'a');
    const std::string token = "vt_" + hex;
    struct Case {
        std::string header;
        std::string want;
    };
    const std::vector<Case> cookies = {
        {"velna_session=" + hex, hex},
        {"a=1; velna_session=" + hex + "; b=2", hex},
        {" velna_session = " + hex + " ", hex},
        {"velna_session=" + hex + ";velna_session=" + std::string(64, 'b'), hex},  // the first
        {"xvelna_session=" + hex, ""},
        {"velna_session=" + std::string(63, 'a'), ""},
        {"velna_session=" + std::string(64, 'A'), ""},  // lower case only
        {"velna_session=\"" + hex + "\"", ""},
        {"velna_session=" + hex + "0", ""},
        {"velna_session", ""},
        {"", ""},
        {";;;", ""},
    };
    for (const Case &c : cookies) EXPECT_EQ(session_from_cookie(c.header), c.want) << c.header;
    // The scheme is matched without regard to case, and blanks or tabs may follow it. Only "vt_"
    // followed by the 64 digits is a token; a missing prefix, an extra byte, an extra word or
    // another scheme gives "".
    const std::vector<Case> auths = {
        {"Bearer " + token, token},
        {"bearer " + token, token},
        {"BEARER\t " + token + " ", token},
        {"Bearer " + hex, ""},  // without the token prefix
        {"Bearer " + token + "0", ""},
        {"Bearer " + token + " x", ""},
        {"Basic " + token, ""},
        {"Bearer" + token, ""},
        {"Bearer ", ""},
        {"Bearer", ""},
        {"", ""},
    };
    for (const Case &c : auths) EXPECT_EQ(token_from_authorization(c.header), c.want) << c.header;
    for (const char *good : {"x", "living room script", "a-b_c.d 1", "~!@#$%^&*()"}) {
        EXPECT_TRUE(valid_token_name(good)) << good;
    }
    // Names must not be empty and must not start or end with a blank. Tabs, newlines and the
    // multibyte sequence are refused, and so is a name of 41 bytes.
    for (const std::string &bad :
         {std::string(), std::string(" lead"), std::string("trail "), std::string("tab\there"),
          std::string("nl\n"), std::string("caf\xc3\xa9"), std::string(41, 'n')}) {
        EXPECT_FALSE(valid_token_name(bad)) << bad;
    }
}

TEST(WebSessions, EndAfterTwelveHoursIdleOrThirtyDaysInAll) {
    SessionStore store;
    // Fixed times are passed to every call, so the test moves the clock itself instead of waiting.
    const auto t0 = SteadyClock::time_point{} + std::chrono::hours(1000);
    std::string token;
    std::string csrf;
    store.open(t0, token, csrf);
    EXPECT_TRUE(is_secret_hex(token));
    EXPECT_TRUE(is_secret_hex(csrf));
    EXPECT_NE(token, csrf);
    std::string got;
    // use() returns the session's CSRF value through got. A use also restarts the idle time.
    EXPECT_TRUE(store.use(token, t0 + std::chrono::hours(11), got));
    EXPECT_EQ(got, csrf);
    // Used at 11 h, so alive at 22 h; then idle for 12 h.
    EXPECT_TRUE(store.use(token, t0 + std::chrono::hours(22), got));
    // The last use was at 22 h, so by 34 h the session has been idle 12 h. It ends, and the store
    // drops it, leaving a count of 0.
    EXPECT_FALSE(store.use(token, t0 + std::chrono::hours(34), got));
    EXPECT_EQ(store.count(), 0U);

    // Used every 6 hours, it still ends at 30 days.
    store.open(t0, token, csrf);
    auto t = t0;
    // The session is used every six hours while t stays below LIFETIME minus six hours, and every
    // one of those uses must succeed.
    for (; t < t0 + SessionStore::LIFETIME - std::chrono::hours(6); t += std::chrono::hours(6)) {
        ASSERT_TRUE(store.use(token, t, got));
    }
    EXPECT_FALSE(store.use(token, t0 + SessionStore::LIFETIME, got));

    // Ending one leaves the others; a token that never was finds nothing.
    std::string a, b, ca, cb;
    store.open(t0, a, ca);
    store.open(t0, b, cb);
    store.end(a);
    EXPECT_FALSE(store.use(a, t0, got));
    EXPECT_TRUE(store.use(b, t0, got));
    // A well-formed token that was never opened finds nothing, and a token that is not hex is
    // refused as well.
    EXPECT_FALSE(store.use(std::string(64, '0'), t0, got));
    EXPECT_FALSE(store.use("not hex", t0, got));
    store.end_all();
    EXPECT_FALSE(store.use(b, t0, got));

    // The oldest unused session makes way beyond the limit.
    std::string first, f_csrf;
    store.open(t0, first, f_csrf);
    // One session is opened first, then MAX_SESSIONS more at one-second steps. The count stays at
    // the limit, and the first session, the oldest and never used, is the one removed.
    for (std::size_t i = 0; i < SessionStore::MAX_SESSIONS; ++i) {
        store.open(t0 + std::chrono::seconds(1 + i), token, csrf);
    }
    EXPECT_EQ(store.count(), SessionStore::MAX_SESSIONS);
    EXPECT_FALSE(store.use(first, t0 + std::chrono::hours(1), got));
    EXPECT_TRUE(store.use(token, t0 + std::chrono::hours(1), got));
}

TEST(WebThrottle, FiveFreeFailuresThenADoublingDelayUpToFifteenMinutes) {
    using std::chrono::seconds;
    // Four failures cost nothing. From the fifth on the delay is 2^(n-5) seconds: 5 gives 1, 10
    // gives 32 and 14 gives 512. At 15 the delay would be 1024, which is above the 900 s cap.
    const std::vector<std::pair<int, long>> delays = {{1, 0},    {4, 0},     {5, 1},    {6, 2},
                                                      {7, 4},    {10, 32},   {14, 512}, {15, 900},
                                                      {40, 900}, {1000, 900}};
    for (const auto &[n, want] : delays) {
        EXPECT_EQ(Throttle::delay_after(n), seconds(want)) << n;
    }
    Throttle th;
    const auto t0 = SteadyClock::time_point{} + std::chrono::hours(1);
    long wait = 0;
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(th.failed("192.0.2.9", t0), i);
        EXPECT_TRUE(th.may_try("192.0.2.9", t0, wait));
    }
    // The fifth failure earns a 1 s delay, reported through wait. Another address is not affected.
    EXPECT_EQ(th.failed("192.0.2.9", t0), 5);
    EXPECT_FALSE(th.may_try("192.0.2.9", t0, wait));
    EXPECT_EQ(wait, 1);
    EXPECT_TRUE(th.may_try("192.0.2.10", t0, wait));
    EXPECT_TRUE(th.may_try("192.0.2.9", t0 + seconds(1), wait));
    EXPECT_EQ(th.failed("192.0.2.9", t0 + seconds(1)), 6);
    // The sixth failure at t0+1 s earns 2 s, which ends at t0+3 s, so at t0+2 s one second is
    // left.
    EXPECT_FALSE(th.may_try("192.0.2.9", t0 + seconds(2), wait));
    EXPECT_EQ(wait, 1);
    th.succeeded("192.0.2.9");
    EXPECT_TRUE(th.may_try("192.0.2.9", t0 + seconds(1), wait));

    // One IPv6 client's /64 is one address; the next /64 is another.
    for (int i = 0; i < 5; ++i) th.failed("2001:db8:1:2::" + std::to_string(i + 1), t0);
    EXPECT_FALSE(th.may_try("2001:db8:1:2:ffff::7", t0, wait));
    EXPECT_TRUE(th.may_try("2001:db8:1:3::1", t0, wait));
    // An IPv4-mapped IPv6 address shares the plain IPv4 key, so both forms count together.
    EXPECT_EQ(Throttle::key("::ffff:192.0.2.9"), "192.0.2.9");
}

TEST(WebThrottle, GuessesSentAtOnceAreEachCountedAsTheyStart) {
    using std::chrono::seconds;
    Throttle th;
    const auto t0 = SteadyClock::time_point{} + std::chrono::hours(1);
    long wait = 0;
    int failures = 0;
    // Eight guesses that arrive together, none answered yet: the free ones
    // pass, the rest meet the delay the first ones earned.
    int taken = 0;
    // guess() counts a failure as each guess starts. The first FREE_FAILURES pass, and the rest
    // meet the delay that those guesses already earned.
    for (int i = 0; i < 8; ++i) taken += th.guess("192.0.2.9", t0, wait, failures) ? 1 : 0;
    EXPECT_EQ(taken, Throttle::FREE_FAILURES);
    EXPECT_EQ(failures, Throttle::FREE_FAILURES);
    // Once at the longest delay, a burst when it ends gets one guess, not eight.
    for (int i = 0; i < 20; ++i) th.failed("192.0.2.9", t0);
    const auto later = t0 + Throttle::MAX_DELAY;
    taken = 0;
    // The 20 extra failures put the count at the cap. Once MAX_DELAY has passed, the first of
    // eight guesses passes, and it restarts the full 900 s for the other seven.
    for (int i = 0; i < 8; ++i) taken += th.guess("192.0.2.9", later, wait, failures) ? 1 : 0;
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(wait, 900);
    // The wait of a wrong guess runs from its answer, however long it took.
    th.wrong("192.0.2.9", later + seconds(3));
    // The wrong answer came at later+3 s, so the 900 s runs to later+903 s; at later+900 s three
    // seconds are left.
    EXPECT_FALSE(th.guess("192.0.2.9", later + seconds(900), wait, failures));
    EXPECT_EQ(wait, 3);
    // A right password forgets the guesses counted for it.
    th.succeeded("192.0.2.9");
    EXPECT_TRUE(th.guess("192.0.2.9", later, wait, failures));
    EXPECT_EQ(failures, 1);
}

TEST(WebPassword, VerifiesOnlyTheSetPasswordAndFollowsTheFile) {
    ScratchTree tree;
    const std::string path = tree.root + "/password";
    PasswordFile file(path);
    std::uint64_t g0 = 0;
    // state() also returns a generation number through its pointer. The number changes whenever
    // the file changes, and an unset password verifies nothing, not even "".
    EXPECT_EQ(file.state(&g0), PasswordFile::State::unset);
    EXPECT_FALSE(file.verify(""));
    // set() returns an empty string on success and an error text otherwise. A password that is too
    // short, or one with a newline, is refused.
    EXPECT_NE(file.set("short"), "");
    EXPECT_NE(file.set(std::string("eight\nchars")), "");
    EXPECT_EQ(file.set("the first one"), "");
    std::uint64_t g1 = 0;
    EXPECT_EQ(file.state(&g1), PasswordFile::State::set);
    EXPECT_NE(g1, g0);
    EXPECT_TRUE(file.verify("the first one"));
    EXPECT_FALSE(file.verify("the first on"));
    EXPECT_FALSE(file.verify("the first one "));
    // With true, set() succeeds only while no password exists, so a second call is refused.
    EXPECT_NE(file.set("another one", true), "") << "set only while unset";

    // Another process (velna_web passwd) replaces the file.
    PasswordFile shell(path);
    EXPECT_EQ(shell.set("from the shell"), "");
    std::uint64_t g2 = 0;
    // A second object replaces the file. The first object sees the new generation and checks
    // against the new password, so it reads the file again rather than keeping its own copy.
    file.state(&g2);
    EXPECT_NE(g2, g1);
    EXPECT_TRUE(file.verify("from the shell"));
    EXPECT_FALSE(file.verify("the first one"));

    // A file that is not a hash is never taken for "no password yet".
    tree.write_file("password", "plain text password\n");
    EXPECT_EQ(file.state(), PasswordFile::State::unreadable);
    EXPECT_FALSE(file.verify("plain text password"));
    tree.write_file("password", "\n");
    EXPECT_EQ(file.state(), PasswordFile::State::unset);
}

TEST(WebTokens, MadeShownOnceKeptHashedAndRevoked) {
    ScratchTree tree;
    const std::string path = tree.root + "/tokens";
    TokenStore store(path);
    TokenStore::Entry e;
    std::string error;
    // An empty secret is how create() reports a refused name.
    EXPECT_EQ(store.create("bad\nname", e, error), "");
    const std::string secret = store.create("script one", e, error);
    // The secret has the form "vt_" followed by 64 hex digits, which token_from_authorization
    // accepts.
    ASSERT_EQ(token_from_authorization("Bearer " + secret), secret) << error;
    std::string name;
    EXPECT_TRUE(store.check(secret, name));
    EXPECT_EQ(name, "script one");
    std::string text;
    {
        FILE *f = fopen(path.c_str(), "r");
        ASSERT_NE(f, nullptr);
        // Up to 511 bytes are read, and the last byte stays NUL.
        char buf[512] = {};
        text.assign(buf, fread(buf, 1, sizeof buf - 1, f));
        fclose(f);
    }
    // The file must hold the token's hash but not the hex part of the secret, which is the secret
    // without its "vt_".
    EXPECT_EQ(text.find(secret.substr(3)), std::string::npos);
    EXPECT_NE(text.find(e.hash), std::string::npos);

    // Read back by another store, as after a restart.
    TokenStore again(path);
    ASSERT_EQ(again.list().size(), 1U);
    EXPECT_TRUE(again.check(secret, name));
    EXPECT_FALSE(again.check("vt_" + std::string(64, '0'), name));
    // An id that was never issued cannot be revoked; the issued id can.
    EXPECT_FALSE(again.revoke("0000000000000000", error));
    EXPECT_TRUE(again.revoke(e.id, error)) << error;
    // The first store sees the revocation made through the other object, so it reads the file
    // again.
    EXPECT_FALSE(store.check(secret, name)) << "the first store reads the file again";
    EXPECT_TRUE(store.list().empty());

    // The store is empty again after the revocation, so exactly MAX_TOKENS creations fit and the
    // next one is refused.
    for (std::size_t i = 0; i < TokenStore::MAX_TOKENS; ++i) {
        ASSERT_NE(store.create("t" + std::to_string(i), e, error), "") << error;
    }
    EXPECT_EQ(store.create("one too many", e, error), "");
}

}  // namespace

// What follows a request on its connection is the next request only when
// the request was answered in full: after a refusal, or after a reply to a
// request whose body nobody read, the connection ends.
TEST(WebServe, NothingAfterARefusalOrAnUnreadBodyIsServed) {
    ConsoleServer server;
    std::atomic<int> ran{0};
    // This handler takes a content reader but never reads the body.
    server.Post("/ignores-body", [](const httplib::Request &, httplib::Response &res,
                                    const httplib::ContentReader &) { res.status = 204; });
    server.Post("/refuses", [](const httplib::Request &, httplib::Response &res,
                               const httplib::ContentReader &) { res.status = 418; });
    server.Get("/next", [&ran](const httplib::Request &, httplib::Response &res) {
        ++ran;
        res.set_content("ran", "text/plain");
    });
    const int port = server.bind_port("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.serve(); });
    while (!server.serving()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Each case hides this GET either in the body or right after the request. If the server ever
    // ran it, ran would rise and a second status line would appear.
    const std::string next = "GET /next HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // The Content-Length counts exactly the inner bytes, so the whole of next is body.
    auto body_of = [&](const std::string &inner) {
        return "Content-Length: " + std::to_string(inner.size()) + "\r\n\r\n" + inner;
    };
    struct Case {
        const char *what;
        std::string request;  // with `next` in its body, or after it
        int status;
    };
    const std::vector<Case> cases = {
        {"request line over 8 KiB",
         "POST /x?" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: localhost\r\n" + body_of(next),
         414},
        {"header line over 8 KiB",
         "POST /x HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + std::string(9000, 'a') + "\r\n" +
             body_of(next),
         400},
        {"no such path", "POST /none HTTP/1.1\r\nHost: localhost\r\n" + body_of(next), 404},
        {"a handler's refusal", "POST /refuses HTTP/1.1\r\nHost: localhost\r\n" + body_of(next),
         418},
        {"body left unread", "POST /ignores-body HTTP/1.1\r\nHost: localhost\r\n" + body_of(next),
         204},
        {"refused, then a request of its own",
         "POST /refuses HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n" + next, 418},
    };
    for (const Case &c : cases) {
        // A raw socket sends the bytes exactly as written, the request that follows included, and
        // reads everything the server returns.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << c.what;
        // MSG_NOSIGNAL keeps send from raising SIGPIPE if the server has already closed.
        ASSERT_EQ(::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.request.size()))
            << c.what;
        // Everything the server writes until it closes (it lingers 1 s).
        std::string got;
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // Reading ends at close, at an error, or after 3 s without data, which is longer than
            // the server's 1 s linger.
            if (::poll(&p, 1, 3000) <= 0) break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.status))) << c.what << got;
        // A second "HTTP/1.1" anywhere after the first byte would mean a second response, so one
        // connection must carry exactly one reply.
        EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << c.what << ": " << got;
    }
    // No case may reach the /next handler, however the GET was placed.
    EXPECT_EQ(ran, 0);
    server.stop_serving();
    serving.join();
}

#else

TEST(Web, NotBuilt) {
    // Without VELNA_WEB_BUILT, this skipped test is the only one, and the file still builds.
    GTEST_SKIP() << "cpp-httplib was not found; the web console is not built";
}

#endif
