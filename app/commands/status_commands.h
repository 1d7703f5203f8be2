#pragma once

#include "command_table.h"
#include "platform.h"

namespace lendra::commands {

// Items' states and history, the statistics, and when an item is free to lend.
void add_status_commands(CommandTable& table, const Platform& platform);

} // namespace lendra::commands
