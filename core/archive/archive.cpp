#include "archive/archive.h"

#include "archive/archive_file.h"
#include "people/admin.h"
#include "archive/archive_copy.h"
#include "archive/archive_input.h"
#include "archive/archive_values.h"
#include "archive/archive_zip.h"
#include "store/database.h"
#include "loans/loans.h"
#include "store/sqlite.h"
#include "store/stored_json.h"
#include "store/text.h"
#include "store/schema.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <utf8proc.h>
#include <zip.h>

namespace lendra::archive {
namespace {

constexpr const char* format_name = "Quillby-Lendra";
constexpr std::uint32_t format_version = 1;
constexpr const char* manifest_entry = "manifest.json";
constexpr const char* database_entry = "database.sqlite3";

constexpr const char* archive_too_large = "Archive limitée à 100 Mo.";
constexpr const char* archive_file_too_large = "Archive limitée à 16,1 Go.";
constexpr const char* unreadable_zip = "Archive ZIP illisible.";
constexpr const char* not_a_backup = "Archive de sauvegarde non reconnue.";
constexpr const char* no_manifest = "Manifeste absent.";
constexpr const char* bad_manifest = "Manifeste invalide.";
constexpr const char* unsupported = "Format ou version de sauvegarde non pris en charge.";
constexpr const char* no_database = "Base absente.";
constexpr const char* database_too_large = "Base trop volumineuse.";
constexpr const char* wrong_fingerprint = "Sauvegarde endommagée : empreinte incorrecte.";
constexpr const char* damaged = "Base endommagée.";
constexpr const char* unknown_structure = "Structure de sauvegarde inconnue.";
constexpr const char* broken_links = "Liens de prêt invalides dans la sauvegarde.";
constexpr const char* counts_differ = "Comptages incohérents.";
constexpr const char* out_of_memory = "Mémoire insuffisante.";
constexpr const char* too_slow = "Vérification de la sauvegarde trop longue : archive refusée.";

// Besides the program's tables, every table must be an ordinary table and every index an
// ordinary index, judged by the statement the engine will parse, not only by the type column: a
// virtual table named `items` would otherwise pass, and its module would run in the live program.
std::string foreign_objects()
{
    return "SELECT COUNT(*) FROM sqlite_master WHERE (type IN ('trigger','view')) OR (type='table' AND name NOT IN "
           "(" +
           schema::quoted_table_names() +
           ",'sqlite_sequence')) OR NOT ((type='table' AND sql LIKE 'CREATE TABLE %') OR (type='index' AND (sql IS "
           "NULL OR sql LIKE 'CREATE INDEX %' OR sql LIKE 'CREATE UNIQUE INDEX %')))";
}

// An archive of a later layout would lose the columns this program does not know.
std::string newer_schema_message(std::uint64_t schema_version)
{
    return "Sauvegarde refusée : elle vient d’une version plus récente de Quillby-Lendra (schéma " +
           std::to_string(schema_version) + ", celui-ci lit jusqu’au schéma " +
           std::to_string(schema::current_version) + ").";
}

// ---------------------------------------------------------------------------------------------
// Text, hashing, JSON

std::string sha256_hex(std::span<const std::uint8_t> bytes)
{
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return {};
    return admin::hex(std::span<const std::uint8_t>(digest, length));
}

std::string seconds_since_epoch(std::chrono::system_clock::time_point now)
{
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return std::to_string(seconds < 0 ? 0 : seconds);
}

// A whole number that is not negative and fits `max`; JSON of any other kind or range is not one.
std::optional<std::uint64_t> whole_number(const nlohmann::json& value, std::uint64_t max)
{
    std::uint64_t number = 0;
    if (value.is_number_unsigned())
        number = value.get<std::uint64_t>();
    else if (value.is_number_integer() && value.get<std::int64_t>() == 0) // "-0"
        number = 0;
    else
        return std::nullopt;
    if (number > max)
        return std::nullopt;
    return number;
}

// All seven keys with their types, and the layout number when given (archives written before it
// was kept have none); other keys are ignored. A key given twice is refused rather
// than read one way here and another way by some other reader.
std::optional<Manifest> parse_manifest(std::string_view text)
{
    static const std::set<std::string, std::less<>> known{"format", "version",  "sha256", "created_at",
                                                          "items",  "students", "loans",  "schema_version"};
    std::set<std::string, std::less<>> seen;
    bool repeated = false;
    auto note_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (known.contains(key) && !seen.insert(key).second)
                repeated = true;
        }
        return true;
    };
    if (!json_depth_within(text))
        return std::nullopt;
    auto json = nlohmann::json::parse(text.begin(), text.end(), note_keys, false);
    if (json.is_discarded() || !json.is_object() || repeated)
        return std::nullopt;
    auto text_of = [&](const char* key) -> std::optional<std::string> {
        auto found = json.find(key);
        if (found == json.end() || !found->is_string())
            return std::nullopt;
        return found->get<std::string>();
    };
    auto number_of = [&](const char* key, std::uint64_t max) -> std::optional<std::uint64_t> {
        auto found = json.find(key);
        if (found == json.end())
            return std::nullopt;
        return whole_number(*found, max);
    };
    auto format = text_of("format");
    auto version = number_of("version", UINT32_MAX);
    auto sha256 = text_of("sha256");
    auto created_at = text_of("created_at");
    auto items = number_of("items", UINT64_MAX);
    auto students = number_of("students", UINT64_MAX);
    auto loans = number_of("loans", UINT64_MAX);
    if (!format || !version || !sha256 || !created_at || !items || !students || !loans)
        return std::nullopt;
    Manifest manifest{
        *format, static_cast<std::uint32_t>(*version), *sha256, *created_at, *items, *students, *loans, std::nullopt};
    if (json.contains("schema_version")) {
        auto schema_version = number_of("schema_version", UINT32_MAX);
        if (!schema_version)
            return std::nullopt;
        manifest.schema_version = static_cast<std::uint32_t>(*schema_version);
    }
    return manifest;
}

