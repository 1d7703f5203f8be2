// The capture window of the camera tool, driven as a person would on a private X display: the mode
// words that open it, "Annuler", Escape, the close box, and the status line when there is no camera;
// in scan mode, the code of a label shown to a test camera.
#include "code_pictures.h"
#include "temp_dir.h"
#include "tool_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QFile>
#include <QProcess>
#include <QThread>

#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

using lendra::testing::run_tool;
using lendra::testing::TempDir;
using lendra::testing::write_code_picture;
using nlohmann::json;

namespace {

const QString window_title = QStringLiteral("Quillby-Lendra — Choisir une caméra");
const QString scan_title = QStringLiteral("Quillby-Lendra — Scanner un QR");

// One Xvfb for the whole file, on a display number of its own.
class Display : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        // Another test process may take the same free number at the same moment: a server that
        // ends at once lost it, and the next number is tried.
        for (int number = 140 + getpid() % 200; number < 1000; ++number) {
            if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
                std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock"))
                continue;
            name_ = ":" + std::to_string(number);
            server_.setProgram("Xvfb");
            server_.setArguments({QString::fromStdString(name_), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
            server_.setStandardErrorFile(QProcess::nullDevice());
            server_.start();
            if (ready())
                return;
            server_.kill();
            server_.waitForFinished();
        }
    }
    // The socket appears before the server takes clients: ready once a client is answered.
    bool ready()
    {
        for (int i = 0; i < 200 && server_.state() != QProcess::NotRunning; ++i) {
            QProcess probe;
            auto env = QProcessEnvironment::systemEnvironment();
            env.insert("DISPLAY", QString::fromStdString(name_));
            probe.setProcessEnvironment(env);
            probe.start("xdotool", {"getdisplaygeometry"});
            if (probe.waitForFinished(5000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0)
                return server_.state() != QProcess::NotRunning;
            QThread::msleep(50);
        }
        return false;
    }
    void TearDown() override
    {
        server_.terminate();
        server_.waitForFinished();
    }
    static std::string name_;

  private:
    QProcess server_;
};
std::string Display::name_;
const auto* display = ::testing::AddGlobalTestEnvironment(new Display);

// The tool in capture mode with its own settings folder; its standard input stays open, as the
// application leaves it. Test cameras show a moving pattern, or the PNG `picture` when one is named.
class CaptureRun
{
  public:
    explicit CaptureRun(const QStringList& arguments, int test_cameras = 0, const std::string& remembered = {},
                        const std::string& picture = {})
    {
        env_ = QProcessEnvironment::systemEnvironment();
        if (test_cameras > 0) {
            // Xvfb offers no usable OpenGL: with Qt's GPU path the camera pipeline never gets its first
            // frame there, so the preview converts frames on the processor as on a machine without GL.
            env_.insert("QT_XCB_GL_INTEGRATION", "none");
            env_.insert("GST_PLUGIN_PATH", QStringLiteral(LENDRA_TEST_GST_PLUGINS));
            env_.insert("LENDRA_VIRTUAL_CAMERAS", QString::number(test_cameras));
            if (!picture.empty())
                env_.insert("LENDRA_VIRTUAL_CAMERA_PICTURE", QString::fromStdString(picture));
        }
        std::filesystem::create_directories(home_.path() / "config/Quillby-Lendra");
        if (!remembered.empty())
            std::ofstream(settings_file()) << "[General]\nselectedCameraID=" << remembered << "\n";
        env_.insert("DISPLAY", QString::fromStdString(Display::name_));
        env_.insert("QT_QPA_PLATFORM", "xcb");
        env_.insert("HOME", QString::fromStdString(home_.path().string()));
        env_.insert("XDG_CONFIG_HOME", QString::fromStdString(home_.file("config")));
        std::filesystem::create_directories(home_.path() / "run");
        std::filesystem::permissions(home_.path() / "run", std::filesystem::perms::owner_all);
        env_.insert("XDG_RUNTIME_DIR", QString::fromStdString(home_.file("run")));
        tool_.setProcessEnvironment(env_);
        tool_.start(QStringLiteral(LENDRA_CAMERA_TOOL), arguments);
        tool_.waitForStarted();
    }
    ~CaptureRun()
    {
        if (tool_.state() != QProcess::NotRunning) {
            tool_.kill();
            tool_.waitForFinished();
        }
    }

    // Runs an X tool on the test display and returns its output.
    QString x_tool(const QString& program, const QStringList& arguments)
    {
        QProcess process;
        process.setProcessEnvironment(env_);
        process.start(program, arguments);
        if (!process.waitForFinished(20000))
            process.kill();
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }

    // The window's X id once it is mapped, 0 if it never is.
    unsigned long window(const QString& title = window_title)
    {
        QString found = x_tool("timeout", {"20", "xdotool", "search", "--sync", "--onlyvisible", "--name", title});
        return found.section('\n', 0, 0).toULong();
    }

    // The window's X id, looked for every 20 ms (a search that waits looks only twice a second), as long
    // as the tool runs; 0 if it ended first.
    unsigned long window_soon(const QString& title)
    {
        for (int i = 0; i < 1000 && tool_.state() != QProcess::NotRunning; ++i) {
            QString found = x_tool("xdotool", {"search", "--onlyvisible", "--name", title});
            if (!found.isEmpty())
                return found.section('\n', 0, 0).toULong();
            tool_.waitForFinished(20);
        }
        return 0;
    }

    // How many colours an area of the window shows: 1 where nothing is drawn on the background.
    int colours(unsigned long window, const QString& area)
    {
        std::string shot = home_.file("colours.png");
        x_tool("import", {"-window", QString::number(window), "-crop", area, QString::fromStdString(shot)});
        return x_tool("identify", {"-format", "%k", QString::fromStdString(shot)}).toInt();
    }

    void click(unsigned long window, int x, int y)
    {
        x_tool("xdotool", {"mousemove", "--window", QString::number(window), QString::number(x), QString::number(y),
                           "click", "1"});
    }

    // A key pressed in the window, as from the keyboard once the window has the focus.
    void key(unsigned long window, const QString& name)
    {
        x_tool("xdotool", {"windowfocus", "--sync", QString::number(window)});
        x_tool("xdotool", {"key", "--clearmodifiers", name});
    }

    // Escape, pressed again while the tool runs on: a first key on a fresh display is now and then lost, and a
    // loaded machine may take its time to answer.
    void escape(unsigned long window)
    {
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
             std::chrono::steady_clock::now() < until;) {
            key(window, "Escape");
            if (ended_within(2000))
                break;
        }
    }

    // What the close box does: the window manager asks the window to close (WM_DELETE_WINDOW).
    void close_box(unsigned long window)
    {
        xcb_connection_t* connection = xcb_connect(Display::name_.c_str(), nullptr);
        if (xcb_connection_has_error(connection)) {
            xcb_disconnect(connection);
            return;
        }
        auto atom = [&](const char* name) {
            auto reply = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, strlen(name), name), nullptr);
            xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
            free(reply);
            return value;
        };
        xcb_client_message_event_t event = {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = static_cast<xcb_window_t>(window);
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection, 0, event.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(connection);
        xcb_disconnect(connection);
    }

