/*
 * Opens a chosen archive so that the open itself never blocks, then switches back to blocking
 * reads only for a regular file. It records the file's device, inode, size and nanosecond
 * modification time, so a caller can compare identity() with identity_now() to see whether the
 * file changed after it was opened. database_header_ok checks the first 100 bytes of a database
 * entry field by field, reading multi-byte values big-endian, before any more of the entry is
 * inflated.
 */
#include "archive/archive_input.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace lendra::archive {
namespace {

// The modification time is folded into nanoseconds since the epoch: 2 s and 5 ns give
// 2'000'000'005.
FileIdentity identity_of(const struct stat& info)
{
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                        static_cast<std::uint64_t>(info.st_size),
                        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// Reads `count` bytes (at most 4) from `at`, most significant first, so bytes 0x02 0x00 give 512;
// callers check that the span is long enough first.
std::uint32_t big_endian(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t count)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i)
        value = (value << 8) | bytes[at + i];
    return value;
}

} // namespace

std::optional<InputFile> InputFile::open(const std::filesystem::path& path)
{
    // O_NONBLOCK keeps open from waiting on a FIFO or a device, and O_NOCTTY keeps a terminal from
    // becoming the controlling one.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // A regular file is read as any other, waiting for the disk as it must.
    if (S_ISREG(info.st_mode)) {
        int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            ::close(fd);
            return std::nullopt;
        }
    }
    return InputFile(fd, info);
}

InputFile::InputFile(int fd, const struct stat& opened) : fd_(fd), opened_(opened), identity_(identity_of(opened)) {}

// The moved-from object is left holding -1, so its destructor closes nothing.
InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), opened_(other.opened_), identity_(other.identity_)
{
}

InputFile::~InputFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

Result<FileIdentity> InputFile::identity_now() const
{
    struct stat info
    {
    };
    if (::fstat(fd_, &info) != 0)
        return errno_error(errno);
    return identity_of(info);
}

bool database_header_ok(std::span<const std::uint8_t> head)
{
    static constexpr char magic[] = "SQLite format 3"; // with its final NUL: 16 bytes
    if (head.size() < database_header_bytes || std::memcmp(head.data(), magic, sizeof magic) != 0)
        return false;
    // 1 stands for 65 536, which two bytes cannot hold.
    std::uint32_t page_size = big_endian(head, 16, 2);
    if (page_size == 1)
        page_size = 65'536;
    if (page_size < 512 || page_size > 65'536 || (page_size & (page_size - 1)) != 0)
        return false;
    // Write and read versions: 1 rollback journal, 2 write-ahead log.
    if (head[18] < 1 || head[18] > 2 || head[19] < 1 || head[19] > 2)
        return false;
    // Byte 20 holds the reserved bytes per page, and at least 480 usable bytes must remain, so a
    // 512-byte page allows at most 32 reserved.
    if (page_size - head[20] < 480)
        return false;
    // Payload fractions that the format fixes at 64, 32 and 32.
    if (head[21] != 64 || head[22] != 32 || head[23] != 32)
        return false;
    // 0 in a database without any schema yet.
    if (big_endian(head, 44, 4) > 4 || big_endian(head, 56, 4) > 3)
        return false;
    return true;
}

} // namespace lendra::archive
