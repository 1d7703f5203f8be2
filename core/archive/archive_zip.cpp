/*
 * Writes and reads the two-entry backup archive with libzip. Writing goes through FdSink, a libzip
 * source that buffers output in 1 MiB pieces onto a descriptor the caller owns. write_zip adds the
 * manifest from memory and the database from its file, with fixed times and modes, and then
 * zip_close compresses while reporting progress and polling for cancellation. Reading first scans
 * the archive's tail for end records and refuses a directory above fixed bounds, then opens from a
 * buffer or from a duplicated descriptor. read_entry reads an entry into memory up to a cap, and
 * inflate_to streams an entry to a file while hashing it with SHA-256.
 */
#include "archive/archive_zip.h"

#include "people/admin.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

namespace lendra::archive {
namespace {

constexpr const char* manifest_entry = "manifest.json";
constexpr const char* database_entry = "database.sqlite3";
// 1980-01-01 00:00:00, the earliest time a ZIP entry can carry, so that two archives of the same
// data are the same bytes but for the manifest's creation time.
constexpr zip_uint16_t dos_date = 0x0021;
constexpr zip_uint16_t dos_time = 0x0000;
// Unix mode 0100644, a regular file with rw-r--r--, sits in the high 16 bits of the external
// attributes.
constexpr zip_uint32_t unix_regular_0644 = 0100644u << 16;
// Writes reach the file in pieces of this size rather than in libzip's small ones.
constexpr std::size_t write_buffer_bytes = 1 << 20;
// inflate_to's buffer size, raised when the head already read is larger.
constexpr std::size_t inflate_chunk_bytes = 1 << 20;
// What a backup's directory can hold, generously: two entries of names, extra fields and
// comments of 64 KiB each come to less than 400 KiB.
constexpr std::uint64_t max_directory_entries = 1000;
constexpr std::uint64_t max_directory_bytes = 1 << 20;
// The end record, its comment of at most 64 KiB, and the ZIP64 locator before it.
constexpr std::uint64_t end_search_bytes = 22 + 0xFFFF + 20;

// Copies the message before zip_error_fini releases the error.
std::string zip_error_text(zip_error_t* error)
{
    std::string text = zip_error_strerror(error);
    zip_error_fini(error);
    return text;
}

// libzip keeps the system's errno of a failed write to the archive: the failure keeps it too, so
// that a full disk is told as one.
Error zip_failure(zip_error_t* error)
{
    Error failure = fail(zip_error_strerror(error));
    if (zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0) {
        failure.kind = ErrorKind::system;
        failure.code = zip_error_code_system(error);
    }
    return failure;
}

// ---------------------------------------------------------------------------------------------
// Writing

// Where libzip writes the archive: a file descriptor the caller owns, through a buffer, so that
// the archive goes to disk as it is made and never sits in memory.
struct FdSink
{
    int fd = -1;
    // Where the next read by libzip starts, kept apart from the write position.
    std::uint64_t read_at = 0;
    std::uint64_t write_at = 0; // where the buffer's first byte goes
    std::vector<std::uint8_t> buffer;
    // The last failure, handed to libzip through ZIP_SOURCE_ERROR.
    zip_error_t error{};

    // Each pwrite goes to an explicit offset, so no shared file position is needed. A short write
    // loops and EINTR retries; any other error is kept in `error` and the buffer is left as it is.
    // After success, write_at moves past the bytes and the buffer empties.
    bool flush()
    {
        std::size_t done = 0;
        while (done < buffer.size()) {
            ssize_t wrote =
                ::pwrite(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(write_at + done));
            if (wrote < 0) {
                if (errno == EINTR)
                    continue;
                zip_error_set(&error, ZIP_ER_WRITE, errno);
                return false;
            }
            done += static_cast<std::size_t>(wrote);
        }
        write_at += buffer.size();
        buffer.clear();
        return true;
    }

