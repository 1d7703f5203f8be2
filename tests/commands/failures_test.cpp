/*
 * Checks that explain_failure turns an Error into a French advice sentence followed by the
 * original message in parentheses, or leaves the message alone when nothing matches. The choice
 * depends on the error's kind and code. A table-driven test pairs hand-built errors with their
 * expected advice. A second test provokes real SQLite and errno failures to show that the kind set
 * at the source survives LENDRA_TRY and Result<void>. The last two run whole commands through
 * CommandFixture: one against a file that is not a database, one against a write lock held through
 * RawDb.
 */
#include "failures.h"

#include "command_fixture.h"
#include "raw_db.h"
#include "store/sqlite.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

using lendra::Error;
using lendra::ErrorKind;
using lendra::commands::explain_failure;

namespace {

// Shared sentences, because several codes lead to the same advice; the command tests compare
// against them followed by " (message)".
constexpr const char* disk_full = "Le disque est plein : libère de la place puis réessaie.";
constexpr const char* read_only =
    "Le dossier des données est en lecture seule : vérifie le disque ou les droits d’accès puis réessaie.";
constexpr const char* no_access = "Le programme n’a pas le droit d’écrire dans le dossier des données : vérifie les "
                                  "droits d’accès puis réessaie.";
constexpr const char* disk_error = "Le disque ne répond pas correctement : vérifie-le puis réessaie.";
constexpr const char* busy = "La base de données est occupée par un autre programme ; réessaie dans un instant.";
constexpr const char* not_database = "Le fichier des données n’est pas une base de données du programme : "
                                     "restaure une sauvegarde ou déplace ce fichier.";

// Builds an engine-kind error whose message begins with SQLite's own text for the code, as a real
// failure would. For example, engine(SQLITE_LOCKED_SHAREDCACHE, ": items") carries SQLite's text
// for that code followed by ": items".
Error engine(int code, std::string detail = {})
{
    return lendra::engine_error(code, sqlite3_errstr(code) + detail);
}

// The web engine's interrupt reasons, as Chromium numbers them.
constexpr int download_failed = 1;
// Unlike download_no_space, this reason and download_failed are expected to get no advice in the
// table below.
constexpr int download_access_denied = 2;

} // namespace

TEST(Failures, FaultsOfTheMachineGetAFrenchSentenceChosenByTheirKindAndCode)
{
    struct Case
    {
        Error error;
        std::string advice; // empty: the message stays as it is
    };
    // Extended codes such as SQLITE_READONLY_DBMOVED, SQLITE_BUSY_SNAPSHOT and SQLITE_IOERR_WRITE
    // expect the same sentence as their primary code. The fail() cases whose text reads like an
    // engine or system message prove that advice is never chosen from the words.
    const Case cases[] = {
        {engine(SQLITE_FULL), disk_full},
        {lendra::errno_error(ENOSPC), disk_full},
        {lendra::commands::download_error(lendra::commands::download_no_space,
                                          "Insufficient space on the target drive"),
         disk_full},
        {lendra::errno_error(EDQUOT), "Ton espace disque autorisé est épuisé : libère de la place puis réessaie."},
        {engine(SQLITE_READONLY), read_only},
        {engine(SQLITE_READONLY_DBMOVED), read_only},
        {lendra::errno_error(EROFS), read_only},
        {lendra::errno_error(EACCES), no_access},
        {lendra::errno_error(EPERM), no_access},
        {engine(SQLITE_PERM), no_access},
        {engine(SQLITE_NOTADB), not_database},
        {engine(SQLITE_CORRUPT), "Le fichier des données est endommagé : restaure une sauvegarde."},
        {engine(SQLITE_BUSY), busy},
        {engine(SQLITE_BUSY_SNAPSHOT), busy},
        {engine(SQLITE_LOCKED), busy},
        {engine(SQLITE_LOCKED_SHAREDCACHE, ": items"), busy},
        {engine(SQLITE_IOERR), disk_error},
        {engine(SQLITE_IOERR_WRITE), disk_error},
        {lendra::errno_error(EIO), disk_error},
        {engine(SQLITE_CANTOPEN), "Le fichier des données ne peut pas être ouvert : vérifie le disque et les "
                                  "droits d’accès puis réessaie."},
        // The program's own sentences, other faults, and English texts that are the program's own
        // message, not a fault of the engine or the system: never judged by their words.
        {lendra::fail("Archive de sauvegarde non reconnue."), ""},
        {lendra::fail("Matériel introuvable ou archivé."), ""},
        {lendra::errno_error(ENOTDIR), ""},
        {engine(SQLITE_CONSTRAINT_UNIQUE, ": students.identity_key"), ""},
        {lendra::fail("database is locked"), ""},
        {lendra::fail("No space left on device"), ""},
        {lendra::commands::download_error(download_failed, "Failed"), ""},
        {lendra::commands::download_error(download_access_denied, "Access denied"), ""},
        {lendra::fail(""), ""},
    };
    for (const auto& c : cases) {
        // The cases have no names, so the error's message labels any failing expectation.
        SCOPED_TRACE(c.error.message);
        // With advice, the result is advice + " (" + message + ")". For engine(SQLITE_FULL) that
        // is disk_full + " (database or disk is full)". With empty advice, the message is expected
        // unchanged, including the empty fail("").
        std::string expected = c.advice.empty() ? c.error.message : c.advice + " (" + c.error.message + ")";
        EXPECT_EQ(explain_failure(c.error), expected);
    }
}

