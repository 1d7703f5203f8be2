// The `ocr` mode from outside: requests on standard input, one compact answer on standard output.
#include "temp_dir.h"
#include "tool_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QFile>

#include <chrono>
#include <cstdio>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

using lendra::testing::run_tool;
using nlohmann::json;

namespace {

// The folder of label photos and their labels.json, a path fixed when the tests are built.
std::string labels_dir()
{
    return LENDRA_TEST_LABELS;
}

// A file's bytes; a file that cannot be opened is recorded as a non-fatal failure naming the path,
// and the test goes on with what readAll gives.
QByteArray file_bytes(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path;
    return file.readAll();
}

// Plain base64 of a file, padded and on one line, with no data prefix.
std::string base64_of(const std::string& path)
{
    return file_bytes(path).toBase64().toStdString();
}

// The request body {"photo": ...} as compact JSON; the photo string goes in exactly as given, so
// callers add the data prefix themselves or leave it out on purpose.
QByteArray photo_request(const std::string& photo)
{
    return QByteArray::fromStdString(json{{"photo", photo}}.dump());
}

// labels.json describes the fixtures; the tests read its "labels", "turned", "hard_codes" and
// "png" parts. A missing or malformed file makes json::parse throw, which fails the test.
json labels()
{
    std::ifstream in(labels_dir() + "/labels.json");
    return json::parse(in);
}

// A line carries the serial when it is the serial, or ends with it after a prefix such as "S/N: ".
bool carries_serial(const std::string& line, const std::string& serial)
{
    if (line == serial)
        return true;
    // Past this check the line is longer than the serial, so the character before the serial
    // exists. With serial "AB12": "S/N: AB12" has ' ' before it and counts, "XAB12" has 'X' and
    // does not.
    if (line.size() <= serial.size() || line.compare(line.size() - serial.size(), serial.size(), serial) != 0)
        return false;
    char before = line[line.size() - serial.size() - 1];
    return before == ' ' || before == ':';
}

json lines_of(const QByteArray& answer)
{
    // Anything but an object whose only key is "lines" gives a null json, so a caller's is_array()
    // check also rejects error answers and answers with extra keys.
    auto parsed = json::parse(answer.toStdString(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || parsed.size() != 1 || !parsed.contains("lines"))
        return json();
    return parsed["lines"];
}

} // namespace

TEST(ToolOcr, AnswersEveryRequestShapeWithOneCompactAnswer)
{
    const std::string blank = base64_of(labels_dir() + "/blank.jpg");
    std::string broken_line = blank;
    // A line break 76 characters in, where line-wrapped base64 would break; the tool must refuse
    // it rather than skip it.
    broken_line.insert(76, "\n");
    struct Case
    {
        const char* name;
        QByteArray request;
        std::string answer;
    };
    // Every malformed request gets the same "Photo illisible." answer; only bytes that decode but
    // are no image get a different error. Both the data prefix and keys beside "photo" are
    // optional.
    const std::vector<Case> cases = {
        {"empty request", "", R"({"error":"Photo illisible."})"},
        {"not JSON", "photo", R"({"error":"Photo illisible."})"},
        {"JSON but not an object", R"(["data:image/jpeg;base64,AAAA"])", R"({"error":"Photo illisible."})"},
        {"no photo", R"({"image":"AAAA"})", R"({"error":"Photo illisible."})"},
        {"photo not a string", R"({"photo":42})", R"({"error":"Photo illisible."})"},
        {"empty photo", photo_request(""), R"({"error":"Photo illisible."})"},
        {"nothing after the comma", photo_request("data:image/jpeg;base64,"), R"({"error":"Photo illisible."})"},
        {"only a comma", photo_request(","), R"({"error":"Photo illisible."})"},
        {"line break in the base64", photo_request("data:image/jpeg;base64," + broken_line),
         R"({"error":"Photo illisible."})"},
        {"character outside base64", photo_request("data:image/jpeg;base64,AAA*"), R"({"error":"Photo illisible."})"},
        {"base64 cut short", photo_request("data:image/jpeg;base64," + blank.substr(0, blank.size() - 1)),
         R"({"error":"Photo illisible."})"},
        {"padding inside", photo_request("AA==AAAA"), R"({"error":"Photo illisible."})"},
        {"a second comma", photo_request("data:image/jpeg;base64,AAAA,AAAA"), R"({"error":"Photo illisible."})"},
        {"bytes that are no image", photo_request("data:image/jpeg;base64,aGVsbG8gd29ybGQ="),
         R"({"error":"Unsupported image format"})"},
        {"blank photo", photo_request("data:image/jpeg;base64," + blank), R"({"lines":[]})"},
        {"bare base64 without the data prefix", photo_request(blank), R"({"lines":[]})"},
        {"unknown keys beside the photo", QByteArray::fromStdString(json{{"x", 1}, {"photo", blank}}.dump()),
         R"({"lines":[]})"},
    };
    // Each answer, error or not, comes with exit status 0 and nothing on standard error: the error
    // is in the answer, not in how the tool ends.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = run_tool({"ocr"}, c.request);
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out.toStdString(), c.answer);
        EXPECT_EQ(run.err.toStdString(), "");
    }
}

