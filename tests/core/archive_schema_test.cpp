/*
 * Tests that a backup keeps every table and column that the schema definition lists. It also
 * checks that the manifest writes the schema version as its last key, and that an archive from a
 * later schema, or with a malformed schema_version, is refused alike by both previews and by
 * restore, with the live database left untouched. It checks that restore brings every JSON column
 * back to valid JSON. The helpers dump a table as quoted text, build a manifest that carries a
 * chosen schema version, and substitute one fragment in a text.
 */
#include "archive/archive.h"

#include "store/database.h"
#include "store/schema.h"

#include "archives.h"
#include "small_jpeg.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace archive = lendra::archive;
namespace schema = lendra::schema;
using lendra::testing::RawDb;
using lendra::testing::small_jpeg;
using lendra::testing::TempDir;
using namespace lendra::testing::archives;

namespace {

// Every column of every table, as text, row by row: what a database holds.
std::vector<std::string> contents(RawDb& raw, const schema::Table& table)
{
    // Builds a query such as "SELECT quote(id),quote(name) FROM items ORDER BY rowid". SQLite's
    // quote() renders each value as an SQL literal, so the comparison tells the integer 1 from the
    // text '1' and NULL from ''. Ordering by rowid keeps both databases' rows in the same order.
    std::string columns;
    for (const auto& column : table.columns)
        columns += (columns.empty() ? "quote(" : ",quote(") + std::string(column.name) + ")";
    return raw.rows("SELECT " + columns + " FROM " + std::string(table.name) + " ORDER BY rowid");
}

// A row in every table, every column away from its default, each value one the program accepts.
const std::string every_column =
    "INSERT INTO items VALUES ('i1','Caméra','camera','personal','Mme Dupont',123456,'Local 12','SN-1','rayée','" +
    small_jpeg + "','2026-01-02 10:00:00','" + small_jpeg +
    "',1,'câble\nbatterie',1,'[{\"at\":\"1700000000000\",\"out\":true,\"note\":\"chute\",\"loan_id\":\"l1\"}]',"
    "'[\"i2\"]');"
    "INSERT INTO items(id,name,category,owner,owner_name,location,serial,notes,photo) VALUES "
    "('i2','Micro','sound','school','','','','','');"
    "INSERT INTO students VALUES ('s1','Lemaire','Zoé','Cinéma','B2','lemaire|zoe|cinema|b2','zoe@example.org',1);"
    "INSERT INTO loans VALUES ('l1','i1','s1','Zoé Lemaire','2026-01-05','2026-01-09','2026-01-10',0,"
    "'{\"teacher_name\":\"M. Blanc\"}','coin cassé','Règle 1','Zoé Lemaire','[[[0.1,0.2],[0.3,0.4]]]',"
    "'1700000000000','{\"name\":\"Caméra\",\"category\":\"camera\",\"owner\":\"personal\",\"owner_name\":\"Mme "
    "Dupont\",\"serial\":\"SN-1\",\"accessories\":\"câble\"}',"
    "'[{\"from\":\"2026-01-09\",\"to\":\"2026-01-12\",\"at\":\"1700000000000\"}]','anomalie','rayure',"
    "'[\"batterie\"]','g1','[\"" +
    small_jpeg +
    "\"]');"
    "INSERT INTO preferences VALUES ('loan_mail','{\"teacher_name\":\"M. Blanc\"}');";

// The fingerprint is taken over these exact bytes, and the counts 2, 1 and 1 are those of
// seeded_data. Only the schema version can then make a case fail.
std::string manifest_with_schema(const Bytes& database, std::uint32_t schema_version)
{
    archive::Manifest manifest{"Quillby-Lendra", 1, sha256_of(database), "1700000000", 2, 1, 1, schema_version};
    return archive::manifest_json(manifest);
}

// Replaces only the first occurrence. A missing fragment fails the test through EXPECT_NE, but the
// text still comes back unchanged, so the remaining cases run.
std::string replaced(std::string text, const std::string& what, const std::string& by)
{
    auto at = text.find(what);
    EXPECT_NE(at, std::string::npos) << text;
    return at == std::string::npos ? text : text.replace(at, what.size(), by);
}

} // namespace

// Exports a database that fills every column, restores it into a fresh database at another path,
// and compares every table of the definition between the two, row by row.
TEST_F(Archive, RestoreKeepsARowOfEveryTableOfTheDefinitionWithEveryColumn)
{
    RawDb(path).exec(every_column);
    auto zip = export_ok();
    TempDir elsewhere;
    std::string other_path = elsewhere.file("lendra.sqlite3");
    auto other = open_ok(other_path);
    auto restored = archive::restore(other.get(), zip);
    ASSERT_TRUE(restored.ok()) << restored.error();
    RawDb source(path);
    RawDb copy(other_path);
    for (const auto& table : schema::tables()) {
        SCOPED_TRACE(std::string(table.name));
        auto rows = contents(source, table);
        // Fails as soon as the definition gains a table that the fixture leaves empty, because an
        // empty table would compare equal without testing anything.
        EXPECT_FALSE(rows.empty()) << "the fixture needs a row of this table";
        EXPECT_EQ(contents(copy, table), rows);
    }
}

