/*
 * Tests lendra::open and lendra::ConnectionPool against real files in a temporary folder. Each
 * test opens through the store code, usually closes that connection in an inner scope, then
 * inspects the file through a separate RawDb connection, comparing the actual schema with the
 * expected column lists. Older files are built by write_layout from a base CREATE TABLE text plus
 * each layout's extra columns, then filled with fixed sample rows that the upgrade test expects to
 * survive unchanged. The pool tests check which returned connections are kept for reuse and which
 * are dropped.
 */
#include "store/database.h"

#include "raw_db.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using lendra::testing::RawDb;
using lendra::testing::TempDir;

namespace {

const std::vector<std::string> items_columns = {
    "id",       "name",        "category",       "owner",       "owner_name", "value_cents",
    "location", "serial",      "notes",          "photo",       "created_at", "serial_photo",
    "archived", "accessories", "out_of_service", "service_log", "usual_kit"};
// left_school appears in no older layout, so every upgrade has to add it; the upgrade test expects
// it to read 0 for the existing student.
const std::vector<std::string> students_columns = {"id",   "last_name",    "first_name", "section",
                                                   "year", "identity_key", "email",      "left_school"};
const std::vector<std::string> preferences_columns = {"key", "value"};
// Columns from extensions onward appear in no older layout, so every upgrade adds them after
// item_snapshot.
const std::vector<std::string> loans_columns = {"id",
                                                "item_id",
                                                "student_id",
                                                "borrower",
                                                "start_date",
                                                "end_date",
                                                "returned_date",
                                                "cancelled",
                                                "mail_settings",
                                                "anomalies",
                                                "rules_snapshot",
                                                "signer_name",
                                                "signature_json",
                                                "signed_at",
                                                "item_snapshot",
                                                "extensions",
                                                "return_state",
                                                "return_notes",
                                                "return_missing",
                                                "group_id",
                                                "return_photos"};

std::vector<std::string> columns(RawDb& db, const std::string& table)
{
    std::vector<std::string> names;
    for (const auto& row : db.rows("SELECT name FROM pragma_table_info('" + table + "')"))
        names.push_back(row);
    return names;
}

// Beyond the columns, sqlite_master must hold exactly the four tables. SQLite's automatic indexes
// for PRIMARY KEY and UNIQUE are excluded, so any extra index, view, trigger or leftover table
// from an upgrade fails this check.
void expect_current_layout(RawDb& db)
{
    EXPECT_EQ(columns(db, "items"), items_columns);
    EXPECT_EQ(columns(db, "students"), students_columns);
    EXPECT_EQ(columns(db, "preferences"), preferences_columns);
    EXPECT_EQ(columns(db, "loans"), loans_columns);
    EXPECT_EQ(
        db.rows("SELECT type||':'||name FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex%' ORDER BY name"),
        (std::vector<std::string>{"table:items", "table:loans", "table:preferences", "table:students"}));
}

// Reports the engine's text when the open fails, then moves the connection out of the result so
// the caller owns it.
lendra::Connection open_ok(const std::string& path)
{
    auto db = lendra::open(path);
    EXPECT_TRUE(db.ok()) << db.error();
    return std::move(db).value();
}

// The first layout the program ever wrote, then each later one, as the SQL of their time.
struct Layout
{
    // Each extra is spliced just before the closing parenthesis of its CREATE TABLE, so a
    // non-empty one must begin with a comma.
    const char* name;
    const char* items_extra;
    const char* students_extra;
    const char* loans_extra;
};

// Ordered oldest first, and each entry repeats all the extra columns of the one before it plus its
// own, so an entry describes a whole file rather than a change.
const Layout older_layouts[] = {
    {"first", "", "", ""},
    {"with e-mail and mail settings", "", ",email TEXT NOT NULL DEFAULT ''",
     ",mail_settings TEXT NOT NULL DEFAULT '{}'"},
    {"with signatures", "", ",email TEXT NOT NULL DEFAULT ''",
     ",mail_settings TEXT NOT NULL DEFAULT '{}',anomalies TEXT NOT NULL DEFAULT '',rules_snapshot TEXT NOT NULL "
     "DEFAULT "
     "'',signer_name TEXT NOT NULL DEFAULT '',signature_json TEXT NOT NULL DEFAULT '[]',signed_at TEXT NOT NULL "
     "DEFAULT "
     "''"},
    {"with label photos", ",serial_photo TEXT NOT NULL DEFAULT ''", ",email TEXT NOT NULL DEFAULT ''",
     ",mail_settings TEXT NOT NULL DEFAULT '{}',anomalies TEXT NOT NULL DEFAULT '',rules_snapshot TEXT NOT NULL "
     "DEFAULT "
     "'',signer_name TEXT NOT NULL DEFAULT '',signature_json TEXT NOT NULL DEFAULT '[]',signed_at TEXT NOT NULL "
     "DEFAULT "
     "''"},
    {"with archiving", ",serial_photo TEXT NOT NULL DEFAULT '',archived INTEGER NOT NULL DEFAULT 0",
     ",email TEXT NOT NULL DEFAULT ''",
     ",mail_settings TEXT NOT NULL DEFAULT '{}',anomalies TEXT NOT NULL DEFAULT '',rules_snapshot TEXT NOT NULL "
     "DEFAULT "
     "'',signer_name TEXT NOT NULL DEFAULT '',signature_json TEXT NOT NULL DEFAULT '[]',signed_at TEXT NOT NULL "
     "DEFAULT "
     "''"},
    {"with item snapshots", ",serial_photo TEXT NOT NULL DEFAULT '',archived INTEGER NOT NULL DEFAULT 0",
     ",email TEXT NOT NULL DEFAULT ''",
     ",mail_settings TEXT NOT NULL DEFAULT '{}',anomalies TEXT NOT NULL DEFAULT '',rules_snapshot TEXT NOT NULL "
     "DEFAULT '',signer_name TEXT NOT NULL DEFAULT '',signature_json TEXT NOT NULL DEFAULT '[]',signed_at TEXT NOT "
     "NULL DEFAULT '',item_snapshot TEXT NOT NULL DEFAULT ''"},
};

// Builds the four tables for one older layout and fills them with one sample set. One item has a
// NULL value and quotes in its name, and one loan has no student. The upgrade test checks that
// both come through, with the quotes escaped in the snapshot.
void write_layout(RawDb& db, const Layout& layout)
{
    db.exec(
        std::string("CREATE TABLE items (id TEXT PRIMARY KEY, name TEXT NOT NULL, category TEXT NOT NULL, owner TEXT "
                    "NOT NULL, owner_name TEXT NOT NULL, value_cents INTEGER, location TEXT NOT NULL, serial TEXT NOT "
                    "NULL, notes TEXT NOT NULL, photo TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT "
                    "CURRENT_TIMESTAMP") +
        layout.items_extra + ");");
    db.exec(
        std::string("CREATE TABLE students (id TEXT PRIMARY KEY, last_name TEXT NOT NULL, first_name TEXT NOT NULL, "
                    "section TEXT NOT NULL, year TEXT NOT NULL, identity_key TEXT NOT NULL UNIQUE") +
        layout.students_extra + ");");
    db.exec("CREATE TABLE preferences (key TEXT PRIMARY KEY, value TEXT NOT NULL);");
    db.exec(
        std::string("CREATE TABLE loans (id TEXT PRIMARY KEY, item_id TEXT NOT NULL REFERENCES items(id), student_id "
                    "TEXT REFERENCES students(id), borrower TEXT NOT NULL, start_date TEXT NOT NULL, end_date TEXT NOT "
                    "NULL, returned_date TEXT, cancelled INTEGER NOT NULL DEFAULT 0") +
        layout.loans_extra + ");");
    // The inserts name only the columns every layout has; created_at and the layout's extras take
    // their defaults.
    db.exec("INSERT INTO items(id,name,category,owner,owner_name,value_cents,location,serial,notes,photo) VALUES "
            "('i1','Sony FX30','camera','school','',250000,'Local 12','SN-1','ok',''),"
            "('i2','Projecteur \"Épson\"','display','personal','Mme Dupont',NULL,'','PX 9','','');"
            "INSERT INTO students(id,last_name,first_name,section,year,identity_key) VALUES "
            "('s1','Lemaire','Zoé','Cinéma','B2','lemaire|zoe|cinema|b2');"
            "INSERT INTO preferences VALUES ('loan_mail','{\"teacher_name\":\"M. Blanc\"}');"
            "INSERT INTO loans(id,item_id,student_id,borrower,start_date,end_date) VALUES "
            "('l1','i1','s1','Zoé Lemaire','2026-01-05','2026-01-09'),"
            "('l2','i2',NULL,'ASBL Cinéclub','2026-02-01','2026-02-03');");
}

} // namespace

