#include "archive.h"

#include "admin.h"
#include "database.h"
#include "items.h"

#include "raw_db.h"
#include "run.h"
#include "temp_dir.h"
#include "zip_writer.h"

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
using Bytes = std::vector<std::uint8_t>;

namespace {

const std::string jpeg_prefix = "data:image/jpeg;base64,";

Bytes bytes_of(std::string_view text)
{
    return {text.begin(), text.end()};
}

Bytes read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string sha256_of(const Bytes& bytes)
{
    TempDir dir;
    write_file(dir.file("x"), bytes);
    return run("sha256sum " + dir.file("x")).text.substr(0, 64);
}

// Names of the files a temporary-file owner could leave in a folder.
std::vector<std::string> leftovers(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().starts_with(".tmp"))
            names.push_back(entry.path().filename().string());
    return names;
}

template <typename T> std::string message_of(const lendra::Result<T>& result)
{
    return result.ok() ? std::string("<ok>") : result.error();
}

lendra::Connection open_ok(const std::string& path)
{
    auto db = lendra::open(path);
    EXPECT_TRUE(db.ok()) << db.error();
    return std::move(db).value();
}

NewItem item(std::string name, std::optional<std::int64_t> cents = std::nullopt, std::string photo = "")
{
    NewItem item;
    item.name = std::move(name);
    item.category = "camera";
    item.owner = "school";
    item.value_cents = cents;
    item.photo = std::move(photo);
    return item;
}

std::string add_ok(sqlite3* db, const NewItem& item)
{
    auto id = lendra::items::add(db, item);
    EXPECT_TRUE(id.ok()) << id.error();
    return id.ok() ? *id : std::string();
}

// A photo of about `size` bytes that does not compress, as a camera's JPEG would not.
std::string noisy_photo(std::size_t size, unsigned seed)
{
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 random(seed);
    std::string photo = jpeg_prefix;
    while (photo.size() < size)
        photo += alphabet[random() % 64];
    return photo;
}

// The ids of every row of the three tables: which data set a database holds.
std::string fingerprint(RawDb& raw)
{
    return raw.one("SELECT (SELECT group_concat(id) FROM (SELECT id FROM items ORDER BY id))||'/'||"
                   "(SELECT count(*) FROM students)||'/'||(SELECT count(*) FROM loans)");
}

std::string verifier_of(RawDb& raw)
{
    return raw.one("SELECT value FROM preferences WHERE key='admin_password'");
}

// A database file written outside the program, in the current layout plus `extra` SQL, in its
// rollback-journal form unless `wal` is asked for.
Bytes database_bytes(const std::string& extra, bool wal = false)
{
    TempDir dir;
    std::string path = dir.file("source.sqlite3");
    {
        auto db = open_ok(path);
    }
    {
        RawDb raw(path);
        raw.exec(extra);
        raw.exec(wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
    }
    return read_file(path);
}

std::string manifest_text(const std::string& sha, std::uint64_t items, std::uint64_t students, std::uint64_t loans)
{
    return archive::manifest_json(archive::Manifest{"Quillby-Lendra", 1, sha, "1700000000", items, students, loans});
}

// A backup of `database` as the program writes it, with the manifest's text chosen by the test
// when given.
Bytes backup_of(const Bytes& database, std::optional<std::string> manifest = std::nullopt, std::uint64_t items = 0,
                std::uint64_t students = 0, std::uint64_t loans = 0)
{
    std::string text = manifest.value_or(manifest_text(sha256_of(database), items, students, loans));
    return zip_bytes({{"manifest.json", bytes_of(text)}, {"database.sqlite3", database}});
}

const std::string seeded_data = "INSERT INTO items(id,name,category,owner,owner_name,location,serial,notes,photo) "
                                "VALUES ('i1','Caméra','camera','school','','','','',''),"
                                "('i2','Micro','sound','school','','','','','');"
                                "INSERT INTO students(id,last_name,first_name,section,year,identity_key) VALUES "
                                "('s1','Lemaire','Zoé','Cinéma','B2','lemaire|zoe|cinema|b2');"
                                "INSERT INTO loans(id,item_id,student_id,borrower,start_date,end_date) VALUES "
                                "('l1','i1','s1','Zoé Lemaire','2026-01-05','2026-01-09');";

class Archive : public ::testing::Test
{
  protected:
    std::filesystem::path archive_file(const Bytes& bytes, const std::string& name = "backup.zip")
    {
        auto path = dir.path() / name;
        write_file(path, bytes);
        return path;
    }

    Bytes export_ok()
    {
        auto bytes = archive::export_archive(db.get());
        EXPECT_TRUE(bytes.ok()) << bytes.error();
        return bytes.ok() ? std::move(bytes).value() : Bytes();
    }

    Bytes entry(const Bytes& zip, const std::string& name)
    {
        auto path = archive_file(zip, "entry.zip");
        auto out = run("unzip -p " + path.string() + " " + name);
        EXPECT_EQ(out.status, 0);
        return bytes_of(out.text);
    }

    TempDir dir;
    std::string path = dir.file("lendra.sqlite3");
    lendra::Connection db = open_ok(path);
};

} // namespace