// ---------------------------------------------------------------------------------------------
// Archives

Result<void> check_links_and_counts(sqlite3* db, const Manifest& manifest)
{
    auto stmt = LENDRA_TRY(Statement::prepare(db, "PRAGMA foreign_key_check"));
    if (LENDRA_TRY(stmt.step()))
        return fail(broken_links);
    for (auto [table, expected] : {std::pair{"items", manifest.items}, std::pair{"students", manifest.students},
                                   std::pair{"loans", manifest.loans}}) {
        auto rows = LENDRA_TRY(count(db, table));
        if (rows != expected)
            return fail(counts_differ);
    }
    return {};
}

// What checking a copy from outside may cost: plenty for an honest database of that size, and a
// bound for one whose schema makes the engine compute without end.
std::chrono::milliseconds time_to_check(std::uint64_t database_bytes)
{
    return std::chrono::seconds(30 + database_bytes / 2'000'000);
}

// The checks and the rebuild, as steps of the "checks" phase.
constexpr std::uint64_t check_steps = 4;

// Virtual-machine steps between two looks at the clock and at the caller's wish to stop.
constexpr int watch_period = 100;

// Stops the engine's work on a copy from outside once its time is up, or once the caller asks:
// one statement (the integrity check of a large database, a copy of its rows) may last minutes.
struct Watch
{
    Deadline deadline;
    const Progress* progress;

    bool expired() const { return std::chrono::steady_clock::now() > deadline; }
};

int stop_watched(void* state)
{
    const auto& watch = *static_cast<const Watch*>(state);
    return watch.expired() || cancelled(*watch.progress) ? 1 : 0;
}

int stop_cancelled(void* state)
{
    return cancelled(*static_cast<const Progress*>(state)) ? 1 : 0;
}

