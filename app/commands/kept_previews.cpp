/*
 * Holds the parsed import tables under their preview tokens, shared with callers through
 * shared_ptr. The entries are kept in least-recently-used order. Each public call reads the clock
 * before taking the lock, then trims under the lock: expired entries go, then the oldest while
 * over three entries or 64 MiB. A table's size is estimated once by footprint when it is kept.
 * find moves an entry to the end, and take removes it.
 */
#include "kept_previews.h"

#include <algorithm>

namespace lendra::commands {

std::size_t footprint(const inventory_import::Table& table)
{
    // An estimate: the containers' capacities times their element sizes, not an exact allocator
    // count.
    std::size_t bytes = sizeof(table) + table.lines.capacity() * sizeof(std::size_t) +
                        table.records.capacity() * sizeof(std::vector<std::string>);
    for (const auto& record : table.records) {
        bytes += record.capacity() * sizeof(std::string);
        for (const auto& text : record)
            // A short text sits inside its string; a longer one in a block of its own.
            bytes += text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
    }
    return bytes;
}

void KeptPreviews::keep(std::string token, std::shared_ptr<const Table> table)
{
    std::size_t bytes = table ? footprint(*table) : 0;
    auto now = clock_();
    std::lock_guard lock(mutex_);
    // Keeping under a token already held replaces the earlier table rather than holding two.
    std::erase_if(kept_, [&](const Kept& one) { return one.token == token; });
    kept_.push_back({std::move(token), std::move(table), bytes, now});
    // The new entry is last and was used now, so it survives this trim.
    trim(now);
}

std::vector<KeptPreviews::Kept>::iterator KeptPreviews::locate(std::string_view token,
                                                               std::chrono::steady_clock::time_point now)
{
    // Trimming first means an expired token is never found, even if nothing else has trimmed since
    // it aged.
    trim(now);
    if (token.empty())
        return kept_.end();
    return std::find_if(kept_.begin(), kept_.end(), [&](const Kept& one) { return one.token == token; });
}

std::shared_ptr<const KeptPreviews::Table> KeptPreviews::find(std::string_view token)
{
    auto now = clock_();
    std::lock_guard lock(mutex_);
    auto found = locate(token, now);
    if (found == kept_.end())
        return nullptr;
    // Moved to the end with a fresh time, so it becomes the most recently used and is let go last.
    Kept one = std::move(*found);
    kept_.erase(found);
    one.used = now;
    kept_.push_back(std::move(one));
    return kept_.back().table;
}

std::shared_ptr<const KeptPreviews::Table> KeptPreviews::take(std::string_view token)
{
    auto now = clock_();
    std::lock_guard lock(mutex_);
    auto found = locate(token, now);
    if (found == kept_.end())
        return nullptr;
    // The entry leaves the list, so a second take or find of this token returns null.
    auto table = std::move(found->table);
    kept_.erase(found);
    return table;
}

std::size_t KeptPreviews::size() const
{
    std::lock_guard lock(mutex_);
    return kept_.size();
}

std::size_t KeptPreviews::held_bytes() const
{
    std::lock_guard lock(mutex_);
    std::size_t bytes = 0;
    for (const auto& one : kept_)
        bytes += one.bytes;
    return bytes;
}

void KeptPreviews::trim(std::chrono::steady_clock::time_point now)
{
    std::erase_if(kept_, [&](const Kept& one) { return now - one.used > max_age; });
    auto held = [this] {
        std::size_t bytes = 0;
        for (const auto& one : kept_)
            bytes += one.bytes;
        return bytes;
    };
    // The size > 1 test keeps the newest entry even if it alone exceeds the byte bound. The total
    // is recomputed after each erase; with four entries the first one goes.
    while (kept_.size() > 1 && (kept_.size() > max_kept || held() > max_held_bytes))
        kept_.erase(kept_.begin());
}

} // namespace lendra::commands
