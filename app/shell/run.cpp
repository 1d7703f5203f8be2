#include "run.h"

#include "asset_server.h"
#include "bridge.h"
#include "commands.h"
#include "identity.h"
#include "page.h"
#include "process.h"
#include "qt_platform.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLibraryInfo>
#include <QLocale>
#include <QMainWindow>
#include <QSocketNotifier>
#include <QTimer>
#include <QTranslator>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <cstdlib>
#include <deque>
#include <unistd.h>

namespace lendra {
namespace {

constexpr int start_failure_status = 101;
// How long quitting waits for the worker commands once the companion tools are stopped.
constexpr int quit_wait_ms = 1000;
bool starting = true;
QtMessageHandler default_handler = nullptr;

void report_start_failure(const QString& why)
{
    std::fprintf(stderr, "Impossible de démarrer %s: %s\n", product_name, why.toUtf8().constData());
    std::fflush(stderr);
}

// A fatal Qt message while the window is being built (no display, no platform plugin) ends the
// program with the start-up failure status instead of an abort.
void start_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtFatalMsg && starting) {
        report_start_failure(message);
        std::_Exit(start_failure_status);
    }
    default_handler(type, context, message);
}

// The end of a session (or a terminal's interrupt) asks the program to quit, so that it stops
// its companion tools as the window's closing does; the signal handler only writes a byte that
// the event loop reads.
int quit_request[2] = {-1, -1};

void request_quit(int)
{
    char byte = 1;
    ssize_t ignored = ::write(quit_request[1], &byte, 1);
    (void)ignored;
}

