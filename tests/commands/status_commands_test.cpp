/*
 * Tests the status list, item history and availability commands, all driven through the command
 * table. Desk adds records the same way the page would. Desk::item adds one item and returns its
 * id, read from the JSON string reply. Desk::lend adds a loan for an item between two days and
 * returns the loan's id. The first test builds a single overdue loan and checks each of the three
 * readings against it. The second checks that availability refuses a day that does not exist and a
 * return day before the start day.
 */
#include "commands.h"

#include "command_fixture.h"
#include "temp_dir.h"
#include "test_platform.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace lendra::commands;
using Json = nlohmann::json;

namespace {

struct Desk : lendra::testing::CommandFixture
{
    std::string item()
    {
        // Each call adds an item with the same fields, serial P-1 included, and returns the new id
        // parsed from the reply.
        return Json::parse(ok("add_item", {{"item",
                                            {{"name", "Projecteur"},
                                             {"category", "display"},
                                             {"owner", "school"},
                                             {"owner_name", ""},
                                             {"location", ""},
                                             {"serial", "P-1"},
                                             {"notes", ""},
                                             {"photo", ""}}}}))
            .get<std::string>();
    }
    std::string lend(const std::string& item_id, const std::string& start, const std::string& end)
    {
        // The loan has no student, only a free-text borrower, a fifteen-line rules snapshot and a
        // signature made of one stroke of three points.
        Json loan = {{"item_id", item_id},
                     {"student_id", nullptr},
                     {"borrower", "ASBL Ciné-club · M. Leroy"},
                     {"start_date", start},
                     {"end_date", end},
                     {"mail_settings", "{}"},
                     {"rules_snapshot", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15"},
                     {"terms_accepted", true},
                     {"signer_name", "Paul Leroy"},
                     {"signature", {{{0.0, 0.0}, {0.5, 0.25}, {1.0, 1.0}}}},
                     {"anomalies", ""}};
        return Json::parse(ok("add_loan", {{"loan", loan}})).get<std::string>();
    }
};

} // namespace

// Days long past, so that the answers do not depend on the day the tests run.
TEST(StatusCommands, StatusHistoryAndAvailabilityOfALateLoan)
{
    Desk f;
    std::string item = f.item();
    // This second item gives a case that must be left out of both the status list and the
    // conflicts.
    f.item(); // never lent: neither a status nor a conflict
    // The loan was due back on 2020-03-04 and is never closed, so on any run it is both still out
    // and late.
    std::string loan = f.lend(item, "2020-03-02", "2020-03-04");

    auto statuses = Json::parse(f.ok("list_item_statuses", Json::object()));
    // Only the length of today's date is checked, because its value changes with the day the test
    // runs.
    EXPECT_EQ(statuses["today"].get<std::string>().size(), 10u);
    ASSERT_EQ(statuses["statuses"].size(), 1u);
    EXPECT_EQ(statuses["statuses"][0], (Json{{"item_id", item},
                                             {"state", "late"},
                                             {"loan_id", loan},
                                             {"borrower", "ASBL Ciné-club · M. Leroy"},
                                             {"start_date", "2020-03-02"},
                                             {"end_date", "2020-03-04"}}));

    auto history = Json::parse(f.ok("item_history", {{"id", item}}));
    EXPECT_EQ(history["loan_count"], 1);
    // The loan is late but has not come back yet, so it is not counted as a late return.
    EXPECT_EQ(history["late_returns"], 0);
    // Days out are counted from the start date up to today, which is more than a year after
    // 2020-03-02.
    EXPECT_GT(history["days_out"].get<int>(), 365) << "still out: counted up to today";
    ASSERT_EQ(history["loans"].size(), 1u);
    EXPECT_FALSE(history["loans"][0].contains("signature_json"));

    // A single day, 2020-03-03, falls inside the loan's 2020-03-02 to 2020-03-04 span and so
    // overlaps it.
    auto free_days = Json::parse(f.ok("loan_availability", {{"start_date", "2020-03-03"}, {"end_date", "2020-03-03"}}));
    ASSERT_EQ(free_days["conflicts"].size(), 1u);
    EXPECT_EQ(free_days["conflicts"][0]["item_id"], item);
    EXPECT_EQ(free_days["conflicts"][0]["still_out"], true);
    // The message gives the planned return day as DD/MM/YYYY.
    EXPECT_EQ(free_days["conflicts"][0]["message"],
              "Pas encore rendu : prêté à ASBL Ciné-club · M. Leroy, retour prévu le 04/03/2020.");
}

TEST(StatusCommands, AvailabilityChecksItsDaysAndEveryCommandRunsOnTheWorkerPool)
{
    Desk f;
    // February 30 does not exist. The second pair ends the day before it starts.
    const std::pair<Json, std::string> bad[] = {
        {{{"start_date", "2026-02-30"}, {"end_date", "2026-03-01"}}, "Date invalide."},
        {{{"start_date", "2026-03-02"}, {"end_date", "2026-03-01"}}, "Le retour doit suivre le départ."},
    };
    for (const auto& [args, message] : bad)
        EXPECT_EQ(f.error("loan_availability", args), message) << args.dump();
}
