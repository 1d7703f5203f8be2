#pragma once

#include "command_table.h"
#include "platform.h"
#include "sqlite.h"

#include <string>

namespace lendra::commands {

inline constexpr const char* database_file_name = "lendra.sqlite3";

// The database file in the per-user data folder, creating the folder and its parents.
Result<std::string> db_path(const Platform& platform);

// The steps of every database command: find the file, open a fresh connection, do the work,
// and close the connection before the answer leaves.
Reply with_database(const Platform& platform, const std::function<Reply(sqlite3*)>& work);

// Each group of commands, registered by the module that owns it.
void add_item_commands(CommandTable& table, const Platform& platform);

// Every command of the program. `platform` must outlive the table.
CommandTable make_command_table(Platform& platform);

} // namespace lendra::commands
