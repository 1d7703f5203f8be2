#pragma once

#include "command_table.h"
#include "platform.h"

#include <filesystem>
#include <optional>

namespace lendra::commands {

// The newest safety copy in `folder`: of the files named "avant-restauration-" + digits + ".zip",
// the one with the largest number. None when there is none.
std::optional<std::filesystem::path> latest_recovery_copy(const std::filesystem::path& folder);

// Backups and restores, as bytes or files, their progress and cancelling, the inventory CSV.
void add_backup_commands(CommandTable& table, const Platform& platform);

} // namespace lendra::commands
