// The four XML code databases under ../../data/ and their lookups.
//
// Each file is parsed when it is first needed and kept in a compact form
// while it is unchanged; every lookup stat()s the file, and any difference in
// device, inode, size, modification or change time makes it read the file
// again, so an edited file takes effect at the very next lookup. A file
// changed less than a few seconds before it was read is read again at every
// lookup until it is older. The kept forms of a file cost a little more than
// the file's own size (docs/performance.md); a file that cannot be read keeps
// nothing and gives every lookup its not-found result.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codes/codedb_fields.h"

constexpr int CODEDB_DATA_MAX = 990;  // longest data text a transmit lookup returns
// The largest database file the gateway reads, lookups and console alike: a
// larger file is refused whole, as if it could not be read, with a log line
// that says why. Parsing takes several times a file's size in memory, and a
// full library of every device is a few MiB.
constexpr std::size_t CODEDB_FILE_MAX = std::size_t{16} * 1024 * 1024;
// Beside the databases while a change of several of them is put in place
// (codes/dbwrite.h): the lookups keep the files they have read meanwhile.
constexpr const char *CODEDB_CHANGE_JOURNAL = ".velna-change";

// Outcomes of reading a database file for a list.
constexpr int CODEDB_READ_OK = 0;
constexpr int CODEDB_UNREADABLE = -1;  // missing, not well-formed, or declares entities
constexpr int CODEDB_TOO_LARGE = -2;   // over CODEDB_FILE_MAX
// getcode() adds this to a sink's number, which marks it for the D form of the
// name command.
constexpr int SINK_NUMBER_OFFSET = 1024;

// The four files, relative to the daemon's working directory.
inline constexpr const char *TXCODES_PATH = "../../data/txcodes.xml";
inline constexpr const char *RXCODES_PATH = "../../data/rxcodes.xml";
inline constexpr const char *SRCDEFS_PATH = "../../data/srcdefs.xml";
inline constexpr const char *SINKDEFS_PATH = "../../data/sinkdefs.xml";

// buf must hold CODEDB_DATA_MAX + 1 bytes. Returns the data length, 0 when not found.
int gethexcode(const char *devid, int codenum, int *codetype, char *buf);
// A source's number, a sink's number + SINK_NUMBER_OFFSET, or -1.
int getcode(const char *cname);
// nam must hold CODE_NAME_MAX + 1 bytes. 1 found, -1 not found (nam empty).
int getrxname(int typ, int tnum, char *nam);
// The line find_rxcode gives: "QSIRNCODE " + the longest name + "\r" + NUL.
constexpr std::size_t CODEDB_RX_LINE_SIZE = 10 + CODE_NAME_MAX + 1 + 1;
// buf: "QSIRPULSE000 " + Pronto text. 1 with rbuf = "QSIRNCODE <name>\r", else -1.
// rbuf must hold CODEDB_RX_LINE_SIZE bytes.
int find_rxcode(const char *devid, const char *buf, char *rbuf);
void replace_char(char *s, char find, char replace);

// For the tests, the fuzz target and the benchmark.
// Off: every lookup parses its file afresh and walks the document, as a
// database without kept forms would; the answers are the same either way.
// Those walks are in codes/codedb_reference.cpp, which only the benchmark and
// the fuzz targets link (velna_codedb_reference); the gateway has no use for them.
void codedb_set_cache(bool on);
// How long after its last change a file is read again at every lookup; a
// negative value restores the default (3 s).
void codedb_set_racy_window(long long ns);
// How many times a file has been parsed into a kept form.
long codedb_parse_count();
// Bytes held by the kept forms of the four files.
size_t codedb_cache_bytes();

// The entries of a definitions file as written, for lists of what it holds.
// The file is read with the same guards as the lookups (no network, no entity
// declarations, no file over CODEDB_FILE_MAX). Texts are kept whole; has_number
// says whether the element was there. Returns false, with an empty list, for
// a file that is missing, too large, not well-formed or declares entities.
struct CodeDefEntry {
    std::string name;    // the last "name" child, or empty
    std::string number;  // the last "number" child
    bool has_number = false;
};
// Every child element of the root, in document order. status, when given,
// gets CODEDB_READ_OK or why the file was not read.
bool codedb_read_defs(const char *path, std::vector<CodeDefEntry> &out, int *status = nullptr);

// The transmit database as the code-number lookup sees it: for each device
// id (letter case aside, spelled as first written), every code number that
// gethexcode finds for that id, with the code it finds, whichever entry and
// "Codes" element holds it (an element may hold several codes: type, number
// and data, again and again). Codes are in the order of the file.
struct TxViewCode {
    int number = -1;
    int type = -1;
    uint32_t text = 0;  // the data as stored ("_" for blanks in type 0), in TxView::pool
    uint32_t len = 0;
    // Longer than a lookup returns: gethexcode finds it and refuses it.
    bool too_long() const { return len > static_cast<uint32_t>(CODEDB_DATA_MAX); }
};
struct TxViewDevice {
    std::string id;
    std::vector<TxViewCode> codes;
};
struct TxView {
    std::string pool;  // NUL-terminated texts
    std::vector<TxViewDevice> devices;
    const char *data(const TxViewCode &c) const { return pool.c_str() + c.text; }
};
// Reads path as the lookups read ../../data/txcodes.xml. CODEDB_READ_OK, or
// CODEDB_UNREADABLE / CODEDB_TOO_LARGE with an empty view.
int codedb_read_tx_view(const char *path, TxView &out);
// The same from the bytes of such a file; name is for the log.
int codedb_parse_tx_view(const std::string &bytes, const char *name, TxView &out);

// One code of a "Codes" element as the transmit lookup completes it: the
// children that gave its type, number and data, and the stretch of children
// it took (from the first child after the code before it to the one that
// completed it), for edits that must touch this code and no other.
struct TxCodeNodes {
    xmlNode *first = nullptr;
    xmlNode *last = nullptr;
    xmlNode *type = nullptr;
    xmlNode *number = nullptr;
    xmlNode *data = nullptr;
    int type_value = -1;
    int number_value = -1;
};
// Every code of one "Codes" element, in order.
std::vector<TxCodeNodes> codedb_codes_in(xmlNode *codes);

// Every child element of the receive database's root, in document order, as
// the receive matching sees it: the last devid and devtype, and the numbers of
// the type-0 codes it compares (every code of each "Codes" element).
struct RxEntry {
    std::string devid;  // the last "devid" child
    bool has_devid = false;
    std::string devtype;  // the last "devtype" child
    bool has_devtype = false;
    std::vector<int> numbers;
};
bool codedb_read_rx(const char *path, std::vector<RxEntry> &out);

// What stat() says of a file; any difference means it was changed or replaced.
struct CodeFileStamp {
    unsigned long long dev = 0, ino = 0;
    long long size = 0, mtime_ns = 0, ctime_ns = 0;
    bool operator==(const CodeFileStamp &) const = default;
};

// The check the lookups make before they trust what they kept of a file, for
// a reader that keeps something of its own derived from one: true at the
// first call, and whenever the file may have changed since the previous call
// (a different stamp, the file appeared or vanished, or it had changed too
// recently for an equal stamp to prove it unchanged).
struct CodeFileWatch {
    explicit CodeFileWatch(const char *p) : path(p) {}
    const char *path;
    bool seen = false;
    bool present = false;
    bool racy = false;
    CodeFileStamp stamp;
};
bool codedb_file_changed(CodeFileWatch *w);
