#pragma once

#include "archive/archive.h"
#include "store/result.h"
#include "store/sqlite.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

// Whole-database copies for the backup archive: the online backup between two connections, the
// connections on private copies, and the rebuild of an archive's database in the program's own
// layout. Used by the archive module only.
namespace lendra::archive {

// The moment after which every statement on a copy from outside is stopped.
using Deadline = std::chrono::steady_clock::time_point;

// Told after each step of a copy how many pages of how many are copied; false stops the copy.
using CopySteps = std::function<bool(std::uint64_t done, std::uint64_t total)>;

// Copies the whole database "main" of `from` into "main" of `to` with the online backup, in
// steps of a few megabytes. The destination is written in one transaction committed with the
// last step. `once_locked`, when given, runs once the destination's write lock is held and
// before any of its pages changes; its failure, or `steps` answering false, abandons the copy
// and leaves the destination as it was (a stop is `cancelled_message`). A destination locked by
// another writer for longer than the connection's busy wait is the failure, with the engine's
// text.
Result<void> copy_database(sqlite3* from, sqlite3* to, const std::function<Result<void>()>& once_locked = {},
                           const CopySteps& steps = {});

// A private copy from outside, for reading only: no lock, no -wal or -shm beside it, a schema
// that cannot run anything but harmless functions, values no longer than a whole archive, and
// every statement stopped once `deadline` has passed.
Result<Connection> open_read_only(const std::filesystem::path& path, const Deadline* deadline = nullptr);
// A private copy for writing, with the same distrust.
Result<Connection> open_writable(const std::filesystem::path& path);
// A second connection on the live file of `db`, with the engine's defaults: no memory map, so
// that reading the whole database does not map all of it into the program.
Result<Connection> open_live_reader(sqlite3* db);
// A private copy that is thrown away after a crash needs no flush to the disk.
Result<void> unsynced(sqlite3* db);

// The manifest of a database copy whose content has the fingerprint `sha256`, made at `now`: the
// row counts read through `db`.
Result<Manifest> manifest_of(sqlite3* db, std::string sha256, std::chrono::system_clock::time_point now);

Result<std::string> first_text(sqlite3* db, const char* sql);
Result<std::int64_t> first_integer(sqlite3* db, const char* sql);

// The online backup cannot change the page size of a write-ahead-log database: a private copy of
// another page size is rebuilt with the live one first.
Result<void> match_page_size(sqlite3* copy, sqlite3* live);

// Fills `target`, a database just made in the program's own layout, with the rows of the known
// tables and columns of `source`; a column `source` lacks takes its default. Nothing of the
// source's schema comes along: collations, indexes, checks, generated columns, text encoding
// and page size stay behind. An administrator password in `source` is never copied. False when a
// row does not fit the program's layout (a required column missing, a value refused by it).
Result<bool> rebuild(sqlite3* source, sqlite3* target);

} // namespace lendra::archive
