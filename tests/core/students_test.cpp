/*
 * Tests for the students module: text normalisation and checks (norm, identity_key, validate),
 * preview of XLSX workbook bytes, and import into a database opened on a file. A preview turns
 * workbook bytes into students plus counts and notes for ignored rows and left-out e-mails. Import
 * writes a list in one go and skips students whose identity key is already stored. The Students
 * fixture opens a fresh database file per test, and RawDb reopens the same file to check stored
 * rows directly.
 */
#include "people/students.h"

#include "address_cases.h"
#include "people/mail.h"
#include "store/text.h"

#include "store/database.h"

#include "raw_db.h"
#include "temp_dir.h"
#include "workbooks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using lendra::students::ImportResult;
using lendra::students::Preview;
using lendra::students::Student;
using lendra::testing::bytes_of;
using lendra::testing::RawDb;
using lendra::testing::TempDir;
using lendra::testing::workbook_bytes;
namespace students = lendra::students;

namespace {

// The expected messages, compared byte for byte with what the module returns, so a change of
// wording there must be repeated here.
const std::string file_too_big = "Fichier limité à 10 Mo.";
const std::string unreadable = "Fichier XLSX illisible.";
const std::string too_large = "Feuille trop volumineuse.";
const std::string too_many_found = "Import limité à 10 000 étudiants.";
const std::string none_found = "Aucun étudiant reconnu. Colonnes attendues : Nom, Prénom, Option, Année.";
// The apostrophe is the typographic one, U+2019; a plain ASCII quote would not match.
const std::string too_many_sent = "Trop d\u2019étudiants.";
const std::string bad_student = "Chaque étudiant doit avoir un nom, prénom, option et année (200 caractères maximum).";
const std::string bad_email = "Chaque adresse e-mail est limitée à 254 caractères.";

// Builds inputs at and just past the length limits; repeat("é", 200) is 400 bytes but 200
// characters.
std::string repeat(const std::string& piece, std::size_t times)
{
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

// "last|first|section|year|email" for each student, so a whole preview compares at once.
std::vector<std::string> lines(const std::vector<Student>& list)
{
    std::vector<std::string> out;
    for (const auto& s : list)
        out.push_back(s.last_name + "|" + s.first_name + "|" + s.section + "|" + s.year + "|" + s.email);
    return out;
}

// Folds success and failure into one string so a case table can hold either; a preview of 10000
// students gives "preview of 10000", a failure gives its message.
std::string outcome(const lendra::Result<Preview>& preview)
{
    return preview.ok() ? "preview of " + std::to_string(preview->students.size()) : preview.error();
}

// Students that differ only in last name ("Nom0tag", "Nom1tag", …), so each has its own identity
// key and none counts as a duplicate; the tag keeps one test's rows apart from another's and lets
// SQL find them with LIKE.
std::vector<Student> numbered(std::size_t count, const std::string& tag = "")
{
    std::vector<Student> list;
    for (std::size_t i = 0; i < count; ++i)
        list.push_back(Student{"", "Nom" + std::to_string(i) + tag, "Prénom", "Vidéo", "1", ""});
    return list;
}

// Members initialise in declaration order: the temporary directory, then the file path inside it,
// then a connection on that path; moving db above path would open an empty path.
class Students : public ::testing::Test
{
  protected:
    TempDir dir;
    std::string path = dir.file("lendra.sqlite3");
    lendra::Connection db = open_db();

    // EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions returning
    // void.
    lendra::Connection open_db()
    {
        auto opened = lendra::open(path);
        EXPECT_TRUE(opened.ok()) << opened.error();
        return std::move(opened).value();
    }

    // On failure the counts come back as -1, so the caller's checks on inserted or duplicates also
    // fail visibly.
    ImportResult import_ok(const std::vector<Student>& list)
    {
        auto result = students::import(db.get(), list);
        EXPECT_TRUE(result.ok()) << result.error();
        return result.ok() ? *result : ImportResult{-1, -1};
    }
};

} // namespace

// Lower-cased, accents dropped after decomposition, runs of any white space (tab, no-break, em
// space, newline) made one space, ends trimmed.
TEST(StudentsText, NormalisesAccentsCaseAndSpaces)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"  Prénom ", "prenom"},
        {"E-MAIL", "e-mail"},
        {"Année", "annee"},
        {"Nom\u00a0 de\tfamille\n", "nom de famille"},
        {"E\u0301LODIE", "elodie"},           // already decomposed
        {"\u0130stanbul", "istanbul"},        // capital I with dot above decomposes to I and a mark
        {"STRASSE Straße", "strasse straße"}, // lower-cased, not case-folded
        {" \u2003 ", ""},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(students::norm(text), expected) << text;
}

