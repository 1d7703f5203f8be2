/*
 * Exercises the backup commands through a Fixture: the ZIP and CSV exports with their save dialog,
 * the preview of archive bytes, password-guarded restores that keep a safety copy, the choice of
 * the latest safety copy, a save racing a restore, the desktop restore by token, and an export's
 * progress and cancellation. The fixture's platform answers the save and open dialogs, and
 * `f.sending` stages bytes that arguments reach as `{"$upload":"1.bytes"}`. A restore succeeds
 * only after `set_admin_password`, and `restore_backup_file` needs the token that a prior
 * `choose_backup` returned.
 */
#include "backup_commands.h"
#include "commands.h"

#include "backup_fixture.h"
#include "raw_db.h"
#include "run.h"
#include "temp_dir.h"
#include "test_platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>
#include <iterator>
#include <regex>

#include <sys/stat.h>

using namespace lendra::commands;
using Json = nlohmann::json;
using lendra::testing::RawDb;
using lendra::testing::TempDir;
using lendra::testing::TestPlatform;
using namespace lendra::testing::backups;

namespace {

// Expected when a restore is asked for before any administrator password exists; `wrong_password`
// when one exists and differs, even only by case ("Secret" against "secret").
const std::string not_set = "D\u00e9finis d\u2019abord un mot de passe administrateur.";
const std::string wrong_password = "Mot de passe administrateur incorrect.";

} // namespace

// Each export runs with no password; its bytes must begin with the ZIP local-file signature or,
// for the CSV, a UTF-8 byte order mark and a semicolon-separated header.
TEST(BackupCommands, ExportsNeedNoPasswordAndOfferTheirFileNames)
{
    Fixture f;
    f.add_items(2, "Caméra ");
    struct Case
    {
        const char* command;
        const char* name;
        const char* extension;
        std::string starts;
    };
    const Case cases[] = {
        {"export_backup", "Quillby-Lendra-sauvegarde.zip", "zip", "PK\x03\x04"},
        {"export_csv", "Quillby-Lendra-inventaire.csv", "csv", "\xEF\xBB\xBFIdentifiant;Nom;"},
    };
    for (const auto& c : cases) {
        auto bytes = f.exported(c.command);
        ASSERT_GE(bytes.size(), c.starts.size()) << c.command;
        // Only the first `starts.size()` bytes are compared; the ASSERT_GE above keeps that
        // iterator arithmetic inside the buffer.
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + std::ptrdiff_t(c.starts.size())), c.starts);
        ASSERT_TRUE(f.platform.last_save_request());
        EXPECT_EQ(f.platform.last_save_request()->name, c.name);
        EXPECT_EQ(f.platform.last_save_request()->filter_name, "Quillby-Lendra");
        EXPECT_EQ(f.platform.last_save_request()->extension, c.extension);
        // A further run of the same command is expected to report the save dialog as cancelled.
        EXPECT_EQ(f.error(c.command, "{}"), "Enregistrement annulé.") << "the dialog cancelled";
    }
}

TEST(BackupCommands, PreviewChecksTheArchiveInTheCacheFolderAndChangesNothing)
{
    Fixture f;
    f.add_items(3, "Micro ");
    auto archive = f.exported("export_backup");
    // Added after the export, so the manifest's count of 3 shows the preview reads the archive,
    // not the live data.
    f.add_items(1, "Trépied ");

    auto manifest = Json::parse(f.sending(archive).ok("preview_backup", R"({"bytes":{"$upload":"1.bytes"}})"));
    EXPECT_EQ(manifest["format"], "Quillby-Lendra");
    EXPECT_EQ(manifest["version"], 1);
    EXPECT_EQ(manifest["items"], 3);
    EXPECT_EQ(manifest["students"], 0);
    EXPECT_EQ(manifest["loans"], 0);
    EXPECT_EQ(manifest["sha256"].get<std::string>().size(), 64u);
    // The same archive as an array of numbers, as other callers send it.
    std::string numbers;
    // Joins the bytes with commas, e.g. 80, 75, 3, 4 gives "80,75,3,4"; the ternary keeps a comma
    // off the front.
    for (auto byte : archive)
        numbers += (numbers.empty() ? "" : ",") + std::to_string(byte);
    EXPECT_EQ(Json::parse(f.ok("preview_backup", R"({"bytes":[)" + numbers + "]}")), manifest);

    // Inverting every bit of one middle byte damages the archive; only failure is checked, since
    // the message depends on where the damage lands.
    archive[archive.size() / 2] ^= 0xFF;
    EXPECT_FALSE(f.sending(archive).run("preview_backup", R"({"bytes":{"$upload":"1.bytes"}})").ok());
    // The two bytes "PK" are far too short to be a ZIP.
    EXPECT_EQ(f.error("preview_backup", R"({"bytes":[80,75]})"), "Archive ZIP illisible.");
    EXPECT_EQ(f.names(), "Micro 0,Micro 1,Micro 2,Trépied 0");
    EXPECT_TRUE(std::filesystem::is_empty(f.dir.path() / "cache")) << "no temporary copy stays";
}

