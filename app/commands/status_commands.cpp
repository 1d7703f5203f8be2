/*
 * Registers the desk's read-only queries, namely every item's current state, one item's loan
 * history and service log, usage statistics over a period and the loans that would clash with a
 * requested period, each run on the worker pool. Arguments are read and checked before
 * `with_database`, so a bad call fails without opening the database. Inside, each command takes
 * the current day once, passes it to the query and writes it back as `today`, so the states in the
 * answer and the day they were judged on always match. Rows are written with
 * `json_write::ObjectWriter`, loans through `records::append_loan_summary`.
 */
#include "status_commands.h"

#include "commands.h"
#include "items/item_service.h"
#include "loans/loan_status.h"
#include "records.h"
#include "loans/statistics.h"

namespace lendra::commands {
namespace {

// What the desk asks at every glance: where each item stands, one item's history, which items
// some days leave free. They read loans only, never photos, on the worker pool.

std::string today()
{
    // The calendar day on this computer's clock, as `loans::local_day` computes it.
    return loans::local_day(std::chrono::system_clock::now());
}

void append_status(std::string& out, const loans::ItemStatus& status)
{
    json_write::ObjectWriter(out)
        .text("item_id", status.item_id)
        .text("state", loans::state_name(status.state))
        .text("loan_id", status.loan_id)
        .text("borrower", status.borrower)
        .text("start_date", status.start_date)
        .text("end_date", status.end_date);
}

void append_conflict(std::string& out, const loans::Conflict& conflict)
{
    json_write::ObjectWriter(out)
        .text("item_id", conflict.item_id)
        .boolean("still_out", conflict.still_out)
        .text("loan_id", conflict.loan_id)
        .text("borrower", conflict.borrower)
        .text("start_date", conflict.start_date)
        .text("end_date", conflict.end_date)
        .text("message", conflict.message);
}

} // namespace

void add_status_commands(CommandTable& table, const Platform& platform)
{
    // The lambdas keep this pointer, so the platform must outlive the table for as long as its
    // commands can run.
    const Platform* p = &platform;

    // { today, statuses: [...] }: the day the states were judged on comes with them, so that a
    // page open past midnight knows how old its answer is.
    table.add("list_item_statuses", Runs::worker, [p](const Args&) -> Reply {
        return with_database(*p, [](sqlite3* db) -> Reply {
            // Taken once and shared by the query and the answer, so a call that crosses midnight
            // still judges every state on a single day.
            auto day = today();
            auto all = LENDRA_TRY(loans::statuses(db, day));
            std::string out;
            json_write::ObjectWriter(out).text("today", day).array("statuses", all, append_status);
            return out;
        });
    });

    table.add("item_history", Runs::worker, [p](const Args& args) -> Reply {
        auto id = LENDRA_TRY(args.string("id"));
        return with_database(*p, [&](sqlite3* db) -> Reply {
            auto day = today();
            // The loans and the service log must both be read; either failure fails the whole
            // call.
            auto found = LENDRA_TRY(loans::history(db, id, day));
            auto log = LENDRA_TRY(items::service_log(db, id));
            std::string out;
            json_write::ObjectWriter(out)
                .text("today", day)
                .text("service_log", log)
                .integer("loan_count", found.loan_count)
                .integer("days_out", found.days_out)
                .integer("late_returns", found.late_returns)
                .array("loans", found.loans,
                       [&](std::string& to, const loans::Loan& loan) { records::append_loan_summary(to, loan, day); });
            return out;
        });
    });

    // How the equipment was used over a period, the school year by default.
    table.add("statistics", Runs::worker, [p](const Args& args) -> Reply {
        // Each bound is optional and defaults on its own: with only `from` sent, `to` becomes the
        // school year's last day.
        auto from = LENDRA_TRY(args.optional_string("from"));
        auto to = LENDRA_TRY(args.optional_string("to"));
        return with_database(*p, [&](sqlite3* db) -> Reply {
            auto day = today();
            auto year = statistics::school_year(day);
            auto found = LENDRA_TRY(statistics::report(db, from.value_or(year.first), to.value_or(year.second), day));
            // Shared by `items` and `never_lent`, so both lists have the same keys.
            auto use = [](std::string& out, const statistics::ItemUse& item) {
                json_write::ObjectWriter(out)
                    .text("item_id", item.item_id)
                    .text("name", item.name)
                    .text("category", item.category)
                    .integer("loans", item.loans)
                    .integer("days_out", item.days_out)
                    .integer("late_returns", item.late_returns);
            };
            std::string out;
            json_write::ObjectWriter(out)
                .text("today", day)
                .text("from", found.from)
                .text("to", found.to)
                .integer("period_days", found.period_days)
                .array("items", found.items, use)
                .array("never_lent", found.never_lent, use)
                .array("late_borrowers", found.late_borrowers,
                       [](std::string& one, const statistics::BorrowerLate& late) {
                           json_write::ObjectWriter(one)
                               .text("borrower", late.borrower)
                               .integer("late_returns", late.late_returns);
                       })
                .array("overdue", found.overdue,
                       [](std::string& one, const statistics::Overdue& late) {
                           json_write::ObjectWriter(one)
                               .text("loan_id", late.loan_id)
                               .text("item_name", late.item_name)
                               .text("borrower", late.borrower)
                               .text("end_date", late.end_date)
                               .integer("days_late", late.days_late);
                       })
                .array("categories", found.categories, [](std::string& one, const statistics::CategoryUse& category) {
                    json_write::ObjectWriter(one)
                        .text("category", category.category)
                        .integer("items", category.items)
                        .integer("days_out", category.days_out)
                        .integer("use_per_mille", category.use_per_mille);
                });
            return out;
        });
    });

    table.add("loan_availability", Runs::worker, [p](const Args& args) -> Reply {
        auto start = LENDRA_TRY(args.string("start_date"));
        auto end = LENDRA_TRY(args.string("end_date"));
        // Both dates are checked before any comparison, so a malformed date gets the date rule's
        // own message rather than the order error.
        LENDRA_TRY(loans::date(start));
        LENDRA_TRY(loans::date(end));
        // Compared as strings; equal dates pass, so a one-day period is allowed.
        if (end < start)
            return fail(loans::end_before_start);
        return with_database(*p, [&](sqlite3* db) -> Reply {
            auto day = today();
            auto found = LENDRA_TRY(loans::conflicts(db, start, end, day));
            std::string out;
            json_write::ObjectWriter(out).text("today", day).array("conflicts", found, append_conflict);
            return out;
        });
    });
}

} // namespace lendra::commands
