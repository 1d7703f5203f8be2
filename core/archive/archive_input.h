#pragma once

#include "archive/archive.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include <sys/stat.h>

// Archives from outside as they are first met: the file the user chose, opened without waiting
// and read only when it is a regular file, and the first bytes of its database entry, judged
// before the rest of the entry is inflated. Used by the archive module only.
namespace lendra::archive {

// The chosen archive file, open for reading. The open itself does not wait: an ordinary open of a
// FIFO waits for a writer, that of some devices for ever, and the backup operation with it.
class InputFile
{
  public:
    // None when the name leads to nothing that can be opened for reading.
    static std::optional<InputFile> open(const std::filesystem::path& path);
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&&) = delete;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    int fd() const { return fd_; }
    // A regular file: anything else (a FIFO, a folder, a device) is never read.
    bool regular() const { return S_ISREG(opened_.st_mode); }
    // The file as it was when opened, and as it is now.
    const FileIdentity& identity() const { return identity_; }
    Result<FileIdentity> identity_now() const;

  private:
    InputFile(int fd, const struct stat& opened);
    int fd_ = -1;
    struct stat opened_
    {
    };
    FileIdentity identity_;
};

// What `database_header_ok` judges: the header at the start of an SQLite database's first page.
inline constexpr std::size_t database_header_bytes = 100;

// Whether `head`, the first bytes of a database entry, begins a database the engine opens: its
// fixed text, a page size, file format versions and payload fractions it knows, enough room on
// a page once the reserved bytes are set aside, and a schema format and text encoding it knows.
bool database_header_ok(std::span<const std::uint8_t> head);

} // namespace lendra::archive
