#pragma once

#include "store/result.h"

#include <string>
#include <string_view>

#include <sqlite3.h>

// How the teacher prints labels: the sheet or roll last chosen, the copies, the outlines, the
// geometry of a sheet of their own, and per model the shift their printer needs. Kept as JSON
// text in `preferences`; `{}` until first saved.
namespace lendra::label_settings {

Result<std::string> read(sqlite3* db);

// Checks every field before storing: known keys only, offsets within ±5 mm, a custom sheet
// within its bounds. Anything else is refused with a French message and nothing is written.
Result<void> save(sqlite3* db, std::string_view json);

} // namespace lendra::label_settings
