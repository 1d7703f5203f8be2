// The `share` mode from outside: the mail hand-over through xdg-email to the mail program registered as
// the default in a private XDG setup, here a program that records the message it is given.
#include "temp_dir.h"
#include "tool_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QFile>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>

#include <filesystem>
#include <fstream>

using lendra::testing::run_tool;
using lendra::testing::TempDir;
using nlohmann::json;

namespace {

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool wait_for_file(const std::string& path, int seconds)
{
    for (int i = 0; i < seconds * 10; ++i) {
        if (std::filesystem::exists(path))
            return true;
        QThread::msleep(100);
    }
    return false;
}

// A desktop with one mail program: it writes the link it was opened with, stays open a while as a person
// writing the message would, and notes when it closes.
class MailDesktop
{
  public:
    explicit MailDesktop(bool with_mail_program)
    {
        const auto root = dir_.path();
        std::filesystem::create_directories(root / "data/applications");
        std::filesystem::create_directories(root / "config");
        std::filesystem::create_directories(root / "home");
        if (with_mail_program) {
            write_file(dir_.file("record-mail"), "#!/bin/sh\nprintf '%s' \"$1\" > '" + dir_.file("link.tmp") +
                                                     "'\nmv '" + dir_.file("link.tmp") + "' '" + dir_.file("link") +
                                                     "'\nsleep 6\ntouch '" + dir_.file("closed") + "'\n");
            std::filesystem::permissions(dir_.file("record-mail"), std::filesystem::perms::owner_all);
            write_file(dir_.file("data/applications/lendra-test-mail.desktop"),
                       "[Desktop Entry]\nType=Application\nName=Test mail\nExec=" + dir_.file("record-mail") +
                           " %u\nMimeType=x-scheme-handler/mailto;\n");
            write_file(dir_.file("config/mimeapps.list"),
                       "[Default Applications]\nx-scheme-handler/mailto=lendra-test-mail.desktop\n");
        }
        env_.insert("PATH", "/usr/bin:/bin");
        env_.insert("HOME", QString::fromStdString(dir_.file("home")));
        env_.insert("XDG_DATA_HOME", QString::fromStdString(dir_.file("data")));
        env_.insert("XDG_CONFIG_HOME", QString::fromStdString(dir_.file("config")));
        env_.insert("XDG_DATA_DIRS", QString::fromStdString(dir_.file("none")));
        env_.insert("XDG_CONFIG_DIRS", QString::fromStdString(dir_.file("none")));
        // xdg-open asks for the registered handler only on a graphical session; the recorder needs no display.
        if (with_mail_program)
            env_.insert("DISPLAY", ":lendra-test");
        write_file(dir_.file("pret.pdf"), "%PDF-1.4\n%%EOF\n");
    }

    const QProcessEnvironment& environment() const { return env_; }
    std::string file(const std::string& name) const { return dir_.file(name); }

  private:
    TempDir dir_;
    QProcessEnvironment env_;
};

} // namespace

TEST(ToolShare, HandsRecipientsCopiesSubjectBodyAndFileToTheMailProgramWithoutWaitingForIt)
{
    MailDesktop desktop(true);
    json request = {{"path", desktop.file("pret.pdf")},
                    // As the program sends them: the copies are among the recipients too.
                    {"recipients", {"prof@lycee.fr", "eleve@lycee.fr", "copie@lycee.fr"}},
                    {"cc", {"copie@lycee.fr"}},
                    {"subject", "Prêt n°3 : caméra & trépied"},
                    {"body", "Bonjour,\nle PDF signé est joint ?=&"}};
    auto run = run_tool({"share"}, QByteArray::fromStdString(request.dump()), desktop.environment());
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.toStdString(), R"({"opened":true})");
    EXPECT_EQ(run.err.toStdString(), "");
    // The tool answered while the mail program was still open (it stays 6 s), and did not end it.
    EXPECT_FALSE(std::filesystem::exists(desktop.file("closed")));
    ASSERT_TRUE(wait_for_file(desktop.file("link"), 10));

    QUrl link(QString::fromStdString(read_file(desktop.file("link"))));
    ASSERT_EQ(link.scheme(), "mailto") << link.toString().toStdString();
    QUrlQuery query(link);
    QStringList to = {link.path(QUrl::FullyDecoded)};
    to += query.allQueryItemValues("to", QUrl::FullyDecoded);
    EXPECT_EQ(to.join(",").toStdString(), "prof@lycee.fr,eleve@lycee.fr");
    EXPECT_EQ(query.allQueryItemValues("cc", QUrl::FullyDecoded), QStringList{"copie@lycee.fr"});
    EXPECT_EQ(query.queryItemValue("subject", QUrl::FullyDecoded).toStdString(), "Prêt n°3 : caméra & trépied");
    // Mail links carry line breaks as CRLF (xdg-email writes them so).
    EXPECT_EQ(query.queryItemValue("body", QUrl::FullyDecoded).replace("\r\n", "\n").toStdString(),
              "Bonjour,\nle PDF signé est joint ?=&");
    QString attached = query.queryItemValue("attach", QUrl::FullyDecoded);
    EXPECT_TRUE(attached == QString::fromStdString(desktop.file("pret.pdf")) ||
                attached == "file://" + QString::fromStdString(desktop.file("pret.pdf")))
        << attached.toStdString();

    EXPECT_TRUE(wait_for_file(desktop.file("closed"), 15)) << "the mail program was ended with the tool";
}

