// Lookups in the XML code databases, run on files in a scratch runtime tree.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codes/codedb.h"
#include "test_util.h"

namespace {

// Fixture for the lookup tests: each test gets its own tree and log capture, put writes one
// database file into the tree's data folder, and error_lines counts captured lines that begin with
// "error: ". The lookups read the files on each call, so a put between two lookups changes what
// the second one sees.
class CodeDb : public ::testing::Test {
  protected:
    // Root of the files the lookups read; tests write through put or tree.write_file and also
    // build paths from tree.root.
    ScratchTree tree;
    // Collects the log lines of the test; read through log.contains and LogCapture::lines(), which
    // tests clear so that one lookup's errors can be counted alone.
    LogCapture log;

    void put(const char *name, const std::string &xml) const {
        tree.write_file(std::string("data/") + name, xml);
    }
    static int error_lines() {
        int n = 0;
        // rfind with position 0 can only match at the start, so this is a prefix test; each
        // matching line adds 1, and lines with "error: " elsewhere are not counted.
        for (const auto &l : LogCapture::lines()) n += l.rfind("error: ", 0) == 0;
        return n;
    }
};

// Everything one gethexcode call gives back: its return value, the type it writes through its
// pointer, and the text left in the caller's buffer.
struct TxResult {
    int len;
    int type;
    std::string text;
};

// Looks a code up with a guard zone behind the caller's buffer.
TxResult tx_lookup(const char *devid, int num) {
    // CODEDB_DATA_MAX + 1 bytes belong to the caller, room for the data and its terminator; the 64
    // bytes after them are the guard, all 'Z' before the call.
    char buf[CODEDB_DATA_MAX + 1 + 64];
    memset(buf, 'Z', sizeof buf);
    TxResult r{};
    // Preset to a type no row expects, so the rows show that gethexcode writes the type even when
    // nothing is found: every not-found row expects 0, not -99.
    r.type = -99;
    r.len = gethexcode(devid, num, &r.type, buf);
    // Starts right after the caller's part, so filling all CODEDB_DATA_MAX + 1 bytes is allowed
    // and only the guard is checked.
    for (size_t i = CODEDB_DATA_MAX + 1; i < sizeof buf; ++i)
        if (buf[i] != 'Z') ADD_FAILURE() << "written beyond the buffer at " << i;
    // strnlen stops at CODEDB_DATA_MAX + 1, so an unterminated result gives at most the caller's
    // bytes and never reads into the guard.
    r.text = std::string(buf, strnlen(buf, CODEDB_DATA_MAX + 1));
    return r;
}

// Builds one Codes element; the number goes in as text so tests can store values that are not
// numbers.
std::string codes(int type, const std::string &num, const std::string &data) {
    return "<Codes><type>" + std::to_string(type) + "</type><number>" + num + "</number><data>" +
           data + "</data></Codes>";
}

// The wrapper elements vary (device, entry, x) and loose text sits between entries, so the rows
// show that the lookup goes by devid and Codes elements wherever they sit; the third entry puts
// its devid after its Codes, and the fourth spells the element DEVID.
const char *const TX_DB =
    "<?xml version=\"1.0\"?>\n<whatever>\n  <!-- entries -->\n"
    "  <device><devid>0A1B2C3D</devid>"
    "<Codes><type>0</type><number>5</number><data>0000_006D_0000_0022</data></Codes>"
    "<Codes><type>2</type><number>7</number><data>http://host/a_b</data></Codes></device>\n"
    "  text between entries\n"
    "  <entry><devid>1B2C3D4E</devid>"
    "<Codes><type>0</type><number>5</number><data>0000_006D_0001_0022</data></Codes></entry>\n"
    "  <x><Codes><type>3</type><number>5</number><data>RAW_TEXT</data></Codes>"
    "<devid>2C3D4E5F</devid></x>\n"
    "  <x><DEVID>3D4E5F60</DEVID>"
    "<Codes><type>0</type><number>5</number><data>0000_006D_0003_0022</data></Codes></x>\n"
    "</whatever>\n";

TEST_F(CodeDb, TransmitLookup) {
    put("txcodes.xml", TX_DB);
    // Each row: device id and number asked for, then the expected return value, type and text; a
    // not-found row expects 0, type 0 and an empty buffer. For example, "0000_006D_0001_0022" has
    // 19 characters and comes back as "0000 006D 0001 0022", still 19, because type 0 data gets
    // blanks in place of underscores.
    const struct {
        const char *devid;
        int num;
        int len, type;
        const char *text;
    } cases[] = {
        {"1B2C3D4E", 5, 19, 0, "0000 006D 0001 0022"},
        {"0A1B2C3D", 5, 19, 0, "0000 006D 0000 0022"},
        {"", 5, 19, 0, "0000 006D 0000 0022"},  // first entry with a devid
        {"0a1b2c3d", 5, 19, 0, "0000 006D 0000 0022"},
        {"0A1B2C3D", 7, 15, 2, "http://host/a_b"},  // only type 0 gets its blanks back
        {"2C3D4E5F", 5, 8, 3, "RAW_TEXT"},          // devid after the Codes element
        {"FFFFFFFF", 5, 0, 0, ""},
        {"0A1B2C3D", 6, 0, 0, ""},
        {"3D4E5F60", 5, 0, 0, ""},  // element names are case-sensitive
    };
    for (const auto &c : cases) {
        // Labels each failure with the row's device id and number, since all rows share one loop.
        SCOPED_TRACE(std::string(c.devid) + " " + std::to_string(c.num));
        TxResult r = tx_lookup(c.devid, c.num);
        EXPECT_EQ(r.len, c.len);
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.text, c.text);
    }
    // Not-found rows, such as the unknown device and the unknown number, are plain misses and log
    // no error line.
    EXPECT_EQ(error_lines(), 0);

