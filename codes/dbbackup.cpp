// Backups of the four databases (see dbbackup.h).
#include "codes/dbbackup.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "codes/home.h"

namespace {

// The first line of every backup; the reader compares these exact bytes, newline included, so a
// change here makes older backups unreadable.
constexpr std::string_view HEADER = "velna-backup 1\n";
constexpr std::string_view END = "end\n";
constexpr std::size_t SIZE_DIGITS_MAX = 8;  // CODEDB_FILE_MAX has 8 digits
// A 64-bit hash printed in hex is exactly 16 digits.
constexpr std::size_t HASH_DIGITS = 16;

std::string hash_of(std::string_view bytes) {
    // Per byte: xor first, then multiply, with the byte taken as unsigned so bytes above 0x7f are
    // not sign-extended; the 64-bit product wraps around by design of unsigned arithmetic.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    char out[HASH_DIGITS + 1];
    (void)std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return out;
}

// Which lookup reads a file, by its place in DB_FILE_NAMES.
enum class Kind { tx, rx, defs };
// Index 0 is the transmit file, 1 the receive file, and every other index, both definitions files
// in DB_FILE_NAMES order, reads as definitions.
Kind kind_of(int i) {
    return i == 0 ? Kind::tx : i == 1 ? Kind::rx : Kind::defs;
}

// Whether the file at path reads through its lookup's own reader; the view of
// a transmit file, the entries of the others, for a comparison after writing.
struct ReadBack {
    TxView tx;
    std::vector<RxEntry> rx;
    std::vector<CodeDefEntry> defs;
};
// Fills only the member of out that matches k; the other two stay empty.
bool reads(Kind k, const std::string &path, ReadBack *out) {
    switch (k) {
        case Kind::tx:
            return codedb_read_tx_view(path.c_str(), out->tx) == CODEDB_READ_OK;
        case Kind::rx:
            return codedb_read_rx(path.c_str(), out->rx);
        case Kind::defs:
            return codedb_read_defs(path.c_str(), out->defs);
    }
    // Reached only for a value outside the three kinds.
    return false;
}

// Compares all three members; two ReadBacks of one kind have the other two empty, so those compare
// equal.
bool same(const ReadBack &a, const ReadBack &b) {
    const auto tx_same = [](const TxView &x, const TxView &y) {
        if (x.devices.size() != y.devices.size()) return false;
        for (std::size_t i = 0; i < x.devices.size(); ++i) {
            const TxViewDevice &p = x.devices[i];
            const TxViewDevice &q = y.devices[i];
            // Devices and codes must match in the same order, not just as sets.
            if (p.id != q.id || p.codes.size() != q.codes.size()) return false;
            for (std::size_t j = 0; j < p.codes.size(); ++j) {
                if (p.codes[j].number != q.codes[j].number || p.codes[j].type != q.codes[j].type ||
                    std::string_view(x.data(p.codes[j])) != y.data(q.codes[j]))
                    return false;
            }
        }
        return true;
    };
    const auto rx_same = [](const RxEntry &x, const RxEntry &y) {
        return x.devid == y.devid && x.has_devid == y.has_devid && x.devtype == y.devtype &&
               x.has_devtype == y.has_devtype && x.numbers == y.numbers;
    };
    const auto def_same = [](const CodeDefEntry &x, const CodeDefEntry &y) {
        return x.name == y.name && x.number == y.number && x.has_number == y.has_number;
    };
    // std::equal with four iterators also fails on different lengths.
    return tx_same(a.tx, b.tx) &&
           std::equal(a.rx.begin(), a.rx.end(), b.rx.begin(), b.rx.end(), rx_same) &&
           std::equal(a.defs.begin(), a.defs.end(), b.defs.begin(), b.defs.end(), def_same);
}

// A private folder for the check of the parts before anything is written.
struct ScratchFolder {
    std::string path;
    std::vector<std::string> files;
    ScratchFolder() {
        const char *tmp = std::getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X characters.
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/velna-restore-XXXXXX";
        // On failure path stays empty, which dbbackup_restore checks before any put.
        if (::mkdtemp(templ.data())) path = templ;
    }
    ~ScratchFolder() {
        for (const std::string &f : files) ::unlink(f.c_str());
        // rmdir only succeeds once the folder is empty, so each file must be listed in files.
        if (!path.empty()) ::rmdir(path.c_str());
    }
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;
    bool put(const std::string &name, const std::string &bytes, std::string *where) {
        *where = path + "/" + name;
        // The x flag makes fopen fail when the name already exists in the folder.
        FILE *f = std::fopen(where->c_str(), "wbx");
        if (!f) return false;
        // Recorded before writing, so a file left half written is still unlinked by the
        // destructor.
        files.push_back(*where);
        const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        return std::fclose(f) == 0 && ok;
    }
};

// The home file beside the databases: in the folder of the transmit file.
std::string home_path_beside(const std::string &db_path) {
    // For "/a/b/txcodes.xml" this gives "/a/b/" followed by HOME_FILE_NAME; a path without a slash
    // gives the bare name, relative to the working folder.
    const std::size_t slash = db_path.rfind('/');
    return (slash == std::string::npos ? std::string() : db_path.substr(0, slash + 1)) +
           HOME_FILE_NAME;
}

// Whether the home file at path reads back as the bytes restored.
bool home_reads_as(const std::string &path, const std::string &bytes) {
    std::string now;
    home_t home;
    home_t meant;
    std::string why;
    // Both sides go through home_read and home_write, so a file is accepted when it means the same
    // home, even if its bytes are laid out differently.
    return dbwrite_read_file(path, now) == DbReadState::ok && home_read(now, &home, &why) == 0 &&
           home_read(bytes, &meant, &why) == 0 && home_write(home) == home_write(meant);
}

}  // namespace

