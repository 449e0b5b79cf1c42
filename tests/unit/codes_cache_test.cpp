// The kept forms of the code databases: every change of a file, however it is
// made, shows at the very next lookup; an unchanged file is not parsed again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "codes/codedb.h"
#include "test_util.h"

namespace {

// Long enough for this machine's file timestamps (a jiffy at most), short
// enough to wait out in a test.
constexpr long long SHORT_WINDOW_NS = 40'000'000;
constexpr auto PAST_SHORT_WINDOW = std::chrono::milliseconds(60);

class CodeCache : public ::testing::Test {
  protected:
    ScratchTree tree;
    LogCapture log;

    void TearDown() override { codedb_set_racy_window(-1); }

  public:  // for the table of changes below
    std::string path(const char *name) const { return tree.root + "/data/" + name; }
    void put(const char *name, const std::string &xml) const {
        tree.write_file(std::string("data/") + name, xml);
    }
    // Rewrites the file in place (same inode), then puts its old modification
    // time back, as a careless editor or a restore from a backup may.
    void overwrite_keeping_mtime(const char *name, const std::string &xml) const {
        struct stat before {};
        ASSERT_EQ(stat(path(name).c_str(), &before), 0);
        int fd = open(path(name).c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, xml.data(), xml.size()), static_cast<ssize_t>(xml.size()));
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(futimens(fd, times), 0);
        close(fd);
        struct stat after {};
        ASSERT_EQ(stat(path(name).c_str(), &after), 0);
        ASSERT_EQ(after.st_size, before.st_size);
        ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
    void replace_by_rename(const char *name, const std::string &xml) const {
        const std::string tmp = path(name) + ".new";
        FILE *f = fopen(tmp.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fwrite(xml.data(), 1, xml.size(), f);
        fclose(f);
        ASSERT_EQ(rename(tmp.c_str(), path(name).c_str()), 0);
    }
    // Lets every file written so far become old enough to be kept.
    static void age_files() {
        codedb_set_racy_window(SHORT_WINDOW_NS);
        std::this_thread::sleep_for(PAST_SHORT_WINDOW);
    }
};

std::string tx_db(const std::string &data, int number = 5) {
    return "<tx><d><devid>0A1B2C3D</devid><Codes><type>1</type><number>" + std::to_string(number) +
           "</number><data>" + data + "</data></Codes></d></tx>\n";
}

// The data text of code 5, "" when it is not found.
std::string tx5() {
    char buf[CODEDB_DATA_MAX + 1];
    int type = 0;
    int len = gethexcode("0a1b2c3d", 5, &type, buf);
    return std::string(buf, static_cast<size_t>(len));
}

// Within the racy window after its last change a file is parsed at every
// lookup (a change in the same timestamp tick would not show in stat());
// once older, it is parsed once and kept.
TEST_F(CodeCache, FileIsKeptOnceOldEnough) {
    codedb_set_racy_window(60 * 1'000'000'000LL);
    put("txcodes.xml", tx_db("AAAA"));
    long parses = codedb_parse_count();
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(tx5(), "AAAA");
        EXPECT_EQ(codedb_parse_count(), parses + i);
    }
    age_files();
    EXPECT_EQ(tx5(), "AAAA");
    parses = codedb_parse_count();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(tx5(), "AAAA");
    EXPECT_EQ(codedb_parse_count(), parses);
}

// Each way of changing a file, on a file kept for a while (old) and on one
// changed just before its reading (racy, where an equal stat proves nothing).
TEST_F(CodeCache, EveryChangeShowsAtTheNextLookup) {
    const struct {
        const char *what;
        void (*change)(const CodeCache &t);
        const char *now;  // code 5's data after the change
    } cases[] = {
        {"same size, old mtime put back",
         [](const CodeCache &t) { t.overwrite_keeping_mtime("txcodes.xml", tx_db("BBBB")); },
         "BBBB"},
        {"replaced by rename",
         [](const CodeCache &t) { t.replace_by_rename("txcodes.xml", tx_db("CC")); }, "CC"},
        {"truncated", [](const CodeCache &t) { t.put("txcodes.xml", ""); }, ""},
        {"removed", [](const CodeCache &t) { remove(t.path("txcodes.xml").c_str()); }, ""},
        {"code renumbered", [](const CodeCache &t) { t.put("txcodes.xml", tx_db("AAAA", 6)); }, ""},
    };
    for (bool old : {true, false}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (old ? ", old file" : ", racy file"));
            codedb_set_racy_window(-1);
            put("txcodes.xml", tx_db("AAAA"));
            if (old) age_files();
            EXPECT_EQ(tx5(), "AAAA");
            EXPECT_EQ(tx5(), "AAAA");
            c.change(*this);
            EXPECT_EQ(tx5(), c.now);
            EXPECT_EQ(tx5(), c.now);
            // Put back (a new file of the old contents) and found again at once.
            put("txcodes.xml", tx_db("AAAA"));
            EXPECT_EQ(tx5(), "AAAA");
        }
    }
}

