/*
 * Tests correcting, removing and marking students as having left the school, and how that mark
 * passes through archives. The fixture opens a database in a TempDir and imports two students
 * before each test; its helpers read rows back through a separate RawDb connection and lend a
 * fresh item to a student. The Archive tests use the fixture from archives.h to export, restore
 * and rebuild archives. They check that an older file gains left_school at 0, that a backup keeps
 * the mark, and that an earlier layout without the column still receives every student.
 */
#include "people/student_edit.h"

#include "archive/archive.h"
#include "archive/archive_copy.h"
#include "store/database.h"
#include "loans/loans.h"
#include "people/students.h"

#include "archives.h"

#include <gtest/gtest.h>

namespace students = lendra::students;
using lendra::students::Student;
using lendra::testing::RawDb;
using lendra::testing::run;
using lendra::testing::TempDir;
using namespace lendra::testing::archives;

namespace {

const std::string unknown = "Étudiant introuvable.";
const std::string bad_student = "Chaque étudiant doit avoir un nom, prénom, option et année (200 caractères maximum).";
const std::string has_loans =
    "Cet étudiant a des prêts : il ne peut pas être supprimé. Marque-le plutôt comme ayant quitté l’école.";
const std::string left_school = "Cet étudiant a quitté l’école : il ne peut plus emprunter.";
// Fifteen numbered lines serve as the rules text that each test loan records as accepted.
const std::string rules = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15";

class StudentEdit : public ::testing::Test
{
  protected:
    // Members are initialized in declaration order, so dir must come before path, and path before
    // db, which opens that path.
    TempDir dir;
    std::string path = dir.file("lendra.sqlite3");
    lendra::Connection db = open_ok(path);

    void SetUp() override
    {
        // Both students get an empty id, so import assigns one; each test then finds them by last
        // name.
        auto imported = students::import(db.get(), {Student{"", "Dupont", "Élodie", "Photo", "1", "e@ecole.be"},
                                                    Student{"", "Martin", "Léa", "Son", "2", ""}});
        ASSERT_TRUE(imported.ok()) << imported.error();
    }

    // The last name is spliced into the SQL unescaped, so only plain names like those imported
    // here can be looked up.
    std::string id_of(const std::string& last_name)
    {
        RawDb raw(path);
        return raw.one("SELECT id FROM students WHERE last_name='" + last_name + "'");
    }

    std::string stored(const std::string& id)
    {
        RawDb raw(path);
        return raw.one(
            "SELECT last_name||'|'||first_name||'|'||section||'|'||year||'|'||email||'|'||identity_key||'|'||"
            "left_school FROM students WHERE id='" +
            id + "'");
    }

    lendra::Result<std::string> lend_to(const std::string& student_id, const std::string& start = "2026-03-02")
    {
        // Each call adds a new item, so a second loan to the same student never competes for an
        // item already lent.
        auto item = add_ok(db.get(), ::lendra::testing::archives::item("Sony FX30"));
        lendra::loans::NewLoan loan;
        loan.item_id = item;
        loan.student_id = student_id;
        loan.start_date = start;
        // Start and end are the same day, making a one-day loan.
        loan.end_date = start;
        loan.rules_snapshot = rules;
        loan.terms_accepted = true;
        loan.signer_name = "Élodie Dupont";
        loan.signature = {{{0.1, 0.1}, {0.2, 0.25}, {0.3, 0.4}}};
        return lendra::loans::add(db.get(), loan);
    }
};

} // namespace

TEST_F(StudentEdit, CorrectsTheFieldsTrimmedWithANewIdentityKey)
{
    auto id = id_of("Dupont");
    auto updated =
        students::update(db.get(), Student{id, " Dupond ", "Élodie", "Photographie", "Bloc 2", " e2@ecole.be "});
    ASSERT_TRUE(updated.ok()) << updated.error();
    // Surrounding spaces are trimmed. The identity key is the lowercased, accent-free last name,
    // first name, option and year, separated by the 0x1F character; the e-mail is not part of it.
    // The trailing 0 is left_school.
    EXPECT_EQ(stored(id), "Dupond|Élodie|Photographie|Bloc 2|e2@ecole.be|dupond\x1f"
                          "elodie\x1f"
                          "photographie\x1f"
                          "bloc 2|0");
    auto found = students::find(db.get(), id);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->last_name, "Dupond");
    // Importing the corrected student again adds nobody.
    auto again = students::import(db.get(), {Student{"", "DUPOND", "Elodie", "photographie", "bloc 2", ""}});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->duplicates, 1);
}