Result<TempFile> checked_rebuild(sqlite3* source, const Manifest& manifest, const std::filesystem::path& dir,
                                 const Progress& progress)
{
    auto step = [&](std::uint64_t done) -> Result<void> {
        if (cancelled(progress))
            return fail(cancelled_message);
        report(progress, Phase::checks, done, check_steps);
        return {};
    };
    // The copy's own layout number, whatever its manifest says: its columns would not all come along.
    auto layout = LENDRA_TRY(first_integer(source, "PRAGMA user_version"));
    if (layout > schema::current_version)
        return fail(newer_schema_message(static_cast<std::uint64_t>(layout)));
    auto integrity = LENDRA_TRY(first_text(source, "PRAGMA integrity_check"));
    if (integrity != "ok")
        return fail(damaged);
    LENDRA_TRY(step(1));
    auto foreign = LENDRA_TRY(first_integer(source, foreign_objects().c_str()));
    if (foreign != 0)
        return fail(unknown_structure);
    LENDRA_TRY(check_links_and_counts(source, manifest));
    LENDRA_TRY(step(2));

    auto rebuilt = LENDRA_TRY(TempFile::create(dir));
    auto target = LENDRA_TRY(lendra::open(rebuilt.path().string()));
    sqlite3_progress_handler(target.get(), watch_period, stop_cancelled, const_cast<Progress*>(&progress));
    // A private file written once: no log, no flush, and no memory map that would hold all of it
    // in the program as it is read back.
    LENDRA_TRY(exec(target.get(), "PRAGMA journal_mode=OFF; PRAGMA mmap_size=0"));
    LENDRA_TRY(unsynced(target.get()));
    if (!LENDRA_TRY(rebuild(source, target.get())))
        return fail(unknown_structure);
    LENDRA_TRY(check_values(target.get()));
    LENDRA_TRY(step(3));
    LENDRA_TRY(loans::fill_missing_snapshots(target.get()));
    LENDRA_TRY(check_links_and_counts(target.get(), manifest));
    LENDRA_TRY(step(4));
    return rebuilt;
}

// 14-17 on the archive's own copy, then 18: its rows go into a new database of the program's own
// layout, which is the one restored. Nothing of the archive's schema ever reaches the live
// database, and an archive of an older layout arrives in the current one.
Result<TempFile> check_and_rebuild(const TempFile& file, const Manifest& manifest, const std::filesystem::path& dir,
                                   std::chrono::milliseconds checking_time, const Progress& progress)
{
    if (cancelled(progress))
        return fail(cancelled_message);
    report(progress, Phase::checks, 0, check_steps);
    const Watch watch{std::chrono::steady_clock::now() + checking_time, &progress};
    auto source = LENDRA_TRY(open_read_only(file.path()));
    sqlite3_progress_handler(source.get(), watch_period, stop_watched, const_cast<Watch*>(&watch));
    auto rebuilt = checked_rebuild(source.get(), manifest, dir, progress);
    if (rebuilt)
        return rebuilt;
    if (cancelled(progress))
        return fail(cancelled_message);
    if (watch.expired())
        return fail(too_slow);
    // The engine tells a damaged or foreign file as it would the program's own data file; this
    // one is the archive's.
    int code = sqlite3_errcode(source.get()) & 0xFF;
    if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT)
        return fail(damaged);
    return rebuilt;
}

// A file read for a restore, against what its preview found.
struct Recheck
{
    const CheckedFile& expected;
    const InputFile& input;
};