std::string dbbackup_write(const DbBackup &b) {
    std::string out(HEADER);
    for (int i = 0; i < DB_FILES; ++i) {
        out += "part ";
        out += DB_FILE_NAMES[i];
        // A missing file keeps its line, so the reader always finds one line per database in
        // order.
        if (!b.parts[i]) {
            out += " missing\n";
            continue;
        }
        const std::string &bytes = *b.parts[i];
        out += " " + std::to_string(bytes.size()) + " " + hash_of(bytes) + "\n";
        out += bytes;
        // The newline after the bytes is what read_part checks at offset size to catch a wrong
        // count.
        out += "\n";
    }
    // With no home file its part is left out entirely, rather than written as missing.
    if (b.home) {
        out += std::string("part ") + HOME_FILE_NAME + " " + std::to_string(b.home->size()) + " " +
               hash_of(*b.home) + "\n";
        out += *b.home;
        out += "\n";
    }
    out += END;
    return out;
}

int dbbackup_make(const std::string (&paths)[DB_FILES], std::string *out, std::string *err) {
    // One set of files, never part of a change this process puts in place.
    const auto reading = dbwrite_read_lock();
    DbBackup b;
    for (int i = 0; i < DB_FILES; ++i) {
        std::string bytes;
        switch (dbwrite_read_file(paths[i], bytes)) {
            case DbReadState::ok:
                b.parts[i] = std::move(bytes);
                break;
            case DbReadState::missing:
                break;
            case DbReadState::failed:
                *err = "cannot read " + paths[i];
                return -1;
            case DbReadState::too_large:
                *err = dbwrite_too_large(paths[i]);
                return -1;
        }
    }
    // The home file is looked for beside paths[0] only.
    const std::string home = home_path_beside(paths[0]);
    std::string bytes;
    switch (dbwrite_read_file(home, bytes)) {
        case DbReadState::ok:
            b.home = std::move(bytes);
            break;
        case DbReadState::missing:
            break;
        case DbReadState::failed:
            *err = "cannot read " + home;
            return -1;
        case DbReadState::too_large:
            *err = dbwrite_too_large(home);
            return -1;
    }
    *out = dbbackup_write(b);
    return 0;
}

namespace {

// One part at the front of text: its line and bytes, taken off text. Empty
// when read (*part unset for a missing file), else why not; *line moves on
// past what was read.
std::string read_part(std::string_view &text, const char *name, std::optional<std::string> *part,
                      int *line) {
    const std::size_t nl = text.find('\n');
    // A head line without a newline means the text ended inside the part.
    if (nl == std::string_view::npos) return "cut short";
    const std::string_view head = text.substr(0, nl);
    const std::string expect = std::string("part ") + name + " ";
    if (head.substr(0, expect.size()) != expect) return std::string("expected the part ") + name;
    const std::string_view rest = head.substr(expect.size());
    // The head line is taken off before the size is checked; a failure fails the whole read, so
    // text is not used afterwards.
    text.remove_prefix(nl + 1);
    if (rest == "missing") {
        ++*line;
        return {};
    }
    const std::size_t sp = rest.find(' ');
    const std::string_view size_text = rest.substr(0, sp);
    const std::string_view hash = sp == std::string_view::npos ? "" : rest.substr(sp + 1);
    // 1 to 8 digits, no leading zero except "0" itself: "007" is refused, "0" accepted, and
    // strtoul cannot overflow.
    const bool decimal = !size_text.empty() && size_text.size() <= SIZE_DIGITS_MAX &&
                         size_text.find_first_not_of("0123456789") == std::string_view::npos &&
                         (size_text.size() == 1 || size_text[0] != '0');
    if (!decimal) return "a part's size is a decimal number";
    const std::size_t size = std::strtoul(std::string(size_text).c_str(), nullptr, 10);
    if (size > CODEDB_FILE_MAX) return "a part larger than 16 MiB";
    if (hash.size() != HASH_DIGITS ||
        hash.find_first_not_of("0123456789abcdef") != std::string_view::npos)
        return "a part's hash is 16 lower-case hex digits";
    // Needs size bytes plus one newline; for size 3 and text "abc\npart…", text[3] is the newline.
    if (text.size() < size + 1 || text[size] != '\n') return "cut short";
    const std::string_view bytes = text.substr(0, size);
    if (hash_of(bytes) != hash) return std::string(name) + " is damaged";
    *part = std::string(bytes);
    *line += 2 + static_cast<int>(std::count(bytes.begin(), bytes.end(), '\n'));
    text.remove_prefix(size + 1);
    return {};
}

}  // namespace