TEST(ToolOcr, RefusesARequestTooLargeToBeAPhotoWithoutReadingIt)
{
    // 12 MiB of 'A', every character valid base64, so only its size can make the tool refuse it.
    std::string huge(12 * 1024 * 1024, 'A');
    auto run = run_tool({"ocr"}, photo_request("data:image/jpeg;base64," + huge));
    EXPECT_EQ(run.out.toStdString(), R"({"error":"Photo illisible."})");
    EXPECT_EQ(run.status, 0);
}

TEST(ToolOcr, AnswersForDamagedImagesWithoutCrashing)
{
    QByteArray jpeg = file_bytes(labels_dir() + "/label_00.jpg");
    // A JPEG cut in half, a PNG header with nothing behind it, and a huge declared size.
    QByteArray png_header = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452");
    QByteArray huge_png = png_header + QByteArray::fromHex("0000ffff0000ffff0806000000");
    // Each damaged input may be answered with lines or with an error string, but always as a
    // one-key object and a normal exit with status 0.
    for (const QByteArray& bytes : {jpeg.left(jpeg.size() / 2), png_header, huge_png}) {
        auto run = run_tool({"ocr"}, photo_request("data:image/jpeg;base64," + bytes.toBase64().toStdString()));
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.status, 0);
        auto answer = json::parse(run.out.toStdString(), nullptr, false);
        ASSERT_TRUE(answer.is_object()) << run.out.toStdString();
        EXPECT_EQ(answer.size(), 1u);
        EXPECT_TRUE(answer.contains("lines") || (answer.contains("error") && answer["error"].is_string()))
            << run.out.toStdString();
    }
}