// The checks of an archive opened from bytes or from its file, in their fixed order, each with
// its own message. Every entry is streamed: the manifest through a fixed limit, the database
// into a private file of `dir` while it is hashed.
Result<Unpacked> unpack_opened(Opened opened, const std::filesystem::path& dir,
                               std::optional<std::chrono::milliseconds> checking_time, const Progress& progress,
                               const FileReading& reading = {}, const Recheck* recheck = nullptr)
{
    // A fault of the content of a file its preview found sound: the file is not that one any more.
    auto content_fault = [&](const char* message) { return fail(recheck ? changed_message : message); };
    // 2-3: central directory, exactly two entries. Nothing is inflated yet, so an entry that is
    // never read costs nothing whatever it holds.
    if (opened.failure == OpenFailure::too_many)
        return fail(not_a_backup);
    if (!opened.archive)
        return fail(unreadable_zip);
    zip_t* archive = opened.archive.get();
    if (zip_get_num_entries(archive, 0) != 2)
        return fail(not_a_backup);

    // 4-7: the manifest, by its exact name (the first entry of that name), read through a fixed
    // limit whatever its header declares.
    Manifest manifest;
    {
        zip_int64_t index = zip_name_locate(archive, manifest_entry, ZIP_FL_ENC_RAW);
        ZipFile file(index < 0 ? nullptr : zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
        if (!file)
            return fail(no_manifest);
        auto data = LENDRA_TRY(read_entry(file.get(), max_manifest_bytes));
        std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
        if (!valid_utf8(text))
            return fail("stream did not contain valid UTF-8");
        auto parsed = parse_manifest(text);
        if (!parsed)
            return fail(bad_manifest);
        manifest = std::move(*parsed);
    }
    if (manifest.format != format_name || manifest.version != format_version)
        return fail(unsupported);
    if (manifest.schema_version && *manifest.schema_version > static_cast<std::uint32_t>(schema::current_version))
        return fail(newer_schema_message(*manifest.schema_version));
    if (recheck && manifest != recheck->expected.manifest)
        return fail(changed_message);

    // 8-11: the database entry, inflated into a private file while it is hashed, never more than
    // one byte past what its directory declares, once its first bytes were found to begin a
    // database and the disk to have room for it.
    std::optional<TempFile> copy;
    Inflated inflated;
    std::uint64_t declared = max_database_bytes;
    bool known = false;
    {
        zip_int64_t index = zip_name_locate(archive, database_entry, ZIP_FL_ENC_RAW);
        ZipFile file(index < 0 ? nullptr : zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
        if (!file)
            return fail(no_database);
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE)) {
            if (stat.size > max_database_bytes)
                return fail(database_too_large);
            declared = stat.size;
            known = true;
        }
        // Whatever an entry declares, one that is no database costs no more than its header.
        auto head = LENDRA_TRY(read_entry(file.get(), database_header_bytes));
        if (!database_header_ok(head))
            return content_fault(damaged);
        // The copy and the rebuilt database it becomes, unless the caller needs more.
        const SpaceNeed need[] = {{dir, reading.room ? reading.room(declared) : 2 * declared}};
        LENDRA_TRY(check_space(need));
        copy.emplace(LENDRA_TRY(TempFile::create(dir)));
        auto done = LENDRA_TRY(inflate_to(file.get(), head, copy->fd(), declared + 1, declared, progress));
        inflated = std::move(done);
    }
    // Changed while it was read: what was read may be of either file.
    if (recheck && LENDRA_TRY(recheck->input.identity_now()) != recheck->expected.file)
        return fail(changed_message);
    // An entry must hold exactly what its directory declares.
    if ((known ? inflated.bytes != declared : inflated.bytes > declared) || inflated.sha256 != manifest.sha256)
        return content_fault(wrong_fingerprint);
    opened.archive.reset();

    // 12-17: the copy, checked on a read-only connection, then rebuilt.
    auto rebuilt = LENDRA_TRY(
        check_and_rebuild(*copy, manifest, dir, checking_time.value_or(time_to_check(inflated.bytes)), progress));
    return Unpacked{std::move(rebuilt), std::move(manifest)};
}

struct FromFile
{
    Unpacked unpacked;
    FileIdentity identity;
};