TEST_F(StudentEdit, RefusesACorrectionTheImportWouldRefuseAndChangesNothing)
{
    auto id = id_of("Dupont");
    const std::string before = stored(id);
    struct Case
    {
        const char* label;
        Student student;
        std::string message;
    };
    // Each case changes one field of Dupont's row from a valid state, so each refusal is traced to
    // a single rule.
    const std::vector<Case> cases{
        {"blank last name", {id, " \t", "Élodie", "Photo", "1", ""}, bad_student},
        {"blank first name", {id, "Dupont", "", "Photo", "1", ""}, bad_student},
        {"blank option", {id, "Dupont", "Élodie", " ", "1", ""}, bad_student},
        {"blank year", {id, "Dupont", "Élodie", "Photo", "", ""}, bad_student},
        {"201-character year", {id, "Dupont", "Élodie", "Photo", std::string(201, '1'), ""}, bad_student},
        {"255-character e-mail",
         {id, "Dupont", "Élodie", "Photo", "1", std::string(255, 'm')},
         "Chaque adresse e-mail est limitée à 254 caractères."},
        {"no address",
         {id, "Dupont", "Élodie", "Photo", "1", "pas-un-email"},
         "L’adresse e-mail « pas-un-email » n’est pas valide."},
        {"address with a comma",
         {id, "Dupont", "Élodie", "Photo", "1", "a@b.be,c@d.be"},
         "L’adresse e-mail « a@b.be,c@d.be » n’est pas valide."},
        {"another student's names",
         {id, "MARTIN", "Lea", "son", "2", ""},
         "Un autre étudiant a déjà ces nom, prénom, option et année : la correction n’est pas enregistrée."},
        {"unknown id", {"00000000-0000-4000-8000-000000000000", "Dupont", "Élodie", "Photo", "1", ""}, unknown},
    };
    for (const auto& c : cases) {
        auto updated = students::update(db.get(), c.student);
        // A success is turned into the word "accepted", so an accepted case fails the comparison
        // with its label shown.
        EXPECT_EQ(updated.ok() ? "accepted" : updated.error(), c.message) << c.label;
    }
    // None of the refused corrections, not even one of them partly, reached the stored row.
    EXPECT_EQ(stored(id), before);
}

TEST_F(StudentEdit, RemovesOnlyAStudentWhoNeverBorrowed)
{
    auto dupont = id_of("Dupont");
    auto martin = id_of("Martin");
    auto loan = lend_to(dupont);
    ASSERT_TRUE(loan.ok()) << loan.error();
    // The loan is closed on its start day with the final flag true; the comment below treats such
    // a loan as cancelled.
    ASSERT_TRUE(lendra::loans::close(db.get(), *loan, "2026-03-02", true).ok());

    // Even a cancelled loan names its student.
    auto refused = students::remove(db.get(), dupont);
    EXPECT_EQ(refused.ok() ? "removed" : refused.error(), has_loans);
    EXPECT_NE(stored(dupont), "<none>");

    // Martin never borrowed, so his row is deleted.
    ASSERT_TRUE(students::remove(db.get(), martin).ok());
    EXPECT_EQ(stored(martin), "<none>");
    // A second removal finds no row and reports the unknown student.
    auto again = students::remove(db.get(), martin);
    EXPECT_EQ(again.ok() ? "removed" : again.error(), unknown);
    RawDb raw(path);
    EXPECT_EQ(raw.one("SELECT count(*) FROM students"), "1");
    // The refused removal left Dupont's loan in place.
    EXPECT_EQ(raw.one("SELECT count(*) FROM loans"), "1");
}

