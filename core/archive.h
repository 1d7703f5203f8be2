#pragma once

#include "result.h"
#include "temp_file.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

// Backup archives: a ZIP holding "manifest.json" and a complete copy of the database, made and
// read in memory, and the inventory as CSV. The only files written are temporary files, removed
// again whatever happens.
namespace lendra::archive {

// Largest database copy written, largest archive read, largest database entry read.
constexpr std::size_t max_bytes = 100'000'000;
// At most this much of "manifest.json" is read.
constexpr std::size_t max_manifest_bytes = 20'000;

// The archive's summary: the content of "manifest.json", and what a preview or a restore returns.
struct Manifest
{
    std::string format;
    std::uint32_t version = 0;
    std::string sha256;
    std::string created_at; // whole seconds since the Unix epoch, in decimal
    std::uint64_t items = 0;
    std::uint64_t students = 0;
    std::uint64_t loans = 0;

    bool operator==(const Manifest&) const = default;
};

// The manifest as "manifest.json" holds it: keys in the order above, two-space indentation,
// `created_at` quoted, no newline at the end. The pages receive the same object.
std::string manifest_json(const Manifest& manifest);

// The complete archive of the live database: a consistent copy made with the online backup,
// even while other connections write.
Result<std::vector<std::uint8_t>> export_archive(sqlite3* db);

// The checked archive: its rows in a database of the program's own current layout, made anew in
// a temporary file of `dir`, and its manifest.
struct Unpacked
{
    TempFile file;
    Manifest manifest;
};
Result<Unpacked> unpack(std::vector<std::uint8_t> bytes, const std::filesystem::path& dir);
// The same, the engine's work on the archive's database stopped after `checking_time` rather
// than after a time that grows with the database's size.
Result<Unpacked> unpack(std::vector<std::uint8_t> bytes, const std::filesystem::path& dir,
                        std::chrono::milliseconds checking_time);

// Every check of `unpack`; nothing is left on disk.
Result<Manifest> inspect_in(std::vector<std::uint8_t> bytes, const std::filesystem::path& dir);

// Replaces the live data by the archive's, in one transaction of the live database. The
// machine's administrator password (or its absence) is kept: it is written into the checked copy
// before that copy goes in, so no moment exists at which the archive's password is in force.
Result<Manifest> restore(sqlite3* db, std::vector<std::uint8_t> bytes);

// Runs once the live database's write lock is held, before any of it changes, with a second
// connection on the live file: what it reads holds every write acknowledged until then, and no
// other write can land until the restore ends. Its failure ends the restore with nothing changed.
using BeforeCopy = std::function<Result<void>(sqlite3* live)>;
// The same with an archive `unpack` has checked already (into the live database's folder).
Result<Manifest> restore(sqlite3* db, Unpacked unpacked, const BeforeCopy& before_copy = {});

// ---- Archives as files ----------------------------------------------------------------------

// The steps of a long operation, as the backup screen names them.
enum class Phase {
    copy,        // the online backup of the live database, or the database entry inflated
    checksum,    // SHA-256 of the database copy
    compression, // the ZIP written
    checks,      // the checks and the rebuild of an archive's database
};

// What a long operation tells its caller, from the thread it runs on. `report` may be called
// often; `cancelled` is asked between pieces of work and, once true, ends the operation with
// `cancelled_message` and nothing left behind. Either may be empty.
struct Progress
{
    std::function<void(Phase phase, std::uint64_t done, std::uint64_t total)> report;
    std::function<bool()> cancelled;
};
inline constexpr const char* cancelled_message = "Opération annulée.";

// Writes the archive of the live database to `target`: made in a temporary file beside it and
// renamed into place only once complete and synced, so that a failure, a cancellation or a full
// disk never leaves a partial archive under the chosen name. `deflate_level` 1 to 9.
Result<Manifest> export_to(sqlite3* db, const std::filesystem::path& target, const Progress& progress = {},
                           int deflate_level = 6);

// `unpack` and `inspect_in` for an archive read from its file.
Result<Unpacked> unpack_file(const std::filesystem::path& archive, const std::filesystem::path& dir,
                             const Progress& progress = {});
Result<Manifest> inspect_file(const std::filesystem::path& archive, const std::filesystem::path& dir,
                              const Progress& progress = {});

// Room an operation needs in one folder.
struct SpaceNeed
{
    std::filesystem::path folder;
    std::uint64_t bytes = 0;
};
// Refuses, before any work, when one folder's disk has less room than asked (needs on the same
// disk add up): "Espace disque insuffisant : 2,1 Go nécessaires dans <folder>."
Result<void> check_space(std::span<const SpaceNeed> needs);
// "2,1 Go", "350 Mo": a size as the messages say it.
std::string size_text(std::uint64_t bytes);

// The inventory: UTF-8 with byte-order mark, ';' separated, CR LF line ends, newest item first.
Result<std::vector<std::uint8_t>> csv(sqlite3* db);

// One CSV cell: always quoted, quotes doubled, and an apostrophe before a value whose first
// non-blank character would start a spreadsheet formula (= + - @).
std::string cell(std::string_view value);

// The manifest of a database copy: fingerprint of the bytes, the current time, and the row
// counts read through `db`.
Result<Manifest> manifest(sqlite3* db, std::span<const std::uint8_t> bytes);

// Rows of one of the fixed tables `items`, `students`, `loans`.
Result<std::uint64_t> count(sqlite3* db, std::string_view table);

// The folder of the connection's database file, or the system's temporary folder for a
// database without one.
std::filesystem::path database_dir(sqlite3* db);

} // namespace lendra::archive