    // No cache: an edited file is used by the next lookup.
    put("txcodes.xml", "<c><d><devid>0A1B2C3D</devid>" + codes(1, "5", "NEW") + "</d></c>");
    // The new entry is type 1, so its data comes back exactly as stored.
    EXPECT_EQ(tx_lookup("0A1B2C3D", 5).text, "NEW");
}

TEST_F(CodeDb, TransmitDataLengthLimit) {
    // Stored data length and the length gethexcode should return: 990 characters come back in
    // full, 991 and more give 0.
    const struct {
        size_t len;
        int want_len;
    } cases[] = {{990, 990}, {991, 0}, {9216, 0}, {20000, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        // The total is c.len: the 19-character code plus c.len - 19 underscores, e.g. 990 = 19 +
        // 971. Type 0 turns the underscores into blanks, so the returned text is as long as the
        // stored data.
        std::string data = "0000_006D_0000_0022" + std::string(c.len - 19, '_');
        // A second entry for the same device holds a short code under the same number; the rows
        // that expect 0 show that an over-long entry ends the lookup rather than falling through
        // to that entry.
        put("txcodes.xml", "<c><d><devid>0A1B2C3D</devid>" + codes(0, "5", data) +
                               "</d><d><devid>0A1B2C3D</devid>" + codes(0, "5", "LATER") +
                               "</d></c>");
        TxResult r = tx_lookup("0A1B2C3D", 5);
        EXPECT_EQ(r.len, c.want_len);
        EXPECT_EQ(r.type, 0);
        EXPECT_EQ(r.text.size(), static_cast<size_t>(c.want_len));
    }
}

TEST_F(CodeDb, TransmitFieldValues) {
    // Numbers read like atoi; a value that is no number reads as 0.
    const struct {
        const char *number;
        int request;
        bool found;
    } cases[] = {
        {" 5", 5, true},  {"+5", 5, true},  {"5abc", 5, true}, {"05", 5, true},
        {"-5", 5, false}, {"abc", 0, true}, {"", 0, true},     {"99999999999", 5, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.number);
        // Data "X" of type 1 makes a hit return length 1, so the found flag maps straight onto the
        // returned length.
        put("txcodes.xml", "<c><d><devid>0A1B2C3D</devid>" + codes(1, c.number, "X") + "</d></c>");
        EXPECT_EQ(tx_lookup("0A1B2C3D", c.request).len, c.found ? 1 : 0);
    }

    // Character references and predefined entities are replaced; an empty
    // element is an empty value and the walk goes on.
    put("txcodes.xml", "<c><d><devid>0A1B&#x32;C3D</devid><devid/>" + codes(0, "5", "") +
                           "<Codes><type>1</type><number>5</number><data/></Codes>" +
                           codes(1, "5", "a&amp;b&#95;&lt;") + "<devid>0A1B2C3D</devid></d></c>");
    // The entry's empty devid element and its two Codes with empty data do not end the walk; the
    // third Codes for number 5, type 1, comes back with its references replaced, as the expected
    // "a&b_<" shows.
    TxResult r = tx_lookup("0A1B2C3D", 5);
    EXPECT_EQ(r.type, 1);
    EXPECT_EQ(r.text, "a&b_<");
}

// Source definitions in awkward shapes: two names for 6 (MUTE, and SILENCE with its number first),
// Mute for 8, a name without a number, an empty name for 9, and the placeholder @LONG@, which
// with_long_name swaps for a 256-character name sharing 10 with TEN.
const char *const SRC_DEFS =
    "<defs><def><name>POWER</name><number>5</number></def>"
    "<def><name>MUTE</name><number>6</number></def>"
    "<def><number>6</number><name>SILENCE</name></def>"
    "<def><name>Mute</name><number>8</number></def>"
    "<def><name>NONUMBER</name></def>"
    "<def><name></name><number>9</number></def>"
    "<def><name>@LONG@</name><number>10</number></def>"
    "<def><name>TEN</name><number>10</number></def></defs>";

// Sink definitions; "power" is also a source name in other letter case, so getcode("POWER") giving
// 5 shows the sources are searched first.
const char *const SINK_DEFS =
    "<defs><def><name>power</name><number>3</number></def>"
    "<def><name>VOLUP</name><number>4</number></def></defs>";

std::string long_name() {
    // 256 characters, one more than the 255 that NumberToName shows are kept.
    return std::string(256, 'L');
}

std::string with_long_name(const char *xml) {
    std::string s = xml;
    // Replaces the six characters of "@LONG@"; this relies on the placeholder being present, which
    // holds for SRC_DEFS.
    s.replace(s.find("@LONG@"), 6, long_name());
    return s;
}

TEST_F(CodeDb, NameToNumber) {
    put("srcdefs.xml", with_long_name(SRC_DEFS));
    put("sinkdefs.xml", SINK_DEFS);
    const struct {
        std::string name;
        int number;
    } cases[] = {
        {"POWER", 5},         // sources first
        {"mute", 8},          // later definition wins, any letter case
        {"silence", 6},       // number before name
        {"VolUp", 4 + 1024},  // sinks are marked
        {"NONUMBER", -1},    {"NOWHERE", -1}, {"", -1},
        {long_name(), -1},  // a name too long to keep is never used
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(getcode(c.name.c_str()), c.number);
    }
    // Unknown, empty and over-long names are plain misses, not errors.
    EXPECT_EQ(error_lines(), 0);
}

TEST_F(CodeDb, NumberToName) {
    put("srcdefs.xml", with_long_name(SRC_DEFS));
    put("sinkdefs.xml", SINK_DEFS);
    const struct {
        int typ, num, result;
        const char *name;
    } cases[] = {
        {0, 5, 1, "POWER"}, {0, 6, 1, "MUTE"},   // first definition wins
        {0, 10, 1, "TEN"},                       // the over-long name is passed over
        {1, 4, 1, "VOLUP"}, {7, 3, 1, "power"},  // any non-zero type means sinks
        {0, 9, -1, ""},     {0, 99, -1, ""},    {1, 5, -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.typ) + " " + std::to_string(c.num));
        // 256 bytes for the name plus 32 'Z' guard bytes; EXPECT_STREQ also needs the terminator
        // inside the first 256.
        char nam[256 + 32];
        memset(nam, 'Z', sizeof nam);
        EXPECT_EQ(getrxname(c.typ, c.num, nam), c.result);
        EXPECT_STREQ(nam, c.name);
        // No byte past the 256th may change, whatever the result.
        for (size_t i = 256; i < sizeof nam; ++i) EXPECT_EQ(nam[i], 'Z');
    }

    // The longest name that is kept.
    put("srcdefs.xml",
        "<d><def><name>" + std::string(255, 'N') + "</name><number>11</number></def></d>");
    // 255 characters plus the terminator fill the 256-byte buffer exactly; the 256-character name
    // above is one past this limit.
    char nam[256];
    EXPECT_EQ(getrxname(0, 11, nam), 1);
    EXPECT_EQ(std::string(nam), std::string(255, 'N'));
}

