#pragma once

#include "people/address.h"
#include "store/result.h"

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

// The message that names a refused address.
std::string refused_address(std::string_view text);

} // namespace lendra::mail
