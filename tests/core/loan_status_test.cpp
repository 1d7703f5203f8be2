/*
 * Checks how the status queries judge items and loans against one fixed day: the single state
 * shown per item, the conflicts a requested range meets, and an item's history with its totals.
 * The fixture helpers create open loans and close them as returns or cancellations through
 * loans::close. The tests then read the results back through loans::statuses, loans::conflicts,
 * loans::history and loans::loan_state, always passing `today` as the judging day. Each scenario
 * gets its own item, so results can be keyed by item id without one case's loans touching
 * another's.
 */
#include "loans/loan_status.h"

#include "items/items.h"
#include "loan_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace loans = lendra::loans;

namespace {

// The tests' clock signs on 2023-11-14; the states are judged on the day given.
constexpr const char* today = "2023-11-14";

// Adds helpers that build and close loans, and one that gathers the statuses of all items into a
// map keyed by item id.
class LoanStatus : public lendra::testing::LoanDatabase
{
  protected:
    // Starts from valid_loan for the given days, overrides only the borrower and returns the new
    // loan's id; the default borrower is the one the first test expects on every status it reads.
    std::string lent(const std::string& item, const std::string& start, const std::string& end,
                     const std::string& borrower = "Marie Leroy")
    {
        auto loan = valid_loan(item, start, end);
        loan.borrower = borrower;
        return add_ok(loan);
    }

    // The ASSERT inside this void helper returns only from the helper, so a failed close is
    // reported but the calling test keeps running.
    void close(const std::string& loan, const std::string& day, bool cancel = false)
    {
        auto closed = loans::close(db.get(), loan, day, cancel);
        ASSERT_TRUE(closed.ok()) << closed.error();
    }

