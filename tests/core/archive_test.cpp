/*
 * Tests the backup archive from export to preview. Exports must be readable by standard tools
 * (unzip, zipinfo, sqlite3, sha256sum and Python's csv), and two exports of the same data may
 * differ only in their creation time. The preview runs each check in turn, each failure giving its
 * own message, and leaves no file behind. Temporary files are swept only once nobody holds them,
 * and each CSV cell is quoted and guarded against formulas. Most tests use the Archive fixture's
 * database and directory and end by listing leftover files.
 */
#include "archive/archive.h"
#include "archive/archive_csv.h"
#include "archive/archive_file.h"

#include "people/admin.h"
#include "store/database.h"
#include "items/items.h"
#include "store/schema.h"

#include "archives.h"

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

TEST_F(Archive, ExportIsReadByUnzipZipinfoSqliteAndSha256sum)
{
    // Two items are added, and seeded_data adds two more, so the sqlite3 counts below read 4
    // items, 1 student and 1 loan.
    add_ok(db.get(), item("Caméra", 125000, noisy_photo(300'000, 1)));
    add_ok(db.get(), item("Trépied"));
    RawDb(path).exec(seeded_data);
    auto zip = export_ok();
    auto file = archive_file(zip);

    // unzip -t inflates every entry and checks its CRC, and exit status 0 means every entry
    // passed.
    EXPECT_EQ(run("unzip -tq " + file.string() + " >/dev/null").status, 0);
    auto listing = run("zipinfo " + file.string()).text;
    // Captures, from each zipinfo line, the permissions, the system that made the entry, the
    // method, the date and time, and the name. The header and footer lines do not match and are
    // skipped.
    std::regex line(R"(^([-dlrwx]{10})\s+\S+\s+(\S+)\s+\d+\s+\S+\s+(\S+)\s+(\S+ \S+)\s+(\S+)$)");
    std::vector<std::string> entries;
    std::istringstream lines(listing);
    for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        if (std::regex_match(text, match, line)) {
            EXPECT_EQ(match[1], "-rw-r--r--") << text;
            EXPECT_EQ(match[2], "unx") << text;
            EXPECT_EQ(match[3], "defN") << text; // deflated at a normal level
            // The earliest date a DOS timestamp can hold. Entries carry no real time, so only the
            // manifest records when the export was made.
            EXPECT_EQ(match[4], "80-Jan-01 00:00") << text;
            entries.push_back(match[5]);
        }
    }
    // The manifest comes first, then the database, and there are exactly these two entries.
    EXPECT_EQ(entries, (std::vector<std::string>{"manifest.json", "database.sqlite3"})) << listing;
    // No archive comment: the end record is the last 22 bytes.
    ASSERT_GE(zip.size(), 22u);
    // With an empty comment, the end record is 22 bytes long and begins with its four-byte
    // signature, which is checked here.
    EXPECT_EQ(Bytes(zip.end() - 22, zip.end() - 18), (Bytes{0x50, 0x4b, 0x05, 0x06}));

    auto database = entry(zip, "database.sqlite3");
    write_file(dir.path() / "extracted.sqlite3", database);
    // The sqlite3 command runs read-only on the extracted copy, so it creates no journal beside
    // it.
    EXPECT_EQ(run("sqlite3 -readonly " + dir.file("extracted.sqlite3") + " 'PRAGMA integrity_check'").text, "ok\n");
    EXPECT_EQ(run("sqlite3 -readonly " + dir.file("extracted.sqlite3") +
                  " 'SELECT count(*) FROM items; SELECT count(*) FROM students; SELECT count(*) FROM loans'")
                  .text,
              "4\n1\n1\n");
    // sha256sum prints the 64 hex digits of the hash first, followed by the file name.
    std::string sha = run("sha256sum " + dir.file("extracted.sqlite3")).text.substr(0, 64);

    auto manifest = entry(zip, "manifest.json");
    std::string text(manifest.begin(), manifest.end());
    std::smatch created;
    ASSERT_TRUE(std::regex_search(text, created, std::regex("\"created_at\": \"([0-9]+)\"")));
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // The creation time is in seconds since the epoch and must be within 5 seconds of the test
    // clock.
    EXPECT_LE(std::abs(std::stoll(created[1]) - now.count()), 5);
    // Compares the whole manifest byte for byte: two-space indent, key order, the time as a
    // string, and no newline after the closing brace.
    EXPECT_EQ(text, "{\n  \"format\": \"Quillby-Lendra\",\n  \"version\": 1,\n  \"sha256\": \"" + sha +
                        "\",\n  \"created_at\": \"" + created[1].str() +
                        "\",\n  \"items\": 4,\n  \"students\": 1,\n  \"loans\": 1,\n  \"schema_version\": " +
                        std::to_string(lendra::schema::current_version) + "\n}");
    // The copy carries no write-ahead-log mark, so a reader needs no files beside it.
    EXPECT_EQ(database[18], 1);
    // Bytes 18 and 19 of an SQLite header are the write and read format versions. Here 1 means
    // rollback journal, while WAL mode sets them to 2, as asserted further down.
    EXPECT_EQ(database[19], 1);
    // The export must leave no temporary file in the fixture's directory.
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

TEST_F(Archive, TwoExportsOfUnchangedDataDifferOnlyInCreationTime)
{
    add_ok(db.get(), item("Caméra", 5, noisy_photo(600'000, 2)));
    RawDb(path).exec(seeded_data);
    // export_ok takes the creation time, so the two exports differ by exactly one second.
    const auto at = std::chrono::sys_seconds(std::chrono::seconds(1'780'000'000));
    auto first = export_ok(at);
    auto second = export_ok(at + std::chrono::seconds(1));
    // The database entry must be byte-identical across the two exports, photo included.
    EXPECT_EQ(entry(first, "database.sqlite3"), entry(second, "database.sqlite3"));
    auto without_time = [&](const Bytes& zip) {
        auto manifest = entry(zip, "manifest.json");
        return std::regex_replace(std::string(manifest.begin(), manifest.end()),
                                  std::regex("\"created_at\": \"[0-9]+\""), "");
    };
    EXPECT_EQ(without_time(first), without_time(second));
    // The archives still differ as wholes, because the manifest inside them differs.
    EXPECT_NE(first, second);
    // Each says the time it was made at.
    auto manifest_text = [&](const Bytes& zip) {
        auto manifest = entry(zip, "manifest.json");
        return std::string(manifest.begin(), manifest.end());
    };
    EXPECT_NE(manifest_text(first).find("\"created_at\": \"1780000000\""), std::string::npos);
    EXPECT_NE(manifest_text(second).find("\"created_at\": \"1780000001\""), std::string::npos);
}

TEST_F(Archive, ExportRefusesADatabaseOver100MegabytesAndLeavesNothing)
{
    RawDb raw(path);
    // 34 rows, each holding the hex of 1,500,000 random bytes, which is 3,000,000 characters, make
    // about 102,000,000 bytes, just past the 100 MB limit.
    raw.exec("INSERT INTO items(id,name,category,owner,owner_name,location,serial,notes,photo) "
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<34) "
             "SELECT 'i'||i,'x','camera','school','','','','','data:image/jpeg;base64,'||hex(randomblob(1500000)) "
             "FROM n");
    // The export is refused with its own message rather than producing an archive too large to be
    // read back.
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
    // Previews into a separate directory, so that the emptiness check sees only what inspect_in
    // created.
    auto inspected = archive::inspect_in(zip, preview.path());
    ASSERT_TRUE(inspected.ok()) << inspected.error();
    // Serializing the inspected manifest again must give the exported text exactly, so no field is
    // lost or reformatted.
    EXPECT_EQ(archive::manifest_json(*inspected), std::string(manifest.begin(), manifest.end()));
    // One added item plus the two from seeded_data gives 3.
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
    // The second argument puts the database in WAL mode, which byte 18 of the header confirms by
    // holding 2.
    auto wal = database_bytes(seeded_data, true);
    ASSERT_EQ(wal[18], 2);
    auto plain = database_bytes("");
    // The manifest adds an unknown key "comment", holding an array, which the preview must ignore.
    std::string extra = "{\"format\":\"Quillby-Lendra\",\"version\":1,\"sha256\":\"" + sha256_of(plain) +
                        "\",\"created_at\":\"\",\"items\":0,\"students\":0,\"loans\":0,\"comment\":[1,{}]}";
    const Case cases[] = {
        {"database in write-ahead-log mode", backup_of(wal, std::nullopt, 2, 1, 1)},
        {"unknown manifest keys", backup_of(plain, extra)},
        {"stored entries", zip_bytes({{"manifest.json", bytes_of(manifest_text(sha256_of(plain), 0, 0, 0)), 0},
                                      {"database.sqlite3", plain, 0}})},
    };
    // Each case must pass the preview and leave its own preview directory empty.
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
    // with_manifest pairs the good database with any manifest text. manifest_json builds a compact
    // manifest in which version, items, created_at and format can each be replaced by raw JSON.
    auto with_manifest = [&](const std::string& text) { return backup_of(good, text); };
    auto manifest_json = [&](const std::string& version, const std::string& items, const std::string& created = "\"1\"",
                             const std::string& format = "\"Quillby-Lendra\"") {
        return "{\"format\":" + format + ",\"version\":" + version + ",\"sha256\":\"" + sha +
               "\",\"created_at\":" + created + ",\"items\":" + items + ",\"students\":1,\"loans\":1}";
    };
    auto two = [&](ZipEntry first, ZipEntry second) { return zip_bytes({std::move(first), std::move(second)}); };
    // Appends SQL to seeded_data. The manifest counts default to 2, 1 and 1, which match, so only
    // the added change can be refused.
    auto hostile_database = [&](const std::string& sql, std::uint64_t items = 2) {
        auto bytes = database_bytes(seeded_data + sql);
        return backup_of(bytes, std::nullopt, items, 1, 1);
    };
    Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    Bytes long_manifest = good_manifest;
    // Inserts 20,000 spaces before the final brace. The JSON stays valid, so only its length, now
    // over 20,000 bytes, can cause the refusal.
    long_manifest.insert(long_manifest.end() - 1, 20'000, ' ');
    // The prefix {"format":" is 11 bytes, plus 19,988 x's, makes 19,999, so the two bytes of "é"
    // are bytes 20,000 and 20,001. A read stopped at 20,000 bytes ends inside the character, which
    // yields a UTF-8 error instead of a length error.
    Bytes cut_in_character = bytes_of("{\"format\":\"" + std::string(19'988, 'x') + "é\"}");
    ASSERT_EQ(cut_in_character.size(), 20'003u); // byte 20 000 is the first of "é"
    // Deflates to very little but inflates to 200,000,000 bytes, so the manifest reader must stop
    // at its limit.
    Bytes huge_spaces(200'000'000, ' ');
    huge_spaces[0] = '{';
    // A database's first page, then zeros: past the first page, only the size counts.
    Bytes huge_database(100'000'001, 0);
    // Only the first 4096 bytes come from the real database, and the whole buffer is 100,000,001
    // bytes.
    std::copy(good.begin(), good.begin() + 4096, huge_database.begin());
    // The good database with some bytes of its header replaced.
    auto with_header = [&](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
        // Overwrites the given bytes at a given offset of a copy, which leaves the good database
        // unchanged for the other cases.
        auto changed = good;
        std::copy(bytes.begin(), bytes.end(), changed.begin() + static_cast<std::ptrdiff_t>(at));
        return changed;
    };

    struct Case
    {
        const char* label;
        std::function<Bytes()> zip;
        std::string message;
    };
    // Cases are grouped by the check that stops them: archive size, ZIP structure, entry count,
    // finding and decoding the manifest, format and version, finding the database, its size,
    // fingerprint, SQLite header, structure, loan links, then counts. 100,000,001 bytes fails the
    // size check, while exactly 100,000,000 passes it and only then fails as a ZIP.
    const Case cases[] = {
        {"one byte over 100 MB", [] { return Bytes(100'000'001, 0); }, "Archive limitée à 100 Mo."},
        {"exactly 100 MB, not a ZIP", [] { return Bytes(100'000'000, 0); }, "Archive ZIP illisible."},
        {"empty", [] { return Bytes(); }, "Archive ZIP illisible."},
        {"text", [] { return bytes_of("PK\x05\x06 not really"); }, "Archive ZIP illisible."},
        {"three entries",
         [&] {
             // The archive must hold exactly two entries, so even an added folder entry makes it
             // unrecognized.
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
             // The manifest must be named exactly "manifest.json" at the root, so with the path
             // prefix no entry qualifies.
             return two({"backup/manifest.json", good_manifest}, {"database.sqlite3", good});
         },
         "Manifeste absent."},
        {"manifest encrypted",
         [&] {
             // Per its label, the fourth field makes this entry encrypted, and an encrypted entry
             // is not taken as the manifest.
             return two({"manifest.json", good_manifest, 0, 1}, {"database.sqlite3", good});
         },
         "Manifeste absent."},
        {"manifest in an unknown method",
         [&] {
             // Method 18 is neither 0 (stored) nor 8 (deflate), so the entry is not taken as the
             // manifest.
             return two({"manifest.json", good_manifest, 18}, {"database.sqlite3", good});
         },
         "Manifeste absent."},
        {"two databases, same name",
         [&] {
             // Two entries but no manifest, so the manifest lookup fails before the duplicate
             // database name matters.
             return two({"database.sqlite3", good}, {"database.sqlite3", good});
         },
         "Manifeste absent."},
        {"manifest with a wrong CRC",
         [&] {
             // The wrong CRC surfaces with the inflate layer's own text, "CRC error", rather than
             // a translated message.
             return two({"manifest.json", good_manifest, 8, 0, std::nullopt, 1234}, {"database.sqlite3", good});
         },
         "CRC error"},
        {"manifest not UTF-8",
         [&] {
             // 0xFF never occurs in UTF-8, so decoding the manifest fails at that byte.
             return two({"manifest.json", bytes_of("{\"format\":\"\xff\"}")}, {"database.sqlite3", good});
         },
         "stream did not contain valid UTF-8"},
        {"manifest cut inside a character",
         [&] {
             // See the arithmetic for cut_in_character: the 20,000-byte cut falls inside "é".
             return two({"manifest.json", cut_in_character}, {"database.sqlite3", good});
         },
         "stream did not contain valid UTF-8"},
        {"manifest longer than 20 000 bytes",
         [&] {
             // Valid JSON, refused only for its length.
             return two({"manifest.json", long_manifest}, {"database.sqlite3", good});
         },
         "Manifeste invalide."},
        {"manifest inflating to 200 MB",
         [&] {
             // Refused as an invalid manifest after at most the limit has been read, without
             // inflating the full 200 MB.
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
             // The manifest check passes on the first entry, but no entry is named
             // database.sqlite3.
             return two({"manifest.json", good_manifest}, {"manifest.json", good_manifest});
         },
         "Base absente."},
        {"database under another name",
         [&] {
             // The database name must match exactly, so ".sqlite" without the 3 is not found.
             return two({"manifest.json", good_manifest}, {"database.sqlite", good});
         },
         "Base absente."},
        {"database encrypted",
         [&] {
             // An encrypted database entry is treated as absent, just as an encrypted manifest is.
             return two({"manifest.json", good_manifest}, {"database.sqlite3", good, 8, 1});
         },
         "Base absente."},
        {"database declared over 16 GB",
         [&] {
             // The declared ZIP64 size is 16,000,000,001 bytes, one past 16 GB, so the entry is
             // refused on its declaration alone.
             ZipEntry database("database.sqlite3", good);
             database.zip64_size = 16'000'000'001;
             return two({"manifest.json", good_manifest}, database);
         },
         "Base trop volumineuse."},
        {"database declaring more than it holds",
         [&] {
             // Declares 1,000,000 bytes but inflates to fewer, and the mismatch surfaces as a
             // wrong fingerprint.
             return two({"manifest.json", good_manifest}, {"database.sqlite3", good, 8, 0, 1'000'000});
         },
         "Sauvegarde endommagée : empreinte incorrecte."},
        {"ZIP64 end record outside the file",
         [&] {
             // The second argument asks for ZIP64 records, with the ZIP64 end record placed at an
             // offset far outside the file, so the archive is unreadable.
             return zip_bytes({{"manifest.json", good_manifest}, {"database.sqlite3", good}}, {true, 1'000'000'000});
         },
         "Archive ZIP illisible."},
        {"ZIP64 end record declaring a huge directory",
         [&] {
             auto zip = zip_bytes({{"manifest.json", good_manifest}, {"database.sqlite3", good}}, {true});
             // The record's entry counts, just before its directory size and offset.
             auto record = zip.size() - 22 - 20 - 56;
             // Each entry count is 8 bytes, little-endian. Setting only byte 4 to 0x10 gives 0x10
             // × 2^32 = 68,719,476,736 entries, which differs from two, so the archive is reported
             // as unrecognized.
             for (int i = 0; i < 8; ++i)
                 zip[record + 24 + i] = zip[record + 32 + i] = i == 4 ? 0x10 : 0;
             return zip;
         },
         "Archive de sauvegarde non reconnue."},
        {"ZIP64 size of the local header not that of the directory: read as the directory says",
         [&] {
             // The local header claims 8,000,000,000 bytes, but the central directory gives the
             // real size, and the preview succeeds.
             ZipEntry database("database.sqlite3", good);
             database.zip64_size = good.size();
             database.zip64_local_size = 8'000'000'000;
             return two({"manifest.json", good_manifest}, database);
         },
         "<ok>"},
        {"ZIP64 size above what the entry inflates to",
         [&] {
             // Declaring 4096 bytes more than the entry inflates to fails as a wrong fingerprint.
             ZipEntry database("database.sqlite3", good);
             database.zip64_size = good.size() + 4096;
             return two({"manifest.json", good_manifest}, database);
         },
         "Sauvegarde endommagée : empreinte incorrecte."},
        {"database inflating past 100 MB while declaring little",
         [&] {
             // Inflates to 100,000,001 bytes while declaring 4096. The result is a fingerprint
             // error, not a size error, so the bytes beyond the declaration are not taken as the
             // database.
             return two({"manifest.json", good_manifest}, {"database.sqlite3", huge_database, 8, 0, 4096});
         },
         "Sauvegarde endommagée : empreinte incorrecte."},
        {"database with a wrong CRC",
         [&] {
             // The database's CRC error surfaces with the same inflate text as the manifest's.
             return two({"manifest.json", good_manifest}, {"database.sqlite3", good, 8, 0, std::nullopt, 99});
         },
         "CRC error"},
        {"fingerprint in capitals",
         [&] {
             // The hash is the right one, but in capitals, so the comparison with the lowercase
             // hex is case-sensitive.
             std::string upper = sha;
             for (char& c : upper)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return backup_of(good, manifest_text(upper, 2, 1, 1));
         },
         "Sauvegarde endommagée : empreinte incorrecte."},
        {"fingerprint of other bytes", [&] { return backup_of(good, manifest_text(sha256_of(truncated), 2, 1, 1)); },
         "Sauvegarde endommagée : empreinte incorrecte."},
        // Faults of the archive's database are the archive's, whatever the engine calls them.
        {"database not SQLite", [&] { return backup_of(bytes_of(std::string(8192, 'x')), std::nullopt, 2, 1, 1); },
         "Base endommagée."},
        {"database truncated", [&] { return backup_of(truncated, std::nullopt, 2, 1, 1); }, "Base endommagée."},
        {"empty database file", [&] { return backup_of(Bytes(), std::nullopt, 0, 0, 0); }, "Base endommagée."},
        {"database header shorter than 100 bytes",
         [&] { return backup_of(Bytes(good.begin(), good.begin() + 99), std::nullopt, 2, 1, 1); }, "Base endommagée."},
        {"page size not a power of two",
         [&] {
             // Offset 16 of the SQLite header holds the page size, big-endian, and 0x0BB8 is 3000,
             // which is not a power of two.
             return backup_of(with_header(16, {0x0B, 0xB8}), std::nullopt, 2, 1, 1);
         },
         "Base endommagée."},
        {"file format of a later engine", [&] { return backup_of(with_header(19, {3}), std::nullopt, 2, 1, 1); },
         "Base endommagée."},
        {"payload fractions not the fixed ones",
         [&] { return backup_of(with_header(21, {65}), std::nullopt, 2, 1, 1); }, "Base endommagée."},
        {"first page garbage after its header",
         [&] {
             // Bytes 100 to 4095 of the first page are overwritten with 0xA5. The 100-byte header
             // stays intact, so the header checks pass and the page's content is what fails.
             auto bytes = good;
             std::fill(bytes.begin() + 100, bytes.begin() + 4096, 0xA5);
             return backup_of(bytes, std::nullopt, 2, 1, 1);
         },
         "Base endommagée."},
        {"a view", [&] { return hostile_database("CREATE VIEW v AS SELECT 1;"); }, "Structure de sauvegarde inconnue."},
        {"a trigger",
         [&] { return hostile_database("CREATE TRIGGER t AFTER INSERT ON items BEGIN DELETE FROM loans; END;"); },
         "Structure de sauvegarde inconnue."},
        {"another table", [&] { return hostile_database("CREATE TABLE extra(x);"); },
         "Structure de sauvegarde inconnue."},
        {"a virtual table named items",
         [&] {
             // Makes items an FTS5 virtual table and removes its shadow tables from sqlite_master
             // through writable_schema. In LIKE, "_" matches any one character, so 'items_%'
             // catches every name longer than "items". A table with the right name but of the
             // wrong kind must still be refused.
             auto bytes = database_bytes("DROP TABLE loans; DROP TABLE items; CREATE VIRTUAL TABLE items USING "
                                         "fts5(id); PRAGMA writable_schema=ON; DELETE FROM sqlite_master WHERE name "
                                         "LIKE 'items_%'; PRAGMA writable_schema=OFF;");
             // Nothing is seeded here, so all three counts are 0.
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
    // Each archive is built only when its case runs, so the 100 MB and 200 MB buffers live only
    // during that case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir preview;
        auto inspected = archive::inspect_in(c.zip(), preview.path());
        EXPECT_EQ(message_of(inspected), c.message);
        // The preview directory must be empty after every case, including those that fail midway.
        EXPECT_TRUE(std::filesystem::is_empty(preview.path()));
    }
}

TEST(ArchiveTempFiles, SweepRemovesOnlyAbandonedFilesOfItsOwnForm)
{
    TempDir dir;
    // create makes a file whose name and permissions are checked next. This object holds it until
    // destroyed.
    auto held = archive::TempFile::create(dir.path());
    ASSERT_TRUE(held.ok()) << held.error();
    auto held_name = held->path().filename().string();
    // Form of a temporary file: ".tmp" followed by exactly 12 ASCII letters or digits.
    EXPECT_TRUE(std::regex_match(held_name, std::regex(R"(\.tmp[0-9A-Za-z]{12})"))) << held_name;
    // Only the owner may read and write the file, which is 0600.
    EXPECT_EQ(std::filesystem::status(held->path()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // A -wal companion of a held file must survive the sweep together with its main file.
    write_file(held->path().string() + "-wal", bytes_of("in use"));
    // Should be removed: ".tmpAbandoned001" (12 characters after ".tmp"), its -journal, and the
    // -wal and -shm of a main file that is gone. Should stay: "-other" (not alphanumeric), "short"
    // (too few characters), the ".zip" suffix, and "kept".
    for (const char* name : {".tmpAbandoned001", ".tmpAbandoned001-journal", ".tmpGoneGoneGone-wal",
                             ".tmpGoneGoneGone-shm", ".tmp-other", ".tmpshort", ".tmpAbandoned001.zip", "kept"})
        write_file(dir.path() / name, bytes_of("x"));

    // A file still held by another process stays too.
    int ready[2];
    // The pipe makes the parent wait until the child has created and still holds its own temporary
    // file. The child then pause()s, so the file stays held until it is killed.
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
    // Blocks on the one byte the child writes, which is 1 only if the child's create succeeded.
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);

    // The first sweep runs while both this process and the child hold their files.
    archive::sweep_temporary_files(dir.path());
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.insert(entry.path().filename().string());
    // The child is killed and reaped only after the listing, so its file was still held during the
    // first sweep.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(names.contains(held_name));
    EXPECT_TRUE(names.contains(held_name + "-wal"));
    for (const char* gone :
         {".tmpAbandoned001", ".tmpAbandoned001-journal", ".tmpGoneGoneGone-wal", ".tmpGoneGoneGone-shm"})
        EXPECT_FALSE(names.contains(gone)) << gone;
    for (const char* kept : {".tmp-other", ".tmpshort", ".tmpAbandoned001.zip", "kept"})
        EXPECT_TRUE(names.contains(kept)) << kept;
    // The 7 names are the held file and its -wal, the four non-matching names, and the child's
    // file.
    EXPECT_EQ(names.size(), 2u + 4u + 1u); // held file and companion, four others, the child's file

    // The child was killed: its file is abandoned now. The owner removes its own file and companions.
    archive::sweep_temporary_files(dir.path());
    {
        // Moving held into a scope that ends at once destroys it, and the owner then removes its
        // file and its -wal companion.
        auto gone = std::move(held);
    }
    auto left = leftovers(dir.path());
    // Only the three look-alikes that do not have the temporary form remain: the child's file went
    // in the second sweep, and the held file went on destruction.
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()),
              (std::set<std::string>{".tmp-other", ".tmpshort", ".tmpAbandoned001.zip"}));
}

TEST(ArchiveCsv, CellGuardsFormulasDoublesQuotesAndKeepsTheRest)
{
    // Every cell is quoted and inner quotes are doubled. A value whose first non-blank character
    // (space, tab or no-break space) is =, +, - or @ gets an apostrophe before the whole value,
    // blanks included. An "=" further in, as in "a=b", is left alone, and CR, LF and ";" stay
    // inside the quotes.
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
    // Values in cents: 123456 gives 1234.56, 100 gives 1.00, and 5 gives 0.05.
    std::vector<NewItem> items = {item("Caméra =1+2", 123456), item("Trépied \"pro\"", 100), item("Micro", 5),
                                  item("Projecteur", 100)};
    // A leading "@" and "+" in other columns must be guarded like the name and location cases.
    items[2].owner = "personal";
    items[2].owner_name = "@Mme Dupont";
    items[3].serial = "+SN 9";
    items[0].accessories = "Batterie NP-FZ100\n  Chargeur  \n\n=Carte SD 128 Go";
    std::vector<std::string> ids;
    for (const auto& one : items)
        ids.push_back(add_ok(db.get(), one));
    // Dates follow the rowid, so that rowid 1 gets "2026-01-01 10:00:00". The expected rows then
    // come out in reverse order of insertion.
    RawDb(path).exec("UPDATE items SET created_at='2026-01-0'||rowid||' 10:00:00'");
    // -5 cents is written "-0.05", which starts with "-", so the cell becomes "'-0.05".
    RawDb(path).exec("UPDATE items SET value_cents=-5 WHERE name='Projecteur'");
    // An item out of service shows "Oui" in the last column, and any other item leaves it empty.
    RawDb(path).exec("UPDATE items SET out_of_service=1 WHERE name='Micro'");
    // Texts as an older version kept them, with their spaces and line breaks as typed.
    RawDb(path).exec("UPDATE items SET notes='ligne 1'||char(13,10)||'ligne 2; suite', location='  -Étagère' "
                     "WHERE name LIKE 'Trépied%'");
    // A bare LF inside a cell must survive the round trip, as the CRLF in the notes does.
    RawDb(path).exec("UPDATE items SET location='Local'||char(10)||'12' WHERE name='Projecteur'");
    auto bytes = archive::csv(db.get());
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    std::string text(bytes->begin(), bytes->end());
    // The text opens with a UTF-8 byte order mark, then a header row separated by semicolons, and
    // lines end in CRLF.
    EXPECT_TRUE(text.starts_with("\xEF\xBB\xBFIdentifiant;Nom;Catégorie;Propriétaire;Nom propriétaire;Valeur EUR;"
                                 "Emplacement;Numéro de série;Notes;Accessoires;Hors service\r\n"));
    EXPECT_TRUE(text.ends_with("\r\n"));
    write_file(dir.path() / "inventaire.csv", *bytes);
    // Python's "utf-8-sig" drops the byte order mark, and newline="" lets the csv module keep line
    // breaks that sit inside quoted cells.
    auto out =
        run("/usr/bin/python3 -c 'import csv,json,sys; f=open(sys.argv[1], encoding=\"utf-8-sig\", newline=\"\");"
            " print(json.dumps(list(csv.reader(f, delimiter=\";\"))))' " +
            dir.file("inventaire.csv"));
    ASSERT_EQ(out.status, 0);
    auto rows = nlohmann::json::parse(out.text);
    nlohmann::json expected = nlohmann::json::array(
        {{"Identifiant", "Nom", "Catégorie", "Propriétaire", "Nom propriétaire", "Valeur EUR", "Emplacement",
          "Numéro de série", "Notes", "Accessoires", "Hors service"},
         {ids[3], "Projecteur", "camera", "school", "", "'-0.05", "Local\n12", "'+SN 9", "", "", ""},
         {ids[2], "Micro", "camera", "personal", "'@Mme Dupont", "0.05", "", "", "", "", "Oui"},
         {ids[1], "Trépied \"pro\"", "camera", "school", "", "1.00", "'  -Étagère", "", "ligne 1\r\nligne 2; suite", "",
          ""},
         // Kept one a line, trimmed, without empty lines; the guard looks at the cell's start only.
         {ids[0], "Caméra =1+2", "camera", "school", "", "1234.56", "", "", "",
          "Batterie NP-FZ100\nChargeur\n=Carte SD 128 Go", ""}});
    // Compares every cell as Python's reader parsed it, guard apostrophes included.
    EXPECT_EQ(rows, expected) << out.text;
}
