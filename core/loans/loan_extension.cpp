#include "loans/loan_extension.h"

#include "loans/loan_status.h"
#include "store/sqlite.h"
#include "store/stored_json.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace lendra::loans {
namespace {

constexpr const char* not_open = "Prêt déjà clôturé ou introuvable.";
constexpr std::size_t max_extensions = 100;
// A hundred extensions as the program writes them take about 7 KB.
constexpr std::size_t max_extensions_bytes = 64 * 1024;
constexpr std::string_view select_open_loan =
    "SELECT item_id, end_date, extensions FROM loans WHERE id=?1 AND cancelled=0 AND returned_date IS NULL";
// Another open loan of the item that holds a day after the current end, up to the new one. An open
// loan past its planned end holds every day up to today (?4).
constexpr std::string_view select_holder =
    "SELECT borrower, start_date, max(end_date, ?4) FROM loans WHERE item_id=?1 AND id<>?5 AND cancelled=0 AND "
    "returned_date IS NULL AND start_date<=?2 AND max(end_date, ?4)>?3 ORDER BY start_date LIMIT 1";
constexpr std::string_view update_end =
    "UPDATE loans SET end_date=?2, extensions=?3 WHERE id=?1 AND cancelled=0 AND returned_date IS NULL";

// The extensions kept so far; a value that is not a list counts as none.
nlohmann::json kept_extensions(std::string_view text)
{
    auto list = read_json(text, max_extensions_bytes);
    return list.is_array() ? list : nlohmann::json::array();
}

} // namespace

Result<void> extend(sqlite3* db, std::string_view id, std::string_view new_end, const Clock& clock)
{
    LENDRA_TRY(date(new_end));
    auto now = clock();
    if (now.time_since_epoch().count() < 0)
        return fail("L’horloge du système indique une date antérieure au 1er janvier 1970.");

    // Read and written under the write lock: two extensions, or an extension and a new loan on
    // the same days, cannot both pass the check.
    auto transaction = LENDRA_TRY(Transaction::begin_immediate(db));
    std::string item_id, end_date, extensions;
    {
        auto stmt = LENDRA_TRY(Statement::prepare(db, select_open_loan));
        stmt.bind(1, id);
        if (!LENDRA_TRY(stmt.step()))
            return fail(not_open);
        item_id = stmt.text(0);
        end_date = stmt.text(1);
        extensions = stmt.text(2);
    }
    if (new_end <= std::string_view(end_date))
        return fail("La nouvelle date de retour doit suivre le retour prévu (" + day_label(end_date) + ").");
    auto kept = kept_extensions(extensions);
    if (kept.size() >= max_extensions)
        return fail("Ce prêt a déjà été prolongé " + std::to_string(max_extensions) + " fois.");
    {
        auto stmt = LENDRA_TRY(Statement::prepare(db, select_holder));
        stmt.bind(1, item_id).bind(2, new_end).bind(3, end_date).bind(4, local_day(now)).bind(5, id);
        if (LENDRA_TRY(stmt.step()))
            return fail("Prolongation impossible : le matériel est prévu pour " + stmt.text(0) + " du " +
                        day_label(stmt.text_view(1)) + " au " + day_label(stmt.text_view(2)) + ".");
    }
    auto at = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    kept.push_back({{"from", end_date}, {"to", std::string(new_end)}, {"at", std::to_string(at)}});
    auto stmt = LENDRA_TRY(Statement::prepare(db, update_end));
    stmt.bind(1, id).bind(2, new_end).bind(3, kept.dump());
    LENDRA_TRY(stmt.run());
    return transaction.commit();
}

} // namespace lendra::loans
