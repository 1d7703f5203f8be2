#include "people/students.h"

#include "people/mail.h"
#include "people/row_notes.h"
#include "store/sqlite.h"
#include "store/text.h"
#include "store/uuid.h"
#include "readers/xlsx.h"
#include "people/student_fields.h"

#include <array>
#include <optional>

#include <utf8proc.h>

namespace lendra::students {
namespace {

constexpr std::size_t max_file_bytes = 10'000'000;
constexpr std::size_t max_students = 10'000;
constexpr std::size_t max_field_chars = 200;
// No deliverable address is longer: SMTP carries a path of at most 256 octets, angle brackets
// included (RFC 5321, 4.5.3.1.3).
constexpr std::size_t max_email_chars = 254;
// The longest header text is ten letters; room for accents written as separate marks and for
// spacing, while a long cell is not normalised at all.
constexpr std::size_t max_header_bytes = 40;
constexpr std::size_t header_search_rows = 20;
constexpr char key_separator = '\x1f';
constexpr const char* year_to_confirm = "À préciser";

constexpr const char* file_too_big = "Fichier limité à 10 Mo.";
constexpr const char* too_many_found = "Import limité à 10 000 étudiants.";
constexpr const char* none_found = "Aucun étudiant reconnu. Colonnes attendues : Nom, Prénom, Option, Année.";
constexpr const char* too_many_sent = "Trop d’étudiants.";

constexpr std::string_view insert_student =
    "INSERT INTO students (id,last_name,first_name,section,year,identity_key,email) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(identity_key) DO NOTHING";
std::string make_select_students()
{
    std::string columns;
    for (const auto& field : student_fields)
        columns += (columns.empty() ? "" : ",") + std::string(field.key);
    return "SELECT " + columns + " FROM students ORDER BY last_name,first_name";
}
const std::string select_students = make_select_students();

// Header texts, as normalised, that name each column.
enum Role { last_name, first_name, section, year, email, role_count };
constexpr std::array<std::array<std::string_view, 4>, role_count> header_names{{
    {"last_name", "nom"},
    {"first_name", "prenom"},
    {"section", "option"},
    {"year", "niveau", "annee"},
    {"mail", "email", "e-mail", "courriel"},
}};

using Columns = std::array<std::optional<std::size_t>, role_count>;

// The required fields as a sentence names them, in each layout.
constexpr std::array<const char*, email> header_field_names{"le nom", "le prénom", "l’option", "l’année"};
constexpr const char* export_last_name = "le nom (colonne B)";
constexpr const char* export_first_name = "le prénom (colonne C)";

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
    if (code_point < 0x80)
        return code_point == ' ' || (code_point >= 0x09 && code_point <= 0x0D);
    utf8proc_uint8_t bytes[4];
    auto length = utf8proc_encode_char(code_point, bytes);
    return is_blank(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
}

// Whether a text has more than `limit` characters, without counting those of a text too short
// or too long in bytes for the count to matter.
bool longer_than(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return false;
    if (text.size() > 4 * limit)
        return true;
    return count_chars(text) > limit;
}

std::string upper(std::string_view text)
{
    std::string out;
    for_each_code_point(text, [&out](utf8proc_int32_t c) { append_code_point(out, utf8proc_toupper(c)); });
    return out;
}

std::optional<Role> header_role(std::string_view normalised)
{
    for (int role = 0; role < role_count; ++role)
        for (auto name : header_names[role])
            if (!name.empty() && name == normalised)
                return static_cast<Role>(role);
    return std::nullopt;
}

// A cell's trimmed text, and how long it is against the limits of the fields.
struct Field
{
    enum Length : std::uint8_t { fits, too_long_for_name, too_long_for_email };
    std::string_view text;
    Length length = fits;
    bool cut = false; // the reader kept only the beginning of the cell

