#pragma once

#include "store/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace lendra::archive {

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
    int fd() const { return fd_; }
    // Replaces the content with these bytes, through the file's own descriptor.
    Result<void> write(std::span<const std::uint8_t> bytes);
    Result<std::uint64_t> size() const;
    // Lower-case hexadecimal SHA-256 of the content, read in pieces. `step`, told the bytes read
    // so far after each piece, stops the reading by answering false (`cancelled_message`).
    Result<std::string> sha256(const std::function<bool(std::uint64_t done)>& step = {}) const;

  private:
    TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::filesystem::path path_;
    int fd_ = -1;
};

// A fresh name of the form TempFile uses, for a file made some other way.
Result<std::string> random_temp_name();

// Removes what a killed process left in `dir`: temporary files of the form TempFile makes whose
// lock nobody holds, and the engine's companion files of temporary files that are gone. Files of
// any other name, and those of operations still running (in this process or another), stay.
void sweep_temporary_files(const std::filesystem::path& dir);

} // namespace lendra::archive
