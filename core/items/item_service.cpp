/*
 * Records an item's trips out of service and back as entries appended to a JSON array in its
 * `service_log` column, and stores the list of items in its usual kit. Each entry holds the time,
 * whether the item went out, a note, and the loan id, which is empty when the item comes back.
 * `mark_out_of_service` runs inside the caller's transaction, while `put_back_in_service` and
 * `set_usual_kit` open their own immediate transaction. `exists` tells an unknown item apart from
 * a refused change.
 */
#include "items/item_service.h"

#include "store/sqlite.h"
#include "store/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace lendra::items {
namespace {

constexpr const char* unknown_item = "Matériel introuvable.";
constexpr const char* not_out = "Ce matériel n’est pas hors service.";
constexpr const char* note_needed =
    "Indique dans une note ce qui a été fait pour remettre ce matériel en service (2 000 caractères au plus).";
constexpr const char* bad_kit = "Le lot habituel compte au plus 19 autres matériels, chacun nommé une fois.";
constexpr const char* unknown_kit_item = "Un matériel du lot habituel est introuvable.";

// A log that another tool left as anything but a list starts again as an empty one.
#define KEPT_LOG "CASE WHEN json_valid(service_log) AND json_type(service_log)='array' THEN service_log ELSE '[]' END"
// json('true') stores a JSON boolean rather than the text "true", and '$[#]' appends after the
// last entry. The update has no out_of_service condition, so marking an item that is already out
// adds another entry.
constexpr std::string_view update_out = "UPDATE items SET out_of_service=1, service_log=json_insert(" KEPT_LOG
                                        ",'$[#]',json_object('at',?2,'out',json('true'),'note',?3,'loan_id',?4)) "
                                        "WHERE id=?1";
// The out_of_service<>0 condition makes the update change no row for an item already in service,
// which `put_back_in_service` reports as `not_out`.
constexpr std::string_view update_back = "UPDATE items SET out_of_service=0, service_log=json_insert(" KEPT_LOG
                                         ",'$[#]',json_object('at',?2,'out',json('false'),'note',?3,'loan_id','')) "
                                         "WHERE id=?1 AND out_of_service<>0";
constexpr std::string_view select_log = "SELECT " KEPT_LOG " FROM items WHERE id=?1";
#undef KEPT_LOG
constexpr std::string_view select_exists = "SELECT EXISTS(SELECT 1 FROM items WHERE id=?1)";
constexpr std::string_view update_kit = "UPDATE items SET usual_kit=?2 WHERE id=?1";

// EXISTS always yields one row, so the step result guards only errors, and the value carries the
// answer.
Result<bool> exists(sqlite3* db, std::string_view id)
{
    auto stmt = LENDRA_TRY(Statement::prepare(db, select_exists));
    stmt.bind(1, id);
    return LENDRA_TRY(stmt.step()) && stmt.integer(0) != 0;
}

} // namespace

Result<void> mark_out_of_service(sqlite3* db, std::string_view item_id, std::string_view loan_id, std::string_view note,
                                 std::string_view at)
{
    auto stmt = LENDRA_TRY(Statement::prepare(db, update_out));
    stmt.bind(1, item_id).bind(2, at).bind(3, normalize(note, Lines::many)).bind(4, loan_id);
    LENDRA_TRY(stmt.run());
    // The update has no condition besides the id, so no changed row can only mean that the id
    // names no item.
    if (sqlite3_changes(db) == 0)
        return fail(unknown_item);
    return {};
}

Result<void> put_back_in_service(sqlite3* db, std::string_view item_id, std::string_view note,
                                 std::chrono::system_clock::time_point now)
{
    // The note is checked before any database work. A blank note or one over 2 000 characters
    // fails with the same message, which states both rules.
    if (is_blank(note) || count_chars(note) > max_service_note_chars)
        return fail(note_needed);
    // Times are stored as milliseconds since the epoch, as text, in the same form that
    // `mark_out_of_service` receives in `at`.
    auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    if (since_epoch < 0)
        return fail("L’horloge du système indique une date antérieure au 1er janvier 1970.");
    auto transaction = LENDRA_TRY(Transaction::begin_immediate(db));
    auto stmt = LENDRA_TRY(Statement::prepare(db, update_back));
    stmt.bind(1, item_id).bind(2, std::to_string(since_epoch)).bind(3, normalize(note, Lines::many));
    LENDRA_TRY(stmt.run());
    // Zero changes have two causes, so the extra lookup inside the same transaction decides which
    // message applies.
    if (sqlite3_changes(db) == 0)
        return fail(LENDRA_TRY(exists(db, item_id)) ? not_out : unknown_item);
    return transaction.commit();
}

Result<std::string> service_log(sqlite3* db, std::string_view item_id)
{
    auto stmt = LENDRA_TRY(Statement::prepare(db, select_log));
    stmt.bind(1, item_id);
    // No row means the id is unknown, and the empty list keeps the result a JSON array in every
    // case.
    if (!LENDRA_TRY(stmt.step()))
        return std::string("[]");
    return stmt.text(0);
}

Result<void> set_usual_kit(sqlite3* db, std::string_view item_id, const std::vector<std::string>& ids)
{
    // Sorting a copy lets std::adjacent_find detect repeated ids while `ids` keeps the caller's
    // order for storage.
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    // Worked limit: 19 other items at most, so a kit of 20 fails; so does a kit that names the
    // item itself or names any id twice.
    if (ids.size() > max_usual_kit || std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end() ||
        std::find(ids.begin(), ids.end(), item_id) != ids.end())
        return fail(bad_kit);
    // The existence checks and the write share one immediate transaction, so no kit item can be
    // deleted between its check and the update.
    auto transaction = LENDRA_TRY(Transaction::begin_immediate(db));
    if (!LENDRA_TRY(exists(db, item_id)))
        return fail(unknown_item);
    for (const auto& id : ids)
        if (!LENDRA_TRY(exists(db, id)))
            return fail(unknown_kit_item);
    auto stmt = LENDRA_TRY(Statement::prepare(db, update_kit));
    // An empty list is stored as the JSON text "[]".
    stmt.bind(1, item_id).bind(2, nlohmann::json(ids).dump());
    LENDRA_TRY(stmt.run());
    return transaction.commit();
}

} // namespace lendra::items
