#include "share.h"

#include "people/address.h"
#include "mail_handler.h"
#include "protocol.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <spawn.h>
#include <string>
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

// Strings of an array of strings; anything else is no address at all.
std::vector<std::string> strings(const nlohmann::json& request, const char* key)
{
    std::vector<std::string> out;
    auto it = request.find(key);
    if (it == request.end() || !it->is_array())
        return out;
    for (auto& value : *it)
        if (!value.is_string())
            return {};
    for (auto& value : *it)
        if (auto text = value.get<std::string>(); !text.empty())
            out.push_back(text);
    return out;
}

// The program lists the copies after the main recipient among `recipients`, for a hand-over with one
// recipient field; here they go to Cc. Each copy takes away one occurrence, the last one, so a main
// recipient who is also copied stays in To.
std::vector<std::string> main_recipients(std::vector<std::string> recipients, const std::vector<std::string>& copies)
{
    for (const auto& copy : copies) {
        auto found = std::find(recipients.rbegin(), recipients.rend(), copy);
        if (found != recipients.rend())
            recipients.erase(std::next(found).base());
    }
    return recipients;
}

int spawn_detached(const std::vector<std::string>& args, pid_t* child)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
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
    int failed = ::posix_spawnp(child, args.front().c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return failed;
}

} // namespace

nlohmann::json share(const nlohmann::json& request)
{
    auto path = string_value(request, "path");
    if (!path || path->empty() || path->front() != '/')
        return {{"error", no_mail_program}};

    MailDraft draft;
    draft.copies = strings(request, "cc");
    draft.to = main_recipients(strings(request, "recipients"), draft.copies);
    for (const auto* list : {&draft.to, &draft.copies})
        for (const auto& address : *list)
            if (!lendra::mail::valid_address(address))
                return {{"error", "L’adresse e-mail « " + address + " » n’est pas valide."}};
    draft.subject = string_value(request, "subject").value_or("");
    draft.body = string_value(request, "body").value_or("");
    draft.attachment = *path;

    auto handler = default_mail_handler();
    if (!handler)
        return {{"error", no_mail_program}};
    auto args = hand_over_command(*handler, draft);
    pid_t child = 0;
    if (args.empty() || spawn_detached(args, &child) != 0)
        return {{"error", no_mail_program}};

    // A handler that passes the message on ends at once; one that is the mail program itself runs until
    // it is closed: that case is answered after the wait, and the mail program is left running (init
    // reaps it once this run ends).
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
