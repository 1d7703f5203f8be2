#include "mail.h"

#include "sqlite.h"

namespace lendra::mail {
namespace {

constexpr std::size_t max_settings_bytes = 30'000;
constexpr std::size_t max_link_bytes = 30'000;
constexpr std::string_view mailto = "mailto:";

constexpr std::string_view select_settings = "SELECT value FROM preferences WHERE key='loan_mail'";
constexpr std::string_view upsert_settings = "INSERT INTO preferences(key,value) VALUES ('loan_mail',?1) "
                                             "ON CONFLICT(key) DO UPDATE SET value=excluded.value";

} // namespace

Result<std::string> settings(sqlite3* db)
{
    auto stmt = LENDRA_TRY(Statement::prepare(db, select_settings));
    auto row = LENDRA_TRY(stmt.step());
    if (!row)
        return std::string("{}");
    return stmt.text(0);
}

Result<void> save_settings(sqlite3* db, std::string_view value)
{
    if (value.size() > max_settings_bytes)
        return fail("Réglages trop volumineux.");
    auto stmt = LENDRA_TRY(Statement::prepare(db, upsert_settings));
    stmt.bind(1, value);
    return stmt.run();
}

bool valid_link(std::string_view url)
{
    return url.size() >= mailto.size() && url.size() <= max_link_bytes && url.starts_with(mailto) &&
           url.find_first_of("\r\n") == std::string_view::npos;
}

} // namespace lendra::mail
