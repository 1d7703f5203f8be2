#include "store/database.h"

#include "store/schema.h"
#include "store/upgrades.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace lendra {
namespace {

constexpr int busy_timeout_ms = 5000;

// Set on every connection; the tables come from the upgrades.
constexpr const char* configure = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA foreign_keys=ON;
PRAGMA mmap_size=1073741824;
)sql";
} // namespace

Result<Connection> open(const std::string& path)
{
    sqlite3* raw = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int status = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Connection db(raw);
    if (status != SQLITE_OK)
        return db_error(db.get());
    sqlite3_busy_timeout(db.get(), busy_timeout_ms);
    // Read before anything is set: a file of a later layout is refused without one byte of it
    // changed (even the switch to the write-ahead log writes its header).
    int seen = LENDRA_TRY(upgrades::version_of(db.get()));
    if (seen > schema::current_version)
        return fail(upgrades::newer_database_message);
    LENDRA_TRY(exec(db.get(), configure));
    LENDRA_TRY(upgrades::bring_up_to_date(db.get(), seen));
    LENDRA_TRY(upgrades::repair(db.get()));
    return db;
}

namespace {

std::optional<ConnectionPool::FileId> file_id(const std::string& path)
{
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return ConnectionPool::FileId{st.st_dev, st.st_ino};
}

bool reusable(sqlite3* db)
{
    return sqlite3_get_autocommit(db) != 0 && sqlite3_next_stmt(db, nullptr) == nullptr;
}

} // namespace

ConnectionPool::Lease::Lease(ConnectionPool* pool, std::string path, FileId file, Connection db)
    : pool_(pool), path_(std::move(path)), file_(file), db_(std::move(db))
{
}

ConnectionPool::Lease::~Lease()
{
    if (db_ && pool_)
        pool_->give_back(std::move(path_), file_, std::move(db_));
}

Result<ConnectionPool::Lease> ConnectionPool::take(const std::string& path)
{
    auto before = file_id(path);
    if (before) {
        std::vector<Connection> stale; // closed outside the lock
        std::optional<Lease> found;
        {
            std::lock_guard lock(mutex_);
            // The most recently used first: its pages are the likeliest to be mapped already.
            for (auto it = idle_.end(); it != idle_.begin();) {
                --it;
                if (it->path != path)
                    continue;
                if (it->file != *before) {
                    // The path now names another file (deleted and made again): the old
                    // connection would read and write a file nobody sees.
                    stale.push_back(std::move(it->db));
                    it = idle_.erase(it);
                } else if (!found) {
                    found.emplace(Lease(this, path, it->file, std::move(it->db)));
                    it = idle_.erase(it);
                }
            }
        }
        if (found)
            return std::move(*found);
    }
    auto db = LENDRA_TRY(open(path));
    auto after = file_id(path);
    // A file replaced while it was being opened is used once and not kept.
    bool keepable = after && (!before || *before == *after);
    return Lease(keepable ? this : nullptr, path, after.value_or(FileId{}), std::move(db));
}

void ConnectionPool::give_back(std::string path, FileId file, Connection db)
{
    if (!reusable(db.get()))
        return;
    Connection evicted;
    std::lock_guard lock(mutex_);
    idle_.push_back(Idle{std::move(path), file, std::move(db)});
    if (idle_.size() > keep_) {
        evicted = std::move(idle_.front().db);
        idle_.pop_front();
    }
}

std::size_t ConnectionPool::idle_count()
{
    std::lock_guard lock(mutex_);
    return idle_.size();
}

} // namespace lendra