// Pronto text in the repeat-only form: every word is a selected duration.
std::string pronto(const std::vector<int> &words, int freq = 0x6D, char sep = ' ') {
    char b[16];
    std::string s;
    auto add = [&](int v) {
        // Upper-case hex padded to four digits, the word form of Pronto text; the tests pass
        // values below 0x10000, so each word has exactly four digits.
        snprintf(b, sizeof b, "%04X", v);
        if (!s.empty()) s += sep;
        s += b;
    };
    // Header words: 0, the frequency word, a once-sequence length of 0, and the repeat length in
    // pairs; RECEIVED's 12 words give "0000 006D 0000 0006".
    add(0);
    add(freq);
    add(0);
    add(static_cast<int>(words.size() / 2));
    for (int w : words) add(w);
    return s;
}

// Twelve words, six on/off pairs; the edges case in WhichDurationsAreCompared shows that words 0,
// 1, 10 and 11 are not compared.
const std::vector<int> RECEIVED = {50, 60, 100, 100, 100, 100, 10, 10, 100, 100, 70, 80};

std::string received_line(const std::vector<int> &words = RECEIVED, int freq = 0x6D) {
    // The received line as find_rxcode takes it: the "QSIRPULSE000 " prefix, then the code with
    // blanks between words.
    return "QSIRPULSE000 " + pronto(words, freq);
}

