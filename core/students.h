#pragma once

#include "result.h"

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
};

// The students recognised in a workbook, sheet by sheet in workbook order, row by row.
struct Preview
{
    std::vector<Student> students;
    std::int64_t ignored = 0;         // rows examined and not recognised
    std::int64_t uncertain_years = 0; // students whose year reads "À préciser"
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
// first 20 rows of a sheet, or the school's section export. Writes nothing.
Result<Preview> preview(std::span<const std::uint8_t> bytes);

// Stores the students in one transaction, whole or not at all, skipping known identity keys.
// Received ids are ignored: every stored student gets a new one.
Result<ImportResult> import(sqlite3* db, const std::vector<Student>& students);

// Every student, by last name then first name, compared byte by byte.
Result<std::vector<Student>> list(sqlite3* db);

} // namespace lendra::students
