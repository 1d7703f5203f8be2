/*
 * Builds the inputs the backup tests need: byte buffers and files, SHA-256 digests from the system
 * sha256sum tool, databases opened through the program or edited raw, and zip backups of a
 * manifest plus a database file. The Archive fixture owns a temporary folder and a live connection
 * to a database inside it. It exports, writes and unpacks archives there.
 */
#pragma once

// Archives and databases for the backup tests: files written outside the program, archives
// built entry by entry, and a live database in a temporary folder.

#include "archive/archive.h"
#include "archive/archive_file.h"
#include "store/database.h"
#include "items/items.h"

#include "raw_db.h"
#include "run.h"
#include "temp_dir.h"
#include "zip_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace lendra::testing::archives {

namespace archive = lendra::archive;
using lendra::items::NewItem;
using Bytes = std::vector<std::uint8_t>;

// Photos are stored as data URLs; noisy_photo starts each one with this 23-character prefix.
inline const std::string jpeg_prefix = "data:image/jpeg;base64,";

inline Bytes bytes_of(std::string_view text)
{
    return {text.begin(), text.end()};
}

inline Bytes read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::string sha256_of(const Bytes& bytes)
{
    TempDir dir;
    write_file(dir.file("x"), bytes);
    // sha256sum prints the 64 hex digits of the digest first, then the file name, so only the
    // digits are kept.
    return run("sha256sum " + dir.file("x")).text.substr(0, 64);
}

// Names of the files a temporary-file owner could leave in a folder.
inline std::vector<std::string> leftovers(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().starts_with(".tmp"))
            names.push_back(entry.path().filename().string());
    return names;
}

template <typename T> inline std::string message_of(const lendra::Result<T>& result)
{
    return result.ok() ? std::string("<ok>") : result.error();
}

inline lendra::Connection open_ok(const std::string& path)
{
    auto db = lendra::open(path);
    EXPECT_TRUE(db.ok()) << db.error();
    return std::move(db).value();
}

inline NewItem item(std::string name, std::optional<std::int64_t> cents = std::nullopt, std::string photo = "")
{
    NewItem item;
    item.name = std::move(name);
    item.category = "camera";
    item.owner = "school";
    item.value_cents = cents;
    item.photo = std::move(photo);
    return item;
}

// Returns the new item's id, or an empty string after recording the failure.
inline std::string add_ok(sqlite3* db, const NewItem& item)
{
    auto id = lendra::items::add(db, item);
    EXPECT_TRUE(id.ok()) << id.error();
    return id.ok() ? *id : std::string();
}

// A photo of about `size` bytes that does not compress, as a camera's JPEG would not.
inline std::string noisy_photo(std::size_t size, unsigned seed)
{
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 random(seed);
    std::string photo = jpeg_prefix;
    // The loop stops at the first size not below `size`, so the photo is exactly max(size, 23)
    // characters. With a fixed seed, the same call always gives the same photo.
    while (photo.size() < size)
        photo += alphabet[random() % 64];
    return photo;
}

// The ids of every row of the three tables: which data set a database holds.
inline std::string fingerprint(RawDb& raw)
{
    // For seeded_data this gives "i1,i2/1/1": the item ids in order, then the student and loan
    // counts.
    return raw.one("SELECT (SELECT group_concat(id) FROM (SELECT id FROM items ORDER BY id))||'/'||"
                   "(SELECT count(*) FROM students)||'/'||(SELECT count(*) FROM loans)");
}

inline std::string verifier_of(RawDb& raw)
{
    return raw.one("SELECT value FROM preferences WHERE key='admin_password'");
}

// A database file written outside the program, in the current layout plus `extra` SQL, in its
// rollback-journal form unless `wal` is asked for.
inline Bytes database_bytes(const std::string& extra, bool wal = false)
{
    TempDir dir;
    std::string path = dir.file("source.sqlite3");
    {
        // Opening through the program writes the current layout, and the block closes that
        // connection before the raw one edits the file.
        auto db = open_ok(path);
    }
    {
        RawDb raw(path);
        raw.exec(extra);
        raw.exec(wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
    }
    // The file is read only after both blocks have closed their connections, so it is copied as
    // left on disk in the chosen journal mode.
    return read_file(path);
}

inline std::string manifest_text(const std::string& sha, std::uint64_t items, std::uint64_t students,
                                 std::uint64_t loans)
{
    return archive::manifest_json(
        archive::Manifest{"Quillby-Lendra", 1, sha, "1700000000", items, students, loans, std::nullopt});
}

// A backup of `database` as the program writes it, with the manifest's text chosen by the test
// when given.
inline Bytes backup_of(const Bytes& database, std::optional<std::string> manifest = std::nullopt,
                       std::uint64_t items = 0, std::uint64_t students = 0, std::uint64_t loans = 0)
{
    // value_or takes its argument by value, so the database is hashed with sha256sum even when a
    // manifest text is given.
    std::string text = manifest.value_or(manifest_text(sha256_of(database), items, students, loans));
    // The manifest is written as the first entry, followed by the database.
    return zip_bytes({{"manifest.json", bytes_of(text)}, {"database.sqlite3", database}});
}

// Two items, one student, and one loan of item i1 to student s1.
inline const std::string seeded_data =
    "INSERT INTO items(id,name,category,owner,owner_name,location,serial,notes,photo) "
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

    Bytes export_ok(std::chrono::system_clock::time_point now = std::chrono::system_clock::now())
    {
        // Passes `now` through to the export so a test can fix the time it uses.
        auto bytes = archive::export_archive(db.get(), now);
        EXPECT_TRUE(bytes.ok()) << bytes.error();
        return bytes.ok() ? std::move(bytes).value() : Bytes();
    }

    Bytes entry(const Bytes& zip, const std::string& name)
    {
        // Each call overwrites entry.zip in the fixture's folder. unzip -p writes the entry's
        // bytes to standard output and exits non-zero when it cannot.
        auto path = archive_file(zip, "entry.zip");
        auto out = run("unzip -p " + path.string() + " " + name);
        EXPECT_EQ(out.status, 0);
        return bytes_of(out.text);
    }

    // Members start in declaration order, so the folder exists before `path` is built and before
    // `db` opens the database there.
    TempDir dir;
    std::string path = dir.file("lendra.sqlite3");
    lendra::Connection db = open_ok(path);
};

} // namespace lendra::testing::archives
