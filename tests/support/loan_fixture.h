/*
 * Opens a fresh database file in the test's own folder through the program's own code, with a
 * plain connection (`raw`) on the same file to read rows back. The fixture's fields are set up in
 * the order they are declared: `dir`, then `path` inside it, then `db` opened on `path`, then
 * `raw`, so reordering them would open a path not yet set. The helpers build a camera item and a
 * complete signed loan, and every `add` signs at the same fixed instant.
 */
#pragma once

// A database with items and signed loans, for the tests of the loan rules.

#include "store/database.h"
#include "items/items.h"
#include "loans/loans.h"

#include "raw_db.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace lendra::testing {

// `count` numbered rules, each followed by `separator`.
inline std::string rules(int count, const std::string& separator = "\n")
{
    std::string text;
    // A separator follows every rule, the last one included: rules(2) gives "Règle 1 : …\nRègle 2
    // : …\n".
    for (int i = 1; i <= count; ++i)
        text += "Règle " + std::to_string(i) + " : rendre le matériel propre." + separator;
    return text;
}

inline lendra::loans::Clock clock_at(std::int64_t ns_since_epoch)
{
    // The clock returns the same instant on every call, so signing times never depend on when the
    // test runs.
    return [ns_since_epoch] {
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns_since_epoch)));
    };
}

// Three points whose coordinates change at each step.
inline const lendra::loans::Stroke moving_stroke{{0.1, 0.1}, {0.2, 0.25}, {0.3, 0.4}};

inline lendra::items::NewItem camera(const std::string& name)
{
    lendra::items::NewItem item;
    item.name = name;
    item.category = "camera";
    item.owner = "association";
    item.owner_name = "Les Amis de l'Image";
    item.serial = "SN-42";
    return item;
}

class LoanDatabase : public ::testing::Test
{
  protected:
    lendra::Connection open_db()
    {
        // Relies on `path` already being set, which holds because `path` is declared before `db`.
        auto opened = lendra::open(path);
        EXPECT_TRUE(opened.ok()) << opened.error();
        return std::move(opened).value();
    }

    std::string new_item(const std::string& name = "Sony FX30")
    {
        auto id = lendra::items::add(db.get(), camera(name));
        EXPECT_TRUE(id.ok()) << id.error();
        // The failure is recorded by the expectation, and the caller gets an empty id.
        return id.ok() ? *id : std::string();
    }

    lendra::loans::NewLoan valid_loan(const std::string& item_id, const std::string& start = "2025-03-03",
                                      const std::string& end = "2025-03-05")
    {
        lendra::loans::NewLoan loan;
        loan.item_id = item_id;
        loan.borrower = "ASBL Les Amis — Marie Leroy, 0470 12 34 56";
        loan.start_date = start;
        loan.end_date = end;
        loan.mail_settings = R"({"teacher_name":"M. Dubois","teacher_email":"dubois@ecole.be"})";
        loan.rules_snapshot = rules(15);
        loan.terms_accepted = true;
        loan.signer_name = "Marie Leroy";
        loan.signature = {moving_stroke};
        loan.anomalies = "Rayure sur le boîtier";
        return loan;
    }

    lendra::Result<std::string> add(const lendra::loans::NewLoan& loan)
    {
        // Every loan added here is signed at `signing_ns_`.
        return lendra::loans::add(db.get(), loan, clock_at(signing_ns_));
    }

    std::string add_ok(const lendra::loans::NewLoan& loan)
    {
        auto id = add(loan);
        EXPECT_TRUE(id.ok()) << id.error();
        return id.ok() ? *id : std::string();
    }

    // One loan's columns, joined by '|' as the sqlite3 shell shows them.
    std::string column(const std::string& loan_id, const std::string& name)
    {
        return raw.one("SELECT " + name + " FROM loans WHERE id='" + loan_id + "'");
    }

    // How many pairs of open loans of one item share a day: none, whatever raced.
    std::string overlapping_open_loans()
    {
        // `a.id<b.id` counts each pair once. Bounds are inclusive, so 2025-03-03..05 and
        // 2025-03-05..07 share the 5th and count 1. Dates compare as text, which orders correctly
        // for YYYY-MM-DD.
        return raw.one("SELECT count(*) FROM loans a JOIN loans b ON a.item_id=b.item_id AND a.id<b.id "
                       "WHERE a.cancelled=0 AND b.cancelled=0 AND a.returned_date IS NULL AND b.returned_date IS NULL "
                       "AND a.start_date<=b.end_date AND b.start_date<=a.end_date");
    }

    // When the tests' loans are signed.
    std::int64_t signing_ns_ = 1'700'000'000'123'999'999;
    TempDir dir;
    std::string path = dir.file("lendra.sqlite3");
    lendra::Connection db = open_db();
    // Opened last, on the same file as `db`.
    RawDb raw{path};
};

} // namespace lendra::testing
