/*
 * Tests the commands that hand work to an external tool (photo capture, code scan, text
 * recognition, mail sharing of a loan PDF), together with run_tool itself. Fixture tells the
 * platform that the program runs from a bin folder inside a temporary directory. It writes beside
 * the program a shell script that saves its first argument to "mode" and its standard input to
 * "request", then runs the test's lines. answer makes that script print a fixed reply. Most tests
 * check how each reply is filtered or turned into a message. Others check where the tool is looked
 * up, that share_loan_pdf validates its input before writing under cache/loan-pdf-share, time
 * limits, flooding, and stopping on quit. A last test checks the environment that run_process
 * gives to the programs it starts.
 */
#include "tool_commands.h"
#include "commands.h"
#include "document_commands.h"
#include "process.h"

#include "address_cases.h"
#include "command_fixture.h"
#include "temp_dir.h"
#include "test_platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

using namespace lendra::commands;
using lendra::Result;
using lendra::testing::TempDir;
using lendra::testing::TestPlatform;

using lendra::testing::json_array;

namespace {

// Reads the whole file as raw bytes. A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::filesystem::path& path, const std::string& text)
{
    // Parent folders are created first, so a tool can be placed in a folder that does not exist
    // yet, such as dev/ or cache/.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::uint8_t> pdf_bytes(std::size_t size)
{
    // The buffer is filled with newlines and starts with "%PDF-" as far as it fits. For example,
    // size 5 gives exactly "%PDF-" and size 3 gives "%PD".
    std::vector<std::uint8_t> bytes(size, '\n');
    std::string_view start = "%PDF-";
    std::copy_n(start.begin(), std::min(start.size(), size), bytes.begin());
    return bytes;
}

// A program whose executable sits in `bin/` of a temporary folder, with a stand-in tool beside it
// that keeps its mode word and its request and then runs the test's shell lines.
struct Fixture : lendra::testing::CommandFixture
{
    std::filesystem::path bin = dir.path() / "bin";
    // This path is never created. Passed as the development fallback, it leaves the tool beside
    // the program as the only one that can run.
    std::filesystem::path missing_development = dir.path() / "nowhere" / "lendra-camera";

    // The platform reports the program's executable inside bin, so the tool is looked up in that
    // folder.
    Fixture() { platform.answer_executable(bin / "quillby-lendra"); }

    void tool(const std::string& lines, const std::filesystem::path& where = {})
    {
        auto path = where.empty() ? bin / "lendra-camera" : where;
        // printf '%s' writes the mode word with no newline, and cat saves the whole request. The
        // tool therefore reads standard input to its end before the test's lines run.
        write_file(path, "#!/bin/sh\nprintf '%s' \"$1\" > '" + dir.file("mode") + "'\ncat > '" + dir.file("request") +
                             "'\n" + lines + "\n");
        ::chmod(path.c_str(), 0755);
    }
    // The tool answers `answer` on its standard output.
    void answer(const std::string& answer) { tool("printf '%s' '" + answer + "'"); }

    std::string mode() const { return read_file(dir.path() / "mode"); }
    std::string request() const { return read_file(dir.path() / "request"); }
    std::filesystem::path shared(const std::string& name) const
    {
        // This is the folder where share_loan_pdf writes the PDF it hands to the tool.
        return dir.path() / "cache" / "loan-pdf-share" / name;
    }
};

} // namespace

// capture_camera reduces any reply to a photo and a cancelled flag. The photo passes only if it is
// a string, and cancelled is true only if it is the literal true. Anything else, an error that is
// not a string included, gives a null photo and false instead of a failure. Whitespace around the
// JSON is accepted.
TEST(ToolCommands, CaptureTakesOnlyAStringPhotoAndALiteralTrueCancelled)
{
    struct Case
    {
        std::string answer;
        std::string reply;
    };
    const Case cases[] = {
        {R"({"cancelled":true})", R"({"photo":null,"cancelled":true})"},
        {R"({"photo":"data:image/jpeg;base64,/9j/"})", R"({"photo":"data:image/jpeg;base64,/9j/","cancelled":false})"},
        {R"({"error":5})", R"({"photo":null,"cancelled":false})"},
        {R"({"photo":7,"cancelled":"true"})", R"({"photo":null,"cancelled":false})"},
        {R"([1,2])", R"({"photo":null,"cancelled":false})"},
        {R"(  {"cancelled":false}  )", R"({"photo":null,"cancelled":false})"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.answer(c.answer);
        auto reply = f.table.run("capture_camera", "{}");
        ASSERT_TRUE(reply.ok()) << c.answer << ": " << reply.error();
        EXPECT_EQ(reply.value(), c.reply) << c.answer;
        EXPECT_EQ(f.mode(), "capture");
        // The capture sends an empty object as its request.
        EXPECT_EQ(f.request(), "{}");
    }
}

TEST(ToolCommands, ScanGivesTheCodeReadOrTheCancelAndNothingElse)
{
    const std::string unexpected = "Le module caméra a donné une réponse inattendue.";
    // A code of 4096 characters is accepted and one of 4097 is refused.
    const std::string longest(4096, 'x');
    struct Case
    {
        std::string answer;
        bool ok;
        std::string text;
    };
    // A scan must answer exactly one non-empty string code, exactly {"cancelled":true}, or a
    // string error. A code together with cancelled, a false or quoted cancelled, a photo, an empty
    // object or an array all give the "unexpected answer" message.
    const Case cases[] = {
        {R"({"code":"quillby-lendra:item:3f2a8c1e-5b7d-4e9a-8c2f-1a2b3c4d5e6f"})", true,
         R"({"code":"quillby-lendra:item:3f2a8c1e-5b7d-4e9a-8c2f-1a2b3c4d5e6f"})"},
        {R"({"code":"caf\u00e9 \"9780201379624\""})", true, R"({"code":"café \"9780201379624\""})"},
        {R"({"cancelled":true})", true, R"({"cancelled":true})"},
        {R"({"code":")" + longest + R"("})", true, R"({"code":")" + longest + R"("})"},
        {R"({"code":")" + longest + R"(x"})", false, unexpected},
        {R"({"code":""})", false, unexpected},
        {R"({"code":42})", false, unexpected},
        {R"({"cancelled":false})", false, unexpected},
        {R"({"cancelled":"true"})", false, unexpected},
        {R"({"code":"A1","cancelled":true})", false, unexpected},
        {R"({"photo":"data:image/jpeg;base64,/9j/"})", false, unexpected},
        {R"({})", false, unexpected},
        {R"(["A1"])", false, unexpected},
        {R"({"error":"Aucune caméra détectée."})", false, "Aucune caméra détectée."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 60));
        Fixture f;
        f.answer(c.answer);
        auto reply = f.table.run("scan_camera", "{}");
        // Only the first 200 characters are shown, so that a failure with the long code does not
        // flood the log.
        ASSERT_EQ(reply.ok(), c.ok) << (reply.ok() ? reply.value() : reply.error()).substr(0, 200);
        EXPECT_EQ(c.ok ? reply.value() : reply.error(), c.text);
        EXPECT_EQ(f.mode(), "scan");
        EXPECT_EQ(f.request(), "{}");
    }
}

