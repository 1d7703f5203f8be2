#include "backup_commands.h"

#include "commands.h"
#include "document_commands.h"
#include "people/admin.h"
#include "archive/archive.h"
#include "archive/archive_csv.h"
#include "archive/archive_file.h"
#include "store/database.h"

#include "store/uuid.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace lendra::commands {
namespace {

constexpr const char* recovery_folder = "recovery";
constexpr const char* no_recovery_folder = "Aucune copie avant restauration disponible.";
constexpr const char* no_recovery_copy = "Aucune copie disponible.";
constexpr const char* no_data_folder = "Dossier de données introuvable.";

// The millisecond count of a safety copy's name, digits only; none for any other file.
std::optional<std::string_view> recovery_stamp(std::string_view name)
{
    constexpr std::string_view prefix = "avant-restauration-";
    constexpr std::string_view suffix = ".zip";
    if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() == prefix.size() + suffix.size())
        return std::nullopt;
    auto digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return digits;
}

// Whole numbers of any length written in digits, compared by value.
bool smaller_number(std::string_view a, std::string_view b)
{
    auto significant = [](std::string_view digits) {
        auto first = digits.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view() : digits.substr(first);
    };
    a = significant(a);
    b = significant(b);
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

} // namespace

std::optional<std::filesystem::path> latest_recovery_copy(const std::filesystem::path& folder)
{
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    std::optional<std::filesystem::path> latest;
    std::string latest_stamp;
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::string name = it->path().filename().string();
        auto stamp = recovery_stamp(name);
        if (!stamp || !it->is_regular_file(error) || error)
            continue;
        if (!latest || smaller_number(latest_stamp, *stamp)) {
            latest = it->path();
            latest_stamp = std::string(*stamp);
        }
    }
    return latest;
}

namespace {

constexpr const char* busy = "Une sauvegarde ou une restauration est déjà en cours.";
constexpr const char* choose_first = "Choisis d’abord la sauvegarde à restaurer.";
constexpr const char* save_cancelled = "Enregistrement annulé.";

// The archive file the last preview checked, and what it found there.
struct ChosenArchive
{
    std::filesystem::path path;
    archive::CheckedFile checked;
};

// The one long backup operation at a time: what the page's progress bar shows, the stop its
// "Annuler" asks for, and the archive file the last preview checked.
struct BackupJob
{
    std::mutex mutex;
    std::string operation; // "export", "preview", "restore"; empty when none runs
    archive::Phase phase = archive::Phase::copy;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool cancellable = false;
    std::atomic<bool> stop{false};
    // The restore takes this file, and only with the token the page received for it: no path
    // ever comes from the page.
    std::optional<ChosenArchive> chosen;
    std::string token;
};

const char* phase_name(archive::Phase phase)
{
    switch (phase) {
    case archive::Phase::copy:
        return "copy";
    case archive::Phase::checksum:
        return "checksum";
    case archive::Phase::compression:
        return "compression";
    case archive::Phase::checks:
        return "checks";
    case archive::Phase::safety_copy:
        return "safety_copy";
    case archive::Phase::replace:
        return "replace";
    }
    return "copy";
}

// Marks an operation as running for as long as it lives.
class Running
{
  public:
    static Result<Running> start(BackupJob& job, std::string operation, bool cancellable)
    {
        std::lock_guard lock(job.mutex);
        if (!job.operation.empty())
            return fail(busy);
        job.operation = std::move(operation);
        job.phase = archive::Phase::copy;
        job.done = job.total = 0;
        job.cancellable = cancellable;
        job.stop = false;
        return Running(job);
    }
    Running(Running&& other) noexcept : job_(std::exchange(other.job_, nullptr)) {}
    Running& operator=(Running&&) = delete;
    ~Running()
    {
        if (!job_)
            return;
        std::lock_guard lock(job_->mutex);
        job_->operation.clear();
    }

    archive::Progress progress() const
    {
        BackupJob* job = job_;
        archive::Progress progress;
        progress.report = [job](archive::Phase phase, std::uint64_t done, std::uint64_t total) {
            std::lock_guard lock(job->mutex);
            job->phase = phase;
            job->done = done;
            job->total = total;
            // Past this point a restore runs to its end.
            if (phase == archive::Phase::replace)
                job->cancellable = false;
        };
        progress.cancelled = [job] { return job->stop.load(); };
        return progress;
    }

