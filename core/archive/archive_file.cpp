#include "archive/archive_file.h"

#include "archive/archive_copy.h"
#include "archive/archive_zip.h"
#include "store/sqlite.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <optional>
#include <utility>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <system_error>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

namespace lendra::archive {
namespace {

constexpr const char* export_too_large = "Sauvegarde limitée à 16 Go dans cette version.";
constexpr const char* bytes_export_too_large = "Sauvegarde limitée à 100 Mo dans cette version.";

// What the archive of a database of `bytes` may take on disk: photos hardly compress, deflate
// adds a few bytes a block, and the records and manifest come on top.
std::uint64_t archive_need(std::uint64_t bytes)
{
    return bytes + bytes / 1000 + 1'000'000;
}

// The permissions a new file gets from the process's umask.
mode_t creation_mode()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Umask:"))
            return static_cast<mode_t>(0666 & ~std::stoul(line.substr(6), nullptr, 8));
    return 0644;
}

Result<void> sync_folder(const std::filesystem::path& dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno_error(errno);
    int status = ::fsync(fd);
    int code = errno;
    ::close(fd);
    if (status != 0)
        return errno_error(code);
    return {};
}

// The archive being written beside its target. Where the file system allows it the file has no
// name at all while it is written, so that a crash, a kill or a full disk leaves nothing behind;
// it gets the target's name only once whole and on disk.
class PendingArchive
{
  public:
    static Result<PendingArchive> create(const std::filesystem::path& dir)
    {
        PendingArchive pending;
        pending.dir_ = dir;
        pending.fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (pending.fd_ >= 0)
            return pending;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return errno_error(errno);
        // A named private file instead, removed again unless it becomes the archive.
        auto named = LENDRA_TRY(TempFile::create(dir));
        pending.named_.emplace(std::move(named));
        pending.fd_ = pending.named_->fd();
        return pending;
    }

    PendingArchive(PendingArchive&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), named_(std::move(other.named_)), dir_(std::move(other.dir_))
    {
    }
    PendingArchive& operator=(PendingArchive&&) = delete;
    ~PendingArchive()
    {
        if (fd_ >= 0 && !named_)
            ::close(fd_);
    }

    int fd() const { return fd_; }

    Result<void> commit(const std::filesystem::path& target)
    {
        // As the file it replaces, or as the umask says for a new one.
        struct stat before
        {
        };
        mode_t mode = ::stat(target.c_str(), &before) == 0 ? (before.st_mode & 07777) : creation_mode();
        if (::fchmod(fd_, mode) != 0 || ::fsync(fd_) != 0)
            return errno_error(errno);
        if (named_) {
            if (::rename(named_->path().c_str(), target.c_str()) != 0)
                return errno_error(errno);
            return sync_folder(dir_);
        }
        auto proc = "/proc/self/fd/" + std::to_string(fd_);
        for (int attempt = 0;; ++attempt) {
            auto name = dir_ / LENDRA_TRY(random_temp_name());
            if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
                ::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) != 0) {
                if (errno == EEXIST && attempt < 16)
                    continue;
                return errno_error(errno);
            }
            if (::rename(name.c_str(), target.c_str()) != 0) {
                int code = errno;
                ::unlink(name.c_str());
                return errno_error(code);
            }
            return sync_folder(dir_);
        }
    }

  private:
    PendingArchive() = default;
    int fd_ = -1;
    std::optional<TempFile> named_;
    std::filesystem::path dir_;
};