// When standard output is not exactly one JSON value, the reply is a fixed prefix followed by the
// start of standard error. This covers empty output, a cut object and two objects in a row.
// Standard error is cut to 600 bytes, and an invalid UTF-8 sequence becomes U+FFFD while valid
// multibyte characters are kept. A string error, even an empty one, is passed through as is.
TEST(ToolCommands, AToolWithoutAJsonAnswerGivesTheStartOfItsMessages)
{
    std::string long_text(700, 'x');
    struct Case
    {
        std::string lines;
        std::string message;
    };
    const Case cases[] = {
        {"printf 'Segmentation' >&2", "Le module natif n’a pas pu terminer. Segmentation"},
        {"true", "Le module natif n’a pas pu terminer. "},
        {"printf '{\"photo\":' ; printf 'cut' >&2", "Le module natif n’a pas pu terminer. cut"},
        {"printf '{\"a\":1}{\"b\":2}'", "Le module natif n’a pas pu terminer. "},
        {"printf '" + long_text + "' >&2", "Le module natif n’a pas pu terminer. " + std::string(600, 'x')},
        // é, a broken sequence, then a character of four bytes.
        {R"(printf 'caf\303\251 \303 ok \360\237\223\267' >&2)",
         "Le module natif n’a pas pu terminer. café \xEF\xBF\xBD ok \xF0\x9F\x93\xB7"},
        {"printf '{\"error\":\"Aucune caméra détectée.\"}'", "Aucune caméra détectée."},
        {"printf '{\"error\":\"\"}'", ""},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.tool(c.lines);
        auto reply = f.table.run("capture_camera", "{}");
        ASSERT_FALSE(reply.ok()) << c.lines;
        EXPECT_EQ(reply.error(), c.message) << c.lines;
    }
}

