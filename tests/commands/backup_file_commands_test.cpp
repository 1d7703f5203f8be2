// The desktop restore of an archive file against what may happen to that file between its
// preview and its restore, and the stops of the long backup operations.
#include "commands.h"

#include "archives.h"
#include "backup_fixture.h"
#include "raw_db.h"
#include "zip_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace lendra::commands;
using Json = nlohmann::json;
using lendra::testing::RawDb;
using namespace lendra::testing::backups;

namespace {

const std::string changed =
    "Le fichier de sauvegarde a chang\u00e9 depuis sa v\u00e9rification : choisis-le \u00e0 nouveau.";
const std::string not_regular = "Ce n\u2019est pas un fichier d\u2019archive ordinaire.";

namespace archives = lendra::testing::archives;

// A backup of two items as another program may write it, its entries stored as they are, so
// that two such archives of databases of one size are files of one size. The second item is
// named `name`; the manifest's fingerprint is that of the database where it is named
// `manifest_name` instead, when one is given.
std::vector<std::uint8_t> stored_backup(const std::string& name, std::optional<std::string> manifest_name = {})
{
    auto database_of = [](const std::string& second) {
        return archives::database_bytes(archives::seeded_data + "UPDATE items SET name='" + second +
                                        "' WHERE id='i2';");
    };
    auto database = database_of(name);
    auto fingerprint = archives::sha256_of(manifest_name ? database_of(*manifest_name) : database);
    auto manifest = archives::manifest_text(fingerprint, 2, 1, 1);
    return lendra::testing::zip_bytes(
        {{"manifest.json", archives::bytes_of(manifest), 0}, {"database.sqlite3", database, 0}});
}

// The answer of a command run on its own thread, or none if it has not come within the time
// allowed. A command still waiting then on a FIFO is let go by a writer that comes and goes.
std::optional<Reply> answer_within(Fixture& f, const std::string& name, const std::string& args,
                                   const std::filesystem::path& fifo = {})
{
    std::atomic<bool> answered{false};
    std::optional<Reply> reply;
    std::thread running([&] {
        reply = f.table.run(name, args, &f.uploads);
        answered = true;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!answered && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bool in_time = answered;
    while (!answered && !fifo.empty()) {
        int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0)
            ::close(writer);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    running.join();
    if (!in_time)
        return std::nullopt;
    return reply;
}

} // namespace

// The restore takes what its preview checked, or nothing: another archive put under the same
// name, the file rewritten in place with its size and time kept, or merely touched, is refused
// before the live data or the safety copies change, and choosing the file again then works.
TEST(BackupCommands, TheDesktopRestoreRefusesAFileChangedSinceItsPreview)
{
    Fixture f;
    ASSERT_TRUE(f.run("set_admin_password", R"({"current":null,"password":"secret"})").ok());
    f.add_items(1, "Actuel ");
    auto first = stored_backup("Micro");
    auto other = stored_backup("Macro");
    ASSERT_EQ(first.size(), other.size());
    auto file = f.dir.path() / "sauvegarde.zip";

    struct Case
    {
        const char* label;
        std::function<void()> change;
        std::string restored; // what the file holds once chosen again
    };
    const Case cases[] = {
        {"another archive put under its name",
         [&] {
             auto beside = f.dir.path() / "autre.zip";
             archives::write_file(beside, other);
             std::filesystem::rename(beside, file);
         },
         "Caméra,Macro"},
        {"rewritten in place, its size and time kept",
         [&] {
             struct stat before
             {
             };
             ASSERT_EQ(::stat(file.c_str(), &before), 0);
             // The manifest of the archive previewed, the database of another.
             archives::write_file(file, stored_backup("Macro", "Micro"));
             const timespec times[] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
             struct stat after
             {
             };
             ASSERT_EQ(::stat(file.c_str(), &after), 0);
             ASSERT_EQ(after.st_ino, before.st_ino);
             ASSERT_EQ(after.st_size, before.st_size);
         },
         ""},
        {"touched",
         [&] {
             std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(10));
         },
         "Caméra,Micro"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        archives::write_file(file, first);
        f.platform.answer_open_file(file);
        auto chosen = Json::parse(f.ok("choose_backup", "{}"));
        ASSERT_EQ(chosen["items"], 2);
        auto before = f.names();
        auto copies = f.safety_copies().size();

        c.change();
        EXPECT_EQ(f.error("restore_backup_file", Json{{"token", chosen["token"]}, {"password", "secret"}}.dump()),
                  changed);
        EXPECT_EQ(f.names(), before);
        EXPECT_EQ(f.safety_copies().size(), copies);
        EXPECT_EQ(f.ok("backup_progress", "{}"), "null");

        // Chosen again, the file is checked anew and restored as it now is.
        if (c.restored.empty()) {
            EXPECT_EQ(f.error("choose_backup", "{}"), "Sauvegarde endommagée : empreinte incorrecte.");
            continue;
        }
        auto again = Json::parse(f.ok("choose_backup", "{}"));
        f.ok("restore_backup_file", Json{{"token", again["token"]}, {"password", "secret"}});
        EXPECT_EQ(f.names(), c.restored);
    }
}

// What lies under the chosen name may be no archive file at all: a FIFO (an ordinary open of one
// waits for a writer for ever), a folder, or a ZIP whose database entry is zeros. Each is refused
// at once with an archive's message, whether it was chosen or put under the name of an archive
// already previewed, and the next backup operation runs.
TEST(BackupCommands, AChosenFileThatIsNoArchiveIsRefusedAtOnceAndFreesTheBackupOperations)
{
    Fixture f;
    ASSERT_TRUE(f.run("set_admin_password", R"({"current":null,"password":"secret"})").ok());
    f.add_items(1, "Actuel ");
    auto good = stored_backup("Micro");
    auto zeros = std::vector<std::uint8_t>(64 * 1024, 0);
    auto zero_backup = lendra::testing::zip_bytes(
        {{"manifest.json", archives::bytes_of(archives::manifest_text(archives::sha256_of(zeros), 0, 0, 0))},
         {"database.sqlite3", zeros}});
    struct Case
    {
        const char* label;
        std::function<void(const std::filesystem::path&)> make;
        bool fifo;
        std::string chosen_message;
        std::string swapped_message;
    };
    const Case cases[] = {
        {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true, not_regular,
         not_regular},
        {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, false, not_regular,
         not_regular},
        {"a database entry of zeros", [&](const std::filesystem::path& p) { archives::write_file(p, zero_backup); },
         false, "Base endommag\u00e9e.", changed},
    };
    auto file = f.dir.path() / "sauvegarde.zip";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Chosen in the open dialog.
        std::filesystem::remove_all(file);
        c.make(file);
        f.platform.answer_open_file(file);
        auto refused = answer_within(f, "choose_backup", "{}", c.fifo ? file : std::filesystem::path());
        ASSERT_TRUE(refused) << "choose_backup still waits";
        EXPECT_EQ(refused->ok() ? "<ok>" : refused->error(), c.chosen_message);

        // Put under the name of an archive previewed.
        std::filesystem::remove_all(file);
        archives::write_file(file, good);
        auto chosen = Json::parse(f.ok("choose_backup", "{}"));
        std::filesystem::remove_all(file);
        c.make(file);
        auto restored =
            answer_within(f, "restore_backup_file", Json{{"token", chosen["token"]}, {"password", "secret"}}.dump(),
                          c.fifo ? file : std::filesystem::path());
        ASSERT_TRUE(restored) << "restore_backup_file still waits";
        EXPECT_EQ(restored->ok() ? "<ok>" : restored->error(), c.swapped_message);
        EXPECT_EQ(f.names(), "Actuel 0");
        EXPECT_TRUE(f.safety_copies().empty());

        // The backup operations are free again.
        EXPECT_EQ(f.ok("backup_progress", "{}"), "null");
        std::filesystem::remove_all(file);
        archives::write_file(file, good);
        EXPECT_EQ(Json::parse(f.ok("choose_backup", "{}"))["items"], 2);
    }
    f.platform.answer_save(f.dir.path() / "export.zip");
    f.ok("export_backup", "{}");
    EXPECT_TRUE(std::filesystem::is_regular_file(f.dir.path() / "export.zip"));
}

// A restore can be stopped in every phase before the live data begin to be replaced: the
// archive's database inflated, checked and rebuilt, and the safety copy of the current data.
// Each stop leaves the data, the safety copies and the backup operations as they were. The
// restore and the preview of bytes stop the same way.
TEST(BackupCommands, EveryPhaseOfARestoreBeforeTheReplacementStopsWhenCancelled)
{
    Fixture f;
    ASSERT_TRUE(f.run("set_admin_password", R"({"current":null,"password":"secret"})").ok());
    // Some 40 MB of photos, so that each phase lasts long enough to be seen and stopped.
    RawDb(f.db_file())
        .exec("INSERT INTO items(id,name,category,owner,owner_name,location,serial,notes,photo) "
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<40) "
              "SELECT 'p'||i,'Photo','camera','school','','','','','data:image/jpeg;base64,'||"
              "hex(randomblob(500000)) FROM n");
    auto file = f.dir.path() / "sauvegarde.zip";
    f.platform.answer_save(file);
    f.ok("export_backup", "{}");
    auto bytes = read_file(file);
    f.add_items(1, "Ajouté ");
    auto before = f.names();
    f.platform.answer_open_file(file);
    auto token = Json::parse(f.ok("choose_backup", "{}"))["token"];
    auto restore_args = Json{{"token", token}, {"password", "secret"}}.dump();