TEST(BackupCommands, ARefusedRestoreChangesNothingAndTakesNoSafetyCopy)
{
    Fixture f;
    f.add_items(2, "Ancien ");
    auto archive = f.exported("export_backup");
    f.add_items(1, "Nouveau ");
    auto broken = archive;
    // Dropping the last 30 bytes cuts off the ZIP's end-of-central-directory record, which sits at
    // the end of the file.
    broken.resize(broken.size() - 30);

    EXPECT_EQ(f.restore(archive, "secret"), not_set);
    ASSERT_TRUE(f.run("set_admin_password", R"({"current":null,"password":"secret"})").ok());
    EXPECT_EQ(f.restore(archive, "Secret"), wrong_password);
    EXPECT_EQ(f.restore(broken, "secret"), "Archive ZIP illisible.");
    EXPECT_EQ(f.names(), "Ancien 0,Ancien 1,Nouveau 0");
    EXPECT_TRUE(f.safety_copies().empty());
    // With no recovery folder the message differs from the one for an existing but empty folder.
    EXPECT_EQ(f.error("export_recovery", "{}"), "Aucune copie avant restauration disponible.");
    std::filesystem::create_directories(f.recovery);
    EXPECT_EQ(f.error("export_recovery", "{}"), "Aucune copie disponible.");
}

TEST(BackupCommands, ARestoreKeepsOneSafetyCopyOfTheDataItReplaced)
{
    Fixture f;
    f.add_items(2, "Sauvegardé ");
    auto archive = f.exported("export_backup");
    f.add_items(1, "Après ");
    ASSERT_TRUE(f.run("set_admin_password", R"({"current":null,"password":"secret"})").ok());

    ASSERT_EQ(f.restore(archive, "secret"), "ok");
    EXPECT_EQ(f.names(), "Sauvegardé 0,Sauvegardé 1");
    auto copies = f.safety_copies();
    ASSERT_EQ(copies.size(), 1u);
    // The name carries a positive number with no leading zero between the prefix and ".zip".
    EXPECT_TRUE(std::regex_match(copies[0].filename().string(), std::regex("avant-restauration-[1-9][0-9]*\\.zip")));
    struct stat st
    {
    };
    ASSERT_EQ(::stat(f.recovery.c_str(), &st), 0);
    // Masks the permission bits: only the owner may read, write or enter the folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the copies hold students' data";
    auto first_copy =
        Json::parse(f.sending(read_file(copies[0])).ok("preview_backup", R"({"bytes":{"$upload":"1.bytes"}})"));
    EXPECT_EQ(first_copy["items"], 3) << "the data as they were before";
    // The archive was exported before the password was set, yet the password survives the restore.
    EXPECT_EQ(f.ok("has_admin_password", "{}"), "true");

    // A second restore: the recovery export offers the copy taken before it.
    f.add_items(4, "Encore ");
    ASSERT_EQ(f.restore(archive, "secret"), "ok");
    ASSERT_EQ(f.safety_copies().size(), 2u);
    auto latest = f.exported("export_recovery");
    EXPECT_EQ(f.platform.last_save_request()->name, "Quillby-Lendra-avant-restauration.zip");
    EXPECT_EQ(latest, read_file(f.safety_copies().back()));
    // 6 items: the 2 restored plus the 4 "Encore" added before the second restore.
    EXPECT_EQ(Json::parse(f.sending(latest).ok("preview_backup", R"({"bytes":{"$upload":"1.bytes"}})"))["items"], 6);
}

