#pragma once

#include "store/result.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

namespace lendra {

struct ConnectionCloser
{
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer
{
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// The engine's own text and extended result code for the last failure on this connection.
Error db_error(sqlite3* db);

// One prepared statement. Values are always bound, never pasted into the text.
class Statement
{
  public:
    static Result<Statement> prepare(sqlite3* db, std::string_view sql);

    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::optional<std::int64_t> value);
    Statement& bind(int index, std::nullopt_t);
    Statement& bind_null(int index);

    // True while a row is available; a failure ends with the engine's text.
    Result<bool> step();
    // Runs a statement that returns no rows.
    Result<void> run();
    // Makes the statement ready to run again; bound values stay until bound anew.
    Result<void> reset();

    std::string text(int column) const;
    std::string_view text_view(int column) const;
    std::int64_t integer(int column) const;
    bool is_null(int column) const;

    sqlite3_stmt* get() const { return stmt_.get(); }

  private:
    explicit Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, StatementFinalizer> stmt_;
    Result<void> bind_status_;
};

// Runs one or more statements that return no rows.
Result<void> exec(sqlite3* db, const char* sql);

// Rolls back unless commit() was called.
class Transaction
{
  public:
    static Result<Transaction> begin_immediate(sqlite3* db);
    Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    Result<void> commit();

  private:
    explicit Transaction(sqlite3* db) : db_(db) {}
    sqlite3* db_;
};

// A nested transaction that works whether or not the caller already opened one. Reads inside it
// see one snapshot of the database; changes are undone unless release() is called.
class Savepoint
{
  public:
    static Result<Savepoint> begin(sqlite3* db);
    Savepoint(Savepoint&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    Savepoint& operator=(Savepoint&&) = delete;
    ~Savepoint();

    Result<void> release();

  private:
    explicit Savepoint(sqlite3* db) : db_(db) {}
    sqlite3* db_;
};

} // namespace lendra
