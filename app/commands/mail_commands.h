#pragma once

#include "command_table.h"
#include "platform.h"

namespace lendra::commands {

// The mail settings, opening the mail program, copying a text, the loans' reminders.
void add_mail_commands(CommandTable& table, const Platform& platform);

} // namespace lendra::commands