// The id and the e-mail play no part, so b, with an id and no e-mail, has the same key as a; only
// a different year gives a different key.
TEST(StudentsText, IdentityKeyIgnoresCaseAccentsSpacingAndEmail)
{
    Student a{"", "DUPONT", "Élodie", "Photo ", "Bloc  2", "a@example.org"};
    Student b{"x", " Dupont", "Elodie", "photo", "bloc 2", ""};
    Student other_year = b;
    other_year.year = "Bloc 3";
    // Split into adjacent literals because a hex escape takes every hex digit that follows:
    // "\x1felodie" would read as the escape \x1fe.
    EXPECT_EQ(students::identity_key(a), "dupont\x1f"
                                         "elodie\x1f"
                                         "photo\x1f"
                                         "bloc 2");
    EXPECT_EQ(students::identity_key(a), students::identity_key(b));
    EXPECT_NE(students::identity_key(a), students::identity_key(other_year));
}

TEST(StudentsText, ValidatesTheFourFieldsAndTheEmailLength)
{
    const Student good{"", "Dupont", "Élodie", "Photo", "3", ""};
    struct Case
    {
        // Pointer to the member under test, so each case changes one field of an otherwise valid
        // student.
        std::string Student::*field;
        std::string value;
        std::string message; // empty when accepted
    };
    const std::vector<Case> cases{
        {&Student::last_name, " \t", bad_student},
        {&Student::first_name, "", bad_student},
        {&Student::section, repeat("é", 200), ""}, // characters, not bytes
        {&Student::section, repeat("o", 201), bad_student},
        {&Student::year, repeat("1", 201), bad_student},
        {&Student::email, repeat("é", 254), ""}, // not checked otherwise
        {&Student::email, repeat("m", 255), bad_email},
        {&Student::email, "", ""},
    };
    for (const auto& c : cases) {
        Student student = good;
        // Assigns through the member pointer, leaving the other three fields valid.
        student.*c.field = c.value;
        auto checked = students::validate(student);
        EXPECT_EQ(checked.ok() ? "" : checked.error(), c.message) << c.value.substr(0, 20);
    }
}

