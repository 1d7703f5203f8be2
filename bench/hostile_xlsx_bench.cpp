// Time and peak memory growth of the student preview of each workbook given on the command line,
// each read in a child process of its own so that one case's memory does not hide the next's.
// Meant for the hostile workbooks of tests/fixtures/make_hostile_workbooks.py: each must be answered
// in under 5 s with under 300 MB of growth.
//   hostile_xlsx_bench [--limit SECONDS] FILE...
#include "people/students.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace lendra;

namespace {

// A field of /proc/self/status in kilobytes, such as VmRSS or VmHWM.
long status_kb(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0 && line[std::strlen(field)] == ':')
            return std::atol(line.c_str() + std::strlen(field) + 1);
    return -1;
}

// Starts the peak resident size again from the present one.
void reset_peak()
{
    int fd = ::open("/proc/self/clear_refs", O_WRONLY);
    if (fd >= 0) {
        static_cast<void>(::write(fd, "5", 1));
        ::close(fd);
    }
}

// Processor time of this process so far, in seconds: other work on a shared machine stretches the
// clock time but not this.
double processor_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs in the child: one line of result on `out`.
void measure(const char* path, int out)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    reset_peak();
    long before = status_kb("VmRSS");
    double processor_start = processor_seconds();
    auto start = std::chrono::steady_clock::now();
    auto preview = students::preview(bytes);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double processor = processor_seconds() - processor_start;
    long growth = status_kb("VmHWM") - before;
    std::string outcome = preview.ok() ? std::to_string(preview->students.size()) + " students, " +
                                             std::to_string(preview->ignored) + " ignored, " +
                                             std::to_string(preview->uncertain_years) + " uncertain"
                                       : preview.error();
    char line[512];
    int length = std::snprintf(line, sizeof line, "%zu bytes: %.2f s (processor %.2f s), +%.1f MB peak; %s",
                               bytes.size(), seconds, processor, static_cast<double>(growth) / 1024.0, outcome.c_str());
    static_cast<void>(::write(out, line, static_cast<std::size_t>(std::min<int>(length, sizeof line - 1))));
}

} // namespace

int main(int argc, char** argv)
{
    int limit = 60;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--limit") == 0) {
        limit = std::max(1, std::atoi(argv[2]));
        first = 3;
    }
    for (int i = first; i < argc; ++i) {
        int pipe_ends[2];
        if (::pipe(pipe_ends) != 0)
            return 1;
        pid_t child = ::fork();
        if (child == 0) {
            ::close(pipe_ends[0]);
            ::alarm(static_cast<unsigned>(limit));
            measure(argv[i], pipe_ends[1]);
            ::_exit(0);
        }
        ::close(pipe_ends[1]);
        std::string result;
        char buffer[512];
        for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
            result.append(buffer, static_cast<std::size_t>(got));
        ::close(pipe_ends[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
            result = "not answered within " + std::to_string(limit) + " s";
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            result = "child failed (status " + std::to_string(status) + ")";
        std::printf("%s: %s\n", argv[i], result.c_str());
        std::fflush(stdout);
    }
}