TEST(ToolCommands, TheExitStatusIsNotExamined)
{
    Fixture f;
    // The tool exits with status 3 and writes to standard error, yet its valid JSON reply is still
    // used.
    f.tool("printf '{\"cancelled\":true}'; printf 'bye' >&2; exit 3");
    auto reply = f.table.run("capture_camera", "{}");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply.value(), R"({"photo":null,"cancelled":true})");
}

// With no tool beside the program, the development path is used. Once one is written in bin, it
// wins even though the development tool still exists. It is started with the mode word as its only
// argument.
TEST(ToolCommands, TheToolBesideTheProgramComesBeforeTheDevelopmentOne)
{
    Fixture f;
    auto development = f.dir.path() / "dev" / "lendra-camera";
    f.tool("printf '{\"from\":\"development\"}'", development);
    auto reply = run_tool(f.platform, "capture", nlohmann::json::object(), development);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->dump(), R"({"from":"development"})");

    f.tool("printf '{\"from\":\"beside\"}'");
    reply = run_tool(f.platform, "capture", nlohmann::json::object(), development);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->dump(), R"({"from":"beside"})");
    EXPECT_EQ(f.platform.tool_runs().back().program, f.bin / "lendra-camera");
    EXPECT_EQ(f.platform.tool_runs().back().arguments, std::vector<std::string>{"capture"});
}

TEST(ToolCommands, AToolThatCannotStartOrAProgramWithoutFolderIsNamed)
{
    {
        Fixture f;
        auto reply = run_tool(f.platform, "capture", nlohmann::json::object(), f.missing_development);
        ASSERT_FALSE(reply.ok());
        // Neither tool exists, so the system's message for starting the development path is
        // reported, after the camera module prefix.
        EXPECT_EQ(reply.error(), "Module caméra : No such file or directory");
    }
    {
        Fixture f;
        f.answer("{}");
        ::chmod((f.bin / "lendra-camera").c_str(), 0644);
        auto reply = run_tool(f.platform, "capture", nlohmann::json::object(), f.missing_development);
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error(), "Module caméra : Permission denied");
    }
    {
        Fixture f;
        // A bare executable name with no folder gives a fixed message, and no tool is started.
        f.platform.answer_executable("quillby-lendra");
        auto reply = run_tool(f.platform, "capture", nlohmann::json::object(), f.missing_development);
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error(), "Application introuvable.");
        EXPECT_TRUE(f.platform.tool_runs().empty());
    }
    {
        Fixture f;
        // When the executable's location cannot be found, the platform's own message comes back
        // without the camera prefix.
        f.platform.fail_executable("No such file or directory");
        auto reply = run_tool(f.platform, "capture", nlohmann::json::object(), f.missing_development);
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error(), "No such file or directory");
    }
}

