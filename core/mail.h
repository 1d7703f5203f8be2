#pragma once

#include "result.h"

#include <string>
#include <string_view>

#include <sqlite3.h>

namespace lendra::mail {

// The lending teacher's mail settings, kept as opaque JSON text; `{}` until first saved.
Result<std::string> settings(sqlite3* db);
// Mail settings are kept with each loan as well; past this size they are refused in both places.
constexpr std::size_t max_settings_bytes = 30'000;
Result<void> save_settings(sqlite3* db, std::string_view value);

// A link the mail application may be given: a lower-case `mailto:` link of 7 to 30 000 bytes,
// without raw line breaks (the pages percent-encode every part).
bool valid_link(std::string_view url);

// The one rule for an e-mail address anywhere in the program (import, settings, drafts, sharing): a
// plain local@domain of the characters mail servers accept unquoted, ASCII only, without the apostrophe,
// comma, backslash, percent sign, quotes or spaces that would let an address reach into another field of
// a mail link or of a mail program's command line. The camera tool keeps its own copy of it.
bool valid_address(std::string_view text);

// The message that names a refused address.
std::string refused_address(std::string_view text);

} // namespace lendra::mail