TEST(StudentsPreview, RecognisesBothLayoutsInWorkbooksOfEveryProgram)
{
    struct Case
    {
        const char* file;
        std::vector<std::string> students;
        // In these cases the uncertain_years count matches the students whose year reads "À
        // préciser".
        std::int64_t ignored, uncertain_years;
    };
    const std::vector<Case> cases{
        // Header in row 3 in mixed case and spacing; a blank row and a 201-character option ignored.
        {"openpyxl_header.xlsx",
         {"Dupont|Élodie|Photographie|3|elodie@example.org", "DUPONT|Elodie|photographie|3|autre@example.org",
          "Bernard|Hugo|Cinéma|Bloc 2|"},
         2,
         0},
        {"xlsxwriter_section.xlsx",
         {"Martin|Léa|Photographie|Bloc 2|lea@example.org",
          "Durand|Paul|Master en photographie|À préciser|paul@example.org", "Moreau|Inès|Cinéma|1|"},
         4,
         1},
        // Header in row 20 of the first sheet; in row 21 of the second, too late: all 22 rows ignored.
        {"libreoffice_students.xlsx", {"Lefèvre|Anaïs|Son|Bloc 3|"}, 22, 0},
        // A section export, then a sheet with English headers and "Courriel".
        {"sheetjs_students.xlsx",
         {"Lambert|Chloé|Photographie|Bloc 1|chloe@example.org", "Garnier|Tom|MASTER Cinéma|À préciser|",
          "Faure|Nina|Vidéo|2|nina@example.org"},
         0,
         1},
    };
    for (const auto& c : cases) {
        auto preview = students::preview(workbook_bytes(c.file));
        ASSERT_TRUE(preview.ok()) << c.file << ": " << preview.error();
        EXPECT_EQ(lines(preview->students), c.students) << c.file;
        EXPECT_EQ(preview->ignored, c.ignored) << c.file;
        EXPECT_EQ(preview->uncertain_years, c.uncertain_years) << c.file;
        // A preview never gives ids; new ones are made at import.
        for (const auto& student : preview->students)
            EXPECT_EQ(student.id, "");
    }
}

TEST(StudentsPreview, MasterRowsAreCheckedAndCountedLikeOthers)
{
    auto preview = students::preview(workbook_bytes("master_edges.xlsx"));
    ASSERT_TRUE(preview.ok()) << preview.error();
    // A 201-character option or last name is refused as the import would; an e-mail the import
    // would refuse (too long, or a local part over 64 characters) is left out, not the student.
    EXPECT_EQ(lines(preview->students),
              (std::vector<std::string>{"Durand|Paul|Master en photographie|À préciser|",
                                        "Roux|Léa|Master son|À préciser|", "Petit|Jean|Photo|2|"}));
    EXPECT_EQ(preview->ignored, 2);
    EXPECT_EQ(preview->uncertain_years, 2);
    EXPECT_EQ(preview->bad_emails, 2);
    ASSERT_EQ(preview->bad_email_rows.size(), 2u);
    EXPECT_EQ(preview->bad_email_rows[0].row, 4);
    // A left-out address is shown cut to 100 characters followed by an ellipsis: "x", 99 "e", then
    // "…".
    EXPECT_EQ(preview->bad_email_rows[0].email, "x" + repeat("e", 99) + "…");
    EXPECT_EQ(preview->bad_email_rows[1].row, 5);

    // The 10 000-student limit holds for master rows too: 10 000 pass, 10 001 are refused.
    EXPECT_EQ(outcome(students::preview(workbook_bytes("master_10000.xlsx"))), "preview of 10000");
    EXPECT_EQ(outcome(students::preview(workbook_bytes("master_10001.xlsx"))), too_many_found);
}

// "sheet|row|reason" for each ignored row, "sheet|row|e-mail" for each e-mail left out.
std::vector<std::string> notes(const Preview& preview)
{
    std::vector<std::string> out;
    for (const auto& row : preview.ignored_rows)
        out.push_back(row.sheet + "|" + std::to_string(row.row) + "|" + row.reason);
    for (const auto& row : preview.bad_email_rows)
        out.push_back(row.sheet + "|" + std::to_string(row.row) + "|" + row.email);
    return out;
}