TEST_F(Archive, ExportIsReadByUnzipZipinfoSqliteAndSha256sum)
{
    add_ok(db.get(), item("Caméra", 125000, noisy_photo(300'000, 1)));
    add_ok(db.get(), item("Trépied"));
    RawDb(path).exec(seeded_data);
    auto zip = export_ok();
    auto file = archive_file(zip);

    EXPECT_EQ(run("unzip -tq " + file.string() + " >/dev/null").status, 0);
    auto listing = run("zipinfo " + file.string()).text;
    std::regex line(R"(^([-dlrwx]{10})\s+\S+\s+(\S+)\s+\d+\s+\S+\s+(\S+)\s+(\S+ \S+)\s+(\S+)$)");
    std::vector<std::string> entries;
    std::istringstream lines(listing);
    for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        if (std::regex_match(text, match, line)) {
            EXPECT_EQ(match[1], "-rw-r--r--") << text;
            EXPECT_EQ(match[2], "unx") << text;
            EXPECT_EQ(match[3], "defN") << text; // deflated at a normal level
            EXPECT_EQ(match[4], "80-Jan-01 00:00") << text;
            entries.push_back(match[5]);
        }
    }
    EXPECT_EQ(entries, (std::vector<std::string>{"manifest.json", "database.sqlite3"})) << listing;
    // No archive comment: the end record is the last 22 bytes.
    ASSERT_GE(zip.size(), 22u);
    EXPECT_EQ(Bytes(zip.end() - 22, zip.end() - 18), (Bytes{0x50, 0x4b, 0x05, 0x06}));

    auto database = entry(zip, "database.sqlite3");
    write_file(dir.path() / "extracted.sqlite3", database);
    EXPECT_EQ(run("sqlite3 -readonly " + dir.file("extracted.sqlite3") + " 'PRAGMA integrity_check'").text, "ok\n");
    EXPECT_EQ(run("sqlite3 -readonly " + dir.file("extracted.sqlite3") +
                  " 'SELECT count(*) FROM items; SELECT count(*) FROM students; SELECT count(*) FROM loans'")
                  .text,
              "4\n1\n1\n");
    std::string sha = run("sha256sum " + dir.file("extracted.sqlite3")).text.substr(0, 64);

    auto manifest = entry(zip, "manifest.json");
    std::string text(manifest.begin(), manifest.end());
    std::smatch created;
    ASSERT_TRUE(std::regex_search(text, created, std::regex("\"created_at\": \"([0-9]+)\"")));
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    EXPECT_LE(std::abs(std::stoll(created[1]) - now.count()), 5);
    EXPECT_EQ(text, "{\n  \"format\": \"Quillby-Lendra\",\n  \"version\": 1,\n  \"sha256\": \"" + sha +
                        "\",\n  \"created_at\": \"" + created[1].str() +
                        "\",\n  \"items\": 4,\n  \"students\": 1,\n  \"loans\": 1\n}");
    // The copy carries no write-ahead-log mark, so a reader needs no files beside it.
    EXPECT_EQ(database[18], 1);
    EXPECT_EQ(database[19], 1);
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

TEST_F(Archive, TwoExportsOfUnchangedDataDifferOnlyInCreationTime)
{
    add_ok(db.get(), item("Caméra", 5, noisy_photo(600'000, 2)));
    RawDb(path).exec(seeded_data);
    auto first = export_ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto second = export_ok();
    EXPECT_EQ(entry(first, "database.sqlite3"), entry(second, "database.sqlite3"));
    auto without_time = [&](const Bytes& zip) {
        auto manifest = entry(zip, "manifest.json");
        return std::regex_replace(std::string(manifest.begin(), manifest.end()),
                                  std::regex("\"created_at\": \"[0-9]+\""), "");
    };
    EXPECT_EQ(without_time(first), without_time(second));
    EXPECT_NE(first, second);
}

TEST_F(Archive, ExportRefusesADatabaseOver100MegabytesAndLeavesNothing)
{
    RawDb raw(path);
    raw.exec("INSERT INTO items(id,name,category,owner,owner_name,location,serial,notes,photo) "
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<34) "
             "SELECT 'i'||i,'x','camera','school','','','','','data:image/jpeg;base64,'||hex(randomblob(1500000)) "
             "FROM n");
    EXPECT_EQ(message_of(archive::export_archive(db.get())), "Sauvegarde limitée à 100 Mo dans cette version.");
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

TEST_F(Archive, InspectReturnsTheManifestOfAnExportAndLeavesNothing)
{
    add_ok(db.get(), item("Caméra"));
    RawDb(path).exec(seeded_data);
    auto zip = export_ok();
    auto manifest = entry(zip, "manifest.json");
    TempDir preview;
    auto inspected = archive::inspect_in(zip, preview.path());
    ASSERT_TRUE(inspected.ok()) << inspected.error();
    EXPECT_EQ(archive::manifest_json(*inspected), std::string(manifest.begin(), manifest.end()));
    EXPECT_EQ(inspected->items, 3u);
    EXPECT_TRUE(std::filesystem::is_empty(preview.path()));
}

TEST_F(Archive, AcceptsWriteAheadLogDatabasesExtraKeysAndEmptyTablesWithoutLeavingFiles)
{
    struct Case
    {
        const char* label;
        Bytes zip;
    };
    auto wal = database_bytes(seeded_data, true);
    ASSERT_EQ(wal[18], 2);
    auto plain = database_bytes("");
    std::string extra = "{\"format\":\"Quillby-Lendra\",\"version\":1,\"sha256\":\"" + sha256_of(plain) +
                        "\",\"created_at\":\"\",\"items\":0,\"students\":0,\"loans\":0,\"comment\":[1,{}]}";
    const Case cases[] = {
        {"database in write-ahead-log mode", backup_of(wal, std::nullopt, 2, 1, 1)},
        {"unknown manifest keys", backup_of(plain, extra)},
        {"stored entries", zip_bytes({{"manifest.json", bytes_of(manifest_text(sha256_of(plain), 0, 0, 0)), 0},
                                      {"database.sqlite3", plain, 0}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir preview;
        auto inspected = archive::inspect_in(c.zip, preview.path());
        EXPECT_TRUE(inspected.ok()) << inspected.error();
        EXPECT_TRUE(std::filesystem::is_empty(preview.path()));
    }
}

TEST_F(Archive, UnpackRunsEachCheckInOrderWithItsMessageAndLeavesNothing)
{
    auto good = database_bytes(seeded_data);
    std::string sha = sha256_of(good);
    auto good_manifest = bytes_of(manifest_text(sha, 2, 1, 1));
    auto with_manifest = [&](const std::string& text) { return backup_of(good, text); };
    auto manifest_json = [&](const std::string& version, const std::string& items, const std::string& created = "\"1\"",
                             const std::string& format = "\"Quillby-Lendra\"") {
        return "{\"format\":" + format + ",\"version\":" + version + ",\"sha256\":\"" + sha +
               "\",\"created_at\":" + created + ",\"items\":" + items + ",\"students\":1,\"loans\":1}";
    };
    auto two = [&](ZipEntry first, ZipEntry second) { return zip_bytes({std::move(first), std::move(second)}); };
    auto hostile_database = [&](const std::string& sql, std::uint64_t items = 2) {
        auto bytes = database_bytes(seeded_data + sql);
        return backup_of(bytes, std::nullopt, items, 1, 1);
    };
    Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    Bytes long_manifest = good_manifest;
    long_manifest.insert(long_manifest.end() - 1, 20'000, ' ');
    Bytes cut_in_character = bytes_of("{\"format\":\"" + std::string(19'988, 'x') + "é\"}");
    ASSERT_EQ(cut_in_character.size(), 20'003u); // byte 20 000 is the first of "é"
    Bytes huge_spaces(200'000'000, ' ');
    huge_spaces[0] = '{';
    Bytes huge_database(100'000'001, 0);

    struct Case
    {
        const char* label;
        std::function<Bytes()> zip;
        std::string message;
    };
    const Case cases[] = {
        {"one byte over 100 MB", [] { return Bytes(100'000'001, 0); }, "Archive limitée à 100 Mo."},
        {"exactly 100 MB, not a ZIP", [] { return Bytes(100'000'000, 0); }, "Archive ZIP illisible."},
        {"empty", [] { return Bytes(); }, "Archive ZIP illisible."},
        {"text", [] { return bytes_of("PK\x05\x06 not really"); }, "Archive ZIP illisible."},
        {"three entries",
         [&] {
             return zip_bytes({{"manifest.json", good_manifest}, {"database.sqlite3", good}, {"__MACOSX/", {}}});
         },
         "Archive de sauvegarde non reconnue."},
        {"one entry",
         [&] {
             return zip_bytes({{"manifest.json", good_manifest}});
         },
         "Archive de sauvegarde non reconnue."},
        {"manifest in a folder",
         [&] {
             return two({"backup/manifest.json", good_manifest}, {"database.sqlite3", good});
         },
         "Manifeste absent."},
        {"manifest encrypted",
         [&] {
             return two({"manifest.json", good_manifest, 0, 1}, {"database.sqlite3", good});
         },
         "Manifeste absent."},
        {"manifest in an unknown method",
         [&] {
             return two({"manifest.json", good_manifest, 18}, {"database.sqlite3", good});
         },
         "Manifeste absent."},
        {"two databases, same name",
         [&] {
             return two({"database.sqlite3", good}, {"database.sqlite3", good});
         },
         "Manifeste absent."},
        {"manifest with a wrong CRC",
         [&] {
             return two({"manifest.json", good_manifest, 8, 0, std::nullopt, 1234}, {"database.sqlite3", good});
         },
         "CRC error"},
        {"manifest not UTF-8",
         [&] {
             return two({"manifest.json", bytes_of("{\"format\":\"\xff\"}")}, {"database.sqlite3", good});
         },
         "stream did not contain valid UTF-8"},
        {"manifest cut inside a character",
         [&] {
             return two({"manifest.json", cut_in_character}, {"database.sqlite3", good});
         },
         "stream did not contain valid UTF-8"},
        {"manifest longer than 20 000 bytes",
         [&] {
             return two({"manifest.json", long_manifest}, {"database.sqlite3", good});
         },
         "Manifeste invalide."},
        {"manifest inflating to 200 MB",
         [&] {
             return two({"manifest.json", huge_spaces}, {"database.sqlite3", good});
         },
         "Manifeste invalide."},
        {"manifest not JSON", [&] { return with_manifest("format=Quillby-Lendra"); }, "Manifeste invalide."},
        {"manifest an array", [&] { return with_manifest("[]"); }, "Manifeste invalide."},
        {"key missing", [&] { return with_manifest("{\"format\":\"Quillby-Lendra\",\"version\":1}"); },
         "Manifeste invalide."},
        {"key given twice", [&] { return with_manifest(manifest_json("1", "2").replace(1, 0, "\"items\":2,")); },
         "Manifeste invalide."},
        {"version as text", [&] { return with_manifest(manifest_json("\"1\"", "2")); }, "Manifeste invalide."},
        {"version negative", [&] { return with_manifest(manifest_json("-1", "2")); }, "Manifeste invalide."},
        {"version fractional", [&] { return with_manifest(manifest_json("1.0", "2")); }, "Manifeste invalide."},
        {"version over 32 bits", [&] { return with_manifest(manifest_json("4294967297", "2")); },
         "Manifeste invalide."},
        {"count negative", [&] { return with_manifest(manifest_json("1", "-2")); }, "Manifeste invalide."},
        {"count fractional", [&] { return with_manifest(manifest_json("1", "2.5")); }, "Manifeste invalide."},
        {"count over 64 bits", [&] { return with_manifest(manifest_json("1", "18446744073709551618")); },
         "Manifeste invalide."},
        {"count as text", [&] { return with_manifest(manifest_json("1", "\"2\"")); }, "Manifeste invalide."},
        {"creation time as a number", [&] { return with_manifest(manifest_json("1", "2", "1")); },
         "Manifeste invalide."},
        {"format of another program", [&] { return with_manifest(manifest_json("1", "2", "\"1\"", "\"Lendra\"")); },
         "Format ou version de sauvegarde non pris en charge."},
        {"version 2", [&] { return with_manifest(manifest_json("2", "2")); },
         "Format ou version de sauvegarde non pris en charge."},
        {"largest 32-bit version", [&] { return with_manifest(manifest_json("4294967295", "2")); },
         "Format ou version de sauvegarde non pris en charge."},
        {"two manifests, same name",
         [&] {
             return two({"manifest.json", good_manifest}, {"manifest.json", good_manifest});
         },
         "Base absente."},
        {"database under another name",
         [&] {
             return two({"manifest.json", good_manifest}, {"database.sqlite", good});
         },
         "Base absente."},
        {"database encrypted",
         [&] {
             return two({"manifest.json", good_manifest}, {"database.sqlite3", good, 8, 1});
         },
         "Base absente."},
        {"database declared over 100 MB",
         [&] {
             return two({"manifest.json", good_manifest}, {"database.sqlite3", good, 0, 0, 100'000'001});
         },
         "Base trop volumineuse."},
        {"database inflating past 100 MB while declaring little",
         [&] {
             return two({"manifest.json", good_manifest}, {"database.sqlite3", huge_database, 8, 0, 4096});
         },
         "Sauvegarde endommagée : empreinte incorrecte."},
        {"database with a wrong CRC",
         [&] {
             return two({"manifest.json", good_manifest}, {"database.sqlite3", good, 8, 0, std::nullopt, 99});
         },
         "CRC error"},
        {"fingerprint in capitals",
         [&] {
             std::string upper = sha;
             for (char& c : upper)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return backup_of(good, manifest_text(upper, 2, 1, 1));
         },
         "Sauvegarde endommagée : empreinte incorrecte."},
        {"fingerprint of other bytes", [&] { return backup_of(good, manifest_text(sha256_of(truncated), 2, 1, 1)); },
         "Sauvegarde endommagée : empreinte incorrecte."},
        {"database not SQLite", [&] { return backup_of(bytes_of(std::string(8192, 'x')), std::nullopt, 2, 1, 1); },
         "file is not a database"},
        {"database truncated", [&] { return backup_of(truncated, std::nullopt, 2, 1, 1); },
         "database disk image is malformed"},
        {"empty database file", [&] { return backup_of(Bytes(), std::nullopt, 0, 0, 0); }, "no such table: items"},
        {"a view", [&] { return hostile_database("CREATE VIEW v AS SELECT 1;"); }, "Structure de sauvegarde inconnue."},
        {"a trigger",
         [&] { return hostile_database("CREATE TRIGGER t AFTER INSERT ON items BEGIN DELETE FROM loans; END;"); },
         "Structure de sauvegarde inconnue."},
        {"another table", [&] { return hostile_database("CREATE TABLE extra(x);"); },
         "Structure de sauvegarde inconnue."},
        {"a virtual table named items",
         [&] {
             auto bytes = database_bytes("DROP TABLE loans; DROP TABLE items; CREATE VIRTUAL TABLE items USING "
                                         "fts5(id); PRAGMA writable_schema=ON; DELETE FROM sqlite_master WHERE name "
                                         "LIKE 'items_%'; PRAGMA writable_schema=OFF;");
             return backup_of(bytes, std::nullopt, 0, 0, 0);
         },
         "Structure de sauvegarde inconnue."},
        {"a loan of a missing item",
         [&] { return hostile_database("PRAGMA foreign_keys=OFF; UPDATE loans SET item_id='gone';"); },
         "Liens de prêt invalides dans la sauvegarde."},
        {"counts not those of the manifest", [&] { return hostile_database("", 3); }, "Comptages incohérents."},
        {"counts wrong, database in write-ahead-log mode",
         [&] { return backup_of(database_bytes(seeded_data, true), std::nullopt, 9, 1, 1); }, "Comptages incohérents."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir preview;
        auto inspected = archive::inspect_in(c.zip(), preview.path());
        EXPECT_EQ(message_of(inspected), c.message);
        EXPECT_TRUE(std::filesystem::is_empty(preview.path()));
    }
}

TEST_F(Archive, RestoreReplacesTheDataButKeepsTheMachinesPassword)
{
    const std::string machine = "pbkdf2-sha256$60000$" + std::string(32, 'a') + "$" + std::string(64, 'b');
    const std::string archived = "pbkdf2-sha256$60000$" + std::string(32, 'c') + "$" + std::string(64, 'd');
    struct Case
    {
        const char* label;
        std::optional<std::string> on_machine;
        std::optional<std::string> in_archive;
    };
    const Case cases[] = {
        {"machine with, archive with", machine, archived},
        {"machine with, archive without", machine, std::nullopt},
        {"machine without, archive with", std::nullopt, archived},
        {"machine without, archive without", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir here;
        std::string live_path = here.file("lendra.sqlite3");
        auto live = open_ok(live_path);
        add_ok(live.get(), item("Ancien"));
        if (c.on_machine) {
            ASSERT_TRUE(lendra::admin::put(live.get(), *c.on_machine).ok());
        }
        auto bytes = database_bytes(seeded_data + (c.in_archive ? "INSERT INTO preferences VALUES "
                                                                  "('admin_password','" +
                                                                      *c.in_archive + "');"
                                                                : ""));
        auto restored = archive::restore(live.get(), backup_of(bytes, std::nullopt, 2, 1, 1));
        ASSERT_TRUE(restored.ok()) << restored.error();
        EXPECT_EQ(restored->items, 2u);
        RawDb raw(live_path);
        EXPECT_EQ(fingerprint(raw), "i1,i2/1/1");
        EXPECT_EQ(verifier_of(raw), c.on_machine.value_or("<none>"));
        EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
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
    EXPECT_EQ(raw.one("SELECT id||'|'||serial_photo||'|'||archived FROM items"), "i1||0");
    EXPECT_EQ(raw.one("SELECT count(*) FROM pragma_table_info('students') WHERE name='email'"), "1");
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
    auto bad_preferences = database_bytes(seeded_data + "DROP TABLE preferences; CREATE TABLE preferences(key,value);");
    const std::pair<const char*, Bytes> cases[] = {
        {"counts", backup_of(good, std::nullopt, 5, 1, 1)},
        {"not a zip", bytes_of("nothing")},
        {"preferences without a key", backup_of(bad_preferences, std::nullopt, 2, 1, 1)},
    };
    for (const auto& [label, zip] : cases) {
        SCOPED_TRACE(label);
        auto restored = archive::restore(db.get(), zip);
        EXPECT_FALSE(restored.ok());
        EXPECT_EQ(fingerprint(raw), before);
        EXPECT_EQ(verifier_of(raw), "machine");
        EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
    }
}

TEST_F(Archive, RestoresADatabaseOfAnotherPageSize)
{
    auto small_pages = database_bytes("PRAGMA journal_mode=DELETE; PRAGMA page_size=1024; VACUUM;" + seeded_data);
    ASSERT_EQ(small_pages[16] << 8 | small_pages[17], 1024);
    auto restored = archive::restore(db.get(), backup_of(small_pages, std::nullopt, 2, 1, 1));
    ASSERT_TRUE(restored.ok()) << restored.error();
    RawDb raw(path);
    EXPECT_EQ(fingerprint(raw), "i1,i2/1/1");
    EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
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
    EXPECT_LE(seen.size(), 2u);
}

TEST_F(Archive, ExportAndRestoreRunWhileAnotherConnectionWrites)
{
    add_ok(db.get(), item("Départ", std::nullopt, noisy_photo(500'000, 7)));
    auto start_zip = export_ok();
    std::atomic<bool> done{false};
    std::vector<std::string> failures;
    int written = 0;
    std::thread writer([&] {
        auto own = open_ok(path);
        while (!done) {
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
    const std::string machine = "pbkdf2-sha256$60000$" + std::string(32, '1') + "$" + std::string(64, '2');
    ASSERT_TRUE(lendra::admin::put(db.get(), machine).ok());
    auto zip_a = export_ok();
    Bytes zip_b;
    {
        TempDir other;
        auto source = open_ok(other.file("b.sqlite3"));
        for (unsigned i = 0; i < 8; ++i)
            add_ok(source.get(), item("B" + std::to_string(i), std::nullopt, noisy_photo(300'000, 50 + i)));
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
    db.reset();

    std::mt19937 random(42);
    std::set<std::string> states;
    for (int round = 0; round < 60; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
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
        std::this_thread::sleep_for(std::chrono::microseconds(random() % (2 * round_us + 1)));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);

        archive::sweep_temporary_files(dir.path());
        EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
        auto reopened = open_ok(path);
        RawDb raw(path);
        EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
        std::string print = fingerprint(raw);
        EXPECT_TRUE(print == print_a || print == print_b) << print;
        states.insert(print);
        EXPECT_EQ(verifier_of(raw), machine);
    }
    // Both data sets were met at a kill, so kills did fall inside restores.
    EXPECT_EQ(states.size(), 2u);
}

TEST(ArchiveTempFiles, SweepRemovesOnlyAbandonedFilesOfItsOwnForm)
{
    TempDir dir;
    auto held = archive::TempFile::create(dir.path());
    ASSERT_TRUE(held.ok()) << held.error();
    auto held_name = held->path().filename().string();
    EXPECT_TRUE(std::regex_match(held_name, std::regex(R"(\.tmp[0-9A-Za-z]{12})"))) << held_name;
    EXPECT_EQ(std::filesystem::status(held->path()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    write_file(held->path().string() + "-wal", bytes_of("in use"));
    for (const char* name : {".tmpAbandoned001", ".tmpAbandoned001-journal", ".tmpGoneGoneGone-wal",
                             ".tmpGoneGoneGone-shm", ".tmp-other", ".tmpshort", ".tmpAbandoned001.zip", "kept"})
        write_file(dir.path() / name, bytes_of("x"));

    // A file still held by another process stays too.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        auto other = archive::TempFile::create(dir.path());
        char ok = other.ok() ? 1 : 0;
        if (write(ready[1], &ok, 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);

    archive::sweep_temporary_files(dir.path());
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.insert(entry.path().filename().string());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(names.contains(held_name));
    EXPECT_TRUE(names.contains(held_name + "-wal"));
    for (const char* gone :
         {".tmpAbandoned001", ".tmpAbandoned001-journal", ".tmpGoneGoneGone-wal", ".tmpGoneGoneGone-shm"})
        EXPECT_FALSE(names.contains(gone)) << gone;
    for (const char* kept : {".tmp-other", ".tmpshort", ".tmpAbandoned001.zip", "kept"})
        EXPECT_TRUE(names.contains(kept)) << kept;
    EXPECT_EQ(names.size(), 2u + 4u + 1u); // held file and companion, four others, the child's file

    // The child was killed: its file is abandoned now. The owner removes its own file and companions.
    archive::sweep_temporary_files(dir.path());
    {
        auto gone = std::move(held);
    }
    auto left = leftovers(dir.path());
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()),
              (std::set<std::string>{".tmp-other", ".tmpshort", ".tmpAbandoned001.zip"}));
}

TEST(ArchiveCsv, CellGuardsFormulasDoublesQuotesAndKeepsTheRest)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"Sony FX30", "\"Sony FX30\""},
        {"=1+2", "\"'=1+2\""},
        {"+33 4", "\"'+33 4\""},
        {"-5", "\"'-5\""},
        {"@SUM(A1)", "\"'@SUM(A1)\""},
        {"  =HYPERLINK(\"x\")", "\"'  =HYPERLINK(\"\"x\"\")\""},
        {"\u00a0\t=x", "\"'\u00a0\t=x\""},
        {"a=b", "\"a=b\""},
        {"dit \"bonjour\"", "\"dit \"\"bonjour\"\"\""},
        {"ligne 1\r\nligne 2;x", "\"ligne 1\r\nligne 2;x\""},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(archive::cell(value), expected) << value;
}

TEST_F(Archive, CsvIsReadBackByPythonIntoTheItemRows)
{
    std::vector<NewItem> items = {item("Caméra =1+2", 123456), item("Trépied \"pro\"", 100), item("Micro", 5),
                                  item("Projecteur", 100)};
    items[1].notes = "ligne 1\r\nligne 2; suite";
    items[1].location = "  -Étagère";
    items[2].owner = "personal";
    items[2].owner_name = "@Mme Dupont";
    items[3].serial = "+SN 9";
    items[3].location = "Local\n12";
    std::vector<std::string> ids;
    for (const auto& one : items)
        ids.push_back(add_ok(db.get(), one));
    RawDb(path).exec("UPDATE items SET created_at='2026-01-0'||rowid||' 10:00:00'");
    RawDb(path).exec("UPDATE items SET value_cents=-5 WHERE name='Projecteur'");
    auto bytes = archive::csv(db.get());
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    std::string text(bytes->begin(), bytes->end());
    EXPECT_TRUE(text.starts_with("\xEF\xBB\xBFIdentifiant;Nom;Catégorie;Propriétaire;Nom propriétaire;Valeur EUR;"
                                 "Emplacement;Numéro de série;Notes\r\n"));
    EXPECT_TRUE(text.ends_with("\r\n"));
    write_file(dir.path() / "inventaire.csv", *bytes);
    auto out =
        run("/usr/bin/python3 -c 'import csv,json,sys; f=open(sys.argv[1], encoding=\"utf-8-sig\", newline=\"\");"
            " print(json.dumps(list(csv.reader(f, delimiter=\";\"))))' " +
            dir.file("inventaire.csv"));
    ASSERT_EQ(out.status, 0);
    auto rows = nlohmann::json::parse(out.text);
    nlohmann::json expected = nlohmann::json::array(
        {{"Identifiant", "Nom", "Catégorie", "Propriétaire", "Nom propriétaire", "Valeur EUR", "Emplacement",
          "Numéro de série", "Notes"},
         {ids[3], "Projecteur", "camera", "school", "", "'-0.05", "Local\n12", "'+SN 9", ""},
         {ids[2], "Micro", "camera", "personal", "'@Mme Dupont", "0.05", "", "", ""},
         {ids[1], "Trépied \"pro\"", "camera", "school", "", "1.00", "'  -Étagère", "", "ligne 1\r\nligne 2; suite"},
         {ids[0], "Caméra =1+2", "camera", "school", "", "1234.56", "", "", ""}});
    EXPECT_EQ(rows, expected) << out.text;
}