// The photo must begin with the exact, case-sensitive JPEG data-URL prefix and be at most
// 3,000,000 bytes long, prefix included. The prefix alone is accepted. A refused photo never
// starts the tool.
TEST(ToolCommands, RecognizeSerialChecksThePhotoBeforeStartingTheTool)
{
    const std::string prefix = "data:image/jpeg;base64,";
    struct Case
    {
        std::string photo;
        bool accepted;
    };
    const Case cases[] = {
        {prefix, true},
        {prefix + "/9j/4AAQ", true},
        {prefix + std::string(3'000'000 - prefix.size(), 'A'), true},
        {prefix + std::string(3'000'001 - prefix.size(), 'A'), false},
        {"data:image/png;base64,iVBORw0KGgo=", false},
        {"DATA:image/jpeg;base64,/9j/", false},
        {prefix.substr(0, prefix.size() - 1), false},
        {"", false},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.answer(R"({"lines":["S/N: ABC123","Model 5"]})");
        auto reply = f.table.run("recognize_serial", nlohmann::json{{"photo", c.photo}}.dump());
        SCOPED_TRACE(c.photo.substr(0, 40) + " (" + std::to_string(c.photo.size()) + " bytes)");
        if (c.accepted) {
            ASSERT_TRUE(reply.ok()) << reply.error();
            EXPECT_EQ(reply.value(), R"({"lines":["S/N: ABC123","Model 5"]})");
            EXPECT_EQ(f.mode(), "ocr");
            // The tool receives the photo unchanged under "photo", with mode "ocr".
            EXPECT_EQ(f.request(), R"({"photo":")" + c.photo + R"("})");
        } else {
            ASSERT_FALSE(reply.ok());
            EXPECT_EQ(reply.error(), "Photo invalide.");
            EXPECT_TRUE(f.platform.tool_runs().empty());
        }
    }
}

// Recognition keeps only "lines", which must be an array of strings. Extra keys are dropped. A
// missing or mistyped field gives a decoding message, and a string error is passed through.
TEST(ToolCommands, RecognizeSerialReadsTheAnswerAsLinesOfText)
{
    struct Case
    {
        std::string answer;
        bool ok;
        std::string text;
    };
    const Case cases[] = {
        {R"({"lines":[]})", true, R"({"lines":[]})"},
        {R"({"lines":["Numéro de série - 42"],"extra":1})", true, R"({"lines":["Numéro de série - 42"]})"},
        {R"({})", false, "missing field `lines`"},
        {R"({"lines":"S/N 1"})", false, R"(invalid type: string "S/N 1", expected a sequence)"},
        {R"({"lines":["a",1]})", false, "invalid type: integer `1`, expected a string"},
        {R"({"error":"Image illisible."})", false, "Image illisible."},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.answer(c.answer);
        auto reply = f.table.run("recognize_serial", R"({"photo":"data:image/jpeg;base64,/9j/"})");
        ASSERT_EQ(reply.ok(), c.ok) << c.answer;
        EXPECT_EQ(c.ok ? reply.value() : reply.error(), c.text) << c.answer;
    }
}

namespace {

std::string share_args(const std::string& name, const std::vector<std::uint8_t>& bytes, const std::string& to,
                       const std::vector<std::string>& cc)
{
    // Every argument except the bytes is built as JSON. The closing brace is then removed so that
    // the bytes can be added inline as a number array made by json_array, instead of as an upload
    // reference.
    nlohmann::json args = {{"name", name}, {"to", to}, {"cc", cc}, {"subject", "Prêt"}, {"body", "Bonjour,\nMerci"}};
    std::string text = args.dump();
    text.pop_back();
    return text + R"(,"bytes":)" + json_array(bytes) + "}";
}

} // namespace

