// The kept forms of the code databases against a fresh parse. Each input is a
// small program: it builds random databases, changes them in every way a file
// can change (rewritten, edited in place at the same size with the old
// modification time put back, replaced by rename, removed, left to age past
// the racy window) and after every change runs a batch of random lookups, each
// twice: once from the kept forms, once walking a freshly parsed document.
// Results, texts and log lines must be the same.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codes/codedb.h"
#include "core/log.h"
#include "fuzz_support.h"

namespace {

// Long enough for the timestamps of any local file system this runs on (a
// jiffy), short enough that an input may wait it out.
constexpr long long RACY_WINDOW_NS = 20'000'000;
// 25 ms is longer than the 20 ms racy window set at start, so after one wait a file's modification
// time lies outside it.
constexpr useconds_t AGE_US = 25'000;
constexpr int MAX_AGES = 2;  // waits per input
// At most 24 file changes per input, each followed by its own batch of lookups.
constexpr int MAX_OPS = 24;
// The name buffer handed to getrxname and the line buffer handed to find_rxcode.
constexpr size_t NAME_BUF = 256;
constexpr size_t RX_LINE_BUF = 267;

// Indexed by file number: 0 transmit, 1 receive, 2 source definitions, 3 sink definitions;
// database() builds name/number files for 2 and 3.
const std::array<const char *, 4> kFileNames = {"txcodes.xml", "rxcodes.xml", "srcdefs.xml",
                                                "sinkdefs.xml"};
// The same identifier in other cases, with a leading space and empty, so matching rules are
// compared as well as results.
const std::array<const char *, 6> kIds = {"0A1B2C3D", "0a1b2c3d",  "1B2C3D4E",
                                          "",         " 0A1B2C3D", "2C3D4E5F"};
const std::array<const char *, 7> kNames = {"POWER", "power", "Mute", "MUTE", "VolUp", "", "x"};
// Durations (in words) of the received code; stored codes vary around them.
const std::array<int, 12> kBase = {50, 60, 100, 100, 100, 100, 10, 10, 100, 100, 70, 80};

// Reads the input as a stream of choices; past its end every choice is 0.
struct Choices {
    const uint8_t *p;
    size_t left;
    // Once the input runs out every byte reads 0, so the builders still finish and take their
    // first option each time.
    uint8_t byte() {
        if (left == 0) return 0;
        --left;
        return *p++;
    }
    int pick(int n) { return byte() % n; }
    // The main loop stops changing files once the input is used up.
    bool done() const { return left == 0; }
};

std::string g_data_dir;
// Log lines caught during one lookup; compare() checks the kept run's lines against the fresh
// run's.
std::vector<std::string> g_log;

// The level goes into the line, so an error and an info message with the same text still differ.
void capture(int level, const char *msg) {
    g_log.push_back(std::string(level == LOG_LVL_ERROR ? "error: " : "info: ") + msg);
}

std::string path_of(int file) {
    return g_data_dir + "/" + kFileNames[static_cast<size_t>(file)];
}

// Pronto words joined by sep ('_' as stored in a database, ' ' as in a received line): 0000, a
// frequency word, 0000, then the pair count. Shape 0 keeps the 12 words (count 0006), shape 1
// drops two (0005), shape 2 adds two (0007), shapes 3 to 7 rescale one word.
std::string pronto(Choices *in, char sep) {
    // 0x6D appears twice, so half the codes carry the received code's frequency word 006d.
    static const std::array<int, 4> freqs = {0x6D, 0x6D, 0x73, 0x40};
    std::vector<int> words(kBase.begin(), kBase.end());
    const int shape = in->pick(8);
    if (shape == 1) words.resize(words.size() - 2);  // shorter than the received code
    if (shape == 2) words.insert(words.end(), {30, 30});
    if (shape >= 3) {
        // Move one duration, inside or outside the window.
        const size_t i = static_cast<size_t>(in->pick(static_cast<int>(words.size())));
        // Scales by 60..139 percent: a word of 100 with pick 0 becomes 60, with pick 79 becomes
        // 139.
        words[i] = words[i] * (60 + in->pick(80)) / 100;
    }
    std::string s;
    char b[8];
    auto add = [&](int v) {
        snprintf(b, sizeof b, "%04X", v);
        if (!s.empty()) s += sep;
        s += b;
    };
    add(0);
    add(freqs[static_cast<size_t>(in->pick(4))]);
    add(0);
    add(static_cast<int>(words.size() / 2));
    for (int w : words) add(w);
    // Cutting the text in half can split a word as well as drop the later ones.
    if (shape == 7) s.resize(s.size() / 2);  // no valid code
    return s;
}

std::string value(Choices *in, const char *kind) {
    const int c = in->pick(16);
    // Besides plain numbers, the list holds text with a leading space, a trailing letter, a plus
    // sign, an empty string, -1 and 1029.
    if (strcmp(kind, "number") == 0) {
        static const std::array<const char *, 16> v = {
            "0", "1", "2", "5", "5", "6", "7", "999", "-1", " 5", "5x", "", "3", "4", "1029", "+6"};
        return v[static_cast<size_t>(c)];
    }
    if (strcmp(kind, "type") == 0 || strcmp(kind, "devtype") == 0) {
        static const std::array<const char *, 8> v = {"0", "0", "0", "1", "2", "-1", "x", ""};
        return v[static_cast<size_t>(c % 8)];
    }
    if (strcmp(kind, "devid") == 0) return kIds[static_cast<size_t>(c % kIds.size())];
    if (strcmp(kind, "name") == 0) {
        // One name in sixteen is 300 characters, longer than the 256-byte name buffer.
        if (c == 15) return std::string(300, 'N');
        return kNames[static_cast<size_t>(c % kNames.size())];
    }
    // data
    if (c < 9) return pronto(in, '_');
    if (c < 11) return "wol://192.168.1.255:9/0011223344ab";
    // 990, 991 or 992 characters, on both sides of the 990 that the transmit checks treat as the
    // longest length.
    if (c < 12) return std::string(991 + in->pick(3) - 1, 'D');
    if (c < 13) return "";
    // An entity reference and a character reference, which come out the same only when both runs
    // expand them alike.
    if (c < 14) return "&amp;_&#x41;";
    return "RAW_TEXT";
}

std::string element(Choices *in, const char *name) {
    return std::string("<") + name + ">" + value(in, name) + "</" + name + ">";
}

// Comments, loose text, unknown elements and a <data> outside any Codes element, to sit between
// the fields that count.
std::string filler(Choices *in) {
    switch (in->pick(4)) {
        case 0:
            return "<!-- note -->";
        case 1:
            return "\n  text ";
        case 2:
            return "<other>5</other>";
        default:
            return "<data>stray</data>";
    }
}

// 0..7 children, each a type, number or data element (three in four) or filler, so fields may be
// missing, repeated or in any order.
std::string codes_element(Choices *in) {
    static const std::array<const char *, 3> fields = {"type", "number", "data"};
    std::string s = "<Codes>";
    const int n = in->pick(8);
    for (int k = 0; k < n; ++k) {
        const int f = in->pick(4);
        s += f < 3 ? element(in, fields[static_cast<size_t>(f)]) : filler(in);
    }
    return s + "</Codes>";
}

// Zero to five entries under <db>; definition files get name and number children, code files get
// devid and Codes, and only the receive file gets devtype.
std::string database(Choices *in, int file) {
    std::string s = "<?xml version=\"1.0\"?>\n<db>\n";
    const int entries = in->pick(6);
    for (int e = 0; e < entries; ++e) {
        s += " <e>";
        const int children = in->pick(7);
        for (int k = 0; k < children; ++k) {
            const int c = in->pick(8);
            if (file >= 2) {
                s += c < 3 ? element(in, "name") : c < 6 ? element(in, "number") : filler(in);
            } else {
                s += c < 2                ? element(in, "devid")
                     : c < 5              ? codes_element(in)
                     : c < 6 && file == 1 ? element(in, "devtype")
                                          : filler(in);
            }
        }
        s += "</e>\n";
    }
    s += "</db>\n";
    // One database in 32 is cut in half and one in 32 gains a DOCTYPE with an entity; the rest are
    // left as built.
    const int damage = in->pick(32);
    if (damage == 0) s.resize(s.size() / 2);
    // Inserted before <db>, so it follows the XML declaration.
    if (damage == 1) s.insert(s.find("<db>"), "<!DOCTYPE db [<!ENTITY x \"0A1B2C3D\">]>");
    return s;
}

void write_all(int fd, const std::string &text) {
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        fuzz_fail("cannot write a database file");
}

void rewrite(int file, const std::string &text) {
    fuzz_write_file(path_of(file), text.data(), text.size());
}

// Changes digits and letters in place, keeping size and modification time.
void edit_same_size(Choices *in, int file) {
    const std::string path = path_of(file);
    struct stat st {};
    // A missing or empty file is left alone; the position below is taken modulo the size, which
    // must not be zero.
    if (stat(path.c_str(), &st) != 0 || st.st_size == 0) return;
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) fuzz_fail("cannot open a database file");
    std::string text(static_cast<size_t>(st.st_size), '\0');
    if (read(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        fuzz_fail("cannot read a database file");
    const int edits = 1 + in->pick(3);
    for (int k = 0; k < edits; ++k) {
        // From a chosen place, the next digit or letter changes.
        size_t i = (static_cast<size_t>(in->byte()) << 8 | in->byte()) % text.size();
        for (; i < text.size(); ++i) {
            char &ch = text[i];
            if (ch >= '0' && ch <= '9') {
                // Advances by 1..9 modulo 10 so the digit always changes: '7' with pick 2 becomes
                // (7 + 1 + 2) % 10 = 0.
                ch = static_cast<char>('0' + (ch - '0' + 1 + in->pick(9)) % 10);
                break;
            }
            if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z')) {
                // Flipping bit 0x20 swaps an ASCII letter's case.
                ch ^= 0x20;
                break;
            }
        }
    }
    // Writing from the start over the same number of bytes leaves the size as it was.
    if (lseek(fd, 0, SEEK_SET) != 0) fuzz_fail("cannot rewind a database file");
    write_all(fd, text);
    // The access and modification times from before the write are put back, so size and time alone
    // cannot show the edit.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (futimens(fd, times) != 0) fuzz_fail("cannot set a file's times");
    close(fd);
}

// The written file takes the database's name in one rename, so the path names a new file.
void replace_by_rename(int file, const std::string &text) {
    const std::string tmp = path_of(file) + ".new";
    fuzz_write_file(tmp, text.data(), text.size());
    if (rename(tmp.c_str(), path_of(file).c_str()) != 0) fuzz_fail("cannot rename");
}

// Runs a lookup from the kept forms, then from a fresh parse; the two must
// give the same result, the same texts and the same log lines.
template <class Lookup>
void compare(Lookup &&lookup, const char *what) {
    g_log.clear();
    // Kept forms on for the first run, off for the second, then on again so later lookups and the
    // next input use them.
    codedb_set_cache(true);
    const std::string kept = lookup();
    const std::vector<std::string> kept_log = g_log;
    g_log.clear();
    codedb_set_cache(false);
    const std::string fresh = lookup();
    codedb_set_cache(true);
    if (kept != fresh) {
        fprintf(stderr, "%s: kept form gave [%s], fresh parse [%s]\n", what, kept.c_str(),
                fresh.c_str());
        fuzz_fail("kept form and fresh parse disagree");
    }
    // g_log now holds only the fresh run's lines, since it was cleared between the runs.
    if (kept_log != g_log) fuzz_fail("kept form and fresh parse log differently");
}

// Shaped like the receive conversion's text: "QSIRPULSE000 ", space-separated words, then " \r".
std::string received_line(Choices *in) {
    return "QSIRPULSE000 " + pronto(in, ' ') + " \r";
}

void lookups(Choices *in) {
    // 1..8 lookups, each of one of the four kinds.
    const int n = 1 + in->pick(8);
    for (int k = 0; k < n; ++k) {
        switch (in->pick(4)) {
            case 0: {
                const char *devid =
                    kIds[static_cast<size_t>(in->pick(static_cast<int>(kIds.size())))];
                // atoi reads " 5" and "5x" as 5, "+6" as 6 and "" as 0, so several texts reach the
                // lookup as the same number.
                const int num = std::atoi(value(in, "number").c_str());
                compare(
                    [&] {
                        std::array<char, CODEDB_DATA_MAX + 1> buf{};
                        // -7 is kept when a lookup leaves the type unset, which both runs must
                        // then show alike.
                        int type = -7;
                        const int len = gethexcode(devid, num, &type, buf.data());
                        return std::to_string(len) + " " + std::to_string(type) + " " + buf.data();
                    },
                    "gethexcode");
                break;
            }
            case 1: {
                const std::string name = value(in, "name");
                compare([&] { return std::to_string(getcode(name.c_str())); }, "getcode");
                break;
            }
            case 2: {
                // Types -1, 0 and 1.
                const int typ = in->pick(3) - 1;
                const int num = std::atoi(value(in, "number").c_str());
                compare(
                    [&] {
                        std::array<char, NAME_BUF> nam{};
                        const int r = getrxname(typ, num, nam.data());
                        return std::to_string(r) + " " + nam.data();
                    },
                    "getrxname");
                break;
            }
            default: {
                const char *devid =
                    kIds[static_cast<size_t>(in->pick(static_cast<int>(kIds.size())))];
                const std::string line = received_line(in);
                compare(
                    [&] {
                        std::array<char, RX_LINE_BUF> rbuf{};
                        const int r = find_rxcode(devid, line.c_str(), rbuf.data());
                        // The buffer is compared only on a match.
                        return std::to_string(r) + " " + (r == 1 ? rbuf.data() : "");
                    },
                    "find_rxcode");
                break;
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_and_childless();
    g_data_dir = fuzz_scratch_tree(true) + "/data";
    log_set_hook(capture);
    // The 20 ms racy window that AGE_US waits out.
    codedb_set_racy_window(RACY_WINDOW_NS);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Choices in{data, size};
    // Every input starts from four databases of its own.
    for (int f = 0; f < 4; ++f) rewrite(f, database(&in, f));
    // The first batch runs on the four freshly written files.
    lookups(&in);
    int ages = 0;
    for (int op = 0; op < MAX_OPS && !in.done(); ++op) {
        const int file = in.pick(4);
        // 0 rewrites, 1 and 2 edit in place (twice as likely), 3 replaces by rename, 4 removes, 5
        // waits.
        switch (in.pick(6)) {
            case 0:
                rewrite(file, database(&in, file));
                break;
            case 1:
            case 2:
                edit_same_size(&in, file);
                break;
            case 3:
                replace_by_rename(file, database(&in, file));
                break;
            case 4:
                // Later lookups then run on a missing file until a rewrite or rename brings it
                // back.
                remove(path_of(file).c_str());
                break;
            default:
                // At most two waits of 25 ms per input bound its run time.
                if (ages < MAX_AGES) {
                    ++ages;
                    usleep(AGE_US);
                }
                break;
        }
        // Every change is followed by a batch, so each state of the files is compared.
        lookups(&in);
    }
    return 0;
}
