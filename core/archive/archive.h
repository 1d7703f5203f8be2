#pragma once

#include "store/result.h"
#include "archive/temp_file.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

// Backup archives: a ZIP holding "manifest.json" and a complete copy of the database, written
// and read as streams between files in bounded memory, and the inventory as CSV. The only files
// written besides the chosen archive are temporary files, removed again whatever happens.
namespace lendra::archive {

// Largest archive taken as bytes (as the pages hand one over), and longest single value a copy
// from outside may compute.
constexpr std::size_t max_bytes = 100'000'000;
// Largest database copy written or read.
constexpr std::uint64_t max_database_bytes = 16'000'000'000;
// Largest archive file read: a database of the largest size that does not compress, with room
// for the ZIP's own records.
constexpr std::uint64_t max_archive_file_bytes = 16'100'000'000;
// At most this much of "manifest.json" is read.
constexpr std::size_t max_manifest_bytes = 20'000;

// The steps of a long operation, as the backup screen names them.
enum class Phase {
    copy,        // the online backup of the live database, or the database entry inflated
    checksum,    // SHA-256 of the database copy
    compression, // the ZIP written
    checks,      // the checks and the rebuild of an archive's database
    safety_copy, // the archive of the live data a restore keeps before it replaces them
    replace,     // the checked copy going into the live database: no way back from here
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
// A chosen archive that is no regular file: a FIFO, a folder, a device.
inline constexpr const char* not_regular_message = "Ce n’est pas un fichier d’archive ordinaire.";
// The file a restore reads is not the one its preview checked.
inline constexpr const char* changed_message =
    "Le fichier de sauvegarde a changé depuis sa vérification : choisis-le à nouveau.";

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
    // The database's layout number (schema.h); none in archives written before it was kept.
    std::optional<std::uint32_t> schema_version;

    bool operator==(const Manifest&) const = default;
};

// The manifest as "manifest.json" holds it: keys in the order above (`schema_version` only when
// known), two-space indentation, `created_at` quoted, no newline at the end. The pages receive the same object.
std::string manifest_json(const Manifest& manifest);

// The checked archive: its rows in a database of the program's own current layout, made anew in
// a temporary file of `dir`, and its manifest.
struct Unpacked
{
    TempFile file;
    Manifest manifest;
};
Result<Unpacked> unpack(std::vector<std::uint8_t> bytes, const std::filesystem::path& dir,
                        const Progress& progress = {});
// The same, the engine's work on the archive's database stopped after `checking_time` rather
// than after a time that grows with the database's size.
Result<Unpacked> unpack(std::vector<std::uint8_t> bytes, const std::filesystem::path& dir,
                        std::chrono::milliseconds checking_time);

// Every check of `unpack`; nothing is left on disk.
Result<Manifest> inspect_in(std::vector<std::uint8_t> bytes, const std::filesystem::path& dir,
                            const Progress& progress = {});

// Replaces the live data by the archive's, in one transaction of the live database. The
// machine's administrator password (or its absence) is kept: it is written into the checked copy
// before that copy goes in, so no moment exists at which the archive's password is in force.
Result<Manifest> restore(sqlite3* db, std::vector<std::uint8_t> bytes);

// Runs once the live database's write lock is held, before any of it changes, with a second
// connection on the live file: what it reads holds every write acknowledged until then, and no
// other write can land until the restore ends. Its failure ends the restore with nothing changed.
using BeforeCopy = std::function<Result<void>(sqlite3* live)>;
// The same with an archive `unpack` has checked already (into the live database's folder).
Result<Manifest> restore(sqlite3* db, Unpacked unpacked, const BeforeCopy& before_copy = {},
                         const Progress& progress = {});

// ---- Archives as files ----------------------------------------------------------------------

// Which file an archive was read from, as the file system tells it: another file put under the
// same name, or the same file rewritten or touched, differs in one of these.
struct FileIdentity
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0; // modification time, nanoseconds since the epoch

    bool operator==(const FileIdentity&) const = default;
};

// An archive file as its preview found it: the file, and its manifest, whose fingerprint its
// database entry was found to have.
struct CheckedFile
{
    FileIdentity file;
    Manifest manifest;
};

// How an archive file is read.
struct FileReading
{
    // The preview's finding: the file must still be that one (same device, inode, size and
    // modification time, once opened and again once its database entry is read), with the same
    // manifest and a database entry of the same fingerprint, found as the entry is inflated and
    // before anything is kept; else `changed_message`.
    std::optional<CheckedFile> expected;
    // Room the work needs in the folder for a database entry that declares this many bytes; by
    // default its copy and the rebuilt database.
    std::function<std::uint64_t(std::uint64_t declared)> room;
};

// `unpack` and `inspect_in` for an archive read from its file, up to `max_archive_file_bytes`.
// Only a regular file is read (`not_regular_message`), and it is opened without waiting.
Result<Unpacked> unpack_file(const std::filesystem::path& archive, const std::filesystem::path& dir,
                             const Progress& progress = {}, const FileReading& reading = {});
Result<Manifest> inspect_file(const std::filesystem::path& archive, const std::filesystem::path& dir,
                              const Progress& progress = {});
// The same, with what a restore needs to find the same file again.
Result<CheckedFile> check_file(const std::filesystem::path& archive, const std::filesystem::path& dir,
                               const Progress& progress = {});

// The manifest of a database copy: fingerprint of the bytes, the current time, and the row
// counts read through `db`.
Result<Manifest> manifest(sqlite3* db, std::span<const std::uint8_t> bytes);

// Rows of one of the fixed tables `items`, `students`, `loans`.
Result<std::uint64_t> count(sqlite3* db, std::string_view table);

// The folder of the connection's database file, or the system's temporary folder for a
// database without one.
std::filesystem::path database_dir(sqlite3* db);

} // namespace lendra::archive