// A name is valid only if it ends in lower-case ".pdf" and holds no slash or backslash, so ".pdf"
// alone passes. An empty "to" with no copies is allowed. A line break in any address is refused
// with the same generic message. A PDF one byte over max_pdf_bytes gets a size message instead.
TEST(ToolCommands, ShareLoanPdfChecksTheDocumentAndAddressesBeforeWriting)
{
    const std::string invalid = "Document ou destinataires invalides.";
    struct Case
    {
        std::string name;
        std::size_t size;
        std::string to;
        std::vector<std::string> cc;
        std::string refusal; // none: shared
    };
    const Case cases[] = {
        {"Pret-Camera-1a2b3c4d.pdf", 300, "eleve@ecole.be", {"prof@ecole.be"}, ""},
        {".pdf", 5, "", {}, ""},
        {"a.pdf", max_pdf_bytes, "eleve@ecole.be", {}, ""},
        {"a.pdf", max_pdf_bytes + 1, "eleve@ecole.be", {}, "PDF trop volumineux (20,1 Mo) : 20 Mo au plus."},
        {"a.PDF", 300, "eleve@ecole.be", {}, invalid},
        {"x/a.pdf", 300, "eleve@ecole.be", {}, invalid},
        {"x\\a.pdf", 300, "eleve@ecole.be", {}, invalid},
        {"a.pdf", 300, "eleve@ecole.be\nBcc: autre@ecole.be", {}, invalid},
        {"a.pdf", 300, "eleve@ecole.be", {"prof@ecole.be", "autre@ecole.be\r"}, invalid},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.answer(R"({"opened":true})");
        auto bytes = pdf_bytes(c.size);
        SCOPED_TRACE(c.name + " " + std::to_string(c.size) + " " + c.to);
        // As the page sends them: the bytes ahead of the call, the call naming them.
        f.sending(bytes);
        // The bytes argument names the upload sent just before it, rather than carrying the bytes.
        auto reply = f.run("share_loan_pdf", nlohmann::json{{"name", c.name},
                                                            {"to", c.to},
                                                            {"cc", c.cc},
                                                            {"subject", "Prêt"},
                                                            {"body", "Bonjour,\nMerci"},
                                                            {"bytes", {{"$upload", "1.bytes"}}}});
        if (c.refusal.empty()) {
            ASSERT_TRUE(reply.ok()) << reply.error();
            // A share that succeeds answers JSON null, and the written file holds exactly the
            // bytes sent.
            EXPECT_EQ(reply.value(), "null");
            EXPECT_EQ(read_file(f.shared(c.name)), std::string(bytes.begin(), bytes.end()));
            EXPECT_EQ(f.mode(), "share");
        } else {
            ASSERT_FALSE(reply.ok());
            EXPECT_EQ(reply.error(), c.refusal);
            EXPECT_TRUE(f.platform.tool_runs().empty());
            // A refused share creates not even the cache folder, because the checks run before
            // anything is written.
            EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "cache"));
        }
    }
}

TEST(ToolCommands, ShareRefusesAnAddressOutsideTheMailRuleByNameBeforeWriting)
{
    for (const auto& c : lendra::testing::address_cases()) {
        // Addresses with CR or LF are skipped here because the line-break check refuses them
        // first, with a different message.
        if (std::string(c.text).find_first_of("\r\n") != std::string::npos)
            continue; // refused earlier, as a line break
        for (bool as_copy : {false, true}) {
            SCOPED_TRACE(std::string(c.text) + (as_copy ? " in cc" : " in to"));
            Fixture f;
            f.answer(R"({"opened":true})");
            auto reply = as_copy ? f.table.run("share_loan_pdf", share_args("a.pdf", pdf_bytes(20), "", {c.text}))
                                 : f.table.run("share_loan_pdf", share_args("a.pdf", pdf_bytes(20), c.text, {}));
            // An empty address is accepted only as the main recipient, never as a copy.
            bool accepted = c.valid || (!as_copy && std::string(c.text).empty());
            if (accepted) {
                EXPECT_TRUE(reply.ok()) << reply.error();
            } else {
                ASSERT_FALSE(reply.ok());
                EXPECT_EQ(reply.error(), std::string("L’adresse e-mail « ") + c.text + " » n’est pas valide.");
                EXPECT_TRUE(f.platform.tool_runs().empty());
                EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "cache"));
            }
        }
    }
}

