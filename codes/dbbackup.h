// The four code databases in one file, for a backup and its restore.
//
// The file is text with the databases' bytes inside, each counted:
//
//   velna-backup 1\n
//   part txcodes.xml <size> <hash>\n<size bytes>\n      (or: part txcodes.xml missing\n)
//   part rxcodes.xml ...
//   part srcdefs.xml ...
//   part sinkdefs.xml ...
//   part home.xml <size> <hash>\n<size bytes>\n      (only when there is a home file)
//   end\n
//
// Parts come in that order, each once; the home file's part only when the
// folder has one (a backup without it reads as before, and restores leave
// the home as it is). <size> is decimal, at most
// CODEDB_FILE_MAX; <hash> is the 16 lower-case hex digits of the bytes'
// 64-bit FNV-1a, which tells a damaged or cut file (not a forged one). The
// reader takes exactly this and nothing else: no other line, no byte after
// "end\n".
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "codes/dbwrite.h"

// The databases' bytes, in DB_FILE_NAMES order; empty where a file was
// missing.
struct DbBackup {
    std::array<std::optional<std::string>, DB_FILES> parts;
    // The home file (HOME_FILE_NAME) of the databases' folder; empty when
    // there was none.
    std::optional<std::string> home;
};

// Largest backup file: four files of CODEDB_FILE_MAX, the home file and their lines.
constexpr std::size_t DB_BACKUP_MAX = (DB_FILES + 1) * (CODEDB_FILE_MAX + 128) + 64;

// The four files of folder `paths` (in DB_FILE_NAMES order), and the home
// file in the folder of paths[0], as a backup.
// 0, or -1 with why in *err (a file that cannot be read or is too large).
int dbbackup_make(const std::string (&paths)[DB_FILES], std::string *out, std::string *err);
std::string dbbackup_write(const DbBackup &b);
// 0, or -1 with "line N: reason" in *err and *out untouched.
int dbbackup_read(std::string_view text, DbBackup *out, std::string *err);

// Puts a backup's files in place at paths (its home file in the folder of
// paths[0], checked through home_read): every part present is first
// checked to read through the lookups' own readers (nothing is written when
// one does not), then all are written with the safe write, read back, and
// put back together on a failure. A part recorded as missing leaves its file
// as it is.
DbResult dbbackup_restore(const std::string (&paths)[DB_FILES], const DbBackup &b);
