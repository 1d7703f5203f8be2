/*
 * Builds the command that opens a mail draft in the desktop's default mail handler, with no shell
 * in between. default_mail_handler asks xdg-mime for the handler's desktop-file id. find_entry
 * then finds that entry under the XDG data directories, exec_value takes the Exec key of its
 * [Desktop Entry] group, and exec_words splits it into words. hand_over_command puts the draft in
 * place of the first %u or %U. A program whose file name contains thunderbird, icedove or
 * betterbird gets `-compose` with compose_fields; any other program gets mailto_link.
 */
#include "mail_handler.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

// Passed to posix_spawnp so the child gets this process's environment unchanged.
extern char** environ;

namespace {

// Bounds for what other programs and files give us: a handler name, a desktop entry.
constexpr std::size_t max_query_bytes = 4096;
constexpr std::streamsize max_entry_bytes = 256 * 1024;
// One deadline covers both reading the query's output and waiting for its exit.
constexpr int query_wait_ms = 5000;

bool unreserved(unsigned char c)
{
    // Plain ASCII ranges rather than isalnum, so the locale never widens the set.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string join(const std::vector<std::string>& parts, char separator)
{
    std::string out;
    for (const auto& part : parts) {
        // A separator goes only after a non-empty start: {"", "a"} gives "a", while {"a", "", "b"}
        // gives "a,,b".
        if (!out.empty())
            out += separator;
        out += part;
    }
    return out;
}

// A file URL of the path: each segment percent-encoded, so no quote or comma is left in it.
std::string file_url(const std::string& path)
{
    std::string url = "file://";
    std::size_t start = 0;
    while (start < path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        url += percent_encode(std::string_view(path).substr(start, end - start));
        if (end < path.size())
            url += '/';
        start = end + 1;
    }
    return url;
}

std::string trim(std::string text)
{
    auto first = text.find_first_not_of(" \t\r\n");
    // Text that is all blanks trims to the empty string.
    if (first == std::string::npos)
        return {};
    auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// What `xdg-mime query default x-scheme-handler/mailto` prints, read for a bounded time and size; its
// arguments are fixed, so nothing of the draft reaches that script.
std::string query_default_handler()
{
    int fds[2];
    // Both ends are close-on-exec; the child keeps only the write end, duplicated onto its
    // standard output.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input and standard error are /dev/null, so the script neither waits on the terminal
    // nor writes to it.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"xdg-mime", "query", "default", "x-scheme-handler/mailto", nullptr};
    pid_t child = 0;
    // posix_spawnp searches PATH and returns an error number rather than setting errno.
    int failed = ::posix_spawnp(&child, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    // The parent's write end is closed right after spawning, so reading sees end of file once the
    // child closes its output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (failed != 0) {
        ::close(fds[0]);
        return {};
    }
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(query_wait_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd watch{fds[0], POLLIN, 0};
        // A signal retries the wait with the time left; a timeout (0) or an error ends reading.
        int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[512];
        ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(got));
        // Output past the limit stops reading, and the check before returning then discards it.
        if (out.size() > max_query_bytes)
            break;
    }
    ::close(fds[0]);
    // Its output ends a moment before the script itself; past the deadline it is stopped.
    int status = 0;
    pid_t done = 0;
    // The exit is checked every 10 ms until the same deadline.
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        ::usleep(10'000);
    // A child still running at the deadline is killed and reaped, and the answer is empty.
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return {};
    }
    // waitpid returning -1 also fails here, as does a non-zero exit.
    bool ok = done == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.size() <= max_query_bytes;
    return ok ? trim(out) : std::string();
}

std::vector<std::string> data_dirs()
{
    std::vector<std::string> dirs;
    const char* data_home = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // The user's data directory comes first, so find_entry, which returns the first match, prefers
    // the user's entries over system ones.
    if (data_home && *data_home)
        dirs.push_back(data_home);
    else if (home && *home)
        dirs.push_back(std::string(home) + "/.local/share");
    const char* data_dirs = std::getenv("XDG_DATA_DIRS");
    std::string all = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
    std::size_t start = 0;
    while (start <= all.size()) {
        auto end = all.find(':', start);
        if (end == std::string::npos)
            end = all.size();
        // Empty pieces are skipped: "a::b:" yields a and b.
        if (end > start)
            dirs.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return dirs;
}

bool regular_file(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A desktop-file id names applications/<id>, or a sub-folder for each of its dashes.
std::string find_entry(const std::string& id)
{
    // Only a bare file name ending in .desktop and not starting with a dot is looked up; the empty
    // answer of a failed query stops here.
    if (id.empty() || id.find('/') != std::string::npos || id.front() == '.' || !id.ends_with(".desktop"))
        return {};
    std::vector<std::string> names = {id};
    for (std::size_t i = 0; i < id.size(); ++i)
        if (id[i] == '-') {
            auto nested = id;
            nested[i] = '/';
            names.push_back(nested);
        }
    // Directories are tried in order, each with every name; the first regular file wins.
    for (const auto& dir : data_dirs())
        for (const auto& name : names)
            if (auto path = dir + "/applications/" + name; regular_file(path))
                return path;
    return {};
}

// The string-level escapes of a desktop entry value.
std::string unescape_value(std::string_view value)
{
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A lone backslash at the end is kept as it is.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        char next = value[++i];
        switch (next) {
        case 's':
            out += ' ';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case '\\':
            out += '\\';
            break;
        default:
            // Unknown escapes such as \" stay as written, for exec_words to read as quoting
            // escapes.
            out += '\\';
            out += next;
        }
    }
    return out;
}

std::optional<std::string> exec_value(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(max_entry_bytes) + 1, '\0');
    // One byte past the limit is read, so an entry larger than the limit is told from one exactly
    // that size.
    in.read(text.data(), max_entry_bytes + 1);
    if (in.gcount() > max_entry_bytes)
        return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    bool in_entry = false;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (line.starts_with('[')) {
            // A group header switches the state, so only keys of the [Desktop Entry] group are
            // read.
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        if (!in_entry || !line.starts_with("Exec"))
            continue;
        auto rest = line.substr(4);
        auto equals = rest.find_first_not_of(' ');
        // "Exec", optional spaces, then "="; a key such as ExecFoo= fails here because its first
        // non-space is not "=".
        if (equals == std::string_view::npos || rest[equals] != '=')
            continue;
        auto value = rest.substr(equals + 1);
        // With min, a value of only spaces becomes empty instead of the offset overflowing.
        value.remove_prefix(std::min(value.size(), value.find_first_not_of(' ')));
        return unescape_value(value);
    }
    return std::nullopt;
}

bool thunderbird_like(const std::string& program)
{
    // With no slash, rfind gives npos, and npos + 1 wraps to 0: the whole string.
    auto name = program.substr(program.rfind('/') + 1);
    for (const char* known : {"thunderbird", "icedove", "betterbird"})
        if (name.find(known) != std::string::npos)
            return true;
    return false;
}

bool field_code(const std::string& word)
{
    // "%f" is a field code; "%%" is not, being an escaped percent sign.
    return word.size() == 2 && word[0] == '%' && word[1] != '%';
}

std::string literal_percents(const std::string& word)
{
    std::string out;
    for (std::size_t i = 0; i < word.size(); ++i) {
        out += word[i];
        // "100%%" becomes "100%".
        if (word[i] == '%' && i + 1 < word.size() && word[i + 1] == '%')
            ++i;
    }
    return out;
}

} // namespace

std::string percent_encode(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (unreserved(byte)) {
            out += c;
        } else {
            out += '%';
            // A space, byte 0x20, becomes "%20".
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        }
    }
    return out;
}

