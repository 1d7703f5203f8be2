#pragma once

#include "store/result.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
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
    // The program started with these attributes leads a new process group, so that it can be
    // stopped together with whatever it starts.
    void lead_new_group();

  private:
    posix_spawnattr_t attributes_;
};

// Why a helper program was stopped before it ended by itself.
enum class Stopped {
    time_limit, // it ran longer than it was allowed
    flooding,   // it wrote far more than an answer
    quitting,   // the program that started it is quitting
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
    // Set when it was stopped (killed with its process group) before it ended.
    std::optional<Stopped> stopped;
};

// The helper programs running now, so that all of them can be stopped when the program quits
// (a camera window left open would otherwise outlive it, and a worker waiting for it would hold
// the program's end). Each runs as the leader of a process group of its own.
class RunningPrograms
{
  public:
    // Kills every running program's process group, and every one started from now on.
    void stop_all();
    bool stopping() const;

    // For run_process: records a started program; false when stopping (it is killed at once).
    bool add(pid_t group);
    // Reaps `pid` if it has ended (waitpid without waiting) and forgets it in the same step, so
    // that stop_all never signals a process id the system may have given to another program.
    // The waitpid result.
    pid_t reap(pid_t pid, int* status);

  private:
    mutable std::mutex mutex_;
    std::set<pid_t> groups_;
    bool stopping_ = false;
};

// Starts `program` (no shell, no search path) with `arguments`, its three standard streams on
// pipes, as the leader of a new process group; writes `input` and closes the program's input;
// collects both output streams until the program ends. Without `time_limit` a program may run
// as long as it likes (a camera window waits for its user); past it, the program and what it
// started in its group are killed and `stopped` says so. What follows the first `out_limit` bytes
// of its output, or the first 64 KB of its messages, is dropped; a program that writes many times
// that is stopped as flooding. With `running`, the program can be stopped from another thread.
// A write or wait error is the failure, with its text.
Result<ProcessOutput> run_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                  const std::string& input, std::size_t out_limit,
                                  std::optional<std::chrono::milliseconds> time_limit = std::nullopt,
                                  RunningPrograms* running = nullptr);

} // namespace lendra
