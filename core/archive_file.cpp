/*
 * Moves whole backup archives between memory and disk. Export builds the archive bytes from the
 * database, writes them to a locked temporary file in the target's folder and renames that file
 * over the target. Unpacking and inspecting read the whole file, capped at max_bytes, and pass it
 * to the in-memory unpack. The file also adds up disk needs per device and formats sizes in French
 * units for its messages.
 */
#include "archive.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace lendra::archive {
namespace {

constexpr const char* archive_too_large = "Archive limitée à 100 Mo.";

Error errno_error(int code)
{
    return fail(std::system_category().message(code));
}

// The size is checked before the buffer is allocated, so an oversized file costs no memory. A read
// that returns fewer bytes than the reported size is refused as well.
Result<std::vector<std::uint8_t>> read_archive(const std::filesystem::path& archive)
{
    std::error_code error;
    auto size = std::filesystem::file_size(archive, error);
    if (error)
        return fail(error.message());
    if (size > max_bytes)
        return fail(archive_too_large);
    std::ifstream in(archive, std::ios::binary);
    if (!in)
        return errno_error(errno);
    std::vector<std::uint8_t> bytes(size);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    if (static_cast<std::uint64_t>(in.gcount()) != size)
        return fail(archive_too_large);
    return bytes;
}

bool cancelled(const Progress& progress)
{
    return progress.cancelled && progress.cancelled();
}

} // namespace

Result<Manifest> export_to(sqlite3* db, const std::filesystem::path& target, const Progress& progress, int)
{
    if (cancelled(progress))
        return fail(cancelled_message);
    auto bytes = LENDRA_TRY(export_archive(db));
    if (cancelled(progress))
        return fail(cancelled_message);
    // The temporary file goes in the target's own folder, and a bare file name means the current
    // folder. This keeps the rename below on one file system, so it replaces the target in a
    // single step.
    auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    auto temp = LENDRA_TRY(TempFile::create(dir));
    LENDRA_TRY(temp.write(bytes));
    if (progress.report)
        progress.report(Phase::compression, bytes.size(), bytes.size());
    if (::rename(temp.path().c_str(), target.c_str()) != 0)
        return errno_error(errno);
    // The summary of what was written, read back from the archive itself.
    auto summary = LENDRA_TRY(inspect_in(std::move(bytes), dir));
    return summary;
}

// Cancellation is checked once, before the read; the unpacking itself always runs to its end.
Result<Unpacked> unpack_file(const std::filesystem::path& archive, const std::filesystem::path& dir,
                             const Progress& progress)
{
    if (cancelled(progress))
        return fail(cancelled_message);
    auto bytes = LENDRA_TRY(read_archive(archive));
    return unpack(std::move(bytes), dir);
}

Result<Manifest> inspect_file(const std::filesystem::path& archive, const std::filesystem::path& dir,
                              const Progress& progress)
{
    auto unpacked = LENDRA_TRY(unpack_file(archive, dir, progress));
    return std::move(unpacked.manifest);
}

// Rounds up so that a need is never understated. 1,234,567,890 bytes gives 13 tenths, shown as
// "1,3 Go", and 1,500,000 bytes gives 2 Mo. Anything below one megabyte, zero included, shows as 1
// Mo. The decimal point is turned into a comma.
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
        // The first folder seen on a device is the one whose free space is queried and named in
        // the message. Two needs of 300 MB on one device are checked together as 600 MB.
        auto& [bytes, folder] = by_disk[st.st_dev];
        if (folder.empty())
            folder = need.folder;
        bytes += need.bytes;
    }
    for (const auto& [disk, need] : by_disk) {
        std::error_code error;
        auto space = std::filesystem::space(need.second, error);
        if (error)
            return fail(error.message());
        if (space.available < need.first)
            return fail("Espace disque insuffisant : " + size_text(need.first) + " nécessaires dans " +
                        need.second.string() + ".");
    }
    return {};
}

} // namespace lendra::archive
