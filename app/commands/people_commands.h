#pragma once

#include "command_table.h"
#include "platform.h"

namespace lendra::commands {

// Students and their loans: lending, returns, extensions.
void add_people_commands(CommandTable& table, const Platform& platform);

} // namespace lendra::commands