TEST_F(StudentEdit, AStudentWhoLeftKeepsTheirLoansAndCannotBorrowUntilBack)
{
    auto dupont = id_of("Dupont");
    auto loan = lend_to(dupont);
    ASSERT_TRUE(loan.ok()) << loan.error();
    RawDb raw(path);
    // A fingerprint of every loan, used to show that marking the student as having left rewrites
    // none of them.
    const std::string loans_before = raw.one("SELECT group_concat(id||borrower||student_id||returned_date) FROM loans");

    ASSERT_TRUE(students::set_left(db.get(), dupont, true).ok());
    EXPECT_TRUE(stored(dupont).ends_with("|1"));
    auto listed = students::list(db.get());
    ASSERT_TRUE(listed.ok());
    // The list puts Dupont first, and only the marked student shows the flag.
    EXPECT_TRUE(listed->at(0).left_school);
    EXPECT_FALSE(listed->at(1).left_school);
    EXPECT_EQ(raw.one("SELECT group_concat(id||borrower||student_id||returned_date) FROM loans"), loans_before);

    // The mark blocks new loans with its own message, before any other check on the loan.
    auto refused = lend_to(dupont, "2026-04-01");
    EXPECT_EQ(refused.ok() ? "lent" : refused.error(), left_school);

    ASSERT_TRUE(students::set_left(db.get(), dupont, false).ok());
    EXPECT_TRUE(stored(dupont).ends_with("|0"));
    // Clearing the mark lets the same student borrow again.
    EXPECT_TRUE(lend_to(dupont, "2026-04-01").ok());
    auto missing = students::set_left(db.get(), "00000000-0000-4000-8000-000000000000", true);
    EXPECT_EQ(missing.ok() ? "marked" : missing.error(), unknown);
}