int dbbackup_read(std::string_view text, DbBackup *out, std::string *err) {
    int line = 1;
    const auto fail = [&](const std::string &why) {
        *err = "line " + std::to_string(line) + ": " + why;
        return -1;
    };
    // Checked first, so an oversized text is refused before any part is hashed.
    if (text.size() > DB_BACKUP_MAX) return fail("larger than any backup");
    if (text.substr(0, HEADER.size()) != HEADER) return fail("not a backup of the code databases");
    text.remove_prefix(HEADER.size());
    ++line;
    DbBackup b;
    for (int i = 0; i < DB_FILES; ++i) {
        if (const std::string why =
                read_part(text, DB_FILE_NAMES[i], &b.parts[static_cast<std::size_t>(i)], &line);
            !why.empty())
            return fail(why);
    }
    // The home file's part, when there is one: only with its bytes, so that
    // every backup has one spelling.
    if (text.substr(0, 5) == "part ") {
        // A home part written as missing is refused: read_part leaves b.home unset for it, and the
        // message becomes "expected the end line".
        if (const std::string why = read_part(text, HOME_FILE_NAME, &b.home, &line);
            !why.empty() || !b.home)
            return fail(why.empty() ? std::string("expected the end line") : why);
    }
    // Text must end exactly with "end\n": a missing end line and any trailing byte are both
    // refused.
    if (text != END) return fail("expected the end line and nothing after it");
    *out = std::move(b);
    return 0;
}

DbResult dbbackup_restore(const std::string (&paths)[DB_FILES], const DbBackup &b) {
    DbResult r;
    // Kept past the scratch block: verify compares the real files against these reads.
    ReadBack expected[DB_FILES];
    {
        // The block ends before anything is written, so the scratch copies are gone before
        // dbwrite_apply runs.
        ScratchFolder scratch;
        if (scratch.path.empty()) {
            r.status = 500;
            r.error = "cannot make a private folder to check the backup in";
            return r;
        }
        for (int i = 0; i < DB_FILES; ++i) {
            if (!b.parts[i]) continue;
            std::string where;
            if (!scratch.put(DB_FILE_NAMES[i], *b.parts[i], &where)) {
                r.status = 500;
                r.error = "cannot check the backup's " + std::string(DB_FILE_NAMES[i]);
                return r;
            }
            // Parts are read from private copies, so a part that will not read leaves the live
            // files untouched.
            if (!reads(kind_of(i), where, &expected[i])) {
                r.status = 400;
                r.error = "The backup's " + std::string(DB_FILE_NAMES[i]) +
                          " does not read as the gateway reads it; nothing was restored.";
                return r;
            }
        }
    }
    // On failure home_read leaves its reason in r.error, which is then wrapped in the message.
    if (home_t h; b.home && home_read(*b.home, &h, &r.error) != 0) {
        r.status = 400;
        r.error = "The backup's " + std::string(HOME_FILE_NAME) + " does not read (" + r.error +
                  "); nothing was restored.";
        return r;
    }
    std::vector<DbFileChange> changes;
    // which[k] is the database index of changes[k]; the home change goes last and has no entry, so
    // verify checks it separately.
    std::vector<int> which;
    for (int i = 0; i < DB_FILES; ++i) {
        if (!b.parts[i]) continue;
        DbFileChange c;
        c.path = paths[i];
        c.bytes = *b.parts[i];
        changes.push_back(std::move(c));
        which.push_back(i);
    }
    const std::string home = home_path_beside(paths[0]);
    if (b.home) {
        DbFileChange c;
        c.path = home;
        c.bytes = *b.home;
        changes.push_back(std::move(c));
    }
    // A backup with every part missing and no home file would change nothing.
    if (changes.empty()) {
        r.status = 400;
        r.error = "The backup holds none of the files.";
        return r;
    }
    // dbwrite_apply stages, commits, then calls this check; when it returns false the previous
    // files are put back.
    return dbwrite_apply(changes, [&](const std::vector<DbFileChange> &) {
        for (std::size_t k = 0; k < which.size(); ++k) {
            ReadBack got;
            const int i = which[k];
            // A part must read back exactly as its scratch copy read, code for code and entry for
            // entry.
            if (!reads(kind_of(i), paths[i], &got) || !same(got, expected[i])) return false;
        }
        return !b.home || home_reads_as(home, *b.home);
    });
}
