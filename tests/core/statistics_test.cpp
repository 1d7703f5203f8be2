// The use of the equipment over a period: days out clipped to it, cancelled loans left out, an open
// loan counted up to today, an extended one up to its return, late returns by item and borrower.
#include "loans/statistics.h"

#include "loan_fixture.h"

#include <gtest/gtest.h>

namespace statistics = lendra::statistics;

namespace {

// Uses LoanDatabase's helpers unchanged: new_item, add_ok, valid_loan, and the db and raw handles.
class Statistics : public lendra::testing::LoanDatabase
{
};

} // namespace

TEST_F(Statistics, DaysOutAreClippedToThePeriodAndCountedToTheReturnOrToday)
{
    auto tripod = new_item("Trépied");
    auto camera = new_item("Caméra");
    auto micro = new_item("Micro");
    auto shelf = new_item("Jamais prêté");
    // This loan starts before the period and ends inside it. Once returned on 5 September, it is
    // counted only from 1 September.
    auto crossing = add_ok(valid_loan(tripod, "2025-08-25", "2025-09-05"));
    raw.exec("UPDATE loans SET returned_date='2025-09-05' WHERE id='" + crossing + "'");
    auto cancelled = add_ok(valid_loan(tripod, "2025-10-01", "2025-10-03"));
    raw.exec("UPDATE loans SET cancelled=1 WHERE id='" + cancelled + "'");
    add_ok(valid_loan(camera, "2026-01-01", "2026-01-05")); // open, overdue on 10 January
    auto extended = add_ok(valid_loan(micro, "2025-11-01", "2025-11-03"));
    raw.exec("UPDATE loans SET end_date='2025-11-07', returned_date='2025-11-09', borrower='ASBL Ciné' WHERE id='" +
             extended + "'");

    // The arguments are the period start, the period end, and the date that counts as today for
    // open loans and overdue ones.
    auto report = statistics::report(db.get(), "2025-09-01", "2026-08-31", "2026-01-10");
    ASSERT_TRUE(report.ok()) << report.error();
    // 1 September 2025 through 31 August 2026, both ends included, spans no 29 February, so the
    // period is 365 days.
    EXPECT_EQ(report->period_days, 365);
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>> uses;
    for (const auto& use : report->items)
        uses.emplace_back(use.name, use.loans, use.days_out, use.late_returns);
    // Camera: 1 to 10 January = 10 days, still open, counted to today. Micro: 1 to 9 November = 9
    // days, returned after its extended end of the 7th, so 1 late return. Tripod: 1 to 5 September
    // = 5 days; its cancelled loan adds neither a loan nor days.
    EXPECT_EQ(uses, (decltype(uses){{"Caméra", 1, 10, 0}, {"Micro", 1, 9, 1}, {"Trépied", 1, 5, 0}}));
    ASSERT_EQ(report->never_lent.size(), 1u);
    EXPECT_EQ(report->never_lent[0].item_id, shelf);
    ASSERT_EQ(report->late_borrowers.size(), 1u);
    EXPECT_EQ(report->late_borrowers[0].borrower, "ASBL Ciné");
    ASSERT_EQ(report->overdue.size(), 1u);
    EXPECT_EQ(report->overdue[0].item_name, "Caméra");
    EXPECT_EQ(report->overdue[0].days_late, 5);
    ASSERT_EQ(report->categories.size(), 1u);
    // All four items fall in one category: 10 + 9 + 5 = 24 days out.
    EXPECT_EQ(report->categories[0].days_out, 24);
    // Integer division over 365 days times 4 items, the never-lent one included: 24000 / 1460
    // gives 16.
    EXPECT_EQ(report->categories[0].use_per_mille, 24 * 1000 / (365 * 4));

    // A period before the crossing loan's return only holds its first days.
    auto summer = statistics::report(db.get(), "2025-08-01", "2025-08-31", "2026-01-10");
    ASSERT_TRUE(summer.ok());
    ASSERT_EQ(summer->items.size(), 1u);
    // Only the crossing loan touches August: 25 to 31 August = 7 days.
    EXPECT_EQ(summer->items[0].days_out, 7);
    // A period whose end comes before its start is refused with an error instead of a report.
    EXPECT_EQ(statistics::report(db.get(), "2026-01-02", "2026-01-01", "2026-01-10").error(),
              "Choisis une période : la fin ne peut pas précéder le début.");
}

TEST(StatisticsPeriod, TheSchoolYearRunsFromSeptemberToAugust)
{
    // A December date belongs to the school year that began the previous September.
    EXPECT_EQ(statistics::school_year("2026-12-14"),
              std::make_pair(std::string("2026-09-01"), std::string("2027-08-31")));
    // 31 August and 1 September are the two boundaries: the last day and the first day of the same
    // school year.
    EXPECT_EQ(statistics::school_year("2027-08-31"),
              std::make_pair(std::string("2026-09-01"), std::string("2027-08-31")));
    EXPECT_EQ(statistics::school_year("2026-09-01"),
              std::make_pair(std::string("2026-09-01"), std::string("2027-08-31")));
}