    std::string settings_file() const { return home_.file("config/Quillby-Lendra/lendra-camera.conf"); }

    std::string remembered_camera() const
    {
        std::ifstream in(settings_file());
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("selectedCameraID=", 0) == 0)
                return line.substr(17);
        return {};
    }

    // The status line as a reader sees it: a screenshot of it read by the tool's own text recognition.
    std::string status_text(unsigned long window) { return read_area(window, "580x32+130+634", true); }

    // The status line once it reads `expected`, read again until it does for up to 30 s (the camera
    // connects in its own time); what it last read otherwise.
    std::string status_once(unsigned long window, const std::string& expected)
    {
        std::string read;
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             std::chrono::steady_clock::now() < until && tool_.state() != QProcess::NotRunning;) {
            read = status_text(window);
            if (read == expected)
                break;
            tool_.waitForFinished(100);
        }
        return read;
    }

    // Waits, for up to 20 s, until the window has drawn its "Annuler" button: from then on it takes
    // keys and the window manager's requests.
    void wait_drawn(unsigned long window)
    {
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             std::chrono::steady_clock::now() < until && tool_.state() != QProcess::NotRunning;) {
            if (colours(window, "120x38+10+632") > 1)
                return;
            tool_.waitForFinished(50);
        }
    }

    // The camera shown in the pop-up, read the same way.
    std::string popup_text(unsigned long window) { return read_area(window, "560x30+102+24", false); }

    std::string read_area(unsigned long window, const QString& area, bool light_on_dark)
    {
        std::string shot = home_.file("area.png");
        QStringList arguments = {"-window", QString::number(window), "-crop", area};
        if (light_on_dark)
            arguments += {"-negate", "-resize", "200%"};
        x_tool("import", arguments + QStringList{QString::fromStdString(shot)});
        QFile file(QString::fromStdString(shot));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        auto run = run_tool({"ocr"},
                            QByteArray::fromStdString(json{{"photo", file.readAll().toBase64().toStdString()}}.dump()));
        auto answer = json::parse(run.out.toStdString(), nullptr, false);
        if (!answer.is_object() || !answer.contains("lines") || answer["lines"].empty())
            return run.out.toStdString();
        return answer["lines"][0];
    }

    struct Ending
    {
        bool ended;
        std::string out;
        std::string err;
        int status;
    };
    bool ended_within(int ms) { return tool_.state() == QProcess::NotRunning || tool_.waitForFinished(ms); }

    Ending ending()
    {
        bool ended = tool_.state() == QProcess::NotRunning || tool_.waitForFinished(20000);
        return {ended, tool_.readAllStandardOutput().toStdString(), tool_.readAllStandardError().toStdString(),
                tool_.exitStatus() == QProcess::NormalExit ? tool_.exitCode() : -1};
    }

  private:
    TempDir home_;
    QProcessEnvironment env_;
    QProcess tool_;
};

} // namespace