    // Returns the size on disk, or -1 with `error` set.
    std::int64_t file_size()
    {
        struct stat info
        {
        };
        if (::fstat(fd, &info) != 0) {
            zip_error_set(&error, ZIP_ER_READ, errno);
            return -1;
        }
        return static_cast<std::int64_t>(info.st_size);
    }
};

// libzip drives the sink through these commands. Each failing path sets sink.error before
// returning -1, so ZIP_SOURCE_ERROR can hand it on. An allocation failure while buffering becomes
// ZIP_ER_MEMORY, so no exception reaches libzip's C code.
zip_int64_t fd_sink_callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command)
{
    auto& sink = *static_cast<FdSink*>(state);
    try {
        switch (command) {
        case ZIP_SOURCE_SUPPORTS:
            // The advertised commands are the ones the cases below handle; -1 ends the list.
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                                  ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE,
                                                  ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
                                                  ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
        case ZIP_SOURCE_OPEN:
            sink.read_at = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            // Reads the file at read_at; near its end, fewer bytes than asked come back.
            ssize_t got = ::pread(sink.fd, data, length, static_cast<off_t>(sink.read_at));
            if (got < 0) {
                zip_error_set(&sink.error, ZIP_ER_READ, errno);
                return -1;
            }
            sink.read_at += static_cast<std::uint64_t>(got);
            return got;
        }
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_STAT: {
            // ZIP_SOURCE_GET_ARGS checks that `length` is enough for a zip_stat_t and sets the
            // error when it is not.
            auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &sink.error);
            if (!stat)
                return -1;
            auto size = sink.file_size();
            if (size < 0)
                return -1;
            zip_stat_init(stat);
            stat->size = static_cast<zip_uint64_t>(size);
            stat->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&sink.error, data, length);
        case ZIP_SOURCE_SEEK: {
            auto size = sink.file_size();
            if (size < 0)
                return -1;
            auto at = zip_source_seek_compute_offset(sink.read_at, static_cast<zip_uint64_t>(size), data, length,
                                                     &sink.error);
            if (at < 0)
                return -1;
            sink.read_at = static_cast<std::uint64_t>(at);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(sink.read_at);
        case ZIP_SOURCE_BEGIN_WRITE:
            // Starting a write truncates the file to empty, so whatever the descriptor held before
            // is dropped.
            if (::ftruncate(sink.fd, 0) != 0) {
                zip_error_set(&sink.error, ZIP_ER_WRITE, errno);
                return -1;
            }
            sink.write_at = 0;
            sink.buffer.clear();
            sink.buffer.reserve(write_buffer_bytes);
            return 0;
        case ZIP_SOURCE_WRITE: {
            auto bytes = static_cast<const std::uint8_t*>(data);
            // Flushes first when the new bytes would push the buffer past 1 MiB: 900 KiB held plus
            // 200 KiB new writes the 900 KiB, then buffers the 200 KiB.
            if (sink.buffer.size() + length > write_buffer_bytes && !sink.flush())
                return -1;
            // A piece of 1 MiB or more is written at once rather than grown into the buffer.
            if (length >= write_buffer_bytes) {
                sink.buffer.assign(bytes, bytes + length);
                if (!sink.flush())
                    return -1;
            } else {
                sink.buffer.insert(sink.buffer.end(), bytes, bytes + length);
            }
            return static_cast<zip_int64_t>(length);
        }
        case ZIP_SOURCE_SEEK_WRITE: {
            // Bytes already buffered belong at the old write_at, so they go out before the
            // position moves.
            if (!sink.flush())
                return -1;
            auto size = sink.file_size();
            if (size < 0)
                return -1;
            auto at = zip_source_seek_compute_offset(sink.write_at, static_cast<zip_uint64_t>(size), data, length,
                                                     &sink.error);
            if (at < 0)
                return -1;
            sink.write_at = static_cast<std::uint64_t>(at);
            return 0;
        }
        case ZIP_SOURCE_TELL_WRITE:
            // The logical position also counts bytes still in the buffer.
            return static_cast<zip_int64_t>(sink.write_at + sink.buffer.size());
        case ZIP_SOURCE_COMMIT_WRITE:
            return sink.flush() ? 0 : -1;
        case ZIP_SOURCE_ROLLBACK_WRITE:
        case ZIP_SOURCE_REMOVE:
            // Rollback and remove both drop the unwritten bytes and empty the file; the descriptor
            // stays open for its owner.
            sink.buffer.clear();
            if (::ftruncate(sink.fd, 0) != 0) {
                zip_error_set(&sink.error, ZIP_ER_WRITE, errno);
                return -1;
            }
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

// Adds an entry as the archive format wants it; the source is the archive's from here on.
Result<void> add_entry(zip_t* archive, const char* name, zip_source_t* source, int level)
{
    // When zip_file_add fails it has not taken the source, so the source is freed here.
    zip_int64_t index = zip_file_add(archive, name, source, ZIP_FL_ENC_GUESS);
    if (index < 0) {
        zip_source_free(source);
        return fail(zip_strerror(archive));
    }
    auto entry = static_cast<zip_uint64_t>(index);
    // Deflate at the given level, the fixed 1980 time and mode 0644 keep an entry's bytes the same
    // for the same data.
    if (zip_set_file_compression(archive, entry, ZIP_CM_DEFLATE, static_cast<zip_uint32_t>(level)) != 0 ||
        zip_file_set_dostime(archive, entry, dos_time, dos_date, 0) != 0 ||
        zip_file_set_external_attributes(archive, entry, 0, ZIP_OPSYS_UNIX, unix_regular_0644) != 0)
        return fail(zip_strerror(archive));
    return {};
}

struct CloseState
{
    const Progress* progress;
    std::uint64_t total;
};

// libzip reports a fraction of the close, which is clamped and scaled to database bytes: 0.25 of
// 400 MB reports 100 MB.
void on_progress(zip_t*, double fraction, void* state)
{
    auto& close = *static_cast<CloseState*>(state);
    report(*close.progress, Phase::compression,
           static_cast<std::uint64_t>(std::clamp(fraction, 0.0, 1.0) * static_cast<double>(close.total)), close.total);
}

int on_cancel(zip_t*, void* state)
{
    // A non-zero return makes libzip stop zip_close with ZIP_ER_CANCELLED.
    return cancelled(*static_cast<CloseState*>(state)->progress) ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Reading

std::uint64_t little_endian(const std::uint8_t* at, int bytes)
{
    // Least significant byte first: bytes 0x10 0x27 give 10'000.
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | at[i];
    return value;
}

// Reads `length` bytes at `offset` of the archive, or fewer at its end.
using ReadAt = std::function<std::vector<std::uint8_t>(std::uint64_t offset, std::uint64_t length)>;

// Whether some end record libzip could take declares a directory no backup needs: libzip would
// allocate for every entry it declares before reading one.
bool declares_too_much(std::uint64_t size, const ReadAt& read_at)
{
    // Only the last end_search_bytes can hold the record, and a smaller file is read whole.
    std::uint64_t start = size > end_search_bytes ? size - end_search_bytes : 0;
    auto tail = read_at(start, size - start);
    if (tail.size() < 22)
        return false;
    // Every position that could start a 22-byte record is tried, from the end backwards, so a
    // signature found inside a comment is judged too. One plausible candidate that is too large is
    // enough to refuse.
    for (std::size_t at = tail.size() - 22 + 1; at-- > 0;) {
        const std::uint8_t* record = tail.data() + at;
        if (little_endian(record, 4) != 0x06054b50)
            continue;
        // The end record's entry count, directory size and directory offset.
        std::uint64_t entries = little_endian(record + 10, 2);
        std::uint64_t directory = little_endian(record + 12, 4);
        std::uint64_t offset = little_endian(record + 16, 4);
        // A ZIP64 locator 20 bytes before the record points to a ZIP64 end record, whose 64-bit
        // values replace the 16- and 32-bit ones.
        if (at >= 20 && little_endian(record - 20, 4) == 0x07064b50) {
            std::uint64_t zip64_at = little_endian(record - 20 + 8, 8);
            // Checked so that the 56 bytes read lie inside the file.
            if (zip64_at <= size && size - zip64_at >= 56) {
                auto zip64 = read_at(zip64_at, 56);
                if (zip64.size() == 56 && little_endian(zip64.data(), 4) == 0x06064b50) {
                    entries = little_endian(zip64.data() + 32, 8);
                    directory = little_endian(zip64.data() + 40, 8);
                    offset = little_endian(zip64.data() + 48, 8);
                }
            }
        }
        // A directory that would run past the end of the file does not count. A plausible one with
        // 1'001 entries refuses, and so does one of 2 MiB.
        bool plausible = offset <= size && directory <= size - offset;
        if (plausible && (entries > max_directory_entries || directory > max_directory_bytes))
            return true;
    }
    return false;
}

// Takes ownership of `source`: if the archive fails to open, the source is freed here, and on
// success the archive holds it. `error` is finished on every path.
Opened open_source(zip_source_t* source, zip_error_t* error)
{
    Opened opened;
    if (!source) {
        zip_error_fini(error);
        opened.failure = OpenFailure::unreadable;
        return opened;
    }
    opened.archive.reset(zip_open_from_source(source, ZIP_RDONLY, error));
    zip_error_fini(error);
    if (!opened.archive) {
        zip_source_free(source);
        opened.failure = OpenFailure::unreadable;
    }
    return opened;
}

} // namespace

Result<void> write_zip(int fd, std::string_view manifest_text, const std::filesystem::path& database,
                       std::uint64_t database_size, int level, const Progress& progress)
{
    FdSink sink;
    sink.fd = fd;
    zip_error_init(&sink.error);
    zip_error_t error;
    zip_error_init(&error);
    // `sink` is the source's state and must outlive the archive; both live in this frame until
    // zip_close.
    zip_source_t* out = zip_source_function_create(fd_sink_callback, &sink, &error);
    if (!out)
        return fail(zip_error_text(&error));
    // ZIP_TRUNCATE opens as an empty archive, so anything already on the descriptor is not read as
    // archive content.
    Zip archive(zip_open_from_source(out, ZIP_TRUNCATE, &error));
    if (!archive) {
        zip_source_free(out);
        return fail(zip_error_text(&error));
    }
    zip_error_fini(&error);
    // Passing 0 means the buffer is neither copied nor freed, so manifest_text must stay valid
    // until zip_close.
    zip_source_t* manifest_source = zip_source_buffer(archive.get(), manifest_text.data(), manifest_text.size(), 0);
    if (!manifest_source)
        return fail(zip_strerror(archive.get()));
    LENDRA_TRY(add_entry(archive.get(), manifest_entry, manifest_source, level));
    // The database file is read only when zip_close writes the archive; 0 and -1 mean the whole
    // file.
    zip_source_t* database_source = zip_source_file(archive.get(), database.c_str(), 0, -1);
    if (!database_source)
        return fail(zip_strerror(archive.get()));
    LENDRA_TRY(add_entry(archive.get(), database_entry, database_source, level));
    // The total is database_size, so progress is told in database bytes; `state` lives until
    // zip_close returns.
    CloseState state{&progress, database_size};
    // 0.002 asks for a report at every 0.2 % of progress.
    if (progress.report)
        zip_register_progress_callback_with_state(archive.get(), 0.002, on_progress, nullptr, &state);
    if (progress.cancelled)
        zip_register_cancel_callback_with_state(archive.get(), on_cancel, nullptr, &state);
    // A cancellation becomes the shared cancelled message, and any other failure keeps libzip's
    // system errno when it has one.
    if (zip_close(archive.get()) != 0) {
        if (zip_error_code_zip(zip_get_error(archive.get())) == ZIP_ER_CANCELLED)
            return fail(cancelled_message);
        return zip_failure(zip_get_error(archive.get()));
    }
    // A successful zip_close has already freed the handle, so the holder must let it go without
    // freeing it again.
    archive.release();
    zip_error_fini(&sink.error);
    return {};
}

Opened open_zip(std::span<const std::uint8_t> bytes)
{
    Opened opened;
    // Clamps to the span: an offset past the end gives nothing, and a length past the end gives
    // the rest.
    ReadAt read_at = [&](std::uint64_t offset, std::uint64_t length) {
        auto from = bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(offset, bytes.size()));
        auto to = from + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(length, bytes.end() - from));
        return std::vector<std::uint8_t>(from, to);
    };
    if (declares_too_much(bytes.size(), read_at)) {
        opened.failure = OpenFailure::too_many;
        return opened;
    }
    zip_error_t error;
    zip_error_init(&error);
    // The buffer is not copied, so `bytes` must outlive the archive that is returned.
    return open_source(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error), &error);
}

