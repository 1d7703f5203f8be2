#pragma once

#include "store/result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

// How the equipment was used over a period: what a budget request asks for.
namespace lendra::statistics {

struct ItemUse
{
    std::string item_id;
    std::string name;
    std::string category;
    std::int64_t loans = 0;        // loans with at least one day out in the period
    std::int64_t days_out = 0;     // their days out, clipped to the period
    std::int64_t late_returns = 0; // returned in the period after their planned day
};

struct BorrowerLate
{
    std::string borrower;
    std::int64_t late_returns = 0;
};

struct Overdue
{
    std::string loan_id;
    std::string item_name;
    std::string borrower;
    std::string end_date;
    std::int64_t days_late = 0;
};

struct CategoryUse
{
    std::string category;
    std::int64_t items = 0;
    std::int64_t days_out = 0;
    // Days out ÷ (days in the period × items of the category), in per mille.
    std::int64_t use_per_mille = 0;
};

struct Report
{
    std::string from;
    std::string to;
    std::int64_t period_days = 0;
    std::vector<ItemUse> items;               // every item lent in the period, most days out first
    std::vector<ItemUse> never_lent;          // items in the inventory (not archived) lent on no day of it
    std::vector<BorrowerLate> late_borrowers; // most late returns first
    std::vector<Overdue> overdue;             // open loans past their planned day, today
    std::vector<CategoryUse> categories;
};

// The report for the days `from` to `to` (YYYY-MM-DD, both counted). A day out counts from a loan's
// first day to its return day, or to `today` while it is still out, clipped to the period;
// cancelled loans count for nothing. One pass over the loans.
[[nodiscard]] Result<Report> report(sqlite3* db, std::string_view from, std::string_view to, std::string_view today);

// 1 September to 31 August of the school year holding `today`.
[[nodiscard]] std::pair<std::string, std::string> school_year(std::string_view today);

} // namespace lendra::statistics
