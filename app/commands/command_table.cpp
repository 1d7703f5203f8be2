/*
 * Runs the page's named commands: `dispatch` finds the `Command`, runs it at once or hands it to
 * `start`, and the private `run` checks the call's bound, parses the argument text and calls the
 * handler with an `Args` over it. `Args` reads keys from that parsed object, and its `bytes`
 * resolves either an inline array of byte values or a piece from the `Uploads` map. An `Upload`
 * holds those bytes in memory or in a file it owns and removes. After a queued job ends, whatever
 * pieces the command did not take are dropped on that job's thread, which removes their files.
 */
#include "command_table.h"

#include "failures.h"
#include "json_write.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lendra::commands {
namespace {

} // namespace

// The piece now owns this file: whichever `Upload` holds the path last removes it from disk, while
// `bytes_` stays empty.
Upload Upload::file(std::filesystem::path path, std::uint64_t size)
{
    Upload upload;
    upload.file_ = std::move(path);
    upload.size_ = size;
    return upload;
}

// Exchanging the path for an empty one leaves the source nothing to remove, so the file is deleted
// once, by the new owner.
Upload::Upload(Upload&& other) noexcept
    : bytes_(std::move(other.bytes_)), read_(std::move(other.read_)), file_(std::exchange(other.file_, {})),
      size_(std::exchange(other.size_, 0))
{
}

