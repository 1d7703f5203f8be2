#include "archive/archive_copy.h"

#include "archive/archive.h"
#include "store/schema.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

namespace lendra::archive {
namespace {

// About 4 MB a step with pages of 4 KiB: progress is told often enough, and the steps' own cost
// stays small beside the copy.
// As every connection of the program waits for another's lock.
constexpr int live_busy_timeout_ms = 5000;
constexpr int backup_step_pages = 1024;
// A source or destination another connection holds is tried again after this pause.
constexpr auto busy_pause = std::chrono::milliseconds(5);
// Virtual-machine steps between two looks at the clock. Few, since one step of a hostile schema
// (a function over a long value) may cost milliseconds; a look costs some 20 ns.
constexpr int progress_period = 100;

constexpr std::string_view password_key = "admin_password";

int past_deadline(void* deadline)
{
    return std::chrono::steady_clock::now() > *static_cast<const Deadline*>(deadline) ? 1 : 0;
}

// The settings of every connection on a copy that came from outside: nothing in its schema runs
// functions that are not harmless, the schema cannot be written through special pragmas, and no
// computed value grows past what a whole archive may hold.
void distrust(sqlite3* db)
{
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(max_bytes));
}

std::string uri_path(const std::filesystem::path& path)
{
    constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path.string()) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '/' || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        }
    }
    return out;
}

bool same_name(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && sqlite3_strnicmp(a.data(), b.data(), static_cast<int>(a.size())) == 0;
}

// The columns a table declares, generated and hidden ones left out.
Result<std::vector<std::string>> columns_of(sqlite3* db, std::string_view table)
{
    auto stmt = LENDRA_TRY(Statement::prepare(db, "SELECT name FROM pragma_table_info(?1)"));
    stmt.bind(1, table);
    std::vector<std::string> names;
    while (LENDRA_TRY(stmt.step()))
        names.push_back(stmt.text(0));
    return names;
}

void bind_value(sqlite3_stmt* insert, int index, sqlite3_stmt* row, int column)
{
    // The source row stays put until the insert has run, so its texts are bound without copies.
    switch (sqlite3_column_type(row, column)) {
    case SQLITE_INTEGER:
        sqlite3_bind_int64(insert, index, sqlite3_column_int64(row, column));
        break;
    case SQLITE_FLOAT:
        sqlite3_bind_double(insert, index, sqlite3_column_double(row, column));
        break;
    case SQLITE_TEXT: {
        // In UTF-8 whatever the source's encoding.
        const unsigned char* text = sqlite3_column_text(row, column);
        sqlite3_bind_text64(insert, index, reinterpret_cast<const char*>(text),
                            static_cast<sqlite3_uint64>(sqlite3_column_bytes(row, column)), SQLITE_STATIC, SQLITE_UTF8);
        break;
    }
    case SQLITE_BLOB:
        sqlite3_bind_blob64(insert, index, sqlite3_column_blob(row, column),
                            static_cast<sqlite3_uint64>(sqlite3_column_bytes(row, column)), SQLITE_TRANSIENT);
        break;
    default:
        sqlite3_bind_null(insert, index);
    }
}

bool refused_by_layout(sqlite3* db)
{
    int code = sqlite3_errcode(db);
    return code == SQLITE_CONSTRAINT || code == SQLITE_MISMATCH || code == SQLITE_TOOBIG;
}

// Copies one table's rows, column by known column. False when a row does not fit. Table names
// are the fixed ones of schema.h.
Result<bool> copy_rows(sqlite3* source, sqlite3* target, std::string_view table_name)
{
    std::string table(table_name);
    auto wanted = LENDRA_TRY(columns_of(target, table));
    auto offered = LENDRA_TRY(columns_of(source, table));
    std::vector<std::string> shared;
    for (const auto& name : wanted)
        for (const auto& other : offered)
            if (same_name(name, other)) {
                shared.push_back(name);
                break;
            }
    if (shared.empty())
        return false;
    std::string list;
    std::string slots;
    int key_column = -1;
    for (std::size_t i = 0; i < shared.size(); ++i) {
        list += (i ? ",\"" : "\"") + shared[i] + "\"";
        slots += i ? ",?" : "?";
        if (shared[i] == "key")
            key_column = static_cast<int>(i);
    }
    auto read = LENDRA_TRY(Statement::prepare(source, "SELECT " + list + " FROM \"" + table + "\""));
    auto write = LENDRA_TRY(
        Statement::prepare(target, "INSERT INTO " + std::string(table) + "(" + list + ") VALUES(" + slots + ")"));
    bool preferences = table == "preferences";
    while (LENDRA_TRY(read.step())) {
        for (int i = 0; i < static_cast<int>(shared.size()); ++i)
            bind_value(write.get(), i + 1, read.get(), i);
        // Read as text only once bound: reading converts the value in place.
        if (preferences && key_column >= 0 && same_name(read.text_view(key_column), password_key)) {
            sqlite3_clear_bindings(write.get());
            continue;
        }
        int status = sqlite3_step(write.get());
        if (status != SQLITE_DONE)
            return refused_by_layout(target) ? Result<bool>(false) : Result<bool>(db_error(target));
        sqlite3_reset(write.get());
        sqlite3_clear_bindings(write.get());
    }
    return true;
}

} // namespace

