#pragma once

#include "loans/loans.h"
#include "store/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

namespace lendra::loans {

// The calendar day of a moment, on this computer's clock and time zone, as YYYY-MM-DD.
std::string local_day(std::chrono::system_clock::time_point moment);

// Days from `first` to `last` (YYYY-MM-DD), both counted; none when `last` comes first or a day is
// unreadable.
[[nodiscard]] std::int64_t days_between(std::string_view first, std::string_view last);

// A YYYY-MM-DD day as the pages write it: DD/MM/YYYY.
std::string day_label(std::string_view day);

// The refusal of a loan over days another open loan holds.
inline constexpr const char* already_booked = "Ce matériel est déjà réservé sur cette période (dates incluses).";

inline constexpr const char* end_before_start = "Le retour doit suivre le départ.";

// The refusal of a loan reaching days an item past its planned return is still out.
std::string still_out_message(std::string_view borrower, std::string_view end_date);

// Where an item stands today, from its open loans (neither returned nor cancelled). An item
// without an open loan is available and has no entry.
enum class State {
    out,      // lent, planned return today or later
    late,     // lent, planned return passed, not returned
    reserved, // its nearest open loan starts after today
};

struct ItemStatus
{
    std::string item_id;
    State state = State::out;
    // The loan the state comes from: the late or current one before any reservation.
    std::string loan_id;
    std::string borrower;
    std::string start_date;
    std::string end_date;
};

[[nodiscard]] std::string_view state_name(State state);

// Where one loan stands on `today` (YYYY-MM-DD), as every screen shows it.
enum class LoanState {
    cancelled,
    returned,
    reserved, // open, starts after today
    late,     // open, planned return before today
    out,      // open, started, planned return today or later
};

[[nodiscard]] LoanState loan_state(const Loan& loan, std::string_view today);
[[nodiscard]] std::string_view loan_state_name(LoanState state);

// Every item with an open loan, by item id, read in one pass over the open loans.
[[nodiscard]] Result<std::vector<ItemStatus>> statuses(sqlite3* db, std::string_view today);

// Why a loan of an item on some days would be refused: the open loan that occupies one of them.
struct Conflict
{
    std::string item_id;
    bool still_out = false; // the holder's planned return passed and the days reach today
    std::string loan_id;
    std::string borrower;
    std::string start_date;
    std::string end_date;
    std::string message; // the sentence `add` would answer
};

// The items a loan from `start` to `end` (checked days, start not after end) could not take,
// under the rule `add` applies: an open loan occupies its item from its first day to the later of
// its planned end and today. Archived items are not listed: the form does not offer them.
[[nodiscard]] Result<std::vector<Conflict>> conflicts(sqlite3* db, std::string_view start, std::string_view end,
                                                      std::string_view today);

// Every loan of one item, newest first, with what the item page sums up.
struct History
{
    std::vector<Loan> loans;       // as `list_summaries` gives them
    std::int64_t loan_count = 0;   // cancelled loans left out
    std::int64_t days_out = 0;     // first day to return day, or to today while still out
    std::int64_t late_returns = 0; // returned after the planned end
};

[[nodiscard]] Result<History> history(sqlite3* db, std::string_view item_id, std::string_view today);

} // namespace lendra::loans