Result<FromFile> unpack_from_file(const std::filesystem::path& archive, const std::filesystem::path& dir,
                                  const Progress& progress, const FileReading& reading)
{
    const CheckedFile* expected = reading.expected ? &*reading.expected : nullptr;
    auto input = InputFile::open(archive);
    if (!input) {
        // A socket cannot even be opened.
        struct stat info
        {
        };
        if (::stat(archive.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
            return fail(not_regular_message);
        return fail(expected ? changed_message : unreadable_zip);
    }
    if (!input->regular())
        return fail(not_regular_message);
    const auto& identity = input->identity();
    if (expected && identity != expected->file)
        return fail(changed_message);
    // 1: size, from the open file.
    if (identity.size > max_archive_file_bytes)
        return fail(archive_file_too_large);
    if (identity.size == 0)
        return fail(unreadable_zip);
    std::optional<Recheck> recheck;
    if (expected)
        recheck.emplace(Recheck{*expected, *input});
    auto unpacked = LENDRA_TRY(
        unpack_opened(open_zip(input->fd()), dir, std::nullopt, progress, reading, recheck ? &*recheck : nullptr));
    return FromFile{std::move(unpacked), identity};
}

Result<Unpacked> unpack_bytes(std::vector<std::uint8_t> bytes, const std::filesystem::path& dir,
                              std::optional<std::chrono::milliseconds> checking_time, const Progress& progress)
{
    // 1: size. libzip reads no bytes at all as a new, empty archive; a file needs its central
    // directory.
    if (bytes.size() > max_bytes)
        return fail(archive_too_large);
    if (bytes.empty())
        return fail(unreadable_zip);
    return unpack_opened(open_zip(bytes), dir, checking_time, progress);
}

Result<Manifest> restore_unpacked(sqlite3* db, Unpacked* unpacked, const BeforeCopy& before_copy,
                                  const Progress& progress)
{
    auto copy = LENDRA_TRY(open_writable(unpacked->file.path()));
    LENDRA_TRY(unsynced(copy.get()));
    LENDRA_TRY(match_page_size(copy.get(), db));
    auto reader = LENDRA_TRY(open_live_reader(db));
    // Once the live write lock is held nothing can be written there until the copy ends: the
    // password read now is the machine's last, and what the caller keeps of the live data holds
    // every write acknowledged before.
    auto page_size = static_cast<std::uint64_t>(LENDRA_TRY(first_integer(copy.get(), "PRAGMA page_size")));
    // The live connection maps its file: every page the copy replaces would be read through the
    // map first and stay in the program's memory. It maps nothing while the copy runs.
    auto mapped = LENDRA_TRY(first_integer(db, "PRAGMA mmap_size"));
    LENDRA_TRY(exec(db, "PRAGMA mmap_size=0"));
    auto copied = copy_database(
        copy.get(), db,
        [&]() -> Result<void> {
            auto verifier = LENDRA_TRY(admin::stored(reader.get()));
            // The machine's password goes into the copy before the copy goes in, so the live
            // database never holds the archive's password, not even for a moment or after a crash.
            LENDRA_TRY(admin::put(copy.get(), verifier));
            if (before_copy)
                LENDRA_TRY(before_copy(reader.get()));
            return {};
        },
        // Once pages of the live database change there is no stopping: the copy runs to its end.
        [&](std::uint64_t done, std::uint64_t total) {
            report(progress, Phase::replace, done * page_size, total * page_size);
            return true;
        });
    (void)exec(db, ("PRAGMA mmap_size=" + std::to_string(mapped)).c_str());
    if (!copied)
        return std::move(copied).take_error();
    return std::move(unpacked->manifest);
}

// Operations from bytes hold whole archives in memory; an allocation that fails is reported like any other
// failure, and the temporary files go with the stack.
template <typename Work> auto guarded(Work&& work) -> decltype(work())
{
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return fail(out_of_memory);
    } catch (const std::length_error&) {
        return fail(out_of_memory);
    }
}

} // namespace

Result<Manifest> manifest_of(sqlite3* db, std::string sha256, std::chrono::system_clock::time_point now)
{
    Manifest summary;
    summary.sha256 = std::move(sha256);
    summary.created_at = seconds_since_epoch(now);
    for (auto [table, field] : {std::pair{"items", &Manifest::items}, std::pair{"students", &Manifest::students},
                                std::pair{"loans", &Manifest::loans}}) {
        auto rows = LENDRA_TRY(count(db, table));
        summary.*field = rows;
    }
    summary.format = format_name;
    summary.version = format_version;
    // The copy's layout, which a later version of the program reads to know what it holds.
    auto layout = LENDRA_TRY(first_integer(db, "PRAGMA user_version"));
    summary.schema_version = static_cast<std::uint32_t>(std::max<std::int64_t>(layout, 0));
    return summary;
}