std::string rx_entry(const char *devid, int devtype, const std::string &codes_xml) {
    // One receive entry; devtype 0 names its matches from the sources and a non-zero devtype from
    // the sinks, as EntriesDevicesAndNames checks.
    return std::string("<device><devid>") + devid + "</devid><devtype>" + std::to_string(devtype) +
           "</devtype>" + codes_xml + "</device>";
}

std::string rx_code(int num, const std::vector<int> &words, int freq = 0x6D, int type = 0) {
    // Stored codes use underscores between words, where the received line uses blanks.
    return codes(type, std::to_string(num), pronto(words, freq, '_'));
}

// Fixture for find_rxcode: number 5 is POWER among the sources and VOLUP among the sinks, so the
// name returned also shows which file was used; number 6 is MUTE.
class RxMatch : public CodeDb {
  protected:
    void SetUp() override {
        put("srcdefs.xml",
            "<defs><def><name>POWER</name><number>5</number></def>"
            "<def><name>MUTE</name><number>6</number></def></defs>");
        put("sinkdefs.xml", "<defs><def><name>VOLUP</name><number>5</number></def></defs>");
    }
    // The name matched for the received line, or "" when nothing matched.
    std::string match(const std::string &db, const std::string &line = received_line(),
                      const char *devid = "0A1B2C3D") {
        // Each call replaces the whole receive file, with db wrapped in a root element.
        put("rxcodes.xml", "<rx>" + db + "</rx>");
        // 267 bytes for the reply plus 32 guard bytes, all 'Z' beforehand.
        char rbuf[267 + 32];
        memset(rbuf, 'Z', sizeof rbuf);
        int r = find_rxcode(devid, line.c_str(), rbuf);
        for (size_t i = 267; i < sizeof rbuf; ++i) EXPECT_EQ(rbuf[i], 'Z');
        // Any result other than 1 reads as "", so a miss and an error look the same to the tests
        // that use this helper.
        if (r != 1) return "";
        std::string s = rbuf;
        EXPECT_EQ(s.substr(0, 10), "QSIRNCODE ");
        EXPECT_EQ(s.back(), '\r');
        // Strips the 10-character "QSIRNCODE " and the final carriage return: "QSIRNCODE POWER\r"
        // has 16 characters, and substr(10, 5) is "POWER".
        return s.substr(10, s.size() - 11);
    }
};

