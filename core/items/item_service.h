#pragma once

#include "store/result.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

// An item's way out of service and back, and the items that usually go out with it.
namespace lendra::items {

inline constexpr std::size_t max_service_note_chars = 2'000;
inline constexpr std::size_t max_usual_kit = 19;

// Marks the item out of service, as the return of `loan_id` found it, and logs it with the
// return's note at `at` (milliseconds since the epoch, as text). Runs inside the caller's
// transaction.
[[nodiscard]] Result<void> mark_out_of_service(sqlite3* db, std::string_view item_id, std::string_view loan_id,
                                               std::string_view note, std::string_view at);

// Puts an out-of-service item back in service with the teacher's note (required, at most 2 000
// characters), logged with its time.
[[nodiscard]] Result<void>
put_back_in_service(sqlite3* db, std::string_view item_id, std::string_view note,
                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The item's log of going out of service and back: a JSON array of {"at","out","note","loan_id"},
// oldest first ("[]" for an unknown item or a log that is not a list).
[[nodiscard]] Result<std::string> service_log(sqlite3* db, std::string_view item_id);

// Names the items that usually go out with this one (none: an empty list). Each must exist, be
// another item, and be named once; archived ones are kept out when the kit is offered.
[[nodiscard]] Result<void> set_usual_kit(sqlite3* db, std::string_view item_id, const std::vector<std::string>& ids);

} // namespace lendra::items
