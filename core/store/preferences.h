#pragma once

#include "store/result.h"

#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

// The `preferences` table: one text value per key, read and written in one place.
namespace lendra::preferences {

// The value stored under `key`, or nothing when the key was never written.
Result<std::optional<std::string>> read(sqlite3* db, std::string_view key);
// Creates or replaces the value under `key`.
Result<void> write(sqlite3* db, std::string_view key, std::string_view value);
Result<void> remove(sqlite3* db, std::string_view key);

} // namespace lendra::preferences
