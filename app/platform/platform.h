#pragma once

#include "process.h"
#include "store/result.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lendra {

// A page size in millimetres, portrait as the printer feeds it.
struct PaperSize
{
    double width_mm = 0;
    double height_mm = 0;
};

// The operating-system services the commands use. The desktop build implements it with Qt;
// tests and benchmarks give their own folders.
class Platform
{
  public:
    virtual ~Platform() = default;

    // The per-user application-data folder of this program (it may not exist yet).
    virtual Result<std::filesystem::path> data_dir() const = 0;
    // The per-user cache folder of this program (it may not exist yet).
    virtual Result<std::filesystem::path> cache_dir() const = 0;

    // Asks the user where to save a file, proposing `name` and offering one file type named
    // `filter_name` that accepts `extension` (without its dot). None when the user cancelled.
    // Blocks until the dialog is closed; the window stays responsive meanwhile.
    virtual Result<std::optional<std::filesystem::path>>
    choose_save_path(const std::string& name, const std::string& filter_name, const std::string& extension) const = 0;

    // Asks the user for an existing file to open, offering one file type named `filter_name` that
    // accepts `extension` (without its dot). None when the user cancelled. Blocks as
    // `choose_save_path` does.
    virtual Result<std::optional<std::filesystem::path>> choose_open_path(const std::string& filter_name,
                                                                          const std::string& extension) const = 0;

    // Asks the user for a printer in the system's print dialog and prints the window's page to it
    // with the page's print style. False when the user cancelled the dialog. Blocks until the
    // page is printed; the window stays responsive meanwhile, so not for the window's thread.
    // With a paper, the dialog offers that page size without margins, for pages laid out to the
    // millimetre (label sheets and rolls); without, the printer's own defaults.
    virtual Result<bool> print_page(std::optional<PaperSize> paper) const = 0;

    // Hands a link to the desktop's default application for it. Waits a short while for the
    // opener: one that ends in that time reports success or failure (its own text); one still
    // running is the application itself, in the foreground, so the link counts as handed over
    // and the application runs on by itself. Never waits for the application; not for the
    // window's thread all the same.
    virtual Result<void> open_url(const std::string& url) const = 0;

    // Puts `text` on the desktop's clipboard. On the window's thread.
    virtual Result<void> copy_text(const std::string& text) const = 0;

    // The running program's own executable file; the companion tool is looked for beside it.
    virtual Result<std::filesystem::path> executable_path() const = 0;
    // Runs a companion tool: `program` with `arguments`, `input` written to its standard input,
    // both output streams collected until it ends, or until `time_limit` (none: as long as it
    // runs) or the program's quitting stops it (see run_process).
    virtual Result<ProcessOutput> run_tool(const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments, const std::string& input,
                                           std::optional<std::chrono::milliseconds> time_limit) const = 0;
};

// The platform the program was built for, as the pages are told it.
constexpr const char* platform_name()
{
#if defined(__APPLE__)
    return "macos";
#elif defined(_WIN32)
    return "windows";
#else
    return "linux";
#endif
}

} // namespace lendra
