#include "document_commands.h"

#include "commands.h"
#include "store/text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lendra::commands {
namespace {

// A run of labels for a whole inventory: thousands of labels, each about two kilobytes.
constexpr std::size_t max_labels_pdf_bytes = 100'000'000;
constexpr std::size_t max_csv_bytes = 10'000'000;

// Closes and removes the temporary file unless it was renamed into place.
class TempFile
{
  public:
    TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    ~TempFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
        if (!kept_)
            ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    Result<void> close()
    {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0)
            return errno_error(errno);
        return {};
    }
    void keep() { kept_ = true; }

  private:
    int fd_;
    std::filesystem::path path_;
    bool kept_ = false;
};

// A new file beside `target`, hidden and uniquely named, created with the usual permissions.
Result<int> create_beside(const std::filesystem::path& target, std::filesystem::path& path, mode_t mode)
{
    static std::atomic<unsigned> counter{0};
    for (;;) {
        path = target;
        path.replace_filename("." + target.filename().string() + "." + std::to_string(::getpid()) + "-" +
                              std::to_string(counter++) + ".part");
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST && errno != EINTR)
            return errno_error(errno);
    }
}

} // namespace

Result<void> write_replacing(const std::filesystem::path& target, const std::vector<std::uint8_t>& bytes,
                             FileAccess access)
{
    std::filesystem::path temp_path;
    auto fd = LENDRA_TRY(create_beside(target, temp_path, access == FileAccess::owner_only ? 0600 : 0666));
    TempFile temp(fd, temp_path);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t written = ::write(temp.fd(), bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno_error(errno);
        }
        done += static_cast<std::size_t>(written);
    }
    // A file being replaced keeps the permissions its owner gave it (a document shared with a
    // group stays shared, a private one stays private).
    struct stat existing
    {
    };
    if (access == FileAccess::owner_only) {
        if (::fchmod(temp.fd(), 0600) != 0)
            return errno_error(errno);
    } else if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
               ::fchmod(temp.fd(), existing.st_mode & 07777) != 0) {
        return errno_error(errno);
    }
    if (::fsync(temp.fd()) != 0)
        return errno_error(errno);
    LENDRA_TRY(temp.close());
    if (::rename(temp.path().c_str(), target.c_str()) != 0)
        return errno_error(errno);
    temp.keep();
    // The rename is only durable once the folder's entry is on disk.
    return sync_path(target.parent_path());
}

namespace {

// A size in megabytes with one decimal, rounded up so that a file just over a limit never reads
// as the limit itself.
std::string megabytes(std::size_t bytes)
{
    std::size_t tenths = (bytes + 99'999) / 100'000;
    return std::to_string(tenths / 10) + (tenths % 10 ? "," + std::to_string(tenths % 10) : "") + " Mo";
}

} // namespace

std::optional<std::string> pdf_refusal(std::string_view name, const std::vector<std::uint8_t>& bytes, std::size_t limit,
                                       std::string_view invalid)
{
    static constexpr std::string_view magic = "%PDF-";
    bool named = name.size() >= 4 && name.ends_with(".pdf") && name.find_first_of("/\\") == std::string_view::npos;
    if (!named || bytes.size() < magic.size() || !std::equal(magic.begin(), magic.end(), bytes.begin()))
        return std::string(invalid);
    if (bytes.size() > limit)
        return "PDF trop volumineux (" + megabytes(bytes.size()) + ") : " + megabytes(limit) + " au plus.";
    return std::nullopt;
}

Result<void> save_file(const Platform& platform, const std::string& name, const std::vector<std::uint8_t>& bytes)
{
    auto dot = name.rfind('.');
    std::string extension = dot == std::string::npos || dot + 1 == name.size() ? "pdf" : name.substr(dot + 1);
    auto chosen = LENDRA_TRY(platform.choose_save_path(name, "Quillby-Lendra", extension));
    if (!chosen)
        return fail("Enregistrement annulé.");
    return write_replacing(*chosen, bytes);
}

namespace {

// The page size a print asks for, in millimetres: none for the printer's defaults; else a sheet
// no larger than A3 and no smaller than the narrowest label roll.
Result<std::optional<PaperSize>> read_paper(const Args& args)
{
    auto width = LENDRA_TRY(args.optional_number("paper_width_mm"));
    auto height = LENDRA_TRY(args.optional_number("paper_height_mm"));
    if (!width && !height)
        return std::optional<PaperSize>();
    auto within = [](std::optional<double> mm) { return mm && *mm >= 10 && *mm <= 420; };
    if (!within(width) || !within(height))
        return fail("Format de page invalide.");
    return std::optional<PaperSize>(PaperSize{*width, *height});
}

} // namespace

void add_document_commands(CommandTable& table, const Platform& platform)
{
    const Platform* p = &platform;

    // On a worker: the save dialog waits for the user.
    table.add("save_label_pdf", Runs::worker, [p](const Args& args) -> Reply {
        auto name = LENDRA_TRY(args.string("name"));
        auto bytes = LENDRA_TRY(args.bytes("bytes"));
        if (auto refused = pdf_refusal(name, bytes, max_pdf_bytes, "PDF invalide."))
            return fail(*refused);
        LENDRA_TRY(save_file(*p, name, bytes));
        return null_reply();
    });

    table.add("save_labels_pdf", Runs::worker, [p](const Args& args) -> Reply {
        auto name = LENDRA_TRY(args.string("name"));
        auto bytes = LENDRA_TRY(args.bytes("bytes"));
        if (auto refused = pdf_refusal(name, bytes, max_labels_pdf_bytes, "PDF invalide."))
            return fail(*refused);
        LENDRA_TRY(save_file(*p, name, bytes));
        return null_reply();
    });

    // Tables the pages export (the rows an import refused, for example): UTF-8 text under a
    // plain ".csv" name.
    table.add("save_csv", Runs::worker, [p](const Args& args) -> Reply {
        auto name = LENDRA_TRY(args.string("name"));
        auto bytes = LENDRA_TRY(args.bytes("bytes"));
        std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (!name.ends_with(".csv") || name.size() > 200 || name.find_first_of("/\\") != std::string::npos ||
            bytes.size() > max_csv_bytes || !valid_utf8(text))
            return fail("Fichier CSV invalide.");
        LENDRA_TRY(save_file(*p, name, bytes));
        return null_reply();
    });

    // On a worker: the print dialog waits for the user, and the engine for the printer.
    table.add("print_page", Runs::worker, [p](const Args& args) -> Reply {
        auto paper = LENDRA_TRY(read_paper(args));
        if (!LENDRA_TRY(p->print_page(paper)))
            return fail("Impression annulée.");
        return null_reply();
    });
}

} // namespace lendra::commands