void quit_on_signals(QApplication& app)
{
    if (::pipe2(quit_request, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(quit_request[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, &QApplication::quit);
    struct sigaction action = {};
    action.sa_handler = request_quit;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

QString resource_text(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

void inject_bridge(QWebEnginePage& page)
{
    QWebEngineScript script;
    script.setName("lendra-bridge");
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(resource_text(":/qtwebchannel/qwebchannel.js") + "\n" +
                         resource_text(":/shell/bridge_script.js"));
    page.scripts().insert(script);
}

// Counts the renderer's failures. One is reloaded; a page whose renderer fails again and again
// (on every load) would reload for ever, so after a few failures in a short time the window
// stops and says so.
class RendererFailures
{
  public:
    static constexpr std::size_t limit = 3;
    static constexpr qint64 within_ms = 60'000;

    // Records one failure; true when the page may be loaded again.
    bool may_reload()
    {
        if (!clock_.isValid())
            clock_.start();
        qint64 now = clock_.elapsed();
        times_.push_back(now);
        while (now - times_.front() > within_ms)
            times_.pop_front();
        return times_.size() < limit;
    }

  private:
    QElapsedTimer clock_;
    std::deque<qint64> times_;
};

QUrl page_url(const char* path)
{
    return QUrl(QString("%1://%2%3").arg(asset_scheme, asset_host, path));
}

constexpr std::string_view upload_folder_prefix = ".tmp-envoi-";
constexpr const char* engine_folder_name = "moteur";

// Removes the hand-over folders of programs that are no longer running.
void sweep_upload_folders(const std::filesystem::path& cache)
{
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(cache, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with(upload_folder_prefix))
            continue;
        pid_t pid = 0;
        auto digits = std::string_view(name).substr(upload_folder_prefix.size());
        auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        if (failed != std::errc() || end != digits.data() + digits.size() || pid <= 0)
            continue;
        if (::kill(pid, 0) != 0 && errno == ESRCH) {
            std::error_code ignored;
            std::filesystem::remove_all(it->path(), ignored);
        }
    }
}

// The hand-over folder of this program in the cache: one per running program, so that two never
// take each other's files; those left by programs that were killed go now.
//
// The web engine starts every download (hand-overs included) in a file of its own under
// XDG_DATA_HOME, read at each download, and moves it to its place once that is known: on a full
// data disk a hand-over failed though the cache had room, and what a refused one had written
// stayed there. The engine's XDG_DATA_HOME is therefore a folder inside the hand-over folder;
// the program's own data folder was read before (QtPlatform), and the programs it starts get the
// user's value back. Done before any thread starts: the environment is not safe to change while
// other threads read it.
std::filesystem::path make_upload_folder(const QtPlatform& platform)
{
    auto cache = platform.cache_dir();
    // Everything the program keeps in its cache (hand-overs, shared loan PDFs, checked archives)
    // is its user's alone, also where an older version left the folder open.
    if (!cache || !commands::make_private_folder(*cache).ok())
        return {};
    sweep_upload_folders(*cache);
    auto folder = *cache / (std::string(upload_folder_prefix) + std::to_string(::getpid()));
    auto engine = folder / engine_folder_name;
    std::error_code error;
    std::filesystem::create_directories(engine, error);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
    if (error)
        return {};
    keep_environment_for_helpers();
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(engine.string()));
    return folder;
}

} // namespace

int run(int argc, char** argv)
{
    default_handler = qInstallMessageHandler(start_message_handler);
    // Chromium's sandbox cannot run as root; an ordinary user keeps it.
    if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");

    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QCoreApplication::setApplicationName(product_name);
    QCoreApplication::setApplicationVersion(product_version);
    register_asset_scheme();
    // The program speaks French whatever the desktop's language: its own dialogs and the
    // engine's controls (file pickers, validation bubbles) too.
    QLocale::setDefault(QLocale(QLocale::French, QLocale::Belgium));
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--lang=fr");
    // The user's data folder is read before the engine's is changed below.
    QtPlatform platform;
    std::filesystem::path upload_folder = make_upload_folder(platform);
    QApplication app(argc, argv);
    quit_on_signals(app);
    QTranslator qt_french;
    if (qt_french.load(QLocale(QLocale::French), "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qt_french);
    QApplication::setDesktopFileName(application_id);

    std::jthread preparing(commands::prepare_database(platform));
    commands::CommandTable table = commands::make_command_table(platform);

    QMainWindow window;
    window.setWindowTitle(product_name);
    window.resize(1180, 860);
    window.setMinimumSize(800, 600);
    platform.set_window(&window);

    AnswerStore answers;
    auto* profile = new QWebEngineProfile(&window); // off the record: the pages keep nothing on disk
    profile->installUrlSchemeHandler(asset_scheme, new AssetServer(answers, platform, profile));
    auto* page = new Page(profile, &window);
    auto* channel = new QWebChannel(page);
    auto* bridge = new Bridge(
        table, answers, [page] { return page->url(); }, channel);
    channel->registerObject("lendraBridge", bridge);
    if (!upload_folder.empty())
        bridge->set_upload_folder(upload_folder);
    QObject::connect(profile, &QWebEngineProfile::downloadRequested, bridge, &Bridge::take_download);
    page->setWebChannel(channel);
    inject_bridge(*page);

    auto* view = new QWebEngineView(&window);
    view->setPage(page);
    platform.set_view(view);
    // The pages print through their own printScreen, which tells the outcome in the message
    // line; a print the engine asks for by itself goes the same way.
    QObject::connect(page, &QWebEnginePage::printRequested, page,
                     [page] { page->runJavaScript("window.printScreen()"); });
    RendererFailures failures;
    bool stopped = false;
    QObject::connect(page, &QWebEnginePage::renderProcessTerminated, page,
                     [&, page, bridge](QWebEnginePage::RenderProcessTerminationStatus status, int) {
                         bridge->forget_page();
                         if (status == QWebEnginePage::NormalTerminationStatus)
                             return;
                         if (stopped) {
                             // Even the static notice cannot be shown: say it without the engine.
                             auto* notice = new QLabel(stopped_message);
                             notice->setWordWrap(true);
                             notice->setAlignment(Qt::AlignCenter);
                             notice->setMargin(48);
                             window.takeCentralWidget()->hide(); // the view, still deleted below
                             window.setCentralWidget(notice);
                         } else if (failures.may_reload()) {
                             // Not from within the engine's own notice of the failure.
                             QTimer::singleShot(0, page, [page] { page->triggerAction(QWebEnginePage::Reload); });
                         } else {
                             stopped = true;
                             QTimer::singleShot(0, page, [page] { page->setUrl(page_url(stopped_path)); });
                         }
                     });
    window.setCentralWidget(view);
    view->setUrl(page_url("/index.html"));
    window.show();

    starting = false;
    int status = app.exec();
    // The program quits at once, whatever its workers are doing. The companion tools go first: a
    // camera window left open would outlive the program, and the workers waiting for them end
    // with them.
    platform.stop_tools();
    bridge->remove_upload_folder();
    if (!bridge->wait_for_workers(quit_wait_ms)) {
        // A worker still busy (a save dialog that can no longer answer, an archive being read,
        // a key being derived) holds nothing to keep: every command commits its own work as it
        // goes. Ending here spares waiting for it.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    // The page goes before the profile it was made with.
    delete view;
    delete page;
    return status;
}

} // namespace lendra