Result<Manifest> export_checked(sqlite3* live_db, const std::filesystem::path& target, const Progress& progress,
                                int level, std::chrono::system_clock::time_point now)
{
    // Read through a connection of its own that maps nothing: memory does not grow with the size.
    std::optional<Connection> reader;
    if (const char* name = sqlite3_db_filename(live_db, "main"); name && *name) {
        auto opened = LENDRA_TRY(open_live_reader(live_db));
        reader.emplace(std::move(opened));
    }
    sqlite3* db = reader ? reader->get() : live_db;
    auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    auto data = database_dir(db);
    auto live = LENDRA_TRY(database_size(db));
    if (live > max_database_bytes)
        return fail(export_too_large);
    // The copy in the data folder, the archive beside its target.
    const SpaceNeed needs[] = {{data, live}, {dir, archive_need(live)}};
    LENDRA_TRY(check_space(needs));
    if (cancelled(progress))
        return fail(cancelled_message);

    auto copy = LENDRA_TRY(TempFile::create(data));
    {
        auto connection = LENDRA_TRY(open_writable(copy.path()));
        LENDRA_TRY(unsynced(connection.get()));
        {
            // One read snapshot of the live database for the whole copy: writers of other
            // connections go on (write-ahead log), and the copy never starts over because of them.
            auto snapshot = LENDRA_TRY(Savepoint::begin(db));
            LENDRA_TRY(exec(db, "SELECT COUNT(*) FROM sqlite_master"));
            auto page_size = static_cast<std::uint64_t>(LENDRA_TRY(first_integer(db, "PRAGMA page_size")));
            LENDRA_TRY(copy_database(db, connection.get(), {}, [&](std::uint64_t done, std::uint64_t total) {
                report(progress, Phase::copy, done * page_size, total * page_size);
                return !cancelled(progress);
            }));
            LENDRA_TRY(snapshot.release());
        }
        // The copy keeps the live header's write-ahead-log mark. Without its log the copy is a
        // plain database; saying so lets any reader open it read-only without creating files.
        LENDRA_TRY(exec(connection.get(), "PRAGMA journal_mode=DELETE"));
    }
    auto size = LENDRA_TRY(copy.size());
    if (size > max_database_bytes)
        return fail(export_too_large);
    // Fingerprinted and compressed from its file, in pieces: memory does not grow with the size.
    auto fingerprint = LENDRA_TRY(copy.sha256([&](std::uint64_t done) {
        report(progress, Phase::checksum, done, size);
        return !cancelled(progress);
    }));
    Manifest summary;
    {
        auto connection = LENDRA_TRY(open_read_only(copy.path()));
        auto made = LENDRA_TRY(manifest_of(connection.get(), fingerprint, now));
        summary = std::move(made);
    }
    auto out = LENDRA_TRY(PendingArchive::create(dir));
    LENDRA_TRY(write_zip(out.fd(), manifest_json(summary), copy.path(), size, level, progress));
    if (cancelled(progress))
        return fail(cancelled_message);
    LENDRA_TRY(out.commit(target));
    return summary;
}

} // namespace

Result<Manifest> export_to(sqlite3* db, const std::filesystem::path& target, const Progress& progress, int level,
                           std::chrono::system_clock::time_point now)
{
    try {
        return export_checked(db, target, progress, std::clamp(level, 1, 9), now);
    } catch (const std::bad_alloc&) {
        return fail("Mémoire insuffisante.");
    }
}

Result<std::vector<std::uint8_t>> export_archive(sqlite3* db, std::chrono::system_clock::time_point now)
{
    if (LENDRA_TRY(database_size(db)) > max_bytes)
        return fail(bytes_export_too_large);
    // Written to a private file, then read back whole.
    auto dir = database_dir(db);
    auto holder = LENDRA_TRY(TempFile::create(dir));
    auto path = holder.path();
    LENDRA_TRY(export_to(db, path, {}, 6, now));
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    if (!in.eof() && in.fail())
        return errno_error(errno);
    return bytes;
}

Result<std::uint64_t> database_size(sqlite3* db)
{
    auto pages = LENDRA_TRY(first_integer(db, "PRAGMA page_count"));
    auto page_size = LENDRA_TRY(first_integer(db, "PRAGMA page_size"));
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::uint64_t restore_need(std::uint64_t database, std::uint64_t live)
{
    std::uint64_t unpacking = 2 * database;
    std::uint64_t replacing = database + live + archive_need(live) + database + (database > live ? database - live : 0);
    return std::max(unpacking, replacing);
}

std::string size_text(std::uint64_t bytes)
{
    char text[32];
    if (bytes >= 1'000'000'000) {
        // One decimal, rounded up: never less than what is needed.
        double tenths = std::ceil(static_cast<double>(bytes) / 100'000'000.0);
        std::snprintf(text, sizeof text, "%.1f Go", tenths / 10.0);
    } else {
        std::uint64_t megabytes = (bytes + 999'999) / 1'000'000;
        std::snprintf(text, sizeof text, "%llu Mo", static_cast<unsigned long long>(megabytes ? megabytes : 1));
    }
    std::string out(text);
    for (auto& c : out)
        if (c == '.')
            c = ',';
    return out;
}

Result<void> check_space(std::span<const SpaceNeed> needs)
{
    // Needs of folders on the same disk add up.
    std::map<dev_t, std::pair<std::uint64_t, std::filesystem::path>> by_disk;
    for (const auto& need : needs) {
        struct stat st
        {
        };
        if (::stat(need.folder.c_str(), &st) != 0)
            return errno_error(errno);
        auto& [bytes, folder] = by_disk[st.st_dev];
        if (folder.empty())
            folder = need.folder;
        bytes += need.bytes;
    }
    for (const auto& [disk, need] : by_disk) {
        std::error_code error;
        auto space = std::filesystem::space(need.second, error);
        if (error)
            return errno_error(error);
        if (space.available < need.first)
            return fail("Espace disque insuffisant : " + size_text(need.first) + " nécessaires dans " +
                        need.second.string() + ".");
    }
    return {};
}

} // namespace lendra::archive