Opened open_zip(int fd)
{
    Opened opened;
    // Set up front so that each early return reports the file as unreadable.
    opened.failure = OpenFailure::unreadable;
    struct stat info
    {
    };
    // Only a regular file has a size from which to search back for the end.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return opened;
    ReadAt read_at = [fd](std::uint64_t offset, std::uint64_t length) {
        std::vector<std::uint8_t> out(length);
        std::size_t filled = 0;
        // Loops over short reads and stops at end of file or on an error, returning what was
        // filled.
        while (filled < length) {
            ssize_t got = ::pread(fd, out.data() + filled, length - filled, static_cast<off_t>(offset + filled));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            filled += static_cast<std::size_t>(got);
        }
        out.resize(filled);
        return out;
    };
    if (declares_too_much(static_cast<std::uint64_t>(info.st_size), read_at)) {
        opened.failure = OpenFailure::too_many;
        return opened;
    }
    // libzip reads the same open file that was looked at here, and closes its own descriptor.
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return opened;
    FILE* stream = ::fdopen(own, "rb");
    if (!stream) {
        ::close(own);
        return opened;
    }
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_filep_create(stream, 0, -1, &error);
    // Without a source the stream is closed here, and open_source then reports the file as
    // unreadable.
    if (!source)
        std::fclose(stream);
    return open_source(source, &error);
}