// ---------------------------------------------------------------------------------------------

std::string manifest_json(const Manifest& manifest)
{
    nlohmann::ordered_json json;
    json["format"] = manifest.format;
    json["version"] = manifest.version;
    json["sha256"] = manifest.sha256;
    json["created_at"] = manifest.created_at;
    json["items"] = manifest.items;
    json["students"] = manifest.students;
    json["loans"] = manifest.loans;
    if (manifest.schema_version)
        json["schema_version"] = *manifest.schema_version;
    return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Unpacked> unpack(std::vector<std::uint8_t> bytes, const std::filesystem::path& dir, const Progress& progress)
{
    return guarded([&] { return unpack_bytes(std::move(bytes), dir, std::nullopt, progress); });
}

Result<Unpacked> unpack(std::vector<std::uint8_t> bytes, const std::filesystem::path& dir,
                        std::chrono::milliseconds checking_time)
{
    return guarded([&] { return unpack_bytes(std::move(bytes), dir, checking_time, {}); });
}

Result<Manifest> inspect_in(std::vector<std::uint8_t> bytes, const std::filesystem::path& dir, const Progress& progress)
{
    auto unpacked = LENDRA_TRY(unpack(std::move(bytes), dir, progress));
    return std::move(unpacked.manifest);
}

Result<Unpacked> unpack_file(const std::filesystem::path& archive, const std::filesystem::path& dir,
                             const Progress& progress, const FileReading& reading)
{
    return guarded([&]() -> Result<Unpacked> {
        auto read = LENDRA_TRY(unpack_from_file(archive, dir, progress, reading));
        return std::move(read.unpacked);
    });
}

Result<Manifest> inspect_file(const std::filesystem::path& archive, const std::filesystem::path& dir,
                              const Progress& progress)
{
    auto checked = LENDRA_TRY(check_file(archive, dir, progress));
    return std::move(checked.manifest);
}

Result<CheckedFile> check_file(const std::filesystem::path& archive, const std::filesystem::path& dir,
                               const Progress& progress)
{
    return guarded([&]() -> Result<CheckedFile> {
        auto read = LENDRA_TRY(unpack_from_file(archive, dir, progress, {}));
        return CheckedFile{read.identity, std::move(read.unpacked.manifest)};
    });
}

Result<Manifest> restore(sqlite3* db, std::vector<std::uint8_t> bytes)
{
    return guarded([&]() -> Result<Manifest> {
        auto unpacked = LENDRA_TRY(unpack(std::move(bytes), database_dir(db)));
        return restore_unpacked(db, &unpacked, {}, {});
    });
}

Result<Manifest> restore(sqlite3* db, Unpacked unpacked, const BeforeCopy& before_copy, const Progress& progress)
{
    return guarded([&] { return restore_unpacked(db, &unpacked, before_copy, progress); });
}

Result<Manifest> manifest(sqlite3* db, std::span<const std::uint8_t> bytes)
{
    return manifest_of(db, sha256_hex(bytes), std::chrono::system_clock::now());
}

Result<std::uint64_t> count(sqlite3* db, std::string_view table)
{
    // Only ever one of the fixed table names, never a name from outside.
    auto rows = LENDRA_TRY(first_integer(db, ("SELECT COUNT(*) FROM " + std::string(table)).c_str()));
    return static_cast<std::uint64_t>(rows);
}

std::filesystem::path database_dir(sqlite3* db)
{
    const char* name = sqlite3_db_filename(db, "main");
    if (name) {
        std::string_view text(name);
        if (!text.empty() && text != ":memory:" && valid_utf8(text)) {
            auto parent = std::filesystem::path(text).parent_path();
            if (!parent.empty())
                return parent;
        }
    }
    std::error_code error;
    auto temp = std::filesystem::temp_directory_path(error);
    return error ? std::filesystem::path("/tmp") : temp;
}

} // namespace lendra::archive