// The number in the name is compared by value, so digit count and leading zeros do not decide;
// names not of the exact form, in lowercase ".zip", are ignored, and the result is empty when none
// fits.
TEST(BackupCommands, TheRecoveryExportTakesTheSafetyCopyWithTheLargestClockReading)
{
    struct Case
    {
        const char* label;
        std::vector<std::string> files;
        std::optional<std::string> chosen;
    };
    const std::vector<Case> cases = {
        {"more digits is later",
         {"avant-restauration-999.zip", "avant-restauration-1000.zip"},
         "avant-restauration-1000.zip"},
        {"a clock set to 2000 sorts first",
         {"avant-restauration-946684800000.zip", "avant-restauration-1765000000000.zip"},
         "avant-restauration-1765000000000.zip"},
        {"leading zeros count for nothing",
         {"avant-restauration-0009.zip", "avant-restauration-10.zip"},
         "avant-restauration-10.zip"},
        {"stray archives are not safety copies",
         {"zzz.zip", "avant-restauration-5.zip", "avant-restauration-99.zip.part", "avant-restauration-7a.zip"},
         "avant-restauration-5.zip"},
        {"nothing of the form", {"avant-restauration-.zip", "copie.zip", "avant-restauration-12.ZIP"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        for (const auto& name : c.files)
            std::ofstream(dir.path() / name) << name;
        // A folder of the right name is no copy either.
        std::filesystem::create_directory(dir.path() / "avant-restauration-99999999999999.zip");
        auto latest = latest_recovery_copy(dir.path());
        ASSERT_EQ(latest.has_value(), c.chosen.has_value());
        if (latest) {
            EXPECT_EQ(latest->filename().string(), *c.chosen);
        }
    }
}

// Saves go on while a restore checks its archive. Each one acknowledged must be in the data that
// the restore keeps (the safety copy) or in the data after it; one refused is nowhere.
TEST(BackupCommands, ASaveRacingARestoreIsKeptOrRefusedNeverLost)
{
    Fixture f;
    ASSERT_TRUE(f.run("set_admin_password", R"({"current":null,"password":"secret"})").ok());
    // Photos make the checks last long enough for saves to fall before, during and after them.
    std::string photo = "data:image/jpeg;base64,";
    // Fills the photo from the 64-character base64 alphabet until it reaches 1.5 MB; twelve such
    // items give roughly 18 MB to check.
    for (int i = 0; photo.size() < 1'500'000; ++i)
        photo += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 7919 + i / 64) % 64];
    for (int i = 0; i < 12; ++i) {
        auto args = Json::parse(item("Archivé " + std::to_string(i)));
        args["item"]["photo"] = photo;
        f.ok("add_item", args);
    }
    auto archive = f.exported("export_backup");

    std::atomic<bool> restoring{true};
    std::vector<std::string> acknowledged;
    std::vector<std::string> refused;
    std::thread saving([&] {
        // A few saves still after the restore, so that one lands on the restored data.
        for (int i = 0, after = 0; after < 5; ++i) {
            std::string name = "Course " + std::to_string(i);
            (f.table.run("add_item", item(name)).ok() ? acknowledged : refused).push_back(name);
            // Saves come at a teacher's pace, quick as it may be: back to back with no pause at
            // all, one thread would hold the write lock so nearly always that the restore's wait
            // for it (5 s) could run out on a loaded machine.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (!restoring)
                ++after;
        }
    });
    // A short head start so some saves fall before the restore begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto restored = f.restore(archive, "secret");
    restoring = false;
    saving.join();
    ASSERT_EQ(restored, "ok");

    auto copies = f.safety_copies();
    ASSERT_EQ(copies.size(), 1u);
    auto kept = f.dir.path() / "kept.sqlite3";
    // Extracts the database from the safety copy so its items can be read directly.
    ASSERT_EQ(lendra::testing::run("unzip -p " + copies[0].string() + " database.sqlite3 > " + kept.string()).status,
              0);
    std::set<std::string> before;
    std::set<std::string> after;
    for (const auto& name : RawDb(kept.string()).rows("SELECT name FROM items"))
        before.insert(name);
    for (const auto& name : RawDb(f.db_file()).rows("SELECT name FROM items"))
        after.insert(name);
    // Without at least one acknowledged save the checks below would prove nothing.
    EXPECT_FALSE(acknowledged.empty());
    for (const auto& name : acknowledged)
        EXPECT_TRUE(before.contains(name) || after.contains(name)) << name << " was acknowledged, then lost";
    for (const auto& name : refused)
        EXPECT_FALSE(before.contains(name) || after.contains(name)) << name << " was refused, yet written";
}

