// The one writer of the code databases (codes/dbwrite.h), our XML databases
// as a code file (codes/xmlfile.h) and the backup container
// (codes/dbbackup.h): edits as the lookups then read them, files put back
// when a change does not read back, and strict readers.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codes/codedb.h"
#include "codes/codefile.h"
#include "codes/dbbackup.h"
#include "codes/dbwrite.h"
#include "codes/ircode.h"
#include "codes/irp.h"
#include "codes/xmlfile.h"
#include "test_util.h"

namespace {

// Paths relative to the working directory; slurp(TX) reads back what tree.write_file put at
// data/txcodes.xml, so these name the scratch tree's database files.
const std::string TX = "../../data/txcodes.xml";
const std::string SRC = "../../data/srcdefs.xml";
const std::string SINK = "../../data/sinkdefs.xml";
const std::string RX = "../../data/rxcodes.xml";

// Two stored codes in the underscore form that differ in their later words, so the tests can tell
// which one a lookup returns.
const char *const STORED_A =
    "0000_006D_0005_0000_0015_0016_0017_0018_0019_001A_001B_001C_001D_001E";
const char *const STORED_B =
    "0000_006D_0005_0000_0025_0026_0027_0028_0029_002A_002B_002C_002D_002E";

// A transmit file with a comment and two devices that both hold number 5; after each edit the
// tests check that the comment survives and that the .bak copy holds this text.
const std::string TXCODES =
    "<txcodes>\n"
    "  <!-- kept -->\n"
    "  <device>\n"
    "    <devid>0A1B2C3D</devid>\n"
    "    <Codes><type>0</type><number>5</number><data>" +
    std::string(STORED_A) +
    "</data></Codes>\n"
    "  </device>\n"
    "  <device><devid>1B2C3D4E</devid><Codes><type>0</type><number>5</number><data>" +
    STORED_B + "</data></Codes></device>\n</txcodes>\n";

std::string slurp(const std::string &path) {
    // Reads the whole file as bytes; a missing file reads as "".
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string found(const char *devid, int number) {
    char buf[2048] = {};
    int type = -1;
    const int n = gethexcode(devid, number, &type, buf);
    // "type:data" when the lookup returns more than 0, else ""; the type's preset -1 is never
    // shown.
    return n > 0 ? std::to_string(type) + ":" + buf : "";
}

std::string unstored(const char *s) {
    // The form gethexcode returns for a stored type 0 code; expected strings are built from it.
    return dbwrite_unstored_pronto(s);
}

struct DbWrite : ::testing::Test {
    ScratchTree tree;
    // Writes all four databases fresh for each test: the transmit file above, one source name
    // POWER for 5, and empty sink and receive files.
    void SetUp() override {
        tree.write_file("data/txcodes.xml", TXCODES);
        tree.write_file("data/srcdefs.xml",
                        "<s>\n  <d><name>POWER</name><number>5</number></d>\n</s>\n");
        tree.write_file("data/sinkdefs.xml", "<s/>\n");
        tree.write_file("data/rxcodes.xml", "<r/>\n");
    }
    // One change of the transmit file, read back as the edit intends.
    DbResult change_tx(const DbEdit &edit, const std::vector<DbTxCode> &intended) {
        std::vector<DbFileChange> c(1);
        c[0].path = TX;
        c[0].edit = edit;
        // The check gets the finished changes; here dbwrite_tx_reads_as is handed the file's
        // former bytes, its path and the codes the edit means to leave, and its answer decides
        // whether the change stays. The next test shows a false answer puts the files back.
        return dbwrite_apply(c, [&](const std::vector<DbFileChange> &done) {
            return dbwrite_tx_reads_as(done[0].old_bytes, TX, intended);
        });
    }
};

TEST_F(DbWrite, EditsReadBackAsTheLookupFindsThem) {
    struct Case {
        const char *what;
        int type;  // -1: remove
        int number;
        const char *stored;
        std::string after_a;  // what the lookup then finds for 0A1B2C3D
    };
    // Each row edits device 0A1B2C3D, given in lower case, and gives what the upper-case lookup
    // then finds, so edit and lookup agree whatever the letter case. Type -1 stands for removal,
    // after which the lookup finds nothing.
    const std::vector<Case> cases = {
        {"replace in place", 0, 5, STORED_B, "0:" + unstored(STORED_B)},
        {"add to the entry", 2, 6, "wol://192.0.2.1:9/00:11:22:33:44:55",
         "2:wol://192.0.2.1:9/00:11:22:33:44:55"},
        {"remove", -1, 5, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tree.write_file("data/txcodes.xml", TXCODES);
        const DbResult r = change_tx(
            [&](xmlDoc *doc) {
                // The edit returns a string: dbwrite_remove_code's result is passed on, and the
                // put branch returns an empty one.
                if (c.type < 0) return dbwrite_remove_code(doc, "0a1b2c3d", c.number);
                dbwrite_put_code(doc, "0a1b2c3d", c.number, c.type, c.stored);
                return std::string();
            },
            {{"0a1b2c3d", c.number, c.type, c.stored}});
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(found("0A1B2C3D", c.number), c.after_a);
        EXPECT_EQ(found("1B2C3D4E", 5), "0:" + unstored(STORED_B));  // the other one's stays
        EXPECT_NE(slurp(TX).find("<!-- kept -->"), std::string::npos);
        // The .bak copy holds the whole file as it was before this change.
        EXPECT_EQ(slurp(TX + ".bak"), TXCODES);
    }
    // A refused edit writes nothing.
    tree.write_file("data/txcodes.xml", TXCODES);
    // Number 9 is not stored for the device, so the removal is refused with 400 and the file keeps
    // its bytes.
    const DbResult r =
        change_tx([](xmlDoc *doc) { return dbwrite_remove_code(doc, "0A1B2C3D", 9); }, {});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(slurp(TX), TXCODES);
}

TEST_F(DbWrite, AChangeThatDoesNotReadBackIsPutBackInEveryFile) {
    const std::string src = slurp(SRC);
    // Planted: the edit also changes the other transceiver's code, which the
    // read-back (only 0A1B2C3D's code 7 may change) refuses.
    std::vector<DbFileChange> c(2);
    // The first change plants the extra edit; the second adds a source name in another file, so
    // the test can see that both files are put back.
    c[0].path = TX;
    c[0].edit = [](xmlDoc *doc) {
        dbwrite_put_code(doc, "0A1B2C3D", 7, 0, STORED_B);
        dbwrite_put_code(doc, "1B2C3D4E", 5, 0, STORED_A);
        return std::string();
    };
    c[1].path = SRC;
    c[1].edit = [](xmlDoc *doc) {
        dbwrite_add_def(doc, "SEVEN", 7);
        return std::string();
    };
    const DbResult r = dbwrite_apply(c, [&](const std::vector<DbFileChange> &done) {
        return dbwrite_tx_reads_as(done[0].old_bytes, TX, {{"0A1B2C3D", 7, 0, STORED_B}});
    });
    // The check refuses, so the result is 500, both files are back to their bytes, and SEVEN does
    // not resolve.
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(slurp(TX), TXCODES);
    EXPECT_EQ(slurp(SRC), src);
    EXPECT_EQ(getcode("SEVEN"), -1);

    // A link in the place of a file is not replaced by one.
    ASSERT_EQ(symlink("txcodes.xml", "../../data/link.xml"), 0);
    c[1].path = "../../data/link.xml";
    // The second change now targets a symbolic link to txcodes.xml; the result is 500, txcodes.xml
    // is unchanged, and the link is still a link rather than a file.
    EXPECT_EQ(dbwrite_apply(c, [](const std::vector<DbFileChange> &) { return true; }).status, 500);
    EXPECT_EQ(slurp(TX), TXCODES);
    struct stat st {};
    ASSERT_EQ(lstat("../../data/link.xml", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // The second file cannot be written (its folder is missing): the first,
    // already written, is put back.
    c[1].path = "../../data/none/srcdefs.xml";
    // The check accepts everything, so the 500 comes from the write itself.
    const DbResult w = dbwrite_apply(c, [](const std::vector<DbFileChange> &) { return true; });
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(slurp(TX), TXCODES);
}

TEST_F(DbWrite, NamesAreAddedRenamedAndRemovedAsTheLookupReadsThem) {
    std::vector<DbFileChange> c(1);
    c[0].path = SRC;
    long number = 0;
    // Each step runs one edit of the source file with a check that always accepts.
    const auto run = [&](DbEdit edit) {
        c[0].edit = std::move(edit);
        return dbwrite_apply(c, [](const std::vector<DbFileChange> &) { return true; });
    };
    ASSERT_TRUE(run([](xmlDoc *d) {
                    dbwrite_add_def(d, "Mute", 9);
                    return std::string();
                }).ok());
    // Stored as "Mute" but found as "mute": the lookup ignores letter case.
    EXPECT_EQ(getcode("mute"), 9);
    EXPECT_TRUE(dbwrite_name_taken({SRC, SINK}, "MUTE", ""));
    // The third argument excludes one name: MUTE is taken unless "mute" is excluded, so this
    // comparison also ignores case.
    EXPECT_FALSE(dbwrite_name_taken({SRC, SINK}, "MUTE", "mute"));
    ASSERT_TRUE(
        run([&](xmlDoc *d) { return dbwrite_rename_defs(d, "power", "On", &number); }).ok());
    // The rename reports, through the pointer, the number of the definition it renamed: 5 for
    // POWER.
    EXPECT_EQ(number, 5);
    EXPECT_EQ(getcode("On"), 5);
    EXPECT_EQ(getcode("POWER"), -1);
    ASSERT_TRUE(run([](xmlDoc *d) { return dbwrite_remove_defs(d, "ON"); }).ok());
    EXPECT_EQ(getcode("On"), -1);
    // Removing a name that is no longer there is refused with 400.
    EXPECT_EQ(run([](xmlDoc *d) { return dbwrite_remove_defs(d, "ON"); }).status, 400);
}

TEST_F(DbWrite, ImportRefusesTakenNumbersAndNamesOnlyFreeNames) {
    // Three copies of the same code under the names "Up", "power" (already a source name) and "bad
    // name".
    std::vector<named_code_t> codes(3);
    const char *names[] = {"Up", "power", "bad name"};
    for (int i = 0; i < 3; ++i) {
        codes[i].name = names[i];
        std::string err;
        ASSERT_EQ(ir_from_pronto(unstored(STORED_B), &codes[i].code, &err), 0) << err;
    }
    const DbImportPaths paths{TX, SRC, SINK};
    const DbImportChecks checks = dbwrite_default_checks();
    // An explicit start of 4 is refused with 400, as is a seven-character device id; neither call
    // writes the transmit file.
    EXPECT_EQ(dbwrite_plan_import(paths, "0A1B2C3D", 4, codes, checks).result.status, 400);
    EXPECT_EQ(dbwrite_plan_import(paths, "0A1B2C3", 0, codes, checks).result.status, 400);
    EXPECT_EQ(slurp(TX), TXCODES);
    // With -1 the plan picks the numbers, here 1 to 3, leaving 0 free.
    const DbImportPlan plan = dbwrite_plan_import(paths, "0A1B2C3D", -1, codes, checks);
    ASSERT_TRUE(plan.result.ok()) << plan.result.error;
    ASSERT_TRUE(dbwrite_import(paths, "0A1B2C3D", plan).ok());
    // Each imported number holds the code as given, type 0.
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(found("0a1b2c3d", n), "0:" + unstored(STORED_B));
    EXPECT_EQ(found("0a1b2c3d", 0), "");  // 0 is left: the name command cannot send it
    EXPECT_EQ(getcode("Up"), 1);
    EXPECT_EQ(getcode("power"), 5);  // taken: the code is not named
    EXPECT_FALSE(plan.items[1].named);
    // Items 1 and 2 are imported without names; only "Up" gets a definition, as number 1.
    EXPECT_FALSE(plan.items[2].named);
    // The same numbers again: refused at the write too, nothing changed.
    const std::string tx = slurp(TX);
    // dbwrite_import checks the numbers again when it writes, so a second run of the same plan is
    // refused with 400 and the file stays as it was.
    EXPECT_EQ(dbwrite_import(paths, "0A1B2C3D", plan).status, 400);
    EXPECT_EQ(slurp(TX), tx);
}

TEST(XmlFile, ExportThenImportKeepsNamesAndDurations) {
    std::vector<named_code_t> codes;
    for (const char *p : {"NEC1", "RC5", "Sony12"}) {
        named_code_t nc;
        // Each name carries XML markup characters, a quote and a non-ASCII letter, which have to
        // survive the round trip unchanged.
        nc.name = std::string(p) + "<&>\"é";
        irp_args_t a;
        a.d = 7;
        a.f = 21;
        std::string err;
        ASSERT_EQ(irp_render(p, a, &nc.code, &err), 0) << err;
        codes.push_back(nc);
    }
    // Written for device 0A1B2C3D under numbers 10 to 12, then read back with the format detected
    // from the text.
    const std::string text = xmlfile_write(codes, "0A1B2C3D", {10, 11, 12});
    std::vector<named_code_t> back;
    std::string err;
    ASSERT_EQ(codefile_read(text, code_format_t::any, &back, &err), 0) << err << text;
    ASSERT_EQ(back.size(), codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        EXPECT_EQ(back[i].name, codes[i].name);
        ASSERT_EQ(back[i].code.intro.size(), codes[i].code.intro.size());
        ASSERT_EQ(back[i].code.repeat.size(), codes[i].code.repeat.size());
        // Within one carrier period, the unit of a Pronto word.
        const double tick = 1e6 / codes[i].code.freq_hz + 1;
        for (std::size_t k = 0; k < codes[i].code.intro.size(); ++k)
            EXPECT_NEAR(back[i].code.intro[k], codes[i].code.intro[k], tick);
        for (std::size_t k = 0; k < codes[i].code.repeat.size(); ++k)
            EXPECT_NEAR(back[i].code.repeat[k], codes[i].code.repeat[k], tick);
    }
}

TEST(XmlFile, BadFilesAreRefusedWithTheirLine) {
    const std::string good = std::string("<t><d><Codes><type>0</type><number>1</number><data>") +
                             STORED_A + "</data></Codes></d></t>";
    struct Case {
        std::string text;
        std::string error;
    };
    // Each row: a bad file and the start of its error, which gives the line where reading failed;
    // for the code with bad data only "code 4: " is checked, not the text after it.
    const std::vector<Case> cases = {
        {"<t><d>\n<Codes>", "line 2: not well-formed XML"},
        {"<!DOCTYPE t [<!ENTITY x \"y\">]><t/>", "line 1: a document type declaration"},
        {"<t><d>\n\n<Codes><type>2</type><number>3</number><data>wol://a</data></Codes></d></t>",
         "line 3: code 3 is of type 2, not an IR code (type 0)"},
        {"<t><d><Codes><type>0</type><number>4</number><data>0000_zz</data></Codes></d></t>",
         "line 1: code 4: "},
        {"<t><d><Codes><type>0</type><number>6</number><name>a\tb</name><data>" +
             std::string(STORED_A) + "</data></Codes></d></t>",
         "line 1: code 6: a control character in its name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<named_code_t> out;
        std::string err;
        EXPECT_EQ(codefile_read(c.text, code_format_t::xml, &out, &err), -1);
        EXPECT_EQ(err.substr(0, c.error.size()), c.error);
        // A refused file yields no codes at all, not even those read before the error.
        EXPECT_TRUE(out.empty());
    }
    std::vector<named_code_t> out;
    std::string err;
    ASSERT_EQ(codefile_read(good, code_format_t::any, &out, &err), 0) << err;
    ASSERT_EQ(out.size(), 1u);
    // A code without a name element is named from its number.
    EXPECT_EQ(out[0].name, "code1");
}

TEST(DbBackup, ReadsOnlyWhatItWritesAndRefusesDamage) {
    DbBackup b;
    // parts[1] is left unset while parts[2] is an empty string; the round trip keeps the two
    // apart.
    b.parts[0] = std::string("<t>\nline\n</t>\n");
    b.parts[2] = std::string("");
    b.parts[3] = std::string("<s/>");
    const std::string text = dbbackup_write(b);
    DbBackup back;
    std::string err;
    ASSERT_EQ(dbbackup_read(text, &back, &err), 0) << err;
    for (int i = 0; i < DB_FILES; ++i) EXPECT_EQ(back.parts[i], b.parts[i]) << i;

    const auto flipped = [&](std::size_t at) {
        std::string t = text;
        // Flips the lowest bit of one byte.
        t[at] = static_cast<char>(t[at] ^ 1);
        return t;
    };
    const std::vector<std::string> bad = {
        text.substr(0, text.size() - 1),       // cut
        text + "x",                            // something after the end
        flipped(text.find("line")),            // a byte of a part
        flipped(text.find("part rx") + 5),     // a part's name
        "velna-backup 2\n" + text.substr(15),  // another version
    };
    for (const std::string &t : bad) {
        DbBackup out;
        out.parts[0] = std::string("untouched");
        // Each damaged text is refused; the read must not touch the caller's struct, whose first
        // part is preset to "untouched".
        EXPECT_EQ(dbbackup_read(t, &out, &err), -1) << t;
        EXPECT_EQ(out.parts[0], std::string("untouched"));
    }
}

TEST_F(DbWrite, RestoreChecksEveryPartBeforeWritingAny) {
    const std::string paths[DB_FILES] = {TX, RX, SRC, SINK};
    std::string text;
    std::string err;
    // The backup is made from the four fixture files, then two of them are changed so the restore
    // has something to put back.
    ASSERT_EQ(dbbackup_make(paths, &text, &err), 0) << err;
    DbBackup b;
    ASSERT_EQ(dbbackup_read(text, &b, &err), 0) << err;
    const std::string src = slurp(SRC);
    tree.write_file("data/txcodes.xml", "<t/>");
    tree.write_file("data/srcdefs.xml", "<s/>");

    // A part the lookups do not read: nothing is written, not even the good parts.
    DbBackup broken = b;
    // The sink part is given an unclosed element; the restore refuses with 400 before any write,
    // so the transmit and source files keep their changed text.
    broken.parts[3] = std::string("<s><unclosed></s>");
    EXPECT_EQ(dbbackup_restore(paths, broken).status, 400);
    EXPECT_EQ(slurp(TX), "<t/>");
    EXPECT_EQ(slurp(SRC), "<s/>");

    ASSERT_TRUE(dbbackup_restore(paths, b).ok());
    EXPECT_EQ(slurp(TX), TXCODES);
    EXPECT_EQ(slurp(SRC), src);
    // After the restore the lookups read the restored files.
    EXPECT_EQ(found("1B2C3D4E", 5), "0:" + unstored(STORED_B));
    EXPECT_EQ(getcode("power"), 5);
}

// A change of several files stopped after it was decided: the journal names
// each staged file and the file it replaces. A settle finishes exactly that
// and nothing a journal might name beyond it.
TEST_F(DbWrite, AStoppedChangeIsFinishedByASettleAndOnlyOverItsOwnFiles) {
    const std::string data = tree.root + "/data";
    const std::string journal = data + "/" + CODEDB_CHANGE_JOURNAL;
    struct Case {
        const char *what;
        std::string journal;
        int status;
        std::string tx, src;  // the files after the settle
        bool journal_left;
    };
    const std::string tx_old = TXCODES;
    const std::string src_old = "<s>\n  <d><name>POWER</name><number>5</number></d>\n</s>\n";
    // Each row: journal text, settle result, expected files, whether the journal stays. A line is
    // a staged name, a tab and the database name it replaces. A staged file that no longer exists
    // counts as already in place; a non-database target, a name that is not a staged copy, a path
    // outside the folder or a line without a tab makes settle return -1, change nothing and keep
    // the journal.
    const std::vector<Case> cases = {
        {"both staged files are put in place",
         "txcodes.xml.tmp-aB3dE9\ttxcodes.xml\n"
         "srcdefs.xml.tmp-Zz0000\tsrcdefs.xml\n",
         0, "<t/>\n", "<s/>\n", false},
        {"one was put in place before the stop",
         "txcodes.xml.tmp-gone00\ttxcodes.xml\n"
         "srcdefs.xml.tmp-Zz0000\tsrcdefs.xml\n",
         0, tx_old, "<s/>\n", false},
        {"a file that is not a database", "txcodes.xml.tmp-aB3dE9\tpasswd\n", -1, tx_old, src_old,
         true},
        {"a name that is not a staged copy", "other.xml\ttxcodes.xml\n", -1, tx_old, src_old, true},
        {"a path out of the folder", "../txcodes.xml.tmp-aB3dE9\ttxcodes.xml\n", -1, tx_old,
         src_old, true},
        {"a line without its tab", "txcodes.xml.tmp-aB3dE9\n", -1, tx_old, src_old, true},
    };
    for (const Case &c : cases) {
        tree.write_file("data/txcodes.xml", tx_old);
        tree.write_file("data/srcdefs.xml", src_old);
        // Both staged copies are written fresh for each row; only the journal decides which of
        // them settle uses.
        tree.write_file("data/txcodes.xml.tmp-aB3dE9", "<t/>\n");
        tree.write_file("data/srcdefs.xml.tmp-Zz0000", "<s/>\n");
        tree.write_file(std::string("data/") + CODEDB_CHANGE_JOURNAL, c.journal);
        EXPECT_EQ(dbwrite_settle(data), c.status) << c.what;
        EXPECT_EQ(slurp(TX), c.tx) << c.what;
        EXPECT_EQ(slurp(SRC), c.src) << c.what;
        EXPECT_EQ(access(journal.c_str(), F_OK) == 0, c.journal_left) << c.what;
        ::unlink(journal.c_str());
        ::unlink((data + "/txcodes.xml.tmp-aB3dE9").c_str());
        ::unlink((data + "/srcdefs.xml.tmp-Zz0000").c_str());
    }
    // With the journal removed, settle has nothing to do and returns 0.
    EXPECT_EQ(dbwrite_settle(data), 0);  // no journal: nothing to do
}

// The daemon's lookups keep what they read while a journal is there, and
// read the files again once it is gone.
TEST_F(DbWrite, LookupsKeepTheirSetWhileAChangeIsUnfinished) {
    // The lookups have read the set before the journal appears.
    ASSERT_EQ(found("0A1B2C3D", 5), "0:" + unstored(STORED_A));
    tree.write_file(std::string("data/") + CODEDB_CHANGE_JOURNAL,
                    "txcodes.xml.tmp-aB3dE9\ttxcodes.xml\n");
    tree.write_file("data/txcodes.xml", "<t/>\n");
    // While the journal exists, the lookup still answers from the set it read, not from the new
    // "<t/>".
    EXPECT_EQ(found("0A1B2C3D", 5), "0:" + unstored(STORED_A));
    ASSERT_EQ(dbwrite_settle(tree.root + "/data"), 0);
    // The staged copy the journal names does not exist, so settle leaves txcodes.xml as "<t/>" and
    // removes the journal, after which the lookup reads the files again and finds nothing.
    EXPECT_EQ(found("0A1B2C3D", 5), "");
}

// A restore puts the four files in place through one journal, leaves
// nothing beside them, and a writer that follows starts from the new set.
TEST_F(DbWrite, ARestoreLeavesNoJournalOrStagedFile) {
    const std::string paths[DB_FILES] = {TX, RX, SRC, SINK};
    std::string text;
    std::string err;
    ASSERT_EQ(dbbackup_make(paths, &text, &err), 0) << err;
    DbBackup b;
    ASSERT_EQ(dbbackup_read(text, &b, &err), 0) << err;
    tree.write_file("data/txcodes.xml", "<t/>");
    // The restore brings TXCODES back over "<t/>".
    ASSERT_TRUE(dbbackup_restore(paths, b).ok());
    EXPECT_EQ(slurp(TX), TXCODES);
    EXPECT_EQ(dbwrite_remove_stale({TX, RX, SRC, SINK}), 0);
    // The restore's journal is gone once the restore returns.
    EXPECT_NE(access((tree.root + "/data/" + CODEDB_CHANGE_JOURNAL).c_str(), F_OK), 0);
}

}  // namespace