// The racy case over and over: edits of the same size, each with the first
// modification time put back, faster than file timestamps advance.
TEST_F(CodeCache, RapidSameSizeEditsAreNeverMissed) {
    put("txcodes.xml", tx_db("D000"));
    for (int i = 1; i <= 200; ++i) {
        char data[8];
        snprintf(data, sizeof data, "D%03d", i);
        overwrite_keeping_mtime("txcodes.xml", tx_db(data));
        ASSERT_EQ(tx5(), data);
    }
}

// The other three files go through the same keeping; one change each.
TEST_F(CodeCache, DefinitionsAndReceiveDatabaseFollowTheirFiles) {
    const std::string code =
        "0000_006D_0000_0006_0032_003C_0064_0064_0064_0064_000A_000A_0064_"
        "0064_0046_0050";
    auto rx_db = [&](const char *num) {
        return "<rx><d><devid>0A1B2C3D</devid><devtype>0</devtype><Codes><type>0</type><number>" +
               std::string(num) + "</number><data>" + code + "</data></Codes></d></rx>";
    };
    std::string line = "QSIRPULSE000 " + code;
    for (char &ch : line)
        if (ch == '_') ch = ' ';
    put("srcdefs.xml",
        "<s><def><name>POWER</name><number>5</number></def>"
        "<def><name>MUTES</name><number>6</number></def></s>");
    put("sinkdefs.xml", "<s><def><name>VOLUP</name><number>5</number></def></s>");
    put("rxcodes.xml", rx_db("5"));
    age_files();
    char nam[256];
    char rbuf[267];
    EXPECT_EQ(getcode("MUTES"), 6);
    EXPECT_EQ(find_rxcode("0A1B2C3D", line.c_str(), rbuf), 1);
    EXPECT_STREQ(rbuf, "QSIRNCODE POWER\r");

    overwrite_keeping_mtime("srcdefs.xml",
                            "<s><def><name>POWER</name><number>6</number></def>"
                            "<def><name>MUTES</name><number>5</number></def></s>");
    EXPECT_EQ(getcode("MUTES"), 5);
    EXPECT_EQ(getrxname(0, 6, nam), 1);
    EXPECT_STREQ(nam, "POWER");
    EXPECT_EQ(find_rxcode("0A1B2C3D", line.c_str(), rbuf), 1);
    EXPECT_STREQ(rbuf, "QSIRNCODE MUTES\r");

    overwrite_keeping_mtime("rxcodes.xml", rx_db("6"));
    EXPECT_EQ(find_rxcode("0A1B2C3D", line.c_str(), rbuf), 1);
    EXPECT_STREQ(rbuf, "QSIRNCODE POWER\r");

    replace_by_rename("sinkdefs.xml", "<s><def><name>VOLDN</name><number>5</number></def></s>");
    EXPECT_EQ(getcode("VOLUP"), -1);
    EXPECT_EQ(getcode("voldn"), 5 + 1024);
}

// A file that stops reading is not kept: every lookup says so in the log and
// finds nothing, and nothing of the old form is left over.
TEST_F(CodeCache, BrokenFileIsNotKept) {
    put("txcodes.xml", tx_db(std::string(900, 'x')));
    age_files();
    EXPECT_EQ(tx5().size(), 900u);
    const size_t kept = codedb_cache_bytes();
    EXPECT_GE(kept, 900u);

    replace_by_rename("txcodes.xml", "<tx><d><devid>0A1B2C3D</devid>");
    LogCapture::lines().clear();
    EXPECT_EQ(tx5(), "");
    EXPECT_EQ(tx5(), "");
    age_files();
    EXPECT_EQ(tx5(), "");
    const std::string error = "error: Code file ../../data/txcodes.xml is not well-formed XML";
    EXPECT_EQ(LogCapture::lines(), std::vector<std::string>(3, error));
    EXPECT_LT(codedb_cache_bytes() + 900, kept);

    put("txcodes.xml", tx_db("AAAA"));
    EXPECT_EQ(tx5(), "AAAA");
}

// The kept form of a transmit database of 10,000 codes of a typical length
// costs no more than three times the file.
TEST_F(CodeCache, KeptTransmitDatabaseStaysWithinThreeTimesItsFile) {
    std::string xml = "<txcodes>\n";
    char word[8];
    for (int dev = 0; dev < 10; ++dev) {
        xml += " <device><devid>0A1B2C" + std::to_string(30 + dev) + "</devid>\n";
        for (int n = 0; n < 1000; ++n) {
            std::string data = "0000_006D_0000_0022";
            for (int w = 0; w < 68; ++w) {
                snprintf(word, sizeof word, "_%04X", 0x15 + (n + w) % 40);
                data += word;
            }
            xml += "  <Codes><type>0</type><number>" + std::to_string(n) + "</number><data>" +
                   data + "</data></Codes>\n";
        }
        xml += " </device>\n";
    }
    xml += "</txcodes>\n";
    put("txcodes.xml", xml);
    const size_t before = codedb_cache_bytes();
    char buf[CODEDB_DATA_MAX + 1];
    int type = 0;
    EXPECT_GT(gethexcode("0A1B2C39", 999, &type, buf), 0);
    const size_t kept = codedb_cache_bytes() - before;
    EXPECT_GT(kept, xml.size() / 2);  // the texts are really kept
    EXPECT_LE(kept, 3 * xml.size());
}

}  // namespace