// A file of the layout before students could leave, with one student and their loan.
TEST_F(Archive, AnArchiveFromBeforeStudentsCouldLeaveRestoresWithEveryoneStill)
{
    TempDir source;
    std::string old_path = source.file("old.sqlite3");
    {
        RawDb raw(old_path);
        // Builds a file with the early layout: no left_school column and no later item columns.
        // seeded_data then fills it with the student s1 and a loan.
        raw.exec("CREATE TABLE items (id TEXT PRIMARY KEY, name TEXT NOT NULL, category TEXT NOT NULL, owner TEXT NOT "
                 "NULL, owner_name TEXT NOT NULL, value_cents INTEGER, location TEXT NOT NULL, serial TEXT NOT NULL, "
                 "notes TEXT NOT NULL, photo TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);"
                 "CREATE TABLE students (id TEXT PRIMARY KEY, last_name TEXT NOT NULL, first_name TEXT NOT NULL, "
                 "section TEXT NOT NULL, year TEXT NOT NULL, identity_key TEXT NOT NULL UNIQUE, email TEXT NOT NULL "
                 "DEFAULT '');"
                 "CREATE TABLE preferences (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                 "CREATE TABLE loans (id TEXT PRIMARY KEY, item_id TEXT NOT NULL REFERENCES items(id), student_id "
                 "TEXT REFERENCES students(id), borrower TEXT NOT NULL, start_date TEXT NOT NULL, end_date TEXT NOT "
                 "NULL, returned_date TEXT, cancelled INTEGER NOT NULL DEFAULT 0);" +
                 seeded_data);
    }
    // The old file, wrapped as an archive by backup_of, is restored into the fixture's current
    // database, which must upgrade its rows on the way in.
    auto restored = lendra::archive::restore(db.get(), backup_of(read_file(old_path), std::nullopt, 2, 1, 1));
    ASSERT_TRUE(restored.ok()) << restored.error();
    auto out = run("sqlite3 -readonly " + path + " \"SELECT id||'|'||left_school FROM students\"");
    EXPECT_EQ(out.status, 0);
    // The restored student gets left_school 0 from the column's default, so nobody counts as
    // having left.
    EXPECT_EQ(out.text, "s1|0\n");
}

TEST_F(Archive, AStudentWhoLeftStaysSoThroughABackupAndEarlierVersionsReadIt)
{
    ASSERT_TRUE(students::import(db.get(), {Student{"", "Dupont", "Élodie", "Photo", "1", ""},
                                            Student{"", "Martin", "Léa", "Son", "2", ""}})
                    .ok());
    RawDb live(path);
    auto dupont = live.one("SELECT id FROM students WHERE last_name='Dupont'");
    ASSERT_TRUE(students::set_left(db.get(), dupont, true).ok());
    // The backup is taken after the mark is set, so the archive must carry it.
    auto backup = export_ok();

    // The archive's database, read by the sqlite3 shell.
    auto copy = dir.path() / "copy.sqlite3";
    // Extracts the database entry from the archive to a plain file, so the shell can read it
    // without this program's code.
    write_file(copy, entry(backup, "database.sqlite3"));
    auto out = run("sqlite3 -readonly " + copy.string() +
                   " \"SELECT last_name||'|'||left_school FROM students ORDER "
                   "BY last_name\"");
    EXPECT_EQ(out.text, "Dupont|1\nMartin|0\n");

    // Restored here, elsewhere, the mark stays.
    TempDir elsewhere;
    std::string other_path = elsewhere.file("lendra.sqlite3");
    auto other = open_ok(other_path);
    auto restored = lendra::archive::restore(other.get(), backup);
    ASSERT_TRUE(restored.ok()) << restored.error();
    RawDb raw(other_path);
    EXPECT_EQ(raw.rows("SELECT last_name||'|'||left_school FROM students ORDER BY last_name"),
              (std::vector<std::string>{"Dupont|1", "Martin|0"}));

    // An earlier version rebuilds the archive's rows into its own layout, without the column: every
    // student arrives, the mark stays behind.
    std::string earlier_path = elsewhere.file("earlier.sqlite3");
    {
        RawDb earlier(earlier_path);
        // Builds an earlier layout that has the item columns serial_photo and archived but lacks
        // students.left_school.
        earlier.exec(
            "CREATE TABLE items (id TEXT PRIMARY KEY, name TEXT NOT NULL, category TEXT NOT NULL, owner TEXT NOT "
            "NULL, owner_name TEXT NOT NULL, value_cents INTEGER, location TEXT NOT NULL, serial TEXT NOT NULL, "
            "notes TEXT NOT NULL, photo TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, "
            "serial_photo "
            "TEXT NOT NULL DEFAULT '', archived INTEGER NOT NULL DEFAULT 0);"
            "CREATE TABLE students (id TEXT PRIMARY KEY, last_name TEXT NOT NULL, first_name TEXT NOT NULL, "
            "section TEXT NOT NULL, year TEXT NOT NULL, identity_key TEXT NOT NULL UNIQUE, email TEXT NOT NULL "
            "DEFAULT '');"
            "CREATE TABLE preferences (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
            "CREATE TABLE loans (id TEXT PRIMARY KEY, item_id TEXT NOT NULL REFERENCES items(id), student_id "
            "TEXT REFERENCES students(id), borrower TEXT NOT NULL, start_date TEXT NOT NULL, end_date TEXT NOT "
            "NULL, returned_date TEXT, cancelled INTEGER NOT NULL DEFAULT 0);");
    }
    auto source = lendra::archive::open_read_only(copy);
    ASSERT_TRUE(source.ok()) << source.error();
    auto target = lendra::archive::open_writable(earlier_path);
    ASSERT_TRUE(target.ok()) << target.error();
    // Rebuild copies the archive's rows into the target's layout; it must succeed even though the
    // target lacks a column the source has.
    auto rebuilt = lendra::archive::rebuild(source->get(), target->get());
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error();
    EXPECT_TRUE(*rebuilt);
    RawDb earlier(earlier_path);
    // Both students arrive; the left_school mark has no column to land in here.
    EXPECT_EQ(earlier.rows("SELECT last_name FROM students ORDER BY last_name"),
              (std::vector<std::string>{"Dupont", "Martin"}));
}
