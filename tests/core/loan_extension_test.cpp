// Extending a loan: the planned return moved later, refused over another open loan of the item
// (an overdue one holding its days up to today) or before the current end, kept with its days and
// time; and the races an extension can meet, each leaving exactly one winner.
#include "loans/loan_extension.h"

#include "loan_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <barrier>
#include <thread>

namespace loans = lendra::loans;
using lendra::testing::clock_at;

namespace {

// Noon of `day` (UTC), as the clock of the extension: its local day is `day` wherever the tests run
// within twelve hours of UTC.
loans::Clock noon_of(int year, unsigned month, unsigned day)
{
    using namespace std::chrono;
    auto noon =
        sys_days(year_month_day(std::chrono::year(year), std::chrono::month(month), std::chrono::day(day))) + hours(12);
    return clock_at(duration_cast<nanoseconds>(noon.time_since_epoch()).count());
}

class LoanExtension : public lendra::testing::LoanDatabase
{
};

} // namespace

TEST_F(LoanExtension, MovesThePlannedReturnOnlyOverFreeDaysAndKeepsEachExtension)
{
    struct Case
    {
        const char* label;
        const char* other_start; // another loan of the item, or nullptr
        const char* other_end;
        const char* new_end;
        std::string message; // empty when accepted
    };
    // The loan runs from 2025-03-03 to 2025-03-05; today is 2025-03-04.
    const Case cases[] = {
        {"a free week", nullptr, nullptr, "2025-03-12", ""},
        {"up to the day before the next loan", "2025-03-10", "2025-03-12", "2025-03-09", ""},
        {"onto the first day of the next loan", "2025-03-10", "2025-03-12", "2025-03-10",
         "Prolongation impossible : le matériel est prévu pour ASBL Les Amis — Marie Leroy, 0470 12 34 56 du "
         "10/03/2025 au 12/03/2025."},
        {"the same day", nullptr, nullptr, "2025-03-05",
         "La nouvelle date de retour doit suivre le retour prévu (05/03/2025)."},
        {"an earlier day", nullptr, nullptr, "2025-03-04",
         "La nouvelle date de retour doit suivre le retour prévu (05/03/2025)."},
        {"a day that does not exist", nullptr, nullptr, "2025-02-30", "Date invalide."},
    };
    for (const auto& c : cases) {
        std::string item = new_item(c.label);
        std::string id = add_ok(valid_loan(item));
        if (c.other_start)
            add_ok(valid_loan(item, c.other_start, c.other_end));
        auto extended = loans::extend(db.get(), id, c.new_end, noon_of(2025, 3, 4));
        EXPECT_EQ(extended.ok() ? "" : extended.error(), c.message) << c.label;
        if (c.message.empty()) {
            EXPECT_EQ(column(id, "end_date"), c.new_end) << c.label;
            auto kept = nlohmann::json::parse(column(id, "extensions"));
            ASSERT_EQ(kept.size(), 1u) << c.label;
            EXPECT_EQ(kept[0]["from"], "2025-03-05");
            EXPECT_EQ(kept[0]["to"], c.new_end);
            EXPECT_EQ(kept[0]["at"], "1741089600000");
        } else {
            EXPECT_EQ(column(id, "end_date || extensions"), "2025-03-05[]") << c.label;
        }
    }
}

TEST_F(LoanExtension, AnOverdueLoanHoldsItsDaysAndAClosedLoanCannotBeExtended)
{
    // A reservation whose holder has not brought the item back still holds it up to today.
    std::string item = new_item();
    std::string overdue = add_ok(valid_loan(item, "2025-03-01", "2025-03-02"));
    std::string later = add_ok(valid_loan(item, "2025-03-20", "2025-03-22"));
    ASSERT_TRUE(loans::extend(db.get(), later, "2025-03-25", noon_of(2025, 3, 10)).ok());
    // Extending the overdue loan past the next one is refused; up to the day before, accepted twice.
    EXPECT_FALSE(loans::extend(db.get(), overdue, "2025-03-20", noon_of(2025, 3, 10)).ok());
    ASSERT_TRUE(loans::extend(db.get(), overdue, "2025-03-12", noon_of(2025, 3, 10)).ok());
    ASSERT_TRUE(loans::extend(db.get(), overdue, "2025-03-19", noon_of(2025, 3, 11)).ok());
    auto kept = nlohmann::json::parse(column(overdue, "extensions"));
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1]["from"], "2025-03-12");
    EXPECT_EQ(kept[1]["to"], "2025-03-19");

    std::string returned = add_ok(valid_loan(new_item("Rendu")));
    ASSERT_TRUE(loans::close(db.get(), returned, "2025-03-04", false).ok());
    EXPECT_EQ(loans::extend(db.get(), returned, "2025-03-09", noon_of(2025, 3, 4)).error(),
              "Prêt déjà clôturé ou introuvable.");
    EXPECT_EQ(column(returned, "end_date"), "2025-03-05");
}

// Two windows extend the same loan at once, and one window extends a loan while another books
// the days it would take: exactly one wins each round, and nothing is half-written.
TEST_F(LoanExtension, RacesLeaveExactlyOneWinner)
{
    constexpr int rounds = 100;
    std::vector<std::string> items, first_loans;
    for (int i = 0; i < rounds; ++i) {
        items.push_back(new_item("Caméra " + std::to_string(i)));
        first_loans.push_back(add_ok(valid_loan(items.back(), "2099-03-03", "2099-03-05")));
    }
    std::barrier start_line(2);
    std::vector<std::string> outcome[2];
    auto racer = [&](int side) {
        for (int round = 0; round < rounds; ++round) {
            auto conn = lendra::open(path);
            start_line.arrive_and_wait();
            std::string result;
            if (!conn)
                result = conn.error();
            else if (side == 0 || round % 2 == 0) {
                // Two extensions of one loan: the second sees the first's end and must go later still.
                auto done = loans::extend(conn->get(), first_loans[round], side == 0 ? "2099-03-08" : "2099-03-07");
                result = done.ok() ? "ok" : done.error();
            } else {
                auto booked = loans::add(conn->get(), valid_loan(items[round], "2099-03-07", "2099-03-09"));
                result = booked.ok() ? "ok" : booked.error();
            }
            outcome[side].push_back(result);
        }
    };
    std::thread first(racer, 0), second(racer, 1);
    first.join();
    second.join();
    for (int round = 0; round < rounds; ++round) {
        int wins = (outcome[0][round] == "ok") + (outcome[1][round] == "ok");
        std::string end = column(first_loans[round], "end_date");
        auto kept = nlohmann::json::parse(column(first_loans[round], "extensions"));
        if (round % 2 == 0) {
            // Both extensions may pass, one after the other, only if the later day came second.
            EXPECT_GE(wins, 1) << round;
            EXPECT_EQ(kept.size(), std::size_t(wins)) << round;
            EXPECT_EQ(kept.back()["to"], end) << round;
        } else {
            EXPECT_EQ(wins, 1) << round << ": " << outcome[0][round] << " / " << outcome[1][round];
            EXPECT_EQ(kept.size(), outcome[0][round] == "ok" ? 1u : 0u) << round;
        }
    }
    // Never two open loans of one item on a shared day.
    EXPECT_EQ(overlapping_open_loans(), "0");
}
