#pragma once

#include "archive/archive.h"
#include "store/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <sqlite3.h>

namespace lendra::archive {

// The complete archive of the live database as bytes: a consistent copy made with the online
// backup, even while other connections write (`export_to` for one of any size). The manifest
// says it was made at `now`.
Result<std::vector<std::uint8_t>>
export_archive(sqlite3* db, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Writes the archive of the live database to `target`: made in a temporary file beside it and
// renamed into place only once complete and synced, so that a failure, a cancellation or a full
// disk never leaves a partial archive under the chosen name. `deflate_level` 1 to 9.
Result<Manifest> export_to(sqlite3* db, const std::filesystem::path& target, const Progress& progress = {},
                           int deflate_level = 6,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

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

// Bytes of the database "main" of a connection, as a copy of it would take.
Result<std::uint64_t> database_size(sqlite3* db);

// What a restore of an archive whose database entry declares `database` bytes needs in the data
// folder, while the live database holds `live` bytes: the entry inflated and rebuilt, then the
// safety copy beside the rebuilt one, the write-ahead log of the replacement and the growth of
// the live file.
std::uint64_t restore_need(std::uint64_t database, std::uint64_t live);
} // namespace lendra::archive
