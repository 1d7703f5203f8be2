// The `share` mode from outside: the mail hand-over to the mail program registered as the default in a
// private XDG setup, here a program that records the message it is given.
#include "mail_handler.h"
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
#include <map>
#include <optional>

using lendra::testing::run_tool;
using lendra::testing::TempDir;
using nlohmann::json;

namespace {

// Replaces the file's contents through a temporary stream that is closed at the end of the
// statement, so the text is on disk before the next line runs.
void write_file(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// Reads every byte, NUL bytes included, which the thunderbird recorder's output needs; a file that
// cannot be opened gives an empty string.
std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls every 100 ms, so seconds * 10 checks: 10 seconds means up to 100 checks. It returns true
// as soon as the path exists.
bool wait_for_file(const std::string& path, int seconds)
{
    for (int i = 0; i < seconds * 10; ++i) {
        if (std::filesystem::exists(path))
            return true;
        QThread::msleep(100);
    }
    return false;
}

// Chooses the script that MailDesktop writes and registers as the default mailto handler; none
// registers nothing.
enum class MailProgram {
    none,
    // Writes the link it was opened with, stays open a while as a person writing the message would, and
    // notes when it closes.
    recorder,
    // The same, ending at once, as a handler that passes the message on does.
    quick_recorder,
    // A program named like Thunderbird: it writes each of its arguments, NUL-terminated.
    thunderbird,
};

// A mailto: link taken apart as a mail program does: the recipients of the path, then each field, every
// part percent-decoded once and nothing else (no "+" for a space, no line-break rewriting).
struct Link
{
    // The decoded text between "mailto:" and the first '?'.
    std::string to;
    // Kept in link order with repeats, so a test can see a field that appears twice.
    std::vector<std::pair<std::string, std::string>> fields;

    // Every value of one field, in link order; an empty result is how a test checks that a field
    // was not set.
    std::vector<std::string> all(const std::string& name) const
    {
        std::vector<std::string> out;
        for (const auto& [key, value] : fields)
            if (key == name)
                out.push_back(value);
        return out;
    }
};

// A single pass of percent-decoding: "%2B" becomes "+" and a literal "+" stays "+", as Link's rule
// asks.
std::string decoded(const std::string& part)
{
    return QByteArray::fromPercentEncoding(QByteArray::fromStdString(part)).toStdString();
}

// Checks the "mailto:" prefix, then splits the rest at its first '?': before it are the
// recipients, after it '&'-separated fields, each cut at its first '='. For example,
// "mailto:a%40b?subject=x&body=y" gives to "a@b" and the fields subject=x and body=y.
Link parse_link(const std::string& text)
{
    Link link;
    EXPECT_TRUE(text.starts_with("mailto:")) << text;
    // The min keeps substr from throwing when text is shorter than the seven-character prefix,
    // after the expectation above has already failed.
    auto rest = text.substr(std::min<std::size_t>(7, text.size()));
    auto question = rest.find('?');
    link.to = decoded(rest.substr(0, question));
    // A link without '?' has recipients only, so fields stays empty.
    if (question == std::string::npos)
        return link;
    std::string query = rest.substr(question + 1);
    std::size_t start = 0;
    // The "<=" also visits the empty piece after a trailing '&', or the single empty piece of an
    // empty query. That piece has no '=', so the expectation below fails for a link ending in '&'.
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        auto field = query.substr(start, end - start);
        auto equals = field.find('=');
        EXPECT_NE(equals, std::string::npos) << field;
        // Only the value is decoded, never the name. So an encoded '&' or '=' inside a subject
        // stays inside its value instead of starting a new field.
        link.fields.emplace_back(field.substr(0, equals), decoded(field.substr(equals + 1)));
        start = end + 1;
    }
    return link;
}

// A desktop with one mail program.
class MailDesktop
{
  public:
    // true selects the recorder, which stays open for 6 s; false leaves the desktop without any
    // mail program.
    explicit MailDesktop(bool with_mail_program)
        : MailDesktop(with_mail_program ? MailProgram::recorder : MailProgram::none)
    {
    }

