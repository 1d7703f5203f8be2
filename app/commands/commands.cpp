#include "commands.h"

#include "database.h"

#include <system_error>

namespace lendra::commands {

Result<std::string> db_path(const Platform& platform)
{
    auto dir = platform.data_dir();
    if (!dir)
        return std::move(dir).take_error();
    std::error_code error;
    std::filesystem::create_directories(*dir, error);
    if (error)
        return fail(error.message());
    return (*dir / database_file_name).string();
}

Reply with_database(const Platform& platform, const std::function<Reply(sqlite3*)>& work)
{
    auto path = db_path(platform);
    if (!path)
        return std::move(path).take_error();
    auto db = open(*path);
    if (!db)
        return std::move(db).take_error();
    return work(db->get());
}

CommandTable make_command_table(Platform& platform)
{
    CommandTable table;
    table.add("platform_info", Runs::at_once, [](const Args&) -> Reply { return to_json(platform_name()); });
    add_item_commands(table, platform);
    add_mail_commands(table, platform);
    add_people_commands(table, platform);
    add_document_commands(table, platform);
    return table;
}

} // namespace lendra::commands
