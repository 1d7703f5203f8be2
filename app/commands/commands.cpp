#include "commands.h"

#include "backup_commands.h"
#include "document_commands.h"
#include "import_commands.h"
#include "item_commands.h"
#include "label_commands.h"
#include "mail_commands.h"
#include "people_commands.h"
#include "status_commands.h"
#include "tool_commands.h"
#include "archive/archive.h"
#include "store/database.h"
#include "items/items.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lendra::commands {

namespace {

// A new file readable by its owner only; an existing one is left as it is.
Result<void> create_private_file(const std::string& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    if (errno == EEXIST)
        return {};
    return errno_error(errno);
}

} // namespace

Result<void> sync_path(const std::filesystem::path& path)
{
    int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno_error(errno);
    int synced = ::fsync(fd);
    int code = errno;
    ::close(fd);
    if (synced != 0)
        return errno_error(code);
    return {};
}

Result<void> make_private_folder(const std::filesystem::path& folder)
{
    std::error_code error;
    if (folder.has_parent_path())
        std::filesystem::create_directories(folder.parent_path(), error);
    if (error)
        return errno_error(error);
    if (::mkdir(folder.c_str(), 0700) == 0)
        return {};
    if (errno != EEXIST)
        return errno_error(errno);
    struct stat st
    {
    };
    if (::stat(folder.c_str(), &st) != 0)
        return errno_error(errno);
    if (!S_ISDIR(st.st_mode))
        return errno_error(ENOTDIR);
    // A folder left open to others by an earlier version is closed again.
    if ((st.st_mode & 077) && st.st_uid == ::geteuid() && ::chmod(folder.c_str(), st.st_mode & 0700) != 0)
        return errno_error(errno);
    return {};
}

Result<std::string> db_path(const Platform& platform)
{
    auto dir = LENDRA_TRY(platform.data_dir());
    LENDRA_TRY(make_private_folder(dir));
    // What a killed export or restore left behind goes with the first use after a start; files of
    // operations still running are locked and stay.
    static std::once_flag swept;
    std::call_once(swept, [&] {
        archive::sweep_temporary_files(dir);
        archive::sweep_temporary_files(dir / "recovery");
    });
    return (dir / database_file_name).string();
}

Reply with_database(const Platform& platform, const std::function<Reply(sqlite3*)>& work)
{
    auto path = LENDRA_TRY(db_path(platform));
    // SQLite would create the file readable by everyone; its -wal and -shm files take its mode.
    LENDRA_TRY(create_private_file(path));
    // Up to two workers, the photo routes and the window's own commands at once.
    static ConnectionPool connections(4);
    auto db = LENDRA_TRY(connections.take(path));
    return work(db.get());
}

namespace {
std::mutex preparing_mutex;
std::condition_variable preparing_done;
bool preparing = false;
} // namespace

std::jthread prepare_database(const Platform& platform)
{
    {
        std::lock_guard lock(preparing_mutex);
        preparing = true;
    }
    return std::jthread([&platform] {
        (void)with_database(platform, [](sqlite3* db) -> Reply {
            LENDRA_TRY(items::list_summaries(db, std::nullopt));
            return std::string();
        });
        {
            std::lock_guard lock(preparing_mutex);
            preparing = false;
        }
        preparing_done.notify_all();
    });
}

void wait_for_prepared_database()
{
    std::unique_lock lock(preparing_mutex);
    preparing_done.wait(lock, [] { return !preparing; });
}

CommandTable make_command_table(Platform& platform)
{
    CommandTable table;
    table.add("platform_info", Runs::at_once, [](const Args&) -> Reply { return to_json(platform_name()); });
    add_item_commands(table, platform);
    add_mail_commands(table, platform);
    add_people_commands(table, platform);
    add_status_commands(table, platform);
    add_document_commands(table, platform);
    add_backup_commands(table, platform);
    add_tool_commands(table, platform);
    add_label_commands(table, platform);
    add_import_commands(table, platform);
    return table;
}

} // namespace lendra::commands
