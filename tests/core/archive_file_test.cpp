// Archives written to and read from files: streamed in bounded memory, with progress, a way to
// stop, and nothing left behind whatever happens.
#include "archive/archive.h"
#include "archive/archive_file.h"

#include "archives.h"
#include "child_cost.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

namespace archive = lendra::archive;
using lendra::testing::cost_in_child;
using lendra::testing::RawDb;
using lendra::testing::run;
using lendra::testing::TempDir;
using namespace lendra::testing::archives;

namespace {

// One progress report as received: the phase and its done and total counts, kept in call order.
struct Step
{
    archive::Phase phase;
    std::uint64_t done;
    std::uint64_t total;
};

// Everything in a folder but the live database and its companions.
std::set<std::string> files_in(const std::filesystem::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        auto name = entry.path().filename().string();
        // The prefix test leaves out the database file and every file whose name starts with it,
        // such as its -wal and -shm companions.
        if (!name.starts_with("lendra.sqlite3"))
            names.insert(name);
    }
    return names;
}

// The phases in the order they were first told, each with whether its last report was complete.
std::vector<std::pair<archive::Phase, bool>> phases_of(const std::vector<Step>& steps)
{
    std::vector<std::pair<archive::Phase, bool>> phases;
    for (const auto& step : steps) {
        // A new entry starts only when the phase changes, so a phase reported again after a
        // different one appears twice.
        if (phases.empty() || phases.back().first != step.phase)
            phases.emplace_back(step.phase, false);
        // Only each phase's last report counts. A total of 0 counts as not complete, and done 5 of
        // total 5 counts as complete even if an earlier report was 2 of 5.
        phases.back().second = step.total > 0 && step.done == step.total;
    }
    return phases;
}

