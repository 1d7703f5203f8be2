#pragma once

#include "store/result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

namespace lendra::archive {

// The inventory: UTF-8 with byte-order mark, ';' separated, CR LF line ends, newest item first.
Result<std::vector<std::uint8_t>> csv(sqlite3* db);

// One CSV cell: always quoted, quotes doubled, and an apostrophe before a value whose first
// non-blank character would start a spreadsheet formula (= + - @).
std::string cell(std::string_view value);
} // namespace lendra::archive