TEST_F(RxMatch, WindowAroundEachComparedDuration) {
    // Index 4 is received as 100, index 6 as 10 (words; doubled on both sides).
    const struct {
        // Each row: stored words at indices 4 and 6 against received 100 and 10. Doubled, the
        // received values are 200 and 20, and windows of a quarter either side, 150..250 and
        // 15..25, admit stored words 75..125 and 8..12, both ends included.
        int at4, at6;
        bool match;
    } cases[] = {
        {100, 10, true}, {75, 10, true},  {125, 10, true}, {74, 10, false},  {126, 10, false},
        {100, 8, true},  {100, 12, true}, {100, 7, false}, {100, 13, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.at4) + " " + std::to_string(c.at6));
        std::vector<int> stored = RECEIVED;
        stored[4] = c.at4;
        stored[6] = c.at6;
        EXPECT_EQ(match(rx_entry("0A1B2C3D", 0, rx_code(5, stored))), c.match ? "POWER" : "");
    }
    // The info line names the stored number and the devtype of the match.
    EXPECT_TRUE(log.contains("info: Matched code 5 devtype 0"));
}

TEST_F(RxMatch, WhichDurationsAreCompared) {
    auto scaled = [](double f) {
        std::vector<int> v = RECEIVED;
        // Scales words 2 to size-3 only, rounded to nearest: 100 becomes 130, past 125, so
        // scaled(1.3) must miss.
        for (size_t i = 2; i + 2 < v.size(); ++i) v[i] = static_cast<int>(v[i] * f + 0.5);
        return v;
    };
    // Only words 0, 1, 10 and 11 differ from RECEIVED, and by far; the match shows they are not
    // compared.
    std::vector<int> edges = {1, 1, 100, 100, 100, 100, 10, 10, 100, 100, 900, 1};
    std::vector<int> longer = RECEIVED;
    longer.insert(longer.end(), {300, 300});
    std::vector<int> shorter(RECEIVED.begin(), RECEIVED.end() - 2);
    std::vector<int> received_longer = RECEIVED;
    received_longer.insert(received_longer.end(), {70, 80});

    EXPECT_EQ(match(rx_entry("0A1B2C3D", 0, rx_code(5, scaled(1.3)))), "");
    EXPECT_EQ(match(rx_entry("0A1B2C3D", 0, rx_code(5, edges))), "POWER");
    // A stored code with an extra pair past the received length still matches; that pair is not
    // compared.
    EXPECT_EQ(match(rx_entry("0A1B2C3D", 0, rx_code(5, longer))), "POWER");
    // Stored shorter than received: never, even when the shared part agrees.
    EXPECT_EQ(match(rx_entry("0A1B2C3D", 0, rx_code(5, shorter))), "");
    EXPECT_EQ(match(rx_entry("0A1B2C3D", 0, rx_code(5, RECEIVED))), "POWER");
    // The received code is a pair longer than the stored one, which is the shorter-stored case
    // again, so it misses.
    EXPECT_EQ(match(rx_entry("0A1B2C3D", 0, rx_code(5, RECEIVED)), received_line(received_longer)),
              "");
}

TEST_F(RxMatch, StoredCarrierShiftsTheWindow) {
    // Received at period word 100 with 103 at every compared index: the
    // expectation for a stored period word of 110 is 206 + floor(206 * -0.1)
    // = 185, window 139..231 (words 70..115).
    std::vector<int> rx = {50, 60, 103, 103, 103, 103, 103, 103, 103, 103, 70, 80};
    // Sets every compared word to w, keeping the first two and the last two words of rx.
    auto stored = [&](int w) {
        std::vector<int> v = rx;
        for (size_t i = 2; i + 2 < v.size(); ++i) v[i] = w;
        return v;
    };
    const struct {
        int freq, word;
        bool match;
    } cases[] = {
        {0x6E, 115, true}, {0x6E, 116, false}, {0x6E, 70, true},
        {0x6E, 69, false}, {0x64, 116, true},  // same word, same carrier: inside
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.freq) + " " + std::to_string(c.word));
        EXPECT_EQ(match(rx_entry("0A1B2C3D", 0, rx_code(5, stored(c.word), c.freq)),
                        received_line(rx, 0x64)),
                  c.match ? "POWER" : "");
    }
}