    // Returns an empty map when the query fails, so every later lookup in the caller reports the
    // item as missing instead of crashing.
    std::map<std::string, loans::ItemStatus> statuses()
    {
        auto all = loans::statuses(db.get(), today);
        // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function
        // that returns a value.
        EXPECT_TRUE(all.ok()) << all.error();
        std::map<std::string, loans::ItemStatus> by_item;
        if (!all.ok())
            return by_item;
        for (auto& status : *all)
            EXPECT_TRUE(by_item.emplace(status.item_id, status).second) << "one entry per item";
        return by_item;
    }
};

TEST_F(LoanStatus, EachItemShowsItsMostPressingOpenLoan)
{
    // One scenario per item: the open and closed loans to create on it, and the state and planned
    // end expected for it on `today`.
    struct Case
    {
        const char* label;
        std::vector<std::pair<std::string, std::string>> loans; // open loans, by days
        std::vector<std::pair<std::string, std::string>> closed;
        std::optional<loans::State> state; // none: available, no entry
        std::string end;                   // of the loan shown
    };
    // Cover an unlent item, an item whose loans are all closed, loans ending or starting today, a
    // loan that ended the day before, and an item holding several open loans, where the late or
    // current loan wins over a later reservation and the nearest of two reservations is shown.
    const Case cases[] = {
        {"never lent", {}, {}, std::nullopt, ""},
        {"returned and cancelled only",
         {},
         {{"2023-11-01", "2023-11-03"}, {"2023-11-13", "2023-11-20"}},
         std::nullopt,
         ""},
        {"out until today", {{"2023-11-10", "2023-11-14"}}, {}, loans::State::out, "2023-11-14"},
        {"out from today", {{"2023-11-14", "2023-11-20"}}, {}, loans::State::out, "2023-11-20"},
        {"late since yesterday", {{"2023-11-01", "2023-11-13"}}, {}, loans::State::late, "2023-11-13"},
        {"late, and reserved later",
         {{"2023-11-01", "2023-11-05"}, {"2023-11-20", "2023-11-22"}},
         {},
         loans::State::late,
         "2023-11-05"},
        {"out, and reserved later",
         {{"2023-11-12", "2023-11-15"}, {"2023-11-20", "2023-11-22"}},
         {},
         loans::State::out,
         "2023-11-15"},
        {"two reservations: the nearest",
         {{"2023-12-01", "2023-12-02"}, {"2023-11-20", "2023-11-22"}},
         {},
         loans::State::reserved,
         "2023-11-22"},
    };
    // Pairs each case with its item id; the pointers stay valid because `cases` outlives this
    // vector.
    std::vector<std::pair<const Case*, std::string>> items;
    for (const auto& c : cases) {
        std::string item = new_item(c.label);
        for (const auto& [start, end] : c.loans)
            lent(item, start, end);
        for (const auto& [start, end] : c.closed)
            close(lent(item, start, end), start, start > std::string(today));
        items.emplace_back(&c, item);
    }
    // All statuses are read in one query after every case is set up, so each case also checks that
    // the other items' loans do not leak into its entry.
    auto by_item = statuses();
    for (const auto& [c, item] : items) {
        SCOPED_TRACE(c->label);
        auto found = by_item.find(item);
        // Whether an entry exists must match whether a state is expected; being fatal, this also
        // stops the test before `found` could be dereferenced at the end of the map.
        ASSERT_EQ(found != by_item.end(), c->state.has_value());
        if (!c->state)
            continue;
        EXPECT_EQ(loans::state_name(found->second.state), loans::state_name(*c->state));
        EXPECT_EQ(found->second.end_date, c->end);
        // Every loan here is created through lent with its default borrower, so the shown loan
        // must carry that name.
        EXPECT_EQ(found->second.borrower, "Marie Leroy");
    }
}

TEST_F(LoanStatus, ConflictsNameTheHolderOfEachItemTheDaysReach)
{
    std::string late = new_item("Projecteur 1");
    std::string reserved = new_item("Projecteur 2");
    std::string closed = new_item("Projecteur 3");
    // Open and planned to end before today, so on today this loan is late and still holds its
    // item.
    std::string loan = lent(late, "2023-11-01", "2023-11-10", "Léa Dupont");
    lent(reserved, "2023-11-20", "2023-11-21");
    // The third item's two loans are both closed, one cancelled and one returned, so neither
    // should appear as a conflict.
    close(lent(closed, "2023-11-14", "2023-11-16"), "2023-11-14", true);
    close(lent(closed, "2023-11-03", "2023-11-04"), "2023-11-12");

    // The requested span runs from today to the end of the month: it reaches the late loan, which
    // holds its item up to today, and the reservation of the 20th to the 21st.
    auto found = loans::conflicts(db.get(), "2023-11-14", "2023-11-30", today);
    ASSERT_TRUE(found.ok()) << found.error();
    std::map<std::string, loans::Conflict> by_item;
    for (const auto& conflict : *found)
        by_item.emplace(conflict.item_id, conflict);
    // Exactly two entries: the item whose loans are all closed must be absent.
    ASSERT_EQ(by_item.size(), 2u);
    EXPECT_TRUE(by_item[late].still_out);
    EXPECT_EQ(by_item[late].loan_id, loan);
    // The late loan's message names its holder and gives the planned end day-first, not in stored
    // form.
    EXPECT_EQ(by_item[late].message, "Pas encore rendu : prêté à Léa Dupont, retour prévu le 10/11/2023.");
    EXPECT_FALSE(by_item[reserved].still_out);
    EXPECT_EQ(by_item[reserved].start_date, "2023-11-20");
    EXPECT_EQ(by_item[reserved].message, "Ce matériel est déjà réservé sur cette période (dates incluses).");

    // From tomorrow the late item is free; the reservation of the 20th still holds its own days.
    auto later = loans::conflicts(db.get(), "2023-11-15", "2023-11-19", today);
    ASSERT_TRUE(later.ok()) << later.error();
    // Tomorrow to the 19th lies after today, when the late loan stops holding, and before the
    // reservation's first day, so nothing conflicts.
    EXPECT_TRUE(later->empty());
}

TEST_F(LoanStatus, HistoryIsNewestFirstWithItsTotals)
{
    std::string item = new_item();
    std::string other = new_item("Autre");
    close(lent(item, "2023-09-01", "2023-09-03"), "2023-09-03");       // 3 days, on time
    close(lent(item, "2023-10-02", "2023-10-04"), "2023-10-06");       // 5 days, late
    close(lent(item, "2023-10-10", "2023-10-12"), "2023-10-10", true); // cancelled: not counted
    lent(item, "2023-11-10", "2023-11-12");                            // still out: 5 days up to today
    lent(item, "2023-12-01", "2023-12-03");                            // to come: no day out yet
    lent(other, "2023-11-01", "2023-11-02");

    // The other item's loan must not appear in this item's history.
    auto found = loans::history(db.get(), item, today);
    ASSERT_TRUE(found.ok()) << found.error();
    std::vector<std::string> starts;
    for (const auto& loan : found->loans) {
        EXPECT_EQ(loan.item_id, item);
        // History entries are summaries: the rules snapshot and the signature stay empty.
        EXPECT_TRUE(loan.rules_snapshot.empty() && loan.signature_json == "") << "a summary, not the signed loan";
        starts.push_back(loan.start_date);
    }
    // Newest start first, and every loan is listed, the cancelled one and the one still to come
    // included.
    EXPECT_EQ(starts, (std::vector<std::string>{"2023-12-01", "2023-11-10", "2023-10-10", "2023-10-02", "2023-09-01"}));
    // Four of the five loans count: the cancelled one does not.
    EXPECT_EQ(found->loan_count, 4);
    // Days are counted inclusively: 1st to 3rd is 3, 2nd to a return on the 6th is 5, and 10th to
    // today (the 14th) is 5; the loan to come adds nothing.
    EXPECT_EQ(found->days_out, 3 + 5 + 5);
    // Only the loan returned on the 6th, after its planned end on the 4th, counts as late.
    EXPECT_EQ(found->late_returns, 1);

    // An unknown item yields an empty history rather than an error.
    auto none = loans::history(db.get(), "no-such-item", today);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->loans.empty());
    EXPECT_EQ(none->days_out, 0);
}

} // namespace

