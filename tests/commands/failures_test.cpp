#include "failures.h"

#include "command_fixture.h"
#include "raw_db.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

using lendra::commands::explain_failure;

namespace {

constexpr const char* disk_full = "Le disque est plein : libère de la place puis réessaie.";
constexpr const char* busy = "La base de données est occupée par un autre programme ; réessaie dans un instant.";
constexpr const char* not_database = "Le fichier des données n’est pas une base de données du programme : "
                                     "restaure une sauvegarde ou déplace ce fichier.";

} // namespace

TEST(Failures, FaultsOfTheMachineGetAFrenchSentenceBeforeTheEnginesText)
{
    struct Case
    {
        const char* message;
        std::string advice; // empty: the message stays as it is
    };
    const Case cases[] = {
        {"database or disk is full", disk_full},
        {"No space left on device", disk_full},
        {"Insufficient space on the target drive", disk_full},
        {"Disk quota exceeded", "Ton espace disque autorisé est épuisé : libère de la place puis réessaie."},
        {"attempt to write a readonly database",
         "Le dossier des données est en lecture seule : vérifie le disque ou les droits d’accès puis réessaie."},
        {"Read-only file system",
         "Le dossier des données est en lecture seule : vérifie le disque ou les droits d’accès puis réessaie."},
        {"Permission denied", "Le programme n’a pas le droit d’écrire dans le dossier des données : vérifie les "
                              "droits d’accès puis réessaie."},
        {"file is not a database", not_database},
        {"database disk image is malformed", "Le fichier des données est endommagé : restaure une sauvegarde."},
        {"database is locked", busy},
        {"database table is locked", busy},
        {"database table is locked: items", busy},
        {"disk I/O error", "Le disque ne répond pas correctement : vérifie-le puis réessaie."},
        {"Input/output error", "Le disque ne répond pas correctement : vérifie-le puis réessaie."},
        {"unable to open database file", "Le fichier des données ne peut pas être ouvert : vérifie le disque et les "
                                         "droits d’accès puis réessaie."},
        // The program's own sentences, other texts, and texts that only contain an engine's words.
        {"Archive de sauvegarde non reconnue.", ""},
        {"Matériel introuvable ou archivé.", ""},
        {"Not a directory", ""},
        {"UNIQUE constraint failed: students.identity_key", ""},
        {"database is locked up tight", ""},
        {"the database is locked", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::string expected = c.advice.empty() ? c.message : c.advice + " (" + c.message + ")";
        EXPECT_EQ(explain_failure(c.message), expected);
    }
}

// The texts are those the engine and the system really give, not copies that could drift.
TEST(Failures, TheEnginesAndTheSystemsRealTextsAreRecognised)
{
    lendra::testing::TempDir dir;
    lendra::testing::RawDb db(dir.file("full.sqlite3"));
    db.exec("CREATE TABLE t(x); PRAGMA max_page_count=2");
    std::string full;
    try {
        db.exec("INSERT INTO t VALUES(zeroblob(100000))");
    } catch (const std::exception&) {
        full = sqlite3_errmsg(db.get());
    }
    EXPECT_EQ(explain_failure(full), std::string(disk_full) + " (" + full + ")");

    std::FILE* device = std::fopen("/dev/full", "w");
    ASSERT_NE(device, nullptr);
    std::fputc('x', device);
    int code = std::fflush(device) == 0 ? 0 : errno;
    std::fclose(device);
    ASSERT_EQ(code, ENOSPC);
    std::string no_space = lendra::commands::os_error(code).message;
    EXPECT_EQ(explain_failure(no_space), std::string(disk_full) + " (" + no_space + ")");
}

// Every command's failure reaches the page explained, whatever the command.
TEST(Failures, ACommandsFailureIsExplainedAndTheOthersStillWork)
{
    lendra::testing::CommandFixture f;
    std::filesystem::create_directories(f.data);
    std::ofstream(f.db_file()) << "Inventaire écrit à la main, pas une base de données SQLite.";
    for (const char* name : {"list_items", "has_admin_password", "list_item_summaries"})
        EXPECT_EQ(f.error(name, "{}"), std::string(not_database) + " (file is not a database)") << name;
    EXPECT_EQ(f.ok("platform_info", "{}"), "\"linux\"");
}
