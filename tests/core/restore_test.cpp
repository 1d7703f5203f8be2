/*
 * Exercises archive restore on the Archive fixture's live database. A restore replaces the data
 * with the archive's rows in the program's own layout, brings older layouts up to date, and
 * repairs or refuses values the program would not write. Throughout, the machine's admin password
 * verifier is kept. A refused restore, an archive whose checks run too long, or a process killed
 * mid-restore leaves the old or the new data and no temporary files. Connections that read or
 * write meanwhile, including ones opened before the restore, keep working and never see a mixture.
 */
#include "archive/archive.h"
#include "archive/archive_file.h"

#include "people/admin.h"
#include "store/database.h"
#include "items/items.h"
#include "loans/loan_extension.h"
#include "loans/loans.h"

#include "archives.h"
#include "small_jpeg.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace archive = lendra::archive;
using lendra::items::NewItem;
using lendra::testing::RawDb;
using lendra::testing::run;
using lendra::testing::TempDir;
using lendra::testing::zip_bytes;
using lendra::testing::ZipEntry;
using namespace lendra::testing::archives;

TEST_F(Archive, RestoreReplacesTheDataButKeepsTheMachinesPassword)
{
    // Two distinct strings shaped like stored verifiers; the test only compares them as text.
    const std::string machine = "pbkdf2-sha256$60000$" + std::string(32, 'a') + "$" + std::string(64, 'b');
    const std::string archived = "pbkdf2-sha256$60000$" + std::string(32, 'c') + "$" + std::string(64, 'd');
    struct Case
    {
        const char* label;
        std::optional<std::string> on_machine;
        std::optional<std::string> in_archive;
    };
    // All four pairings of a password on the machine and in the archive; in each one the result
    // must be the machine's own value, or none.
    const Case cases[] = {
        {"machine with, archive with", machine, archived},
        {"machine with, archive without", machine, std::nullopt},
        {"machine without, archive with", std::nullopt, archived},
        {"machine without, archive without", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets its own directory and live database, so one case's password cannot reach
        // the next.
        TempDir here;
        std::string live_path = here.file("lendra.sqlite3");
        auto live = open_ok(live_path);
        add_ok(live.get(), item("Ancien"));
        if (c.on_machine) {
            ASSERT_TRUE(lendra::admin::put(live.get(), *c.on_machine).ok());
        }
        // Only cases with an archived password add the admin_password row to the archive's
        // preferences.
        auto bytes = database_bytes(seeded_data + (c.in_archive ? "INSERT INTO preferences VALUES "
                                                                  "('admin_password','" +
                                                                      *c.in_archive + "');"
                                                                : ""));
        // The declared counts 2, 1, 1 agree with the seeded rows, which fingerprint shows as
        // i1,i2/1/1.
        auto restored = archive::restore(live.get(), backup_of(bytes, std::nullopt, 2, 1, 1));
        ASSERT_TRUE(restored.ok()) << restored.error();
        EXPECT_EQ(restored->items, 2u);
        RawDb raw(live_path);
        // The live item "Ancien" is gone: the data are replaced, not merged.
        EXPECT_EQ(fingerprint(raw), "i1,i2/1/1");
        EXPECT_EQ(verifier_of(raw), c.on_machine.value_or("<none>"));
        EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
        // The replaced database keeps the write-ahead journal mode.
        EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
        // Nothing the restore wrote on the side remains next to the live file.
        EXPECT_EQ(leftovers(here.path()), std::vector<std::string>{});
    }
}

TEST_F(Archive, RestoreBringsAnArchiveOfTheFirstLayoutUpToDate)
{
    auto old = database_bytes("");
    {
        TempDir source;
        std::string old_path = source.file("old.sqlite3");
        RawDb raw(old_path);
        // Tables written by hand in the first layout, without any column added later, holding one
        // item and one loan.
        raw.exec("CREATE TABLE items (id TEXT PRIMARY KEY, name TEXT NOT NULL, category TEXT NOT NULL, owner TEXT NOT "
                 "NULL, owner_name TEXT NOT NULL, value_cents INTEGER, location TEXT NOT NULL, serial TEXT NOT NULL, "
                 "notes TEXT NOT NULL, photo TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);"
                 "CREATE TABLE students (id TEXT PRIMARY KEY, last_name TEXT NOT NULL, first_name TEXT NOT NULL, "
                 "section TEXT NOT NULL, year TEXT NOT NULL, identity_key TEXT NOT NULL UNIQUE);"
                 "CREATE TABLE preferences (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                 "CREATE TABLE loans (id TEXT PRIMARY KEY, item_id TEXT NOT NULL REFERENCES items(id), student_id "
                 "TEXT REFERENCES students(id), borrower TEXT NOT NULL, start_date TEXT NOT NULL, end_date TEXT NOT "
                 "NULL, returned_date TEXT, cancelled INTEGER NOT NULL DEFAULT 0);"
                 "INSERT INTO items(id,name,category,owner,owner_name,location,serial,notes,photo) VALUES "
                 "('i1','Sony FX30','camera','school','','','SN-1','','');"
                 "INSERT INTO loans(id,item_id,borrower,start_date,end_date) VALUES "
                 "('l1','i1','ASBL','2026-01-05','2026-01-09');");
        old = read_file(old_path);
    }
    auto restored = archive::restore(db.get(), backup_of(old, std::nullopt, 1, 0, 1));
    ASSERT_TRUE(restored.ok()) << restored.error();
    RawDb raw(path);
    // The columns added later are filled with their defaults: an empty serial_photo and archived
    // 0.
    EXPECT_EQ(raw.one("SELECT id||'|'||serial_photo||'|'||archived FROM items"), "i1||0");
    // Every column added since, at its default: in service, no kit, no check at return.
    EXPECT_EQ(raw.one("SELECT accessories||'|'||out_of_service||'|'||service_log||'|'||usual_kit FROM items"),
              "|0|[]|[]");
    EXPECT_EQ(raw.one("SELECT extensions||'|'||return_state||'|'||return_missing||'|'||group_id||'|'||return_photos "
                      "FROM loans"),
              "[]||[]||[]");
    EXPECT_EQ(raw.one("SELECT count(*) FROM pragma_table_info('students') WHERE name='email'"), "1");
    // The item snapshot is not left empty: it is built from the item's row, with name, category,
    // owner, owner_name and serial.
    EXPECT_EQ(raw.one("SELECT signature_json||'|'||item_snapshot FROM loans"),
              "[]|{\"name\":\"Sony FX30\",\"category\":\"camera\",\"owner\":\"school\",\"owner_name\":\"\","
              "\"serial\":\"SN-1\"}");
}

TEST_F(Archive, RefusedRestoresChangeNothing)
{
    add_ok(db.get(), item("Reste"));
    ASSERT_TRUE(lendra::admin::put(db.get(), "machine").ok());
    RawDb raw(path);
    std::string before = fingerprint(raw);
    auto good = database_bytes(seeded_data);
    // Rows the program's layout cannot take: an item without its name.
    auto nameless = database_bytes(seeded_data + "ALTER TABLE items DROP COLUMN name;");
    // The cases are declared counts that disagree with the rows (5 items for 2), bytes that are no
    // zip, and items without a name.
    const std::pair<const char*, Bytes> cases[] = {
        {"counts", backup_of(good, std::nullopt, 5, 1, 1)},
        {"not a zip", bytes_of("nothing")},
        {"items without a name", backup_of(nameless, std::nullopt, 2, 1, 1)},
    };
    for (const auto& [label, zip] : cases) {
        SCOPED_TRACE(label);
        auto restored = archive::restore(db.get(), zip);
        EXPECT_FALSE(restored.ok());
        // After each refusal the fingerprint, the password verifier and the directory are exactly
        // as before.
        EXPECT_EQ(fingerprint(raw), before);
        EXPECT_EQ(verifier_of(raw), "machine");
        EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
    }
}

TEST_F(Archive, RestoresADatabaseOfAnotherPageSize)
{
    // The page size can only change outside WAL mode, hence DELETE first; the VACUUM rebuilds the
    // file with 1024-byte pages.
    auto small_pages = database_bytes("PRAGMA journal_mode=DELETE; PRAGMA page_size=1024; VACUUM;" + seeded_data);
    // The SQLite header stores the page size big-endian in bytes 16 and 17, so this confirms the
    // archive really uses 1024.
    ASSERT_EQ(small_pages[16] << 8 | small_pages[17], 1024);
    auto restored = archive::restore(db.get(), backup_of(small_pages, std::nullopt, 2, 1, 1));
    ASSERT_TRUE(restored.ok()) << restored.error();
    RawDb raw(path);
    EXPECT_EQ(fingerprint(raw), "i1,i2/1/1");
    EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
    // The live file keeps WAL mode even though the archived file did not use it.
    EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
}

TEST_F(Archive, OtherConnectionsSeeTheOldOrTheNewDataNeverAMixture)
{
    for (unsigned i = 0; i < 12; ++i)
        add_ok(db.get(), item("Ancien " + std::to_string(i), std::nullopt, noisy_photo(200'000, i)));
    auto old_zip = export_ok();
    TempDir other;
    std::string other_path = other.file("lendra.sqlite3");
    {
        // The second data set comes from a separate database of 9 items, exported to a zip and
        // read back as bytes.
        auto source = open_ok(other_path);
        for (unsigned i = 0; i < 9; ++i)
            add_ok(source.get(), item("Nouveau " + std::to_string(i), std::nullopt, noisy_photo(250'000, 100 + i)));
        auto zip = archive::export_archive(source.get());
        ASSERT_TRUE(zip.ok());
        write_file(other.file("new.zip"), *zip);
    }
    auto new_zip = read_file(other.file("new.zip"));
    RawDb raw(path);
    std::string old_print = fingerprint(raw);

    std::atomic<bool> done{false};
    std::set<std::string> seen;
    std::thread reader([&] {
        RawDb watcher(path);
        while (!done) {
            // Item count, "Ancien" count and total photo length come from one statement, hence
            // from one snapshot, so a half-restored state would show as a third string.
            seen.insert(watcher.one("SELECT count(*)||':'||(SELECT count(*) FROM items WHERE name LIKE 'Ancien%')||':'"
                                    "||(SELECT sum(length(photo)) FROM items) FROM items"));
        }
    });
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(archive::restore(db.get(), new_zip).ok());
        ASSERT_TRUE(archive::restore(db.get(), old_zip).ok());
    }
    done = true;
    reader.join();
    EXPECT_EQ(fingerprint(raw), old_print);
    for (const auto& state : seen)
        EXPECT_TRUE(state.starts_with("12:12:") || state.starts_with("9:0:")) << state;
    // Photo totals are fixed per data set, so at most two distinct strings can appear.
    EXPECT_LE(seen.size(), 2u);
}

TEST_F(Archive, ExportAndRestoreRunWhileAnotherConnectionWrites)
{
    add_ok(db.get(), item("Départ", std::nullopt, noisy_photo(500'000, 7)));
    auto start_zip = export_ok();
    std::atomic<bool> done{false};
    std::vector<std::string> failures;
    int written = 0;
    // The writer uses its own connection and adds items for as long as exports and restores run.
    std::thread writer([&] {
        auto own = open_ok(path);
        while (!done) {
            // Each added item gets a different photo seed, taken from the running count.
            auto id = lendra::items::add(own.get(), item("Écrit pendant la copie", 100, noisy_photo(100'000, written)));
            if (!id.ok())
                failures.push_back(id.error());
            ++written;
        }
    });
    std::vector<Bytes> exports;
    for (int round = 0; round < 4; ++round) {
        auto zip = archive::export_archive(db.get());
        ASSERT_TRUE(zip.ok()) << zip.error();
        exports.push_back(std::move(*zip));
        auto restored = archive::restore(db.get(), start_zip);
        ASSERT_TRUE(restored.ok()) << restored.error();
    }
    done = true;
    writer.join();
    // Not one write failed, so neither export nor restore locked the writer out with an error.
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_GT(written, 0);
    for (const auto& zip : exports) {
        // The preview checks integrity and that the counts are those of the copied bytes.
        auto inspected = archive::inspect_in(zip, dir.path());
        EXPECT_TRUE(inspected.ok()) << inspected.error();
    }
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

TEST_F(Archive, KilledAtAnyMomentLeavesTheOldOrTheRestoredDataAndTheMachinesPassword)
{
    for (unsigned i = 0; i < 6; ++i)
        add_ok(db.get(), item("A" + std::to_string(i), std::nullopt, noisy_photo(300'000, i)));
    // This verifier must survive every kill, whichever data set is in place.
    const std::string machine = "pbkdf2-sha256$60000$" + std::string(32, '1') + "$" + std::string(64, '2');
    ASSERT_TRUE(lendra::admin::put(db.get(), machine).ok());
    auto zip_a = export_ok();
    Bytes zip_b;
    {
        TempDir other;
        auto source = open_ok(other.file("b.sqlite3"));
        for (unsigned i = 0; i < 8; ++i)
            add_ok(source.get(), item("B" + std::to_string(i), std::nullopt, noisy_photo(300'000, 50 + i)));
        // Archive B carries a different password, which no restore may take in.
        ASSERT_TRUE(lendra::admin::put(source.get(), "pbkdf2-sha256$60000$ffff$eeee").ok());
        auto zip = archive::export_archive(source.get());
        ASSERT_TRUE(zip.ok());
        zip_b = std::move(*zip);
    }
    std::string print_a;
    {
        RawDb raw(path);
        print_a = fingerprint(raw);
    }
    std::string print_b;
    // Kills are spread over about two rounds of the child's loop, whatever this machine's speed.
    auto started = std::chrono::steady_clock::now();
    {
        // This pass (restore B, export, preview, restore A) matches two iterations of the child's
        // loop, and its duration sets how long to wait before a kill.
        auto restored = archive::restore(db.get(), zip_b);
        ASSERT_TRUE(restored.ok());
        RawDb raw(path);
        print_b = fingerprint(raw);
        ASSERT_TRUE(archive::export_archive(db.get()).ok());
        ASSERT_TRUE(archive::inspect_in(zip_b, dir.path()).ok());
        ASSERT_TRUE(archive::restore(db.get(), zip_a).ok());
    }
    auto round_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    // The fixture's connection is closed before forking, so the child opens its own and no
    // connection crosses the fork.
    db.reset();

    std::mt19937 random(42);
    std::set<std::string> states;
    for (int round = 0; round < 60; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child restores B then A forever, with an export and a preview after each; it exits
        // by itself only on a failure, with code 2, 3 or 4.
        if (child == 0) {
            auto own = lendra::open(path);
            if (!own)
                _exit(2);
            for (int i = 0;; ++i) {
                auto zip = i % 2 ? zip_a : zip_b;
                if (!archive::restore(own->get(), zip).ok())
                    _exit(3);
                if (!archive::export_archive(own->get()).ok() || !archive::inspect_in(zip, dir.path()).ok())
                    _exit(4);
            }
        }
        // The wait is random between 0 and two rounds, so kills land at varied points of restore,
        // export and preview.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % (2 * round_us + 1)));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        // A child that ended by itself failed a step, and its exit code tells which one.
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);

        // A killed restore may leave temporary files; after the sweep none may remain.
        archive::sweep_temporary_files(dir.path());
        EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
        // The program reopens the database first, then the raw check requires an intact file
        // holding exactly A or B.
        auto reopened = open_ok(path);
        RawDb raw(path);
        EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
        std::string print = fingerprint(raw);
        EXPECT_TRUE(print == print_a || print == print_b) << print;
        states.insert(print);
        // The machine's verifier is in force after every kill, even when B's data are in place.
        EXPECT_EQ(verifier_of(raw), machine);
    }
    // Both data sets were met at a kill, so kills did fall inside restores.
    EXPECT_EQ(states.size(), 2u);
}

namespace {

// A database written outside the program: `before` on the empty file (its text encoding, say),
// then the program's layout, then `after`.
Bytes database_made(const std::string& before, const std::string& after)
{
    // Three stages on one file: raw SQL on the empty database, the program's layout made by
    // opening it, and raw SQL again.
    TempDir dir;
    std::string path = dir.file("source.sqlite3");
    {
        RawDb raw(path);
        // This runs before the program opens the file, so settings fixed at creation, such as the
        // text encoding, take effect.
        raw.exec(before);
    }
    {
        auto db = open_ok(path);
    }
    {
        RawDb raw(path);
        raw.exec(after);
        // Leaving WAL puts the whole database back into the main file, so the bytes read below are
        // complete.
        raw.exec("PRAGMA journal_mode=DELETE");
    }
    return read_file(path);
}

std::string verifier_for(std::string_view password)
{
    TempDir dir;
    auto db = open_ok(dir.file("p.sqlite3"));
    EXPECT_TRUE(lendra::admin::set_password(db.get(), std::nullopt, password).ok());
    auto stored = lendra::admin::stored(db.get());
    // An empty string when no verifier is stored; the caller checks for that.
    return stored.ok() && *stored ? **stored : std::string();
}

// The schema as the engine keeps it, object by object.
std::string schema_of(RawDb& raw)
{
    std::string out;
    // One line per object, ordered by name, so two schemas compare as plain text.
    for (const auto& row : raw.rows("SELECT type||' '||name||' '||ifnull(sql,'') FROM sqlite_master ORDER BY name"))
        out += row + "\n";
    return out;
}

// The items columns without later additions, used to rebuild the table WITHOUT ROWID.
const std::string items_columns =
    "id TEXT PRIMARY KEY, name TEXT NOT NULL, category TEXT NOT NULL, owner TEXT NOT NULL, owner_name TEXT NOT "
    "NULL, value_cents INTEGER, location TEXT NOT NULL, serial TEXT NOT NULL, notes TEXT NOT NULL, photo TEXT NOT "
    "NULL, created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, serial_photo TEXT NOT NULL DEFAULT '', archived "
    "INTEGER NOT NULL DEFAULT 0";
// The loans columns, used to rebuild the table with an extra CHECK.
const std::string loans_columns =
    "id TEXT PRIMARY KEY, item_id TEXT NOT NULL REFERENCES items(id), student_id TEXT REFERENCES students(id), "
    "borrower TEXT NOT NULL, start_date TEXT NOT NULL, end_date TEXT NOT NULL, returned_date TEXT, cancelled INTEGER "
    "NOT NULL DEFAULT 0, mail_settings TEXT NOT NULL DEFAULT '{}', anomalies TEXT NOT NULL DEFAULT '', "
    "rules_snapshot TEXT NOT NULL DEFAULT '', signer_name TEXT NOT NULL DEFAULT '', signature_json TEXT NOT NULL "
    "DEFAULT '[]', signed_at TEXT NOT NULL DEFAULT '', item_snapshot TEXT NOT NULL DEFAULT ''";

} // namespace

// Whatever an archive's database declares, what goes in is its rows in the program's own layout:
// the machine's password stays the only one in force, and every later command works on the
// connections kept open across the restore.
TEST_F(Archive, RestoreTakesTheArchivesRowsIntoTheProgramsOwnLayout)
{
    // A verifier for another password, planted in the archive under both key cases.
    const std::string pirate = verifier_for("pirate");
    ASSERT_FALSE(pirate.empty());
    ASSERT_TRUE(lendra::admin::set_password(db.get(), std::nullopt, "machine-2026").ok());
    std::string program_schema;
    {
        // The reference schema comes from a database the program has just created.
        TempDir fresh;
        open_ok(fresh.file("fresh.sqlite3"));
        RawDb raw(fresh.file("fresh.sqlite3"));
        program_schema = schema_of(raw);
    }
    struct Case
    {
        const char* label;
        std::string before;
        std::string after;
    };
    // Each case changes how the archived database is declared: case-blind preference keys holding
    // two copies of the other password, UTF-16 text, items without rowid, a check every row fails
    // (rows put in with checks ignored), an expression index, a generated column, an extra unique
    // index, and loans lacking later columns.
    const Case cases[] = {
        {"case-blind preferences holding the archive's password", "",
         seeded_data +
             "DROP TABLE preferences; CREATE TABLE preferences (key TEXT COLLATE NOCASE, value TEXT NOT "
             "NULL); CREATE UNIQUE INDEX binary_key ON preferences(key COLLATE BINARY);"
             "INSERT INTO preferences VALUES ('ADMIN_PASSWORD','" +
             pirate + "'),('admin_password','" + pirate + "');"},
        {"text in UTF-16", "PRAGMA encoding='UTF-16le';", seeded_data},
        {"items without rowid", "",
         "PRAGMA foreign_keys=OFF; DROP TABLE items; CREATE TABLE items (" + items_columns + ") WITHOUT ROWID;" +
             seeded_data},
        {"a check on loans that no row passes", "",
         "PRAGMA foreign_keys=OFF; DROP TABLE loans; CREATE TABLE loans (" + loans_columns +
             ", CHECK (length(hex(zeroblob(1000000))) < 0)); PRAGMA ignore_check_constraints=ON;" + seeded_data},
        {"an expression index", "", seeded_data + "CREATE INDEX shouting ON items(upper(name)||length(notes));"},
        {"a generated column", "",
         seeded_data + "ALTER TABLE items ADD COLUMN loud TEXT GENERATED ALWAYS AS (upper(name)) VIRTUAL;"},
        {"an extra unique index", "", seeded_data + "CREATE UNIQUE INDEX one_name ON items(name);"},
        {"loans missing their later columns", "",
         "PRAGMA foreign_keys=OFF; DROP TABLE loans; CREATE TABLE loans (id TEXT PRIMARY KEY, item_id TEXT NOT NULL "
         "REFERENCES items(id), student_id TEXT REFERENCES students(id), borrower TEXT NOT NULL, start_date TEXT NOT "
         "NULL, end_date TEXT NOT NULL, returned_date TEXT, cancelled INTEGER NOT NULL DEFAULT 0);" +
             seeded_data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The preview must accept each archive before the restore is tried.
        auto zip = backup_of(database_made(c.before, c.after), std::nullopt, 2, 1, 1);
        auto inspected = archive::inspect_in(zip, dir.path());
        ASSERT_TRUE(inspected.ok()) << inspected.error();
        // A second connection opened and used before the restore, to check that it still works
        // afterwards.
        auto kept = open_ok(path);
        ASSERT_TRUE(lendra::items::list_summaries(kept.get(), std::nullopt).ok());
        auto restored = archive::restore(db.get(), zip);
        ASSERT_TRUE(restored.ok()) << restored.error();

        RawDb raw(path);
        // Every object the archive declared is gone; only the program's own schema remains.
        EXPECT_EQ(schema_of(raw), program_schema);
        EXPECT_EQ(raw.one("PRAGMA encoding"), "UTF-8");
        EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(fingerprint(raw), "i1,i2/1/1");
        EXPECT_EQ(raw.one("SELECT name FROM items WHERE id='i1'"), "Caméra");
        // Exactly one admin_password key survives, in any letter case.
        EXPECT_EQ(raw.one("SELECT count(*) FROM preferences WHERE lower(key)='admin_password'"), "1");
        // Only the machine's password opens admin access; the planted one does not.
        EXPECT_TRUE(lendra::admin::require(db.get(), "machine-2026").ok());
        EXPECT_FALSE(lendra::admin::require(db.get(), "pirate").ok());

        // The restoring connection, and one kept open from before, go on reading and writing.
        for (auto* connection : {db.get(), kept.get()}) {
            EXPECT_TRUE(lendra::items::list_summaries(connection, std::nullopt).ok());
            EXPECT_TRUE(lendra::items::add(connection, item("Après")).ok());
        }
        // The loan can still be closed through the connection kept open from before.
        auto closed = lendra::loans::close(kept.get(), "l1", "2026-01-09", false);
        EXPECT_TRUE(closed.ok()) << closed.error();
        EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
    }
}

// A schema that makes the engine compute without end is stopped, during the preview as during
// the restore, and the live data stay as they were.
TEST_F(Archive, ChecksOfACostlyArchiveStopInTime)
{
    add_ok(db.get(), item("Reste"));
    RawDb raw(path);
    std::string before = fingerprint(raw);
    std::string rows;
    // 60 rows, each of which makes the index below compute over megabytes.
    for (int i = 0; i < 60; ++i)
        rows += "INSERT INTO items(id,name,category,owner,owner_name,location,serial,notes,photo) VALUES ('c" +
                std::to_string(i) + "','x','camera','school','','','','','');";
    // The index expression hexes a zeroblob of over 4 MB per row, so checking the archive takes
    // far longer than the limit.
    auto costly = database_made("", rows + "CREATE INDEX slow ON items(length(hex(zeroblob(4000000 + length(id)))));");
    auto zip = backup_of(costly, std::nullopt, 60, 0, 0);
    // With a 100 ms limit, unpack must stop and refuse, leaving the live data and the directory
    // untouched.
    auto unpacked = archive::unpack(zip, dir.path(), std::chrono::milliseconds(100));
    EXPECT_EQ(message_of(unpacked), "Vérification de la sauvegarde trop longue : archive refusée.");
    EXPECT_EQ(fingerprint(raw), before);
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

// Values the program never writes, brought by an archive: each is judged as the program judges
// it when it writes the field. Broken JSON and photos are put back to their empty form, or their
// well-formed entries kept; a text past its field's limit or a day that is not one refuses the
// archive and leaves the live data as they were.
TEST_F(Archive, RestoredValuesAreJudgedByTheRulesTheProgramWritesThemBy)
{
    // 100 000 opening brackets, then as many closing ones: well-formed JSON, but nested very deep.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const std::string tiny_jpeg = lendra::testing::small_jpeg;
    struct Case
    {
        const char* label;
        std::string sql;
        // Empty when the archive is refused.
        std::string query;
        std::string expected;
        // A non-empty refusal means the archive must be refused with exactly this message.
        std::string refusal = {};
    };
    // Repaired cases keep only well-formed parts. In the mixed extensions, one entry remains, so
    // the query gives 1 followed by 2026-01-12. The service log keeps only its numeric-time entry.
    // Return photos keep the one real JPEG, whose base64 starts at character 24. A snapshot that
    // is no object is rebuilt from the item, and an unknown return state becomes empty. Over-long
    // accessories or notes, and invalid dates, refuse the archive.
    const Case cases[] = {
        {"extensions nested 100 000 deep", "UPDATE loans SET extensions='" + deep + "'", "SELECT extensions FROM loans",
         "[]"},
        {"mail settings nested 100 000 deep", "UPDATE loans SET mail_settings='{\"a\":" + deep + "}'",
         "SELECT mail_settings FROM loans", "{}"},
        {"an extension of another shape among good ones",
         "UPDATE loans SET extensions='[{\"from\":\"2026-01-09\",\"to\":\"2026-01-12\",\"at\":\"1767000000000\"},"
         "{\"from\":\"\",\"to\":5,\"at\":\"x\"},7]'",
         "SELECT json_array_length(extensions)||json_extract(extensions,'$[0].to') FROM loans", "12026-01-12"},
        {"a service log entry with a time that is no number",
         "UPDATE items SET service_log='[{\"at\":\"hier\",\"out\":true,\"note\":\"Écran\",\"loan_id\":\"l1\"},"
         "{\"at\":\"1767000000000\",\"out\":true,\"note\":\"Écran\",\"loan_id\":\"l1\"}]' WHERE id='i1'",
         "SELECT json_extract(service_log,'$[0].at')||'/'||json_array_length(service_log) FROM items WHERE id='i1'",
         "1767000000000/1"},
        {"a kit that is not a list", "UPDATE items SET usual_kit='{\"i2\":1}' WHERE id='i1'",
         "SELECT usual_kit FROM items WHERE id='i1'", "[]"},
        {"return photos that are no image, beside a real one",
         "UPDATE loans SET return_photos=json_array('data:image/jpeg;base64,not*base64','" + tiny_jpeg +
             "','data:image/jpeg;base64,iVBORw0KGgo=')",
         "SELECT json_array_length(return_photos)||substr(json_extract(return_photos,'$[0]'),24,4) FROM loans",
         "1/9j/"},
        {"a signature of points that are not pairs", "UPDATE loans SET signature_json='[[[1,2,3]],\"x\"]'",
         "SELECT signature_json FROM loans", "[]"},
        {"an item snapshot that is no object", "UPDATE loans SET item_snapshot='[1,2]'",
         "SELECT json_extract(item_snapshot,'$.name') FROM loans", "Caméra"},
        {"an unknown return state", "UPDATE loans SET return_state='parfait'", "SELECT return_state||'.' FROM loans",
         "."},
        {"accessories of 95 kB", "UPDATE items SET accessories=printf('%.*c', 95000, 'x') WHERE id='i2'", "", "",
         "Sauvegarde refusée : les accessoires d’un matériel dépasse 3630 caractères."},
        {"notes of 9 kB", "UPDATE items SET notes=printf('%.*c', 9000, 'n') WHERE id='i2'", "", "",
         "Sauvegarde refusée : les notes d’un matériel dépasse 5000 caractères."},
        {"an empty planned return", "UPDATE loans SET end_date=''", "", "",
         "Sauvegarde refusée : un prêt a une date de début, de retour prévu ou de retour qui n’est pas un jour "
         "valide."},
        {"a day that does not exist", "UPDATE loans SET returned_date='2026-02-30'", "", "",
         "Sauvegarde refusée : un prêt a une date de début, de retour prévu ou de retour qui n’est pas un jour "
         "valide."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir here;
        std::string live_path = here.file("lendra.sqlite3");
        auto live = open_ok(live_path);
        add_ok(live.get(), item("Ancien"));
        // Each archive is the seeded database with the case's SQL applied, declaring counts 2, 1,
        // 1.
        auto zip = backup_of(database_bytes(seeded_data + c.sql + ";"), std::nullopt, 2, 1, 1);
        auto restored = archive::restore(live.get(), zip);
        RawDb raw(live_path);
        // A refusal leaves the live database holding only its own "Ancien".
        if (!c.refusal.empty()) {
            ASSERT_FALSE(restored.ok());
            EXPECT_EQ(restored.error(), c.refusal);
            EXPECT_EQ(raw.one("SELECT group_concat(name) FROM items"), "Ancien");
            continue;
        }
        ASSERT_TRUE(restored.ok()) << restored.error();
        // The stored value after the restore matches its repaired form.
        EXPECT_EQ(raw.one(c.query), c.expected);
        // What reads these values afterwards works on them.
        EXPECT_TRUE(lendra::loans::list(live.get()).ok());
        // Listing and extending loan l1 must work on the repaired values.
        auto extended =
            lendra::loans::extend(live.get(), "l1", "2026-02-20", [] { return std::chrono::system_clock::now(); });
        EXPECT_TRUE(extended.ok()) << extended.error();
    }
}
