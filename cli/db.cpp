// velna_codes import / export / backup / restore: the gateway's databases in a
// folder (by default the packaged daemon's), changed only through the code
// library's one writer (codes/dbwrite.h), as the console changes them.
//
//   velna_codes import FILE --device ID [--from FORMAT] [--first N] [--data DIR] [--dry-run]
//   velna_codes import FILE --into DEVICE [--from FORMAT] [--first N] [--data DIR] [--dry-run]
//   velna_codes export --device ID --to FORMAT [--data DIR]
//   velna_codes backup FILE [--data DIR]        (FILE - : standard output)
//   velna_codes restore FILE [--data DIR]       (FILE - : standard input)
#include "cli/db.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/input.h"
#include "codes/codedb.h"
#include "codes/codefile.h"
#include "codes/dbbackup.h"
#include "codes/dbwrite.h"
#include "codes/home.h"
#include "codes/ircode.h"
#include "codes/xmlfile.h"

#ifndef VELNA_DATA_DIR
#define VELNA_DATA_DIR "/var/lib/velna/data"
#endif

namespace {

constexpr int EXIT_BAD_INPUT = 1;
constexpr int EXIT_USAGE = 2;

int usage(const std::string &why) {
    (void)std::fprintf(stderr, "velna_codes: %s\n", why.c_str());
    (void)std::fprintf(
        stderr,
        "usage: velna_codes import FILE --device ID|--into DEVICE [--from FORMAT] [--first N] "
        "[--data DIR] [--dry-run] | velna_codes export --device ID --to FORMAT [--data DIR] | "
        "velna_codes backup FILE [--data DIR] | velna_codes restore FILE [--data DIR]\n");
    return EXIT_USAGE;
}

int bad(const std::string &why) {
    (void)std::fprintf(stderr, "velna_codes: %s\n", why.c_str());
    return EXIT_BAD_INPUT;
}

struct Options {
    std::vector<std::string> files;
    std::map<std::string, std::string> values;  // "--device" -> "0A1B2C3D"
    bool dry_run = false;
};

// Options that take a value, per command; --dry-run is import's only flag.
bool parse(int argc, char **argv, const std::vector<std::string> &allowed, Options *o,
           std::string *err) {
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--dry-run" && std::string_view(argv[1]) == "import") {
            o->dry_run = true;
        } else if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            if (std::find(allowed.begin(), allowed.end(), a) == allowed.end()) {
                *err = "unknown option " + a;
                return false;
            }
            if (i + 1 >= argc) {
                *err = a + " needs a value";
                return false;
            }
            if (o->values.count(a)) {
                *err = a + " given twice";
                return false;
            }
            o->values[a] = argv[++i];
        } else {
            o->files.push_back(a);
        }
    }
    return true;
}

std::string value(const Options &o, const std::string &key, const std::string &fallback = "") {
    const auto it = o.values.find(key);
    return it == o.values.end() ? fallback : it->second;
}

// Whether the files of dir are one set: a change of several of them that
// was stopped is finished first (the writers do so themselves).
bool settled(const std::string &dir) {
    return dbwrite_settle(dir.empty() ? "." : dir) == 0;
}

std::string unsettled(const std::string &dir) {
    return "a change of the databases in " + dir +
           " was stopped before its end and cannot be finished by this user; run velna_codes "
           "as the owner of the files";
}

std::string data_dir(const Options &o) {
    return value(o, "--data", VELNA_DATA_DIR);
}

std::string in_dir(const std::string &dir, const char *name) {
    return dir + (dir.empty() || dir.back() == '/' ? "" : "/") + name;
}

// Writes a new file whole or not at all: a fresh file beside it, renamed in.
bool write_new(const std::string &path, const std::string &bytes, std::string *err) {
    if (path == "-") {
        if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
            std::fflush(stdout) != 0) {
            *err = "cannot write to standard output";
            return false;
        }
        return true;
    }
    // A new file is renamed into place, which would put a regular file in
    // the place of a device, a pipe or a link: those names are refused.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *err = path + " is not a regular file; name a new file, or - for standard output";
        return false;
    }
    std::string tmp = path + ".tmp-XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) {
        *err = "cannot create a file beside " + path;
        return false;
    }
    // A backup holds every code of the gateway: readable by its owner alone.
    ::fchmod(fd, 0600);
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        *err = "cannot write " + path;
        return false;
    }
    return true;
}