TEST(ToolCommands, TheShareFolderAndItsDocumentsAreForTheirOwnerOnly)
{
    // Returns the permission and special bits of a path, with the file-type bits masked off.
    auto mode = [](const std::filesystem::path& path) {
        struct stat st
        {
        };
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    for (bool left_open : {false, true}) {
        SCOPED_TRACE(left_open ? "left open by an earlier version" : "new");
        Fixture f;
        f.answer(R"({"opened":true})");
        auto folder = f.shared("a.pdf").parent_path();
        // This case gives the folders and an old file loose permissions, 0755 and 0644, so the
        // share must tighten what already exists as well as what it creates.
        if (left_open) {
            std::filesystem::create_directories(folder);
            write_file(f.shared("a.pdf"), "ancien");
            ::chmod(folder.parent_path().c_str(), 0755);
            ::chmod(folder.c_str(), 0755);
            ::chmod(f.shared("a.pdf").c_str(), 0644);
        }
        // A 022 umask would otherwise leave new folders at 0755. The old mask is restored at once
        // so that later tests keep it.
        auto old_mask = ::umask(022);
        auto reply = f.table.run("share_loan_pdf", share_args("a.pdf", pdf_bytes(20), "eleve@ecole.be", {}));
        ::umask(old_mask);
        ASSERT_TRUE(reply.ok()) << reply.error();
        EXPECT_EQ(mode(folder.parent_path()), 0700u);
        EXPECT_EQ(mode(folder), 0700u);
        EXPECT_EQ(mode(f.shared("a.pdf")), 0600u);
        // Every file in the share folder is checked, not only the one just written.
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            EXPECT_EQ(mode(entry.path()), 0600u) << entry.path();
    }
}

TEST(ToolCommands, ShareSendsEveryAddressAndTheCopiesApartInOrderedKeys)
{
    Fixture f;
    f.answer(R"({"opened":true})");
    auto reply = f.table.run("share_loan_pdf", share_args("Pret-Camera-1a2b3c4d.pdf", pdf_bytes(40), "eleve@ecole.be",
                                                          {"prof@ecole.be", "autre@ecole.be"}));
    ASSERT_TRUE(reply.ok()) << reply.error();
    auto path = f.shared("Pret-Camera-1a2b3c4d.pdf").string();
    // The request's keys come out in alphabetical order. "recipients" lists the main address
    // followed by the copies in their given order, and the copies are also sent apart under "cc".
    // "path" is the written file.
    EXPECT_EQ(f.request(),
              R"({"body":"Bonjour,\nMerci","cc":["prof@ecole.be","autre@ecole.be"],"path":")" + path +
                  R"(","recipients":["eleve@ecole.be","prof@ecole.be","autre@ecole.be"],"subject":"Prêt"})");
}

TEST(ToolCommands, AFailedShareAnswersTheToolsMessageAndKeepsThePdf)
{
    Fixture f;
    f.answer(R"({"error":"Aucune application compatible avec le partage par e-mail."})");
    std::filesystem::create_directories(f.shared("x").parent_path());
    // The old file is longer than the new PDF, so the check below also shows that the file is
    // fully replaced, not just overwritten at its start.
    write_file(f.shared("a.pdf"), "ancien document, plus long que le nouveau");
    auto reply = f.table.run("share_loan_pdf", share_args("a.pdf", pdf_bytes(20), "eleve@ecole.be", {}));
    ASSERT_FALSE(reply.ok());
    // The tool's string error becomes the command's error, and the written PDF is kept.
    EXPECT_EQ(reply.error(), "Aucune application compatible avec le partage par e-mail.");
    auto bytes = pdf_bytes(20);
    EXPECT_EQ(read_file(f.shared("a.pdf")), std::string(bytes.begin(), bytes.end()));
}

TEST(ToolCommands, ShareAnswersWhenTheToolEndsEvenIfWhatItStartedKeepsItsOutput)
{
    // The mail program a tool hands over to may live on with the tool's streams; the answer must
    // come while it still runs.
    Fixture f;
    auto ended = f.dir.path() / "mail-program-ended";
    // The background subshell keeps the tool's standard output open for 20 seconds after the tool
    // has printed and exited.
    f.tool("(sleep 20; touch '" + ended.string() + "') & printf '{\"opened\":true}'");
    auto reply = f.table.run("share_loan_pdf", share_args("a.pdf", pdf_bytes(20), "eleve@ecole.be", {}));
    ASSERT_TRUE(reply.ok()) << reply.error();
    // The marker file is still missing, which shows that the answer came when the tool ended, not
    // when its output closed.
    EXPECT_FALSE(std::filesystem::exists(ended));
}