TEST(StudentsPreview, NamesEachIgnoredRowAndEachEmailLeftOutWithItsSheetAndRow)
{
    struct Case
    {
        const char* file;
        std::vector<std::string> notes;
        std::int64_t bad_emails;
    };
    const std::vector<Case> cases{
        {"openpyxl_header.xlsx", {"Classe|5|Ligne vide.", "Classe|6|L’option dépasse 200 caractères."}, 0},
        {"xlsxwriter_section.xlsx",
         {"Export|1|Il manque le nom (colonne B) et le prénom (colonne C).",
          "Export|4|La colonne A ne donne ni « Option : Année » ni un master.",
          "Export|5|Il manque le prénom (colonne C).",
          "Export|7|La colonne A doit donner l’option et l’année de part et d’autre de « : », chacune de 1 à 200 "
          "caractères."},
         0},
        {"bad_emails.xlsx",
         {"Classe B|4|Il manque le prénom.", "Classe B|6|Il manque le nom, l’option et l’année.",
          "Classe B|2|pas-un-email", "Classe B|5|jean petit@example.org"},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto preview = students::preview(workbook_bytes(c.file));
        ASSERT_TRUE(preview.ok()) << preview.error();
        EXPECT_EQ(notes(*preview), c.notes);
        // Every ignored row is named: the count equals the number of notes.
        EXPECT_EQ(preview->ignored, static_cast<std::int64_t>(preview->ignored_rows.size()));
        EXPECT_EQ(preview->bad_emails, c.bad_emails);
    }
    // The students of the e-mail sheet are kept, without the e-mails that are no address, and the
    // import takes them as they are.
    auto preview = students::preview(workbook_bytes("bad_emails.xlsx"));
    ASSERT_TRUE(preview.ok());
    EXPECT_EQ(lines(preview->students),
              (std::vector<std::string>{"Dupont|Élodie|Photo|1|", "Martin|Léa|Photo|1|lea@example.org",
                                        "Petit|Jean|Photo|1|"}));
}

// Workbooks made to cost as much as a file under the size limit can: each is answered, with a
// preview that the import accepts or with a message.
TEST(StudentsPreview, AnswersHostileWorkbooks)
{
    struct Case
    {
        const char* file;
        std::string outcome;
        std::int64_t ignored = 0, uncertain_years = 0;
    };
    const std::vector<Case> cases{
        {"shared_string_in_email.xlsx", "preview of 20"},
        {"shared_string_everywhere.xlsx", none_found},
        {"repeated_sheet_part.xlsx", "preview of 1"},
        {"many_large_parts.xlsx", too_large},
        {"duplicate_cells.xlsx", too_large},
        {"master_rows_repeated.xlsx", "preview of 5000", 0, 5000},
        {"master_rows_many_parts.xlsx", too_many_found},
        {"many_sheets.xlsx", none_found},
        {"costly_cells.xlsx", too_large},
        {"long_inline_texts.xlsx", "preview of 1", 480},
        {"long_numbers.xlsx", too_large},
        {"many_tabs_listed.xlsx", "preview of 1"},
        {"many_shared_strings.xlsx", "preview of 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // When a preview succeeds, every student in it must pass validate, so the import never
        // receives what it would refuse.
        auto preview = students::preview(workbook_bytes(c.file));
        ASSERT_EQ(outcome(preview), c.outcome);
        if (!preview.ok())
            continue;
        EXPECT_EQ(preview->ignored, c.ignored);
        EXPECT_EQ(preview->uncertain_years, c.uncertain_years);
        for (const auto& student : preview->students)
            EXPECT_TRUE(students::validate(student).ok()) << student.last_name.substr(0, 20);
    }
    auto email = students::preview(workbook_bytes("shared_string_in_email.xlsx"));
    ASSERT_TRUE(email.ok());
    // A shared string in the e-mail column leaves the first student without an e-mail.
    EXPECT_EQ(lines(email->students)[0], "Dupont|Élodie|Photographie|3|");
}

TEST(StudentsPreview, AnswersEachFailureWithItsMessage)
{
    // The size limit is inclusive: exactly 10 000 000 bytes is read, one byte more is refused
    // before reading.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"exactly_10000000.xlsx", "preview of 1"},
        {"exactly_10000001.xlsx", file_too_big},
        {"no_workbook.xlsx", unreadable},
        {"wide_201.xlsx", too_large},
        {"students_10000.xlsx", "preview of 10000"},
        {"students_10001.xlsx", too_many_found},
        {"openpyxl_grid.xlsx", none_found}, // no header: read as a section export, nothing matches
        {"laughs.xlsx", "Feuille « Feuil1 » illisible : déclaration de type de document refusée."},
    };
    for (const auto& [file, expected] : cases)
        EXPECT_EQ(outcome(students::preview(workbook_bytes(file))), expected) << file;
    // CSV text is no XLSX workbook, so it is refused as unreadable rather than parsed.
    EXPECT_EQ(outcome(students::preview(bytes_of("Nom,Prénom,Option,Année\nDupont,Élodie,Photo,3\n"))), unreadable);
}

TEST_F(Students, ImportSkipsKnownKeysAndImportingTwiceAddsNobody)
{
    auto preview = students::preview(workbook_bytes("openpyxl_header.xlsx"));
    ASSERT_TRUE(preview.ok()) << preview.error();

    // The workbook gives three students; "DUPONT Elodie" has the same key as "Dupont Élodie", so 2
    // are inserted and 1 is a duplicate, and a second run finds all 3 keys already stored.
    auto first = import_ok(preview->students);
    EXPECT_EQ(first.inserted, 2);
    EXPECT_EQ(first.duplicates, 1); // DUPONT Elodie after Dupont Élodie
    auto second = import_ok(preview->students);
    EXPECT_EQ(second.inserted, 0);
    EXPECT_EQ(second.duplicates, 3);

    auto listed = students::list(db.get());
    ASSERT_TRUE(listed.ok()) << listed.error();
    // The first row of a key wins, e-mail included.
    EXPECT_EQ(lines(*listed), (std::vector<std::string>{"Bernard|Hugo|Cinéma|Bloc 2|",
                                                        "Dupont|Élodie|Photographie|3|elodie@example.org"}));
}

// Names and the e-mail are trimmed, the given id "keep-me" is replaced by a new one, and the list
// is ordered by byte value.
TEST_F(Students, ImportTrimsGivesNewIdsAndListsByteWise)
{
    import_ok({Student{"keep-me", " de Smet ", "Anne", " Son", "1 ", " a@example.org "},
               Student{"", "Zola", "Émile", "Son", "1", ""}, Student{"", "Zola", "Anne", "Son", "1", ""}});
    auto listed = students::list(db.get());
    ASSERT_TRUE(listed.ok()) << listed.error();
    // Byte order puts "Zola" (Z is 0x5A) before "de Smet" (d is 0x64), and "Anne" before "Émile",
    // whose first byte is 0xC3.
    EXPECT_EQ(lines(*listed),
              (std::vector<std::string>{"Zola|Anne|Son|1|", "Zola|Émile|Son|1|", "de Smet|Anne|Son|1|a@example.org"}));
    RawDb raw(path);
    // Each id has the shape of a version-4 UUID: 36 characters with a '4' starting the third
    // group.
    EXPECT_EQ(raw.one("SELECT count(*) FROM students WHERE id GLOB '[0-9a-f]*-*-4*-*-*' AND length(id)=36"), "3");
    EXPECT_EQ(raw.one("SELECT identity_key FROM students WHERE last_name='de Smet'"), "de smet\x1f"
                                                                                      "anne\x1fson\x1f"
                                                                                      "1");
}

TEST_F(Students, ImportRefusesBeforeWritingAnything)
{
    auto with_bad = numbered(3);
    with_bad[2].year = "  ";
    struct Case
    {
        std::vector<Student> list;
        std::string message;
    };
    // 10 001 students are too many, and one blank year refuses the whole list; neither case writes
    // a row.
    const std::vector<Case> cases{{numbered(10'001), too_many_sent}, {with_bad, bad_student}};
    for (const auto& c : cases) {
        auto result = students::import(db.get(), c.list);
        EXPECT_EQ(result.ok() ? "imported" : result.error(), c.message);
    }
    EXPECT_EQ(RawDb(path).one("SELECT count(*) FROM students"), "0");
    // The limit is inclusive: 10 000 students import.
    EXPECT_EQ(import_ok(numbered(10'000)).inserted, 10'000);
}

TEST_F(Students, ImportRefusesAnAddressOutsideTheMailRuleByName)
{
    // Blank addresses are skipped because an empty e-mail is accepted.
    for (const auto& c : lendra::testing::address_cases()) {
        std::string trimmed = std::string(lendra::trim(c.text));
        if (trimmed.empty())
            continue;
        SCOPED_TRACE(c.text);
        // Tagging the names with the address gives each round new identity keys, so no student is
        // skipped as a duplicate of an earlier round.
        auto list = numbered(2, trimmed);
        list[1].email = c.text;
        auto result = students::import(db.get(), list);
        // Spaces around an address are trimmed at import, as for the names.
        bool valid = c.valid || lendra::mail::valid_address(trimmed);
        EXPECT_EQ(result.ok() ? "imported" : result.error(),
                  valid ? "imported" : "L’adresse e-mail « " + trimmed + " » n’est pas valide.");
    }
    // No stored address contains a space, a single or double quote, a comma, a backslash or a
    // percent sign.
    EXPECT_EQ(RawDb(path).one("SELECT count(*) FROM students WHERE email GLOB '*[ '',\\%\"]*'"), "0");
    EXPECT_EQ(RawDb(path).one("SELECT count(*) FROM students WHERE email LIKE '%attachment%'"), "0");
}

TEST_F(Students, ImportRollsBackWhenTheDatabaseFailsMidway)
{
    // The trigger aborts the insert of the fourth student; import returns the database's message
    // and the three rows before it are gone too.
    RawDb(path).exec("CREATE TRIGGER refuse_boom BEFORE INSERT ON students WHEN NEW.last_name='Boom' "
                     "BEGIN SELECT RAISE(ABORT, 'insertion refusée'); END");
    auto list = numbered(5);
    list[3].last_name = "Boom";
    auto result = students::import(db.get(), list);
    EXPECT_EQ(result.ok() ? "imported" : result.error(), "insertion refusée");
    EXPECT_EQ(RawDb(path).one("SELECT count(*) FROM students"), "0");
}

// A process killed during an import leaves the file sound, with all or none of that import.
TEST_F(Students, KilledImportLeavesAllOrNothing)
{
    constexpr std::size_t count = 5'000;
    // The child opens its own connection instead of using the parent's, and leaves with _exit so
    // the copied fixture's destructors and gtest's exit handlers do not run in it.
    auto run_child = [this](const std::string& tag) {
        pid_t pid = fork();
        if (pid == 0) {
            auto child_db = lendra::open(path);
            bool ok = child_db.ok() && students::import(child_db->get(), numbered(count, tag)).ok();
            _exit(ok ? 0 : 1);
        }
        return pid;
    };
    // Returns the raw wait status; 0 means the child exited normally with code 0.
    auto wait_for = [](pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    };

    // One import left to finish gives the time within which the others are killed.
    auto started = std::chrono::steady_clock::now();
    // A first import run to its end measures how long one takes; its "-whole" tag keeps those rows
    // apart from every later round.
    ASSERT_EQ(wait_for(run_child("-whole")), 0);
    auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);

    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 6; ++round) {
        std::string tag = "-round" + std::to_string(round);
        pid_t pid = run_child(tag);
        // A random pause between zero and that duration, so the kill can land before, during or
        // after the writes.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % (whole.count() + 1)));
        kill(pid, SIGKILL);
        wait_for(pid);

        RawDb raw(path);
        // After each kill the file must pass SQLite's integrity check and hold either none or all
        // 5 000 rows of that round's tag.
        EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
        auto stored = raw.one("SELECT count(*) FROM students WHERE last_name LIKE '%" + tag + "'");
        EXPECT_TRUE(stored == "0" || stored == std::to_string(count)) << tag << ": " << stored;
    }
}
