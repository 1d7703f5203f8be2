/*
 * Derives where loans and items stand on a given day from the loans table, and writes days and
 * messages as the pages show them. statuses and conflicts each read every open loan in one query
 * ordered by item, then first day, and fold the consecutive rows of one item into one entry;
 * history sums one item's loan summaries. Days are compared as YYYY-MM-DD text, with `today` given
 * by the caller.
 */
#include "loans/loan_status.h"

#include "store/sqlite.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>

namespace lendra::loans {
namespace {

// Days are canonical YYYY-MM-DD text, so comparing them as text compares them as dates. Open
// loans are few beside the closed ones of past terms; reading them all once answers every item.
constexpr std::string_view select_open_loans =
    "SELECT l.id,l.item_id,l.borrower,l.start_date,l.end_date FROM loans l "
    "WHERE l.cancelled=0 AND l.returned_date IS NULL ORDER BY l.item_id,l.start_date,l.id";
// Same columns and order as select_open_loans, so open_loans reads either one; only loans of items
// not archived are kept.
constexpr std::string_view select_open_loans_of_active_items =
    "SELECT l.id,l.item_id,l.borrower,l.start_date,l.end_date FROM loans l JOIN items i ON i.id=l.item_id "
    "WHERE i.archived=0 AND l.cancelled=0 AND l.returned_date IS NULL ORDER BY l.item_id,l.start_date,l.id";

// One row of those selects, its fields in column order.
struct OpenLoan
{
    std::string id;
    std::string item_id;
    std::string borrower;
    std::string start_date;
    std::string end_date;
};

// Every row is read before returning; a failing step returns its error at once.
Result<std::vector<OpenLoan>> open_loans(sqlite3* db, std::string_view sql)
{
    auto stmt = LENDRA_TRY(Statement::prepare(db, sql));
    std::vector<OpenLoan> loans;
    while (LENDRA_TRY(stmt.step()))
        loans.push_back({stmt.text(0), stmt.text(1), stmt.text(2), stmt.text(3), stmt.text(4)});
    return loans;
}

// Late before current before reserved; among reservations the nearest.
int rank(State state)
{
    switch (state) {
    case State::late:
        return 0;
    case State::out:
        return 1;
    case State::reserved:
        return 2;
    }
    return 3;
}

// The end is checked first, so a loan whose planned end has passed is late whatever its start.
State state_of(const OpenLoan& loan, std::string_view today)
{
    if (loan.end_date < today)
        return State::late;
    if (loan.start_date > today)
        return State::reserved;
    return State::out;
}

std::optional<std::chrono::sys_days> parse_day(std::string_view text)
{
    // Only the canonical form of a real day is accepted; anything else gives no day.
    auto day = date(text);
    if (!day)
        return std::nullopt;
    return std::chrono::sys_days(*day);
}

} // namespace

std::int64_t days_between(std::string_view first, std::string_view last)
{
    auto from = parse_day(first);
    auto to = parse_day(last);
    // The same day twice gives 1, consecutive days give 2; an unreadable or reversed pair gives 0.
    if (!from || !to || *to < *from)
        return 0;
    return (*to - *from).count() + 1;
}

std::string local_day(std::chrono::system_clock::time_point moment)
{
    // Converted on the computer's time zone; the 32-character buffer holds the ten characters of
    // the day and its zero.
    std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm parts{};
    localtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

std::string day_label(std::string_view day)
{
    // A text that is not ten characters long is returned unchanged; its form is not checked
    // further.
    if (day.size() != 10)
        return std::string(day);
    std::string label;
    label.append(day.substr(8, 2)).append("/").append(day.substr(5, 2)).append("/").append(day.substr(0, 4));
    return label;
}

std::string still_out_message(std::string_view borrower, std::string_view end_date)
{
    std::string message = "Pas encore rendu : prêté à ";
    message.append(borrower).append(", retour prévu le ").append(day_label(end_date)).append(".");
    return message;
}

LoanState loan_state(const Loan& loan, std::string_view today)
{
    // Cancelled is checked before returned, and reserved before late, so a loan that has not begun
    // is never late here, unlike state_of.
    if (loan.cancelled)
        return LoanState::cancelled;
    if (loan.returned_date)
        return LoanState::returned;
    if (loan.start_date > today)
        return LoanState::reserved;
    if (loan.end_date < today)
        return LoanState::late;
    return LoanState::out;
}

std::string_view loan_state_name(LoanState state)
{
    switch (state) {
    case LoanState::cancelled:
        return "cancelled";
    case LoanState::returned:
        return "returned";
    case LoanState::reserved:
        return "reserved";
    case LoanState::late:
        return "late";
    case LoanState::out:
        return "out";
    }
    // Reached only by a value outside the enumerators.
    return "out";
}

std::string_view state_name(State state)
{
    switch (state) {
    case State::out:
        return "out";
    case State::late:
        return "late";
    case State::reserved:
        return "reserved";
    }
    // Reached only by a value outside the enumerators.
    return "out";
}

Result<std::vector<ItemStatus>> statuses(sqlite3* db, std::string_view today)
{
    auto loans = LENDRA_TRY(open_loans(db, select_open_loans));
    std::vector<ItemStatus> result;
    for (const auto& loan : loans) {
        // Each open loan starts as a candidate entry for its item; only the first row of an item
        // or a better-ranked one is kept.
        ItemStatus status{loan.item_id, state_of(loan, today), loan.id, loan.borrower, loan.start_date, loan.end_date};
        // Loans of one item come together, by first day: a later one replaces the kept one only
        // when its state ranks before it, so the nearest reservation stays the one shown.
        if (!result.empty() && result.back().item_id == loan.item_id) {
            if (rank(status.state) < rank(result.back().state))
                result.back() = std::move(status);
        } else {
            result.push_back(std::move(status));
        }
    }
    return result;
}

Result<std::vector<Conflict>> conflicts(sqlite3* db, std::string_view start, std::string_view end,
                                        std::string_view today)
{
    auto loans = LENDRA_TRY(open_loans(db, select_open_loans_of_active_items));
    std::vector<Conflict> result;
    for (const auto& loan : loans) {
        // A loan that ended yesterday holds today as well: a request starting today meets it and
        // gets the still-out message, while one starting tomorrow passes it.
        bool past_end = loan.end_date < today;
        // Past its planned end an open loan still holds every day up to today.
        std::string_view held_until = past_end ? today : std::string_view(loan.end_date);
        // Both ends are inclusive: a request starting on the holder's last day conflicts.
        if (loan.start_date > end || held_until < start)
            continue;
        bool still_out = past_end && start <= today;
        Conflict conflict{loan.item_id,
                          still_out,
                          loan.id,
                          loan.borrower,
                          loan.start_date,
                          loan.end_date,
                          still_out ? still_out_message(loan.borrower, loan.end_date) : std::string(already_booked)};
        // One entry per item; the sentence `add` gives first (the item still out) wins.
        if (!result.empty() && result.back().item_id == loan.item_id) {
            // A still-out holder replaces an already-booked one; otherwise the first holder by
            // start day stays.
            if (still_out && !result.back().still_out)
                result.back() = std::move(conflict);
        } else {
            result.push_back(std::move(conflict));
        }
    }
    return result;
}

Result<History> history(sqlite3* db, std::string_view item_id, std::string_view today)
{
    History history;
    history.loans = LENDRA_TRY(item_summaries(db, item_id));
    for (const auto& loan : history.loans) {
        if (loan.cancelled)
            continue;
        ++history.loan_count;
        // An open loan counts up to today: one begun today counts 1 day, one not begun yet counts
        // none.
        std::string_view last = loan.returned_date ? std::string_view(*loan.returned_date) : today;
        history.days_out += days_between(loan.start_date, last);
        // A return on the planned end day is on time; from the day after it counts as late.
        if (loan.returned_date && *loan.returned_date > loan.end_date)
            ++history.late_returns;
    }
    return history;
}

} // namespace lendra::loans
