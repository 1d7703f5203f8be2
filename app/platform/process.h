#pragma once

#include "result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <spawn.h>

namespace lendra {

// Start attributes that give a helper program the default signal settings, whatever this
// program blocks or ignores (a helper started with SIGPIPE ignored, say, behaves differently).
class DefaultSignals
{
  public:
    DefaultSignals();
    ~DefaultSignals() { posix_spawnattr_destroy(&attributes_); }
    DefaultSignals(const DefaultSignals&) = delete;
    DefaultSignals& operator=(const DefaultSignals&) = delete;

    const posix_spawnattr_t* get() const { return &attributes_; }

  private:
    posix_spawnattr_t attributes_;
};

// The environment helper programs start with: the program's own, as it was when
// `keep_environment_for_helpers` was last called (if ever), so that a value the program changes
// for its window alone does not reach them.
char** helper_environment();
// Takes a copy of the environment for helpers. Only while no other thread runs: the environment
// is not safe to read while it changes.
void keep_environment_for_helpers();
// Helpers get the program's own environment again. Same condition.
void forget_environment_for_helpers();

// What a helper program left on its two output streams.
struct ProcessOutput
{
    // Set when the program could not be started at all: the system's text.
    std::optional<std::string> start_error;
    std::string out;
    std::string err;
};

// Starts `program` (no shell, no search path) with `arguments`, its three standard streams on
// pipes; writes `input` and closes the program's input; collects both output streams until the
// program ends. There is no time limit: a program may wait for its user. What follows the first
// `out_limit` bytes of its output, or the first 64 KB of its messages, is read and dropped, so a
// runaway program cannot exhaust memory. A write or wait error is the failure, with its text.
Result<ProcessOutput> run_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                  const std::string& input, std::size_t out_limit);

} // namespace lendra
