#pragma once

#include "loans/loans.h"
#include "store/result.h"

#include <string_view>

#include <sqlite3.h>

namespace lendra::loans {

// Moves an open loan's planned return to `new_end`, a later day, under the write lock: refused
// when another open loan of the item holds a day of the added range (by the booking rule: an open
// loan past its planned end still holds every day up to today), naming that loan's borrower and
// days. The extension is kept with the loan, its old and new days and its time (by `clock`).
// The signature stays the one given at departure.
[[nodiscard]] Result<void> extend(sqlite3* db, std::string_view id, std::string_view new_end,
                                  const Clock& clock = std::chrono::system_clock::now);

} // namespace lendra::loans
