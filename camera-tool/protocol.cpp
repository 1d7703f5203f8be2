#include "protocol.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

// The application sends photos of at most 3 000 000 bytes of data URL and short mail requests; a larger
// request is refused unread rather than held in memory.
constexpr size_t max_request_bytes = 8 * 1024 * 1024;

bool write_all(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

nlohmann::json input()
{
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (text.size() + static_cast<size_t>(n) > max_request_bytes)
            return nlohmann::json::object();
        text.append(buffer, static_cast<size_t>(n));
    }
    auto request = nlohmann::json::parse(text, nullptr, false);
    if (request.is_discarded() || !request.is_object())
        return nlohmann::json::object();
    return request;
}

void finish(const nlohmann::json& answer)
{
    // Recognised text may hold bytes that are not UTF-8; they become U+FFFD rather than losing the answer.
    std::string text = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    write_all(STDOUT_FILENO, text);
    // _exit: other threads (camera, recognition) may still be running; the first answer ends everything.
    ::_exit(0);
}

void finish_error(const std::string& message)
{
    finish({{"error", message}});
}

std::optional<std::string> string_value(const nlohmann::json& request, const char* key)
{
    auto it = request.find(key);
    if (it == request.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}