Upload& Upload::operator=(Upload&& other) noexcept
{
    if (this != &other) {
        // This piece's own file is removed first; once its path is overwritten nothing would
        // delete it.
        remove_file();
        bytes_ = std::move(other.bytes_);
        read_ = std::move(other.read_);
        file_ = std::exchange(other.file_, {});
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

Upload::~Upload()
{
    remove_file();
}

void Upload::remove_file()
{
    // Removal is best effort and its error is dropped; clearing the path makes a second call do
    // nothing.
    std::error_code ignored;
    if (!file_.empty())
        std::filesystem::remove(file_, ignored);
    file_.clear();
}

namespace {

// `size` bytes from `at` of the open file `fd`, which must still be `whole` bytes long; closes it.
Result<std::vector<std::uint8_t>> read_and_close(int fd, std::uint64_t whole, std::uint64_t at, std::uint64_t size)
{
    struct stat st
    {
    };
    std::vector<std::uint8_t> bytes;
    Result<void> read = {};
    // The file must still be `whole` bytes long: 100 bytes handed over but 90 on disk fails as
    // incomplete before any read.
    if (::fstat(fd, &st) != 0)
        read = errno_error(errno);
    else if (std::uint64_t(st.st_size) != whole)
        read = fail("Données envoyées incomplètes.");
    else {
        bytes.resize(size);
        std::size_t got = 0;
        while (got < bytes.size()) {
            // Reads at `at + got` until `size` bytes arrive, retrying interrupted reads; a zero
            // read means the file ended early and also fails as incomplete.
            ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, off_t(at + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                read = n < 0 ? errno_error(errno) : fail("Données envoyées incomplètes.");
                break;
            }
            got += std::size_t(n);
        }
    }
    ::close(fd);
    if (!read)
        return std::move(read).take_error();
    return bytes;
}

} // namespace

Result<std::vector<std::uint8_t>> Upload::take()
{
    if (file_.empty())
        return std::move(bytes_);
    // Opened before it is removed: the bytes stay readable, and nothing is left behind whatever
    // happens next.
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    // Saved before `remove_file`, whose filesystem call may change `errno`.
    int code = errno;
    remove_file();
    if (fd < 0)
        return errno_error(code);
    return read_and_close(fd, size_, 0, size_);
}

Result<std::vector<std::uint8_t>> Upload::slice(std::uint64_t at, std::uint64_t size)
{
    // Written as `size > size_ - at` so that `at + size` cannot wrap; `at <= size_` is checked
    // first, so the subtraction cannot wrap either. With 10 bytes, at 8 and size 3: 3 > 2,
    // refused.
    if (at > size_ || size > size_ - at)
        return fail("the piece holds " + std::to_string(size_) + " bytes");
    // An empty place returns before the overlap check and is never recorded, so it may be asked
    // for again.
    if (size == 0)
        return std::vector<std::uint8_t>();
    // Places are half-open: after [0,4), a request at 4 of 2 bytes passes (4 < 4 is false), but
    // one at 3 is refused.
    for (auto [from, to] : read_)
        if (at < to && from < at + size)
            return fail("these bytes were already read");
    // Recorded before reading, so a place whose read fails stays taken.
    read_.emplace_back(at, at + size);
    if (file_.empty())
        return std::vector<std::uint8_t>(bytes_.begin() + std::ptrdiff_t(at),
                                         bytes_.begin() + std::ptrdiff_t(at + size));
    // Each slice opens the file alone and leaves it in place for the other arguments that share
    // this piece.
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno_error(errno);
    return read_and_close(fd, size_, at, size);
}

std::optional<json_read::Value> Args::find(std::string_view key) const
{
    auto found = json_read::field(object_, key);
    // A null value counts as absent, so required readers report it missing and optional ones
    // return none.
    if (!found || found->is_null())
        return std::nullopt;
    return found;
}

Error Args::missing(std::string_view key) const
{
    return fail("command " + std::string(command_) + " missing required key " + std::string(key));
}

Error Args::invalid(std::string_view key, std::string_view message) const
{
    return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                "`: " + std::string(message));
}

Result<std::string> Args::string(std::string_view key) const
{
    return record<std::string>(key, json_read::string);
}

Result<bool> Args::boolean(std::string_view key) const
{
    return record<bool>(key, json_read::boolean);
}

Result<std::vector<std::uint8_t>> Args::bytes(std::string_view key) const
{
    auto value = find(key);
    if (!value)
        return missing(key);
    // The array's length is checked before any element is converted, so more than 8,000,000 values
    // are refused without reading them.
    if (auto length = json_read::array_length(*value); length && *length > max_byte_array_values)
        return fail("Données envoyées sous forme de liste de nombres trop volumineuses (8 Mo au plus) : "
                    "envoie-les comme fichier.");
    if (auto upload = json_read::field(*value, "$upload")) {
        auto name = json_read::string(*upload);
        if (!name)
            return invalid(key, name.error());
        // When no uploads were passed, `uploads_` is checked before the iterator is compared, so
        // no map is touched.
        auto found = uploads_ ? uploads_->find(*name) : Uploads::iterator{};
        if (!uploads_ || found == uploads_->end())
            return invalid(key, "no bytes were sent under `" + *name + "`");
        // A place in a piece shared with other arguments: the piece stays for them.
        auto at = json_read::field(*value, "at");
        auto size = json_read::field(*value, "size");
        // Either field alone chooses the shared-piece form, and both are then required: a lone
        // `at` fails with "missing field `size`".
        if (at || size) {
            auto from = at ? json_read::int64(*at) : Result<std::int64_t>(fail("missing field `at`"));
            auto count = size ? json_read::int64(*size) : Result<std::int64_t>(fail("missing field `size`"));
            if (!from || !count)
                return invalid(key, !from ? from.error() : count.error());
            // Refused before the cast to unsigned, where -1 would become a huge offset.
            if (*from < 0 || *count < 0)
                return invalid(key, "a negative place");
            auto bytes = found->second.slice(std::uint64_t(*from), std::uint64_t(*count));
            if (!bytes)
                return invalid(key, bytes.error());
            return bytes;
        }
        // The whole piece leaves the map, so a second read under the same name fails with "no
        // bytes were sent"; `take` removes its file.
        Upload piece = std::move(found->second);
        uploads_->erase(found);
        return piece.take();
    }
    auto out = json_read::bytes(*value);
    if (!out)
        return invalid(key, out.error());
    return out;
}

Result<std::optional<std::string>> Args::optional_string(std::string_view key) const
{
    auto value = find(key);
    if (!value)
        return std::optional<std::string>{};
    auto text = json_read::string(*value);
    if (!text)
        return invalid(key, text.error());
    return std::optional<std::string>{std::move(*text)};
}

Result<std::optional<double>> Args::optional_number(std::string_view key) const
{
    auto value = find(key);
    if (!value)
        return std::optional<double>{};
    auto number = json_read::number(*value);
    if (!number)
        return invalid(key, number.error());
    return std::optional<double>{*number};
}

std::string to_json(std::string_view text)
{
    std::string out;
    json_write::append_string(out, text);
    return out;
}

std::string to_json(std::int64_t number)
{
    return std::to_string(number);
}

void CommandTable::add(std::string name, Runs runs, Handler handler, std::optional<CallBound> bound)
{
    // Adding a name already present replaces its earlier command.
    commands_.insert_or_assign(std::move(name), Command{runs, std::move(handler), std::move(bound)});
}

std::vector<std::string> CommandTable::names() const
{
    std::vector<std::string> all;
    all.reserve(commands_.size());
    for (const auto& [name, command] : commands_)
        all.push_back(name);
    return all;
}

const Command* CommandTable::find(std::string_view name) const
{
    auto found = commands_.find(name);
    return found == commands_.end() ? nullptr : &found->second;
}

Error CommandTable::not_found(std::string_view name)
{
    return fail("Command " + std::string(name) + " not found");
}

void CommandTable::dispatch(std::string_view name, std::string args_json, std::shared_ptr<Uploads> uploads,
                            const Start& start, Done done) const
{
    const Command* command = find(name);
    if (!command) {
        done(not_found(name));
        return;
    }
    // Runs on the caller's thread, and the uploads are not cleared here: the caller keeps what the
    // command did not take.
    if (command->runs == Runs::at_once) {
        done(run(*command, name, args_json, uploads.get()));
        return;
    }
    // The job owns copies of the name and the argument text, since the caller's view and string
    // need not outlive this call.
    start(command->runs, [command, name = std::string(name), args_json = std::move(args_json),
                          uploads = std::move(uploads), done = std::move(done)] {
        auto reply = run(*command, name, args_json, uploads.get());
        // Clearing destroys every `Upload` left in the map, which removes their files on the job's
        // thread.
        if (uploads)
            uploads->clear();
        done(std::move(reply));
    });
}

Reply CommandTable::run(std::string_view name, std::string_view args_json, Uploads* uploads) const
{
    // Uploads are borrowed here: the caller keeps what the command did not take.
    std::shared_ptr<Uploads> borrowed(uploads, [](Uploads*) {});
    std::optional<Reply> out;
    dispatch(
        name, std::string(args_json), borrowed, [](Runs, Job job) { job(); },
        [&out](Reply reply) { out = std::move(reply); });
    return std::move(*out);
}

Reply CommandTable::run(const Command& command, std::string_view name, std::string_view args_json, Uploads* uploads)
{
    // Measured before anything is read: the sizes are known, the text and the files are not parsed.
    if (command.bound) {
        std::uint64_t sent = 0;
        // All pieces sent with the call count together against `max_upload_bytes`, by their
        // recorded sizes only.
        if (uploads)
            for (const auto& [upload_name, upload] : *uploads)
                sent += upload.size();
        if (args_json.size() > command.bound->max_args_bytes || sent > command.bound->max_upload_bytes)
            return fail(command.bound->message);
    }
    // An absent argument object counts as an empty one.
    if (args_json.empty())
        args_json = "{}";
    std::optional<Reply> reply;
    auto parsed = json_read::parse(args_json, [&](json_read::Value object) {
        // A null object reads as an empty one: every key is absent.
        if (!object.is_null() && !object.is_object()) {
            reply = fail("invalid args for command `" + std::string(name) +
                         "`: " + json_read::invalid_type(object, "a map").message);
            return;
        }
        Args args(name, object, uploads);
        try {
            // The handler runs inside the parse callback, with `Args` reading the parsed object
            // there.
            reply = command.handler(args);
        } catch (const std::exception& e) {
            // Nothing may escape to the bridge; a library that throws becomes the command's message.
            reply = fail(e.what());
        }
    });
    if (!parsed)
        return fail("invalid args for command `" + std::string(name) + "`: " + parsed.error());
    // Failures are reworded by `explain_failure` before they go back; successful replies pass
    // unchanged.
    if (!reply->ok())
        return fail(explain_failure(reply->failure()));
    return std::move(*reply);
}

} // namespace lendra::commands