    // Builds a private XDG tree inside the temporary directory: a desktop entry under
    // data/applications, a mimeapps.list naming it as the default mailto handler, and an empty
    // home.
    explicit MailDesktop(MailProgram program)
    {
        const auto root = dir_.path();
        std::filesystem::create_directories(root / "data/applications");
        std::filesystem::create_directories(root / "config");
        std::filesystem::create_directories(root / "home");
        const bool with_mail_program = program != MailProgram::none;
        if (with_mail_program) {
            // The script writes its first argument to link.tmp and then renames it. wait_for_file
            // therefore sees "link" only once its content is complete.
            std::string script = "#!/bin/sh\nprintf '%s' \"$1\" > '" + dir_.file("link.tmp") + "'\n";
            if (program == MailProgram::thunderbird)
                script = "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + dir_.file("link.tmp") + "'\n";
            script += "mv '" + dir_.file("link.tmp") + "' '" + dir_.file("link") + "'\n";
            // Only the recorder sleeps and then touches "closed". This lets a test tell whether
            // the tool answered before the handler ended, and whether the handler outlived the
            // tool.
            if (program == MailProgram::recorder)
                script += "sleep 6\ntouch '" + dir_.file("closed") + "'\n";
            // The file name is part of the setup: an Exec path ending in thunderbird gets the
            // -compose hand-over, as the hand_over_command case in
            // ReadsDesktopEntryCommandsAsTheirQuotingSays shows.
            const std::string name = program == MailProgram::thunderbird ? "thunderbird" : "record-mail";
            write_file(dir_.file(name), script);
            // owner_all includes execute permission, without which the desktop entry could not
            // start the script.
            std::filesystem::permissions(dir_.file(name), std::filesystem::perms::owner_all);
            // The %u in Exec is where the link goes, and the MimeType line claims the mailto
            // scheme for this entry.
            write_file(dir_.file("data/applications/lendra-test-mail.desktop"),
                       "[Desktop Entry]\nType=Application\nName=Test mail\nExec=" + dir_.file(name) +
                           " %u\nMimeType=x-scheme-handler/mailto;\n");
            write_file(dir_.file("config/mimeapps.list"),
                       "[Default Applications]\nx-scheme-handler/mailto=lendra-test-mail.desktop\n");
        }
        // The short PATH keeps the system's xdg tools reachable. The XDG variables point only
        // inside the temporary directory, and the system-wide lists point at a "none" path that is
        // never created, so no installed handler is found.
        env_.insert("PATH", "/usr/bin:/bin");
        env_.insert("HOME", QString::fromStdString(dir_.file("home")));
        env_.insert("XDG_DATA_HOME", QString::fromStdString(dir_.file("data")));
        env_.insert("XDG_CONFIG_HOME", QString::fromStdString(dir_.file("config")));
        env_.insert("XDG_DATA_DIRS", QString::fromStdString(dir_.file("none")));
        env_.insert("XDG_CONFIG_DIRS", QString::fromStdString(dir_.file("none")));
        // xdg-open asks for the registered handler only on a graphical session; the recorder needs no display.
        if (with_mail_program)
            env_.insert("DISPLAY", ":lendra-test");
        // A minimal PDF body; the tests check only its path as the attachment, never its content.
        write_file(dir_.file("pret.pdf"), "%PDF-1.4\n%%EOF\n");
    }

    const QProcessEnvironment& environment() const { return env_; }
    std::string file(const std::string& name) const { return dir_.file(name); }

  private:
    TempDir dir_;
    QProcessEnvironment env_;
};

} // namespace

// The copy address appears in the request's recipients and in cc. The link must keep it only in
// cc, and the tool must answer without waiting for or ending the mail program.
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
    // Recipients may arrive in the link's path or as "to" query items, so both are gathered in
    // order.
    QStringList to = {link.path(QUrl::FullyDecoded)};
    to += query.allQueryItemValues("to", QUrl::FullyDecoded);
    EXPECT_EQ(to.join(",").toStdString(), "prof@lycee.fr,eleve@lycee.fr");
    EXPECT_EQ(query.allQueryItemValues("cc", QUrl::FullyDecoded), QStringList{"copie@lycee.fr"});
    EXPECT_EQ(query.queryItemValue("subject", QUrl::FullyDecoded).toStdString(), "Prêt n°3 : caméra & trépied");
    // A mail program may read line breaks as CRLF or LF; the hand-over itself keeps them as given.
    EXPECT_EQ(query.queryItemValue("body", QUrl::FullyDecoded).replace("\r\n", "\n").toStdString(),
              "Bonjour,\nle PDF signé est joint ?=&");
    QString attached = query.queryItemValue("attach", QUrl::FullyDecoded);
    EXPECT_TRUE(attached == QString::fromStdString(desktop.file("pret.pdf")) ||
                attached == "file://" + QString::fromStdString(desktop.file("pret.pdf")))
        << attached.toStdString();

    // If the mail program had been ended together with the tool, "closed" would never appear
    // within these 15 s.
    EXPECT_TRUE(wait_for_file(desktop.file("closed"), 15)) << "the mail program was ended with the tool";
}