    bool name_fits() const { return length == fits; }
    bool email_fits() const { return length != too_long_for_email; }
};

// What a cell of column A of the section export holds: an option and a year that both fit, a
// colon without them, a master's programme that fits, or nothing of use.
enum class Group : std::uint8_t { unknown, option_and_year, refused, master, other };

// The option and the year of "Option : Année", split at the first colon.
std::pair<std::string_view, std::string_view> option_and_year(std::string_view text)
{
    auto colon = text.find(':');
    return {trim(text.substr(0, colon)), trim(text.substr(colon + 1))};
}

// Cells as the layouts read them. A shared string can be referenced from every row of every
// sheet: what is learnt of one (its trimmed text, its length, whether it names a header role,
// what it holds as column A) is kept by its index, so each costs its examination once however
// often it is met. Texts of their own are examined where they are met, once or twice.
class Cells
{
  public:
    Field field(const xlsx::Sheet& sheet, std::size_t row, std::size_t column)
    {
        auto cell = sheet.text(row, column);
        if (cell.shared == xlsx::Sheet::not_shared)
            return examine(cell);
        auto& known = known_at(cell.shared);
        if (!(known.flags & Known::examined)) {
            auto field = examine(cell);
            known.begin = static_cast<std::uint16_t>(field.text.data() - cell.text.data());
            known.size = static_cast<std::uint16_t>(field.text.size());
            known.length = field.length;
            known.flags |= Known::examined | (field.cut ? Known::cut : 0);
        }
        return Field{cell.text.substr(known.begin, known.size), static_cast<Field::Length>(known.length),
                     (known.flags & Known::cut) != 0};
    }

    std::optional<Role> role(const xlsx::Sheet& sheet, std::size_t row, std::size_t column)
    {
        auto cell = sheet.text(row, column);
        if (cell.shared == xlsx::Sheet::not_shared)
            return examine_role(field(sheet, row, column));
        auto& known = known_at(cell.shared);
        if (!(known.flags & Known::role_known)) {
            auto role = examine_role(field(sheet, row, column));
            known_at(cell.shared).role = role ? static_cast<std::int8_t>(*role) : -1;
            known_at(cell.shared).flags |= Known::role_known;
        }
        auto role = known_at(cell.shared).role;
        return role < 0 ? std::nullopt : std::optional<Role>(static_cast<Role>(role));
    }

    // Only a text that holds no colon is looked at for MASTER, as the layout asks.
    Group group(const xlsx::Sheet& sheet, std::size_t row, std::size_t column)
    {
        auto cell = sheet.text(row, column);
        if (cell.shared == xlsx::Sheet::not_shared)
            return examine_group(field(sheet, row, column));
        if (known_at(cell.shared).group == Group::unknown)
            known_at(cell.shared).group = examine_group(field(sheet, row, column));
        return known_at(cell.shared).group;
    }

  private:
    struct Known
    {
        enum Flag : std::uint8_t { examined = 1, cut = 2, role_known = 4 };
        std::uint16_t begin = 0; // the trimmed text within the shared string, which is at most
        std::uint16_t size = 0;  // xlsx::max_text_bytes long
        std::uint8_t length = Field::fits;
        std::uint8_t flags = 0;
        std::int8_t role = -1;
        Group group = Group::unknown;
    };
    static_assert(xlsx::max_text_bytes <= UINT16_MAX);

    Known& known_at(std::uint32_t index)
    {
        if (index >= known_.size())
            known_.resize(index + 1);
        return known_[index];
    }

    static Field examine(const xlsx::Sheet::Text& cell)
    {
        Field field{trim(cell.text), Field::fits, cell.overlong};
        if (cell.overlong || longer_than(field.text, max_email_chars))
            field.length = Field::too_long_for_email;
        else if (longer_than(field.text, max_field_chars))
            field.length = Field::too_long_for_name;
        return field;
    }

    static std::optional<Role> examine_role(const Field& field)
    {
        if (field.text.empty() || field.text.size() > max_header_bytes)
            return std::nullopt;
        return header_role(norm(field.text));
    }

    static Group examine_group(const Field& field)
    {
        if (field.text.find(':') != std::string_view::npos) {
            // The end of a cut text is unknown, and so is the year.
            if (field.cut)
                return Group::refused;
            auto [option, year] = option_and_year(field.text);
            bool fit = !option.empty() && !year.empty() && !longer_than(option, max_field_chars) &&
                       !longer_than(year, max_field_chars);
            return fit ? Group::option_and_year : Group::refused;
        }
        if (field.name_fits() && upper(field.text).find("MASTER") != std::string::npos)
            return Group::master;
        return Group::other;
    }

    std::vector<Known> known_;
};

class Reader
{
  public:
    explicit Reader(Preview& out) : out_(out) {}

    Result<void> read(const xlsx::Sheet& sheet, std::string_view name)
    {
        sheet_name_ = name;
        first_row_ = sheet.first_row();
        for (std::size_t row = 0; row < std::min(sheet.height(), header_search_rows); ++row)
            if (auto columns = header_columns(sheet, row))
                return read_rows(sheet, row + 1, *columns);
        return read_section_export(sheet);
    }