// Checks that the manifest keeps version 1 and adds schema_version, both as JSON values and as
// bytes.
TEST_F(Archive, ExportedManifestNamesTheSchemaAfterTheOlderKeys)
{
    auto zip = export_ok();
    auto manifest = entry(zip, "manifest.json");
    std::string text(manifest.begin(), manifest.end());
    auto json = nlohmann::json::parse(text);
    EXPECT_EQ(json["version"], 1);
    EXPECT_EQ(json["schema_version"], schema::current_version);
    // The key must come after all the others, after ",\n  ", with its value followed directly by
    // "\n}" to close the object.
    EXPECT_TRUE(text.ends_with(",\n  \"schema_version\": " + std::to_string(schema::current_version) + "\n}")) << text;
    auto inspected = archive::inspect_in(zip, dir.path());
    ASSERT_TRUE(inspected.ok()) << inspected.error();
    // A preview reads the key back as an optional that holds the current version.
    EXPECT_EQ(inspected->schema_version, std::optional<std::uint32_t>(schema::current_version));
}

// Each archive is checked by the preview from bytes and by the preview from a file. An archive
// that is refused must also be refused by restore, leaving the one item already in the database.
TEST_F(Archive, AnArchiveOfALaterSchemaIsRefusedByThePreviewAndTheRestore)
{
    add_ok(db.get(), item("Déjà là"));
    // The refusal message names both numbers: if the current version were 5, it would read "schéma
    // 6, celui-ci lit jusqu’au schéma 5".
    const auto later = static_cast<std::uint32_t>(schema::current_version + 1);
    const std::string refused =
        "Sauvegarde refusée : elle vient d’une version plus récente de Quillby-Lendra (schéma " +
        std::to_string(later) + ", celui-ci lit jusqu’au schéma " + std::to_string(schema::current_version) + ").";
    auto current = database_bytes(seeded_data);
    auto later_file = database_bytes(seeded_data + "PRAGMA user_version=" + std::to_string(later) + ";");
    struct Case
    {
        const char* label;
        Bytes zip;
        std::string message;
    };
    // The three malformed cases start from schema 3, because the manifest's last line is then ":
    // 3\n". No other key has the value 3 (the counts are 2, 1 and 1), so replaced() touches only
    // schema_version.
    const Case cases[] = {
        {"manifest of a later schema", backup_of(current, manifest_with_schema(current, later)), refused},
        {"database of a later schema, manifest without the key", backup_of(later_file, std::nullopt, 2, 1, 1), refused},
        {"schema as text", backup_of(current, replaced(manifest_with_schema(current, 3), ": 3\n", ": \"3\"\n")),
         "Manifeste invalide."},
        {"schema negative", backup_of(current, replaced(manifest_with_schema(current, 3), ": 3\n", ": -3\n")),
         "Manifeste invalide."},
        {"schema given twice",
         backup_of(current, replaced(manifest_with_schema(current, 3), "{", "{\"schema_version\": 3,")),
         "Manifeste invalide."},
        {"an older schema", backup_of(current, manifest_with_schema(current, 3)), "<ok>"},
        {"the current schema", backup_of(current, manifest_with_schema(current, schema::current_version)), "<ok>"},
        {"no schema: an archive of an older program", backup_of(current, std::nullopt, 2, 1, 1), "<ok>"},
    };
    // Accepted cases give "<ok>" and are only previewed. Refused cases go through restore as well.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(message_of(archive::inspect_in(c.zip, dir.path())), c.message);
        EXPECT_EQ(message_of(archive::inspect_file(archive_file(c.zip), dir.path())), c.message);
        if (c.message != "<ok>") {
            EXPECT_EQ(message_of(archive::restore(db.get(), c.zip)), c.message);
            RawDb raw(path);
            // group_concat yields exactly "Déjà là" only if that item is still the sole row, so
            // restore changed nothing.
            EXPECT_EQ(raw.one("SELECT group_concat(name) FROM items"), "Déjà là");
        }
        // Every case, accepted or refused, must leave no temporary file in the directory.
        EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
    }
}

TEST_F(Archive, EveryJsonColumnOfTheDefinitionIsJudgedOnRestore)
{
    // Text that is no JSON in every JSON column: each comes back in a form the program reads.
    std::string sql = seeded_data;
    // Writes the unfinished JSON '[{"x":' into every column that the definition flags as JSON, in
    // each table of seeded_data.
    for (const auto& table : schema::tables())
        for (const auto& column : table.columns)
            if (column.json)
                sql += "UPDATE " + std::string(table.name) + " SET " + std::string(column.name) + "='[{\"x\":';";
    // The manifest is built with counts 2, 1 and 1 and has no schema key, so this is read as an
    // archive from an older program, which is accepted.
    auto restored = archive::restore(db.get(), backup_of(database_bytes(sql), std::nullopt, 2, 1, 1));
    ASSERT_TRUE(restored.ok()) << restored.error();
    RawDb raw(path);
    for (const auto& table : schema::tables())
        for (const auto& column : table.columns)
            if (column.json) {
                SCOPED_TRACE(std::string(table.name) + "." + std::string(column.name));
                std::string from = " FROM " + std::string(table.name);
                // A table that lacks rows would pass the json_valid check vacuously, so each table
                // must hold at least one row.
                EXPECT_NE(raw.one("SELECT count(*)" + from), "0");
                // SQLite's json_valid returns 0 for text that is not well-formed JSON, so a count
                // of zero means every row was repaired.
                EXPECT_EQ(raw.one("SELECT count(*)" + from + " WHERE NOT json_valid(" + std::string(column.name) + ")"),
                          "0");
            }
}
