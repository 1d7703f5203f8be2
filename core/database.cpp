/*
 * Opens the SQLite file of the lending records and brings it to the current layout. Each
 * connection sets a lock wait, WAL journaling, foreign keys and memory mapping, and creates the
 * four tables when they are absent. It then adds any later column an older file lacks, and last
 * fills in missing loan snapshots. The upgrade checks cheaply first and takes the write lock only
 * when something is missing.
 */
#include "database.h"

#include "loans.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace lendra {
namespace {

// Milliseconds a statement waits on another connection's lock before failing as busy.
constexpr int busy_timeout_ms = 5000;

constexpr const char* configure_and_create = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA foreign_keys=ON;
PRAGMA mmap_size=1073741824;
CREATE TABLE IF NOT EXISTS items (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    category TEXT NOT NULL,
    owner TEXT NOT NULL,
    owner_name TEXT NOT NULL,
    value_cents INTEGER,
    location TEXT NOT NULL,
    serial TEXT NOT NULL,
    notes TEXT NOT NULL,
    photo TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS students (
    id TEXT PRIMARY KEY,
    last_name TEXT NOT NULL,
    first_name TEXT NOT NULL,
    section TEXT NOT NULL,
    year TEXT NOT NULL,
    identity_key TEXT NOT NULL UNIQUE,
    email TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS preferences (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS loans (
    id TEXT PRIMARY KEY,
    item_id TEXT NOT NULL REFERENCES items(id),
    student_id TEXT REFERENCES students(id),
    borrower TEXT NOT NULL,
    start_date TEXT NOT NULL,
    end_date TEXT NOT NULL,
    returned_date TEXT,
    cancelled INTEGER NOT NULL DEFAULT 0,
    mail_settings TEXT NOT NULL DEFAULT '{}'
);
)sql";

// One later column: `definition` follows the name in ALTER TABLE ... ADD COLUMN. Every entry below
// carries a default, which SQLite needs in order to add a NOT NULL column to a table that already
// has rows.
struct Column
{
    std::string_view table;
    std::string_view name;
    std::string_view definition;
};

// Columns added after the first layout, in the order they were introduced. A file written by
// any earlier version lacks a suffix of some table's list; each is added only when missing.
constexpr std::array<Column, 10> added_columns{{
    {"students", "email", "TEXT NOT NULL DEFAULT ''"},
    {"loans", "mail_settings", "TEXT NOT NULL DEFAULT '{}'"},
    {"loans", "anomalies", "TEXT NOT NULL DEFAULT ''"},
    {"loans", "rules_snapshot", "TEXT NOT NULL DEFAULT ''"},
    {"loans", "signer_name", "TEXT NOT NULL DEFAULT ''"},
    {"loans", "signature_json", "TEXT NOT NULL DEFAULT '[]'"},
    {"loans", "signed_at", "TEXT NOT NULL DEFAULT ''"},
    {"items", "serial_photo", "TEXT NOT NULL DEFAULT ''"},
    {"items", "archived", "INTEGER NOT NULL DEFAULT 0"},
    {"loans", "item_snapshot", "TEXT NOT NULL DEFAULT ''"},
}};

Result<std::vector<std::string>> column_names(sqlite3* db, std::string_view table)
{
    // Table names come from the fixed list above, never from outside.
    auto stmt = LENDRA_TRY(Statement::prepare(db, "PRAGMA table_info(" + std::string(table) + ")"));
    std::vector<std::string> names;
    while (LENDRA_TRY(stmt.step())) {
        if (sqlite3_column_type(stmt.get(), 1) == SQLITE_TEXT)
            names.push_back(stmt.text(1));
    }
    return names;
}

Result<bool> has_column(sqlite3* db, const Column& column)
{
    auto names = LENDRA_TRY(column_names(db, column.table));
    return std::find(names.begin(), names.end(), column.name) != names.end();
}

// Runs one table_info query per table rather than per column, so three queries cover all ten added
// columns.
Result<bool> all_columns_present(sqlite3* db)
{
    for (std::string_view table : {"students", "loans", "items"}) {
        auto names = LENDRA_TRY(column_names(db, table));
        for (const auto& column : added_columns)
            if (column.table == table && std::find(names.begin(), names.end(), column.name) == names.end())
                return false;
    }
    return true;
}

// Adds the missing columns one step at a time. The write lock is taken first so that two
// connections upgrading the same older file cannot both add one column.
Result<void> upgrade(sqlite3* db)
{
    auto present = LENDRA_TRY(all_columns_present(db));
    if (present)
        return {};
    // Each column is looked up again under the lock. A connection that waited out another's
    // upgrade finds the columns already there and adds none.
    auto transaction = LENDRA_TRY(Transaction::begin_immediate(db));
    for (const auto& column : added_columns) {
        auto found = LENDRA_TRY(has_column(db, column));
        if (found)
            continue;
        std::string sql = "ALTER TABLE " + std::string(column.table) + " ADD COLUMN " + std::string(column.name) + " " +
                          std::string(column.definition);
        LENDRA_TRY(exec(db, sql.c_str()));
    }
    return transaction.commit();
}
} // namespace

Result<Connection> open(const std::string& path)
{
    sqlite3* raw = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int status = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // The handle is owned before the status is checked, because sqlite3_open_v2 can return a
    // handle even on failure. db_error reads the error message from that handle.
    Connection db(raw);
    if (status != SQLITE_OK)
        return db_error(db.get());
    sqlite3_busy_timeout(db.get(), busy_timeout_ms);
    LENDRA_TRY(exec(db.get(), configure_and_create));
    LENDRA_TRY(upgrade(db.get()));
    // Comes after the upgrade, so every column of the current layout exists by this point.
    LENDRA_TRY(loans::fill_missing_snapshots(db.get()));
    return db;
}

} // namespace lendra
