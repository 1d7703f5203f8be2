#pragma once

#include "command_table.h"
#include "platform.h"

namespace lendra::commands {

// The labels' codes and the label sheet's settings.
void add_label_commands(CommandTable& table, const Platform& platform);

} // namespace lendra::commands
