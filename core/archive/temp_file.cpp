#include "archive/temp_file.h"

#include "people/admin.h"
#include "archive/archive.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace lendra::archive {
namespace {

constexpr std::string_view temp_prefix = ".tmp";
constexpr std::size_t temp_random_chars = 12;
constexpr std::string_view engine_companions[] = {"-journal", "-wal", "-shm"};

bool is_temp_name(std::string_view name)
{
    if (!name.starts_with(temp_prefix) || name.size() != temp_prefix.size() + temp_random_chars)
        return false;
    for (char c : name.substr(temp_prefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    return true;
}

} // namespace

Result<std::string> random_temp_name()
{
    constexpr std::string_view alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string name(temp_prefix);
    while (name.size() < temp_prefix.size() + temp_random_chars) {
        unsigned char random[32];
        if (RAND_bytes(random, sizeof random) != 1)
            return fail("random generator failure");
        for (unsigned char byte : random)
            if (byte < 248 && name.size() < temp_prefix.size() + temp_random_chars) // 248 = 4 * 62: no bias
                name += alphabet[byte % alphabet.size()];
    }
    return name;
}

namespace {

void remove_companions(const std::filesystem::path& path)
{
    for (std::string_view suffix : engine_companions)
        ::unlink((path.string() + std::string(suffix)).c_str());
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes the lock of a temporary file when nobody holds it and removes the file with its
// companions. The name is checked again under the lock: the file may have been removed and its
// name taken anew in between.
void remove_if_abandoned(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return;
    struct stat opened
    {
    };
    struct stat named
    {
    };
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(path.c_str(), &named) == 0 && same_file(opened, named)) {
        remove_companions(path);
        ::unlink(path.c_str());
    }
    ::close(fd);
}

} // namespace

Result<TempFile> TempFile::create(const std::filesystem::path& dir)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto name = LENDRA_TRY(random_temp_name());
        std::filesystem::path path = dir / name;
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return errno_error(errno);
        }
        // A sweep may have taken the new file between its creation and this lock: then the name
        // no longer leads to it, and another name is tried.
        struct stat opened
        {
        };
        struct stat named
        {
        };
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0 ||
            !same_file(opened, named)) {
            ::close(fd);
            continue;
        }
        // Companions of the same name could only be left by a killed process that drew the same
        // name; the engine must not take them for this file's journal.
        remove_companions(path);
        return TempFile(std::move(path), fd);
    }
    return errno_error(EEXIST);
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

TempFile::~TempFile()
{
    if (fd_ < 0)
        return;
    // Companions first: a sweep treats companions without their file as abandoned.
    remove_companions(path_);
    ::unlink(path_.c_str());
    ::close(fd_);
}

Result<void> TempFile::write(std::span<const std::uint8_t> bytes)
{
    if (::ftruncate(fd_, 0) != 0)
        return errno_error(errno);
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t done = ::pwrite(fd_, bytes.data() + written, bytes.size() - written, static_cast<off_t>(written));
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return errno_error(errno);
        }
        written += static_cast<std::size_t>(done);
    }
    return {};
}

Result<std::uint64_t> TempFile::size() const
{
    struct stat info
    {
    };
    if (::fstat(fd_, &info) != 0)
        return errno_error(errno);
    return static_cast<std::uint64_t>(info.st_size);
}

Result<std::string> TempFile::sha256(const std::function<bool(std::uint64_t done)>& step) const
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return fail("SHA-256 unavailable");
    std::vector<std::uint8_t> chunk(1 << 20);
    for (off_t at = 0;;) {
        ssize_t got = ::pread(fd_, chunk.data(), chunk.size(), at);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno_error(errno);
        }
        if (got == 0)
            break;
        EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(got));
        at += got;
        if (step && !step(static_cast<std::uint64_t>(at)))
            return fail(cancelled_message);
    }
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return fail("SHA-256 unavailable");
    return admin::hex(std::span<const std::uint8_t>(digest, length));
}

void sweep_temporary_files(const std::filesystem::path& dir)
{
    std::error_code error;
    std::vector<std::filesystem::path> files;
    std::vector<std::filesystem::path> companions;
    for (auto it = std::filesystem::directory_iterator(dir, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::string name = it->path().filename().string();
        if (is_temp_name(name)) {
            files.push_back(it->path());
            continue;
        }
        for (std::string_view suffix : engine_companions)
            if (name.ends_with(suffix) && is_temp_name(std::string_view(name).substr(0, name.size() - suffix.size())))
                companions.push_back(it->path());
    }
    for (const auto& path : files)
        remove_if_abandoned(path);
    // Companions whose file is gone: their owner removes them before the file, so they are left
    // from a process that was killed.
    for (const auto& path : companions) {
        std::string name = path.string();
        std::string base = name.substr(0, name.rfind('-'));
        struct stat info
        {
        };
        if (::lstat(base.c_str(), &info) != 0 && errno == ENOENT && ::lstat(name.c_str(), &info) == 0 &&
            S_ISREG(info.st_mode))
            ::unlink(name.c_str());
    }
}

} // namespace lendra::archive
