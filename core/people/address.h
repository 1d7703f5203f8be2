#pragma once

#include <string_view>

namespace lendra::mail {

// The one rule for an e-mail address anywhere in the program (import, settings, drafts, sharing): a
// plain local@domain of the characters mail servers accept unquoted, ASCII only, without the apostrophe,
// comma, backslash, percent sign, quotes or spaces that would let an address reach into another field of
// a mail link or of a mail program's command line. The camera tool builds this unit too: it needs nothing else.
bool valid_address(std::string_view text);

} // namespace lendra::mail