  private:
    // The columns of the four required roles, leftmost first, and of the e-mail when they are all there.
    std::optional<Columns> header_columns(const xlsx::Sheet& sheet, std::size_t row)
    {
        Columns columns;
        for (std::size_t column = 0; column < sheet.width(); ++column)
            if (auto role = cells_.role(sheet, row, column); role && !columns[*role])
                columns[*role] = column;
        for (int role = 0; role < email; ++role)
            if (!columns[role])
                return std::nullopt;
        return columns;
    }

    Field field(const xlsx::Sheet& sheet, std::size_t row, std::optional<std::size_t> column)
    {
        return column ? cells_.field(sheet, row, *column) : Field{};
    }

    Result<void> read_rows(const xlsx::Sheet& sheet, std::size_t first, const Columns& columns)
    {
        for (std::size_t row = first; row < sheet.height(); ++row) {
            std::array<Field, role_count> fields;
            for (int role = 0; role < role_count; ++role)
                fields[role] = field(sheet, row, columns[role]);
            std::vector<const char*> missing, too_long;
            for (int role = 0; role < email; ++role) {
                if (fields[role].text.empty())
                    missing.push_back(header_field_names[role]);
                else if (!fields[role].name_fits())
                    too_long.push_back(header_field_names[role]);
            }
            if (!missing.empty() || !too_long.empty()) {
                ignore(row, [&] {
                    if (missing.size() == static_cast<std::size_t>(email) && fields[email].text.empty())
                        return std::string("Ligne vide.");
                    return missing_or_too_long(missing, too_long);
                });
                continue;
            }
            LENDRA_TRY(append(Student{"", std::string(fields[last_name].text), std::string(fields[first_name].text),
                                      std::string(fields[section].text), std::string(fields[year].text),
                                      email_of(fields[email], row)}));
        }
        return {};
    }

    // Each row: "Option : Année" in column A, last name in B, first name in C, e-mail in K.
    Result<void> read_section_export(const xlsx::Sheet& sheet)
    {
        constexpr std::size_t a = 0, b = 1, c = 2, k = 10;
        for (std::size_t row = 0; row < sheet.height(); ++row) {
            auto last = cells_.field(sheet, row, b);
            auto first = cells_.field(sheet, row, c);
            auto option = cells_.field(sheet, row, a);
            // A sheet narrower than three columns has every B or C empty.
            if (last.text.empty() || first.text.empty()) {
                ignore(row, [&] {
                    if (last.text.empty() && first.text.empty() && option.text.empty())
                        return std::string("Ligne vide.");
                    std::vector<const char*> missing;
                    if (last.text.empty())
                        missing.push_back(export_last_name);
                    if (first.text.empty())
                        missing.push_back(export_first_name);
                    return missing_or_too_long(missing, {});
                });
                continue;
            }
            // Beyond this every field of the row must fit, whichever way A reads: a row the
            // import would refuse is no student of the preview.
            if (!last.name_fits() || !first.name_fits()) {
                ignore(row, [&] {
                    std::vector<const char*> too_long;
                    if (!last.name_fits())
                        too_long.push_back(export_last_name);
                    if (!first.name_fits())
                        too_long.push_back(export_first_name);
                    return missing_or_too_long({}, too_long);
                });
                continue;
            }
            switch (cells_.group(sheet, row, a)) {
            case Group::option_and_year: {
                auto [name, level] = option_and_year(option.text);
                LENDRA_TRY(append(Student{"", std::string(last.text), std::string(first.text), std::string(name),
                                          std::string(level), email_of(cells_.field(sheet, row, k), row)}));
                break;
            }
            case Group::master:
                // The export gives no year for these programmes: kept for the user to complete.
                LENDRA_TRY(append(Student{"", std::string(last.text), std::string(first.text), std::string(option.text),
                                          year_to_confirm, email_of(cells_.field(sheet, row, k), row)}));
                ++out_.uncertain_years;
                break;
            case Group::refused:
                ignore(row, [] {
                    return std::string("La colonne A doit donner l’option et l’année de part et d’autre de « : », "
                                       "chacune de 1 à 200 caractères.");
                });
                break;
            default:
                ignore(row, [] { return std::string("La colonne A ne donne ni « Option : Année » ni un master."); });
                break;
            }
        }
        return {};
    }

    std::int64_t row_number(std::size_t row) const { return static_cast<std::int64_t>(first_row_) + row; }

    // Counts an ignored row; the reason is written only for the rows the preview describes.
    template <typename Reason> void ignore(std::size_t row, Reason reason)
    {
        ++out_.ignored;
        if (out_.ignored_rows.size() < max_row_notes)
            out_.ignored_rows.push_back(IgnoredRow{std::string(sheet_name_), row_number(row), reason()});
    }

