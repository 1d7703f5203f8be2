#include "commands.h"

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

CommandTable make_command_table(Platform& platform)
{
    (void)platform;
    CommandTable table;
    table.add("platform_info", Runs::at_once, [](const Args&) -> Reply { return to_json(platform_name()); });
    return table;
}

} // namespace lendra::commands