namespace {

// One run of the tool measured from outside: its peak resident memory as the kernel counts it,
// and the time it took.
struct MeasuredRun
{
    // True only when the tool exited by itself; false after the time limit's kill or a death by
    // signal.
    bool ended = false;
    // From ru_maxrss, which Linux counts in kilobytes: 524288 gives 512 MB.
    double peak_mb = 0;
    // Wall time from just before the fork to the reap; the 10 ms polling can add up to about 10
    // ms.
    double seconds = 0;
    std::string out;
};

// Forked by hand rather than through QProcess so that wait4 returns this child's own resource
// usage. The request and answer files in `dir` are reused by every call, the answer truncated each
// time.
MeasuredRun measured_ocr(const std::string& photo, const lendra::testing::TempDir& dir)
{
    std::string request = dir.file("request.json"), answer = dir.file("answer.json");
    std::ofstream(request, std::ios::binary) << json{{"photo", photo}}.dump();
    MeasuredRun run;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    // In the child: standard input from the request file and standard output to the answer file
    // before exec; if exec fails the child ends with 127 through _exit, running none of the
    // parent's exit handlers.
    if (pid == 0) {
        int in = ::open(request.c_str(), O_RDONLY);
        int out = ::open(answer.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::execl(LENDRA_CAMERA_TOOL, LENDRA_CAMERA_TOOL, "ocr", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    // Polled every 10 ms; after 120 s the tool is killed and reaped, and the run comes back with
    // ended false and no output.
    while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(120)) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            return run;
        }
        ::usleep(10'000);
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.ended = WIFEXITED(status);
    run.peak_mb = double(usage.ru_maxrss) / 1024.0;
    std::ifstream in(answer, std::ios::binary);
    run.out.assign(std::istreambuf_iterator<char>(in), {});
    return run;
}

} // namespace

// A photo may declare far more than its size; the tool decodes it only within the budget. The
// ordinary photo's run, text models and all, is the measure of what a run costs.
TEST(ToolOcr, APhotoCostsBoundedMemoryWhateverItDeclares)
{
    lendra::testing::TempDir dir;
    auto data_url = [](const char* name) {
        return "data:image/jpeg;base64," + base64_of(std::string(LENDRA_PHOTO_FIXTURES) + "/" + name);
    };
    // The ordinary photo is measured first: its peak is the baseline the oversized photos are
    // compared against.
    MeasuredRun normal = measured_ocr(data_url("normal.jpg"), dir);
    std::printf("normal.jpg: peak %.0f MB, %.2f s, %s\n", normal.peak_mb, normal.seconds, normal.out.c_str());
    ASSERT_TRUE(normal.ended);
    ASSERT_TRUE(lines_of(QByteArray::fromStdString(normal.out)).is_array()) << normal.out;

    // The same refusal is expected for all three photos, whatever way each overstates its size.
    const std::string refused = R"({"error":"Photo trop grande pour être lue : reprenez-la en plus petit."})";
    for (const char* name : {"progressive_12k.jpg", "truncated_header.jpg", "huge_dimensions.jpg"}) {
        MeasuredRun run = measured_ocr(data_url(name), dir);
        std::printf("%s: peak %.0f MB (%+.0f MB), %.2f s, %s\n", name, run.peak_mb, run.peak_mb - normal.peak_mb,
                    run.seconds, run.out.c_str());
        ASSERT_TRUE(run.ended) << name;
        // The margin over the ordinary run's peak, so the text models' own memory is not counted
        // against the photo.
        EXPECT_LT(run.peak_mb - normal.peak_mb, 300) << name;
        EXPECT_LT(run.seconds, 10) << name;
        EXPECT_EQ(run.out, refused) << name;
    }
}

TEST(ToolOcr, ReadsTheSerialLineOfLabelPhotosAndPutsTheBarcodeFirst)
{
    const json all = labels();
    // At least eight labels, so a short or emptied labels.json cannot let the test pass.
    ASSERT_GE(all["labels"].size(), 8u);
    for (const auto& label : all["labels"]) {
        const std::string file = label["file"];
        const std::string serial = label["serial"];
        SCOPED_TRACE(file + " " + serial);
        auto run = run_tool({"ocr"}, photo_request("data:image/jpeg;base64," + base64_of(labels_dir() + "/" + file)));
        EXPECT_EQ(run.err.toStdString(), "");
        json lines = lines_of(run.out);
        ASSERT_TRUE(lines.is_array()) << run.out.toStdString();
        // With a barcode, its value leads the lines and appears only once, even if the text
        // recognition also reads the printed number.
        if (label["barcode"]) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines[0], serial) << run.out.toStdString();
            EXPECT_EQ(std::count(lines.begin(), lines.end(), json(serial)), 1) << "the barcode value once";
        }
        // The printed serial line is among the text lines; where no barcode gives the number, it must be
        // read exactly. (Beside a barcode a 0 read as O is tolerated: the barcode line gives the number.)
        const std::string prefix = label["prefix"];
        bool text_line = false;
        // Beside a barcode the search starts at 1, so the barcode's own line, which equals the
        // serial, cannot count as the printed one.
        for (size_t i = label["barcode"] ? 1 : 0; i < lines.size(); ++i) {
            const std::string line = lines[i];
            text_line = text_line || (label["barcode"] ? line.rfind(prefix, 0) == 0 : carries_serial(line, serial));
        }
        EXPECT_TRUE(text_line) << run.out.toStdString();
    }
}

