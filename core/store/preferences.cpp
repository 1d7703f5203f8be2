/*
 * Reads, writes and deletes the value under one key of the preferences table. Each call prepares
 * its one statement, binds the key and the value as parameters, and runs it once on the caller's
 * connection.
 */
#include "store/preferences.h"

#include "store/sqlite.h"

namespace lendra::preferences {
namespace {

constexpr std::string_view select_value = "SELECT value FROM preferences WHERE key=?1";
constexpr std::string_view upsert_value =
    "INSERT INTO preferences(key,value) VALUES (?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value";
constexpr std::string_view delete_value = "DELETE FROM preferences WHERE key=?1";

} // namespace

Result<std::optional<std::string>> read(sqlite3* db, std::string_view key)
{
    auto stmt = LENDRA_TRY(Statement::prepare(db, select_value));
    stmt.bind(1, key);
    // No row means the key is absent, which the empty optional keeps apart from a stored empty
    // text.
    if (!LENDRA_TRY(stmt.step()))
        return std::optional<std::string>();
    return std::optional<std::string>(stmt.text(0));
}

Result<void> write(sqlite3* db, std::string_view key, std::string_view value)
{
    auto stmt = LENDRA_TRY(Statement::prepare(db, upsert_value));
    stmt.bind(1, key).bind(2, value);
    return stmt.run();
}

// Deleting a key that is absent matches no row and still succeeds.
Result<void> remove(sqlite3* db, std::string_view key)
{
    auto stmt = LENDRA_TRY(Statement::prepare(db, delete_value));
    stmt.bind(1, key);
    return stmt.run();
}

} // namespace lendra::preferences
