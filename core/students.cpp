/*
 * Reads students from XLSX workbooks, stores them and lists them. preview runs one Reader over
 * every sheet. For each sheet, the Reader either finds a header row and reads columns by role, or
 * falls back to the fixed section-export layout, and both paths collect into one shared Preview.
 * import validates the whole list, then inserts each student under a fresh id in one immediate
 * transaction, and the unique identity_key built from norm decides duplicates.
 */
#include "students.h"

#include "sqlite.h"
#include "text.h"
#include "uuid.h"
#include "xlsx.h"

#include <array>
#include <optional>

#include <utf8proc.h>

namespace lendra::students {
namespace {

constexpr std::size_t max_file_bytes = 10'000'000;
// This cap applies to the whole preview across all sheets, and separately to the list that import
// receives.
constexpr std::size_t max_students = 10'000;
constexpr std::size_t max_field_chars = 200;
constexpr std::size_t header_search_rows = 20;
// The unit separator keeps "Ab" then "c" apart from "A" then "bc" in a key.
constexpr char key_separator = '\x1f';
// It is not blank and is short, so validate accepts it.
constexpr const char* year_to_confirm = "À préciser";

constexpr const char* file_too_big = "Fichier limité à 10 Mo.";
constexpr const char* too_many_found = "Import limité à 10 000 étudiants.";
constexpr const char* none_found = "Aucun étudiant reconnu. Colonnes attendues : Nom, Prénom, Option, Année.";
constexpr const char* too_many_sent = "Trop d’étudiants.";
constexpr const char* bad_student =
    "Chaque étudiant doit avoir un nom, prénom, option et année (200 caractères maximum).";

// ON CONFLICT(identity_key) needs a unique constraint on that column. A clash inserts nothing and
// leaves sqlite3_changes64 at zero, which import counts as a duplicate.
constexpr std::string_view insert_student =
    "INSERT INTO students (id,last_name,first_name,section,year,identity_key,email) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(identity_key) DO NOTHING";
constexpr std::string_view select_students =
    "SELECT id,last_name,first_name,section,year,email FROM students ORDER BY last_name,first_name";

// Header texts, as normalised, that name each column.
enum Role { last_name, first_name, section, year, email, role_count };
// Compared with norm output, so "Année" and "ANNEE" both match "annee". Rows shorter than four are
// padded with empty views, which header_role skips.
constexpr std::array<std::array<std::string_view, 4>, role_count> header_names{{
    {"last_name", "nom"},
    {"first_name", "prenom"},
    {"section", "option"},
    {"year", "niveau", "annee"},
    {"mail", "email", "e-mail", "courriel"},
}};

using Columns = std::array<std::optional<std::size_t>, role_count>;

// Code points of the text; a byte that starts no well-formed sequence stands for U+FFFD.
template <typename Each> void for_each_code_point(std::string_view text, Each each)
{
    for (std::size_t at = 0; at < text.size();) {
        utf8proc_int32_t code_point = -1;
        auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                       static_cast<utf8proc_ssize_t>(text.size() - at), &code_point);
        if (length <= 0) {
            code_point = 0xFFFD;
            length = 1;
        }
        at += static_cast<std::size_t>(length);
        each(code_point);
    }
}

void append_code_point(std::string& out, utf8proc_int32_t code_point)
{
    utf8proc_uint8_t bytes[4];
    auto length = utf8proc_encode_char(code_point, bytes);
    out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

// One definition of white space for trimming and folding: the one of text.h.
bool is_space(utf8proc_int32_t code_point)
{
    // Encodes the single code point and asks is_blank, so norm treats exactly the White_Space set
    // of text.h as space.
    std::string encoded;
    append_code_point(encoded, code_point);
    return is_blank(encoded);
}

std::string upper(std::string_view text)
{
    std::string out;
    for_each_code_point(text, [&out](utf8proc_int32_t c) { append_code_point(out, utf8proc_toupper(c)); });
    return out;
}

std::optional<Role> header_role(std::string_view normalised, bool with_email)
{
    // With with_email false, the loop stops before email, so the e-mail names never match in the
    // first pass.
    for (int role = 0; role < (with_email ? role_count : email); ++role)
        for (auto name : header_names[role])
            if (!name.empty() && name == normalised)
                return static_cast<Role>(role);
    return std::nullopt;
}

// Trimmed, as every cell is read.
std::string cell(const xlsx::Sheet& sheet, std::size_t row, std::optional<std::size_t> column)
{
    return column ? std::string(trim(sheet.cell(row, *column))) : std::string();
}

// The columns of the four required roles, leftmost first, and of the e-mail when they are all there.
std::optional<Columns> header_columns(const xlsx::Sheet& sheet, std::size_t row)
{
    Columns columns;
    std::vector<std::string> names;
    // In the first pass, each required role takes the leftmost column whose header matches, and
    // later matches are ignored.
    for (std::size_t column = 0; column < sheet.width(); ++column) {
        names.push_back(norm(sheet.cell(row, column)));
        auto role = header_role(names.back(), false);
        if (role && !columns[*role])
            columns[*role] = column;
    }
    // If any required role is missing, this row is not the header.
    for (int role = 0; role < email; ++role)
        if (!columns[role])
            return std::nullopt;
    // The e-mail is looked for only once all four are found, reusing the normalised names, and the
    // leftmost match wins. Example: Nom, Prénom, Option, Année, Courriel give columns 0 to 3 and
    // e-mail 4.
    for (std::size_t column = 0; column < names.size() && !columns[email]; ++column)
        if (header_role(names[column], true) == email)
            columns[email] = column;
    return columns;
}

class Reader
{
  public:
    explicit Reader(Preview& out) : out_(out) {}

    Result<void> read(const xlsx::Sheet& sheet)
    {
        // Only the first 20 rows are tried, and rows above the header are skipped without counting
        // as ignored.
        for (std::size_t row = 0; row < std::min(sheet.height(), header_search_rows); ++row)
            if (auto columns = header_columns(sheet, row))
                return read_rows(sheet, row + 1, *columns);
        // Without a header row, the whole sheet, row 0 included, is read as a section export.
        return read_section_export(sheet);
    }

  private:
    Result<void> read_rows(const xlsx::Sheet& sheet, std::size_t first, const Columns& columns)
    {
        for (std::size_t row = first; row < sheet.height(); ++row) {
            Student student{"",
                            cell(sheet, row, columns[last_name]),
                            cell(sheet, row, columns[first_name]),
                            cell(sheet, row, columns[section]),
                            cell(sheet, row, columns[year]),
                            cell(sheet, row, columns[email])};
            LENDRA_TRY(append_valid(std::move(student)));
        }
        return {};
    }

    // Each row: "Option : Année" in column A, last name in B, first name in C, e-mail in K.
    Result<void> read_section_export(const xlsx::Sheet& sheet)
    {
        // Column letters as zero-based indices: A=0, B=1, C=2, K=10.
        constexpr std::size_t a = 0, b = 1, c = 2, k = 10;
        for (std::size_t row = 0; row < sheet.height(); ++row) {
            auto last = cell(sheet, row, b);
            auto first = cell(sheet, row, c);
            if (sheet.width() < 3 || last.empty() || first.empty()) {
                ++out_.ignored;
                continue;
            }
            auto option = cell(sheet, row, a);
            auto email_text = cell(sheet, row, k);
            // Splits at the first colon: "Informatique : 2e année" gives option "Informatique" and
            // year "2e année", both trimmed.
            if (auto colon = option.find(':'); colon != std::string::npos) {
                auto level = std::string(trim(std::string_view(option).substr(colon + 1)));
                option = std::string(trim(std::string_view(option).substr(0, colon)));
                LENDRA_TRY(append_valid(Student{"", last, first, option, level, email_text}));
            } else if (upper(option).find("MASTER") != std::string::npos) {
                // The export gives no year for these programmes: kept for the user to complete,
                // checked again at import.
                out_.students.push_back(Student{"", last, first, option, year_to_confirm, email_text});
                // Counted here rather than as ignored; the student was pushed directly, not
                // through append_valid.
                ++out_.uncertain_years;
            } else {
                ++out_.ignored;
            }
        }
        return {};
    }

    Result<void> append_valid(Student student)
    {
        // An invalid row is counted, not treated as an error, and the preview goes on.
        if (!validate(student)) {
            ++out_.ignored;
            return {};
        }
        // Fails the whole preview once 10 000 valid students are held and another arrives.
        if (out_.students.size() >= max_students)
            return fail(too_many_found);
        out_.students.push_back(std::move(student));
        return {};
    }

    Preview& out_;
};

} // namespace

std::string norm(std::string_view text)
{
    std::string out;
    // Set by a space only after some output, so leading space is dropped. A space is emitted only
    // before the next kept character, so trailing space is dropped too, and a run of spaces
    // becomes one.
    bool space_pending = false;
    for_each_code_point(text, [&](utf8proc_int32_t code_point) {
        // Canonical decompositions are at most four code points long.
        std::array<utf8proc_int32_t, 8> parts;
        int last_boundclass = 0;
        // UTF8PROC_STRIPMARK drops combining marks after decomposition, so "é" gives "e".
        auto count = utf8proc_decompose_char(code_point, parts.data(), parts.size(),
                                             static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_STRIPMARK),
                                             &last_boundclass);
        // On an error, or a count larger than the buffer, the code point is kept whole.
        if (count < 0 || static_cast<std::size_t>(count) > parts.size()) {
            parts[0] = code_point;
            count = 1;
        }
        for (utf8proc_ssize_t i = 0; i < count; ++i) {
            if (is_space(parts[i])) {
                space_pending = !out.empty();
                continue;
            }
            if (space_pending)
                out += ' ';
            space_pending = false;
            append_code_point(out, utf8proc_tolower(parts[i]));
        }
    });
    return out;
}

