#pragma once

#include "command_table.h"
#include "platform.h"

#include <chrono>
#include <functional>

namespace lendra::commands {

// The inventory import from a workbook or a CSV file, previewed then applied. `clock` ages the
// import's kept previews (kept_previews.h).
void add_import_commands(CommandTable& table, const Platform& platform,
                         std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now);

} // namespace lendra::commands
