#include "share.h"

#include "protocol.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

const char* const no_mail_program = "Aucune application compatible avec le partage par e-mail.";

// How long the hand-over may take before the answer goes out anyway; the mail program itself may stay
// open for as long as the user writes.
constexpr auto hand_over_wait = std::chrono::seconds(4);

std::string find_on_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    if (!path)
        return {};
    std::string all = path;
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos)
            end = all.size();
        std::string dir = all.substr(start, end - start);
        if (!dir.empty()) {
            std::string candidate = dir + "/" + name;
            struct stat info;
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

// Strings of an array of strings; anything else is no address at all. xdg-email reads an argument that
// starts with "-" as an option and one that starts with "mailto:" as the whole message link, so such an
// "address" could change the message (attach another file); it is left out.
std::vector<std::string> addresses(const nlohmann::json& request, const char* key)
{
    std::vector<std::string> out;
    auto it = request.find(key);
    if (it == request.end() || !it->is_array())
        return out;
    for (auto& value : *it)
        if (!value.is_string())
            return {};
    for (auto& value : *it) {
        auto address = value.get<std::string>();
        if (address.empty() || address.front() == '-' || address.rfind("mailto:", 0) == 0)
            continue;
        out.push_back(address);
    }
    return out;
}

} // namespace

nlohmann::json share(const nlohmann::json& request)
{
    auto path = string_value(request, "path");
    if (!path || path->empty())
        return {{"error", no_mail_program}};
    std::string program = find_on_path("xdg-email");
    if (program.empty())
        return {{"error", no_mail_program}};

    std::vector<std::string> args = {program, "--utf8"};
    auto copies = addresses(request, "cc");
    for (auto& cc : copies) {
        args.push_back("--cc");
        args.push_back(cc);
    }
    if (auto subject = string_value(request, "subject")) {
        args.push_back("--subject");
        args.push_back(*subject);
    }
    auto body = string_value(request, "body").value_or("");
    if (!body.empty()) {
        args.push_back("--body");
        args.push_back(body);
    }
    args.push_back("--attach");
    args.push_back(*path);
    // The program lists the copies among the recipients too, for a tool that knows no `cc`: here
    // they are in Cc already and stay out of To.
    for (auto& to : addresses(request, "recipients"))
        if (std::find(copies.begin(), copies.end(), to) == copies.end())
            args.push_back(to);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // No shell in between, standard streams on /dev/null (the application reads our output to its end, and
    // a mail program holding it would keep the application waiting), and a session of its own so the mail
    // program outlives this run.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t child = 0;
    int failed = ::posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0)
        return {{"error", no_mail_program}};

    // xdg-email ends at once when a desktop hands the message over, fails at once when no mail program is
    // known, and otherwise runs the mail program in the foreground until it is closed: that last case is
    // answered after the wait, and the mail program is left running (init reaps it once this run ends).
    auto deadline = std::chrono::steady_clock::now() + hand_over_wait;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                return {{"opened", true}};
            return {{"error", no_mail_program}};
        }
        if (done < 0 && errno != EINTR)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    return {{"opened", true}};
}