TEST_F(RxMatch, EntriesDevicesAndNames) {
    // Three stored codes equal to the received one, so in each row only entry order, device id and
    // devtype decide.
    const std::string power = rx_code(5, RECEIVED);
    const std::string mute = rx_code(6, RECEIVED);
    const std::string unnamed = rx_code(9, RECEIVED);
    const struct {
        const char *name;
        std::string db;
        const char *devid;
        const char *result;
    } cases[] = {
        {"other device skipped", rx_entry("FFFFFFFF", 0, mute) + rx_entry("0A1B2C3D", 0, power),
         "0A1B2C3D", "POWER"},
        {"device id in any case", rx_entry("0A1B2C3D", 0, power), "0a1b2c3d", "POWER"},
        {"empty device id: first entry",
         rx_entry("FFFFFFFF", 0, mute) + rx_entry("0A1B2C3D", 0, power), "", "MUTE"},
        {"sink names", rx_entry("0A1B2C3D", 1, power), "0A1B2C3D", "VOLUP"},
        {"first matching Codes", rx_entry("0A1B2C3D", 0, mute + power), "0A1B2C3D", "MUTE"},
        {"only type 0 compared", rx_entry("0A1B2C3D", 0, rx_code(6, RECEIVED, 0x6D, 1) + power),
         "0A1B2C3D", "POWER"},
        {"unnamed match ends the search",
         rx_entry("0A1B2C3D", 0, unnamed) + rx_entry("0A1B2C3D", 0, power), "0A1B2C3D", ""},
        {"devid after Codes", "<d><devtype>0</devtype>" + power + "<devid>0A1B2C3D</devid></d>",
         "0A1B2C3D", "POWER"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every row uses the same received line, which matches all three stored codes.
        EXPECT_EQ(match(c.db, received_line(), c.devid), c.result);
    }
}

TEST_F(RxMatch, StoredDataTooLongIsNotUsed) {
    // The same code padded with blanks to the given total length, under
    // number 6, followed by the plain code under number 5.
    const std::string plain = pronto(RECEIVED, 0x6D, '_');
    for (size_t total : {9215u, 9216u, 30000u}) {
        SCOPED_TRACE(total);
        // Underscores appended to the plain code bring the first stored text to total characters;
        // the code words themselves are unchanged.
        std::string padded = plain + std::string(total - plain.size(), '_');
        std::string db = rx_entry("0A1B2C3D", 0, codes(0, "6", padded) + codes(0, "5", plain));
        // Padded text of 9215 characters is still compared and matches as MUTE; from 9216 up it is
        // passed over and the next Codes, POWER, matches. Unlike the transmit lookup, a too-long
        // entry here does not end the search.
        EXPECT_EQ(match(db), total < 9216 ? "MUTE" : "POWER");
    }
}

TEST_F(RxMatch, InvalidReceivedCodes) {
    const struct {
        const char *name;
        std::string line;
    } cases[] = {
        {"no code", "QSIRPULSE000 0000 006D"},
        {"shorter than the prefix", "QSIR"},
        {"not Pronto", "QSIRPULSE000 hello"},
        // Cut inside its once sequence: one duration, nothing to compare.
        {"cut to one duration",
         "QSIRPULSE000 0000 006D 0003 0005 0001 0002 0003 0004 0005 0006 "
         "0007"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each row so that only this row's log lines are compared.
        LogCapture::lines().clear();
        // Captures stdout so the "Invalid code" text printed for a bad line can be checked.
        testing::internal::CaptureStdout();
        // A stored code that anything with nothing to compare would match.
        EXPECT_EQ(match(rx_entry("0A1B2C3D", 0, rx_code(5, RECEIVED)), c.line), "");
        EXPECT_NE(testing::internal::GetCapturedStdout().find("Invalid code"), std::string::npos);
        // Exactly one log line, the error; no info line for a match appears.
        EXPECT_EQ(LogCapture::lines(), std::vector<std::string>{"error: Invalid hex code"});
    }
}

// What a broken or hostile database file does to every lookup.
TEST_F(CodeDb, UnreadableFilesGiveNotFound) {
    // l0 holds twelve characters and each later entity refers ten times to the one before, so
    // &l10; would expand to 12 * 10^10 characters.
    std::string lol = "<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n<!ENTITY l0 \"lollollollol\">\n";
    for (int i = 1; i <= 10; ++i) {
        lol += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) lol += "&l" + std::to_string(i - 1) + ";";
        lol += "\">\n";
    }
    // Uses &l10; in a data element and a name element, where any lookup reading them would have to
    // expand it.
    const std::string body =
        "<r><d><devid>0A1B2C3D</devid><devtype>0</devtype><Codes><type>0</type><number>5"
        "</number><data>&l10;</data></Codes></d><def><name>&l10;</name><number>5</number>"
        "</def></r>";
    // Rows: label, file text, and whether every error must say the file declares entities; the
    // last row shows that even a short plain entity is refused.
    const struct {
        const char *name;
        std::string xml;  // empty: no file
        bool entities;    // refused at its entity declarations, before any expansion
    } cases[] = {
        {"missing", "", false},
        {"empty file", " ", false},
        {"not well-formed", "<r><d><devid>0A1B2C3D</devid>", false},
        {"entity bomb", lol + "]>\n" + body, true},
        {"external entity",
         "<!DOCTYPE r [<!ENTITY x SYSTEM \"/etc/hostname\">]>"
         "<r><d><devid>0A1B2C3D</devid><Codes><type>1</type><number>5</number><data>&x;</data>"
         "</Codes></d><def><name>&x;</name><number>5</number></def></r>",
         true},
        {"parameter entity", "<!DOCTYPE r [<!ENTITY % p \"x\"> %p;]><r/>", true},
        {"harmless entity", "<!DOCTYPE r [<!ENTITY id \"0A1B2C3D\">]>" + body, true},
    };
    const std::string line = received_line();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *f : {"txcodes.xml", "rxcodes.xml", "srcdefs.xml", "sinkdefs.xml"}) {
            // remove clears the file left by the row before; for "missing" nothing is written
            // afterwards.
            std::string path = tree.root + "/data/" + f;
            remove(path.c_str());
            if (!c.xml.empty()) put(f, c.xml);
        }
        // Checks the number of error lines since the last clear and whether each names entity
        // declarations, then clears the log so the next lookup is counted on its own.
        auto expect_errors = [&](int n) {
            std::vector<std::string> errors;
            for (const auto &l : LogCapture::lines())
                if (l.rfind("error: ", 0) == 0) errors.push_back(l);
            EXPECT_EQ(static_cast<int>(errors.size()), n);
            for (const auto &e : errors)
                EXPECT_EQ(e.find("declares entities") != std::string::npos, c.entities) << e;
            LogCapture::lines().clear();
        };
        // The clock starts before the lookups so their total time can be bounded.
        auto t0 = std::chrono::steady_clock::now();

        LogCapture::lines().clear();
        TxResult tx = tx_lookup("0A1B2C3D", 5);
        EXPECT_EQ(tx.len, 0);
        // Even for an unreadable file the type is written as 0 and the buffer holds an empty
        // string.
        EXPECT_EQ(tx.type, 0);
        EXPECT_EQ(tx.text, "");
        expect_errors(1);

        EXPECT_EQ(getcode("POWER"), -1);
        // getcode reads both the source and the sink file, so it logs two errors.
        expect_errors(2);  // sources, then sinks

        // Preset text, so the check below shows getrxname empties the name on failure.
        char nam[256] = "junk";
        EXPECT_EQ(getrxname(0, 5, nam), -1);
        EXPECT_STREQ(nam, "");
        expect_errors(1);

        char rbuf[267];
        // An unreadable receive file gives -1.
        EXPECT_EQ(find_rxcode("0A1B2C3D", line.c_str(), rbuf), -1);
        expect_errors(1);

        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
        // Half a second for all four lookups is far below what expanding the nested entities would
        // take.
        EXPECT_LT(ms, 500);
    }
}

TEST_F(CodeDb, BrokenSourcesFileStillLeavesSinks) {
    // The broken source file logs one error, yet getcode still goes on to the sinks and finds
    // VOLUP as 4 + 1024.
    put("srcdefs.xml", "<defs><def>");
    put("sinkdefs.xml", SINK_DEFS);
    EXPECT_EQ(getcode("VOLUP"), 4 + 1024);
    EXPECT_EQ(error_lines(), 1);
}

}  // namespace
