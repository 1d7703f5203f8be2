/*
 * Starts a companion program with posix_spawn, writes its input and collects its two output
 * streams through non-blocking pipes in a single poll loop, and kills it on a time limit, a flood
 * of output or the program quitting. The child leads its own process group, so a SIGKILL sent to
 * the negated pid also reaches whatever it started. RunningPrograms is the registry shared by
 * run_process callers and the quitting path: stop_all sets a flag and kills every registered
 * group, and add refuses new groups once that flag is set. Children get the environment snapshot
 * taken by keep_environment_for_helpers, or the live environ when none is kept.
 */
#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace lendra {

namespace {
// kept_variables owns the strings and kept_environment points into them, ending with a null entry;
// changing one without rebuilding the other leaves dangling pointers.
std::vector<std::string> kept_variables;
std::vector<char*> kept_environment;
} // namespace

char** helper_environment()
{
    // A kept environment always holds at least its null entry, so empty means no snapshot has been
    // taken or it was forgotten.
    return kept_environment.empty() ? environ : kept_environment.data();
}

void keep_environment_for_helpers()
{
    kept_variables.clear();
    for (char** entry = environ; *entry; ++entry)
        kept_variables.emplace_back(*entry);
    kept_environment.clear();
    // The pointers are taken only after every string is stored, since growing kept_variables can
    // move the strings' characters.
    for (auto& variable : kept_variables)
        kept_environment.push_back(variable.data());
    kept_environment.push_back(nullptr);
}

void forget_environment_for_helpers()
{
    kept_environment.clear();
    kept_variables.clear();
}

