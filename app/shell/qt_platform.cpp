#include "qt_platform.h"

#include "identity.h"
#include "printing.h"
#include "process.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace lendra {

QtPlatform::QtPlatform() : data_home_(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)) {}

Result<std::filesystem::path> QtPlatform::data_dir() const
{
    const QString& base = data_home_;
    if (base.isEmpty())
        return fail("Dossier de données de l’utilisateur introuvable.");
    return std::filesystem::path(base.toStdString()) / application_id;
}

Result<std::filesystem::path> QtPlatform::cache_dir() const
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (base.isEmpty())
        return fail("Dossier de cache de l’utilisateur introuvable.");
    return std::filesystem::path(base.toStdString()) / application_id;
}

namespace {

// Qt's own file dialog rather than the desktop's: it needs no portal service, so it opens on any
// X display, and it behaves the same on every desktop. Opened in the documents folder, offering
// one file type; `prepare` sets what differs between saving and opening.
Result<std::optional<std::filesystem::path>> ask_for_file(QWidget* window, const char* title,
                                                          const std::string& filter_name, const std::string& extension,
                                                          const std::function<void(QFileDialog&)>& prepare)
{
    if (!qApp)
        return fail("Fenêtre de l’application introuvable.");
    auto ask = [&]() -> std::optional<std::filesystem::path> {
        QFileDialog dialog(window, title);
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setNameFilter(
            QString("%1 (*.%2)").arg(QString::fromStdString(filter_name), QString::fromStdString(extension)));
        QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        dialog.setDirectory(QDir(documents).exists() ? documents : QDir::homePath());
        prepare(dialog);
        dialog.setWindowModality(Qt::WindowModal);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return std::nullopt;
        return std::filesystem::path(dialog.selectedFiles().constFirst().toStdString());
    };
    // Widgets live on the window's thread. The dialog's own event loop keeps serving the page
    // and the commands that answer at once while the worker that asked waits here.
    if (QThread::currentThread() == qApp->thread())
        return ask();
    std::optional<std::filesystem::path> chosen;
    QMetaObject::invokeMethod(
        qApp, [&] { chosen = ask(); }, Qt::BlockingQueuedConnection);
    return chosen;
}

} // namespace

Result<std::optional<std::filesystem::path>> QtPlatform::choose_save_path(const std::string& name,
                                                                          const std::string& filter_name,
                                                                          const std::string& extension) const
{
    return ask_for_file(window_.data(), "Enregistrer", filter_name, extension, [&](QFileDialog& dialog) {
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setDefaultSuffix(QString::fromStdString(extension));
        dialog.selectFile(QString::fromStdString(name));
    });
}

Result<std::optional<std::filesystem::path>> QtPlatform::choose_open_path(const std::string& filter_name,
                                                                          const std::string& extension) const
{
    return ask_for_file(window_.data(), "Ouvrir", filter_name, extension, [](QFileDialog& dialog) {
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
    });
}

Result<bool> QtPlatform::print_page(std::optional<PaperSize> paper) const
{
    return print_view(view_, window_, paper);
}

namespace {

// How long the opener may take to hand a link over. A desktop's own opener (gio, kde-open,
// exo-open) passes the link on and ends within a fraction of a second, and one that finds no
// handler fails as fast; an opener still running after this is the mail program itself, run in
// the foreground by a bare xdg-open, and it ends only when the user closes it.
constexpr int open_grace_ms = 3000;
// What is kept of the opener's messages; the rest is read and dropped.
constexpr std::size_t opener_text_limit = 4096;

// Reads what is waiting on `fd` without blocking, keeping the start of it in `kept`; false once
// every writer has closed the stream.
bool read_available(int fd, std::string* kept)
{
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            if (kept && kept->size() < opener_text_limit)
                kept->append(buffer, std::min(std::size_t(got), opener_text_limit - kept->size()));
            continue;
        }
        if (got == 0)
            return false;
        if (errno != EINTR)
            return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// Whether `pid` has ended; its wait status in `status`. A child that cannot be waited for any
// more counts as ended.
bool ended(pid_t pid, int* status)
{
    for (;;) {
        pid_t got = ::waitpid(pid, status, WNOHANG);
        if (got == pid)
            return true;
        if (got == -1 && errno == EINTR)
            continue;
        if (got == -1) {
            *status = 0;
            return true;
        }
        return false;
    }
}

// Follows an opener that outlived the grace period until it and everything holding its message
// stream have ended: the stream is drained so that no writer ever blocks or dies on it, and the
// opener is waited for so that it leaves no zombie behind.
void follow_in_background(pid_t pid, int fd, bool reaped)
{
    std::thread([pid, fd, reaped] {
        bool done = reaped;
        bool open = fd >= 0;
        int status = 0;
        while (open) {
            pollfd watch{fd, POLLIN, 0};
            ::poll(&watch, 1, done ? -1 : 1000);
            open = read_available(fd, nullptr);
            if (!done)
                done = ended(pid, &status);
        }
        if (fd >= 0)
            ::close(fd);
        while (!done && ::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
    }).detach();
}

} // namespace

Result<void> QtPlatform::copy_text(const std::string& text) const
{
    auto* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return fail("Le presse-papiers n’est pas disponible.");
    clipboard->setText(QString::fromUtf8(text.data(), qsizetype(text.size())));
    return {};
}

Result<void> QtPlatform::open_url(const std::string& url) const
{
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return fail(std::string("xdg-open : ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    DefaultSignals attributes;

    // No shell: the link is the opener's one argument, whatever it holds.
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, attributes.get(), argv, helper_environment());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    int fd = pipe_fds[0];
    if (spawned != 0) {
        ::close(fd);
        return fail("xdg-open : " + std::string(std::strerror(spawned)));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    std::string said;
    bool open = true;
    int status = 0;
    bool reaped = false;
    QElapsedTimer clock;
    clock.start();
    while (!reaped && clock.elapsed() < open_grace_ms) {
        if (open) {
            pollfd watch{fd, POLLIN, 0};
            ::poll(&watch, 1, 50);
            open = read_available(fd, &said);
        } else {
            ::usleep(50'000);
        }
        reaped = ended(pid, &status);
    }
    if (open)
        open = read_available(fd, &said);
    // Still running (the mail program in the foreground), or something it started still holds
    // its message stream: the link was handed over; the rest is followed off this thread.
    if (!reaped || open)
        follow_in_background(pid, open ? fd : -1, reaped);
    if (!open)
        ::close(fd);
    if (!reaped)
        return {};
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    QString text = QString::fromUtf8(said.data(), qsizetype(said.size())).trimmed();
    if (text.isEmpty())
        text = WIFEXITED(status) ? QString("xdg-open a échoué (code %1).").arg(WEXITSTATUS(status))
                                 : QString("xdg-open s’est arrêté (signal %1).").arg(WTERMSIG(status));
    return fail(text.toStdString());
}

Result<std::filesystem::path> QtPlatform::executable_path() const
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return errno_error(error);
    return path;
}

// A camera photo answer is a JPEG of at most 1800 pixels a side; a recognition answer a few
// hundred lines. Anything far beyond is not an answer, and is not kept.
constexpr std::size_t tool_answer_limit = 64 * 1024 * 1024;

Result<ProcessOutput> QtPlatform::run_tool(const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments, const std::string& input,
                                           std::optional<std::chrono::milliseconds> time_limit) const
{
    return run_process(program, arguments, input, tool_answer_limit, time_limit, &tools_);
}

} // namespace lendra