// The kind is set where the failure arises, by the engine's wrapper and by the system's call, and
// survives being passed up through LENDRA_TRY and a Result<void>.
TEST(Failures, RealFailuresOfTheEngineAndTheSystemCarryTheirKindUpToTheAdvice)
{
    lendra::testing::TempDir dir;
    sqlite3* raw = nullptr;
    // A real file in a temporary folder, so the engine hits its page limit rather than a memory
    // limit.
    ASSERT_EQ(sqlite3_open(dir.file("full.sqlite3").c_str(), &raw), SQLITE_OK);
    lendra::Connection db(raw);
    // A two-page cap leaves no room for a 100000-byte zero blob, so the next insert fails with
    // SQLITE_FULL.
    ASSERT_TRUE(lendra::exec(db.get(), "CREATE TABLE t(x); PRAGMA max_page_count=2").ok());
    // The lambda returns Result<int>, so LENDRA_TRY must pass the failure up through a result of
    // another type.
    auto insert = [&]() -> lendra::Result<int> {
        LENDRA_TRY(lendra::exec(db.get(), "INSERT INTO t VALUES(zeroblob(100000))"));
        return 1;
    };
    auto inserted = insert();
    ASSERT_FALSE(inserted.ok());
    EXPECT_EQ(inserted.failure().kind, ErrorKind::engine);
    // Masking with 0xff keeps only the primary code, whatever extended bits the engine adds.
    EXPECT_EQ(inserted.failure().code & 0xff, SQLITE_FULL);
    EXPECT_EQ(explain_failure(inserted.failure()), std::string(disk_full) + " (database or disk is full)");

    // The same failure through a prepared statement with a bound size, whose run() answers
    // Result<void>.
    auto statement = lendra::Statement::prepare(db.get(), "INSERT INTO t VALUES(zeroblob(?))");
    ASSERT_TRUE(statement.ok());
    statement->bind(1, std::int64_t{100000});
    lendra::Result<void> stepped = statement->run();
    ASSERT_FALSE(stepped.ok());
    EXPECT_EQ(stepped.failure().kind, ErrorKind::engine);
    EXPECT_EQ(explain_failure(stepped.failure()), std::string(disk_full) + " (database or disk is full)");

    // On Linux, every write to /dev/full fails with ENOSPC. fputc only buffers, so the failure
    // appears at fflush.
    std::FILE* device = std::fopen("/dev/full", "w");
    ASSERT_NE(device, nullptr);
    std::fputc('x', device);
    // errno is read only when fflush fails; otherwise 0 makes the ASSERT below report it.
    int code = std::fflush(device) == 0 ? 0 : errno;
    std::fclose(device);
    ASSERT_EQ(code, ENOSPC);
    Error no_space = lendra::errno_error(code);
    EXPECT_EQ(no_space.kind, ErrorKind::system);
    EXPECT_EQ(explain_failure(no_space), std::string(disk_full) + " (" + no_space.message + ")");
}

// Every command's failure reaches the page explained, whatever the command.
TEST(Failures, ACommandsFailureIsExplainedAndTheOthersStillWork)
{
    lendra::testing::CommandFixture f;
    std::filesystem::create_directories(f.data);
    // Plain text where the database file goes makes every opening fail with "file is not a
    // database".
    std::ofstream(f.db_file()) << "Inventaire écrit à la main, pas une base de données SQLite.";
    for (const char* name : {"list_items", "has_admin_password", "list_item_summaries"})
        EXPECT_EQ(f.error(name, "{}"), std::string(not_database) + " (file is not a database)") << name;
    // platform_info needs no database, so it still answers after the others failed.
    EXPECT_EQ(f.ok("platform_info", "{}"), "\"linux\"");
}

// A write lock held by another program: the engine's busy code, after its wait, becomes the
// advice to try again, and the command works once the lock is gone.
TEST(Failures, ALockHeldByAnotherProgramReachesThePageAsBusyAdvice)
{
    lendra::testing::CommandFixture f;
    const char* item = R"({"item":{"name":"Caméra","category":"camera","owner":"school","owner_name":"",)"
                       R"("value_cents":null,"location":"","serial":"","notes":"","photo":""}})";
    // This first add creates the database and its tables before the second connection opens the
    // file.
    f.ok("add_item", item);
    {
        lendra::testing::RawDb holder(f.db_file());
        // BEGIN IMMEDIATE takes the write lock in a separate connection, so add_item has to wait
        // and then gives up as busy.
        holder.exec("BEGIN IMMEDIATE");
        EXPECT_EQ(f.error("add_item", item), std::string(busy) + " (database is locked)");
        // Rolling back and closing the holder when the block ends releases the lock, so the final
        // add succeeds.
        holder.exec("ROLLBACK");
    }
    f.ok("add_item", item);
}
