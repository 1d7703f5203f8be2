#pragma once

#include "command_table.h"
#include "platform.h"

#include <string>

namespace lendra::commands {

inline constexpr const char* database_file_name = "lendra.sqlite3";

// The database file in the per-user data folder, creating the folder and its parents.
Result<std::string> db_path(const Platform& platform);

// Every command of the program. `platform` must outlive the table.
CommandTable make_command_table(Platform& platform);

} // namespace lendra::commands
