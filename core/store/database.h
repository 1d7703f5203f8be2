#pragma once

#include "store/result.h"
#include "store/sqlite.h"

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace lendra {

// Opens the database file (created when missing), configures the connection and brings the
// tables to the current layout (upgrades.h). Safe to call on every command: on an up-to-date file
// it only reads. A file of a later layout is refused and left exactly as it was.
Result<Connection> open(const std::string& path);

// Connections kept open from one use to the next. Opening one parses the schema and checks the
// layout (which reads every loan), and a fresh connection maps the file anew, so that reading a
// column past the photos costs a page fault for every page of every photo. A connection is
// reused only while the path still names the file it was opened on, and goes back only when it
// holds no transaction and no statement. Safe to use from several threads; each connection
// serves one lease at a time.
class ConnectionPool
{
  public:
    struct FileId
    {
        dev_t device = 0;
        ino_t inode = 0;
        bool operator==(const FileId&) const = default;
    };

    class Lease
    {
      public:
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        sqlite3* get() const { return db_.get(); }

      private:
        friend class ConnectionPool;
        Lease(ConnectionPool* pool, std::string path, FileId file, Connection db);

        ConnectionPool* pool_;
        std::string path_;
        FileId file_;
        Connection db_;
    };

    // `keep`: how many idle connections stay open, over all paths.
    explicit ConnectionPool(std::size_t keep) : keep_(keep) {}
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    Result<Lease> take(const std::string& path);
    std::size_t idle_count();

  private:
    struct Idle
    {
        std::string path;
        FileId file;
        Connection db;
    };
    void give_back(std::string path, FileId file, Connection db);

    std::mutex mutex_;
    std::deque<Idle> idle_; // the most recently returned last
    std::size_t keep_;
};

} // namespace lendra