std::string identity_key(const Student& student)
{
    // Example: a last name " Abc " and one "ABC" both contribute "abc", so the two students
    // collide.
    return norm(student.last_name) + key_separator + norm(student.first_name) + key_separator + norm(student.section) +
           key_separator + norm(student.year);
}

Result<void> validate(const Student& student)
{
    // count_chars counts code points, so 200 accented letters pass although they take 400 bytes.
    for (const auto* field : {&student.last_name, &student.first_name, &student.section, &student.year})
        if (is_blank(*field) || count_chars(*field) > max_field_chars)
            return fail(bad_student);
    return {};
}

Result<Preview> preview(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() > max_file_bytes)
        return fail(file_too_big);
    auto workbook = xlsx::Workbook::open(bytes);
    if (!workbook)
        return std::move(workbook).take_error();
    Preview out;
    Reader reader(out);
    // Sheets in workbook order share one Reader and so one Preview, and an unreadable sheet fails
    // the whole preview.
    for (std::size_t index = 0; index < workbook->sheets().size(); ++index) {
        auto sheet = workbook->read_sheet(index);
        if (!sheet)
            return std::move(sheet).take_error();
        LENDRA_TRY(reader.read(*sheet));
    }
    if (out.students.empty())
        return fail(none_found);
    return out;
}

