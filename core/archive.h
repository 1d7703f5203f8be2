#pragma once

#include "result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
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

// A file created exclusively, mode 0600, under a fresh random name ".tmp" + 12 letters or digits
// in the given folder. It holds an exclusive flock() for its whole life, so that
// `sweep_temporary_files` never takes it from a running operation, and it is removed with the
// engine's companions of the same name (-journal, -wal, -shm) when the owner goes.
class TempFile
{
  public:
    static Result<TempFile> create(const std::filesystem::path& dir);
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    const std::filesystem::path& path() const { return path_; }
    // Replaces the content with these bytes, through the file's own descriptor.
    Result<void> write(std::span<const std::uint8_t> bytes);
    // Lower-case hexadecimal SHA-256 of the content, read in pieces; refused past `max_bytes`.
    Result<std::string> sha256() const;

  private:
    TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::filesystem::path path_;
    int fd_ = -1;
};

// Removes what a killed process left in `dir`: temporary files of the form TempFile makes whose
// lock nobody holds, and the engine's companion files of temporary files that are gone. Files of
// any other name, and those of operations still running (in this process or another), stay.
void sweep_temporary_files(const std::filesystem::path& dir);

// The complete archive of the live database: a consistent copy made with the online backup,
// even while other connections write.
Result<std::vector<std::uint8_t>> export_archive(sqlite3* db);

// The checked archive: its database in a temporary file of `dir`, already brought to the current
// layout, and its manifest.
struct Unpacked
{
    TempFile file;
    Manifest manifest;
};
Result<Unpacked> unpack(std::vector<std::uint8_t> bytes, const std::filesystem::path& dir);

// Every check of `unpack`; nothing is left on disk.
Result<Manifest> inspect_in(std::vector<std::uint8_t> bytes, const std::filesystem::path& dir);

// Replaces the live data by the archive's, in one transaction of the live database. The
// machine's administrator password (or its absence) is kept: it is written into the checked copy
// before that copy goes in, so no moment exists at which the archive's password is in force.
Result<Manifest> restore(sqlite3* db, std::vector<std::uint8_t> bytes);
// The same with an archive `unpack` has checked already (into the live database's folder).
Result<Manifest> restore(sqlite3* db, Unpacked unpacked);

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
