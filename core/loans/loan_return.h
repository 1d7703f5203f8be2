#pragma once

#include "items/items.h"
#include "loans/loans.h"
#include "items/photos.h"
#include "store/result.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

namespace lendra::loans {

inline constexpr std::size_t max_return_notes_chars = 2'000;
inline constexpr std::size_t max_return_photos = 3;
// The JPEG bytes of one photo whose data URL is within the item photo rules.
inline constexpr std::size_t max_return_photo_jpeg_bytes = photos::max_jpeg_bytes_within(items::max_photo_bytes);

// What the teacher found when the item came back.
struct ReturnCheck
{
    std::string loan_id;
    std::string state; // "conforme", "anomalie" or "hors_service"
    // Lines of the loan's frozen accessory list that did not come back.
    std::vector<std::string> missing;
    // Required unless the state is "conforme" and nothing is missing.
    std::string notes;
    // At most three JPEG data URLs, each under the item photo rules.
    std::vector<std::string> photos;
};

// Records the return on `day` of every loan checked, each with its check, all or none: one that
// is not open or breaks a rule leaves every loan as it was, with that rule's message (naming the
// item when several are returned). A return found "hors_service" marks its item out of service.
[[nodiscard]] Result<void> record_returns(sqlite3* db, const std::vector<ReturnCheck>& checks, std::string_view day,
                                          const Clock& clock = std::chrono::system_clock::now);

} // namespace lendra::loans
