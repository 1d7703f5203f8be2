#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lendra::testing {

// What a piece of work cost, measured in a child process so that a failure of the budget (or a
// crash) cannot take the test program with it.
struct ChildCost
{
    bool finished = false; // the work ended and reported before the time allowed
    double growth_mb = 0;  // how far the peak resident memory rose above where it started
    double seconds = 0;    // wall-clock time, start of the work to its report
    std::string result;    // what the work reported
};

// Resident memory in kB from /proc/self/status: "VmHWM" (the peak) or "VmRSS".
inline long status_kb(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(key + ":"))
            return std::stol(line.substr(key.size() + 1));
    return -1;
}

// Runs `work` in a forked child. The child resets its peak memory (clear_refs), runs the work
// and reports its peak growth and the work's text; a child that has not reported after
// `allowed` is killed.
inline ChildCost cost_in_child(const std::function<std::string()>& work,
                               std::chrono::seconds allowed = std::chrono::seconds(60))
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    std::fflush(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::ofstream("/proc/self/clear_refs") << "5";
        long before = status_kb("VmHWM");
        std::string result = work();
        long peak = status_kb("VmHWM");
        std::string report = std::to_string(peak - before) + "\n" + result;
        ssize_t ignored = ::write(fds[1], report.data(), report.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildCost cost;
    std::string report;
    auto deadline = start + allowed;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd watch{fds[0], POLLIN, 0};
        if (::poll(&watch, 1, int(left.count())) <= 0)
            continue;
        char buffer[4096];
        ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got <= 0) {
            cost.finished = !report.empty();
            break;
        }
        report.append(buffer, std::size_t(got));
    }
    cost.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fds[0]);
    if (!cost.finished)
        ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (cost.finished) {
        auto line = report.find('\n');
        cost.growth_mb = std::stod(report.substr(0, line)) / 1024.0;
        cost.result = report.substr(line + 1);
    }
    return cost;
}

} // namespace lendra::testing
