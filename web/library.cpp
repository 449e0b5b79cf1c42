// The console's changes to the code files: its checks of what a browser sent,
// the version guard and the HTTP-like outcomes; the edits, the safe write and
// the read-back are the code library's own (codes/dbwrite.h).
#include "web/library.h"

#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "codes/codedb.h"
#include "codes/dbbackup.h"
#include "codes/dbwrite.h"
#include "netaction/lanpoke.h"
#include "web/checks.h"
#include "web/defs.h"

namespace vweb {
namespace {

// The console serves requests on several threads; changes and their read-back
// run one at a time, so two changes never interleave and the daemon's lookups
// are never entered twice at once from here.
std::mutex change_mutex;

// A result with an error status; version stays empty.
LibraryResult fail(int status, std::string error) {
    LibraryResult r;
    r.status = status;
    r.error = std::move(error);
    return r;
}

// Whether the daemon's lookups now give what the change intended, and nothing
// else changed; old_bytes are the file as it was (empty when it was missing).
using Verify = std::function<bool(const std::string &old_bytes)>;

LibraryResult stale(const LibraryPaths &paths, const std::string &version) {
    // A default LibraryResult has status 200, which callers read as "go on".
    if (version == library_version(paths)) return {};
    return fail(409,
                "The code files have changed since this page read them. Reload the page "
                "to see the changes, then make yours again.");
}

LibraryResult finish(const LibraryPaths &paths, const DbResult &r) {
    if (!r.ok()) return fail(r.status, r.error);
    LibraryResult out;
    // The version is taken after the write, so the page can send it with its next change.
    out.version = library_version(paths);
    return out;
}

// The frame of every change of one file; see library.h.
LibraryResult change_file(const LibraryPaths &paths, const std::string &version,
                          const std::string &path, const char *root_name, const DbEdit &edit,
                          const Verify &verify) {
    // Callers hold change_mutex here, so no other change can come between the version check and
    // the write.
    if (LibraryResult s = stale(paths, version); s.status != 200) return s;
    std::vector<DbFileChange> changes(1);
    changes[0].path = path;
    changes[0].root_name = root_name;
    changes[0].edit = edit;
    // One file is changed, so the check gets that file's bytes from before the change through
    // done[0].
    return finish(paths, dbwrite_apply(changes, [&](const std::vector<DbFileChange> &done) {
                      return verify(done[0].old_bytes);
                  }));
}

std::string check_number(int number) {
    // An empty string means the number passed; the order of checks in callers decides which
    // message is shown.
    return number < 0 || number > DB_NUMBER_MAX ? "The code number must be 0 to 999." : "";
}

std::string check_device(const std::string &device) {
    // An empty id gets its own message before check_device_id is asked.
    if (device.empty()) return "Choose the transceiver by its id.";
    const Checked c = check_device_id(device);
    return c.ok() ? "" : c.error;
}

// The code data as stored, or an error message.
bool stored_data(int type, const std::string &data, std::string &stored, std::string &error) {
    // Pronto is validated and then turned into its stored form, so the length limit below applies
    // to that form.
    if (type == 0) {
        const Checked p = check_pronto(data);
        if (!p.ok()) {
            error = p.error;
            return false;
        }
        stored = dbwrite_stored_pronto(p.value);
    } else if (type == 2) {
        for (const char c : data) {
            const auto u = static_cast<unsigned char>(c);
            // Space, control bytes and DEL are refused before parsing; bytes from 0x80 up pass on
            // to parse_action_url.
            if (u <= 0x20 || u == 0x7f) {
                error = "A network action URL holds no blanks or control characters.";
                return false;
            }
        }
        action_url_t url{};
        // Only a result of exactly 1 from parse_action_url is taken as a network action.
        if (parse_action_url(data.c_str(), &url) != 1) {
            error =
                "The URL is not a network action the gateway can carry out: use "
                "wol://address:port/MAC, tcp://address:port/command or an http URL.";
            return false;
        }
        // The URL is stored as sent.
        stored = data;
    } else {
        error = "A code is IR (type 0) or a network action (type 2).";
        return false;
    }
    // Checked on the stored form, after any Pronto conversion.
    if (stored.size() > CODEDB_DATA_MAX) {
        error = "The code is too long: the gateway sends codes of at most " +
                std::to_string(CODEDB_DATA_MAX) + " characters.";
        return false;
    }
    return true;
}

const std::string &defs_path(const LibraryPaths &paths, bool sink) {
    return sink ? paths.sink_defs : paths.source_defs;
}

bool name_taken(const LibraryPaths &paths, const std::string &name, const std::string &except) {
    // Both definitions files are searched; except names one name not counted as taken, which
    // rename_name sets to the old name and add_name leaves empty.
    return dbwrite_name_taken({paths.source_defs, paths.sink_defs}, name, except);
}

std::string check_name(const std::string &name) {
    const Checked c = check_code_name(name);
    return c.ok() ? "" : c.error;
}

// The console's own checks, so an import stores only what its other pages
// would store.
DbImportChecks console_checks() {
    // Import uses the same device, name and Pronto checks as single saves, each returning an empty
    // string for a value that passes.
    DbImportChecks c;
    c.device = check_device;
    c.name = check_name;
    c.pronto = [](const std::string &pronto) {
        const Checked p = check_pronto(pronto);
        return p.ok() ? std::string() : p.error;
    };
    return c;
}

}  // namespace

int remove_stale_copies(const LibraryPaths &paths) {
    return dbwrite_remove_stale({paths.tx_codes, paths.source_defs, paths.sink_defs});
}

// The three digests in a fixed order, transmit then sources then sinks, joined by "-", so a change
// to any one file changes the version.
std::string library_version(const LibraryPaths &paths) {
    return file_digest(paths.tx_codes) + "-" + file_digest(paths.source_defs) + "-" +
           file_digest(paths.sink_defs);
}

LibraryResult save_code(const LibraryPaths &paths, const std::string &version,
                        const std::string &device, int number, int type, const std::string &data) {
    // Checks run in order and the first error wins; stored_data only runs when the device and
    // number passed, and its failure shows as a non-empty error.
    std::string error = check_device(device);
    if (error.empty()) error = check_number(number);
    std::string stored;
    if (error.empty()) stored_data(type, data, stored, error);
    if (!error.empty()) return fail(400, error);
    // The lock is taken after the input checks, so refused input never waits on a change in
    // progress.
    const std::lock_guard<std::mutex> lock(change_mutex);
    const DbEdit edit = [&](xmlDoc *doc) {
        dbwrite_put_code(doc, device, number, type, stored);
        return std::string();
    };
    // What gethexcode should hand back: for IR the stored form turned back into Pronto, for a URL
    // the URL itself.
    const std::string expected = type == 0 ? dbwrite_unstored_pronto(stored) : stored;
    const Verify verify = [&](const std::string &old_bytes) {
        std::vector<char> buf(2048, '\0');
        int got_type = -1;
        const int n = gethexcode(device.c_str(), number, &got_type, buf.data());
        // The lookup must give the same length, type and bytes, and the transmit file must differ
        // from its old bytes in this code alone.
        return n == static_cast<int>(expected.size()) && got_type == type &&
               expected.compare(0, expected.size(), buf.data(), static_cast<std::size_t>(n)) == 0 &&
               dbwrite_tx_reads_as(old_bytes, paths.tx_codes, {{device, number, type, stored}});
    };
    return change_file(paths, version, paths.tx_codes, "txcodes", edit, verify);
}

LibraryResult delete_code(const LibraryPaths &paths, const std::string &version,
                          const std::string &device, int number) {
    std::string error = check_device(device);
    if (error.empty()) error = check_number(number);
    if (!error.empty()) return fail(400, error);
    const std::lock_guard<std::mutex> lock(change_mutex);
    const DbEdit edit = [&](xmlDoc *doc) { return dbwrite_remove_code(doc, device, number); };
    const Verify verify = [&](const std::string &old_bytes) {
        std::vector<char> buf(2048, '\0');
        int got_type = 0;
        // A length of 0 from gethexcode means no code is found for that id and number; the -1 type
        // tells dbwrite_tx_reads_as that the code should be gone and every other code unchanged.
        return gethexcode(device.c_str(), number, &got_type, buf.data()) == 0 &&
               dbwrite_tx_reads_as(old_bytes, paths.tx_codes, {{device, number, -1, {}}});
    };
    return change_file(paths, version, paths.tx_codes, "txcodes", edit, verify);
}

LibraryResult add_name(const LibraryPaths &paths, const std::string &version, bool sink, int number,
                       const std::string &name) {
    std::string error = check_name(name);
    if (error.empty()) error = check_number(number);
    if (!error.empty()) return fail(400, error);
    const std::lock_guard<std::mutex> lock(change_mutex);
    // The name check runs under the lock, so another change cannot take the name between this
    // check and the write.
    if (name_taken(paths, name, "")) return fail(400, "The name " + name + " is already in use.");
    const DbEdit edit = [&](xmlDoc *doc) {
        dbwrite_add_def(doc, name, number);
        return std::string();
    };
    const Verify verify = [&](const std::string &) {
        // Sink names look up as their number plus SINK_NUMBER_OFFSET, so naming sink 12 expects 12
        // + SINK_NUMBER_OFFSET, while a source expects 12.
        return getcode(name.c_str()) == number + (sink ? SINK_NUMBER_OFFSET : 0);
    };
    return change_file(paths, version, defs_path(paths, sink), sink ? "sinks" : "sources", edit,
                       verify);
}

LibraryResult rename_name(const LibraryPaths &paths, const std::string &version, bool sink,
                          const std::string &name, const std::string &new_name) {
    std::string error = check_name(new_name);
    if (!error.empty()) return fail(400, error);
    const std::lock_guard<std::mutex> lock(change_mutex);
    if (name_taken(paths, new_name, name)) {
        return fail(400, "The name " + new_name + " is already in use.");
    }
    // The edit fills in the number the renamed definitions carry; while it stays -1 the check
    // expects the new name to find nothing.
    long expected = -1;
    const DbEdit edit = [&](xmlDoc *doc) {
        return dbwrite_rename_defs(doc, name, new_name, &expected);
    };
    const Verify verify = [&](const std::string &) {
        return getcode(new_name.c_str()) ==
               (expected < 0 ? -1 : expected + (sink ? SINK_NUMBER_OFFSET : 0));
    };
    return change_file(paths, version, defs_path(paths, sink), sink ? "sinks" : "sources", edit,
                       verify);
}

LibraryResult delete_name(const LibraryPaths &paths, const std::string &version, bool sink,
                          const std::string &name) {
    if (name.empty()) return fail(400, "Give the name to delete.");
    const std::lock_guard<std::mutex> lock(change_mutex);
    const DbEdit edit = [&](xmlDoc *doc) { return dbwrite_remove_defs(doc, name); };
    const Verify verify = [&](const std::string &) {
        const int n = getcode(name.c_str());
        // After removal a sink name may still find a source number (below the offset) or nothing
        // (-1); a source name may find nothing or a sink number.
        return sink ? n < SINK_NUMBER_OFFSET : (n < 0 || n >= SINK_NUMBER_OFFSET);
    };
    return change_file(paths, version, defs_path(paths, sink), sink ? "sinks" : "sources", edit,
                       verify);
}

LibraryResult import_codes(const LibraryPaths &paths, const std::string &version,
                           const std::string &device, int first,
                           const std::vector<named_code_t> &codes, bool dry_run) {
    // An empty device gets check_device's message; any other id is checked inside the plan by
    // console_checks.
    if (device.empty()) return fail(400, check_device(device));
    // Only the upper bound is checked here: a negative first asks the plan to pick the first free
    // run.
    if (first > DB_NUMBER_MAX) return fail(400, check_number(first));
    const std::lock_guard<std::mutex> lock(change_mutex);
    if (LibraryResult s = stale(paths, version); s.status != 200) return s;
    const DbImportPaths files{paths.tx_codes, paths.source_defs, paths.sink_defs};
    const DbImportPlan plan = dbwrite_plan_import(files, device, first, codes, console_checks());
    if (!plan.result.ok()) return fail(plan.result.status, plan.result.error);
    LibraryResult r;
    if (dry_run) {
        // A dry run answers with the version it was given, since nothing is written.
        r.version = version;
    } else {
        r = finish(paths, dbwrite_import(files, device, plan));
        if (r.status != 200) return r;
    }
    // The same list comes back for a dry run and a real import, so the page can show in advance
    // what each code will get.
    for (const DbImportItem &it : plan.items)
        r.imported.push_back({it.number, it.name, it.named, it.unnamed_why});
    return r;
}

namespace {

// The order here must match DB_FILE_NAMES, since restore_codes names missing parts by the same
// index.
void database_paths(const LibraryPaths &paths, const std::string &rx_codes,
                    std::string (&out)[DB_FILES]) {
    // In DB_FILE_NAMES order.
    out[0] = paths.tx_codes;
    out[1] = rx_codes;
    out[2] = paths.source_defs;
    out[3] = paths.sink_defs;
}

}  // namespace

LibraryResult backup_codes(const LibraryPaths &paths, const std::string &rx_codes,
                           std::string &backup_text) {
    std::string files[DB_FILES];
    database_paths(paths, rx_codes, files);
    std::string error;
    // The lock keeps a backup from reading the files in the middle of a change.
    const std::lock_guard<std::mutex> lock(change_mutex);
    if (dbbackup_make(files, &backup_text, &error) != 0) return fail(500, error);
    return {};
}

LibraryResult restore_codes(const LibraryPaths &paths, const std::string &rx_codes,
                            const std::string &version, const std::string &backup_text,
                            std::vector<std::string> &missing) {
    DbBackup backup;
    std::string error;
    // The backup is parsed before the lock is taken, so a damaged one never waits on or blocks a
    // change.
    if (dbbackup_read(backup_text, &backup, &error) != 0)
        return fail(400, "This is not a whole backup of the code files (" + error +
                             "); nothing was restored.");
    std::string files[DB_FILES];
    database_paths(paths, rx_codes, files);
    const std::lock_guard<std::mutex> lock(change_mutex);
    if (LibraryResult s = stale(paths, version); s.status != 200) return s;
    LibraryResult r = finish(paths, dbbackup_restore(files, backup));
    // Missing parts are listed only after a restore that succeeded.
    if (r.status == 200) {
        for (int i = 0; i < DB_FILES; ++i) {
            if (!backup.parts[i]) missing.emplace_back(DB_FILE_NAMES[i]);
        }
    }
    return r;
}

}  // namespace vweb
