/*
 * Reads, corrects, deletes and retires single rows of the students table. update and remove run
 * their checks and their write inside one immediate transaction and commit only after every check
 * has passed; a failing check returns without committing. set_left is a single update whose change
 * count tells whether the student exists.
 */
#include "people/student_edit.h"

#include "people/mail.h"
#include "store/sqlite.h"
#include "store/text.h"

#include <string>

namespace lendra::students {
namespace {

constexpr const char* unknown_student = "Étudiant introuvable.";
constexpr const char* same_identity =
    "Un autre étudiant a déjà ces nom, prénom, option et année : la correction n’est pas enregistrée.";
constexpr const char* has_loans = "Cet étudiant a des prêts : il ne peut pas être supprimé. Marque-le plutôt comme "
                                  "ayant quitté l’école.";

constexpr std::string_view select_student =
    "SELECT id,last_name,first_name,section,year,email,left_school FROM students WHERE id=?1";
constexpr std::string_view select_other_with_key = "SELECT 1 FROM students WHERE identity_key=?1 AND id<>?2";
constexpr std::string_view update_student =
    "UPDATE students SET last_name=?2,first_name=?3,section=?4,year=?5,email=?6,identity_key=?7 WHERE id=?1";
constexpr std::string_view select_has_loans = "SELECT EXISTS(SELECT 1 FROM loans WHERE student_id=?1)";
constexpr std::string_view delete_student = "DELETE FROM students WHERE id=?1";
constexpr std::string_view update_left = "UPDATE students SET left_school=?2 WHERE id=?1";

// True when the query returns a row whose first column is non-zero; EXISTS always yields one row,
// so its value decides. The second parameter is bound only when non-empty.
Result<bool> any_row(sqlite3* db, std::string_view sql, std::string_view first, std::string_view second = {})
{
    auto stmt = LENDRA_TRY(Statement::prepare(db, sql));
    stmt.bind(1, first);
    if (!second.empty())
        stmt.bind(2, second);
    auto row = LENDRA_TRY(stmt.step());
    return row && stmt.integer(0) != 0;
}

} // namespace

Result<Student> find(sqlite3* db, std::string_view id)
{
    auto stmt = LENDRA_TRY(Statement::prepare(db, select_student));
    stmt.bind(1, id);
    if (!LENDRA_TRY(stmt.step()))
        return fail(unknown_student);
    // Columns are taken in select order; left_school is stored as 0 or 1.
    return Student{stmt.text(0), stmt.text(1), stmt.text(2),        stmt.text(3),
                   stmt.text(4), stmt.text(5), stmt.integer(6) != 0};
}

Result<void> update(sqlite3* db, const Student& student)
{
    LENDRA_TRY(validate(student));
    // Only the e-mail is trimmed here; an empty one is allowed and skips the address check.
    auto email = trim(student.email);
    if (!email.empty() && !mail::valid_address(email))
        return fail(mail::refused_address(email));
    Student stored{student.id,
                   normalize(student.last_name),
                   normalize(student.first_name),
                   normalize(student.section),
                   normalize(student.year),
                   std::string(email)};
    // The key is computed from the normalized values that are written, not from the text as sent.
    auto key = identity_key(stored);

    // The key test and the write hold together under the write lock.
    auto transaction = LENDRA_TRY(Transaction::begin_immediate(db));
    // Confirms the student exists under the lock, so an unknown id fails with its own message
    // rather than as an update of no rows.
    LENDRA_TRY(find(db, student.id));
    // The student's own row is excluded by id, so saving unchanged fields does not collide with
    // itself.
    if (LENDRA_TRY(any_row(db, select_other_with_key, key, student.id)))
        return fail(same_identity);
    auto stmt = LENDRA_TRY(Statement::prepare(db, update_student));
    stmt.bind(1, stored.id)
        .bind(2, stored.last_name)
        .bind(3, stored.first_name)
        .bind(4, stored.section)
        .bind(5, stored.year)
        .bind(6, stored.email)
        .bind(7, key);
    LENDRA_TRY(stmt.run());
    return transaction.commit();
}

Result<void> remove(sqlite3* db, std::string_view id)
{
    auto transaction = LENDRA_TRY(Transaction::begin_immediate(db));
    LENDRA_TRY(find(db, id));
    // Any loan row counts, whatever its state.
    if (LENDRA_TRY(any_row(db, select_has_loans, id)))
        return fail(has_loans);
    auto stmt = LENDRA_TRY(Statement::prepare(db, delete_student));
    stmt.bind(1, id);
    LENDRA_TRY(stmt.run());
    return transaction.commit();
}

Result<void> set_left(sqlite3* db, std::string_view id, bool left)
{
    auto stmt = LENDRA_TRY(Statement::prepare(db, update_left));
    stmt.bind(1, id).bind(2, std::int64_t{left ? 1 : 0});
    LENDRA_TRY(stmt.run());
    // Zero changed rows means no student has this id; in SQLite, setting a column to the value it
    // already holds still counts as a change.
    if (sqlite3_changes64(db) == 0)
        return fail(unknown_student);
    return {};
}

} // namespace lendra::students
