#include "store/upgrades.h"

#include "loans/loans.h"
#include "store/schema.h"
#include "store/sqlite.h"

#include <algorithm>
#include <string>
#include <vector>

namespace lendra::upgrades {
namespace {

struct Step
{
    int version;
    // Runs after the step's columns (those of schema.h with this `since`) are added.
    Result<void> (*fill)(sqlite3* db);
};

Result<void> create_first_layout(sqlite3* db)
{
    for (const auto& table : schema::tables())
        LENDRA_TRY(exec(db, schema::create_first_layout(table).c_str()));
    return {};
}

// Loans made before snapshots were kept take their item as it is now.
Result<void> fill_snapshots(sqlite3* db)
{
    return loans::fill_missing_snapshots(db);
}

// In order; each number once, from 1 to `schema::current_version`.
//  1  the first layout: items, students, loans, preferences
//  2  students.email
//  3  loans.mail_settings
//  4  loans.anomalies, rules_snapshot, signer_name, signature_json, signed_at
//  5  items.serial_photo
//  6  items.archived
//  7  loans.item_snapshot
//  8  the snapshot of every loan kept without one
//  9  students.left_school
// 10  loans.extensions
// 11  items.accessories
// 12  items.out_of_service, service_log
// 13  items.usual_kit
// 14  loans.return_state, return_notes, return_missing
// 15  loans.group_id
// 16  loans.return_photos
constexpr Step steps[] = {
    {1, create_first_layout},
    {2, nullptr},
    {3, nullptr},
    {4, nullptr},
    {5, nullptr},
    {6, nullptr},
    {7, nullptr},
    {8, fill_snapshots},
    {9, nullptr},
    {10, nullptr},
    {11, nullptr},
    {12, nullptr},
    {13, nullptr},
    {14, nullptr},
    {15, nullptr},
    {16, nullptr},
};
static_assert(std::size(steps) == schema::current_version);

Result<std::vector<std::string>> column_names(sqlite3* db, std::string_view table)
{
    auto stmt = LENDRA_TRY(Statement::prepare(db, "SELECT name FROM pragma_table_info(?1)"));
    stmt.bind(1, table);
    std::vector<std::string> names;
    while (LENDRA_TRY(stmt.step())) {
        if (sqlite3_column_type(stmt.get(), 0) == SQLITE_TEXT)
            names.push_back(stmt.text(0));
    }
    return names;
}

// A file of layout 0 may hold any of the columns already: each is added only when missing.
Result<void> add_columns(sqlite3* db, int version)
{
    for (const auto& table : schema::tables()) {
        std::vector<std::string> present;
        bool read = false;
        for (const auto& column : table.columns) {
            if (column.since != version)
                continue;
            if (!read) {
                present = LENDRA_TRY(column_names(db, table.name));
                read = true;
            }
            if (std::find(present.begin(), present.end(), column.name) != present.end())
                continue;
            // Names and definitions are the fixed ones of schema.cpp, never from outside.
            std::string sql = "ALTER TABLE " + std::string(table.name) + " ADD COLUMN " + std::string(column.name) +
                              " " + std::string(column.definition);
            LENDRA_TRY(exec(db, sql.c_str()));
            present.emplace_back(column.name);
        }
    }
    return {};
}

} // namespace

Result<int> version_of(sqlite3* db)
{
    auto stmt = LENDRA_TRY(Statement::prepare(db, "PRAGMA user_version"));
    auto row = LENDRA_TRY(stmt.step());
    return row ? static_cast<int>(stmt.integer(0)) : 0;
}

Result<void> bring_up_to_date(sqlite3* db, int seen)
{
    if (seen > schema::current_version)
        return fail(newer_database_message);
    if (seen == schema::current_version)
        return {};
    // The write lock first, then the number again: another connection may have upgraded the file
    // while this one waited.
    auto transaction = LENDRA_TRY(Transaction::begin_immediate(db));
    int version = LENDRA_TRY(version_of(db));
    if (version > schema::current_version)
        return fail(newer_database_message);
    if (version == schema::current_version)
        return transaction.commit();
    for (const auto& step : steps) {
        if (step.version <= version)
            continue;
        if (step.version != 1)
            LENDRA_TRY(add_columns(db, step.version));
        if (step.fill)
            LENDRA_TRY(step.fill(db));
    }
    LENDRA_TRY(exec(db, ("PRAGMA user_version=" + std::to_string(schema::current_version)).c_str()));
    return transaction.commit();
}

Result<void> repair(sqlite3* db)
{
    return loans::fill_missing_snapshots(db);
}

} // namespace lendra::upgrades