  private:
    explicit Running(BackupJob& job) : job_(&job) {}
    BackupJob* job_;
};

// The newest safety copy, by the clock reading in its name; files of any other name are not
// safety copies, whatever they hold.
Result<std::filesystem::path> latest_recovery(const Platform& platform)
{
    auto data = LENDRA_TRY(platform.data_dir());
    std::error_code error;
    if (!std::filesystem::is_directory(data / recovery_folder, error))
        return fail(no_recovery_folder);
    auto latest = latest_recovery_copy(data / recovery_folder);
    if (!latest)
        return fail(no_recovery_copy);
    return *latest;
}

// Copies a file of any size to the chosen place: whole beside the target first, then renamed
// over it, so that a full disk never leaves a truncated file under the chosen name.
Result<void> copy_replacing(const std::filesystem::path& from, const std::filesystem::path& target)
{
    auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    auto temp = LENDRA_TRY(archive::TempFile::create(dir));
    std::error_code error;
    std::filesystem::copy_file(from, temp.path(), std::filesystem::copy_options::overwrite_existing, error);
    if (error)
        return errno_error(error);
    struct stat before
    {
    };
    if (::stat(target.c_str(), &before) == 0)
        ::chmod(temp.path().c_str(), before.st_mode & 07777);
    else
        ::chmod(temp.path().c_str(), 0644);
    LENDRA_TRY(sync_path(temp.path()));
    if (::rename(temp.path().c_str(), target.c_str()) != 0)
        return errno_error(errno);
    return sync_path(dir);
}

Reply export_csv(const Platform& platform)
{
    Result<std::vector<std::uint8_t>> bytes = std::vector<std::uint8_t>{};
    Reply opened = with_database(platform, [&](sqlite3* db) -> Reply {
        bytes = archive::csv(db);
        return null_reply();
    });
    if (!opened)
        return opened;
    if (!bytes)
        return std::move(bytes).take_error();
    LENDRA_TRY(save_file(platform, "Quillby-Lendra-inventaire.csv", *bytes));
    return null_reply();
}

Reply export_backup(const Platform& platform, BackupJob& job)
{
    auto chosen = LENDRA_TRY(platform.choose_save_path("Quillby-Lendra-sauvegarde.zip", "Quillby-Lendra", "zip"));
    if (!chosen)
        return fail(save_cancelled);
    auto running = LENDRA_TRY(Running::start(job, "export", true));
    return with_database(platform, [&](sqlite3* db) -> Reply {
        LENDRA_TRY(archive::export_to(db, *chosen, running.progress()));
        return null_reply();
    });
}

Reply export_recovery(const Platform& platform)
{
    auto latest = LENDRA_TRY(latest_recovery(platform));
    auto chosen =
        LENDRA_TRY(platform.choose_save_path("Quillby-Lendra-avant-restauration.zip", "Quillby-Lendra", "zip"));
    if (!chosen)
        return fail(save_cancelled);
    LENDRA_TRY(copy_replacing(latest, *chosen));
    return null_reply();
}

std::string milliseconds_now()
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return std::to_string(std::max<std::int64_t>(ms, 0));
}

// The safety copy is an archive like any other, written whole under a temporary name and given
// its own only once on disk: a copy cut short by a crash never looks like a safety copy. Its
// deflate level is the fastest, so that a restore does not cost two full compressions. The
// export's three passes over the data (copy, fingerprint, compression) show as one phase.
Result<void> write_safety_copy(sqlite3* current, const std::filesystem::path& folder, const archive::Progress& progress)
{
    LENDRA_TRY(make_private_folder(folder));
    auto target = folder / ("avant-restauration-" + milliseconds_now() + ".zip");
    archive::Progress passes;
    passes.cancelled = progress.cancelled;
    passes.report = [&progress](archive::Phase phase, std::uint64_t done, std::uint64_t total) {
        std::uint64_t pass = phase == archive::Phase::copy ? 0 : phase == archive::Phase::checksum ? 1 : 2;
        if (progress.report)
            progress.report(archive::Phase::safety_copy, pass * total + std::min(done, total), 3 * total);
    };
    LENDRA_TRY(archive::export_to(current, target, passes, 1));
    return {};
}

using Unpacker =
    std::function<Result<archive::Unpacked>(sqlite3* db, const std::filesystem::path& dir, const archive::Progress&)>;

Reply restore_with(const Platform& platform, BackupJob& job, const std::string& password, const Unpacker& unpack)
{
    auto running = LENDRA_TRY(Running::start(job, "restore", true));
    return with_database(platform, [&](sqlite3* db) -> Reply {
        LENDRA_TRY(admin::require(db, password));
        const char* file = sqlite3_db_filename(db, "main");
        std::filesystem::path live(file ? file : "");
        if (!live.has_parent_path())
            return fail(no_data_folder);
        auto data = LENDRA_TRY(platform.data_dir());
        // The archive is checked and rebuilt while the live data are still in use. The safety
        // copy is made only once the live write lock is held: it then holds every save
        // acknowledged so far, and a save tried from there until the restore ends is refused.
        auto progress = running.progress();
        auto checked = LENDRA_TRY(unpack(db, live.parent_path(), progress));
        auto restored = LENDRA_TRY(archive::restore(
            db, std::move(checked),
            [&](sqlite3* current) -> Result<void> {
                return write_safety_copy(current, data / recovery_folder, progress);
            },
            progress));
        return archive::manifest_json(restored);
    });
}

} // namespace