DefaultSignals::DefaultSignals()
{
    // The child starts with no blocked signals and every signal at its default action, whatever
    // this process blocks or ignores, such as the SIGPIPE that HoldSigpipe holds back.
    posix_spawnattr_init(&attributes_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

void DefaultSignals::lead_new_group()
{
    // The existing flags are read first so the mask and default flags set in the constructor stay
    // on. Group 0 makes the child's group id equal to its pid, which kill(-pid) and groups_ rely
    // on.
    short flags = 0;
    posix_spawnattr_getflags(&attributes_, &flags);
    posix_spawnattr_setpgroup(&attributes_, 0);
    posix_spawnattr_setflags(&attributes_, short(flags | POSIX_SPAWN_SETPGROUP));
}

void RunningPrograms::stop_all()
{
    std::lock_guard lock(mutex_);
    // The flag is set under the same lock as add, so a program spawned during the quit is either
    // killed here or refused by add.
    stopping_ = true;
    for (pid_t group : groups_)
        ::kill(-group, SIGKILL);
}

bool RunningPrograms::stopping() const
{
    std::lock_guard lock(mutex_);
    return stopping_;
}

bool RunningPrograms::add(pid_t group)
{
    std::lock_guard lock(mutex_);
    if (stopping_)
        return false;
    groups_.insert(group);
    return true;
}

pid_t RunningPrograms::reap(pid_t pid, int* status)
{
    // The reap and the erase happen under the lock, so stop_all never signals a group whose leader
    // was already reaped and whose id may be reused. A failure other than EINTR also erases the
    // group. errno is restored so the caller reads the error from waitpid.
    std::lock_guard lock(mutex_);
    pid_t got = ::waitpid(pid, status, WNOHANG);
    int error = errno;
    if (got == pid || (got == -1 && error != EINTR))
        groups_.erase(pid);
    errno = error;
    return got;
}
namespace {

constexpr std::size_t err_limit = 64 * 1024;
// Messages beyond this are not a program reporting a problem but one stuck writing.
constexpr std::size_t err_flood_limit = 16 * 1024 * 1024;
// Once the program has ended, how long what it started may keep its output streams open before
// they are let go: a mail program it handed a message to must not hold up the answer.
constexpr int drain_after_end_ms = 500;

// Owns one descriptor and closes it on reset or destruction. A value of -1 means closed.
class Fd
{
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

bool make_pipe(Fd& read_end, Fd& write_end)
{
    int fds[2];
    // Close-on-exec keeps other spawned children from inheriting these ends. The dup2 actions give
    // the child its 0, 1 and 2 without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

void set_nonblocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what is waiting; keeps at most `limit` bytes in `kept` and counts all of it in `seen`.
// False at the end of the stream or on an error (the stream is then closed). Reads at most a few
// megabytes per call, so that a program writing without end still lets the caller look at the time.
bool drain(Fd& fd, std::string& kept, std::size_t limit, std::size_t& seen)
{
    char buffer[65536];
    // At most 64 reads of 64 KiB, so about 4 MiB per call.
    for (int reads = 0; reads < 64; ++reads) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got > 0) {
            seen += std::size_t(got);
            // For example, with a limit of 100, 90 bytes kept and 30 bytes read, 10 bytes are
            // appended and seen grows by 30.
            if (kept.size() < limit)
                kept.append(buffer, std::min(std::size_t(got), limit - kept.size()));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        // Reached on end of stream (a read of 0) or on any error other than EINTR or EAGAIN.
        fd.reset();
        return false;
    }
    return true;
}

// Writing into a pipe whose reader is gone raises SIGPIPE, which would end the whole program:
// it is held back on this thread while the input is written, and dropped if it came.
class HoldSigpipe
{
  public:
    HoldSigpipe()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~HoldSigpipe()
    {
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE is consumed only if it was not already blocked before, so one that belongs to
        // the caller stays pending. The zero timeout takes it without waiting.
        if (sigismember(&pending, SIGPIPE) && !sigismember(&old_, SIGPIPE)) {
            timespec none{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &none) == -1 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

  private:
    sigset_t pipe_;
    sigset_t old_;
};

} // namespace

Result<ProcessOutput> run_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                  const std::string& input, std::size_t out_limit,
                                  std::optional<std::chrono::milliseconds> time_limit, RunningPrograms* running)
{
    ProcessOutput output;
    Fd in_read, in_write, out_read, out_write, err_read, err_write;
    // If a later pipe fails, the ends already made are closed by their Fd destructors.
    if (!make_pipe(in_read, in_write) || !make_pipe(out_read, out_write) || !make_pipe(err_read, err_write))
        return errno_error(errno);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
    DefaultSignals attributes;
    attributes.lead_new_group();

    std::string path = program.string();
    std::vector<std::string> words{path};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, path.c_str(), &actions, attributes.get(), argv.data(), helper_environment());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copies of the child's ends must close, or out_read and err_read would never
    // reach end of stream while this process still holds a write end.
    in_read.reset();
    out_write.reset();
    err_write.reset();
    if (spawned != 0) {
        // posix_spawn returns its error number rather than setting errno. A failed start is
        // reported in the output, not as a failure.
        output.start_error = std::strerror(spawned);
        return output;
    }
    auto started = std::chrono::steady_clock::now();
    // Without a registry, a local one keeps the loop the same; only the time limit or a flood can
    // stop the program then.
    RunningPrograms alone;
    RunningPrograms& registry = running ? *running : alone;
    // Quitting has already begun: the program is killed at once, and the loop still reaps it.
    if (!registry.add(pid)) {
        ::kill(-pid, SIGKILL);
        output.stopped = Stopped::quitting;
    }
    set_nonblocking(in_write.get());
    set_nonblocking(out_read.get());
    set_nonblocking(err_read.get());

    HoldSigpipe hold;
    std::optional<std::string> write_error;
    std::optional<std::string> wait_error;
    std::size_t written = 0;
    // Empty input closes stdin at once, so the program sees end of input.
    if (input.empty())
        in_write.reset();
    bool ended = false;
    int waited_after_end_ms = 0;
    std::size_t out_seen = 0, err_seen = 0;
    // The loop runs until the child is reaped and both streams are closed, or until the grace
    // period after its end runs out.
    while (out_read.open() || err_read.open() || !ended) {
        pollfd watch[3];
        nfds_t count = 0;
        if (in_write.open())
            watch[count++] = {in_write.get(), POLLOUT, 0};
        if (out_read.open())
            watch[count++] = {out_read.get(), POLLIN, 0};
        if (err_read.open())
            watch[count++] = {err_read.get(), POLLIN, 0};
        // The poll step is 50 ms after the end, 200 ms while descriptors are watched, and 10 ms
        // when only waiting for the exit.
        int step_ms = ended ? 50 : count > 0 ? 200 : 10;
        if (count > 0)
            ::poll(watch, count, step_ms);
        else
            ::usleep(step_ms * 1000);

        // Writes as much as the pipe takes. Closing after the last byte gives the child end of
        // input. A reader that has gone makes write fail with EPIPE, which becomes write_error.
        while (in_write.open()) {
            ssize_t put = ::write(in_write.get(), input.data() + written, input.size() - written);
            if (put > 0) {
                written += std::size_t(put);
                if (written == input.size())
                    in_write.reset();
                continue;
            }
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                write_error = std::strerror(errno);
                in_write.reset();
            }
            break;
        }
        if (out_read.open())
            drain(out_read, output.out, out_limit, out_seen);
        if (err_read.open())
            drain(err_read, output.err, err_limit, err_seen);

        if (!ended) {
            if (!output.stopped) {
                std::optional<Stopped> stop;
                if (registry.stopping())
                    stop = Stopped::quitting;
                else if (time_limit && std::chrono::steady_clock::now() - started >= *time_limit)
                    stop = Stopped::time_limit;
                else if (out_seen > out_limit || err_seen > err_flood_limit)
                    stop = Stopped::flooding;
                if (stop) {
                    // The whole group: what the program started goes with it.
                    ::kill(-pid, SIGKILL);
                    output.stopped = stop;
                    // Closing the streams drops any further output. The loop goes on only to reap
                    // the killed child.
                    in_write.reset();
                    out_read.reset();
                    err_read.reset();
                }
            }
            int status = 0;
            // WNOHANG keeps the loop polling while the child runs.
            pid_t got = registry.reap(pid, &status);
            if (got == pid) {
                ended = true;
            } else if (got == -1 && errno != EINTR) {
                wait_error = std::strerror(errno);
                ended = true;
            }
        } else if ((waited_after_end_ms += step_ms) >= drain_after_end_ms) {
            break;
        }
    }
    // An input the program never read is dropped with the pipe; a stopped program's is no error.
    if (output.stopped)
        return output;
    if (write_error)
        return fail(*write_error);
    if (wait_error)
        return fail(*wait_error);
    return output;
}

} // namespace lendra