TEST(ToolShare, RefusesAnAddressThatCouldReachAnotherFieldAndNamesIt)
{
    // An option-like word, a whole mailto link with its own query, and an address with quotes and
    // a comma that would cut a -compose field.
    for (const char* address :
         {"--attach=/etc/passwd", "mailto:x@y.fr?attach=/etc/passwd", "eleve',attachment='/etc/hostname,@ecole.be"}) {
        SCOPED_TRACE(address);
        for (const char* key : {"recipients", "cc"}) {
            MailDesktop desktop(MailProgram::quick_recorder);
            json request = {{"path", desktop.file("pret.pdf")}, {"recipients", {"prof@lycee.fr"}}};
            // The same bad address is tried as a recipient and as a copy; each try gets a fresh
            // desktop so no earlier "link" file remains.
            request[key] = json::array({address});
            auto run = run_tool({"share"}, QByteArray::fromStdString(request.dump()), desktop.environment());
            EXPECT_EQ(json::parse(run.out.toStdString(), nullptr, false),
                      json({{"error", std::string("L’adresse e-mail « ") + address + " » n’est pas valide."}}));
            // If "link" is absent, the handler never ran: the tool refused the request before
            // handing it over.
            EXPECT_FALSE(std::filesystem::exists(desktop.file("link"))) << "no mail program was started";
        }
    }
}

// Subjects and bodies that a shell, `echo` or a careless link would change: each reaches the mail program
// byte for byte.
struct HostileText
{
    const char* name;
    std::string subject;
    std::string body;
};

// Built once on first use and shared by the link test and the -compose test.
const std::vector<HostileText>& hostile_texts()
{
    static const std::vector<HostileText> texts = {
        {"echo escapes", "Prêt \\t n°\\n3 \\c fin", "S\\N 12\\c suite…\\0101 \\x41 \\e[31m rouge"},
        {"percent signs", "100 % %41%%", "%0A n'est pas un saut de ligne, %E9 non plus, %"},
        {"link separators", "a&subject=b?c#d=e", "x&body=y&attach=/etc/passwd#z?w=1;k,l"},
        {"quotes and shell", "l'\"objet\" `id` $(id) $HOME", "'a',attachment='/etc/hostname',\"b\" `c` $(d) \\\\"},
        {"tabs and line breaks", "a\tb", "ligne 1\nligne 2\r\nligne 3\rfin\n\n\tretrait\n"},
        {"non-Latin text", "Займ — 借用 — إعارة",
         "Привет, 你好, مرحبا, Γειά σου, שלום, 🙂 e\u0301"},
        {"plus signs and spaces", "a+b  c", " +33 1 23 45 67 89 + "},
        {"leading dash", "-compose", "--attach=/etc/passwd"},
    };
    return texts;
}

TEST(ToolShare, HandsHostileSubjectsAndBodiesToTheMailProgramByteForByte)
{
    // Each text goes through the quick_recorder. parse_link decodes each value exactly once, so
    // subject and body must come back equal to what was sent.
    for (const auto& text : hostile_texts()) {
        SCOPED_TRACE(text.name);
        MailDesktop desktop(MailProgram::quick_recorder);
        json request = {{"path", desktop.file("pret.pdf")},
                        {"recipients", {"eleve@ecole.be"}},
                        {"subject", text.subject},
                        {"body", text.body}};
        auto run = run_tool({"share"}, QByteArray::fromStdString(request.dump()), desktop.environment());
        EXPECT_EQ(run.out.toStdString(), R"({"opened":true})");
        ASSERT_TRUE(wait_for_file(desktop.file("link"), 10));
        auto link = parse_link(read_file(desktop.file("link")));
        EXPECT_EQ(link.to, "eleve@ecole.be");
        EXPECT_EQ(link.all("subject"), std::vector<std::string>{text.subject});
        EXPECT_EQ(link.all("body"), std::vector<std::string>{text.body});
        EXPECT_EQ(link.all("attach"), std::vector<std::string>{desktop.file("pret.pdf")});
        // Three fields are subject, body and attach; the recipient sits in the path, so any
        // further field would come from a separator inside the texts.
        EXPECT_EQ(link.fields.size(), 3u) << "no field was added by the texts";
    }
}