// Adds a second temporary folder for archives, so that target files are not in the live database's
// folder.
class ArchiveFile : public Archive
{
  protected:
    void fill()
    {
        // Two items with photos; the second photo is then replaced by 300000 random bytes.
        add_ok(db.get(), item("Caméra", 125000, noisy_photo(400'000, 1)));
        add_ok(db.get(), item("Trépied", std::nullopt, noisy_photo(300'000, 2)));
        // Bytes that do not compress at all, so that the archive is larger than the copy.
        RawDb(path).exec(seeded_data + "UPDATE items SET photo=CAST(randomblob(300000) AS TEXT) WHERE id='i2';");
    }

    // Only report is set: it appends each call to *steps. The lambda keeps the raw pointer, so
    // steps must outlive the returned Progress.
    archive::Progress recording(std::vector<Step>* steps)
    {
        archive::Progress progress;
        progress.report = [steps](archive::Phase phase, std::uint64_t done, std::uint64_t total) {
            steps->push_back({phase, done, total});
        };
        return progress;
    }

    TempDir target_dir;
};

} // namespace

// An old file at the target is overwritten. Export reports copy, checksum and compression in that
// order, each finishing complete. Reading the file back reports copy then checks, returns the same
// manifest, leaves the preview folder empty, and leaves no stray file in either folder.
TEST_F(ArchiveFile, ExportToAFileWritesTheArchiveOfTheBytesFormAndTellsEachPhase)
{
    fill();
    auto target = target_dir.path() / "sauvegarde.zip";
    write_file(target, bytes_of("ancienne sauvegarde"));
    std::vector<Step> steps;
    auto written = archive::export_to(db.get(), target, recording(&steps));
    ASSERT_TRUE(written.ok()) << written.error();
    using P = archive::Phase;
    EXPECT_EQ(phases_of(steps),
              (std::vector<std::pair<P, bool>>{{P::copy, true}, {P::checksum, true}, {P::compression, true}}));

    // unzip -t checks every entry's CRC, so a standard tool accepts the file.
    EXPECT_EQ(run("unzip -tq " + target.string() + " >/dev/null").status, 0);
    auto zip = read_file(target);
    auto manifest = entry(zip, "manifest.json");
    // The stored manifest.json is exactly the text that manifest_json produces for the manifest
    // returned.
    EXPECT_EQ(archive::manifest_json(*written), std::string(manifest.begin(), manifest.end()));
    // The same layout as an archive made in memory: only the manifest's time may differ.
    auto in_memory = export_ok();
    EXPECT_EQ(in_memory.size(), zip.size());
    EXPECT_EQ(entry(in_memory, "database.sqlite3"), entry(zip, "database.sqlite3"));

    std::vector<Step> reading;
    TempDir preview;
    auto inspected = archive::inspect_file(target, preview.path(), recording(&reading));
    ASSERT_TRUE(inspected.ok()) << inspected.error();
    EXPECT_EQ(*inspected, *written);
    EXPECT_EQ(phases_of(reading), (std::vector<std::pair<P, bool>>{{P::copy, true}, {P::checks, true}}));
    EXPECT_TRUE(std::filesystem::is_empty(preview.path()));
    EXPECT_EQ(files_in(target_dir.path()), std::set<std::string>{"sauvegarde.zip"});
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

// For each phase, cancelled turns true once that phase has been reported, so the stop falls inside
// that phase.
TEST_F(ArchiveFile, AStopAtAnyPhaseLeavesTheTargetAsItWasAndNoFileBehind)
{
    fill();
    auto target = target_dir.path() / "sauvegarde.zip";
    write_file(target, bytes_of("ancienne sauvegarde"));
    auto good = target_dir.path() / "bonne.zip";
    ASSERT_TRUE(archive::export_to(db.get(), good).ok());
    using P = archive::Phase;
    // copy and checks are run through inspection, and copy, checksum and compression through
    // export, so copy is tried on both.
    for (auto phase : {P::copy, P::checksum, P::compression, P::checks}) {
        SCOPED_TRACE(static_cast<int>(phase));
        bool seen = false;
        archive::Progress progress;
        // seen latches: once the chosen phase is reported, it stays true for every later poll.
        progress.report = [&](P told, std::uint64_t, std::uint64_t) { seen = seen || told == phase; };
        progress.cancelled = [&] { return seen; };
        if (phase == P::checks || phase == P::copy) {
            TempDir preview;
            EXPECT_EQ(message_of(archive::inspect_file(good, preview.path(), progress)), archive::cancelled_message);
            EXPECT_TRUE(std::filesystem::is_empty(preview.path()));
            // Reset so that the export below runs until it reaches the phase itself.
            seen = false;
        }
        if (phase != P::checks) {
            EXPECT_EQ(message_of(archive::export_to(db.get(), target, progress)), archive::cancelled_message);
            // After a stop, the old target bytes are intact and the folder still holds only the
            // two archives.
            EXPECT_EQ(read_file(target), bytes_of("ancienne sauvegarde"));
            EXPECT_EQ(files_in(target_dir.path()), (std::set<std::string>{"bonne.zip", "sauvegarde.zip"}));
            EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
        }
    }
}

// A disk that fills up during the work, as a file-size limit makes it: the failure is told, the
// live data and an earlier archive stay, and no file is left.
TEST_F(ArchiveFile, AFullDiskDuringAnExportOrAPreviewLosesNothing)
{
    fill();
    auto target = target_dir.path() / "sauvegarde.zip";
    write_file(target, bytes_of("ancienne sauvegarde"));
    auto good = target_dir.path() / "bonne.zip";
    ASSERT_TRUE(archive::export_to(db.get(), good).ok());
    // The file-size limit is set to half the live database size, so a full copy of the database is
    // larger than any file may grow.
    auto live_size = *archive::database_size(db.get());
    // Fingerprint of the live data before the attempt, taken on a short-lived connection, to
    // compare with afterwards.
    auto before = [&] {
        RawDb raw(path);
        return fingerprint(raw);
    }();
    TempDir preview;
    auto cost = cost_in_child([&] {
        // Going past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process; with the
        // signal ignored, the write fails with EFBIG, which the archive code must then report.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit bound{live_size / 2, live_size / 2};
        ::setrlimit(RLIMIT_FSIZE, &bound);
        auto exported = archive::export_to(db.get(), target);
        auto inspected = archive::inspect_file(good, preview.path());
        return message_of(exported) + "|" + message_of(inspected);
    });
    ASSERT_TRUE(cost.finished);
    // The export's message is the database engine's I/O error text, and the preview's is the
    // system's text for EFBIG.
    EXPECT_EQ(cost.result, "disk I/O error|File too large");
    EXPECT_EQ(read_file(target), bytes_of("ancienne sauvegarde"));
    EXPECT_EQ(files_in(target_dir.path()), (std::set<std::string>{"bonne.zip", "sauvegarde.zip"}));
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
    EXPECT_TRUE(std::filesystem::is_empty(preview.path()));
    RawDb raw(path);
    EXPECT_EQ(fingerprint(raw), before);
}

// A target folder on a small disk (a tmpfs mounted for the child alone): refused before any work.
TEST_F(ArchiveFile, AnExportToADiskWithoutRoomIsRefusedBeforeAnyWork)
{
    fill();
    auto cost = cost_in_child([&]() -> std::string {
        // A new mount namespace, with / made recursively private, keeps the 256k tmpfs over the
        // target folder from spreading outside the child. If any step fails, the child returns "no
        // tmpfs" and the regex below fails.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("lendra", target_dir.path().c_str(), "tmpfs", 0, "size=256k") != 0)
            return "no tmpfs";
        auto target = target_dir.path() / "sauvegarde.zip";
        // The old archive is written inside the tmpfs, so the result shows whether a refusal keeps
        // it.
        write_file(target, bytes_of("ancienne sauvegarde"));
        auto exported = archive::export_to(db.get(), target);
        auto kept = read_file(target) == bytes_of("ancienne sauvegarde");
        // Message, whether the old file survived, and the file count are packed into one string so
        // that all three come back from the child.
        return message_of(exported) + "|" + (kept ? "kept" : "lost") + "|" +
               std::to_string(files_in(target_dir.path()).size());
    });
    ASSERT_TRUE(cost.finished);
    // The archive's size and a margin for its records.
    EXPECT_TRUE(std::regex_match(cost.result, std::regex("Espace disque insuffisant : [23] Mo nécessaires dans " +
                                                         target_dir.path().string() + "\\.\\|kept\\|1")))
        << cost.result;
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

// Some hundreds of megabytes, quickly made: photos of zeros compress to almost nothing.
TEST_F(ArchiveFile, ALargeDatabaseGoesThroughInBoundedMemoryAndRealToolsReadItsArchive)
{
    // 150 rows, each holding a data URL with 2,000,000 zero digits from hex(zeroblob(1000000)),
    // make 150 × 2,000,000 = 300,000,000 bytes of photo text, yet it compresses to very little.
    RawDb(path).exec(seeded_data + "INSERT INTO items(id,name,category,owner,owner_name,location,serial,notes,photo) "
                                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<150) "
                                   "SELECT 'big'||i,'x','camera','school','','','','','data:image/jpeg;base64,'||"
                                   "hex(zeroblob(1000000)) FROM n");
    auto target = target_dir.path() / "grande.zip";
    auto exported = cost_in_child(
        [&] {
            auto written = archive::export_to(db.get(), target);
            return written.ok() ? archive::manifest_json(*written) : written.error();
        },
        std::chrono::seconds(120));
    ASSERT_TRUE(exported.finished);
    // growth_mb is checked to stay under 64 MB while exporting a database of more than 300 MB,
    // within a 120-second limit.
    EXPECT_LT(exported.growth_mb, 64) << exported.result;

    auto file = target.string();
    EXPECT_EQ(run("unzip -tq " + file + " >/dev/null").status, 0);
    auto listing = run("zipinfo -1 " + file).text;
    // Exactly two entries, with the manifest first.
    EXPECT_EQ(listing, "manifest.json\ndatabase.sqlite3\n");
    run("cd " + target_dir.path().string() + " && unzip -q " + file);
    auto extracted = target_dir.file("database.sqlite3");
    EXPECT_GT(std::filesystem::file_size(extracted), 300'000'000u);
    // The extracted database passes SQLite's integrity check and holds 152 rows: the 150 added
    // here and two more, which must come from seeded_data.
    EXPECT_EQ(run("sqlite3 -readonly " + extracted + " 'PRAGMA integrity_check; SELECT count(*) FROM items'").text,
              "ok\n152\n");
    auto manifest = nlohmann::json::parse(exported.result);
    // The manifest's sha256 field is the hash of the database entry as extracted.
    EXPECT_EQ(run("sha256sum " + extracted).text.substr(0, 64), manifest["sha256"]);

    TempDir preview;
    auto inspected = cost_in_child(
        [&] {
            auto read = archive::inspect_file(target, preview.path());
            return read.ok() ? archive::manifest_json(*read) : read.error();
        },
        std::chrono::seconds(120));
    ASSERT_TRUE(inspected.finished);
    // Inspection reads back the same manifest text and also stays under the memory bound.
    EXPECT_EQ(inspected.result, exported.result);
    EXPECT_LT(inspected.growth_mb, 64);
}

TEST(ArchiveSpace, RefusesEarlyWithTheRoomNeededAndWhere)
{
    // Decimal units in French style. 1 byte shows as 1 Mo, and 2'100'000'001 bytes shows as 2,2 Go
    // where 2'100'000'000 shows as 2,1 Go, so these figures round up.
    const std::pair<std::uint64_t, const char*> sizes[] = {
        {1, "1 Mo"}, {350'000'000, "350 Mo"}, {2'100'000'000, "2,1 Go"}, {2'100'000'001, "2,2 Go"}};
    for (const auto& [bytes, text] : sizes)
        EXPECT_EQ(archive::size_text(bytes), text);
    TempDir dir;
    const archive::SpaceNeed fits[] = {{dir.path(), 1000}};
    EXPECT_TRUE(archive::check_space(fits).ok());
    // Needs on one disk add up.
    const archive::SpaceNeed too_much[] = {{dir.path(), 9'000'000'000'000'000'000u}, {"/", 9'000'000'000'000'000'000u}};
    auto refused = archive::check_space(too_much);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().starts_with("Espace disque insuffisant : ")) << refused.error();
    EXPECT_NE(refused.error().find(" Go nécessaires dans " + dir.path().string() + "."), std::string::npos)
        << refused.error();
}

namespace {

// Bytes this process has handed to write calls so far.
std::uint64_t bytes_written()
{
    // The wchar line of /proc/self/io counts bytes passed to write calls, including those that
    // only reached the page cache; 0 if the line is missing.
    std::ifstream io("/proc/self/io");
    for (std::string line; std::getline(io, line);)
        if (line.starts_with("wchar:"))
            return std::stoull(line.substr(6));
    return 0;
}

// The lower-case hexadecimal SHA-256 of `count` zeros.
std::string zeros_sha256(std::uint64_t count)
{
    // Feeds the zeros through OpenSSL's EVP interface in 1 MiB pieces, so hashing 256 MiB holds
    // only one block in memory.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    const std::vector<unsigned char> block(1 << 20, 0);
    for (std::uint64_t left = count; left > 0;) {
        auto piece = std::min<std::uint64_t>(left, block.size());
        EVP_DigestUpdate(context.get(), block.data(), piece);
        left -= piece;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    constexpr const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        // High nibble, then low nibble: two lower-case digits per byte, like archive's hex.
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

} // namespace

// A database entry of zeros that declares 256 MiB and is some 260 KB deflated, its manifest in
// order (the fingerprint is that of the zeros): no database begins so, and the first page tells
// it. Refused as a damaged base before the rest is inflated, from a file as from bytes, with next
// to nothing written and nothing left.
TEST_F(ArchiveFile, ADatabaseEntryThatIsNoDatabaseIsRefusedAtItsFirstPage)
{
    // 256 MiB is declared for the entry, and 256 << 20 = 268435456 zero bytes are hashed to match
    // it.
    constexpr std::uint64_t mebibytes = 256;
    auto zeros = lendra::testing::deflated_zeros(mebibytes);
    auto sha = zeros_sha256(mebibytes << 20);
    // The entry is assembled by hand from deflated_zeros' stream, 64-bit size and CRC, so the zip
    // is consistent and only the content is wrong.
    lendra::testing::ZipEntry database("database.sqlite3", {});
    database.deflated = std::move(zeros.stream);
    database.zip64_size = zeros.size;
    database.crc = zeros.crc;
    auto zip = lendra::testing::zip_bytes({{"manifest.json", bytes_of(manifest_text(sha, 0, 0, 0))}, database});
    // The whole archive stays under 1 MB, so a large amount of writing during inspection could
    // only come from inflating the entry.
    ASSERT_LT(zip.size(), 1'000'000u);
    auto file = archive_file(zip, "zeros.zip");
    // The fixture is what it says: unzip inflates it whole, to the size and CRC of the zeros.
    EXPECT_EQ(run("unzip -tq " + file.string() + " >/dev/null").status, 0);

    TempDir preview;
    // The same refusal is checked through inspect_file and through inspect_in.
    const std::pair<const char*, std::function<std::string()>> ways[] = {
        {"from its file", [&] { return message_of(archive::inspect_file(file, preview.path())); }},
        {"from bytes", [&] { return message_of(archive::inspect_in(zip, preview.path())); }},
    };
    for (const auto& [label, inspect] : ways) {
        SCOPED_TRACE(label);
        auto cost = cost_in_child([&] {
            auto before = bytes_written();
            auto message = inspect();
            // Bytes written are counted in the child around the call alone and appended after a
            // bar; rfind splits at the last bar in case the message holds one.
            return message + "|" + std::to_string(bytes_written() - before);
        });
        ASSERT_TRUE(cost.finished);
        auto bar = cost.result.rfind('|');
        EXPECT_EQ(cost.result.substr(0, bar), "Base endommagée.");
        // Fewer than 64 KiB written for an entry that declares 256 MiB shows the entry was refused
        // at its first page, not after being inflated whole.
        EXPECT_LT(std::stoull(cost.result.substr(bar + 1)), 64u * 1024) << "bytes written";
        EXPECT_TRUE(std::filesystem::is_empty(preview.path()));
    }
}
