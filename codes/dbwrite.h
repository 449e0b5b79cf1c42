// Changes to the XML code databases, for every program that writes them (the
// console and velna_codes); the daemon itself only reads them (codedb.h).
//
// A change edits the parsed document and nothing else in it: other entries,
// comments, blank text and order stay as they were. The new text is written
// to a fresh file "<file>.tmp-XXXXXX" in the same folder, flushed to disk and
// renamed over the old file; the previous version is first written the same
// way as "<file>.bak", with the rights and group of the file it copies. Then
// the written files are read back through the lookups' own readers and
// compared with what was intended; files that do not read back as intended
// are all put back as they were. A file over CODEDB_FILE_MAX is not changed,
// nor made that large; a file that is not well-formed or has a document type
// declaration is left for a hand edit.
//
// A change of several files (an import that names its codes, a restore) is
// all or nothing, for every reader and across a stop at any moment (a crash,
// kill -9, a power cut): the new files are written and flushed beside the old
// ones, then the folder's journal CODEDB_CHANGE_JOURNAL names them (written
// whole and flushed: the moment the change is decided), then each is renamed
// into place and the journal removed. A change stopped before its journal
// leaves the old set (and staged files that dbwrite_remove_stale removes);
// one stopped after it is finished by dbwrite_settle, which every writer runs
// before its own change and the console at its start. Readers that must see
// one set hold dbwrite_read_lock (in this process), and the daemon's lookups
// keep the set they have while a journal is there.
//
// A program that changes the files from several threads runs one change at
// a time.
#pragma once

#include <libxml/tree.h>

#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "codes/codedb.h"
#include "codes/codefile.h"
#include "codes/home.h"

// The file names of the four databases in their folder, in the order every
// list of them keeps (a backup's parts, for one).
inline constexpr const char *DB_FILE_NAMES[] = {"txcodes.xml", "rxcodes.xml", "srcdefs.xml",
                                                "sinkdefs.xml"};
constexpr int DB_FILES = 4;
// Numbers a code can have for the native commands (three decimal digits).
constexpr int DB_NUMBER_MAX = 999;

enum class DbReadState { ok, missing, failed, too_large };
// Reads a whole database file, or enough of it to know it is over
// CODEDB_FILE_MAX.
DbReadState dbwrite_read_file(const std::string &path, std::string &out);
// The message for a file over CODEDB_FILE_MAX.
std::string dbwrite_too_large(const std::string &path);

// Outcome of a change, HTTP-like: 200 done, 400 refused as asked (nothing
// written), 500 the files could not be read, written or read back (nothing is
// changed then either).
struct DbResult {
    int status = 200;
    std::string error;
    bool ok() const { return status == 200; }
};

// An edit of one parsed file: empty when done, else why it is refused (400).
using DbEdit = std::function<std::string(xmlDoc *)>;

// One file of a change: either edited in its parsed form, or replaced whole by
// bytes (which the caller has checked). A missing file is made new with a root
// element of root_name before the edit.
struct DbFileChange {
    std::string path;
    const char *root_name = "codes";
    DbEdit edit;
    std::optional<std::string> bytes;
    // Set by dbwrite_apply: the file as it was (empty when it was missing).
    std::string old_bytes;
    bool existed = false;
};
// Whether every written file reads back as intended; called after all of
// them are in place.
using DbVerify = std::function<bool(const std::vector<DbFileChange> &)>;

// Reads and edits every file, then writes them in order (each after its
// .bak); on a failure to write or a failed read-back, the files already
// written are put back. Every refusal comes before the first write.
DbResult dbwrite_apply(std::vector<DbFileChange> &changes, const DbVerify &verify);

// Edits of the transmit database.
// Sets code `number` of `device` to type and stored data: where the lookup
// finds it (that code's type and data, nothing else of its Codes element),
// else as a new code of the device's first entry, else in a new entry.
void dbwrite_put_code(xmlDoc *doc, const std::string &device, int number, int type,
                      const std::string &stored);
// Removes every code `number` in the device's entries, so that no later one
// comes to light in its place (and a Codes element only when nothing is left
// in it). Empty when done, else why not.
std::string dbwrite_remove_code(xmlDoc *doc, const std::string &device, int number);

// Edits of a definitions file.
void dbwrite_add_def(xmlDoc *doc, const std::string &name, int number);
// Renames every definition of name (letter case aside); *number gets the
// number the lookup then gives the new name (the last definition's), -1 for
// none. Empty when done, else why not.
std::string dbwrite_rename_defs(xmlDoc *doc, const std::string &name, const std::string &new_name,
                                long *number);
std::string dbwrite_remove_defs(xmlDoc *doc, const std::string &name);
// Whether any of the definitions files names a code `name` (letter case
// aside), other than by the definitions `except` names.
bool dbwrite_name_taken(const std::vector<std::string> &def_paths, const std::string &name,
                        const std::string &except);