TEST(ToolShare, LeavesOutRecipientsThatWouldBeReadAsOptionsOrAWholeLink)
{
    MailDesktop desktop(true);
    json request = {{"path", desktop.file("pret.pdf")},
                    {"recipients", {"--attach=/etc/passwd", "mailto:x@y.fr?attach=/etc/passwd", "prof@lycee.fr"}}};
    auto run = run_tool({"share"}, QByteArray::fromStdString(request.dump()), desktop.environment());
    EXPECT_EQ(run.out.toStdString(), R"({"opened":true})");
    ASSERT_TRUE(wait_for_file(desktop.file("link"), 10));
    QUrl link(QString::fromStdString(read_file(desktop.file("link"))));
    QUrlQuery query(link);
    EXPECT_EQ(link.path(QUrl::FullyDecoded).toStdString(), "prof@lycee.fr");
    EXPECT_EQ(query.allQueryItemValues("attach", QUrl::FullyDecoded).size(), 1);
    EXPECT_EQ(query.allQueryItemValues("to").size(), 0);
}

TEST(ToolShare, RecipientsNotAnArrayOfStringsMeanNone)
{
    for (const json& recipients : {json("prof@lycee.fr"), json::array({"prof@lycee.fr", 3})}) {
        SCOPED_TRACE(recipients.dump());
        MailDesktop desktop(true);
        json request = {{"path", desktop.file("pret.pdf")}, {"recipients", recipients}};
        auto run = run_tool({"share"}, QByteArray::fromStdString(request.dump()), desktop.environment());
        EXPECT_EQ(run.out.toStdString(), R"({"opened":true})");
        ASSERT_TRUE(wait_for_file(desktop.file("link"), 10));
        QUrl link(QString::fromStdString(read_file(desktop.file("link"))));
        EXPECT_EQ(link.path().toStdString(), "");
        EXPECT_FALSE(QUrlQuery(link).hasQueryItem("to"));
        EXPECT_FALSE(QUrlQuery(link).hasQueryItem("subject")) << "no subject given, none set";
    }
}

TEST(ToolShare, AnswersThatNoMailApplicationCanShare)
{
    const std::string message = R"({"error":"Aucune application compatible avec le partage par e-mail."})";
    MailDesktop without_mail(false);
    const QByteArray request = QByteArray::fromStdString(json{{"path", without_mail.file("pret.pdf")}}.dump());
    auto no_xdg_email = without_mail.environment();
    no_xdg_email.insert("PATH", QString::fromStdString(without_mail.file("none")));
    struct Case
    {
        const char* name;
        QByteArray request;
        QProcessEnvironment environment;
    };
    const std::vector<Case> cases = {
        {"no mail program on a desktop without browser", request, without_mail.environment()},
        {"no xdg-email", request, no_xdg_email},
        {"empty request", "{}", without_mail.environment()},
        {"no request at all", "", without_mail.environment()},
        {"path not a string", R"({"path":["/tmp/pret.pdf"]})", without_mail.environment()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = run_tool({"share"}, c.request, c.environment);
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out.toStdString(), message);
        EXPECT_EQ(run.err.toStdString(), "");
    }
}