    // An e-mail cell that holds no address by the program's one rule (too long, a name, a note) is
    // left out rather than the student, and named with its row: the import would refuse it.
    std::string email_of(const Field& field, std::size_t row)
    {
        if (field.text.empty())
            return {};
        if (field.email_fits() && mail::valid_address(field.text))
            return std::string(field.text);
        ++out_.bad_emails;
        if (out_.bad_email_rows.size() < max_row_notes)
            out_.bad_email_rows.push_back(
                BadEmail{std::string(sheet_name_), row_number(row), shown_start(field.text, 100)});
        return {};
    }

    // Every student counts against the limit, whatever the layout that found it.
    Result<void> append(Student student)
    {
        if (out_.students.size() >= max_students)
            return fail(too_many_found);
        out_.students.push_back(std::move(student));
        return {};
    }

    Preview& out_;
    Cells cells_;
    std::string_view sheet_name_;
    std::uint32_t first_row_ = 0;
};

} // namespace

std::string norm(std::string_view text)
{
    std::string out;
    bool space_pending = false;
    for_each_code_point(text, [&](utf8proc_int32_t code_point) {
        // Canonical decompositions are at most four code points long.
        std::array<utf8proc_int32_t, 8> parts;
        int last_boundclass = 0;
        auto count = utf8proc_decompose_char(code_point, parts.data(), parts.size(),
                                             static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_STRIPMARK),
                                             &last_boundclass);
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
    return norm(student.last_name) + key_separator + norm(student.first_name) + key_separator + norm(student.section) +
           key_separator + norm(student.year);
}

Result<void> validate(const Student& student)
{
    for (const auto& field : student_fields) {
        if (!field.text || !field.refused)
            continue;
        const std::string& text = student.*field.text;
        if ((field.not_blank && is_blank(text)) || longer_than(text, field.max_chars))
            return fail(field.refused);
    }
    return {};
}

Result<Preview> preview(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() > max_file_bytes)
        return fail(file_too_big);
    auto workbook = LENDRA_TRY(xlsx::Workbook::open(bytes));
    Preview out;
    // Shared strings are examined once per workbook, and referenced from any of its sheets.
    Reader reader(out);
    for (std::size_t index = 0; index < workbook.sheets().size(); ++index) {
        auto sheet = LENDRA_TRY(workbook.read_sheet(index));
        LENDRA_TRY(reader.read(sheet, workbook.sheets()[index].name));
    }
    if (out.students.empty())
        return fail(none_found);
    return out;
}

Result<ImportResult> import(sqlite3* db, const std::vector<Student>& students)
{
    if (students.size() > max_students)
        return fail(too_many_sent);
    for (const auto& student : students) {
        LENDRA_TRY(validate(student));
        // An address goes into mail links and mail programs' command lines later: one that could reach
        // into another field there is refused here, by name, before anything is written.
        auto email = trim(student.email);
        if (!email.empty() && !mail::valid_address(email))
            return fail(mail::refused_address(email));
    }

    auto transaction = LENDRA_TRY(Transaction::begin_immediate(db));
    auto stmt = LENDRA_TRY(Statement::prepare(db, insert_student));
    ImportResult result;
    for (const auto& student : students) {
        auto id = LENDRA_TRY(new_uuid());
        Student stored{id,
                       normalize(student.last_name),
                       normalize(student.first_name),
                       normalize(student.section),
                       normalize(student.year),
                       normalize(student.email)};
        LENDRA_TRY(stmt.reset());
        stmt.bind(1, stored.id)
            .bind(2, stored.last_name)
            .bind(3, stored.first_name)
            .bind(4, stored.section)
            .bind(5, stored.year)
            .bind(6, identity_key(stored))
            .bind(7, stored.email);
        LENDRA_TRY(stmt.run());
        if (sqlite3_changes64(db) > 0)
            ++result.inserted;
        else
            ++result.duplicates;
    }
    LENDRA_TRY(transaction.commit());
    return result;
}

Result<std::vector<Student>> list(sqlite3* db)
{
    auto stmt = LENDRA_TRY(Statement::prepare(db, select_students));
    std::vector<Student> students;
    while (LENDRA_TRY(stmt.step())) {
        Student& student = students.emplace_back();
        int column = 0;
        for (const auto& field : student_fields) {
            if (field.text)
                student.*field.text = stmt.text(column);
            else
                student.*field.flag = stmt.integer(column) != 0;
            ++column;
        }
    }
    return students;
}

} // namespace lendra::students
