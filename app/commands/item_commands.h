#pragma once

#include "command_table.h"
#include "platform.h"

#include <string>
#include <string_view>

namespace lendra::commands {

// What the pages' photo address answers for an item id: 200 with the photo's JPEG bytes; 400 for
// text that is not an item id (lower-case hyphenated UUID: nothing else is looked up); 404 for an
// unknown item, an item without photo or a photo that is not base64; 500 with the database's text.
struct PhotoReply
{
    int status = 500;
    std::string body;
};
PhotoReply item_photo_reply(const Platform& platform, std::string_view id);

// The inventory's commands: items, their QR codes, the administrator password that guards them.
void add_item_commands(CommandTable& table, const Platform& platform);

} // namespace lendra::commands
