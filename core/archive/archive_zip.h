#pragma once

#include "archive/archive.h"
#include "store/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zip.h>

// The ZIP side of the backup archives, over libzip: an archive written straight into a file
// descriptor, and one read from memory or from its file with every entry streamed in bounded
// memory. Used by the archive module only.
namespace lendra::archive {

struct ZipDiscard
{
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Zip = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipFileClose
{
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileClose>;

// Writes "manifest.json" with `manifest_text`, then "database.sqlite3" with the content of
// `database` (`database_size` bytes), both deflated at `level`, into `fd`, an empty file open
// for reading and writing. Entries get the fixed time and permissions of every archive, so that
// two archives of the same data differ only in their manifest; ZIP64 records appear only where a
// size or an offset needs them. Reports the compression; a cancellation ends the writing.
Result<void> write_zip(int fd, std::string_view manifest_text, const std::filesystem::path& database,
                       std::uint64_t database_size, int level, const Progress& progress);

// An archive opened for reading, from bytes that must outlive it or from an open file (read
// through a descriptor of its own, `fd` staying the caller's). The end
// records are looked at first: an archive whose directory declares more entries or bytes than a
// backup can hold is `too_many`, before libzip allocates anything for it. Any other failure to
// read the directory is `unreadable`.
enum class OpenFailure { unreadable, too_many };
struct Opened
{
    Zip archive;
    std::optional<OpenFailure> failure;
};
Opened open_zip(std::span<const std::uint8_t> bytes);
Opened open_zip(int fd);

// Up to `limit` bytes of an entry; the reader's own text on failure (a CRC mismatch is found
// once the end of the entry is reached).
Result<std::vector<std::uint8_t>> read_entry(zip_file_t* file, std::size_t limit);

// Inflates an entry into `fd` (written from its start) while hashing it, `limit` bytes at most,
// `head` being what was read of the entry already: the lower-case hexadecimal SHA-256 of what was
// read and the count of bytes. Reports `Phase::copy` against `expected`; a cancellation ends it.
struct Inflated
{
    std::string sha256;
    std::uint64_t bytes = 0;
};
Result<Inflated> inflate_to(zip_file_t* file, std::span<const std::uint8_t> head, int fd, std::uint64_t limit,
                            std::uint64_t expected, const Progress& progress);

// Whether the caller wants the operation to stop.
inline bool cancelled(const Progress& progress)
{
    return progress.cancelled && progress.cancelled();
}

inline void report(const Progress& progress, Phase phase, std::uint64_t done, std::uint64_t total)
{
    if (progress.report)
        progress.report(phase, done, total);
}

} // namespace lendra::archive
