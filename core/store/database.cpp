#include "store/database.h"

// The one include that still points up out of store/: filling the item snapshots older files lack
// at open is a loans upgrade step, and goes to loans/ with it once the open routine is a list of
// numbered upgrades.
#include "loans/loans.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace lendra {
namespace {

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

struct Column
{
    std::string_view table;
    std::string_view name;
    std::string_view definition;
};

// Columns added after the first layout, in the order they were introduced. A file written by
// any earlier version lacks a suffix of some table's list; each is added only when missing.
constexpr std::array<Column, 21> added_columns{{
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
    // 1 once the student has left the school: kept for their loans, no longer offered as a borrower.
    {"students", "left_school", "INTEGER NOT NULL DEFAULT 0"},
    // Each extension of the planned return: a JSON array of {"from","to","at"}.
    {"loans", "extensions", "TEXT NOT NULL DEFAULT '[]'"},
    // What goes out with the item, one accessory a line.
    {"items", "accessories", "TEXT NOT NULL DEFAULT ''"},
    // 1 while the item is out of service (a return said so); the way there and back is logged
    // as a JSON array of {"at","out","note","loan_id"}.
    {"items", "out_of_service", "INTEGER NOT NULL DEFAULT 0"},
    {"items", "service_log", "TEXT NOT NULL DEFAULT '[]'"},
    // The ids of the items that usually go out with this one, as a JSON array.
    {"items", "usual_kit", "TEXT NOT NULL DEFAULT '[]'"},
    // The check at return: its state ("conforme", "anomalie", "hors_service"; empty when the
    // return was recorded without one), its note, the accessories missing (JSON array of lines).
    {"loans", "return_state", "TEXT NOT NULL DEFAULT ''"},
    {"loans", "return_notes", "TEXT NOT NULL DEFAULT ''"},
    {"loans", "return_missing", "TEXT NOT NULL DEFAULT '[]'"},
    // The loans signed together as one kit share this id; empty for a loan of one item.
    {"loans", "group_id", "TEXT NOT NULL DEFAULT ''"},
    // Last, so that reading the other columns never walks the photos' pages: a JSON array of
    // JPEG data URLs.
    {"loans", "return_photos", "TEXT NOT NULL DEFAULT '[]'"},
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
    Connection db(raw);
    if (status != SQLITE_OK)
        return db_error(db.get());
    sqlite3_busy_timeout(db.get(), busy_timeout_ms);
    LENDRA_TRY(exec(db.get(), configure_and_create));
    LENDRA_TRY(upgrade(db.get()));
    LENDRA_TRY(loans::fill_missing_snapshots(db.get()));
    return db;
}

namespace {

std::optional<ConnectionPool::FileId> file_id(const std::string& path)
{
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return ConnectionPool::FileId{st.st_dev, st.st_ino};
}

bool reusable(sqlite3* db)
{
    return sqlite3_get_autocommit(db) != 0 && sqlite3_next_stmt(db, nullptr) == nullptr;
}

} // namespace

ConnectionPool::Lease::Lease(ConnectionPool* pool, std::string path, FileId file, Connection db)
    : pool_(pool), path_(std::move(path)), file_(file), db_(std::move(db))
{
}

ConnectionPool::Lease::~Lease()
{
    if (db_ && pool_)
        pool_->give_back(std::move(path_), file_, std::move(db_));
}

Result<ConnectionPool::Lease> ConnectionPool::take(const std::string& path)
{
    auto before = file_id(path);
    if (before) {
        std::vector<Connection> stale; // closed outside the lock
        std::optional<Lease> found;
        {
            std::lock_guard lock(mutex_);
            // The most recently used first: its pages are the likeliest to be mapped already.
            for (auto it = idle_.end(); it != idle_.begin();) {
                --it;
                if (it->path != path)
                    continue;
                if (it->file != *before) {
                    // The path now names another file (deleted and made again): the old
                    // connection would read and write a file nobody sees.
                    stale.push_back(std::move(it->db));
                    it = idle_.erase(it);
                } else if (!found) {
                    found.emplace(Lease(this, path, it->file, std::move(it->db)));
                    it = idle_.erase(it);
                }
            }
        }
        if (found)
            return std::move(*found);
    }
    auto db = LENDRA_TRY(open(path));
    auto after = file_id(path);
    // A file replaced while it was being opened is used once and not kept.
    bool keepable = after && (!before || *before == *after);
    return Lease(keepable ? this : nullptr, path, after.value_or(FileId{}), std::move(db));
}

void ConnectionPool::give_back(std::string path, FileId file, Connection db)
{
    if (!reusable(db.get()))
        return;
    Connection evicted;
    std::lock_guard lock(mutex_);
    idle_.push_back(Idle{std::move(path), file, std::move(db)});
    if (idle_.size() > keep_) {
        evicted = std::move(idle_.front().db);
        idle_.pop_front();
    }
}

std::size_t ConnectionPool::idle_count()
{
    std::lock_guard lock(mutex_);
    return idle_.size();
}

} // namespace lendra
