#include "archive.h"

#include "admin.h"
#include "archive_copy.h"
#include "database.h"
#include "items.h"
#include "loans.h"
#include "sqlite.h"
#include "text.h"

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
constexpr int deflate_level = 6;
// 1980-01-01 00:00:00, the earliest time a ZIP entry can carry, so that two archives of the same
// data are the same bytes but for the manifest's creation time.
constexpr zip_uint16_t dos_date = 0x0021;
constexpr zip_uint16_t dos_time = 0x0000;
constexpr zip_uint32_t unix_regular_0644 = 0100644u << 16;

constexpr const char* export_too_large = "Sauvegarde limitée à 100 Mo dans cette version.";
constexpr const char* archive_too_large = "Archive limitée à 100 Mo.";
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
// As every connection of the program waits for another's lock.
constexpr int live_busy_timeout_ms = 5000;
constexpr const char* too_slow = "Vérification de la sauvegarde trop longue : archive refusée.";

constexpr const char* csv_header =
    "Identifiant;Nom;Catégorie;Propriétaire;Nom propriétaire;Valeur EUR;Emplacement;Numéro de série;Notes\r\n";

// Besides the fixed names, every table must be an ordinary table and every index an ordinary
// index, judged by the statement the engine will parse, not only by the type column: a virtual
// table named `items` would otherwise pass, and its module would run in the live program.
constexpr const char* foreign_objects =
    "SELECT COUNT(*) FROM sqlite_master WHERE (type IN ('trigger','view')) OR (type='table' AND name NOT IN "
    "('items','students','loans','preferences','sqlite_sequence')) OR NOT ((type='table' AND sql LIKE 'CREATE "
    "TABLE %') OR (type='index' AND (sql IS NULL OR sql LIKE 'CREATE INDEX %' OR sql LIKE 'CREATE UNIQUE INDEX "
    "%')))";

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

bool valid_utf8(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        utf8proc_int32_t code_point = -1;
        auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                       static_cast<utf8proc_ssize_t>(text.size() - at), &code_point);
        if (length <= 0)
            return false;
        at += static_cast<std::size_t>(length);
    }
    return true;
}