TEST(ToolCapture, EveryWordButOcrAndShareOpensTheWindowAndAnnulerCancels)
{
    for (const QStringList& arguments : {QStringList{}, QStringList{"capture"}, QStringList{"OCR"},
                                         QStringList{"Share"}, QStringList{"Scan"}, QStringList{"photo", "ocr"}}) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        CaptureRun run(arguments);
        unsigned long window = run.window();
        ASSERT_NE(window, 0ul);
        run.click(window, 70, 651);
        auto end = run.ending();
        ASSERT_TRUE(end.ended);
        EXPECT_EQ(end.status, 0);
        EXPECT_EQ(end.out, R"({"cancelled":true})");
    }
}

TEST(ToolCapture, TheCloseBoxCancels)
{
    CaptureRun run({"capture"});
    unsigned long window = run.window();
    ASSERT_NE(window, 0ul);
    // As a person would: the window is drawn before its close box is clicked. Under Xvfb the first
    // request of a fresh display is now and then lost, so the click is repeated a few times, as a
    // person would click again; the tool must still answer once.
    run.wait_drawn(window);
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
         std::chrono::steady_clock::now() < until;) {
        run.close_box(window);
        if (run.ended_within(2000))
            break;
    }
    auto end = run.ending();
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.out, R"({"cancelled":true})");
}

TEST(ToolCapture, EscapeCancelsWhereverTheFocusIs)
{
    // On the window as it opens, and after Tab has moved the focus to the camera pop-up's neighbours.
    for (int tabs : {0, 2}) {
        SCOPED_TRACE(tabs);
        CaptureRun run({"capture"});
        unsigned long window = run.window();
        ASSERT_NE(window, 0ul);
        // As for the close box, a first key on a fresh display is now and then lost: pressed again.
        run.wait_drawn(window);
        for (int i = 0; i < tabs; ++i)
            run.key(window, "Tab");
        run.escape(window);
        auto end = run.ending();
        ASSERT_TRUE(end.ended);
        EXPECT_EQ(end.status, 0);
        EXPECT_EQ(end.out, R"({"cancelled":true})");
    }
}

TEST(ToolCapture, SaysSoWhenThereIsNoCameraAndKeepsTheWindowOpen)
{
    if (std::filesystem::exists("/dev/video0"))
        GTEST_SKIP() << "this machine has a camera";
    CaptureRun run({"capture"});
    unsigned long window = run.window();
    ASSERT_NE(window, 0ul);
    EXPECT_EQ(run.status_text(window), "Aucune caméra détectée. Branche une webcam USB et clique Actualiser.");
    // "Actualiser" finds none again and the window stays; the photo button does nothing.
    run.click(window, 745, 39);
    run.click(window, 805, 651);
    EXPECT_EQ(run.status_text(window), "Aucune caméra détectée. Branche une webcam USB et clique Actualiser.");
    run.click(window, 70, 651);
    auto end = run.ending();
    EXPECT_EQ(end.out, R"({"cancelled":true})");
}