TEST(Database, CreatesAMissingFileWithTheFourTablesInTheCurrentLayout)
{
    TempDir dir;
    auto db = open_ok(dir.file("lendra.sqlite3"));
    RawDb raw(dir.file("lendra.sqlite3"));
    expect_current_layout(raw);
    // WAL mode is stored in the file itself, so a separate raw connection reports it too.
    EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
    // The -wal file is checked while db is still open, which is why db stays in scope here.
    EXPECT_TRUE(std::filesystem::exists(dir.file("lendra.sqlite3-wal")));
}

// foreign_keys and busy_timeout are per-connection settings in SQLite, so they are read through
// the very handle open returned, not through RawDb.
TEST(Database, ConfiguresEveryConnectionItReturns)
{
    TempDir dir;
    auto db = open_ok(dir.file("lendra.sqlite3"));
    // Reads the first column of the first row. Errors are not checked, so a failed prepare shows
    // up only as a wrong value in the expectations below.
    auto one_int = [&](const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db.get(), sql, -1, &stmt, nullptr);
        sqlite3_step(stmt);
        int value = sqlite3_column_int(stmt, 0);
        sqlite3_finalize(stmt);
        return value;
    };
    EXPECT_EQ(one_int("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(one_int("PRAGMA busy_timeout"), 5000);
    char* message = nullptr;
    // The loan points at an item id that does not exist, so the insert can only fail if foreign
    // keys are enforced on this connection. The message from sqlite3_exec must be released with
    // sqlite3_free.
    int status = sqlite3_exec(db.get(),
                              "INSERT INTO loans(id,item_id,borrower,start_date,end_date) "
                              "VALUES ('l','nowhere','x','2026-01-01','2026-01-02')",
                              nullptr, nullptr, &message);
    EXPECT_EQ(status, SQLITE_CONSTRAINT);
    EXPECT_STREQ(message, "FOREIGN KEY constraint failed");
    sqlite3_free(message);
}

TEST(Database, BringsEveryOlderLayoutUpToDateAndKeepsItsData)
{
    // Each layout gets its own folder. The raw writer is closed before open runs, and open's
    // connection is closed before the checks, so every step sees the previous one's work on disk.
    for (const auto& layout : older_layouts) {
        SCOPED_TRACE(layout.name);
        TempDir dir;
        std::string path = dir.file("lendra.sqlite3");
        {
            RawDb raw(path);
            write_layout(raw, layout);
        }
        {
            auto db = open_ok(path);
        }
        RawDb raw(path);
        expect_current_layout(raw);
        // value_cents keeps its NULL, which RawDb prints as NULL. Columns that the older layout
        // lacked read as their defaults: empty text and 0.
        EXPECT_EQ(raw.rows("SELECT id,name,owner_name,value_cents,serial_photo,archived FROM items ORDER BY id"),
                  (std::vector<std::string>{"i1|Sony FX30||250000||0", "i2|Projecteur \"Épson\"|Mme Dupont|NULL||0"}));
        EXPECT_EQ(raw.one("SELECT last_name||first_name||'|'||email||'|'||left_school FROM students"), "LemaireZoé||0");
        EXPECT_EQ(raw.one("SELECT value FROM preferences"), "{\"teacher_name\":\"M. Blanc\"}");
        // item_snapshot is built from each loan's item as JSON with the keys name, category,
        // owner, owner_name and serial. The quotes in the second item's name come out escaped.
        EXPECT_EQ(
            raw.rows("SELECT id,mail_settings,anomalies,signature_json,signed_at,item_snapshot FROM loans ORDER BY id"),
            (std::vector<std::string>{
                "l1|{}||[]||{\"name\":\"Sony FX30\",\"category\":\"camera\",\"owner\":\"school\",\"owner_name\":"
                "\"\",\"serial\":\"SN-1\"}",
                "l2|{}||[]||{\"name\":\"Projecteur \\\"Épson\\\"\",\"category\":\"display\",\"owner\":"
                "\"personal\",\"owner_name\":\"Mme Dupont\",\"serial\":\"PX 9\"}"}));

        // A second open finds nothing to do.
        std::string schema = raw.one("SELECT group_concat(sql, ';') FROM sqlite_master");
        // Records the schema text and the snapshots so the second open can be shown to change
        // neither.
        std::string data_before = raw.one("SELECT group_concat(item_snapshot) FROM loans");
        // sqlite3_total_changes counts only rows changed through the connection it is given. The
        // zero on again therefore shows the second open wrote no rows, and the raw count shows the
        // raw connection's own reads changed nothing.
        int changes_before = sqlite3_total_changes(raw.get());
        auto again = open_ok(path);
        EXPECT_EQ(sqlite3_total_changes(again.get()), 0);
        EXPECT_EQ(raw.one("SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
        EXPECT_EQ(raw.one("SELECT group_concat(item_snapshot) FROM loans"), data_before);
        EXPECT_EQ(sqlite3_total_changes(raw.get()), changes_before);
    }
}

// The file is already in the current layout, so this shows the snapshot filling runs on any open,
// not only during an upgrade. It touches only loans whose item_snapshot is the empty string.
TEST(Database, FillsOnlyTheSnapshotsThatAreEmpty)
{
    TempDir dir;
    std::string path = dir.file("lendra.sqlite3");
    {
        auto db = open_ok(path);
    }
    {
        RawDb raw(path);
        raw.exec("INSERT INTO items(id,name,category,owner,owner_name,value_cents,location,serial,notes,photo) VALUES "
                 "('i1','Rode NT-USB','sound','association','ASBL Son',NULL,'','R-77','','');"
                 "INSERT INTO loans(id,item_id,borrower,start_date,end_date,item_snapshot) VALUES "
                 "('kept','i1','x','2026-01-01','2026-01-02','{\"name\":\"ancien nom\"}'),"
                 "('filled','i1','x','2026-01-03','2026-01-04','');");
    }
    {
        auto db = open_ok(path);
    }
    RawDb raw(path);
    // A snapshot that is already present is kept, even though it no longer matches the item.
    EXPECT_EQ(raw.one("SELECT item_snapshot FROM loans WHERE id='kept'"), "{\"name\":\"ancien nom\"}");
    EXPECT_EQ(raw.one("SELECT item_snapshot FROM loans WHERE id='filled'"),
              "{\"name\":\"Rode NT-USB\",\"category\":\"sound\",\"owner\":\"association\",\"owner_name\":\"ASBL "
              "Son\",\"serial\":\"R-77\"}");
}

// Six threads open the same first-layout file at the same moment. Each thread writes its own
// failure slot, so no locking is needed. All slots must stay empty, meaning no thread sees an
// error from another thread's upgrade.
TEST(Database, SeveralConnectionsUpgradingOneOlderFileAtOnceAllSucceed)
{
    TempDir dir;
    std::string path = dir.file("lendra.sqlite3");
    {
        RawDb raw(path);
        // WAL mode is set before the threads start and persists in the file.
        raw.exec("PRAGMA journal_mode=WAL");
        write_layout(raw, older_layouts[0]);
    }
    std::vector<std::string> failures(6);
    std::vector<std::thread> threads;
    for (auto& failure : failures)
        threads.emplace_back([&path, &failure] {
            auto db = lendra::open(path);
            if (!db)
                failure = db.error();
        });
    for (auto& thread : threads)
        thread.join();
    for (const auto& failure : failures)
        EXPECT_EQ(failure, "");
    RawDb raw(path);
    expect_current_layout(raw);
}

TEST(Database, AWriteWaitsForAnotherConnectionsLockUpToFiveSeconds)
{
    TempDir dir;
    std::string path = dir.file("lendra.sqlite3");
    auto db = open_ok(path);
    auto holder = open_ok(path);
    // The upsert keeps the statement valid whether or not key k already exists, so the lock is the
    // only thing that can make it fail.
    const char* insert = "INSERT INTO preferences VALUES ('k','v') ON CONFLICT(key) DO UPDATE SET value=excluded.value";

    // Released after a moment: the write goes through.
    ASSERT_EQ(sqlite3_exec(holder.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(holder.get(), "COMMIT", nullptr, nullptr, nullptr);
    });
    EXPECT_EQ(sqlite3_exec(db.get(), insert, nullptr, nullptr, nullptr), SQLITE_OK);
    release.join();

    // Held for longer: the engine's busy error, after about five seconds.
    ASSERT_EQ(sqlite3_exec(holder.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto start = std::chrono::steady_clock::now();
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db.get(), insert, nullptr, nullptr, &message), SQLITE_BUSY);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_STREQ(message, "database is locked");
    sqlite3_free(message);
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::milliseconds(7000));
    // Releases the holder's lock before both connections are destroyed.
    sqlite3_exec(holder.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

TEST(Database, AnswersTheEnginesTextWhenTheFileCannotBeUsed)
{
    TempDir dir;
    {
        std::ofstream out(dir.file("notes.sqlite3"));
        // The text is long enough to fill the database header, so the engine rejects the file's
        // content rather than its length.
        out << "Ceci n'est pas une base de données, juste une note de cours assez longue pour un en-tête.";
    }
    struct Case
    {
        std::string path;
        std::string message;
    };
    // Covers three cases: a file that is not a database, a path whose folder does not exist, and
    // the folder itself. Each expects SQLite's own message unchanged.
    const Case cases[] = {
        {dir.file("notes.sqlite3"), "file is not a database"},
        {dir.file("missing/lendra.sqlite3"), "unable to open database file"},
        {dir.path().string(), "unable to open database file"},
    };
    for (const auto& c : cases) {
        auto db = lendra::open(c.path);
        ASSERT_FALSE(db.ok()) << c.path;
        EXPECT_EQ(db.error(), c.message) << c.path;
    }
}

TEST(ConnectionPool, LendsTheSameConnectionAgainOnlyWhileThePathNamesTheSameFile)
{
    TempDir dir;
    std::string path = dir.file("lendra.sqlite3");
    // The argument is the pool's idle limit, as the next test shows: with 2, three leases are
    // lent, but only two connections stay idle.
    lendra::ConnectionPool pool(4);
    sqlite3* first = nullptr;
    {
        // Taking a lease on a file that does not exist yet gives a connection whose preferences
        // table already exists.
        auto lease = pool.take(path);
        ASSERT_TRUE(lease) << lease.error();
        first = lease->get();
        ASSERT_EQ(sqlite3_exec(first, "INSERT INTO preferences VALUES('k','old file')", nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    {
        auto again = pool.take(path);
        ASSERT_TRUE(again);
        // Once the first lease has been returned, the same handle is lent again for the same,
        // unchanged file.
        EXPECT_EQ(again->get(), first);
    }
    // Deleted and made anew (as a person clearing the data folder would): the kept connection
    // still holds the old file and must not be lent for the new one.
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(path + suffix);
    // The new file is empty, so the lease below must also create the tables in it before the
    // insert can succeed.
    std::ofstream(path).close(); // the program makes the empty private file before opening it
    {
        auto lease = pool.take(path);
        ASSERT_TRUE(lease) << lease.error();
        ASSERT_EQ(
            sqlite3_exec(lease->get(), "INSERT INTO preferences VALUES('k','new file')", nullptr, nullptr, nullptr),
            SQLITE_OK);
    }
    RawDb raw(path);
    // Only "new file" may be present. If the old handle had been lent, its insert would have gone
    // to the deleted file, and the row here would be missing.
    EXPECT_EQ(raw.one("SELECT group_concat(value) FROM preferences"), "new file");
}

TEST(ConnectionPool, KeepsNoConnectionLeftInATransactionOrWithAStatementAndAtMostItsLimit)
{
    TempDir dir;
    std::string path = dir.file("lendra.sqlite3");
    // A limit of 2 idle connections.
    lendra::ConnectionPool pool(2);
    {
        auto lease = pool.take(path);
        ASSERT_TRUE(lease);
        // This lease is returned with its write transaction still open.
        ASSERT_EQ(sqlite3_exec(lease->get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_stmt* left_open = nullptr;
    {
        auto lease = pool.take(path);
        ASSERT_TRUE(lease);
        // The next lease is not in a transaction, so the first connection was not lent again. This
        // lease is then returned with a prepared statement it never finalized.
        EXPECT_NE(sqlite3_get_autocommit(lease->get()), 0);
        sqlite3_prepare_v2(lease->get(), "SELECT 1", -1, &left_open, nullptr);
    }
    // Neither connection was kept.
    EXPECT_EQ(pool.idle_count(), 0u);
    // The write lock went with the dropped connection.
    RawDb raw(path);
    // The raw insert needs the write lock, so it succeeds only if the connection that began the
    // transaction has been closed.
    raw.exec("INSERT INTO preferences VALUES('k','v')");

    {
        // Three leases at once are all lent as distinct connections, even beyond the limit.
        auto a = pool.take(path);
        auto b = pool.take(path);
        auto c = pool.take(path);
        ASSERT_TRUE(a && b && c);
        EXPECT_NE(a->get(), b->get());
        EXPECT_NE(b->get(), c->get());
    }
    // After all three are returned, only two are kept idle.
    EXPECT_EQ(pool.idle_count(), 2u);
}
