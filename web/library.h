// Changes to the code files from the console: codes of the transmit database,
// and the names of the two definitions files.
//
// Every change goes through the code library's one writer (codes/dbwrite.h):
// the parsed document is edited and nothing else in it, the new text is
// written to a fresh file, flushed and renamed over the old one after a
// "<file>.bak", and the written file is read back before the change is
// reported as done; a file that does not read back as intended is put back
// as it was. Here the read-back also asks the daemon's own lookups
// (codes/codedb.h), which always read ../../data/ relative to the working
// directory, and for the transmit file every code the lookups find is
// compared before and after: only the code named may differ. A file over
// CODEDB_FILE_MAX is not changed, nor made that large.
//
// Every change names the version of the files it was made against (see
// library_version); a change against files that have changed since is
// refused, so an edit made on one page never undoes one made elsewhere.
#pragma once

#include <string>
#include <vector>

#include "codes/codefile.h"

namespace vweb {

struct LibraryPaths {
    std::string tx_codes;
    std::string source_defs;
    std::string sink_defs;
};

// HTTP-like outcome of a change: 200 done, 400 bad values, 409 files changed
// since the version given, 500 the files could not be read, written or
// read back (nothing was changed then).
struct ImportedCode {
    int number = -1;
    std::string name;
    bool named = false;       // named as a source
    std::string unnamed_why;  // else why not
};
struct LibraryResult {
    int status = 200;
    std::string error;
    std::string version;  // the files' version after the change
    // import_codes: each code, at the number it takes (or would take).
    std::vector<ImportedCode> imported;
};

// A digest of the three files' bytes; a missing file counts as empty and
// different from any present one.
std::string library_version(const LibraryPaths &paths);

// Saves code `number` (0 to 999) of transceiver `device` (eight hex digits).
// type 0: data is Pronto text (stored with "_" for blanks); type 2: a network
// action URL in one of the forms lanpoke accepts. The code the daemon finds
// for that id and number has its type and data replaced in place (nothing
// else of its Codes element, which may hold other codes); otherwise the code
// is added to the first entry of the id, or a new entry is added.
LibraryResult save_code(const LibraryPaths &paths, const std::string &version,
                        const std::string &device, int number, int type, const std::string &data);
// Removes every code `number` of transceiver `device` (the elements of those
// codes, and a Codes element only when nothing is left in it).
LibraryResult delete_code(const LibraryPaths &paths, const std::string &version,
                          const std::string &device, int number);

// Names code `number` (0 to 999) as a source (sink = false) or a sink. A name
// must be new in both files (letter case aside): the daemon looks a name up
// in the sources first, so a name in both files could never reach the sink.
LibraryResult add_name(const LibraryPaths &paths, const std::string &version, bool sink, int number,
                       const std::string &name);
// Renames every definition of `name` (letter case aside) in one file.
LibraryResult rename_name(const LibraryPaths &paths, const std::string &version, bool sink,
                          const std::string &name, const std::string &new_name);
// Removes every definition of `name` (letter case aside) from one file.
LibraryResult delete_name(const LibraryPaths &paths, const std::string &version, bool sink,
                          const std::string &name);

// Adds codes as numbers first, first + 1, ... (first < 0: the first free
// number from 1 on from which they all fit in a row) of transceiver `device`, which has
// none of those numbers yet; a taken number, a number past 999 or a code the
// console would not store refuses the whole import. Each code is named in the
// sources file, as the console's name form does by default: the transmit
// database has one number space, and the name lookup tries the sources first,
// so a source name sends exactly the imported code. A name that is taken
// (in either file), repeated in the list or not a name the console accepts is
// left out, and the code is imported without it (ImportedCode says why). One
// safe write per file; if either does not read back, both are put back.
// dry_run: the same checks and the same answer, nothing written.
LibraryResult import_codes(const LibraryPaths &paths, const std::string &version,
                           const std::string &device, int first,
                           const std::vector<named_code_t> &codes, bool dry_run);

// The four databases in one file (codes/dbbackup.h): the three files of
// paths and the receive database at rx_codes. 200 with the file in
// backup_text, or 500.
LibraryResult backup_codes(const LibraryPaths &paths, const std::string &rx_codes,
                           std::string &backup_text);
// Puts a backup's files in place: 400 for a damaged backup or a part the
// lookups do not read (nothing written), 409 for a stale version, 500 when
// the files could not be written or read back (all put back). A part the
// backup records as missing leaves its file as it is; missing names them.
LibraryResult restore_codes(const LibraryPaths &paths, const std::string &rx_codes,
                            const std::string &version, const std::string &backup_text,
                            std::vector<std::string> &missing);

// Removes what a console stopped in the middle of a change left beside the
// three files: new files never renamed into place, "<file>.tmp-XXXXXX" and
// "<file>.bak.tmp-XXXXXX" (and "<file>.XXXXXX", "<file>.bak.XXXXXX", as
// earlier versions named them). Only regular files of this process's user
// are removed, so neither another user's file nor a link is touched. Call it
// before serving; gives how many files were removed.
int remove_stale_copies(const LibraryPaths &paths);

}  // namespace vweb
