/*
 * Records what the teacher found when lent items come back. record_returns reads the clock once,
 * takes the write lock and runs record_one for each check in turn; record_one rereads the loan,
 * applies check_rules, closes it through close, writes state, notes, missing accessories and
 * photos onto its row, and marks the item out of service when the check says so. A failure returns
 * before the commit, so none of the checks is kept.
 */
#include "loans/loan_return.h"

#include "items/item_service.h"
#include "items/items.h"
#include "items/photos.h"
#include "store/sqlite.h"
#include "store/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace lendra::loans {
namespace {

constexpr const char* not_open = "Prêt déjà clôturé ou introuvable.";
constexpr const char* bad_state = "Choisis l’état du matériel rendu : Conforme, Anomalie ou Hors service.";
constexpr const char* notes_too_long = "La note de retour est limitée à 2 000 caractères.";
constexpr const char* notes_needed =
    "Décris ce qui a été constaté dans la note : elle est requise sauf si le matériel est conforme et complet.";
constexpr const char* too_many_photos = "3 photos au plus par retour.";
constexpr const char* bad_photo = "Photo du retour invalide ou trop volumineuse.";
constexpr const char* no_returns = "Aucun retour à enregistrer.";
constexpr std::array<std::string_view, 3> states = {"conforme", "anomalie", "hors_service"};

constexpr std::string_view update_check =
    "UPDATE loans SET return_state=?2,return_notes=?3,return_missing=?4,return_photos=?5 WHERE id=?1";

// The frozen accessory list, one trimmed line each, as the item form keeps it.
std::vector<std::string> lines_of(std::string_view text)
{
    std::vector<std::string> lines;
    std::string kept = items::accessory_lines(text);
    std::string_view rest = kept;
    // Splits at each '\n'; the last line is taken whole when no newline follows, and an empty list
    // gives no lines.
    while (!rest.empty()) {
        auto end = rest.find('\n');
        lines.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return lines;
}

// The rules of one check against its loan, before anything is written.
Result<void> check_rules(const ReturnCheck& check, const Loan& loan)
{
    if (std::find(states.begin(), states.end(), check.state) == states.end())
        return fail(bad_state);
    if (count_chars(check.notes) > max_return_notes_chars)
        return fail(notes_too_long);
    // Each name the page sends is normalized before it is looked for among the frozen lines.
    auto frozen = lines_of(loan.accessories);
    for (const auto& missing : check.missing)
        if (std::find(frozen.begin(), frozen.end(), normalize(missing)) == frozen.end())
            return fail("Accessoire absent de la liste de ce prêt : " + missing + ".");
    // The note is needed in every state but "conforme", and even then when one accessory is
    // missing.
    if ((check.state != "conforme" || !check.missing.empty()) && is_blank(check.notes))
        return fail(notes_needed);
    if (check.photos.size() > max_return_photos)
        return fail(too_many_photos);
    // A photo must pass both the item photo rules and the JPEG reading; the first that fails
    // refuses the check.
    for (const auto& photo : check.photos)
        if (!items::valid_photo(photo) || !photos::readable_jpeg(photo))
            return fail(bad_photo);
    return {};
}

Result<std::string> now_text(const Clock& clock)
{
    // Milliseconds since the epoch, written as decimal text.
    auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(clock().time_since_epoch()).count();
    if (since_epoch < 0)
        return fail("L’horloge du système indique une date antérieure au 1er janvier 1970.");
    return std::to_string(since_epoch);
}

Result<void> record_one(sqlite3* db, const ReturnCheck& check, std::string_view day, std::string_view at)
{
    // Reread under the write lock, so a loan that another window closed or cancelled since the
    // page read it is refused here.
    auto loan = find(db, check.loan_id);
    if (!loan || loan->cancelled || loan->returned_date)
        return fail(not_open);
    LENDRA_TRY(check_rules(check, *loan));
    LENDRA_TRY(close(db, check.loan_id, day, false));
    std::vector<std::string> missing;
    // The same line given twice is stored once, in the order first given.
    for (const auto& line : check.missing)
        if (auto kept = normalize(line); std::find(missing.begin(), missing.end(), kept) == missing.end())
            missing.push_back(std::move(kept));
    auto stmt = LENDRA_TRY(Statement::prepare(db, update_check));
    stmt.bind(1, check.loan_id)
        .bind(2, check.state)
        .bind(3, normalize(check.notes, Lines::many))
        .bind(4, nlohmann::json(missing).dump())
        .bind(5, nlohmann::json(check.photos).dump());
    LENDRA_TRY(stmt.run());
    if (check.state == "hors_service")
        LENDRA_TRY(items::mark_out_of_service(db, loan->item_id, check.loan_id, check.notes, at));
    return {};
}

} // namespace

Result<void> record_returns(sqlite3* db, const std::vector<ReturnCheck>& checks, std::string_view day,
                            const Clock& clock)
{
    if (checks.empty())
        return fail(no_returns);
    // Read before the lock and shared by every check, so all items marked out of service in one
    // call carry the same time.
    auto at = LENDRA_TRY(now_text(clock));
    auto transaction = LENDRA_TRY(Transaction::begin_immediate(db));
    for (const auto& check : checks) {
        auto recorded = record_one(db, check, day, at);
        if (!recorded) {
            // With one check its message is returned as it is; with several it is prefixed with
            // the item's name, unless the loan cannot be found.
            if (checks.size() == 1)
                return recorded;
            auto loan = find(db, check.loan_id);
            if (!loan)
                return recorded;
            return fail("« " + loan->item_name + " » : " + recorded.error());
        }
    }
    return transaction.commit();
}

} // namespace lendra::loans
