/*
 * Builds a usage report for a period. It checks both dates, then reads every item and every
 * non-cancelled loan inside one savepoint, and folds each loan into its item's counts of loans,
 * days out and late returns. Along the way it tallies late returns per borrower and collects open
 * loans past their end. Items are then split into lent ones and unarchived never-lent ones, each
 * list is sorted, and each category gets a use ratio in per mille of its capacity. Dates are
 * compared as YYYY-MM-DD text, so text order is calendar order.
 */
#include "loans/statistics.h"

#include "loans/loan_status.h"
#include "loans/loans.h"
#include "store/sqlite.h"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace lendra::statistics {
namespace {

constexpr const char* bad_period = "Choisis une période : la fin ne peut pas précéder le début.";
constexpr std::string_view select_items = "SELECT id,name,category,archived FROM items";
// The item name is taken from the loan's snapshot when that holds valid JSON with a name, else the
// item's current name.
constexpr std::string_view select_loans =
    "SELECT l.id,l.item_id,l.borrower,l.start_date,l.end_date,l.returned_date,"
    "coalesce(json_extract(CASE WHEN json_valid(l.item_snapshot) THEN l.item_snapshot END,'$.name'),i.name) "
    "FROM loans l JOIN items i ON i.id=l.item_id WHERE l.cancelled=0";

// Used to clip a loan's span to the period, relying on YYYY-MM-DD text ordering like the dates it
// holds.
const std::string& later(const std::string& a, const std::string& b)
{
    return a < b ? b : a;
}
const std::string& earlier(const std::string& a, const std::string& b)
{
    return a < b ? a : b;
}

} // namespace

// A school year runs from September 1 to August 31: "2024-03-10" gives 2023-09-01 to 2024-08-31,
// "2024-10-02" gives 2024-09-01 to 2025-08-31. std::stoi throws if `today` does not start with
// digits where year and month should be.
std::pair<std::string, std::string> school_year(std::string_view today)
{
    int year = std::stoi(std::string(today.substr(0, 4)));
    int month = std::stoi(std::string(today.substr(5, 2)));
    int first = month >= 9 ? year : year - 1;
    return {std::to_string(first) + "-09-01", std::to_string(first + 1) + "-08-31"};
}

Result<Report> report(sqlite3* db, std::string_view from_text, std::string_view to_text, std::string_view today_text)
{
    LENDRA_TRY(loans::date(from_text));
    LENDRA_TRY(loans::date(to_text));
    // Both texts passed `date`, so text order here is date order.
    if (to_text < from_text)
        return fail(bad_period);
    const std::string from(from_text), to(to_text), today(today_text);
    Report out;
    out.from = from;
    out.to = to;
    out.period_days = loans::days_between(from, to);

    // One read of the items and one of the loans, in a single snapshot.
    auto snapshot = LENDRA_TRY(Savepoint::begin(db));
    std::unordered_map<std::string, std::size_t> index;
    std::vector<ItemUse> uses;
    std::vector<bool> archived;
    {
        auto stmt = LENDRA_TRY(Statement::prepare(db, select_items));
        while (LENDRA_TRY(stmt.step())) {
            index.emplace(stmt.text(0), uses.size());
            uses.push_back({stmt.text(0), stmt.text(1), stmt.text(2), 0, 0, 0});
            archived.push_back(stmt.integer(3) != 0);
        }
    }
    std::map<std::string, std::int64_t> late_by_borrower;
    {
        auto stmt = LENDRA_TRY(Statement::prepare(db, select_loans));
        while (LENDRA_TRY(stmt.step())) {
            auto found = index.find(stmt.text(1));
            if (found == index.end())
                continue;
            ItemUse& use = uses[found->second];
            std::string start = stmt.text(3), end = stmt.text(4);
            bool returned = !stmt.is_null(5);
            // An open loan counts as out up to today.
            std::string last = returned ? stmt.text(5) : today;
            auto days = loans::days_between(later(start, from), earlier(last, to));
            if (days > 0) {
                ++use.loans;
                use.days_out += days;
            }
            // A late return is counted in the period where it happened, whenever the loan began.
            if (returned && last > end && last >= from && last <= to) {
                ++use.late_returns;
                ++late_by_borrower[stmt.text(2)];
            }
            // Overdue loans are listed whatever the period.
            if (!returned && end < today)
                out.overdue.push_back(
                    {stmt.text(0), stmt.text(6), stmt.text(2), end, loans::days_between(end, today) - 1});
        }
    }
    LENDRA_TRY(snapshot.release());

    std::map<std::string, CategoryUse> categories;
    for (std::size_t i = 0; i < uses.size(); ++i) {
        // An archived item counts in its category only when it was lent in the period.
        if (!archived[i] || uses[i].loans) {
            auto& category = categories[uses[i].category];
            category.category = uses[i].category;
            ++category.items;
            category.days_out += uses[i].days_out;
        }
        if (uses[i].loans || uses[i].late_returns)
            out.items.push_back(uses[i]);
        else if (!archived[i])
            out.never_lent.push_back(uses[i]);
    }
    std::stable_sort(out.items.begin(), out.items.end(), [](const ItemUse& a, const ItemUse& b) {
        return a.days_out != b.days_out ? a.days_out > b.days_out : a.loans > b.loans;
    });
    std::sort(out.never_lent.begin(), out.never_lent.end(),
              [](const ItemUse& a, const ItemUse& b) { return a.name < b.name; });
    for (auto& [borrower, count] : late_by_borrower)
        out.late_borrowers.push_back({borrower, count});
    // Stable, so borrowers with equal counts stay in the map's name order.
    std::stable_sort(out.late_borrowers.begin(), out.late_borrowers.end(),
                     [](const BorrowerLate& a, const BorrowerLate& b) { return a.late_returns > b.late_returns; });
    std::sort(out.overdue.begin(), out.overdue.end(),
              [](const Overdue& a, const Overdue& b) { return a.end_date < b.end_date; });
    for (auto& [name, category] : categories) {
        auto capacity = out.period_days * category.items;
        // With 30 period days and 2 items, capacity is 60; 15 days out give 15*1000/60 = 250. A
        // zero capacity gives 0 instead of a division by zero.
        category.use_per_mille = capacity ? category.days_out * 1000 / capacity : 0;
        out.categories.push_back(category);
    }
    return out;
}

} // namespace lendra::statistics
