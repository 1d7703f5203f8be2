#pragma once

#include "store/result.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

namespace lendra::students {

// One student; fields in the order of its JSON form.
struct Student
{
    std::string id; // empty in a preview
    std::string last_name;
    std::string first_name;
    std::string section;
    std::string year;
    std::string email;
    bool left_school = false; // kept for their loans, no longer offered as a borrower
};

// A row of a workbook that gave no student: where it is and why, in a French sentence.
struct IgnoredRow
{
    std::string sheet;
    std::int64_t row = 0; // as spreadsheet programs number it, from 1
    std::string reason;
};

// A student whose e-mail cell holds no address: the student is kept without it.
struct BadEmail
{
    std::string sheet;
    std::int64_t row = 0;
    std::string email; // as written, its first 100 characters followed by "…" when longer
};

// How many rows a preview describes one by one; the counts go on past it.
constexpr std::size_t max_row_notes = 1000;

// The students recognised in a workbook, sheet by sheet in workbook order, row by row.
struct Preview
{
    std::vector<Student> students;
    std::int64_t ignored = 0;             // rows examined and not recognised
    std::int64_t uncertain_years = 0;     // students whose year reads "À préciser"
    std::vector<IgnoredRow> ignored_rows; // the first max_row_notes of the ignored rows, in order
    std::int64_t bad_emails = 0;          // e-mails left out because they are no address
    std::vector<BadEmail> bad_email_rows; // the first max_row_notes of them
};

struct ImportResult
{
    std::int64_t inserted = 0;
    std::int64_t duplicates = 0; // already stored, or met earlier in the same import
};

// Canonical decomposition without combining marks, white space runs folded to one space and
// trimmed, lower case: "  Prénom " and "PRENOM" both give "prenom".
std::string norm(std::string_view text);

// The four normalised fields joined by U+001F; letter case, accents and spacing do not count,
// and neither does the e-mail.
std::string identity_key(const Student& student);

// Refuses a blank last name, first name, option or year, or one longer than 200 characters, and
// an e-mail longer than 254 characters, which no mail server would carry.
Result<void> validate(const Student& student);

// Reads the students of an XLSX workbook, in either of its two layouts: a header row among the
// first 20 rows of a sheet, or the school's section export. Says which rows it ignored and why,
// and leaves out, naming their rows, e-mails that the program's address rule refuses. Writes nothing.
Result<Preview> preview(std::span<const std::uint8_t> bytes);

// Stores the students in one transaction, whole or not at all, skipping known identity keys.
// Received ids are ignored: every stored student gets a new one.
Result<ImportResult> import(sqlite3* db, const std::vector<Student>& students);

// Every student, by last name then first name, compared byte by byte, those who left included.
Result<std::vector<Student>> list(sqlite3* db);

} // namespace lendra::students