// Grows the buffer by doubling from 64 KiB but never past `limit`: with a 100 KiB limit it goes 64
// KiB, then 100 KiB. Reading stops at `limit`, so an entry of exactly `limit` bytes and a longer
// one both return `limit` bytes.
Result<std::vector<std::uint8_t>> read_entry(zip_file_t* file, std::size_t limit)
{
    std::vector<std::uint8_t> data;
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

// Writes `head`, the bytes already read from this entry, and then the rest of the entry into `fd`
// from offset 0, so the file and the hash cover the same bytes. It stops at `limit` bytes, at the
// end of the entry, on a cancellation checked before each chunk, or on a read or write error.
Result<Inflated> inflate_to(zip_file_t* file, std::span<const std::uint8_t> head, int fd, std::uint64_t limit,
                            std::uint64_t expected, const Progress& progress)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return fail("SHA-256 unavailable");
    if (::ftruncate(fd, 0) != 0)
        return errno_error(errno);
    // The first chunk carries `head`, and the buffer is always at least large enough to hold it.
    std::vector<std::uint8_t> chunk(std::max(inflate_chunk_bytes, head.size()));
    std::copy(head.begin(), head.end(), chunk.begin());
    std::size_t held = head.size();
    Inflated inflated;
    while (inflated.bytes < limit) {
        if (cancelled(progress))
            return fail(cancelled_message);
        // `left` accounts for head bytes still held: with a 10 MiB limit, nothing yet written and
        // 100 bytes held, at most 10 MiB less 100 bytes more is asked for.
        std::uint64_t left = limit > inflated.bytes + held ? limit - inflated.bytes - held : 0;
        auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size() - held, left));
        // When nothing more may be read, zip_fread is skipped and only the held head is written; a
        // later pass with nothing held ends the loop.
        zip_int64_t got = wanted == 0 ? 0 : zip_fread(file, chunk.data() + held, wanted);
        if (got < 0)
            return fail(zip_file_strerror(file));
        auto count = held + static_cast<std::size_t>(got);
        held = 0;
        if (count == 0)
            break;
        EVP_DigestUpdate(context.get(), chunk.data(), count);
        for (std::size_t done = 0; done < count;) {
            // Writes at the running offset; EINTR retries and short writes continue.
            ssize_t wrote = ::pwrite(fd, chunk.data() + done, count - done, static_cast<off_t>(inflated.bytes + done));
            if (wrote < 0) {
                if (errno == EINTR)
                    continue;
                return errno_error(errno);
            }
            done += static_cast<std::size_t>(wrote);
        }
        inflated.bytes += count;
        // Progress is capped at `expected`, so a larger entry never reports beyond its total.
        report(progress, Phase::copy, std::min(inflated.bytes, expected), expected);
    }
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return fail("SHA-256 unavailable");
    // The hex digest covers exactly the bytes written to `fd`.
    inflated.sha256 = admin::hex(std::span<const std::uint8_t>(digest, length));
    return inflated;
}

} // namespace lendra::archive