// Read-back of the transmit database: whether the file at path, as the lookup
// sees it, differs from the one of old_bytes in the listed codes alone (type
// -1: the code is gone; else it has that type and stored data).
struct DbTxCode {
    std::string device;
    int number = -1;
    int type = -1;
    std::string stored;
};
bool dbwrite_tx_reads_as(const std::string &old_bytes, const std::string &path,
                         const std::vector<DbTxCode> &changed);

// Removes what a writer stopped in the middle of a change left beside the
// files: "<file>.tmp-XXXXXX" and "<file>.bak.tmp-XXXXXX" (and "<file>.XXXXXX",
// "<file>.bak.XXXXXX", as earlier versions named them). Only regular files of
// this process's user are removed. Gives how many.
int dbwrite_remove_stale(const std::vector<std::string> &paths);

// Finishes a change of several files that was stopped after its journal in
// folder was written: puts each staged file the journal names in place (only
// "<database>.tmp-XXXXXX" over "<database>"), then removes the journal. 0
// when done or there was none; -1 when the journal is not one a change
// writes or a rename failed (the journal is left).
int dbwrite_settle(const std::string &folder);
// Held while a set of files is read, so that no change of this process puts
// files in place in the middle.
std::shared_lock<std::shared_mutex> dbwrite_read_lock();

// Pronto text as the transmit database stores it ("_" for blanks), and back.
std::string dbwrite_stored_pronto(const std::string &pronto);
std::string dbwrite_unstored_pronto(const std::string &stored);

// Adding a file's codes to a transceiver's numbers, with their names.
struct DbImportPaths {
    std::string tx_codes;
    std::string source_defs;
    std::string sink_defs;
};
// Checks of what an import writes; empty when good, else why not. The console
// passes its own (which its other pages use), velna_codes the defaults.
struct DbImportChecks {
    std::function<std::string(const std::string &device)> device;
    std::function<std::string(const std::string &name)> name;
    std::function<std::string(const std::string &pronto)> pronto;
};
DbImportChecks dbwrite_default_checks();
struct DbImportItem {
    int number = -1;
    std::string name;    // the code's name in the file
    std::string stored;  // the data as it is stored
    // Named as a source; else why not (the name is taken, repeated in the
    // file, or not a name the gateway can look up).
    bool named = false;
    std::string unnamed_why;
};
struct DbImportPlan {
    std::vector<DbImportItem> items;
    DbResult result;  // 400 with the reason when the import is refused
};
// What an import of codes as numbers first, first + 1, ... of device would
// write (first < 0: the device's first free number from 1 on from which they
// all fit in a row; 0 is left, as the name command cannot send it). Refused, as a whole, when a
// number is taken or past DB_NUMBER_MAX, or a code cannot be stored.
DbImportPlan dbwrite_plan_import(const DbImportPaths &paths, const std::string &device, int first,
                                 const std::vector<named_code_t> &codes,
                                 const DbImportChecks &checks);
// Writes a plan: one change of the transmit file and one of the sources file
// (when something is named), read back and put back together.
DbResult dbwrite_import(const DbImportPaths &paths, const std::string &device,
                        const DbImportPlan &plan);

// ---- The home file (codes/home.h) -------------------------------------------------------
//
// The fifth file a change can write, with the same safe write, .bak and
// read-back. A change of the home is an edit of the parsed home: the file is
// read through home_read (a missing file is an empty home), edited, written
// whole by home_write and read back through home_read.

// An edit of the parsed home: empty when done, else why it is refused (400).
using DbHomeEdit = std::function<std::string(home_t &)>;

// The change that applies edit to the home file at path, ready for
// dbwrite_apply; *read gets the bytes the edit started from (empty when the
// file was missing), for dbwrite_home_reads_as. 200, or 400 with the edit's
// refusal or why the edited home would not read, or 500 when the file cannot
// be read or does not read as a home (it is then left for a hand edit).
DbResult dbwrite_home_change(const std::string &path, const DbHomeEdit &edit, DbFileChange *out,
                             std::string *read);
// Whether a written home change reads back as intended: the file it replaced
// was the one its edit started from (no other writer came in between), and
// the file now reads through home_read as the bytes written.
bool dbwrite_home_reads_as(const DbFileChange &c, const std::string &read);

// Applies edit to HOME_FILE_NAME in folder dir, alone.
DbResult dbwrite_home(const std::string &dir, const DbHomeEdit &edit);

// Adds the codes of an import plan (made for the device's transceiver) as
// buttons of device: one button per code, of kind number, named as the code
// in the file. Refused, as a whole, when the home has no such device, a name
// is not a button name, is taken on the device or repeated in the file, or
// the device would have more than HOME_BUTTONS_MAX buttons. Empty when done,
// else why not.
std::string dbwrite_import_buttons(home_t &home, const std::string &device,
                                   const DbImportPlan &plan);
// Writes a plan into a device of the home: the codes into the transmit file
// at the device's transceiver (as dbwrite_import does, without defining any
// name in the sources file, since a button's name belongs to its device
// alone) and the buttons into the home file, read back and put back together.
DbResult dbwrite_import_into(const DbImportPaths &paths, const std::string &home_path,
                             const std::string &device, const DbImportPlan &plan);
