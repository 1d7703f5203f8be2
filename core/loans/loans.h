#pragma once

#include "store/result.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

namespace lendra::loans {

// A position in the signature frame as a fraction of its width and height: 0 at the left and
// top, 1 at the right and bottom.
struct Point
{
    double x = 0;
    double y = 0;
};
using Stroke = std::vector<Point>;
using Signature = std::vector<Stroke>;

// The default mail settings of a loan: an empty JSON object.
constexpr std::string_view empty_mail_settings()
{
    return "{}";
}

// What a page sends to create a loan. `borrower` is ignored when `student_id` is given.
struct NewLoan
{
    std::string item_id;
    std::optional<std::string> student_id;
    std::string borrower;
    std::string start_date;
    std::string end_date;
    std::string mail_settings{empty_mail_settings()};
    std::string rules_snapshot;
    bool terms_accepted = false;
    std::string signer_name;
    Signature signature;
    std::string anomalies;
};

// A loan as listed; fields in the order of its JSON form. `signed_at` is decimal milliseconds
// since the Unix epoch, empty for loans made before signatures were kept.
struct Loan
{
    std::string item_snapshot;
    std::string anomalies;
    std::string rules_snapshot;
    std::string signer_name;
    std::string signature_json;
    std::string signed_at;
    std::string id;
    std::string item_id;
    std::string item_name;
    std::optional<std::string> student_id;
    std::string borrower;
    std::string start_date;
    std::string end_date;
    std::optional<std::string> returned_date;
    bool cancelled = false;
    std::string mail_settings;
    // Every extension of the planned return, as JSON: [{"from","to","at"}], oldest first.
    std::string extensions = "[]";
    // What went out with the item, one a line, as frozen with the loan.
    std::string accessories;
    // The check at return: "conforme", "anomalie" or "hors_service", empty when none was made;
    // its note; the accessories found missing, as a JSON array of lines.
    std::string return_state;
    std::string return_notes;
    std::string return_missing = "[]";
    // Shared by the loans signed together as one kit; empty for a loan of one item.
    std::string group_id;
    // The photos taken at return, as a JSON array of JPEG data URLs; only `find` reads them.
    std::string return_photos = "[]";
};

// The signing time's source; tests set it, the program uses the system clock.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// A calendar day written exactly as YYYY-MM-DD (years 0000 to 9999), or "Date invalide.".
[[nodiscard]] Result<std::chrono::year_month_day> date(std::string_view text);

// Checks the request, then books the item under the database write lock, so two requests for
// the same days cannot both pass the overlap test. An open loan occupies its item from its first
// day until it is closed: past its planned end it still holds every day up to today (by `clock`,
// in local time), and a request reaching those days is told who has the item. Returns the new
// loan's id.
[[nodiscard]] Result<std::string> add(sqlite3* db, const NewLoan& loan,
                                      const Clock& clock = std::chrono::system_clock::now);

// At most this many items in one kit.
inline constexpr std::size_t max_kit_items = 20;

// One loan of several items for the same borrower and days, under one acceptance and one
// signature: a loan row per item (each item under the booking rule of `add`), all sharing a new
// group id, all or none. A refusal names the item it comes from. Returns the ids in the order
// of `item_ids`.
[[nodiscard]] Result<std::vector<std::string>> add_kit(sqlite3* db, const NewLoan& loan,
                                                       const std::vector<std::string>& item_ids,
                                                       const Clock& clock = std::chrono::system_clock::now);

// Every loan, closed ones too, by first day and then id.
[[nodiscard]] Result<std::vector<Loan>> list(sqlite3* db);
// As `list`, with `rules_snapshot`, `signature_json` and `item_snapshot` left empty: what the
// calendar, the loan list and the reminders need, light even with thousands of signed loans.
[[nodiscard]] Result<std::vector<Loan>> list_summaries(sqlite3* db);
// The loans of one item as `list_summaries` gives them, newest first.
[[nodiscard]] Result<std::vector<Loan>> item_summaries(sqlite3* db, std::string_view item_id);
// One loan, whole, or "Prêt introuvable.".
[[nodiscard]] Result<Loan> find(sqlite3* db, std::string_view id);

// Closes an open loan once: as returned on `day`, or as cancelled (the day is checked, not kept).
[[nodiscard]] Result<void> close(sqlite3* db, std::string_view id, std::string_view day, bool cancel);

// Records the return on `day` of every loan in `ids`, all or none: one that is not open (or
// named twice) leaves every loan as it was, with the message of that loan.
[[nodiscard]] Result<void> return_all(sqlite3* db, const std::vector<std::string>& ids, std::string_view day);

// Names, once, the lending teacher of a loan made before the mail settings existed, in that
// loan's own mail settings, as they would have been kept when it was made; their other keys stay.
// Refused for a loan that names one already.
[[nodiscard]] Result<void> set_lender(sqlite3* db, std::string_view id, std::string_view name, std::string_view email);

// Gives the loans kept without an item snapshot the snapshot of their item as it is now.
Result<void> fill_missing_snapshots(sqlite3* db);

} // namespace lendra::loans