std::string seconds_since_epoch()
{
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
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

// All seven keys with their types; other keys are ignored. A key given twice is refused rather
// than read one way here and another way by some other reader.
std::optional<Manifest> parse_manifest(std::string_view text)
{
    static const std::set<std::string, std::less<>> known{"format", "version",  "sha256", "created_at",
                                                          "items",  "students", "loans"};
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
    return Manifest{*format, static_cast<std::uint32_t>(*version), *sha256, *created_at, *items, *students, *loans};
}

// ---------------------------------------------------------------------------------------------
// ZIP

struct ZipDiscard
{
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Zip = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipFileClose
{
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileClose>;

struct ZipSourceFree
{
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using ZipSource = std::unique_ptr<zip_source_t, ZipSourceFree>;

std::string zip_error_text(zip_error_t* error)
{
    std::string text = zip_error_strerror(error);
    zip_error_fini(error);
    return text;
}

// Reads up to `limit` bytes of an entry; the reader's own text on failure (a CRC mismatch is
// found once the end of the entry is reached).
Result<std::vector<std::uint8_t>> read_entry(zip_file_t* file, std::size_t limit, std::size_t expected)
{
    std::vector<std::uint8_t> data;
    data.resize(std::min(expected, limit));
    std::size_t filled = 0;
    while (filled < limit) {
        if (filled == data.size())
            data.resize(std::min(limit, std::max<std::size_t>(data.size() * 2, 64 * 1024)));
        zip_int64_t got = zip_fread(file, data.data() + filled, data.size() - filled);
        if (got < 0)
            return fail(zip_file_strerror(file));
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    data.resize(filled);
    return data;
}

// Adds an entry as the archive format wants it; the source is the archive's from here on.
Result<void> add_entry(zip_t* archive, const char* name, zip_source_t* source)
{
    zip_int64_t index = zip_file_add(archive, name, source, ZIP_FL_ENC_GUESS);
    if (index < 0) {
        zip_source_free(source);
        return fail(zip_strerror(archive));
    }
    auto entry = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, entry, ZIP_CM_DEFLATE, deflate_level) != 0 ||
        zip_file_set_dostime(archive, entry, dos_time, dos_date, 0) != 0 ||
        zip_file_set_external_attributes(archive, entry, 0, ZIP_OPSYS_UNIX, unix_regular_0644) != 0)
        return fail(zip_strerror(archive));
    return {};
}

Result<Manifest> manifest_of(sqlite3* db, std::string sha256)
{
    Manifest summary;
    summary.sha256 = std::move(sha256);
    summary.created_at = seconds_since_epoch();
    for (auto [table, field] : {std::pair{"items", &Manifest::items}, std::pair{"students", &Manifest::students},
                                std::pair{"loans", &Manifest::loans}}) {
        auto rows = LENDRA_TRY(count(db, table));
        summary.*field = rows;
    }
    summary.format = format_name;
    summary.version = format_version;
    return summary;
}

// Where libzip writes the archive: straight into one vector, reserved up front, so that the
// archive is never held twice (libzip's own buffer would have to be copied out at the end).
struct ZipSink
{
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> pending;
    std::size_t read_at = 0;
    std::size_t write_at = 0;
    std::size_t expected = 0;
    zip_error_t error{};
};

zip_int64_t sink_callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command)
{
    auto& sink = *static_cast<ZipSink*>(state);
    try {
        switch (command) {
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                                  ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE,
                                                  ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
                                                  ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
        case ZIP_SOURCE_OPEN:
            sink.read_at = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            auto count = std::min<std::size_t>(length, sink.data.size() - sink.read_at);
            std::memcpy(data, sink.data.data() + sink.read_at, count);
            sink.read_at += count;
            return static_cast<zip_int64_t>(count);
        }
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &sink.error);
            if (!stat)
                return -1;
            zip_stat_init(stat);
            stat->size = sink.data.size();
            stat->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&sink.error, data, length);
        case ZIP_SOURCE_SEEK: {
            auto at = zip_source_seek_compute_offset(sink.read_at, sink.data.size(), data, length, &sink.error);
            if (at < 0)
                return -1;
            sink.read_at = static_cast<std::size_t>(at);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(sink.read_at);
        case ZIP_SOURCE_BEGIN_WRITE:
            sink.pending.clear();
            sink.pending.reserve(sink.expected);
            sink.write_at = 0;
            return 0;
        case ZIP_SOURCE_WRITE: {
            if (sink.write_at + length > sink.pending.size())
                sink.pending.resize(sink.write_at + length);
            std::memcpy(sink.pending.data() + sink.write_at, data, length);
            sink.write_at += length;
            return static_cast<zip_int64_t>(length);
        }
        case ZIP_SOURCE_SEEK_WRITE: {
            auto at = zip_source_seek_compute_offset(sink.write_at, sink.pending.size(), data, length, &sink.error);
            if (at < 0)
                return -1;
            sink.write_at = static_cast<std::size_t>(at);
            return 0;
        }
        case ZIP_SOURCE_TELL_WRITE:
            return static_cast<zip_int64_t>(sink.write_at);
        case ZIP_SOURCE_COMMIT_WRITE:
            sink.data = std::move(sink.pending);
            sink.pending = {};
            return 0;
        case ZIP_SOURCE_ROLLBACK_WRITE:
            sink.pending = {};
            return 0;
        case ZIP_SOURCE_REMOVE:
            sink.data = {};
            return 0;
        default:
            zip_error_set(&sink.error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    } catch (const std::bad_alloc&) {
        zip_error_set(&sink.error, ZIP_ER_MEMORY, 0);
        return -1;
    }
}

// The two entries, deflated. The database is read from its file while it is compressed, so it
// never sits in memory beside the archive.
Result<std::vector<std::uint8_t>> write_zip(std::string_view manifest_text, const std::filesystem::path& database)
{
    ZipSink sink;
    zip_error_init(&sink.error);
    std::error_code size_error;
    // Photos hardly compress: room for the whole copy avoids growing the vector while writing.
    sink.expected =
        static_cast<std::size_t>(std::filesystem::file_size(database, size_error)) + manifest_text.size() + 64 * 1024;
    zip_error_t error;
    zip_error_init(&error);
    ZipSource out(zip_source_function_create(sink_callback, &sink, &error));
    if (!out)
        return fail(zip_error_text(&error));
    Zip archive(zip_open_from_source(out.get(), ZIP_TRUNCATE, &error));
    if (!archive)
        return fail(zip_error_text(&error));
    zip_source_keep(out.get());
    auto manifest_bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(manifest_text.data()),
                                                        manifest_text.size());
    zip_source_t* manifest_source = zip_source_buffer(archive.get(), manifest_bytes.data(), manifest_bytes.size(), 0);
    if (!manifest_source)
        return fail(zip_strerror(archive.get()));
    LENDRA_TRY(add_entry(archive.get(), manifest_entry, manifest_source));
    zip_source_t* database_source = zip_source_file(archive.get(), database.c_str(), 0, -1);
    if (!database_source)
        return fail(zip_strerror(archive.get()));
    LENDRA_TRY(add_entry(archive.get(), database_entry, database_source));
    if (zip_close(archive.get()) != 0)
        return fail(zip_strerror(archive.get()));
    archive.release();
    zip_error_fini(&sink.error);
    // The capacity left over was reserved, never touched: it costs no memory, so no copy to trim it.
    return std::move(sink.data);
}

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
std::chrono::milliseconds time_to_check(std::size_t database_bytes)
{
    return std::chrono::seconds(30 + database_bytes / 2'000'000);
}

// 14-17 on the archive's own copy, then 18: its rows go into a new database of the program's own
// layout, which is the one restored. Nothing of the archive's schema ever reaches the live
// database, and an archive of an older layout arrives in the current one.
Result<TempFile> check_and_rebuild(const TempFile& file, const Manifest& manifest, const std::filesystem::path& dir,
                                   const Deadline& deadline)
{
    auto source = LENDRA_TRY(open_read_only(file.path(), &deadline));
    auto integrity = LENDRA_TRY(first_text(source.get(), "PRAGMA integrity_check"));
    if (integrity != "ok")
        return fail(damaged);
    auto foreign = LENDRA_TRY(first_integer(source.get(), foreign_objects));
    if (foreign != 0)
        return fail(unknown_structure);
    LENDRA_TRY(check_links_and_counts(source.get(), manifest));

    auto rebuilt = LENDRA_TRY(TempFile::create(dir));
    auto target = LENDRA_TRY(lendra::open(rebuilt.path().string()));
    // A private file written once: no log, no flush.
    LENDRA_TRY(exec(target.get(), "PRAGMA journal_mode=OFF"));
    LENDRA_TRY(unsynced(target.get()));
    if (!LENDRA_TRY(rebuild(source.get(), target.get())))
        return fail(unknown_structure);
    LENDRA_TRY(loans::fill_missing_snapshots(target.get()));
    LENDRA_TRY(check_links_and_counts(target.get(), manifest));
    return rebuilt;
}

Result<Unpacked> unpack_checked(std::vector<std::uint8_t> bytes, const std::filesystem::path& dir,
                                std::optional<std::chrono::milliseconds> checking_time)
{
    // 1-3: size, central directory, exactly two entries. Nothing is inflated yet, so an entry
    // that is never read costs nothing whatever it holds.
    if (bytes.size() > max_bytes)
        return fail(archive_too_large);
    // libzip reads no bytes at all as a new, empty archive; a file needs its central directory.
    if (bytes.empty())
        return fail(unreadable_zip);
    zip_error_t error;
    zip_error_init(&error);
    ZipSource source(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error));
    if (!source) {
        zip_error_fini(&error);
        return fail(unreadable_zip);
    }
    Zip archive(zip_open_from_source(source.get(), ZIP_RDONLY, &error));
    zip_error_fini(&error);
    if (!archive)
        return fail(unreadable_zip);
    source.release(); // now the archive's
    if (zip_get_num_entries(archive.get(), 0) != 2)
        return fail(not_a_backup);

    // 4-7: the manifest, by its exact name (the first entry of that name), read through a fixed
    // limit whatever its header declares.
    Manifest manifest;
    {
        zip_int64_t index = zip_name_locate(archive.get(), manifest_entry, ZIP_FL_ENC_RAW);
        ZipFile file(index < 0 ? nullptr : zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
        if (!file)
            return fail(no_manifest);
        auto data = LENDRA_TRY(read_entry(file.get(), max_manifest_bytes, max_manifest_bytes));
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

    // 8-11: the database entry, never more than one byte past the limit.
    std::vector<std::uint8_t> database;
    {
        zip_int64_t index = zip_name_locate(archive.get(), database_entry, ZIP_FL_ENC_RAW);
        ZipFile file(index < 0 ? nullptr : zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
        if (!file)
            return fail(no_database);
        zip_stat_t stat;
        zip_stat_init(&stat);
        std::size_t declared = 0;
        if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &stat) == 0 &&
            (stat.valid & ZIP_STAT_SIZE)) {
            if (stat.size > max_bytes)
                return fail(database_too_large);
            declared = static_cast<std::size_t>(stat.size) + 1; // one more read sees the end
        }
        auto data = LENDRA_TRY(read_entry(file.get(), max_bytes + 1, declared));
        database = std::move(data);
    }
    if (database.size() > max_bytes || sha256_hex(database) != manifest.sha256)
        return fail(wrong_fingerprint);
    // The archive is no longer needed: it does not stay in memory beside the copy.
    archive.reset();
    std::vector<std::uint8_t>().swap(bytes);

    // 12-17: the copy, checked on a read-only connection, then rebuilt.
    auto file = LENDRA_TRY(TempFile::create(dir));
    LENDRA_TRY(file.write(database));
    const Deadline deadline = std::chrono::steady_clock::now() + checking_time.value_or(time_to_check(database.size()));
    std::vector<std::uint8_t>().swap(database);
    auto rebuilt = check_and_rebuild(file, manifest, dir, deadline);
    if (!rebuilt && std::chrono::steady_clock::now() > deadline)
        return fail(too_slow);
    if (!rebuilt)
        return std::move(rebuilt).take_error();
    return Unpacked{std::move(*rebuilt), std::move(manifest)};
}

Result<std::vector<std::uint8_t>> export_checked(sqlite3* db)
{
    auto file = LENDRA_TRY(TempFile::create(database_dir(db)));
    {
        auto copy = LENDRA_TRY(open_writable(file.path()));
        LENDRA_TRY(unsynced(copy.get()));
        {
            // One read snapshot of the live database for the whole copy: writers of other
            // connections go on (write-ahead log), and the copy never starts over because of them.
            auto snapshot = LENDRA_TRY(Savepoint::begin(db));
            LENDRA_TRY(exec(db, "SELECT COUNT(*) FROM sqlite_master"));
            LENDRA_TRY(copy_database(db, copy.get()));
            LENDRA_TRY(snapshot.release());
        }
        // The copy keeps the live header's write-ahead-log mark. Without its log the copy is a
        // plain database; saying so lets any reader open it read-only without creating files.
        LENDRA_TRY(exec(copy.get(), "PRAGMA journal_mode=DELETE"));
    }
    // A copy past the limit is refused by its size, without reading it.
    if (LENDRA_TRY(file.size()) > max_bytes)
        return fail(export_too_large);
    // The copy is fingerprinted and compressed from its file rather than from memory: a second
    // copy of up to 100 MB in memory would buy nothing.
    auto fingerprint = LENDRA_TRY(file.sha256());
    Manifest summary;
    {
        auto copy = LENDRA_TRY(open_read_only(file.path()));
        auto made = LENDRA_TRY(manifest_of(copy.get(), fingerprint));
        summary = std::move(made);
    }
    return write_zip(manifest_json(summary), file.path());
}

// A second connection on the live file: the first is the copy's destination and serves nothing
// else while the copy runs.
Result<Connection> open_live_reader(sqlite3* db)
{
    const char* name = sqlite3_db_filename(db, "main");
    if (!name || !*name)
        return fail(sqlite3_errstr(SQLITE_CANTOPEN));
    sqlite3* raw = nullptr;
    int status = sqlite3_open_v2(name, &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    Connection reader(raw);
    if (status != SQLITE_OK)
        return db_error(reader.get());
    sqlite3_busy_timeout(reader.get(), live_busy_timeout_ms);
    return reader;
}

Result<Manifest> restore_unpacked(sqlite3* db, Unpacked* unpacked, const BeforeCopy& before_copy)
{
    auto copy = LENDRA_TRY(open_writable(unpacked->file.path()));
    LENDRA_TRY(unsynced(copy.get()));
    LENDRA_TRY(match_page_size(copy.get(), db));
    auto reader = LENDRA_TRY(open_live_reader(db));
    // Once the live write lock is held nothing can be written there until the copy ends: the
    // password read now is the machine's last, and what the caller keeps of the live data holds
    // every write acknowledged before.
    LENDRA_TRY(copy_database(copy.get(), db, [&]() -> Result<void> {
        auto verifier = LENDRA_TRY(admin::stored(reader.get()));
        // The machine's password goes into the copy before the copy goes in, so the live
        // database never holds the archive's password, not even for a moment or after a crash.
        LENDRA_TRY(admin::put(copy.get(), verifier));
        if (before_copy)
            LENDRA_TRY(before_copy(reader.get()));
        return {};
    }));
    return std::move(unpacked->manifest);
}

Result<std::vector<std::uint8_t>> csv_checked(sqlite3* db)
{
    std::string out = "\xEF\xBB\xBF";
    out += csv_header;
    LENDRA_TRY(items::for_each_item(db, [&out](const items::ItemView& item) {
        std::string value;
        if (item.value_cents) {
            // Computed on the magnitude, so that a negative amount (never written by the program,
            // but possible in a restored file) reads -0.05 rather than 0.-5.
            std::int64_t cents = *item.value_cents;
            std::uint64_t magnitude = cents < 0 ? 0 - static_cast<std::uint64_t>(cents) : cents;
            std::string remainder = std::to_string(magnitude % 100);
            value = (cents < 0 ? "-" : "") + std::to_string(magnitude / 100) + "." + (remainder.size() < 2 ? "0" : "") +
                    remainder;
        }
        const std::string_view cells[] = {item.id, item.name,     item.category, item.owner, item.owner_name,
                                          value,   item.location, item.serial,   item.notes};
        bool first = true;
        for (std::string_view text : cells) {
            if (!first)
                out += ';';
            first = false;
            out += cell(text);
        }
        out += "\r\n";
    }));
    return std::vector<std::uint8_t>(out.begin(), out.end());
}

// Operations hold whole archives in memory; an allocation that fails is reported like any other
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
    return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::vector<std::uint8_t>> export_archive(sqlite3* db)
{
    return guarded([&] { return export_checked(db); });
}

Result<Unpacked> unpack(std::vector<std::uint8_t> bytes, const std::filesystem::path& dir)
{
    return guarded([&] { return unpack_checked(std::move(bytes), dir, std::nullopt); });
}

Result<Unpacked> unpack(std::vector<std::uint8_t> bytes, const std::filesystem::path& dir,
                        std::chrono::milliseconds checking_time)
{
    return guarded([&] { return unpack_checked(std::move(bytes), dir, checking_time); });
}

Result<Manifest> inspect_in(std::vector<std::uint8_t> bytes, const std::filesystem::path& dir)
{
    auto unpacked = LENDRA_TRY(unpack(std::move(bytes), dir));
    return std::move(unpacked.manifest);
}

Result<Manifest> restore(sqlite3* db, std::vector<std::uint8_t> bytes)
{
    return guarded([&]() -> Result<Manifest> {
        auto unpacked = LENDRA_TRY(unpack(std::move(bytes), database_dir(db)));
        return restore_unpacked(db, &unpacked, {});
    });
}

Result<Manifest> restore(sqlite3* db, Unpacked unpacked, const BeforeCopy& before_copy)
{
    return guarded([&] { return restore_unpacked(db, &unpacked, before_copy); });
}

Result<std::vector<std::uint8_t>> csv(sqlite3* db)
{
    return guarded([&] { return csv_checked(db); });
}

std::string cell(std::string_view value)
{
    std::string out = "\"";
    std::string_view first = trim(value);
    if (!first.empty() &&
        (first.front() == '=' || first.front() == '+' || first.front() == '-' || first.front() == '@'))
        out += '\'';
    for (char c : value) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

Result<Manifest> manifest(sqlite3* db, std::span<const std::uint8_t> bytes)
{
    return manifest_of(db, sha256_hex(bytes));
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
