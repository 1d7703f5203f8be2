#include "commands.h"

#include "admin.h"
#include "archive.h"
#include "database.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace lendra::commands {
namespace {

constexpr const char* recovery_folder = "recovery";
constexpr const char* no_recovery_folder = "Aucune copie avant restauration disponible.";
constexpr const char* no_recovery_copy = "Aucune copie disponible.";
constexpr const char* no_data_folder = "Dossier de données introuvable.";

enum class Document {
    backup,
    inventory,
    recovery,
};

Result<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return os_error(errno);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    if (in.bad())
        return os_error(errno);
    return bytes;
}

// The millisecond count of a safety copy's name, digits only; none for any other file.
std::optional<std::string_view> recovery_stamp(std::string_view name)
{
    constexpr std::string_view prefix = "avant-restauration-";
    constexpr std::string_view suffix = ".zip";
    if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() == prefix.size() + suffix.size())
        return std::nullopt;
    auto digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return digits;
}

// Whole numbers of any length written in digits, compared by value.
bool smaller_number(std::string_view a, std::string_view b)
{
    auto significant = [](std::string_view digits) {
        auto first = digits.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view() : digits.substr(first);
    };
    a = significant(a);
    b = significant(b);
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

} // namespace

std::optional<std::filesystem::path> latest_recovery_copy(const std::filesystem::path& folder)
{
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    std::optional<std::filesystem::path> latest;
    std::string latest_stamp;
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::string name = it->path().filename().string();
        auto stamp = recovery_stamp(name);
        if (!stamp || !it->is_regular_file(error) || error)
            continue;
        if (!latest || smaller_number(latest_stamp, *stamp)) {
            latest = it->path();
            latest_stamp = std::string(*stamp);
        }
    }
    return latest;
}

namespace {

// The newest safety copy, by the clock reading in its name; files of any other name are not
// safety copies, whatever they hold.
Result<std::vector<std::uint8_t>> latest_recovery(const Platform& platform)
{
    auto data = LENDRA_TRY(platform.data_dir());
    std::error_code error;
    if (!std::filesystem::is_directory(data / recovery_folder, error))
        return fail(no_recovery_folder);
    auto latest = latest_recovery_copy(data / recovery_folder);
    if (!latest)
        return fail(no_recovery_copy);
    return read_whole(*latest);
}

Reply export_document(const Platform& platform, Document kind)
{
    std::string name;
    Result<std::vector<std::uint8_t>> bytes = std::vector<std::uint8_t>{};
    Reply opened = with_database(platform, [&](sqlite3* db) -> Reply {
        switch (kind) {
        case Document::backup:
            name = "Quillby-Lendra-sauvegarde.zip";
            bytes = archive::export_archive(db);
            break;
        case Document::inventory:
            name = "Quillby-Lendra-inventaire.csv";
            bytes = archive::csv(db);
            break;
        case Document::recovery:
            name = "Quillby-Lendra-avant-restauration.zip";
            bytes = latest_recovery(platform);
            break;
        }
        return null_reply();
    });
    if (!opened)
        return opened;
    if (!bytes)
        return std::move(bytes).take_error();
    LENDRA_TRY(save_file(platform, name, *bytes));
    return null_reply();
}

std::string milliseconds_now()
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return std::to_string(std::max<std::int64_t>(ms, 0));
}

// Writes the safety copy under a temporary name first and links it under its own name only once
// it is whole on disk: a copy cut short by a crash never looks like a safety copy.
Result<void> write_safety_copy(const std::filesystem::path& folder, const std::vector<std::uint8_t>& bytes)
{
    LENDRA_TRY(make_private_folder(folder));
    auto temp = LENDRA_TRY(archive::TempFile::create(folder));
    LENDRA_TRY(temp.write(bytes));
    LENDRA_TRY(sync_path(temp.path()));
    auto target = folder / ("avant-restauration-" + milliseconds_now() + ".zip");
    if (::link(temp.path().c_str(), target.c_str()) != 0)
        return os_error(errno);
    return sync_path(folder);
}

Reply restore_backup(const Platform& platform, std::vector<std::uint8_t> bytes, const std::string& password)
{
    return with_database(platform, [&](sqlite3* db) -> Reply {
        LENDRA_TRY(admin::require(db, password));
        const char* file = sqlite3_db_filename(db, "main");
        std::filesystem::path live(file ? file : "");
        if (!live.has_parent_path())
            return fail(no_data_folder);
        auto data = LENDRA_TRY(platform.data_dir());
        // The archive is checked and rebuilt while the live data are still in use. The safety
        // copy is made only once the live write lock is held: it then holds every save
        // acknowledged so far, and a save tried from there until the restore ends is refused.
        auto checked = LENDRA_TRY(archive::unpack(std::move(bytes), live.parent_path()));
        auto restored = LENDRA_TRY(archive::restore(db, std::move(checked), [&](sqlite3* current) -> Result<void> {
            auto before = LENDRA_TRY(archive::export_archive(current));
            return write_safety_copy(data / recovery_folder, before);
        }));
        return archive::manifest_json(restored);
    });
}

} // namespace

void add_backup_commands(CommandTable& table, const Platform& platform)
{
    const Platform* p = &platform;

    // All on workers: the database copies, the archive checks and the save dialog take time.
    table.add("export_backup", Runs::worker, [p](const Args&) { return export_document(*p, Document::backup); });
    table.add("export_csv", Runs::worker, [p](const Args&) { return export_document(*p, Document::inventory); });
    table.add("export_recovery", Runs::worker, [p](const Args&) { return export_document(*p, Document::recovery); });

    // Touches no database: the archive's copy is checked in the cache folder and removed.
    table.add("preview_backup", Runs::worker, [p](const Args& args) -> Reply {
        auto cache = LENDRA_TRY(p->cache_dir());
        LENDRA_TRY(make_private_folder(cache));
        archive::sweep_temporary_files(cache);
        auto bytes = LENDRA_TRY(args.bytes("bytes"));
        auto manifest = LENDRA_TRY(archive::inspect_in(std::move(bytes), cache));
        return archive::manifest_json(manifest);
    });

    table.add("restore_backup", Runs::worker, [p](const Args& args) -> Reply {
        auto bytes = LENDRA_TRY(args.bytes("bytes"));
        auto password = LENDRA_TRY(args.string("password"));
        return restore_backup(*p, std::move(bytes), password);
    });
}

} // namespace lendra::commands