// A test camera offered through the system's camera stack (a GStreamer device provider showing a test
// pattern): listed, connected, and the camera last connected chosen again on the next run.
TEST(ToolCapture, ConnectsTheRememberedCameraOrTheFirstAndRemembersIt)
{
    // Qt numbers the GStreamer cameras in the system's order: "0" is the first, "1" the second.
    struct Case
    {
        const char* name;
        int cameras;
        std::string remembered;
        std::string shown;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"one camera, none remembered", 1, "", "essai 1", "0"},
        {"the second remembered", 2, "1", "essai 2", "1"},
        {"a camera no longer there", 2, "gone", "essai 1", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureRun run({"capture"}, c.cameras, c.remembered);
        unsigned long window = run.window();
        ASSERT_NE(window, 0ul);
        EXPECT_EQ(run.status_once(window, "Cadre le matériel ou son étiquette, puis prends la photo."),
                  "Cadre le matériel ou son étiquette, puis prends la photo.");
        std::string shown = run.popup_text(window);
        EXPECT_EQ(shown.rfind("Caméra d", 0), 0u) << shown;
        EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
        EXPECT_EQ(run.remembered_camera(), c.stored);
        run.click(window, 70, 651);
        EXPECT_EQ(run.ending().out, R"({"cancelled":true})");
    }
}

TEST(ToolCapture, TakesOnePhotoScaledToAtMost1800PixelsAsJpegQuality86)
{
    CaptureRun run({"capture"}, 1);
    unsigned long window = run.window();
    ASSERT_NE(window, 0ul);
    ASSERT_EQ(run.status_once(window, "Cadre le matériel ou son étiquette, puis prends la photo."),
              "Cadre le matériel ou son étiquette, puis prends la photo.");
    // The photo button, which the scan window has not, is drawn there.
    EXPECT_GT(run.colours(window, "190x38+710+632"), 1);
    // Twice quickly: one photo, one answer.
    run.click(window, 805, 651);
    run.click(window, 805, 651);
    auto end = run.ending();
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.status, 0);
    auto answer = json::parse(end.out, nullptr, false);
    ASSERT_TRUE(answer.is_object() && answer.size() == 1 && answer.contains("photo")) << end.out.substr(0, 200);
    const std::string photo = answer["photo"];
    const std::string prefix = "data:image/jpeg;base64,";
    ASSERT_EQ(photo.rfind(prefix, 0), 0u);
    QByteArray jpeg = QByteArray::fromBase64(QByteArray::fromStdString(photo.substr(prefix.size())),
                                             QByteArray::AbortOnBase64DecodingErrors);
    ASSERT_FALSE(jpeg.isEmpty());
    // A 1920 x 1080 camera: 1800 x 1012, truncated rather than rounded.
    std::string file = run.settings_file() + ".jpg";
    QFile out(QString::fromStdString(file));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(jpeg);
    out.close();
    EXPECT_EQ(run.x_tool("identify", {"-format", "%m %w %h %Q", QString::fromStdString(file)}).toStdString(),
              "JPEG 1800 1012 86");
}

// The scan mode reads the label's QR from the live picture and answers as soon as it has it, without
// a click.
TEST(ToolCapture, ScanAnswersTheCodeOfTheLabelShownToTheCamera)
{
    TempDir pictures;
    const std::string code = "quillby-lendra:item:3f2a8c1e-5b7d-4e9a-8c2f-1a2b3c4d5e6f";
    const std::string picture = pictures.file("label.png");
    ASSERT_TRUE(write_code_picture(picture, "QRCODE", code));
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    CaptureRun run({"scan"}, 1, "", picture);
    // The window may already be gone when a search finds it: the answer is what is checked.
    unsigned long window = run.window_soon(scan_title);
    const auto shown = Clock::now();
    auto end = run.ending();
    const auto answered = Clock::now();
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(end.out, (json{{"code", code}}.dump()));
    auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cout << "[ scan     ] answer " << ms(answered - started) << " ms after the start";
    if (window != 0)
        std::cout << ", " << ms(answered - shown) << " ms after the window was seen";
    std::cout << std::endl;
    // A generous bound: the time to read a code is reported above, not held to here.
    EXPECT_LT(ms(answered - started), 5000);
}

// Before a code is read the scan window waits with its camera on, says what to do, shows no photo
// button, and Escape cancels it.
TEST(ToolCapture, ScanWaitsForACodeWithoutAPhotoButtonAndEscapeCancels)
{
    CaptureRun run({"scan"}, 1);
    unsigned long window = run.window(scan_title);
    ASSERT_NE(window, 0ul);
    // The text recognition reads the typographic apostrophe as a straight one.
    EXPECT_EQ(run.status_once(window, "Présente le QR de l'étiquette à la caméra."),
              "Présente le QR de l'étiquette à la caméra.");
    EXPECT_EQ(run.colours(window, "190x38+710+632"), 1);
    EXPECT_FALSE(run.ended_within(0));
    run.escape(window);
    auto end = run.ending();
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.out, R"({"cancelled":true})");
}
