/*
 * Wraps the SQLite C interface in calls that return Result. A Statement keeps the first failed
 * bind and reports it from step, so binds can be chained without checks. Transaction and Savepoint
 * undo their work in their destructors unless commit or release succeeded, which clears their
 * connection pointer.
 */
#include "store/sqlite.h"

namespace lendra {

Error db_error(sqlite3* db)
{
    // A connection that could not even be allocated has no error of its own, so out of memory is
    // reported.
    if (!db)
        return engine_error(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
    return engine_error(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql)
{
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement of `sql` is compiled; any text after it is ignored.
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        // Finalizing a null statement does nothing, so this is harmless when nothing was prepared.
        sqlite3_finalize(stmt);
        return db_error(db);
    }
    return Statement(db, stmt);
}

Statement& Statement::bind(int index, std::string_view text)
{
    // An empty view may point nowhere; the engine would take that for NULL, not for "".
    const char* data = text.data() ? text.data() : "";
    // SQLITE_TRANSIENT makes the engine copy the bytes, so the view may end right after the bind.
    // Once one bind has failed, later binds are skipped and the first error is kept.
    if (bind_status_.ok() &&
        sqlite3_bind_text64(stmt_.get(), index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        bind_status_ = db_error(db_);
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value)
{
    if (bind_status_.ok() && sqlite3_bind_int64(stmt_.get(), index, value) != SQLITE_OK)
        bind_status_ = db_error(db_);
    return *this;
}

Statement& Statement::bind(int index, std::optional<std::int64_t> value)
{
    // An empty optional binds NULL, not 0.
    return value ? bind(index, *value) : bind_null(index);
}

Statement& Statement::bind(int index, std::nullopt_t)
{
    return bind_null(index);
}

Statement& Statement::bind_null(int index)
{
    if (bind_status_.ok() && sqlite3_bind_null(stmt_.get(), index) != SQLITE_OK)
        bind_status_ = db_error(db_);
    return *this;
}

Result<bool> Statement::step()
{
    // A failed bind comes out here, before the statement runs.
    if (!bind_status_.ok())
        return bind_status_.failure();
    switch (sqlite3_step(stmt_.get())) {
    case SQLITE_ROW:
        return true;
    case SQLITE_DONE:
        return false;
    default:
        return db_error(db_);
    }
}

Result<void> Statement::run()
{
    // Only the first step is taken; whether it gave a row is dropped.
    LENDRA_TRY(step());
    return {};
}

Result<void> Statement::reset()
{
    if (sqlite3_reset(stmt_.get()) != SQLITE_OK)
        return db_error(db_);
    return {};
}

std::string_view Statement::text_view(int column) const
{
    // The text must be fetched before its byte count, which then counts its UTF-8 form; a NULL
    // column gives an empty view, so is_null tells NULL from "".
    auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
    if (!data)
        return {};
    return {data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column))};
}

std::string Statement::text(int column) const
{
    return std::string(text_view(column));
}

std::int64_t Statement::integer(int column) const
{
    return sqlite3_column_int64(stmt_.get(), column);
}

bool Statement::is_null(int column) const
{
    return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
}

Result<void> exec(sqlite3* db, const char* sql)
{
    char* message = nullptr;
    int status = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (status != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        // The connection's extended code, when it is the failure just returned.
        int code = sqlite3_extended_errcode(db);
        // Compares primary codes in the low 8 bits: for a status of SQLITE_IOERR (10) and an
        // extended code of SQLITE_IOERR_WRITE (778), 778 & 0xff is 10, so 778 is kept.
        return engine_error((code & 0xff) == (status & 0xff) ? code : status, std::move(text));
    }
    return {};
}

Result<Transaction> Transaction::begin_immediate(sqlite3* db)
{
    // IMMEDIATE takes the write lock at once, so another writer is met here rather than midway
    // through the changes.
    LENDRA_TRY(exec(db, "BEGIN IMMEDIATE"));
    return Transaction(db);
}

Transaction::~Transaction()
{
    // When the engine already ended the transaction, as some errors make it do, no ROLLBACK is
    // sent.
    if (db_ && !sqlite3_get_autocommit(db_))
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<void> Transaction::commit()
{
    // On failure db_ stays set, so the destructor still rolls back.
    auto done = exec(db_, "COMMIT");
    if (done.ok())
        db_ = nullptr;
    return done;
}

Result<Savepoint> Savepoint::begin(sqlite3* db)
{
    LENDRA_TRY(exec(db, "SAVEPOINT lendra_savepoint"));
    return Savepoint(db);
}

Savepoint::~Savepoint()
{
    // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then removes it.
    if (db_)
        sqlite3_exec(db_, "ROLLBACK TO lendra_savepoint; RELEASE lendra_savepoint", nullptr, nullptr, nullptr);
}

Result<void> Savepoint::release()
{
    // As with commit, a failed release leaves db_ set for the destructor's rollback.
    auto done = exec(db_, "RELEASE lendra_savepoint");
    if (done.ok())
        db_ = nullptr;
    return done;
}

} // namespace lendra