// Without a barcode, the serial number the label's line names is offered first, alone, before the lines.
TEST(ToolOcr, OffersTheNamedSerialNumberFirstWhenNoBarcodeGivesIt)
{
    const json all = labels();
    int text_only = 0;
    for (const auto& label : all["labels"]) {
        if (label["barcode"])
            continue;
        ++text_only;
        const std::string file = label["file"];
        SCOPED_TRACE(file);
        auto run = run_tool({"ocr"}, photo_request("data:image/jpeg;base64," + base64_of(labels_dir() + "/" + file)));
        json lines = lines_of(run.out);
        ASSERT_TRUE(lines.is_array() && !lines.empty()) << run.out.toStdString();
        EXPECT_EQ(lines[0], label["serial"]) << run.out.toStdString();
    }
    // At least four labels without a barcode, so the test cannot pass by skipping every label.
    EXPECT_GE(text_only, 4);
}

// On a label photographed turned, each line slants across the photo; the serial line is read again made
// level, and that reading is given beside the first one, never twice the same line.
TEST(ToolOcr, ReadsTheSerialOfATurnedLabelExactlyAndGivesNoLineTwice)
{
    const json turned = labels()["turned"];
    ASSERT_GE(turned.size(), 4u);
    for (const auto& label : turned) {
        const std::string file = label["file"];
        const std::string serial = label["serial"];
        SCOPED_TRACE(file + " " + serial);
        auto run = run_tool({"ocr"}, photo_request("data:image/jpeg;base64," + base64_of(labels_dir() + "/" + file)));
        json lines = lines_of(run.out);
        ASSERT_TRUE(lines.is_array()) << run.out.toStdString();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const json& line) {
            return carries_serial(line, serial);
        })) << run.out.toStdString();
        // insert(...).second is false when the line was already seen, which flags a repeated line.
        std::set<std::string> seen;
        for (const auto& line : lines)
            EXPECT_TRUE(seen.insert(line.get<std::string>()).second) << "given twice: " << line;
    }
}

// Codes that ZBar misses in the whole photo are looked for again area by area; once read and painted over,
// their bars no longer hide the label's text lines from the text recognition.
TEST(ToolOcr, ReadsACodeMissedInTheWholePhotoAndTheTextAroundIt)
{
    const json hard = labels()["hard_codes"];
    // Exactly the two hard labels the fixtures hold, so a change in labels.json shows here.
    ASSERT_EQ(hard.size(), 2u);
    for (const auto& label : hard) {
        const std::string file = label["file"];
        const std::string serial = label["serial"];
        const std::string prefix = label["prefix"];
        SCOPED_TRACE(file + " " + serial);
        auto run = run_tool({"ocr"}, photo_request("data:image/jpeg;base64," + base64_of(labels_dir() + "/" + file)));
        json lines = lines_of(run.out);
        ASSERT_TRUE(lines.is_array() && !lines.empty()) << run.out.toStdString();
        // The code missed in the whole photo must still be found and put first.
        EXPECT_EQ(lines[0], serial) << run.out.toStdString();
        EXPECT_TRUE(std::any_of(lines.begin() + 1, lines.end(),
                                [&](const json& line) { return line.get<std::string>().rfind(prefix, 0) == 0; }))
            << "the printed serial line: " << run.out.toStdString();
        // The code line and at least three more, a sign that the painted-over bars no longer hide
        // the text lines.
        EXPECT_GE(lines.size(), 4u) << run.out.toStdString();
    }
}

TEST(ToolOcr, ReadsPngBytesAndKeepsEachLineAsRecognised)
{
    const json all = labels();
    const json png = all["png"];
    // Sent as bare base64 without the data prefix: the PNG is told apart by its bytes, not by a
    // declared type.
    auto run = run_tool({"ocr"}, photo_request(base64_of(labels_dir() + "/" + std::string(png["file"]))));
    json lines = lines_of(run.out);
    ASSERT_TRUE(lines.is_array()) << run.out.toStdString();
    ASSERT_GE(lines.size(), 3u) << run.out.toStdString();
    bool prefixed = false;
    for (const auto& line : lines) {
        const std::string text = line;
        EXPECT_TRUE(text.find('\n') == std::string::npos);
        // True only for a line that ends with the serial after a space or colon and is not the
        // serial alone, that is, a line whose prefix was kept.
        prefixed = prefixed || (carries_serial(text, png["serial"]) && text != png["serial"]);
    }
    EXPECT_TRUE(prefixed) << "the serial line keeps its prefix: " << run.out.toStdString();
}
