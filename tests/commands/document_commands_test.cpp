/*
 * Exercises the document commands: saving a label PDF or a CSV through the platform's save dialog,
 * the save_file routine beneath them, and printing. Each test builds a Fixture whose platform
 * answers the save dialog with label.pdf in its temporary folder. The tests check the exact
 * refusal texts and that a refused input never reaches the dialog or the disk. They also check
 * that a save replaces the target whole, keeps its permissions, leaves no temporary file, and
 * passes the system's error text on failure.
 */
#include "document_commands.h"
#include "commands.h"

#include "command_fixture.h"
#include "temp_dir.h"
#include "test_platform.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace lendra::commands;
using lendra::testing::TempDir;
using lendra::testing::TestPlatform;

using lendra::testing::json_array;

namespace {

// Fills size bytes with newlines and overwrites the start with the given header, cut short when
// size is smaller.
std::vector<std::uint8_t> pdf_bytes(std::size_t size, std::string_view start = "%PDF-")
{
    std::vector<std::uint8_t> bytes(size, '\n');
    std::copy_n(start.begin(), std::min(start.size(), size), bytes.begin());
    return bytes;
}

std::string text(const std::vector<std::uint8_t>& bytes)
{
    return {bytes.begin(), bytes.end()};
}

// Arguments with the bytes as a JSON number array; save_csv takes the same shape.
std::string save_label_args(const std::string& name, const std::vector<std::uint8_t>& bytes)
{
    return R"({"name":")" + name + R"(","bytes":)" + json_array(bytes) + "}";
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Fixture : lendra::testing::CommandFixture
{
    // The path the stubbed save dialog answers with.
    std::filesystem::path target = dir.path() / "label.pdf";

    Fixture() { platform.answer_save(target); }
};

} // namespace

TEST(DocumentCommands, SaveLabelPdfChecksTheNameAndBytesBeforeAnyDialog)
{
    const std::string too_large = "PDF trop volumineux (20,1 Mo) : 20 Mo au plus.";
    struct Case
    {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::string refusal; // none: saved
    };
    // The bytes must start with exactly %PDF-. A bad header is reported as invalid even when the
    // size is also over. The name must end in lower-case .pdf and contain no slash or backslash,
    // and a bare .pdf is allowed.
    const Case cases[] = {
        {".pdf", pdf_bytes(5), ""},
        {"a.pdf", pdf_bytes(300), ""},
        {"a.pdf", pdf_bytes(max_pdf_bytes), ""},
        {"a.pdf", pdf_bytes(max_pdf_bytes + 1), too_large},
        {"a.pdf", pdf_bytes(4, "%PDF"), "PDF invalide."},
        {"a.pdf", pdf_bytes(300, "%PDX-"), "PDF invalide."},
        {"a.pdf", pdf_bytes(max_pdf_bytes + 1, "%PDX-"), "PDF invalide."},
        {"a.PDF", pdf_bytes(300), "PDF invalide."},
        {"x/y.pdf", pdf_bytes(300), "PDF invalide."},
        {R"(x\\y.pdf)", pdf_bytes(300), "PDF invalide."},
        {"abc", pdf_bytes(300), "PDF invalide."},
        {"pdf", pdf_bytes(300), "PDF invalide."},
    };
    for (const auto& c : cases) {
        Fixture f;
        SCOPED_TRACE(c.name + " with " + std::to_string(c.bytes.size()) + " bytes");
        // As the page sends them: the bytes ahead of the call, the call naming them.
        f.sending(c.bytes);
        auto reply = f.run("save_label_pdf", nlohmann::json{{"name", c.name}, {"bytes", {{"$upload", "1.bytes"}}}});
        if (c.refusal.empty()) {
            ASSERT_TRUE(reply.ok()) << reply.error();
            EXPECT_EQ(reply.value(), "null");
            EXPECT_EQ(read_file(f.target), text(c.bytes));
        } else {
            ASSERT_FALSE(reply.ok());
            EXPECT_EQ(reply.error(), c.refusal);
            // Refusals happen before the dialog is ever opened.
            EXPECT_FALSE(f.platform.last_save_request().has_value());
            EXPECT_FALSE(std::filesystem::exists(f.target));
        }
    }
}

TEST(DocumentCommands, SaveLabelPdfTakesTheBytesAsNumbersToo)
{
    Fixture f;
    auto bytes = pdf_bytes(300);
    auto reply = f.table.run("save_label_pdf", save_label_args("a.pdf", bytes));
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(read_file(f.target), text(bytes));
}

TEST(DocumentCommands, SaveLabelPdfRefusesMissingArguments)
{
    Fixture f;
    EXPECT_EQ(f.table.run("save_label_pdf", R"({"bytes":[37,80,68,70,45]})").error(),
              "command save_label_pdf missing required key name");
    // 256 does not fit in a byte, so the call fails.
    EXPECT_FALSE(f.table.run("save_label_pdf", R"({"name":"a.pdf","bytes":[37,80,68,70,256]})").ok());
}

TEST(DocumentCommands, SaveFileProposesTheNameWithAFilterOnItsExtension)
{
    struct Case
    {
        std::string name;
        std::string extension;
    };
    // The extension is what follows the last dot; a name without one gets pdf.
    const Case cases[] = {{"Caméra-QR-1a2b3c4d.pdf", "pdf"}, {"sauvegarde.2024.zip", "zip"}, {"inventaire", "pdf"}};
    for (const auto& c : cases) {
        Fixture f;
        ASSERT_TRUE(save_file(f.platform, c.name, pdf_bytes(10)).ok());
        const auto& request = f.platform.last_save_request();
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->name, c.name);
        EXPECT_EQ(request->filter_name, "Quillby-Lendra");
        EXPECT_EQ(request->extension, c.extension);
    }
}

