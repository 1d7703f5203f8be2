#pragma once

#include "command_table.h"
#include "platform.h"
#include "store/sqlite.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lendra::commands {

inline constexpr const char* database_file_name = "lendra.sqlite3";

// Flushes a file, or a folder's entries, to the disk.
Result<void> sync_path(const std::filesystem::path& path);

// Students' names, e-mails and signatures are kept in the data folder: on a machine shared by
// several people it is created (or closed again) readable by its owner only; its parents are
// created as usual.
Result<void> make_private_folder(const std::filesystem::path& folder);

// The database file in the per-user data folder, creating the folder and its parents.
Result<std::string> db_path(const Platform& platform);

// The steps of every database command: find the file, take a connection to it (kept open from
// one command to the next), do the work.
Reply with_database(const Platform& platform, const std::function<Reply(sqlite3*)>& work);

// Opens the database and reads the inventory once on a thread of its own, while the window and
// the web engine start: the connection the first list will use then has the file mapped and its
// layout checked. What fails here is said again by the commands. The thread must end
// (it joins when dropped) before `platform` goes.
std::jthread prepare_database(const Platform& platform);

// Waits for the reading started by `prepare_database`, if any: the inventory list would
// otherwise read the same pages on a cold connection beside it. Never on the window's thread.
void wait_for_prepared_database();

// Every command of the program. `platform` must outlive the table.
CommandTable make_command_table(Platform& platform);

} // namespace lendra::commands
