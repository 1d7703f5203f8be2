#pragma once

#include "json_read.h"
#include "result.h"

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lendra::commands {

// A command's answer: the JSON text of its result, or one message.
using Reply = Result<std::string>;

// Byte arrays the page sent ahead of a call, by the name the call's arguments use for them:
// `{"$upload":"<name>"}` stands where a JSON array of byte values would. A 100 MB archive as an
// array of numbers costs seconds and gigabytes in the web channel; sent ahead as a file it costs
// a fraction of that.
//
// The bytes wait in their file, not in memory, until the command that takes them runs: several
// large pieces may wait at once without the program growing by their size, and they are read
// on the command's own thread, never on the window's. The file goes with the piece.
//
// The byte arguments of one call may travel together in one piece, each argument naming its
// place in it: `{"$upload":"<name>","at":<offset>,"size":<bytes>}`; each place is read once.
class Upload
{
  public:
    Upload() = default;
    Upload(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)), size_(bytes_.size()) {}
    // The `size` bytes of a file that this piece now owns.
    static Upload file(std::filesystem::path path, std::uint64_t size);
    Upload(Upload&& other) noexcept;
    Upload& operator=(Upload&& other) noexcept;
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;
    ~Upload();

    std::uint64_t size() const { return size_; }
    // The bytes, read from the file when they wait in one; a file that is no longer the size it
    // was handed over with is refused.
    Result<std::vector<std::uint8_t>> take();
    // `size` bytes from `at`, read alone; a place that overlaps one read before is refused.
    Result<std::vector<std::uint8_t>> slice(std::uint64_t at, std::uint64_t size);

  private:
    void remove_file();

    std::vector<std::uint8_t> bytes_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> read_; // the places sliced, [from, to)
    std::filesystem::path file_;
    std::uint64_t size_ = 0;
};
using Uploads = std::map<std::string, Upload, std::less<>>;

// The arguments of one call, read by key. Every failure carries the exact rejection text the
// pages expect, so a malformed request never reaches the command's own work.
class Args
{
  public:
    Args(std::string_view command, json_read::Value object, Uploads* uploads = nullptr)
        : command_(command), object_(object), uploads_(uploads)
    {
    }

    Result<std::string> string(std::string_view key) const;
    Result<std::optional<std::string>> optional_string(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::optional<double>> optional_number(std::string_view key) const;
    // The name of bytes sent ahead (taken over: a second read of the same name finds nothing), or
    // a JSON array of byte values of at most `max_byte_array_values`.
    Result<std::vector<std::uint8_t>> bytes(std::string_view key) const;

    // Bytes as an array of numbers cost about ten times their size in the web channel and the
    // reader: the pages send them ahead as files. The array stays for other callers and for the
    // loan document's share, whose PDF weighs 5 000 000 bytes at most.
    static constexpr std::size_t max_byte_array_values = 8'000'000;

    // Reads a record with `read` (a function from the JSON value to Result<T>).
    template <typename T, typename Reader> Result<T> record(std::string_view key, Reader read) const
    {
        auto value = find(key);
        if (!value)
            return missing(key);
        auto out = read(*value);
        if (!out)
            return invalid(key, out.error());
        return out;
    }

  private:
    // The value of a key; none when it is absent or null.
    std::optional<json_read::Value> find(std::string_view key) const;
    Error missing(std::string_view key) const;
    Error invalid(std::string_view key, std::string_view message) const;

    std::string_view command_;
    json_read::Value object_;
    Uploads* uploads_;
};

enum class Runs {
    // On the thread that receives the request (the window's thread): only work that touches
    // neither the database nor another program, so the window never waits.
    at_once,
    // On one thread of their own, one after another in the order received, so that a change and
    // the reading that follows it keep their order and their answers come back in that order.
    // Another program holding the database's lock then holds up this queue, never the window.
    in_order,
    // On the worker pool, alongside everything else; the answer is handed back to the window's thread.
    worker,
};

using Handler = std::function<Reply(const Args&)>;

// What one call of a command may carry, checked before its arguments are read: the JSON text of
// its arguments and the bytes sent ahead with it, together. A call over either gets `message`
// and its command does nothing.
struct CallBound
{
    std::uint64_t max_args_bytes;
    std::uint64_t max_upload_bytes;
    std::string message;
};

struct Command
{
    Runs runs;
    Handler handler;
    std::optional<CallBound> bound;
};

// The answer of a command that returns nothing.
inline Reply null_reply()
{
    return std::string("null");
}
// The answer of a command that returns one value.
std::string to_json(std::string_view text);
std::string to_json(std::int64_t number);
// Only a bool itself: a pointer or a number must not become `true`.
inline std::string to_json(std::same_as<bool> auto flag)
{
    return flag ? "true" : "false";
}

class CommandTable
{
  public:
    void add(std::string name, Runs runs, Handler handler, std::optional<CallBound> bound = std::nullopt);
    const Command* find(std::string_view name) const;
    // Every command's name, in order.
    std::vector<std::string> names() const;

    using Job = std::function<void()>;
    using Done = std::function<void(Reply)>;
    // Starts a job of an `in_order` command (on the one ordered thread, after the jobs started
    // before it) or of a `worker` command (on the pool).
    using Start = std::function<void(Runs, Job)>;

    // Finds the command and runs it on the arguments' JSON text: at once on the calling thread,
    // or as a job handed to `start`. `done` gets the answer on the thread that ran the command;
    // the bytes sent ahead are let go there too. A failure's message is explained first
    // (`explain_failure`).
    void dispatch(std::string_view name, std::string args_json, std::shared_ptr<Uploads> uploads, const Start& start,
                  Done done) const;

    // The same dispatch with every command run on the calling thread.
    Reply run(std::string_view name, std::string_view args_json, Uploads* uploads = nullptr) const;

    static Error not_found(std::string_view name);

  private:
    static Reply run(const Command& command, std::string_view name, std::string_view args_json, Uploads* uploads);

    std::map<std::string, Command, std::less<>> commands_;
};

} // namespace lendra::commands