TEST(DocumentCommands, ACancelledDialogAnswersEnregistrementAnnuleAndWritesNothing)
{
    Fixture f;
    f.platform.answer_save(std::nullopt);
    auto reply = f.table.run("save_label_pdf", save_label_args("a.pdf", pdf_bytes(50)));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "Enregistrement annulé.");
    EXPECT_TRUE(std::filesystem::is_empty(f.dir.path()));
}

TEST(DocumentCommands, SavingReplacesAnExistingFileAndLeavesNothingElseBeside)
{
    Fixture f;
    // The old file holds 100,000 bytes, far more than the new 20, so a leftover tail would show.
    std::ofstream(f.target) << std::string(100'000, 'x');
    ASSERT_TRUE(save_file(f.platform, "label.pdf", pdf_bytes(20)).ok());
    EXPECT_EQ(read_file(f.target), text(pdf_bytes(20)));
    // Only the target remains, so no temporary file was left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.dir.path()), {}), 1);
}

TEST(DocumentCommands, AWriteFailureAnswersTheSystemTextAndLeavesNoFile)
{
    struct Case
    {
        std::string where;
        std::string message;
    };
    // Three ways the chosen path can fail: no parent folder, a parent that is a file, and a target
    // that is a folder.
    const Case cases[] = {
        {"missing/label.pdf", "No such file or directory"},
        {"plain-file/label.pdf", "Not a directory"},
        {"existing-folder", "Is a directory"},
    };
    Fixture f;
    std::ofstream(f.dir.path() / "plain-file") << "x";
    std::filesystem::create_directory(f.dir.path() / "existing-folder");
    for (const auto& c : cases) {
        f.platform.answer_save(f.dir.path() / c.where);
        auto saved = save_file(f.platform, "label.pdf", pdf_bytes(20));
        ASSERT_FALSE(saved.ok()) << c.where;
        EXPECT_EQ(saved.error(), c.message) << c.where;
    }
    EXPECT_TRUE(std::filesystem::is_empty(f.dir.path() / "existing-folder"));
    // Only plain-file and existing-folder remain in the temporary folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.dir.path()), {}), 2);
}

// Run as an ordinary user: an administrator may write into any folder.
TEST(DocumentCommands, AFolderThatIsNotWritableAnswersPermissionDenied)
{
    Fixture f;
    auto folder = f.dir.path() / "read-only";
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0555);
    ::chmod(f.dir.path().c_str(), 0755);
    f.platform.answer_save(folder / "label.pdf");
    // The save runs in a child process, which first switches to an unprivileged id when running as
    // root. Exit 0 with exactly this error text is the only pass; exit 2 means the switch failed.
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                std::_Exit(2);
            auto saved = save_file(f.platform, "label.pdf", pdf_bytes(20));
            std::fputs(saved.ok() ? "saved" : saved.error().c_str(), stderr);
            std::_Exit(saved.ok() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "^Permission denied$");
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(DocumentCommands, AReplacedFileKeepsItsPermissions)
{
    Fixture f;
    // Each mode is set on the old file and must survive the replacement.
    for (mode_t mode : {0600, 0640, 0664}) {
        std::ofstream(f.target) << "ancien";
        ::chmod(f.target.c_str(), mode);
        ASSERT_TRUE(save_file(f.platform, "label.pdf", pdf_bytes(20)).ok());
        struct stat st
        {
        };
        ASSERT_EQ(::stat(f.target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(read_file(f.target), text(pdf_bytes(20)));
    }
}

// A disk that fills up half-way: the system's text, and nothing left beside the target.
TEST(DocumentCommands, AFailedWriteRemovesItsTemporaryFile)
{
    Fixture f;
    // In a child process, SIGXFSZ is ignored, so writing past the 50,000-byte file size limit
    // fails with an error instead of ending the process, and 100,000 bytes crosses that limit.
    EXPECT_EXIT(
        {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = 50'000;
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                std::_Exit(2);
            auto saved = save_file(f.platform, "label.pdf", pdf_bytes(100'000));
            std::fputs(saved.ok() ? "saved" : saved.error().c_str(), stderr);
            std::_Exit(saved.ok() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "^File too large$");
    // Neither the target nor any temporary file remains.
    EXPECT_TRUE(std::filesystem::is_empty(f.dir.path()));
}

TEST(DocumentCommands, PrintPageAnswersTheOutcomeOfThePrintDialog)
{
    struct Case
    {
        lendra::Result<bool> outcome;
        lendra::Result<std::string> reply;
    };
    // A confirmed dialog answers null, a cancelled one gives a fixed refusal, and a platform
    // failure passes through unchanged.
    const Case cases[] = {
        {true, std::string("null")},
        {false, lendra::fail("Impression annulée.")},
        {lendra::fail("L’impression a échoué."), lendra::fail("L’impression a échoué.")},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.platform.answer_print(c.outcome);
        auto reply = f.table.run("print_page", "{}");
        EXPECT_EQ(f.platform.prints(), 1);
        ASSERT_EQ(reply.ok(), c.reply.ok());
        EXPECT_EQ(reply.ok() ? reply.value() : reply.error(), c.reply.ok() ? c.reply.value() : c.reply.error());
    }
}

TEST(DocumentCommands, SaveCsvTakesUtf8TextUnderAPlainCsvName)
{
    // Valid UTF-8 with a byte order mark and CRLF line ends, which must be saved byte for byte.
    const std::string table = "\xEF\xBB\xBF\"Ligne\";\"État\"\r\n\"3\";\"Doublon\"\r\n";
    const std::vector<std::uint8_t> good(table.begin(), table.end());
    // 0xC9 followed by a plain letter is not valid UTF-8, so these bytes are refused.
    const std::vector<std::uint8_t> latin = {'"', 0xC9, 't', 'a', 't', '"'};
    struct Case
    {
        std::string name;
        std::vector<std::uint8_t> bytes;
        bool accepted;
    };
    // Refused: a .txt name, a name with a slash, non-UTF-8 bytes, and a name of 201 characters
    // (197 a's plus .csv).
    const Case cases[] = {
        {"erreurs.csv", good, true},
        {"erreurs.txt", good, false},
        {"x/erreurs.csv", good, false},
        {"erreurs.csv", latin, false},
        {std::string(197, 'a') + ".csv", good, false},
    };
    for (const auto& c : cases) {
        Fixture f;
        SCOPED_TRACE(c.name);
        auto reply = f.table.run("save_csv", save_label_args(c.name, c.bytes));
        if (c.accepted) {
            ASSERT_TRUE(reply.ok()) << reply.error();
            EXPECT_EQ(read_file(f.target), table);
        } else {
            EXPECT_EQ(reply.ok() ? "" : reply.error(), "Fichier CSV invalide.");
            EXPECT_FALSE(std::filesystem::exists(f.target));
        }
    }
}