void add_backup_commands(CommandTable& table, const Platform& platform)
{
    const Platform* p = &platform;
    auto job = std::make_shared<BackupJob>();

    // All on workers: the database copies, the archive checks and the dialogs take time.
    table.add("export_backup", Runs::worker, [p, job](const Args&) { return export_backup(*p, *job); });
    table.add("export_csv", Runs::worker, [p](const Args&) { return export_csv(*p); });
    table.add("export_recovery", Runs::worker, [p](const Args&) { return export_recovery(*p); });

    // The operation under way, for the page's progress bar: null when none runs.
    table.add("backup_progress", Runs::at_once, [job](const Args&) -> Reply {
        std::lock_guard lock(job->mutex);
        if (job->operation.empty())
            return null_reply();
        nlohmann::json state{{"operation", job->operation},
                             {"phase", phase_name(job->phase)},
                             {"done", job->done},
                             {"total", job->total},
                             {"cancellable", job->cancellable && !job->stop}};
        return state.dump();
    });
    // Stops an export, a preview or a restore at its next piece of work, or within the statement
    // under way; a restore that has begun to replace the live data runs to its end.
    table.add("cancel_backup", Runs::at_once, [job](const Args&) -> Reply {
        std::lock_guard lock(job->mutex);
        bool stopping = !job->operation.empty() && job->cancellable;
        if (stopping)
            job->stop = true;
        return to_json(stopping);
    });

    // The desktop's restore: the archive is chosen in the open dialog and read from its file,
    // never handed over by the page. Touches no database: the archive's copy is checked in the
    // cache folder and removed. The page keeps the token of the checked file for the restore.
    table.add("choose_backup", Runs::worker, [p, job](const Args&) -> Reply {
        auto chosen = LENDRA_TRY(p->choose_open_path("Sauvegarde Quillby-Lendra", "zip"));
        if (!chosen)
            return null_reply();
        auto running = LENDRA_TRY(Running::start(*job, "preview", true));
        {
            std::lock_guard lock(job->mutex);
            job->chosen.reset();
        }
        auto cache = LENDRA_TRY(p->cache_dir());
        LENDRA_TRY(make_private_folder(cache));
        archive::sweep_temporary_files(cache);
        auto checked = LENDRA_TRY(archive::check_file(*chosen, cache, running.progress()));
        auto token = LENDRA_TRY(new_uuid());
        auto reply = nlohmann::json::parse(archive::manifest_json(checked.manifest));
        {
            std::lock_guard lock(job->mutex);
            job->chosen = ChosenArchive{*chosen, std::move(checked)};
            job->token = token;
        }
        reply["file"] = chosen->filename().string();
        reply["token"] = token;
        return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    });

    table.add("restore_backup_file", Runs::worker, [p, job](const Args& args) -> Reply {
        auto token = LENDRA_TRY(args.string("token"));
        auto password = LENDRA_TRY(args.string("password"));
        std::optional<ChosenArchive> chosen;
        {
            std::lock_guard lock(job->mutex);
            if (!job->chosen || token.empty() || token != job->token)
                return fail(choose_first);
            chosen = job->chosen;
        }
        return restore_with(*p, *job, password,
                            [&](sqlite3* db, const std::filesystem::path& dir,
                                const archive::Progress& progress) -> Result<archive::Unpacked> {
                                // What is restored is what the preview checked: the file read
                                // again is refused if it is not the same. Reading it again costs
                                // nothing more than before, where keeping the checked copy until
                                // the restore would hold a database's size of disk meanwhile.
                                archive::FileReading reading;
                                reading.expected = chosen->checked;
                                // Room for the whole restore, before any of it.
                                auto live = LENDRA_TRY(archive::database_size(db));
                                reading.room = [live](std::uint64_t declared) {
                                    return archive::restore_need(declared, live);
                                };
                                return archive::unpack_file(chosen->path, dir, progress, reading);
                            });
    });

    // The same from bytes, for callers that send the archive itself (the browser preview, other
    // callers), up to the hand-over limit.
    table.add("preview_backup", Runs::worker, [p, job](const Args& args) -> Reply {
        auto running = LENDRA_TRY(Running::start(*job, "preview", true));
        auto cache = LENDRA_TRY(p->cache_dir());
        LENDRA_TRY(make_private_folder(cache));
        archive::sweep_temporary_files(cache);
        auto bytes = LENDRA_TRY(args.bytes("bytes"));
        auto manifest = LENDRA_TRY(archive::inspect_in(std::move(bytes), cache, running.progress()));
        return archive::manifest_json(manifest);
    });

    table.add("restore_backup", Runs::worker, [p, job](const Args& args) -> Reply {
        auto bytes = LENDRA_TRY(args.bytes("bytes"));
        auto password = LENDRA_TRY(args.string("password"));
        return restore_with(*p, *job, password,
                            [&](sqlite3*, const std::filesystem::path& dir,
                                const archive::Progress& progress) -> Result<archive::Unpacked> {
                                return archive::unpack(std::move(bytes), dir, progress);
                            });
    });
}

} // namespace lendra::commands