Result<void> copy_database(sqlite3* from, sqlite3* to, const std::function<Result<void>()>& once_locked,
                           const CopySteps& steps)
{
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    if (!backup)
        return db_error(to);
    auto abandon = [&](Error error) -> Error {
        // The unfinished copy is rolled back.
        sqlite3_backup_finish(backup);
        return error;
    };
    if (once_locked) {
        // A step of no pages takes the locks and keeps the destination's write lock until the end.
        int status = sqlite3_backup_step(backup, 0);
        if (status == SQLITE_BUSY || status == SQLITE_LOCKED)
            return abandon(engine_error(status, sqlite3_errstr(status)));
        if (status != SQLITE_OK && status != SQLITE_DONE)
            return abandon(db_error(to));
        auto ready = once_locked();
        if (!ready)
            return abandon(std::move(ready).take_error());
    }
    for (;;) {
        int status = sqlite3_backup_step(backup, backup_step_pages);
        if (steps) {
            auto total = static_cast<std::uint64_t>(sqlite3_backup_pagecount(backup));
            auto left = static_cast<std::uint64_t>(sqlite3_backup_remaining(backup));
            // Once the last step is done the destination has committed: too late to stop.
            if (!steps(total - std::min(left, total), total) && status != SQLITE_DONE)
                return abandon(fail(cancelled_message));
        }
        if (status == SQLITE_DONE)
            break;
        if (status == SQLITE_OK)
            continue;
        if (status == SQLITE_BUSY || status == SQLITE_LOCKED) {
            std::this_thread::sleep_for(busy_pause);
            continue;
        }
        // The engine leaves its message on the destination, or only in the step's result.
        Error error = sqlite3_errcode(to) != SQLITE_OK ? db_error(to) : engine_error(status, sqlite3_errstr(status));
        return abandon(std::move(error));
    }
    if (sqlite3_backup_finish(backup) != SQLITE_OK)
        return db_error(to);
    return {};
}

// `immutable` tells the engine that nobody changes the
// file: it then takes no lock and creates no -wal or -shm file beside it, even when the header
// says the database was in write-ahead-log mode (a read-only connection would otherwise create
// both and could not remove them).
Result<Connection> open_read_only(const std::filesystem::path& path, const Deadline* deadline)
{
    sqlite3* raw = nullptr;
    std::string uri = "file:" + uri_path(path) + "?mode=ro&immutable=1";
    int status =
        sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    Connection db(raw);
    if (status != SQLITE_OK)
        return db_error(db.get());
    distrust(db.get());
    if (deadline)
        sqlite3_progress_handler(db.get(), progress_period, past_deadline, const_cast<Deadline*>(deadline));
    return db;
}

Result<void> unsynced(sqlite3* db)
{
    return exec(db, "PRAGMA synchronous=OFF");
}

Result<Connection> open_writable(const std::filesystem::path& path)
{
    sqlite3* raw = nullptr;
    int status = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    Connection db(raw);
    if (status != SQLITE_OK)
        return db_error(db.get());
    distrust(db.get());
    return db;
}

Result<Connection> open_live_reader(sqlite3* db)
{
    const char* name = sqlite3_db_filename(db, "main");
    if (!name || !*name)
        return engine_error(SQLITE_CANTOPEN, sqlite3_errstr(SQLITE_CANTOPEN));
    sqlite3* raw = nullptr;
    int status = sqlite3_open_v2(name, &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    Connection reader(raw);
    if (status != SQLITE_OK)
        return db_error(reader.get());
    sqlite3_busy_timeout(reader.get(), live_busy_timeout_ms);
    return reader;
}

Result<std::string> first_text(sqlite3* db, const char* sql)
{
    auto stmt = LENDRA_TRY(Statement::prepare(db, sql));
    auto row = LENDRA_TRY(stmt.step());
    if (!row)
        return std::string();
    return stmt.text(0);
}

Result<std::int64_t> first_integer(sqlite3* db, const char* sql)
{
    auto stmt = LENDRA_TRY(Statement::prepare(db, sql));
    auto row = LENDRA_TRY(stmt.step());
    return row ? stmt.integer(0) : 0;
}

Result<void> match_page_size(sqlite3* copy, sqlite3* live)
{
    auto wanted = LENDRA_TRY(first_integer(live, "PRAGMA page_size"));
    auto current = LENDRA_TRY(first_integer(copy, "PRAGMA page_size"));
    if (wanted == current)
        return {};
    LENDRA_TRY(exec(copy, "PRAGMA journal_mode=DELETE"));
    LENDRA_TRY(exec(copy, ("PRAGMA page_size=" + std::to_string(wanted)).c_str()));
    return exec(copy, "VACUUM");
}

Result<bool> rebuild(sqlite3* source, sqlite3* target)
{
    // Rows come in whatever order their links need; the links are checked once all are in.
    LENDRA_TRY(exec(target, "PRAGMA foreign_keys=OFF"));
    auto transaction = LENDRA_TRY(Transaction::begin_immediate(target));
    for (const auto& table : schema::tables())
        if (!LENDRA_TRY(copy_rows(source, target, table.name)))
            return false;
    LENDRA_TRY(transaction.commit());
    LENDRA_TRY(exec(target, "PRAGMA foreign_keys=ON"));
    return true;
}

} // namespace lendra::archive
