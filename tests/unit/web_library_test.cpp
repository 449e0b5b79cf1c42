// Changes to the code files from the web console: the edit keeps the rest of
// the file, the previous version stays as .bak, stale pages are refused, and
// the daemon's own lookups see the change.
#include <gtest/gtest.h>

#ifdef VELNA_WEB_BUILT

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codes/codedb.h"
#include "codes/codefile.h"
#include "codes/ircode.h"
#include "test_util.h"
#include "web/library.h"

using namespace vweb;

namespace {

const LibraryPaths FILES{"../../data/txcodes.xml", "../../data/srcdefs.xml",
                         "../../data/sinkdefs.xml"};

const char *const PRONTO = "0000 006D 0005 0000 0015 0016 0017 0018 0019 001A 001B 001C 001D 001E";
const char *const STORED = "0000_006D_0005_0000_0015_0016_0017_0018_0019_001A_001B_001C_001D_001E";

const char *const TXCODES =
    "<?xml version=\"1.0\"?>\n"
    "<!-- codes of the living room -->\n"
    "<txcodes>\n"
    "  <device>\n"
    "    <devid>0A1B2C3D</devid>\n"
    "    <!-- power -->\n"
    "    <Codes><type>0</type><number>5</number><data>0000_006D_0005_0000_0001_0002_0003_0004_"
    "0005_0006_0007_0008_0009_000A</data></Codes>\n"
    "  </device>\n"
    "  <device><devid>1B2C3D4E</devid><Codes><type>2</type><number>5</number>"
    "<data>wol://192.0.2.1:9/00:11:22:33:44:55</data></Codes></device>\n"
    "</txcodes>\n";

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

struct Found {
    int len;
    int type;
    std::string data;
};
Found lookup(const char *devid, int number) {
    char buf[2048] = {};
    int type = -1;
    const int len = gethexcode(devid, number, &type, buf);
    return {len, type, std::string(buf, len > 0 ? static_cast<std::size_t>(len) : 0)};
}

struct Library : ::testing::Test {
    ScratchTree tree;
    void SetUp() override {
        tree.write_file("data/txcodes.xml", TXCODES);
        tree.write_file(
            "data/srcdefs.xml",
            "<sources>\n  <def><name>POWER</name><number>5</number></def>\n</sources>\n");
        tree.write_file("data/sinkdefs.xml",
                        "<sinks><def><name>VOLUP</name><number>7</number>"
                        "</def></sinks>");
    }
};

TEST_F(Library, SavedCodeIsFoundByTheDaemonAndTheRestOfTheFileIsKept) {
    ASSERT_EQ(chmod(FILES.tx_codes.c_str(), 0640), 0);
    const std::string before = slurp(FILES.tx_codes);
    LibraryResult r = save_code(FILES, library_version(FILES), "0a1b2c3d", 12, 0, PRONTO);
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.version, library_version(FILES));
    const Found f = lookup("0A1B2C3D", 12);
    EXPECT_EQ(f.type, 0);
    EXPECT_EQ(f.data, PRONTO);
    // Added after code 5, in the same entry and with its indentation; the
    // comments, the other entry and the declaration are as they were.
    const std::string after = slurp(FILES.tx_codes);
    const std::string added = std::string("\n    <Codes><type>0</type><number>12</number><data>") +
                              STORED + "</data></Codes>\n  </device>";
    EXPECT_NE(after.find(added), std::string::npos) << after;
    std::string expected = before;
    expected.insert(before.find("\n  </device>"), added.substr(0, added.size() - 12));
    EXPECT_EQ(after, expected);
    EXPECT_EQ(slurp(FILES.tx_codes + ".bak"), before);
    struct stat st {};
    ASSERT_EQ(stat(FILES.tx_codes.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // the daemon's read access is kept

    // Saved again under an existing number: replaced where it stands, and the
    // .bak is now the file with the first change.
    r = save_code(FILES, r.version, "0A1B2C3D", 5, 2, "tcp://192.0.2.9:23/POWER%20ON%0D");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(slurp(FILES.tx_codes + ".bak"), after);
    const Found g = lookup("0A1B2C3D", 5);
    EXPECT_EQ(g.type, 2);
    EXPECT_EQ(g.data, "tcp://192.0.2.9:23/POWER%20ON%0D");
    EXPECT_EQ(lookup("1B2C3D4E", 5).type, 2);  // the other transceiver's code 5 is untouched
    const std::string twice = slurp(FILES.tx_codes);
    EXPECT_NE(twice.find("<!-- power -->\n    <Codes><type>2</type><number>5</number>"
                         "<data>tcp://"),
              std::string::npos)
        << twice;

    // A transceiver without an entry gets one of its own, at the end.
    r = save_code(FILES, r.version, "2C3D4E5F", 0, 0, PRONTO);
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(lookup("2C3D4E5F", 0).data, PRONTO);
    const std::string third = slurp(FILES.tx_codes);
    EXPECT_NE(third.find("</device>\n  <device><devid>2C3D4E5F</devid><Codes>"), std::string::npos)
        << third;
}

TEST_F(Library, BadValuesAndStalePagesChangeNothing) {
    const std::string before = slurp(FILES.tx_codes);
    const std::string v = library_version(FILES);
    struct Case {
        const char *what;
        const char *device;
        int number;
        int type;
        const char *data;
        int status;
    } cases[] = {
        {"no transceiver", "", 1, 0, PRONTO, 400},
        {"id not 8 hex digits", "0A1B2C3", 1, 0, PRONTO, 400},
        {"number above 999", "0A1B2C3D", 1000, 0, PRONTO, 400},
        {"negative number", "0A1B2C3D", -1, 0, PRONTO, 400},
        {"not Pronto", "0A1B2C3D", 1, 0, "0000 006D zz", 400},
        {"type 1", "0A1B2C3D", 1, 1, PRONTO, 400},
        {"URL lanpoke does not take", "0A1B2C3D", 1, 2, "ftp://192.0.2.1/x", 400},
        {"wol without MAC", "0A1B2C3D", 1, 2, "wol://192.0.2.1:9", 400},
        {"URL with a blank", "0A1B2C3D", 1, 2, "http://192.0.2.1/a b", 400},
        {"stale version", "0A1B2C3D", 1, 0, PRONTO, 409},
    };
    for (const Case &c : cases) {
        const std::string version = c.status == 409 ? v + "x" : v;
        const LibraryResult r = save_code(FILES, version, c.device, c.number, c.type, c.data);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_FALSE(r.error.empty()) << c.what;
    }
    EXPECT_EQ(slurp(FILES.tx_codes), before);
    struct stat st {};
    EXPECT_NE(stat((FILES.tx_codes + ".bak").c_str(), &st), 0);

    // A file changed behind the page's back: the page's version no longer holds.
    tree.write_file("data/srcdefs.xml", "<sources/>\n");
    EXPECT_EQ(delete_code(FILES, v, "0A1B2C3D", 5).status, 409);
    EXPECT_EQ(slurp(FILES.tx_codes), before);
    // Deleting a code that is not there.
    EXPECT_EQ(delete_code(FILES, library_version(FILES), "0A1B2C3D", 6).status, 400);
    // A file that is not well-formed is left for a hand edit.
    tree.write_file("data/txcodes.xml", "<txcodes><device>");
    EXPECT_EQ(save_code(FILES, library_version(FILES), "0A1B2C3D", 1, 0, PRONTO).status, 500);
    EXPECT_EQ(slurp(FILES.tx_codes), "<txcodes><device>");
}

TEST_F(Library, AFileTheDaemonDoesNotReadBackIsPutBack) {
    // The console told to edit a copy the daemon does not read: the read-back
    // finds no code 12 and the copy is restored.
    tree.write_file("data/copy.xml", TXCODES);
    const LibraryPaths copy{"../../data/copy.xml", FILES.source_defs, FILES.sink_defs};
    const LibraryResult r = save_code(copy, library_version(copy), "0A1B2C3D", 12, 0, PRONTO);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(slurp(copy.tx_codes), TXCODES);
    EXPECT_EQ(slurp(copy.tx_codes + ".bak"), TXCODES);
}

TEST_F(Library, AnEditTouchesOnlyTheCodeItNamesInAnElementOfSeveral) {
    // One Codes element holding codes 5 and 6, as the daemon reads it; code 7
    // of an entry that two transceivers share (the devids follow the code).
    const std::string wol = "wol://192.0.2.1:9/00:11:22:33:44:55";
    const std::string file =
        "<txcodes>\n"
        "  <device><devid>0A1B2C3D</devid>\n"
        "    <Codes><type>0</type><number>5</number><data>" +
        std::string(STORED) + "</data><type>2</type><number>6</number><data>" + wol +
        "</data></Codes>\n"
        "  </device>\n"
        "  <device><Codes><type>2</type><number>7</number><data>" +
        wol +
        "</data></Codes><devid>1B2C3D4E</devid><devid>2C3D4E5F</devid></device>\n"
        "</txcodes>\n";
    const Found five{static_cast<int>(std::string(PRONTO).size()), 0, PRONTO};
    auto same = [](const Found &a, const Found &b) {
        return a.len == b.len && a.type == b.type && a.data == b.data;
    };
    for (const int gone : {6, 5}) {
        SCOPED_TRACE(gone);
        tree.write_file("data/txcodes.xml", file);
        ASSERT_TRUE(same(lookup("0A1B2C3D", 5), five));
        ASSERT_EQ(lookup("0A1B2C3D", 6).data, wol);
        const LibraryResult r = delete_code(FILES, library_version(FILES), "0A1B2C3D", gone);
        ASSERT_EQ(r.status, 200) << r.error;
        EXPECT_EQ(lookup("0A1B2C3D", gone).len, 0);
        if (gone == 5) {
            EXPECT_EQ(lookup("0A1B2C3D", 6).data, wol);
        } else {
            EXPECT_TRUE(same(lookup("0A1B2C3D", 5), five));
        }
        EXPECT_EQ(lookup("2C3D4E5F", 7).data, wol);
    }

    // Saving code 6 changes that code's type and data, and code 5 stays.
    tree.write_file("data/txcodes.xml", file);
    LibraryResult r = save_code(FILES, library_version(FILES), "0A1B2C3D", 6, 0, PRONTO);
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_TRUE(same(lookup("0A1B2C3D", 6), five));
    EXPECT_TRUE(same(lookup("0A1B2C3D", 5), five));
    EXPECT_NE(slurp(FILES.tx_codes)
                  .find("<Codes><type>0</type><number>5</number><data>" + std::string(STORED) +
                        "</data><type>0</type><number>6</number><data>" + STORED + "</data>"),
              std::string::npos)
        << slurp(FILES.tx_codes);

    // Code 7 of one transceiver cannot go without the other's: the read-back
    // sees the other's code gone and puts the file back.
    tree.write_file("data/txcodes.xml", file);
    r = delete_code(FILES, library_version(FILES), "1B2C3D4E", 7);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(slurp(FILES.tx_codes), file);
    EXPECT_EQ(lookup("1B2C3D4E", 7).data, wol);
    EXPECT_EQ(lookup("2C3D4E5F", 7).data, wol);
}

TEST_F(Library, AFileOverTheLimitIsLeftAlone) {
    // Over the limit by padding in comments: the daemon refuses the file
    // whole, and the console changes nothing in it.
    const std::string comment = "<!--" + std::string(1016, ' ') + "-->\n";  // 1 KiB
    std::string big = TXCODES;
    while (big.size() <= CODEDB_FILE_MAX) big += comment;
    tree.write_file("data/txcodes.xml", big);
    {
        const LogCapture log;
        EXPECT_EQ(lookup("0A1B2C3D", 5).len, 0);
        EXPECT_TRUE(log.contains("txcodes.xml is larger than 16 MiB, not read"));
    }
    const LibraryResult r = save_code(FILES, library_version(FILES), "0A1B2C3D", 12, 0, PRONTO);
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.error.find("16 MiB"), std::string::npos) << r.error;
    EXPECT_EQ(slurp(FILES.tx_codes).size(), big.size());
    // At the limit it is read.
    big.resize(big.size() - comment.size());
    big.append(CODEDB_FILE_MAX - big.size(), '\n');
    ASSERT_EQ(big.size(), CODEDB_FILE_MAX);
    tree.write_file("data/txcodes.xml", big);
    EXPECT_GT(lookup("0A1B2C3D", 5).len, 0);
}

TEST_F(Library, TheBackupIsReadableByNoOneTheDatabaseIsNot) {
    // The first .bak, and one that an earlier save left with wider rights:
    // each takes the rights of the database it copies.
    for (const mode_t old_bak : {mode_t{0}, mode_t{0666}}) {
        SCOPED_TRACE(old_bak);
        tree.write_file("data/txcodes.xml", TXCODES);
        ::unlink((FILES.tx_codes + ".bak").c_str());
        if (old_bak) {
            tree.write_file("data/txcodes.xml.bak", "old");
            ASSERT_EQ(chmod((FILES.tx_codes + ".bak").c_str(), old_bak), 0);
        }
        ASSERT_EQ(chmod(FILES.tx_codes.c_str(), 0600), 0);
        const LibraryResult r = save_code(FILES, library_version(FILES), "0A1B2C3D", 12, 0, PRONTO);
        ASSERT_EQ(r.status, 200) << r.error;
        struct stat st {};
        ASSERT_EQ(stat((FILES.tx_codes + ".bak").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(slurp(FILES.tx_codes + ".bak"), TXCODES);
    }
}

TEST_F(Library, StaleCopiesOfAnInterruptedChangeAreRemovedAndNothingElse) {
    const std::vector<std::string> stale = {"txcodes.xml.tmp-Ab12Cd", "txcodes.xml.bak.tmp-0aZ9yX",
                                            "srcdefs.xml.tmp-QQQQQQ", "sinkdefs.xml.bak.tmp-a1b2c3",
                                            // as earlier versions named them
                                            "txcodes.xml.bak.Xy12Zq", "txcodes.xml.k3Jd9s"};
    const std::vector<std::string> kept = {"txcodes.xml",
                                           "txcodes.xml.bak",
                                           "txcodes.xml.tmp-Ab12C",
                                           "txcodes.xml.tmp-Ab12Cde",
                                           "txcodes.xml.bak.tmp-Ab_2Cd",
                                           "rxcodes.xml.tmp-Ab12Cd",
                                           "txcodes.xmlAb12Cd",
                                           "notes.txt"};
    for (const std::string &name : stale) tree.write_file("data/" + name, "partial");
    for (const std::string &name : kept) {
        if (name != "txcodes.xml") tree.write_file("data/" + name, "keep");
    }
    // A link of the right name, to a file elsewhere: neither is touched.
    tree.write_file("elsewhere", "target");
    ASSERT_EQ(symlink("../elsewhere", "../../data/txcodes.xml.tmp-L1nk00"), 0);

    EXPECT_EQ(remove_stale_copies(FILES), static_cast<int>(stale.size()));
    struct stat st {};
    for (const std::string &name : stale) {
        EXPECT_NE(lstat(("../../data/" + name).c_str(), &st), 0) << name;
    }
    for (const std::string &name : kept) {
        EXPECT_EQ(lstat(("../../data/" + name).c_str(), &st), 0) << name;
    }
    EXPECT_EQ(lstat("../../data/txcodes.xml.tmp-L1nk00", &st), 0);
    EXPECT_EQ(slurp("../../elsewhere"), "target");
    EXPECT_EQ(remove_stale_copies(FILES), 0);
}

TEST_F(Library, NamesAreAddedRenamedAndDeletedAsTheDaemonLooksThemUp) {
    std::string v = library_version(FILES);
    LibraryResult r = add_name(FILES, v, true, 12, "MUTE");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(getcode("mute"), 12 + 1024);
    EXPECT_EQ(slurp(FILES.sink_defs),
              "<sinks><def><name>VOLUP</name><number>7</number></def>"
              "<def><name>MUTE</name><number>12</number></def></sinks>\n");
    r = add_name(FILES, r.version, false, 12, "Input_HDMI");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(getcode("INPUT_HDMI"), 12);
    EXPECT_NE(slurp(FILES.source_defs).find("</def>\n  <def><name>Input_HDMI</name>"),
              std::string::npos);

    // A name already in either file, in any letter case, is refused: the
    // daemon would find the source first and never the other.
    v = r.version;
    EXPECT_EQ(add_name(FILES, v, false, 3, "mute").status, 400);
    EXPECT_EQ(add_name(FILES, v, true, 3, "power").status, 400);
    EXPECT_EQ(add_name(FILES, v, true, 3, "TWO WORDS").status, 400);
    EXPECT_EQ(add_name(FILES, v, true, 1000, "NEW").status, 400);
    EXPECT_EQ(rename_name(FILES, v, true, "MUTE", "VOLUP").status, 400);
    EXPECT_EQ(rename_name(FILES, v, true, "NOSUCH", "OTHER").status, 400);
    EXPECT_EQ(library_version(FILES), v);

    r = rename_name(FILES, v, true, "mute", "SILENCE");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(getcode("SILENCE"), 12 + 1024);
    EXPECT_EQ(getcode("MUTE"), -1);
    r = rename_name(FILES, r.version, true, "SILENCE", "Silence");  // letter case only
    ASSERT_EQ(r.status, 200) << r.error;

    r = delete_name(FILES, r.version, false, "POWER");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(getcode("POWER"), -1);
    EXPECT_EQ(slurp(FILES.source_defs),
              "<sources>\n  <def><name>Input_HDMI</name><number>12</number></def>\n</sources>\n");
    EXPECT_EQ(delete_name(FILES, r.version, false, "POWER").status, 400);

    // Codes are deleted from every entry of their transceiver only.
    r = delete_code(FILES, r.version, "0A1B2C3D", 5);
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(lookup("0A1B2C3D", 5).len, 0);
    EXPECT_EQ(lookup("1B2C3D4E", 5).type, 2);
    EXPECT_NE(slurp(FILES.tx_codes).find("<!-- power -->\n  </device>"), std::string::npos);
}

// A rename is checked against what the daemon reads back, so the console must
// read the old number as the daemon does, however large it is.
TEST_F(Library, ANameIsRenamedWhateverNumberTheDaemonReadsForIt) {
    tree.write_file("data/srcdefs.xml",
                    "<sources><def><name>BIG</name><number> 2000000x</number></def>"
                    "<def><name>HUGE</name><number>99999999999</number></def></sources>");
    LibraryResult r = rename_name(FILES, library_version(FILES), false, "BIG", "LARGE");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(getcode("LARGE"), 2000000);
    r = rename_name(FILES, r.version, false, "HUGE", "VAST");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(getcode("VAST"), INT_MAX);
}

TEST_F(Library, AMissingDefinitionsFileIsCreated) {
    ASSERT_EQ(unlink("../../data/sinkdefs.xml"), 0);
    const LibraryResult r = add_name(FILES, library_version(FILES), true, 4, "MUTE");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(getcode("MUTE"), 4 + 1024);
}

}  // namespace

TEST_F(Library, ImportAddsCodesInARowWithTheirNamesOrRefusesWhole) {
    const auto codes = [](std::vector<std::string> names) {
        std::vector<named_code_t> out;
        for (const std::string &n : names) {
            named_code_t nc;
            nc.name = n;
            std::string err;
            EXPECT_EQ(ir_from_pronto(PRONTO, &nc.code, &err), 0) << err;
            out.push_back(nc);
        }
        return out;
    };
    const std::string tx = slurp(FILES.tx_codes);
    const std::string src = slurp(FILES.source_defs);
    // Refused whole, nothing written: a taken number, numbers past 999, a
    // stale page, a bad device id.
    struct Refused {
        std::string device;
        int first;
        int count;
        int status;
    };
    for (const Refused &c : {Refused{"0A1B2C3D", 4, 2, 400}, Refused{"0A1B2C3D", 998, 3, 400},
                             Refused{"0A1B2C3D", 1000, 1, 400}, Refused{"0A1B2C3", 0, 1, 400}}) {
        SCOPED_TRACE(c.first);
        const LibraryResult r = import_codes(FILES, library_version(FILES), c.device, c.first,
                                             codes(std::vector<std::string>(c.count, "X")), false);
        EXPECT_EQ(r.status, c.status) << r.error;
        EXPECT_FALSE(r.error.empty());
    }
    EXPECT_EQ(import_codes(FILES, "stale", "0A1B2C3D", 0, codes({"A"}), false).status, 409);
    // A dry run answers the plan and writes nothing; the first free numbers
    // in a row skip the taken 5.
    const auto names = std::vector<std::string>{"Up", "power", "Down", "up", "Left"};
    LibraryResult dry =
        import_codes(FILES, library_version(FILES), "0a1b2c3d", -1, codes(names), true);
    ASSERT_EQ(dry.status, 200) << dry.error;
    EXPECT_EQ(slurp(FILES.tx_codes), tx);
    EXPECT_EQ(slurp(FILES.source_defs), src);
    ASSERT_EQ(dry.imported.size(), 5u);
    EXPECT_EQ(dry.imported[0].number, 6);  // 1 to 5 would take the taken 5
    EXPECT_EQ(dry.imported[4].number, 10);
    dry = import_codes(FILES, library_version(FILES), "0a1b2c3d", -1, codes({"A", "B", "C", "D"}),
                       true);
    ASSERT_EQ(dry.status, 200) << dry.error;
    EXPECT_EQ(dry.imported[0].number, 1);  // from 1: the name command cannot send 0

    const LibraryResult r =
        import_codes(FILES, library_version(FILES), "0A1B2C3D", 10, codes(names), false);
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.version, library_version(FILES));
    for (int n = 10; n < 15; ++n) EXPECT_EQ(lookup("0A1B2C3D", n).data, PRONTO) << n;
    EXPECT_EQ(lookup("0A1B2C3D", 5).data.substr(0, 24), "0000 006D 0005 0000 0001");  // kept
    // Named as sources where the name is free and not repeated.
    const std::vector<bool> named{true, false, true, false, true};
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(r.imported[i].named, named[i]) << names[i];
        EXPECT_EQ(r.imported[i].unnamed_why.empty(), named[i]) << names[i];
    }
    EXPECT_EQ(getcode("Up"), 10);
    EXPECT_EQ(getcode("power"), 5);
    EXPECT_EQ(getcode("Down"), 12);
    EXPECT_EQ(getcode("Left"), 14);
    EXPECT_EQ(slurp(FILES.tx_codes + ".bak"), tx);
    EXPECT_EQ(slurp(FILES.source_defs + ".bak"), src);
}

#else

TEST(WebLibrary, NotBuilt) {
    GTEST_SKIP() << "cpp-httplib was not found; the web console is not built";
}

#endif