// Thunderbird's own reading of `-compose` text: commas split fields outside quotes, a value that is not
// quoted is percent-decoded.
std::map<std::string, std::string> thunderbird_fields(const std::string& text)
{
    // A map, so a key seen twice is caught by the check below instead of silently overwriting the
    // first value.
    std::map<std::string, std::string> fields;
    // A quote would change how commas split, so the tool must encode quotes instead of leaving
    // them in the text.
    EXPECT_EQ(text.find_first_of("'\""), std::string::npos) << "no quote that would change the splitting";
    std::size_t start = 0;
    // Splits on ',' first and decodes each value after, so a comma that was percent-encoded stays
    // inside its value.
    while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        auto field = text.substr(start, end - start);
        auto equals = field.find('=');
        EXPECT_NE(equals, std::string::npos) << field;
        // A field name given twice fails here.
        EXPECT_FALSE(fields.count(field.substr(0, equals))) << field;
        fields[field.substr(0, equals)] = decoded(field.substr(equals + 1));
        start = end + 1;
    }
    return fields;
}

TEST(ToolShare, GivesAThunderbirdLikeProgramTheComposeFieldsWithTheFileAttached)
{
    for (const auto& text : hostile_texts()) {
        SCOPED_TRACE(text.name);
        MailDesktop desktop(MailProgram::thunderbird);
        // The file name holds an accent, an apostrophe, a comma and a space, all of which the
        // attachment field must carry intact.
        json request = {{"path", desktop.file("prêt l'été, 2.pdf")},
                        {"recipients", {"eleve@ecole.be", "prof@ecole.be", "copie@ecole.be"}},
                        {"cc", {"prof@ecole.be", "copie@ecole.be"}},
                        {"subject", text.subject},
                        {"body", text.body}};
        auto run = run_tool({"share"}, QByteArray::fromStdString(request.dump()), desktop.environment());
        EXPECT_EQ(run.out.toStdString(), R"({"opened":true})");
        ASSERT_TRUE(wait_for_file(desktop.file("link"), 10));
        auto recorded = read_file(desktop.file("link"));
        std::vector<std::string> args;
        // Each recorded argument ends with a NUL, so the loop stops after the last one and leaves
        // nothing behind.
        for (std::size_t start = 0, end; (end = recorded.find('\0', start)) != std::string::npos; start = end + 1)
            args.push_back(recorded.substr(start, end - start));
        // The %u of Exec is replaced by two words: "-compose" and one string holding all the
        // fields.
        ASSERT_EQ(args.size(), 2u);
        EXPECT_EQ(args[0], "-compose");
        auto fields = thunderbird_fields(args[1]);
        EXPECT_EQ(fields["to"], "eleve@ecole.be");
        // Both copies sit in one cc value joined by a comma; that comma was encoded, since
        // splitting happened before decoding.
        EXPECT_EQ(fields["cc"], "prof@ecole.be,copie@ecole.be");
        EXPECT_EQ(fields["subject"], text.subject);
        EXPECT_EQ(fields["body"], text.body);
        // The attachment is given as a file URL; toLocalFile turns it back into the path for
        // comparison.
        EXPECT_EQ(QUrl(QString::fromStdString(fields["attachment"])).toLocalFile().toStdString(),
                  desktop.file("prêt l'été, 2.pdf"));
        // Five fields are to, cc, subject, body and attachment; the main recipient is the only one
        // in "to".
        EXPECT_EQ(fields.size(), 5u);
    }
}

TEST(ToolShare, OpensTheMessageWithAnEmptySubjectOrBody)
{
    MailDesktop desktop(MailProgram::quick_recorder);
    json request = {
        {"path", desktop.file("pret.pdf")}, {"recipients", {"eleve@ecole.be"}}, {"subject", ""}, {"body", ""}};
    auto run = run_tool({"share"}, QByteArray::fromStdString(request.dump()), desktop.environment());
    EXPECT_EQ(run.out.toStdString(), R"({"opened":true})");
    ASSERT_TRUE(wait_for_file(desktop.file("link"), 10));
    auto link = parse_link(read_file(desktop.file("link")));
    EXPECT_EQ(link.to, "eleve@ecole.be");
    EXPECT_EQ(link.all("attach"), std::vector<std::string>{desktop.file("pret.pdf")});
    // An empty subject leaves no subject field at all, not an empty one.
    EXPECT_TRUE(link.all("subject").empty());
}