std::string mailto_link(const MailDraft& draft)
{
    std::string link = "mailto:";
    for (std::size_t i = 0; i < draft.to.size(); ++i)
        link += (i ? "," : "") + percent_encode(draft.to[i]);
    std::vector<std::string> fields;
    for (const auto& copy : draft.copies)
        fields.push_back("cc=" + percent_encode(copy));
    if (!draft.subject.empty())
        fields.push_back("subject=" + percent_encode(draft.subject));
    if (!draft.body.empty())
        fields.push_back("body=" + percent_encode(draft.body));
    if (!draft.attachment.empty())
        fields.push_back("attach=" + percent_encode(draft.attachment));
    // to {"a@b"} with subject "Hi" gives "mailto:a%40b?subject=Hi".
    if (!fields.empty())
        link += "?" + join(fields, '&');
    return link;
}

std::string compose_fields(const MailDraft& draft)
{
    std::vector<std::string> fields;
    if (!draft.to.empty())
        fields.push_back("to=" + percent_encode(join(draft.to, ',')));
    if (!draft.copies.empty())
        fields.push_back("cc=" + percent_encode(join(draft.copies, ',')));
    if (!draft.subject.empty())
        fields.push_back("subject=" + percent_encode(draft.subject));
    if (!draft.body.empty())
        fields.push_back("body=" + percent_encode(draft.body));
    if (!draft.attachment.empty())
        fields.push_back("attachment=" + percent_encode(file_url(draft.attachment)));
    return join(fields, ',');
}

std::optional<std::vector<std::string>> exec_words(std::string_view exec)
{
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        char c = exec[i];
        // Runs of spaces and tabs separate words; a quoted "" still makes an empty word, since it
        // sets in_word.
        if (c == ' ' || c == '\t') {
            if (in_word)
                words.push_back(std::exchange(word, {}));
            in_word = false;
        } else if (c == '"') {
            in_word = true;
            bool closed = false;
            for (++i; i < exec.size(); ++i) {
                if (exec[i] == '"') {
                    closed = true;
                    break;
                }
                // Inside quotes a backslash escapes only the quote, backtick, dollar and
                // backslash; before anything else it stays.
                if (exec[i] == '\\' && i + 1 < exec.size() &&
                    std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos)
                    ++i;
                word += exec[i];
            }
            // An unclosed quote makes the whole value malformed.
            if (!closed)
                return std::nullopt;
        } else {
            in_word = true;
            word += c;
        }
    }
    if (in_word)
        words.push_back(word);
    // A blank Exec value gives none, so callers always get at least one word.
    if (words.empty())
        return std::nullopt;
    return words;
}

std::optional<std::vector<std::string>> default_mail_handler()
{
    // A failed query gives the empty string, which find_entry rejects.
    auto path = find_entry(query_default_handler());
    if (path.empty())
        return std::nullopt;
    auto exec = exec_value(path);
    if (!exec)
        return std::nullopt;
    return exec_words(*exec);
}

std::vector<std::string> hand_over_command(const std::vector<std::string>& exec, const MailDraft& draft)
{
    // exec must hold at least one word, as exec_words ensures.
    bool compose = thunderbird_like(exec.front());
    std::vector<std::string> message =
        compose ? std::vector<std::string>{"-compose", compose_fields(draft)} : std::vector{mailto_link(draft)};
    std::vector<std::string> command;
    bool placed = false;
    for (const auto& word : exec) {
        // Only the first %u or %U receives the message; later ones are dropped.
        if (word == "%u" || word == "%U") {
            if (!placed)
                command.insert(command.end(), message.begin(), message.end());
            placed = true;
        } else if (!field_code(word)) {
            command.push_back(literal_percents(word));
        }
    }
    // With no %u or %U in Exec, the message goes at the end of the command.
    if (!placed)
        command.insert(command.end(), message.begin(), message.end());
    return command;
}
