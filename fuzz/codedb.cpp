// The code database lookups over arbitrary file contents. A scratch tree with
// the four database files is made once; each input replaces one of them
// (byte 0 chooses which: 0 transmit, 1 receive, 2 sources, 3 sinks; the rest
// is the file) while the other three keep a small valid fixture, and every
// lookup runs over the result. The results must keep the lookups' promises
// whatever the files hold.
#include "codes/codedb.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

constexpr size_t NAME_BUF = 256;
constexpr size_t RX_LINE_BUF = 267;

// A received code as the receive conversion writes it (12 pairs, once form).
constexpr char kReceived[] =
    "QSIRPULSE000 0000 006d 000c 0000 015d 00af 0015 0015 0015 0041 0015 0015 0015 0041 "
    "0015 0041 0015 0015 0015 0041 0015 0015 0015 0041 0015 05e0 \r";

constexpr char kTxcodes[] =
    "<txcodes>\n"
    " <device><devid>0A1B2C3D</devid>\n"
    "  <Codes><type>0</type><number>5</number>"
    "<data>0000_006D_0000_0005_0156_00AB_0015_0015_0015_0040_0015_0015_0015_0E4A</data></Codes>\n"
    "  <Codes><type>2</type><number>6</number><data>wol://192.168.1.255:9/0011223344ab</data>"
    "</Codes>\n"
    " </device>\n"
    " <device><Codes><type>1</type><number>7</number><data>raw text</data></Codes>"
    "<devid>1B2C3D4E</devid></device>\n"
    "</txcodes>\n";

constexpr char kSrcdefs[] =
    "<srcdefs><def><name>POWER</name><number>5</number></def>"
    "<def><name>MUTE</name><number>6</number></def></srcdefs>\n";

constexpr char kSinkdefs[] =
    "<sinkdefs><def><name>VOLUP</name><number>7</number></def>"
    "<def><number>8</number><name>power</name></def></sinkdefs>\n";

std::string g_rxcodes;  // built from kReceived, so the fixture matches it

struct db_file_t {
    const char *name;
    const std::string *fixture;
};

std::string g_tx = kTxcodes, g_src = kSrcdefs, g_sink = kSinkdefs;
const std::array<db_file_t, 4> kFiles = {{{"txcodes.xml", &g_tx},
                                          {"rxcodes.xml", &g_rxcodes},
                                          {"srcdefs.xml", &g_src},
                                          {"sinkdefs.xml", &g_sink}}};

std::string g_data_dir;
int g_replaced = -1;  // file that holds the previous input

void write_db(size_t which, const char *text, size_t len) {
    fuzz_write_file(g_data_dir + "/" + kFiles[which].name, text, len);
}

void check_hexcode(const char *devid, int codenum) {
    // Exactly the buffer the interface asks for, so a longer copy overflows.
    std::unique_ptr<char[]> buf(new char[CODEDB_DATA_MAX + 1]);
    int type = -1;
    const int len = gethexcode(devid, codenum, &type, buf.get());
    if (len < 0 || len > CODEDB_DATA_MAX) fuzz_fail("transmit lookup length outside 0..990");
    if (strnlen(buf.get(), CODEDB_DATA_MAX + 1) != static_cast<size_t>(len))
        fuzz_fail("transmit lookup length differs from its text");
    if (len == 0 && type != 0) fuzz_fail("transmit lookup found nothing but set a type");
    if (type == 0 && memchr(buf.get(), '_', static_cast<size_t>(len)))
        fuzz_fail("type-0 code text still holds underscores");
}

void check_rxname(int typ, int tnum) {
    std::unique_ptr<char[]> nam(new char[NAME_BUF]);
    const int r = getrxname(typ, tnum, nam.get());
    const size_t n = strnlen(nam.get(), NAME_BUF);
    if (n == NAME_BUF) fuzz_fail("name not terminated inside its buffer");
    if (r == 1 ? n == 0 : (r != -1 || n != 0)) fuzz_fail("number-to-name result and name disagree");
}

void check_rxcode(const char *devid) {
    std::unique_ptr<char[]> rbuf(new char[RX_LINE_BUF]);
    const int r = find_rxcode(devid, kReceived, rbuf.get());
    if (r == -1) return;
    if (r != 1) fuzz_fail("receive matching result neither 1 nor -1");
    const size_t n = strnlen(rbuf.get(), RX_LINE_BUF);
    if (n == RX_LINE_BUF || n < 11 || strncmp(rbuf.get(), "QSIRNCODE ", 10) != 0 ||
        rbuf[n - 1] != '\r')
        fuzz_fail("receive matching line malformed");
}