Result<ImportResult> import(sqlite3* db, const std::vector<Student>& students)
{
    if (students.size() > max_students)
        return fail(too_many_sent);
    // Every student is validated before the transaction opens, so one bad entry writes nothing.
    for (const auto& student : students)
        LENDRA_TRY(validate(student));

    // Immediate, so the write lock is taken before the first insert.
    auto transaction = Transaction::begin_immediate(db);
    if (!transaction)
        return std::move(transaction).take_error();
    auto stmt = Statement::prepare(db, insert_student);
    if (!stmt)
        return std::move(stmt).take_error();
    ImportResult result;
    for (const auto& student : students) {
        auto id = new_uuid();
        if (!id)
            return std::move(id).take_error();
        // The fields are trimmed again, and the key below is built from these stored, trimmed
        // values.
        Student stored{*id,
                       std::string(trim(student.last_name)),
                       std::string(trim(student.first_name)),
                       std::string(trim(student.section)),
                       std::string(trim(student.year)),
                       std::string(trim(student.email))};
        LENDRA_TRY(stmt->reset());
        stmt->bind(1, stored.id)
            .bind(2, stored.last_name)
            .bind(3, stored.first_name)
            .bind(4, stored.section)
            .bind(5, stored.year)
            .bind(6, identity_key(stored))
            .bind(7, stored.email);
        LENDRA_TRY(stmt->run());
        // This catches repeats within one import too, because the earlier insert is already in the
        // table within this transaction.
        if (sqlite3_changes64(db) > 0)
            ++result.inserted;
        else
            ++result.duplicates;
    }
    LENDRA_TRY(transaction->commit());
    return result;
}

Result<std::vector<Student>> list(sqlite3* db)
{
    auto stmt = Statement::prepare(db, select_students);
    if (!stmt)
        return std::move(stmt).take_error();
    std::vector<Student> students;
    // step gives true for a row and false at the end, which returns the list; an error returns at
    // once.
    for (;;) {
        auto row = stmt->step();
        if (!row)
            return std::move(row).take_error();
        if (!*row)
            return students;
        students.push_back(
            Student{stmt->text(0), stmt->text(1), stmt->text(2), stmt->text(3), stmt->text(4), stmt->text(5)});
    }
}

} // namespace lendra::students