TEST(ToolCommands, AToolThatLeavesWithoutReadingItsRequestIsAWriteErrorNotACrash)
{
    // Three megabytes do not fit in the pipe: the writer finds the reader gone, which would end the
    // whole program by its signal.
    Fixture f;
    // This tool closes its standard input at once, and yet still prints a valid answer.
    write_file(f.bin / "lendra-camera", "#!/bin/sh\nexec 0<&-\nprintf '{\"lines\":[]}'\n");
    ::chmod((f.bin / "lendra-camera").c_str(), 0755);
    // The photo stays under the 3,000,000-byte limit, so it reaches the tool, but it is far too
    // large for the pipe to absorb.
    std::string photo = "data:image/jpeg;base64," + std::string(2'999'000, 'A');
    // The run happens in a child process. Exit code 0 and standard error reading exactly "Broken
    // pipe" show that the failed write came back as the command's error and did not end the
    // process.
    EXPECT_EXIT(
        {
            auto reply = f.table.run("recognize_serial", nlohmann::json{{"photo", photo}}.dump());
            std::fputs(reply.ok() ? reply.value().c_str() : reply.error().c_str(), stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "^Broken pipe$");
}

TEST(ToolCommands, ShareRefusesMissingOrMistypedArguments)
{
    Fixture f;
    f.answer(R"({"opened":true})");
    // A missing cc key and a string cc are both refused while the arguments are decoded, and no
    // tool is started.
    EXPECT_EQ(
        f.table.run("share_loan_pdf", R"({"name":"a.pdf","bytes":[37,80,68,70,45],"to":"","subject":"","body":""})")
            .error(),
        "command share_loan_pdf missing required key cc");
    EXPECT_EQ(f.table
                  .run("share_loan_pdf",
                       R"({"name":"a.pdf","bytes":[37,80,68,70,45],"to":"","cc":"a@b.be","subject":"","body":""})")
                  .error(),
              R"(invalid args `cc` for command `share_loan_pdf`: invalid type: string "a@b.be", expected a sequence)");
    EXPECT_TRUE(f.platform.tool_runs().empty());
}

// Recognition and the mail hand-over have a time limit, a capture or a scan waits for its user as
// long as the program runs; a tool writing without end is stopped whatever its mode. The limits run sixty
// times faster here (the ocr one is 1 s), and a stopped tool goes with what it started.
TEST(ToolCommands, AToolPastItsLimitOrFloodingIsStoppedWithWhatItStarted)
{
    struct Case
    {
        const char* label;
        const char* mode;
        std::string lines;
        std::string failure; // empty: the tool's answer comes through
        // At 60, the ocr limit is 1 s. The ocr flood case uses 6, which gives a 10 s limit, so
        // that flood detection, not the time limit, is what stops it.
        int divisor = 60;    // a flood is told from a tool past its limit only well before the limit
    };
    const std::string too_long_ocr = "La lecture du texte a pris trop de temps et a été arrêtée.";
    const std::string too_long_share = "La préparation du courriel a pris trop de temps et a été arrêtée.";
    const std::string flooding = "Le module caméra a écrit bien plus qu’une réponse et a été arrêté.";
    // Records the pid of a helper it starts, then never answers.
    const std::string silent = "sleep 600 & echo $! > \"$(dirname \"$0\")/helper\"\nwait";
    const Case cases[] = {
        {"ocr never answering", "ocr", silent, too_long_ocr},
        {"share never answering", "share", silent, too_long_share},
        {"ocr flooding its output", "ocr", "exec yes", flooding, 6},
        {"capture flooding its output", "capture", "exec yes", flooding},
        {"capture flooding its messages", "capture", "exec yes >&2", flooding},
        {"capture answering after the ocr limit", "capture", "sleep 2\nprintf '{\"cancelled\":true}'", ""},
        {"scan answering after the ocr limit", "scan", "sleep 2\nprintf '{\"cancelled\":true}'", ""},
        {"scan flooding its output", "scan", "exec yes", flooding},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Fixture f;
        f.platform.shorten_time_limits(c.divisor);
        f.tool(c.lines);
        auto answer = run_tool(f.platform, c.mode, nlohmann::json::object(), f.missing_development);
        EXPECT_EQ(answer.ok() ? "" : answer.error(), c.failure);
        if (answer.ok()) {
            EXPECT_EQ(answer.value(), nlohmann::json({{"cancelled", true}}));
        }
        auto helper = f.bin / "helper";
        if (std::filesystem::exists(helper)) {
            pid_t pid = std::stoi(read_file(helper));
            // Reaped by init once killed: gone within moments.
            for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i)
                ::usleep(20'000);
            EXPECT_NE(::kill(pid, 0), 0) << "the tool's helper still runs";
        }
    }
    // With no shortening, each mode's recorded limit is checked: 60,000 ms for ocr, 30,000 ms for
    // share, and none for capture or scan.
    Fixture f;
    f.answer(R"({"lines":[]})");
    ASSERT_TRUE(run_tool(f.platform, "ocr", nlohmann::json::object(), f.missing_development).ok());
    ASSERT_TRUE(run_tool(f.platform, "share", nlohmann::json::object(), f.missing_development).ok());
    ASSERT_TRUE(run_tool(f.platform, "capture", nlohmann::json::object(), f.missing_development).ok());
    ASSERT_TRUE(run_tool(f.platform, "scan", nlohmann::json::object(), f.missing_development).ok());
    auto runs = f.platform.tool_runs();
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0].time_limit, std::chrono::milliseconds(60'000));
    EXPECT_EQ(runs[1].time_limit, std::chrono::milliseconds(30'000));
    EXPECT_EQ(runs[2].time_limit, std::nullopt);
    EXPECT_EQ(runs[3].time_limit, std::nullopt);
}

TEST(ToolCommands, QuittingStopsAToolUnderWayAndAnyStartedLater)
{
    Fixture f;
    // exec makes the sleeping process the tool itself, so stopping it ends the whole script.
    f.tool("exec sleep 600");
    std::optional<Result<nlohmann::json>> answer;
    std::thread worker(
        [&] { answer = run_tool(f.platform, "capture", nlohmann::json::object(), f.missing_development); });
    // The tool has started once it has taken its request.
    for (int i = 0; i < 500 && !std::filesystem::exists(f.dir.path() / "request"); ++i)
        ::usleep(10'000);
    f.platform.stop_tools();
    worker.join();
    const std::string stopped = "Le module caméra a été arrêté à la fermeture du programme.";
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->ok() ? "" : answer->error(), stopped);
    // The stop lasts. A run started after stop_tools gets the same message at once.
    auto later = run_tool(f.platform, "capture", nlohmann::json::object(), f.missing_development);
    EXPECT_EQ(later.ok() ? "" : later.error(), stopped);
}

// A value the program changes for its own window does not reach the programs it starts.
TEST(HelperEnvironment, HelpersStartWithTheEnvironmentKeptForThem)
{
    ::setenv("LENDRA_TEST_KEPT", "celle de l’utilisateur", 1);
    // This takes the environment as it is now. The value set just below is therefore the program's
    // own and must not reach helpers while the kept copy is in use.
    lendra::keep_environment_for_helpers();
    ::setenv("LENDRA_TEST_KEPT", "celle du moteur", 1);
    auto run = lendra::run_process("/usr/bin/env", {}, "", 1 << 20);
    lendra::forget_environment_for_helpers();
    // After forget_environment_for_helpers, helpers see the current environment again, engine
    // value included.
    auto again = lendra::run_process("/usr/bin/env", {}, "", 1 << 20);
    ::unsetenv("LENDRA_TEST_KEPT");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_NE(again->out.find("LENDRA_TEST_KEPT=celle du moteur\n"), std::string::npos) << again->out;
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_NE(run->out.find("LENDRA_TEST_KEPT=celle de l’utilisateur\n"), std::string::npos) << run->out;
    EXPECT_EQ(run->out.find("celle du moteur"), std::string::npos);
}