namespace {

// A loan's own state, judged on a fixed day: its end, its start and whether it was closed decide.
TEST(LoanState, EachLoanGetsTheStateOfItsDaysAndItsClosing)
{
    // The four fields that fix a loan's state, the state expected on `today` and its expected
    // name.
    struct Case
    {
        const char* start;
        const char* end;
        std::optional<std::string> returned;
        bool cancelled;
        loans::LoanState expected;
        const char* name;
    };
    const Case cases[] = {
        {"2023-11-10", "2023-11-20", std::nullopt, false, loans::LoanState::out, "out"},
        {"2023-11-14", "2023-11-14", std::nullopt, false, loans::LoanState::out, "out"},   // one day, today
        {"2023-11-01", "2023-11-13", std::nullopt, false, loans::LoanState::late, "late"}, // ended yesterday
        {"2023-11-15", "2023-11-20", std::nullopt, false, loans::LoanState::reserved, "reserved"},
        {"2023-11-01", "2023-11-13", "2023-11-14", false, loans::LoanState::returned, "returned"},
        {"2023-11-15", "2023-11-20", std::nullopt, true, loans::LoanState::cancelled, "cancelled"},
        {"2023-11-01", "2023-11-05", "2023-11-03", true, loans::LoanState::cancelled, "cancelled"}, // cancelled first
    };
    for (const auto& c : cases) {
        // Only the days and the closing fields are set; the cases expect these alone to decide the
        // state.
        loans::Loan loan;
        loan.start_date = c.start;
        loan.end_date = c.end;
        loan.returned_date = c.returned;
        loan.cancelled = c.cancelled;
        const auto state = loans::loan_state(loan, today);
        EXPECT_EQ(state, c.expected) << c.start << " to " << c.end;
        EXPECT_EQ(loans::loan_state_name(state), c.name) << c.start << " to " << c.end;
    }
}

} // namespace