// The transmit list that the console shows is what the lookups find: every
// code it lists for a device is what gethexcode gives for that device and
// number, and a device's lookups find no number it does not list.
void check_tx_view(const std::string &path) {
    TxView view;
    const int status = codedb_read_tx_view(path.c_str(), view);
    if (status != CODEDB_READ_OK && !view.devices.empty())
        fuzz_fail("transmit view of an unread file");
    // Only the transmit file is read by gethexcode.
    if (path.size() < 11 || path.compare(path.size() - 11, 11, "txcodes.xml") != 0) return;
    std::unique_ptr<char[]> buf(new char[CODEDB_DATA_MAX + 1]);
    size_t checked = 0;
    for (const TxViewDevice &d : view.devices) {
        std::vector<bool> listed(1000);
        for (const TxViewCode &c : d.codes) {
            if (c.number <= 999) listed[static_cast<size_t>(c.number)] = true;
        }
        for (const TxViewCode &c : d.codes) {
            if (c.number > 999 || ++checked > 64) continue;
            int type = -1;
            const int len = gethexcode(d.id.c_str(), c.number, &type, buf.get());
            if (c.too_long() ? len != 0 : len != static_cast<int>(c.len) || type != c.type)
                fuzz_fail("transmit view and lookup disagree");
            std::string text = view.data(c);
            if (c.type == 0)
                for (char &ch : text)
                    if (ch == '_') ch = ' ';
            if (!c.too_long() && text != std::string(buf.get(), static_cast<size_t>(len)))
                fuzz_fail("transmit view and lookup disagree on the data");
        }
        if (checked > 64) break;
        for (const int n : {0, 1, 5, 6, 7, 999}) {
            int type = -1;
            if (!listed[static_cast<size_t>(n)] &&
                gethexcode(d.id.c_str(), n, &type, buf.get()) != 0)
                fuzz_fail("a lookup finds a code the transmit view does not list");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_and_childless();
    g_data_dir = fuzz_scratch_tree(true) + "/data";
    std::string data(kReceived + 13, sizeof kReceived - 1 - 13 - 2);
    for (char &c : data)
        if (c == ' ') c = '_';
    g_rxcodes =
        "<rxcodes>\n"
        " <device><devid>0A1B2C3D</devid><devtype>0</devtype>\n"
        "  <Codes><type>0</type><number>5</number><data>" +
        data +
        "</data></Codes>\n"
        " </device>\n"
        " <device><devid>1B2C3D4E</devid><devtype>1</devtype>\n"
        "  <Codes><type>0</type><number>7</number><data>" +
        data +
        "</data></Codes>\n"
        " </device>\n"
        "</rxcodes>\n";
    for (size_t k = 0; k < kFiles.size(); ++k)
        write_db(k, kFiles[k].fixture->data(), kFiles[k].fixture->size());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const size_t which = data[0] % kFiles.size();
    if (g_replaced >= 0 && static_cast<size_t>(g_replaced) != which)
        write_db(static_cast<size_t>(g_replaced), kFiles[g_replaced].fixture->data(),
                 kFiles[g_replaced].fixture->size());
    write_db(which, reinterpret_cast<const char *>(data + 1), size - 1);
    g_replaced = static_cast<int>(which);

    check_hexcode("", 5);
    check_hexcode("0a1b2c3d", 6);
    check_hexcode("1B2C3D4E", 7);
    const int src = getcode("POWER");
    const int sink = getcode("VOLUP");
    if (src < -1 || sink < -1) fuzz_fail("name-to-number result below -1");
    check_rxname(0, 5);
    check_rxname(1, 7);
    check_rxcode("0A1B2C3D");
    check_rxcode("");

    // The list readers walk the same bytes on their own.
    const std::string path = g_data_dir + "/" + kFiles[which].name;
    std::vector<CodeDefEntry> defs;
    if (!codedb_read_defs(path.c_str(), defs) && !defs.empty())
        fuzz_fail("definitions list of an unread file");
    check_tx_view(path);
    return 0;
}