bool read_number(const std::string &text, int *out) {
    if (text.empty() || text.size() > 3 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *out = std::stoi(text);
    return true;
}

// An import into a device of the home: the codes are numbered on the
// device's transceiver as any import numbers them, and become buttons of that
// device under their names in the file; no name is defined for the
// transceiver as a whole, where it could collide with another device's.
int import_into(const Options &o, const std::vector<named_code_t> &codes, int first) {
    const std::string device = value(o, "--into");
    const std::string dir = data_dir(o);
    const std::string home_path = in_dir(dir, HOME_FILE_NAME);
    std::string bytes;
    std::string err;
    home_t home;
    const DbReadState state = dbwrite_read_file(home_path, bytes);
    if (state == DbReadState::too_large) return bad(dbwrite_too_large(home_path));
    if (state == DbReadState::failed) return bad("cannot read " + home_path);
    if (state == DbReadState::ok && home_read(bytes, &home, &err) != 0)
        return bad(home_path + ": " + err);
    const home_device_t *d = home.device(device);
    if (!d) return bad("--into: there is no device " + device + " in " + home_path);
    if (first == 0) return usage("--first: a button's code number is 1 to 999");
    const DbImportPaths paths{in_dir(dir, "txcodes.xml"), in_dir(dir, "srcdefs.xml"),
                              in_dir(dir, "sinkdefs.xml")};
    const DbImportPlan plan =
        dbwrite_plan_import(paths, d->transceiver, first, codes, dbwrite_default_checks());
    if (!plan.result.ok()) return bad(plan.result.error);
    // The buttons are checked on a copy in a dry run, as the write checks them.
    if (home_t copy = home; o.dry_run) {
        if (std::string e = dbwrite_import_buttons(copy, device, plan); !e.empty()) return bad(e);
    } else if (const DbResult r = dbwrite_import_into(paths, home_path, device, plan); !r.ok()) {
        return bad(r.error);
    }
    for (const DbImportItem &it : plan.items)
        (void)std::printf("%03d\t%s\tbutton of %s\n", it.number, it.name.c_str(), device.c_str());
    if (o.dry_run) {
        (void)std::fprintf(stderr, "velna_codes: dry run: nothing written to %s or %s\n",
                           paths.tx_codes.c_str(), home_path.c_str());
    }
    return 0;
}

int cmd_import(int argc, char **argv) {
    Options o;
    std::string err;
    if (!parse(argc, argv, {"--device", "--into", "--from", "--first", "--data"}, &o, &err))
        return usage(err);
    if (o.files.size() != 1) return usage("import takes one file (- for standard input)");
    const std::string device = value(o, "--device");
    const bool into = o.values.count("--into") != 0;
    if (into && o.values.count("--device"))
        return usage("import takes --device ID or --into DEVICE, not both");
    if (device.empty() && !into) return usage("import needs --device ID");
    code_format_t from = code_format_t::any;
    if (o.values.count("--from") && !code_format_from_name(value(o, "--from"), &from))
        return usage("--from does not name a format: " + value(o, "--from"));
    int first = -1;
    if (o.values.count("--first") && !read_number(value(o, "--first"), &first))
        return usage("--first takes a code number, 0 to 999");
    std::string text;
    if (!read_limited(o.files[0], CODEDB_FILE_MAX, &text, &err)) return bad(err);
    std::vector<named_code_t> codes;
    if (codefile_read(text, from, &codes, &err) != 0) return bad(o.files[0] + ": " + err);
    if (into) return import_into(o, codes, first);
    const std::string dir = data_dir(o);
    const DbImportPaths paths{in_dir(dir, "txcodes.xml"), in_dir(dir, "srcdefs.xml"),
                              in_dir(dir, "sinkdefs.xml")};
    const DbImportPlan plan =
        dbwrite_plan_import(paths, device, first, codes, dbwrite_default_checks());
    if (!plan.result.ok()) return bad(plan.result.error);
    if (!o.dry_run) {
        const DbResult r = dbwrite_import(paths, device, plan);
        if (!r.ok()) return bad(r.error);
    }
    // What was (or would be) written: number, name and how it is named.
    for (const DbImportItem &it : plan.items) {
        (void)std::printf("%03d\t%s\t%s\n", it.number, it.name.c_str(),
                          it.named ? "named" : ("not named: " + it.unnamed_why).c_str());
    }
    if (o.dry_run) {
        (void)std::fprintf(stderr, "velna_codes: dry run: nothing written to %s\n",
                           paths.tx_codes.c_str());
    }
    return 0;
}

// Names of the code numbers: the sources first, then the sinks, the first
// definition of a number in each, as the gateway names a received code.
std::map<int, std::string> names_by_number(const std::string &dir) {
    std::map<int, std::string> out;
    for (const char *file : {"srcdefs.xml", "sinkdefs.xml"}) {
        std::vector<CodeDefEntry> defs;
        codedb_read_defs(in_dir(dir, file).c_str(), defs);
        for (const CodeDefEntry &d : defs) {
            int n = -1;
            if (d.name.empty() || !d.has_number || !read_number(d.number, &n)) continue;
            out.emplace(n, d.name);
        }
    }
    return out;
}

int cmd_export(int argc, char **argv) {
    Options o;
    std::string err;
    if (!parse(argc, argv, {"--device", "--to", "--data"}, &o, &err)) return usage(err);
    if (!o.files.empty()) return usage("export writes to standard output; it takes no file");
    const std::string device = value(o, "--device");
    if (device.empty()) return usage("export needs --device ID");
    code_format_t to = code_format_t::any;
    if (!code_format_from_name(value(o, "--to"), &to))
        return usage("export needs --to FORMAT, a format's name");
    const std::string dir = data_dir(o);
    if (!settled(dir)) return bad(unsettled(dir));
    const std::string tx = in_dir(dir, "txcodes.xml");
    TxView view;
    const int rs = codedb_read_tx_view(tx.c_str(), view);
    if (rs == CODEDB_TOO_LARGE) return bad(dbwrite_too_large(tx));
    if (rs != CODEDB_READ_OK) return bad("cannot read " + tx + " as the gateway reads it");
    const std::map<int, std::string> names = names_by_number(dir);
    std::vector<named_code_t> codes;
    std::vector<int> numbers;
    std::string id;
    for (const TxViewDevice &d : view.devices) {
        if (d.id.size() != device.size() || strcasecmp(d.id.c_str(), device.c_str()) != 0) continue;
        id = d.id;
        for (const TxViewCode &c : d.codes) {
            const auto name = names.find(c.number);
            named_code_t nc;
            nc.name = name != names.end() ? name->second : "code" + std::to_string(c.number);
            std::string why;
            if (c.type != 0) {
                why = "a network action, not an IR code";
            } else if (ir_from_pronto(dbwrite_unstored_pronto(view.data(c)), &nc.code, &why) != 0) {
                why.insert(0, "not a code of the gateway's: ");
            }
            if (!why.empty()) {
                (void)std::fprintf(stderr, "velna_codes: code %d left out: %s\n", c.number,
                                   why.c_str());
                continue;
            }
            codes.push_back(std::move(nc));
            numbers.push_back(c.number);
        }
    }
    if (id.empty()) return bad("transceiver " + device + " has no codes in " + tx);
    const std::string out =
        to == code_format_t::xml ? xmlfile_write(codes, id, numbers) : codefile_write(codes, to);
    (void)std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

void database_paths(const std::string &dir, std::string (&paths)[DB_FILES]) {
    for (int i = 0; i < DB_FILES; ++i) paths[i] = in_dir(dir, DB_FILE_NAMES[i]);
}

int cmd_backup(int argc, char **argv) {
    Options o;
    std::string err;
    if (!parse(argc, argv, {"--data"}, &o, &err)) return usage(err);
    if (o.files.size() != 1) return usage("backup takes one file to write (- for standard output)");
    std::string paths[DB_FILES];
    database_paths(data_dir(o), paths);
    if (!settled(data_dir(o))) return bad(unsettled(data_dir(o)));
    std::string bytes;
    if (dbbackup_make(paths, &bytes, &err) != 0) return bad(err);
    if (!write_new(o.files[0], bytes, &err)) return bad(err);
    return 0;
}

int cmd_restore(int argc, char **argv) {
    Options o;
    std::string err;
    if (!parse(argc, argv, {"--data"}, &o, &err)) return usage(err);
    if (o.files.size() != 1) return usage("restore takes one backup file (- for standard input)");
    std::string text;
    if (!read_limited(o.files[0], DB_BACKUP_MAX, &text, &err)) return bad(err);
    DbBackup b;
    if (dbbackup_read(text, &b, &err) != 0)
        return bad(o.files[0] + ": " + err + "; nothing was restored");
    std::string paths[DB_FILES];
    database_paths(data_dir(o), paths);
    const DbResult r = dbbackup_restore(paths, b);
    if (!r.ok()) return bad(r.error);
    for (int i = 0; i < DB_FILES; ++i) {
        if (!b.parts[i]) {
            (void)std::fprintf(stderr, "velna_codes: the backup has no %s; %s is left as it is\n",
                               DB_FILE_NAMES[i], paths[i].c_str());
        }
    }
    return 0;
}

}  // namespace

bool db_command(const char *cmd) {
    for (const char *c : {"import", "export", "backup", "restore"}) {
        if (std::strcmp(cmd, c) == 0) return true;
    }
    return false;
}

int db_main(int argc, char **argv) {
    const std::string_view cmd = argv[1];
    if (cmd == "import") return cmd_import(argc, argv);
    if (cmd == "export") return cmd_export(argc, argv);
    if (cmd == "backup") return cmd_backup(argc, argv);
    return cmd_restore(argc, argv);
}
