#include "loans/loans.h"

#include "loans/loan_status.h"
#include "loans/signature.h"

#include "people/mail.h"
#include "store/sqlite.h"
#include "store/text.h"
#include "store/uuid.h"
#include "store/stored_json.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <optional>

#include <nlohmann/json.hpp>

namespace lendra::loans {
namespace {

constexpr std::size_t max_anomalies_chars = 2'000;
constexpr std::size_t max_rules_bytes = 12'000;
constexpr std::size_t rule_lines = 15;
constexpr std::size_t max_signer_chars = 160;
constexpr std::size_t max_borrower_chars = 200;
// An item snapshot holds a few short fields and the accessories: some 20 KB at the most.
constexpr std::size_t max_snapshot_bytes = 64 * 1024;

constexpr const char* bad_date = "Date invalide.";
constexpr const char* anomalies_too_long = "Les anomalies sont limitées à 2 000 caractères.";
constexpr const char* rules_not_accepted = "Lis et accepte le règlement de 15 lignes.";
constexpr const char* bad_signer = "Indique le nom du signataire.";
constexpr const char* bad_signature = "Signe dans le cadre avant de confirmer.";
constexpr const char* clock_before_epoch = "L’horloge du système indique une date antérieure au 1er janvier 1970.";
constexpr const char* bad_mail_settings = "Réglages e-mail invalides.";
constexpr const char* bad_borrower = "Indique le nom de l’ASBL et du contact (200 caractères maximum).";
constexpr const char* unknown_student = "Étudiant introuvable.";
constexpr const char* student_left = "Cet étudiant a quitté l’école : il ne peut plus emprunter.";
constexpr const char* unavailable_item = "Matériel introuvable ou archivé.";
constexpr const char* not_open = "Prêt déjà clôturé ou introuvable.";
constexpr std::size_t max_lender_chars = 120;
constexpr const char* lender_name_needed = "Renseigne le nom du professeur prêteur (120 caractères au plus).";
constexpr const char* lender_known = "Le professeur prêteur de ce prêt est déjà renseigné.";
constexpr const char* select_mail_settings = "SELECT mail_settings FROM loans WHERE id=?1";
constexpr const char* update_mail_settings = "UPDATE loans SET mail_settings=?2 WHERE id=?1";
constexpr const char* return_before_start = "Le retour ne peut pas précéder le départ.";

constexpr std::string_view select_student_borrower =
    "SELECT last_name || ' ' || first_name || ' · ' || section || ' · ' || year, left_school FROM students "
    "WHERE id=?1";
constexpr std::string_view select_item_state = "SELECT archived,out_of_service,name FROM items WHERE id=?1";
constexpr const char* out_of_service_item = "Ce matériel est hors service : remets-le en service avant de le prêter.";
constexpr const char* bad_kit = "Un lot compte de 2 à 20 matériels différents.";
constexpr const char* unknown_kit_item = "Un matériel du lot est introuvable.";
// Days are canonical YYYY-MM-DD text, so comparing them as text compares them as dates.
// An open loan whose planned end has passed is still out: the item is not back before it is
// returned, so for the days up to today it occupies its item whatever its planned end said.
constexpr std::string_view select_still_out =
    "SELECT borrower, end_date FROM loans WHERE item_id=?1 AND cancelled=0 AND returned_date IS NULL AND "
    "end_date<?4 AND start_date<=?2 AND ?3<=?4 ORDER BY start_date LIMIT 1";
constexpr std::string_view select_overlap =
    "SELECT EXISTS(SELECT 1 FROM loans WHERE item_id=?1 AND cancelled=0 AND returned_date IS NULL AND "
    "start_date<=?2 AND end_date>=?3)";
// What a loan keeps of its item, built by SQLite from the item's row, so that the loan and its
// documents still name the item as it was lent after it is renamed or archived.
#define ITEM_SNAPSHOT                                                                                                  \
    "json_object('name',name,'category',category,'owner',owner,'owner_name',owner_name,'serial',serial)"
// The accessories go out with the item and are frozen with it.
constexpr std::string_view select_item_snapshot =
    "SELECT json_set(" ITEM_SNAPSHOT ",'$.accessories',accessories) FROM items WHERE id=?1";
// Loans made before snapshots were kept take their item as it is now, without accessories: what
// went out with it then was never recorded.
constexpr const char* fill_snapshots = "UPDATE loans SET item_snapshot=(SELECT " ITEM_SNAPSHOT
                                       " FROM items WHERE items.id=loans.item_id) WHERE item_snapshot=''";
#undef ITEM_SNAPSHOT
constexpr std::string_view missing_snapshot = "SELECT 1 FROM loans WHERE item_snapshot='' LIMIT 1";
constexpr std::string_view insert_loan =
    "INSERT INTO loans(id,item_id,student_id,borrower,start_date,end_date,mail_settings,rules_snapshot,signer_name,"
    "signature_json,signed_at,anomalies,item_snapshot,group_id) VALUES "
    "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)";
constexpr std::string_view select_loans =
    "SELECT l.id,l.item_id,i.name,l.student_id,l.borrower,l.start_date,l.end_date,l.returned_date,l.cancelled,"
    "l.mail_settings,l.rules_snapshot,l.signer_name,l.signature_json,l.signed_at,l.anomalies,l.item_snapshot,"
    "l.extensions,l.return_state,l.return_notes,l.return_missing,l.group_id,'[]' "
    "FROM loans l JOIN items i ON i.id=l.item_id ORDER BY l.start_date,l.id";
// The same columns without the rules and the signature, which only a loan's detail, PDF and mail show.
constexpr std::string_view select_loan_summaries =
    "SELECT l.id,l.item_id,i.name,l.student_id,l.borrower,l.start_date,l.end_date,l.returned_date,l.cancelled,"
    "l.mail_settings,'',l.signer_name,'',l.signed_at,l.anomalies,l.item_snapshot,l.extensions,"
    "l.return_state,l.return_notes,l.return_missing,l.group_id,'[]' "
    "FROM loans l JOIN items i ON i.id=l.item_id ORDER BY l.start_date,l.id";
constexpr std::string_view select_item_loan_summaries =
    "SELECT l.id,l.item_id,i.name,l.student_id,l.borrower,l.start_date,l.end_date,l.returned_date,l.cancelled,"
    "l.mail_settings,'',l.signer_name,'',l.signed_at,l.anomalies,l.item_snapshot,l.extensions,"
    "l.return_state,l.return_notes,l.return_missing,l.group_id,'[]' "
    "FROM loans l JOIN items i ON i.id=l.item_id WHERE l.item_id=?1 ORDER BY l.start_date DESC,l.id DESC";
constexpr std::string_view select_loan =
    "SELECT l.id,l.item_id,i.name,l.student_id,l.borrower,l.start_date,l.end_date,l.returned_date,l.cancelled,"
    "l.mail_settings,l.rules_snapshot,l.signer_name,l.signature_json,l.signed_at,l.anomalies,l.item_snapshot,"
    "l.extensions,l.return_state,l.return_notes,l.return_missing,l.group_id,l.return_photos "
    "FROM loans l JOIN items i ON i.id=l.item_id WHERE l.id=?1";
constexpr const char* unknown_loan = "Prêt introuvable.";
constexpr std::string_view select_open_start =
    "SELECT start_date FROM loans WHERE id=?1 AND cancelled=0 AND returned_date IS NULL";
// The open condition is repeated here: another window may have closed the loan since it was read,
// and a return must never be turned into a cancellation (or the reverse).
constexpr std::string_view update_closed =
    "UPDATE loans SET cancelled=?2,returned_date=?3 WHERE id=?1 AND cancelled=0 AND returned_date IS NULL";

// Non-blank lines, split at "\n"; a "\r" before it is part of the line ending (and white space
// anyway), so texts written on any system count the same.
std::size_t count_rule_lines(std::string_view text)
{
    std::size_t lines = 0;
    for (;;) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (!is_blank(line))
            ++lines;
        if (end == std::string_view::npos)
            return lines;
        text.remove_prefix(end + 1);
    }
}

Result<std::string> signing_time(const Clock& clock)
{
    auto since_epoch = clock().time_since_epoch();
    if (since_epoch.count() < 0)
        return fail(clock_before_epoch);
    // Truncation of a non-negative time: whole seconds × 1000 + nanoseconds ÷ 1 000 000.
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// A strict reader, so text the database would take as JSON but a page could not parse is refused;
// no document tree is built, so depth does not matter.
bool valid_mail_settings(std::string_view text)
{
    if (text.size() > mail::max_settings_bytes || !json_depth_within(text) ||
        !nlohmann::json::accept(text.begin(), text.end()))
        return false;
    return text[text.find_first_not_of(" \t\n\r")] == '{';
}

bool is_digits(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view digits)
{
    int value = 0;
    for (char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

Result<std::string> borrower_text(sqlite3* db, const NewLoan& loan)
{
    if (!loan.student_id) {
        if (is_blank(loan.borrower) || count_chars(loan.borrower) > max_borrower_chars)
            return fail(bad_borrower);
        return normalize(loan.borrower);
    }
    // Built by the database from the row, so the text is the student's as stored, whatever the page sent.
    auto stmt = LENDRA_TRY(Statement::prepare(db, select_student_borrower));
    stmt.bind(1, *loan.student_id);
    auto row = LENDRA_TRY(stmt.step());
    if (!row)
        return fail(unknown_student);
    if (stmt.integer(1) != 0)
        return fail(student_left);
    return stmt.text(0);
}

// Reads the one boolean an EXISTS query returns.
Result<bool> exists(Statement& stmt)
{
    auto row = LENDRA_TRY(stmt.step());
    return row && stmt.integer(0) != 0;
}

// Why the item cannot be lent at all, whatever the days: unknown, archived or out of service.
Result<std::optional<std::string>> item_refusal(sqlite3* db, std::string_view item_id)
{
    auto stmt = LENDRA_TRY(Statement::prepare(db, select_item_state));
    stmt.bind(1, item_id);
    if (!LENDRA_TRY(stmt.step()) || stmt.integer(0) != 0)
        return std::optional<std::string>(unavailable_item);
    if (stmt.integer(1) != 0)
        return std::optional<std::string>(out_of_service_item);
    return std::optional<std::string>();
}

// "Pas encore rendu : …" naming the holder and the planned return of an open loan past its end
// that the new days reach, when there is one.
Result<std::optional<std::string>> still_out(sqlite3* db, const NewLoan& loan, std::string_view today)
{
    auto stmt = LENDRA_TRY(Statement::prepare(db, select_still_out));
    stmt.bind(1, loan.item_id).bind(2, loan.end_date).bind(3, loan.start_date).bind(4, today);
    if (!LENDRA_TRY(stmt.step()))
        return std::optional<std::string>();
    return std::optional<std::string>(still_out_message(stmt.text_view(0), stmt.text_view(1)));
}

Result<bool> overlaps_open_loan(sqlite3* db, const NewLoan& loan)
{
    auto stmt = LENDRA_TRY(Statement::prepare(db, select_overlap));
    stmt.bind(1, loan.item_id).bind(2, loan.end_date).bind(3, loan.start_date);
    return exists(stmt);
}

Result<std::string> item_snapshot(sqlite3* db, std::string_view item_id)
{
    auto stmt = LENDRA_TRY(Statement::prepare(db, select_item_snapshot));
    stmt.bind(1, item_id);
    auto row = LENDRA_TRY(stmt.step());
    if (!row)
        return fail(unavailable_item);
    return stmt.text(0);
}

std::optional<std::string> nullable_text(const Statement& stmt, int column)
{
    if (stmt.is_null(column))
        return std::nullopt;
    return stmt.text(column);
}

// The name the item had when lent and the accessories that went with it, when the snapshot holds
// them; a snapshot written by another tool may be anything, and then the current name stands in
// and no accessories are known.
void read_snapshot(Loan& loan, std::string_view current_name)
{
    loan.item_name = std::string(current_name);
    auto parsed = read_json(loan.item_snapshot, max_snapshot_bytes);
    if (!parsed.is_object())
        return;
    if (auto name = parsed.find("name"); name != parsed.end() && name->is_string())
        loan.item_name = name->get<std::string>();
    if (auto accessories = parsed.find("accessories"); accessories != parsed.end() && accessories->is_string())
        loan.accessories = accessories->get<std::string>();
}

} // namespace

Result<std::chrono::year_month_day> date(std::string_view text)
{
    // Only the one written form of a real day is accepted, so days compare correctly as text.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return fail(bad_date);
    std::string_view year = text.substr(0, 4), month = text.substr(5, 2), day = text.substr(8, 2);
    if (!is_digits(year) || !is_digits(month) || !is_digits(day))
        return fail(bad_date);
    std::chrono::year_month_day parsed{std::chrono::year{number(year)},
                                       std::chrono::month{static_cast<unsigned>(number(month))},
                                       std::chrono::day{static_cast<unsigned>(number(day))}};
    if (!parsed.ok())
        return fail(bad_date);
    return parsed;
}

namespace {

// What a request carries besides its items, checked before the database is touched.
struct Signed
{
    std::string signature;
    std::string signed_at;
};

Result<Signed> check_request(const NewLoan& loan, const Clock& clock)
{
    if (count_chars(loan.anomalies) > max_anomalies_chars)
        return fail(anomalies_too_long);
    if (!loan.terms_accepted || loan.rules_snapshot.size() > max_rules_bytes ||
        count_rule_lines(loan.rules_snapshot) != rule_lines)
        return fail(rules_not_accepted);
    if (is_blank(loan.signer_name) || count_chars(loan.signer_name) > max_signer_chars)
        return fail(bad_signer);
    if (!valid_signature(loan.signature))
        return fail(bad_signature);
    Signed out{signature_json(loan.signature), {}};
    out.signed_at = LENDRA_TRY(signing_time(clock));
    if (!valid_mail_settings(loan.mail_settings))
        return fail(bad_mail_settings);
    LENDRA_TRY(date(loan.start_date));
    LENDRA_TRY(date(loan.end_date));
    if (loan.end_date < loan.start_date)
        return fail(end_before_start);
    return out;
}

// Books `item_id` for the request, under the caller's write lock: the item must be lendable and
// free on the days. Returns the new loan's id.
Result<std::string> book(sqlite3* db, const NewLoan& request, std::string_view item_id, const std::string& borrower,
                         const Signed& signed_loan, std::string_view today, const std::string& group_id)
{
    NewLoan loan = request;
    loan.item_id = std::string(item_id);
    if (auto refused = LENDRA_TRY(item_refusal(db, loan.item_id)))
        return fail(*refused);
    if (auto out = LENDRA_TRY(still_out(db, loan, today)))
        return fail(*out);
    if (LENDRA_TRY(overlaps_open_loan(db, loan)))
        return fail(already_booked);
    auto snapshot = LENDRA_TRY(item_snapshot(db, loan.item_id));
    auto id = LENDRA_TRY(new_uuid());

    auto stmt = LENDRA_TRY(Statement::prepare(db, insert_loan));
    stmt.bind(1, id).bind(2, loan.item_id);
    if (loan.student_id)
        stmt.bind(3, *loan.student_id);
    else
        stmt.bind_null(3);
    stmt.bind(4, borrower)
        .bind(5, loan.start_date)
        .bind(6, loan.end_date)
        .bind(7, loan.mail_settings)
        .bind(8, loan.rules_snapshot)
        .bind(9, normalize(loan.signer_name))
        .bind(10, signed_loan.signature)
        .bind(11, signed_loan.signed_at)
        .bind(12, normalize(loan.anomalies, Lines::many))
        .bind(13, snapshot)
        .bind(14, group_id);
    LENDRA_TRY(stmt.run());
    return id;
}

// "« Caméra » : " before a kit's refusal, so that the teacher knows which item to change.
Result<std::string> item_label(sqlite3* db, std::string_view item_id)
{
    auto stmt = LENDRA_TRY(Statement::prepare(db, select_item_state));
    stmt.bind(1, item_id);
    if (!LENDRA_TRY(stmt.step()))
        return std::string();
    return "« " + stmt.text(2) + " » : ";
}

} // namespace

Result<std::string> add(sqlite3* db, const NewLoan& loan, const Clock& clock)
{
    auto signed_loan = LENDRA_TRY(check_request(loan, clock));
    // The write lock comes before the checks that read the database: a second request for the
    // same days waits here and then sees the first loan.
    auto transaction = LENDRA_TRY(Transaction::begin_immediate(db));
    auto borrower = LENDRA_TRY(borrower_text(db, loan));
    auto id = LENDRA_TRY(book(db, loan, loan.item_id, borrower, signed_loan, local_day(clock()), std::string()));
    LENDRA_TRY(transaction.commit());
    return id;
}

Result<std::vector<std::string>> add_kit(sqlite3* db, const NewLoan& loan, const std::vector<std::string>& item_ids,
                                         const Clock& clock)
{
    std::vector<std::string> distinct = item_ids;
    std::sort(distinct.begin(), distinct.end());
    if (item_ids.size() < 2 || item_ids.size() > max_kit_items ||
        std::adjacent_find(distinct.begin(), distinct.end()) != distinct.end())
        return fail(bad_kit);
    auto signed_loan = LENDRA_TRY(check_request(loan, clock));
    auto transaction = LENDRA_TRY(Transaction::begin_immediate(db));
    auto borrower = LENDRA_TRY(borrower_text(db, loan));
    auto group = LENDRA_TRY(new_uuid());
    auto today = local_day(clock());
    std::vector<std::string> ids;
    for (const auto& item_id : item_ids) {
        auto id = book(db, loan, item_id, borrower, signed_loan, today, group);
        if (!id) {
            auto label = LENDRA_TRY(item_label(db, item_id));
            return fail(label.empty() ? std::string(unknown_kit_item) : label + id.error());
        }
        ids.push_back(std::move(*id));
    }
    LENDRA_TRY(transaction.commit());
    return ids;
}

namespace {

// The loans one of the selects above gives, in its order; `id` is bound when the select names one.
Result<std::vector<Loan>> read_loans(sqlite3* db, std::string_view sql, std::string_view id = {})
{
    auto stmt = LENDRA_TRY(Statement::prepare(db, sql));
    if (!id.empty())
        stmt.bind(1, id);
    std::vector<Loan> loans;
    while (LENDRA_TRY(stmt.step())) {
        Loan loan;
        loan.id = stmt.text(0);
        loan.item_id = stmt.text(1);
        loan.student_id = nullable_text(stmt, 3);
        loan.borrower = stmt.text(4);
        loan.start_date = stmt.text(5);
        loan.end_date = stmt.text(6);
        loan.returned_date = nullable_text(stmt, 7);
        loan.cancelled = stmt.integer(8) != 0;
        loan.mail_settings = stmt.text(9);
        loan.rules_snapshot = stmt.text(10);
        loan.signer_name = stmt.text(11);
        loan.signature_json = stmt.text(12);
        loan.signed_at = stmt.text(13);
        loan.anomalies = stmt.text(14);
        loan.item_snapshot = stmt.text(15);
        read_snapshot(loan, stmt.text_view(2));
        loan.extensions = stmt.text(16);
        loan.return_state = stmt.text(17);
        loan.return_notes = stmt.text(18);
        loan.return_missing = stmt.text(19);
        loan.group_id = stmt.text(20);
        loan.return_photos = stmt.text(21);
        loans.push_back(std::move(loan));
    }
    return loans;
}

} // namespace

Result<std::vector<Loan>> list(sqlite3* db)
{
    return read_loans(db, select_loans);
}

Result<std::vector<Loan>> list_summaries(sqlite3* db)
{
    auto loans = LENDRA_TRY(read_loans(db, select_loan_summaries));
    for (Loan& loan : loans)
        std::string().swap(loan.item_snapshot); // read for the item's name only
    return loans;
}

Result<std::vector<Loan>> item_summaries(sqlite3* db, std::string_view item_id)
{
    return read_loans(db, select_item_loan_summaries, item_id);
}

Result<Loan> find(sqlite3* db, std::string_view id)
{
    auto found = LENDRA_TRY(read_loans(db, select_loan, id));
    if (found.empty())
        return fail(unknown_loan);
    return std::move(found.front());
}

Result<void> close(sqlite3* db, std::string_view id, std::string_view day, bool cancel)
{
    LENDRA_TRY(date(day));
    std::string start_date;
    {
        auto stmt = LENDRA_TRY(Statement::prepare(db, select_open_start));
        stmt.bind(1, id);
        auto row = LENDRA_TRY(stmt.step());
        if (!row)
            return fail(not_open);
        start_date = stmt.text(0);
    }
    if (!cancel && day < std::string_view(start_date))
        return fail(return_before_start);
    auto stmt = LENDRA_TRY(Statement::prepare(db, update_closed));
    stmt.bind(1, id).bind(2, std::int64_t{cancel ? 1 : 0});
    if (cancel)
        stmt.bind_null(3);
    else
        stmt.bind(3, day);
    LENDRA_TRY(stmt.run());
    if (sqlite3_changes(db) == 0)
        return fail(not_open);
    return {};
}

Result<void> return_all(sqlite3* db, const std::vector<std::string>& ids, std::string_view day)
{
    auto transaction = LENDRA_TRY(Transaction::begin_immediate(db));
    for (const auto& id : ids)
        LENDRA_TRY(close(db, id, day, false));
    return transaction.commit();
}

Result<void> set_lender(sqlite3* db, std::string_view id, std::string_view name, std::string_view email)
{
    auto teacher = trim(name);
    if (teacher.empty() || count_chars(name) > max_lender_chars)
        return fail(lender_name_needed);
    auto address = trim(email);
    if (!mail::valid_address(address))
        return fail(mail::refused_address(address));
    // Read and written under the write lock: two answers given at once cannot both be taken.
    auto transaction = LENDRA_TRY(Transaction::begin_immediate(db));
    nlohmann::json settings = nlohmann::json::object();
    {
        auto stmt = LENDRA_TRY(Statement::prepare(db, select_mail_settings));
        stmt.bind(1, id);
        if (!LENDRA_TRY(stmt.step()))
            return fail(unknown_loan);
        auto kept = read_json(stmt.text_view(0), mail::max_settings_bytes);
        if (kept.is_object())
            settings = std::move(kept);
    }
    auto known = settings.find("teacher_name");
    if (known != settings.end() && known->is_string() && !trim(known->get_ref<const std::string&>()).empty())
        return fail(lender_known);
    settings["teacher_name"] = std::string(teacher);
    settings["teacher_email"] = std::string(address);
    auto stmt = LENDRA_TRY(Statement::prepare(db, update_mail_settings));
    stmt.bind(1, id).bind(2, settings.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    LENDRA_TRY(stmt.run());
    return transaction.commit();
}

// The read comes first so that an up-to-date file is not write-locked by every open. The probe
// is finished before the write: a write started inside its read snapshot fails at once, without
// waiting, when another connection has written since.
Result<void> fill_missing_snapshots(sqlite3* db)
{
    {
        auto probe = LENDRA_TRY(Statement::prepare(db, missing_snapshot));
        if (!LENDRA_TRY(probe.step()))
            return {};
    }
    return exec(db, fill_snapshots);
}

} // namespace lendra::loans