TEST(BackupCommands, TheDesktopRestoreReadsTheChosenFileAndTakesOnlyItsToken)
{
    Fixture f;
    ASSERT_TRUE(f.run("set_admin_password", R"({"current":null,"password":"secret"})").ok());
    f.add_items(3, "Micro ");
    auto archive = f.dir.path() / "sauvegarde.zip";
    // The export writes to this path, which the open dialog is later told to answer with.
    f.platform.answer_save(archive);
    f.ok("export_backup", "{}");
    f.add_items(2, "Trépied ");

    // The dialog cancelled: nothing chosen, nothing to restore.
    EXPECT_EQ(f.ok("choose_backup", "{}"), "null");
    EXPECT_EQ(f.platform.last_open_extension(), "zip");
    EXPECT_EQ(f.error("restore_backup_file", R"({"token":"","password":"secret"})"),
              "Choisis d’abord la sauvegarde à restaurer.");

    f.platform.answer_open_file(archive);
    auto chosen = Json::parse(f.ok("choose_backup", "{}"));
    EXPECT_EQ(chosen["items"], 3);
    EXPECT_EQ(chosen["file"], "sauvegarde.zip");
    // Choosing reads the file where it is and leaves no copy in the cache folder.
    EXPECT_TRUE(std::filesystem::is_empty(f.data.parent_path() / "cache"));
    auto token = chosen["token"].get<std::string>();
    EXPECT_EQ(f.names(), "Micro 0,Micro 1,Micro 2,Trépied 0,Trépied 1");

    // An unknown token is treated as no choice, while the right token with a wrong password is
    // refused on the password; neither changes the data.
    for (const auto& [given, password, message] :
         {std::tuple{std::string("autre"), "secret", "Choisis d’abord la sauvegarde à restaurer."},
          std::tuple{token, "faux", "Mot de passe administrateur incorrect."}})
        EXPECT_EQ(f.error("restore_backup_file", Json{{"token", given}, {"password", password}}.dump()), message);
    EXPECT_EQ(f.names(), "Micro 0,Micro 1,Micro 2,Trépied 0,Trépied 1");

    auto restored = Json::parse(f.ok("restore_backup_file", Json{{"token", token}, {"password", "secret"}}.dump()));
    // The restore answers with the manifest of the archive chosen, so the fingerprints match.
    EXPECT_EQ(restored["sha256"], chosen["sha256"]);
    EXPECT_EQ(f.names(), "Micro 0,Micro 1,Micro 2");
    // The safety copy is a whole archive of the data replaced.
    auto copies = f.safety_copies();
    ASSERT_EQ(copies.size(), 1u);
    // `unzip -tq` checks every entry of the copy, proving it is a complete archive.
    EXPECT_EQ(lendra::testing::run("unzip -tq " + copies[0].string() + " >/dev/null").status, 0);
    auto kept = f.dir.path() / "kept.sqlite3";
    lendra::testing::run("unzip -p " + copies[0].string() + " database.sqlite3 > " + kept.string());
    // 5 items: the 3 "Micro" plus the 2 "Trépied" that the restore replaced.
    EXPECT_EQ(RawDb(kept.string()).one("SELECT count(*) FROM items"), "5");
    // The recovery export copies that file as it is.
    auto recovered = f.dir.path() / "recovered.zip";
    f.platform.answer_save(recovered);
    f.ok("export_recovery", "{}");
    EXPECT_EQ(read_file(recovered), read_file(copies[0]));
}

TEST(BackupCommands, AnExportTellsItsProgressAndStopsWhenCancelledLeavingNothing)
{
    Fixture f;
    // With no operation running, progress is null and cancelling reports false.
    EXPECT_EQ(f.ok("backup_progress", "{}"), "null");
    EXPECT_EQ(f.ok("cancel_backup", "{}"), "false");
    f.add_items(1, "Micro ");
    // Some 60 MB of photos, so that the export lasts long enough to be seen and stopped.
    RawDb(f.db_file())
        .exec("INSERT INTO items(id,name,category,owner,owner_name,location,serial,notes,photo) "
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<60) "
              "SELECT 'p'||i,'x','camera','school','','','','','data:image/jpeg;base64,'||"
              "hex(randomblob(500000)) FROM n");
    auto target = f.dir.path() / "sauvegarde.zip";
    f.platform.answer_save(target);
    std::optional<lendra::commands::Reply> exported;
    // Runs on its own thread with no uploads so the main thread can poll progress and cancel.
    std::thread exporting([&] { exported = f.table.run("export_backup", "{}", nullptr); });
    Json seen;
    // Polls up to 20,000 times, 200 µs apart, until the export reports progress.
    for (int i = 0; i < 20000 && seen.is_null(); ++i) {
        seen = Json::parse(f.ok("backup_progress", "{}"));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_FALSE(seen.is_null());
    EXPECT_EQ(seen["operation"], "export");
    EXPECT_TRUE(seen["cancellable"].get<bool>());
    EXPECT_EQ(f.ok("cancel_backup", "{}"), "true");
    exporting.join();
    ASSERT_TRUE(exported.has_value());
    EXPECT_FALSE(exported->ok());
    EXPECT_EQ(exported->error(), "Opération annulée.");
    // A cancelled export leaves no target file and clears its progress; the loop below checks no
    // ".tmp" file stays in the data folder.
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(f.ok("backup_progress", "{}"), "null");
    // Nothing of the copy stays in the data folder.
    for (const auto& entry : std::filesystem::directory_iterator(f.data))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
}
