/*
 * Checks the database layout against the table descriptions in schema::tables(). A fresh file must
 * hold exactly those tables and columns, with matching types, NOT NULL flags and defaults, and a
 * user_version equal to schema::current_version. Other tests build files directly through RawDb or
 * the sqlite3 shell at an older or later layout, then call lendra::open. That call must upgrade an
 * older file, refuse a later one without touching a byte, and undo the whole upgrade when a step
 * fails. Each test works in its own TempDir, so no file is shared between tests.
 */
#include "store/schema.h"

#include "store/database.h"
#include "store/upgrades.h"

#include "raw_db.h"
#include "run.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

using lendra::testing::RawDb;
using lendra::testing::run;
using lendra::testing::TempDir;
namespace schema = lendra::schema;

namespace {

// Reads the whole file as raw bytes, so that a refused open can be compared byte for byte with the
// file as it was before.
std::string file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

// lendra::open on a missing path creates the file. The check then runs both ways: no described
// table may be missing, and no extra table may exist.
TEST(Schema, AFreshDatabaseHoldsExactlyTheDescribedTablesAndColumns)
{
    TempDir dir;
    std::string path = dir.file("lendra.sqlite3");
    ASSERT_TRUE(lendra::open(path).ok());
    RawDb raw(path);
    std::set<std::string> described;
    for (const auto& table : schema::tables())
        described.emplace(table.name);
    std::set<std::string> present;
    // Tables whose names start with sqlite_ belong to SQLite itself and are not part of the
    // described layout.
    for (const auto& name : raw.rows("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"))
        present.insert(name);
    EXPECT_EQ(present, described);
    for (const auto& table : schema::tables()) {
        SCOPED_TRACE(std::string(table.name));
        std::vector<std::string> columns;
        for (const auto& column : table.columns)
            columns.emplace_back(column.name);
        EXPECT_EQ(raw.rows("SELECT name FROM pragma_table_info('" + std::string(table.name) + "')"), columns);
        // Each column as its definition makes it: type, NOT NULL and default.
        for (const auto& column : table.columns) {
            // Builds one line per column as type|notnull|default. For example, "INTEGER NOT NULL
            // DEFAULT 0" should read back as INTEGER|1|0, and a column without a default gets an
            // empty last part.
            auto info = raw.one("SELECT type||'|'||\"notnull\"||'|'||ifnull(dflt_value,'') FROM pragma_table_info('" +
                                std::string(table.name) + "') WHERE name='" + std::string(column.name) + "'");
            std::string definition(column.definition);
            // The definition must begin with the declared type that SQLite reports, which is the
            // text before the first bar.
            EXPECT_TRUE(definition.starts_with(info.substr(0, info.find('|')))) << column.name;
            // The notnull flag must be 1 exactly when the definition contains NOT NULL.
            EXPECT_EQ(info.find("|1|") != std::string::npos, definition.find("NOT NULL") != std::string::npos)
                << column.name;
            auto default_at = definition.find("DEFAULT ");
            // Skips the 8 characters of "DEFAULT ", so everything after it must equal SQLite's
            // dflt_value verbatim. A default must therefore be the last part of a definition.
            std::string wanted = default_at == std::string::npos ? "" : definition.substr(default_at + 8);
            EXPECT_EQ(info.substr(info.rfind('|') + 1), wanted) << column.name;
        }
    }
    // A fresh file is stamped with the current layout number, so it never runs upgrades again.
    EXPECT_EQ(raw.one("PRAGMA user_version"), std::to_string(schema::current_version));
}

TEST(Schema, EveryTablesColumnsComeInTheOrderOfTheirUpgrades)
{
    // An upgrade appends its columns: a table listed in another order would differ between a new
    // file and an upgraded one.
    for (const auto& table : schema::tables()) {
        // Starting at 1 means each column's since must be at least 1, must not drop below the
        // previous column's, and must not pass current_version.
        int last = 1;
        for (const auto& column : table.columns) {
            EXPECT_GE(column.since, last) << table.name << "." << column.name;
            EXPECT_LE(column.since, schema::current_version) << table.name << "." << column.name;
            last = column.since;
        }
    }
}

TEST(Schema, AFileOfALaterLayoutIsRefusedAndLeftByteForByte)
{
    // The refusal is checked under both journal modes, because WAL keeps its changes in a separate
    // -wal file beside the database.
    for (bool wal : {false, true}) {
        SCOPED_TRACE(wal ? "write-ahead log" : "rollback journal");
        TempDir dir;
        std::string path = dir.file("lendra.sqlite3");
        ASSERT_TRUE(lendra::open(path).ok());
        // The sqlite3 shell sets the journal mode, adds a row that must survive, and stamps a
        // layout number beyond any this program knows.
        std::string shell = "sqlite3 '" + path + "' \"PRAGMA journal_mode=" + (wal ? "WAL" : "DELETE") +
                            "; INSERT INTO preferences VALUES ('loan_mail','{}'); PRAGMA user_version=999;\"";
        ASSERT_EQ(run(shell).status, 0);
        auto before = file_bytes(path);
        auto hash_before = run("sha256sum < '" + path + "'").text;
        // sha256sum reading stdin prints 64 hex digits, two spaces, a dash and a newline, 68
        // characters in all. This confirms the hash was actually taken.
        ASSERT_EQ(hash_before.size(), 64u + 4u); // digits, "  -", newline
        auto opened = lendra::open(path);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error(), "Cette base vient d’une version plus récente de Quillby-Lendra : mets le programme "
                                  "à jour pour l’ouvrir.");
        EXPECT_EQ(run("sha256sum < '" + path + "'").text, hash_before);
        EXPECT_EQ(file_bytes(path), before);
        // A -wal file left behind would mean the refused open had touched the database.
        EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
        // The data and the foreign layout number are still readable afterwards by an independent
        // client.
        EXPECT_EQ(run("sqlite3 '" + path + "' 'PRAGMA user_version; SELECT key FROM preferences'").text,
                  "999\nloan_mail\n");
    }
}

