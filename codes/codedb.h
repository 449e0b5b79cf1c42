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

#include <cstddef>
#include <string>
#include <vector>

constexpr int CODEDB_DATA_MAX = 990;  // longest data text a transmit lookup returns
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
// nam must hold 256 bytes. 1 found, -1 not found (nam empty).
int getrxname(int typ, int tnum, char *nam);
// buf: "QSIRPULSE000 " + Pronto text. 1 with rbuf = "QSIRNCODE <name>\r", else -1.
// rbuf must hold 267 bytes.
int find_rxcode(const char *devid, const char *buf, char *rbuf);
void replace_char(char *s, char find, char replace);

// For the tests, the fuzz target and the benchmark.
// Off: every lookup parses its file afresh and walks the document, as a
// database without kept forms would; the answers are the same either way.
void codedb_set_cache(bool on);
// How long after its last change a file is read again at every lookup; a
// negative value restores the default (3 s).
void codedb_set_racy_window(long long ns);
// How many times a file has been parsed into a kept form.
long codedb_parse_count();
// Bytes held by the kept forms of the four files.
size_t codedb_cache_bytes();

// The entries of a definitions or transmit file as written, for lists of
// what a file holds. The file is read with the same guards as the lookups
// (no network, no entity declarations). Texts are kept whole; a field's
// has_ flag says whether its element was there. Each returns false, with an
// empty list, for a file that is missing, not well-formed or declares
// entities.
struct CodeDefEntry {
    std::string name;    // the last "name" child, or empty
    std::string number;  // the last "number" child
    bool has_number = false;
};
// Every child element of the root, in document order.
bool codedb_read_defs(const char *path, std::vector<CodeDefEntry> &out);

struct TxCodeEntry {
    std::string type, number, data;  // the last of each in one "Codes" element
    bool has_type = false;
    bool has_number = false;
};
struct TxEntry {
    std::string devid;  // the last "devid" child
    bool has_devid = false;
    std::vector<TxCodeEntry> codes;  // every "Codes" child, in document order
};
// Every child element of the root, in document order.
bool codedb_read_tx(const char *path, std::vector<TxEntry> &out);

// Every child element of the receive database's root, in document order, with
// the devtype that names its codes (0: the sources file, else the sinks file).
struct RxEntry {
    TxEntry entry;        // devid and Codes, read as the transmit file's are
    std::string devtype;  // the last "devtype" child
    bool has_devtype = false;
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
