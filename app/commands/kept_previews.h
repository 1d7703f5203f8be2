#pragma once

#include "items/inventory_import.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lendra::commands {

// The files of the inventory import's previews, read and kept in memory under the token each
// preview answered, so that a change of a column's field judges the rows again without the page
// sending the file again, and the import takes the file once. Bounded in number, age (since last
// used) and the memory they hold: the oldest go first, the newest always stays.
class KeptPreviews
{
  public:
    using Table = inventory_import::Table;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::size_t max_kept = 3;
    static constexpr std::chrono::minutes max_age{30};
    // A file of 10 MB in 200 columns of 5 000 rows holds about 45 MB once read.
    static constexpr std::size_t max_held_bytes = 64u * 1024 * 1024;

    explicit KeptPreviews(Clock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

    void keep(std::string token, std::shared_ptr<const Table> table);
    // The file under `token`, its age counted again from now; none when the token is unknown,
    // spent, expired or let go.
    std::shared_ptr<const Table> find(std::string_view token);
    // The same, taken out: the token is spent.
    std::shared_ptr<const Table> take(std::string_view token);

    std::size_t size() const;
    std::size_t held_bytes() const;

  private:
    struct Kept
    {
        std::string token;
        std::shared_ptr<const Table> table;
        std::size_t bytes = 0;
        std::chrono::steady_clock::time_point used;
    };
    // Lets go of the expired ones, then of the least recently used while over the bounds.
    void trim(std::chrono::steady_clock::time_point now);
    // The kept preview of `token` once the stale ones are gone, or the end; under the lock.
    std::vector<Kept>::iterator locate(std::string_view token, std::chrono::steady_clock::time_point now);

    Clock clock_;
    mutable std::mutex mutex_;
    std::vector<Kept> kept_; // least recently used first
};

// About the memory a read file holds: its texts and the containers around them.
std::size_t footprint(const inventory_import::Table& table);

} // namespace lendra::commands
