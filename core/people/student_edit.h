#pragma once

#include "store/result.h"
#include "people/students.h"

#include <string_view>

#include <sqlite3.h>

// Looking at one student and correcting, removing or retiring them after an import. A student's
// loans keep the borrower text written when they were made: a correction changes the student,
// never a loan.
namespace lendra::students {

// One student, or "Étudiant introuvable.".
Result<Student> find(sqlite3* db, std::string_view id);

// Replaces the names, option, year and e-mail of the student `student.id`, with the rules of the
// import: the four fields as `validate` wants them, an e-mail empty or an address by the program's
// rule, stored trimmed. Refused when another student has the same identity key, since the import
// tells students apart by it.
Result<void> update(sqlite3* db, const Student& student);

// Deletes a student who never borrowed. A student with loans, even cancelled ones, is kept: the
// loans name them; they can be marked as having left instead.
Result<void> remove(sqlite3* db, std::string_view id);

// Marks a student as having left the school, or back. Their loans stay as they are.
Result<void> set_left(sqlite3* db, std::string_view id, bool left);

} // namespace lendra::students