TEST(Schema, AnUpgradeThatFailsLeavesTheFileAtItsFormerLayout)
{
    // A loan whose item is gone cannot take a snapshot (the column is NOT NULL): the upgrade
    // stops there, and the columns added before it go too.
    TempDir dir;
    std::string path = dir.file("lendra.sqlite3");
    {
        RawDb raw(path);
        // Builds a layout-0 file (user_version is never set) whose single loan points to an item
        // id that has no row in items.
        raw.exec("CREATE TABLE items (id TEXT PRIMARY KEY, name TEXT NOT NULL, category TEXT NOT NULL, owner TEXT NOT "
                 "NULL, owner_name TEXT NOT NULL, value_cents INTEGER, location TEXT NOT NULL, serial TEXT NOT NULL, "
                 "notes TEXT NOT NULL, photo TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);"
                 "CREATE TABLE loans (id TEXT PRIMARY KEY, item_id TEXT NOT NULL, student_id TEXT, borrower TEXT NOT "
                 "NULL, start_date TEXT NOT NULL, end_date TEXT NOT NULL, returned_date TEXT, cancelled INTEGER NOT "
                 "NULL DEFAULT 0);"
                 "INSERT INTO loans(id,item_id,borrower,start_date,end_date) VALUES "
                 "('l1','gone','x','2026-01-05','2026-01-09');");
    }
    // Captures the full CREATE text of every object, so that any column an upgrade added and then
    // lost would show up as a difference.
    auto schema_before = RawDb(path).one("SELECT group_concat(sql,';') FROM sqlite_master");
    auto opened = lendra::open(path);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "NOT NULL constraint failed: loans.item_snapshot");
    RawDb raw(path);
    EXPECT_EQ(raw.one("SELECT group_concat(sql,';') FROM sqlite_master"), schema_before);
    // The layout number stays at 0: the failed run is undone as a whole, not just the step that
    // failed.
    EXPECT_EQ(raw.one("PRAGMA user_version"), "0");
}

TEST(Schema, AFileThatKnowsItsLayoutTakesOnlyTheLaterUpgrades)
{
    // Layout 6 (archived items, no snapshots yet), numbered: the later columns come, the loans get
    // their snapshot, and the number is the current one.
    TempDir dir;
    std::string path = dir.file("lendra.sqlite3");
    {
        RawDb raw(path);
        // Recreates each described table with only the columns whose since is 6 or less, in
        // described order, which reproduces layout 6.
        for (const auto& table : schema::tables()) {
            std::string sql = "CREATE TABLE " + std::string(table.name) + " (";
            bool first = true;
            for (const auto& column : table.columns)
                if (column.since <= 6) {
                    sql += (first ? "" : ",") + std::string(column.name) + " " + std::string(column.definition);
                    first = false;
                }
            raw.exec(sql + ")");
        }
        raw.exec("INSERT INTO items(id,name,category,owner,owner_name,location,serial,notes,photo,archived) VALUES "
                 "('i1','Trépied','light','school','','','T-1','','',1);"
                 "INSERT INTO loans(id,item_id,borrower,start_date,end_date) VALUES "
                 "('l1','i1','x','2026-01-05','2026-01-09');"
                 "PRAGMA user_version=6;");
    }
    ASSERT_TRUE(lendra::open(path).ok());
    RawDb raw(path);
    EXPECT_EQ(raw.one("PRAGMA user_version"), std::to_string(schema::current_version));
    // The archived flag set at layout 6 survives, and usual_kit, added later, takes its default of
    // [].
    EXPECT_EQ(raw.one("SELECT archived||'|'||usual_kit FROM items"), "1|[]");
    // The upgrade fills each loan's snapshot from its item's name, category, owner, owner_name and
    // serial, and return_photos starts as [].
    EXPECT_EQ(raw.one("SELECT item_snapshot||'|'||return_photos FROM loans"),
              "{\"name\":\"Trépied\",\"category\":\"light\",\"owner\":\"school\",\"owner_name\":\"\",\"serial\":"
              "\"T-1\"}|[]");
}