    struct Case
    {
        const char* command;
        std::string args;
        const char* phase;
    };
    const Case cases[] = {
        {"restore_backup_file", restore_args, "copy"},
        {"restore_backup_file", restore_args, "checks"},
        {"restore_backup_file", restore_args, "safety_copy"},
        {"restore_backup", R"({"bytes":{"$upload":"1.bytes"},"password":"secret"})", "checks"},
        {"preview_backup", R"({"bytes":{"$upload":"1.bytes"}})", "copy"},
        {"preview_backup", R"({"bytes":{"$upload":"1.bytes"}})", "checks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " in " + c.phase);
        f.sending(bytes);
        std::optional<Reply> reply;
        std::thread running([&] { reply = f.table.run(c.command, c.args, &f.uploads); });
        Json seen;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            seen = Json::parse(f.ok("backup_progress", "{}"));
            if (!seen.is_null() && seen["phase"] == c.phase)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_FALSE(seen.is_null());
        EXPECT_EQ(seen["phase"], c.phase);
        EXPECT_TRUE(seen["cancellable"].get<bool>());
        EXPECT_EQ(f.ok("cancel_backup", "{}"), "true");
        running.join();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->ok() ? "<ok>" : reply->error(), "Op\u00e9ration annul\u00e9e.");
        EXPECT_EQ(f.names(), before);
        EXPECT_TRUE(f.safety_copies().empty());
        EXPECT_EQ(f.ok("backup_progress", "{}"), "null");
        for (const auto& folder : {f.data, f.data.parent_path() / "cache"})
            for (const auto& entry : std::filesystem::directory_iterator(folder))
                EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
    }
    // Uncancelled, the same restore goes through.
    f.ok("restore_backup_file", restore_args);
    EXPECT_EQ(RawDb(f.db_file()).one("SELECT count(*) FROM items"), "40");
}