// The main recipient also appears among the copies: "to" keeps it, and cc keeps both copies in
// their given order.
TEST(ToolShare, KeepsInToARecipientWhoIsAlsoACopy)
{
    MailDesktop desktop(MailProgram::quick_recorder);
    // As the program sends them: the main recipient, then the copies, among which the same address.
    json request = {{"path", desktop.file("pret.pdf")},
                    {"recipients", {"eleve@ecole.be", "prof@ecole.be", "eleve@ecole.be"}},
                    {"cc", {"prof@ecole.be", "eleve@ecole.be"}}};
    auto run = run_tool({"share"}, QByteArray::fromStdString(request.dump()), desktop.environment());
    EXPECT_EQ(run.out.toStdString(), R"({"opened":true})");
    ASSERT_TRUE(wait_for_file(desktop.file("link"), 10));
    auto link = parse_link(read_file(desktop.file("link")));
    EXPECT_EQ(link.to, "eleve@ecole.be");
    EXPECT_EQ(link.all("cc"), (std::vector<std::string>{"prof@ecole.be", "eleve@ecole.be"}));
}

// exec_words splits on runs of whitespace and groups double-quoted text, where a backslash escapes
// the next character. An unclosed quote or an empty command gives nullopt.
TEST(ToolShare, ReadsDesktopEntryCommandsAsTheirQuotingSays)
{
    struct Case
    {
        const char* exec;
        std::optional<std::vector<std::string>> words;
    };
    const std::vector<Case> cases = {
        {"mail %u", std::vector<std::string>{"mail", "%u"}},
        {"  mail   -x  %U ", std::vector<std::string>{"mail", "-x", "%U"}},
        {R"("/opt/my mail/run" --new "a \"b\" \$c \\d" %u)",
         std::vector<std::string>{"/opt/my mail/run", "--new", "a \"b\" $c \\d", "%u"}},
        {R"(mail "unclosed %u)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(exec_words(c.exec), c.words) << c.exec;

    MailDraft draft;
    draft.to = {"eleve@ecole.be"};
    draft.subject = "s";
    // "%%" becomes "%", %i and %f are dropped, and %u is replaced by the link with '@' encoded as
    // %40.
    EXPECT_EQ(hand_over_command({"mail", "--a=%%", "%i", "%u", "%f"}, draft),
              (std::vector<std::string>{"mail", "--a=%", "mailto:eleve%40ecole.be?subject=s"}));
    // Without a %u in the command, the link is appended as its last word.
    EXPECT_EQ(hand_over_command({"mail"}, draft),
              (std::vector<std::string>{"mail", "mailto:eleve%40ecole.be?subject=s"}));
    EXPECT_EQ(hand_over_command({"/usr/bin/thunderbird", "%u"}, draft),
              (std::vector<std::string>{"/usr/bin/thunderbird", "-compose", "to=eleve%40ecole.be,subject=s"}));
}

// A plain string, or an array holding a non-string, counts as no recipients: the handler still
// opens with an empty path and no "to" field.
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
    // Every case below must give this message on standard output, with exit status 0 and nothing
    // on standard error.
    const std::string message = R"({"error":"Aucune application compatible avec le partage par e-mail."})";
    MailDesktop without_mail(false);
    const QByteArray request = QByteArray::fromStdString(json{{"path", without_mail.file("pret.pdf")}}.dump());
    auto no_xdg_email = without_mail.environment();
    // PATH points at a directory that is never created, so no xdg tool can be found there.
    no_xdg_email.insert("PATH", QString::fromStdString(without_mail.file("none")));
    struct Case
    {
        const char* name;
        QByteArray request;
        QProcessEnvironment environment;
    };
    // Besides missing programs, an empty, absent or malformed request also ends in the same answer
    // instead of an error of its own.
    const std::vector<Case> cases = {
        {"no mail program on a desktop without browser", request, without_mail.environment()},
        {"no xdg-mime to name the mail program", request, no_xdg_email},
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
