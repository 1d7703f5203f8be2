#pragma once

#include "platform.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lendra::testing {

// Platform services pointed at a test's own folders, with a save dialog that answers what the
// test set and remembers what it was asked.
class TestPlatform final : public Platform
{
  public:
    struct SaveRequest
    {
        std::string name;
        std::string filter_name;
        std::string extension;
    };

    explicit TestPlatform(std::filesystem::path data) : data_(std::move(data)) {}
    // A platform whose data folder cannot be resolved, with the shell's message.
    static TestPlatform failing(std::string message)
    {
        TestPlatform platform({});
        platform.failure_ = std::move(message);
        return platform;
    }

    Result<std::filesystem::path> data_dir() const override
    {
        if (failure_)
            return fail(*failure_);
        return data_;
    }
    // The cache folder sits beside the data folder.
    Result<std::filesystem::path> cache_dir() const override
    {
        if (failure_)
            return fail(*failure_);
        return data_.parent_path() / "cache";
    }

    // The save dialog picks `path`; none means the user cancels it (the default).
    void answer_save(std::optional<std::filesystem::path> path) { save_answer_ = std::move(path); }
    // What the last save dialog was opened with; none when no dialog was opened.
    const std::optional<SaveRequest>& last_save_request() const { return save_request_; }

    Result<std::optional<std::filesystem::path>> choose_save_path(const std::string& name,
                                                                  const std::string& filter_name,
                                                                  const std::string& extension) const override
    {
        save_request_ = SaveRequest{name, filter_name, extension};
        return save_answer_;
    }

    // The open dialog picks `path`; none means the user cancels it (the default).
    void answer_open_file(std::optional<std::filesystem::path> path) { open_file_answer_ = std::move(path); }
    Result<std::optional<std::filesystem::path>> choose_open_path(const std::string&,
                                                                  const std::string& extension) const override
    {
        open_file_extension_ = extension;
        return open_file_answer_;
    }
    // The extension the last open dialog was filtered on.
    const std::string& last_open_extension() const { return open_file_extension_; }

    // The print dialog and the print end with `outcome`: true printed, false cancelled by the
    // user (the default), or a failure.
    void answer_print(Result<bool> outcome) { print_answer_ = std::move(outcome); }
    // How many times the print dialog was opened.
    int prints() const { return prints_; }
    // The paper the last print asked for.
    std::optional<PaperSize> last_paper() const { return last_paper_; }
    Result<bool> print_page(std::optional<PaperSize> paper) const override
    {
        ++prints_;
        last_paper_ = paper;
        return print_answer_;
    }

    // The opener fails with `message`, or succeeds (the default).
    void answer_open(std::optional<std::string> failure) { open_failure_ = std::move(failure); }
    // Every link handed to the opener, in order.
    const std::vector<std::string>& opened() const { return opened_; }

    Result<void> open_url(const std::string& url) const override
    {
        opened_.push_back(url);
        if (open_failure_)
            return fail(*open_failure_);
        return {};
    }

    // Every text put on the clipboard, in order.
    const std::vector<std::string>& copied() const { return copied_; }
    Result<void> copy_text(const std::string& text) const override
    {
        copied_.push_back(text);
        return {};
    }

    // Where the program says it runs from; the companion tool is looked for beside it. A message
    // instead makes the lookup fail with it.
    void answer_executable(std::filesystem::path path) { executable_ = std::move(path); }
    void fail_executable(std::string message) { executable_failure_ = std::move(message); }
    Result<std::filesystem::path> executable_path() const override
    {
        if (executable_failure_)
            return fail(*executable_failure_);
        return executable_;
    }

    struct ToolRun
    {
        std::filesystem::path program;
        std::vector<std::string> arguments;
        std::string input;
        std::optional<std::chrono::milliseconds> time_limit;
    };
    // Every tool run, in order.
    std::vector<ToolRun> tool_runs() const
    {
        std::lock_guard lock(*mutex_);
        return tool_runs_;
    }

    // Time limits are applied divided by `divisor`, so that a test sees a limit reached in
    // a fraction of the time; what the command asked for stays in `tool_runs`.
    void shorten_time_limits(int divisor) { time_divisor_ = divisor; }
    // Stops the tools running and any started later, as the program does when it quits.
    void stop_tools() const { running_->stop_all(); }

    // Runs the tool for real, so a test's own script can stand in for it.
    Result<ProcessOutput> run_tool(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                   const std::string& input,
                                   std::optional<std::chrono::milliseconds> time_limit) const override
    {
        {
            std::lock_guard lock(*mutex_);
            tool_runs_.push_back({program, arguments, input, time_limit});
        }
        if (time_limit)
            time_limit = *time_limit / time_divisor_;
        return run_process(program, arguments, input, 64 * 1024 * 1024, time_limit, running_.get());
    }

  private:
    std::optional<std::filesystem::path> open_file_answer_;
    mutable std::string open_file_extension_;
    std::filesystem::path data_;
    std::filesystem::path executable_ = data_.parent_path() / "bin" / "quillby-lendra";
    std::optional<std::string> executable_failure_;
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<RunningPrograms> running_ = std::make_shared<RunningPrograms>();
    int time_divisor_ = 1;
    mutable std::vector<ToolRun> tool_runs_;
    std::optional<std::string> open_failure_;
    mutable std::vector<std::string> opened_;
    mutable std::vector<std::string> copied_;
    std::optional<std::string> failure_;
    std::optional<std::filesystem::path> save_answer_;
    mutable std::optional<SaveRequest> save_request_;
    Result<bool> print_answer_ = false;
    mutable int prints_ = 0;
    mutable std::optional<PaperSize> last_paper_;
};

} // namespace lendra::testing
