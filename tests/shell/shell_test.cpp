/*
 * Tests the shell's pieces under Qt. The answer store hands each answer back once, under a
 * generated name. The asset server maps request paths onto compiled web resources, adding a
 * content policy to HTML. Thumbnails are cropped JPEGs that refuse empty, unreadable or oversized
 * photos, with their memory cost measured in a child process. The bridge refuses upload pieces
 * from their announced size.
 */
#include "answer_store.h"
#include "asset_server.h"
#include "bridge.h"
#include "child_cost.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QImageReader>

#include <fstream>
#include <iterator>
#include <thread>

namespace {

using lendra::AnswerStore;
using lendra::AssetServer;

// Reads a compiled web resource under the :/web/ prefix. A missing one is recorded as a failure
// and gives empty bytes, so the comparison that follows fails too.
QByteArray resource(const QString& path)
{
    QFile file(":/web/" + path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

// A flat blue photo whose outer quarters, left and right, are black.
QByteArray jpeg(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::black);
    // For width 1280 the blue band covers x from 320 to 959; the columns below 320 and from 960 on
    // stay black.
    for (int y = 0; y < height; ++y)
        for (int x = width / 4; x < width - width / 4; ++x)
            image.setPixelColor(x, y, QColor(40, 120, 200));
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 80);
    return out;
}

} // namespace

TEST(AnswerStore, AnAnswerIsTakenOnceAndOnlyByItsName)
{
    AnswerStore store;
    // put returns a generated name rather than the page key, so taking by "page-1" or by an
    // altered name finds nothing.
    QString name = store.put("page-1", "[1,2,3]");
    EXPECT_FALSE(store.take("page-1").has_value());
    EXPECT_FALSE(store.take(name + "x").has_value());
    EXPECT_EQ(store.take(name).value_or("none"), "[1,2,3]");
    // The first take consumed the answer.
    EXPECT_FALSE(store.take(name).has_value());
}

TEST(AnswerStore, ADocumentTakingTheWindowsPlaceFreesTheOthersAnswers)
{
    AnswerStore store;
    QString old_page = store.put("page-1", "old");
    QString current = store.put("page-2", "current");
    EXPECT_NE(old_page, current);
    // keep_only drops every answer put for a page other than the one given.
    store.keep_only("page-2");
    EXPECT_FALSE(store.take(old_page).has_value());
    EXPECT_EQ(store.take(current).value_or("none"), "current");
}

TEST(AssetServer, PathsResolveToTheCompiledPagesAndNothingElse)
{
    struct Case
    {
        const char* path;
        const char* served; // the resource whose bytes come back
        const char* mime;
    };
    const Case cases[] = {
        {"/", "index.html", "text/html;charset=utf-8"},
        {"/index.html", "index.html", "text/html;charset=utf-8"},
        {"/app.bundle.js", "app.bundle.js", "text/javascript;charset=utf-8"},
        {"/style.css", "style.css", "text/css;charset=utf-8"},
        {"/logo.svg", "logo.svg", "image/svg+xml"},
        {"/vendor/jspdf.umd.min.js", "vendor/jspdf.umd.min.js", "text/javascript;charset=utf-8"},
        // Anything that is not a page falls back to the main page, never to a file of the machine.
        {"/nothing", "index.html", "text/html;charset=utf-8"},
        {"/../../etc/passwd", "index.html", "text/html;charset=utf-8"},
        {"/vendor/../app.bundle.js", "index.html", "text/html;charset=utf-8"},
        {"/vendor/", "index.html", "text/html;charset=utf-8"},
        {"//etc/passwd", "index.html", "text/html;charset=utf-8"},
        {"/.answers/unknown", "index.html", "text/html;charset=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto asset = AssetServer::resolve(c.path);
        EXPECT_EQ(asset.mime.toStdString(), c.mime);
        QByteArray expected = resource(c.served);
        // HTML is served with a content-policy meta tag added, so it is longer than the resource
        // and is not compared byte for byte.
        if (QString(c.served).endsWith(".html")) {
            // Pages carry their content policy ahead of anything that could load.
            EXPECT_TRUE(asset.body.contains("<meta http-equiv=\"Content-Security-Policy\""));
            EXPECT_LT(asset.body.indexOf("Content-Security-Policy"), asset.body.indexOf("<script"));
            EXPECT_EQ(asset.body.size() > expected.size(), true);
        } else {
            EXPECT_EQ(asset.body, expected);
        }
    }
}

TEST(AssetServer, ThumbnailsAreSmallJpegsAndRefuseWhatIsNotASanePhoto)
{
    // For 1280 × 640, a centred 640-pixel square runs from x 320 to 959, exactly the blue band. A
    // crop to the middle therefore leaves blue corners, while shrinking the whole image would
    // bring in black.
    QByteArray wide = jpeg(1280, 640);
    QByteArray small = AssetServer::thumbnail(wide.toStdString());
    QImage read = QImage::fromData(small, "JPEG");
    ASSERT_FALSE(read.isNull());
    EXPECT_EQ(read.size(), QSize(AssetServer::thumbnail_side, AssetServer::thumbnail_side));
    // The middle of the photo, as the card's square shows it: no black edge.
    for (QPoint corner : {QPoint(1, 1), QPoint(read.width() - 2, read.height() - 2)})
        EXPECT_GT(read.pixelColor(corner).blue(), 150) << corner.x();

    QByteArray tiny = jpeg(100, 50);
    // A photo smaller than the thumbnail side keeps its 100 × 50 size: it is neither enlarged nor
    // cropped.
    EXPECT_EQ(QImage::fromData(AssetServer::thumbnail(tiny.toStdString()), "JPEG").size(), QSize(100, 50));

    EXPECT_TRUE(AssetServer::thumbnail("").isEmpty());
    EXPECT_TRUE(AssetServer::thumbnail("not a picture at all").isEmpty());
    // A frame header claiming 30 000 × 30 000 pixels is refused before any pixel is decoded.
    QByteArray huge = jpeg(16, 16);
    // 0xFF 0xC0 starts the baseline frame header. After its two-byte length and one-byte precision
    // come the big-endian height at offsets 5–6 and the width at 7–8.
    int frame = huge.indexOf("\xFF\xC0");
    ASSERT_GT(frame, 0);
    huge[frame + 5] = char(0x75);
    huge[frame + 6] = char(0x30);
    huge[frame + 7] = char(0x75);
    huge[frame + 8] = char(0x30);
    QBuffer claimed(&huge);
    claimed.open(QIODevice::ReadOnly);
    // Confirms the edit took hold: the reader reports the claimed size from the header alone.
    ASSERT_EQ(QImageReader(&claimed, "jpeg").size(), QSize(30000, 30000));
    EXPECT_TRUE(AssetServer::thumbnail(huge.toStdString()).isEmpty());
}

namespace {

std::string photo_fixture(const char* name)
{
    // LENDRA_PHOTO_FIXTURES is a compile-time folder path. A missing file yields an empty string,
    // which the test below refuses.
    std::ifstream in(std::string(LENDRA_PHOTO_FIXTURES) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

// The list asks for two images at once; what one photo may cost is measured for both together.
TEST(AssetServer, AListImageCostsBoundedMemoryWhateverThePhotoDeclares)
{
    struct Case
    {
        const char* file;
        bool shown;
    };
    const Case cases[] = {
        {"normal.jpg", true},
        {"progressive_12k.jpg", false},
        {"truncated_header.jpg", false},
        {"huge_dimensions.jpg", false},
    };
    for (const Case& c : cases) {
        std::string jpeg = photo_fixture(c.file);
        ASSERT_FALSE(jpeg.empty()) << c.file;
        // The lambda runs in a child process, so its memory growth and time are measured apart
        // from the test runner. Two threads make the thumbnails at once, as two list images would
        // be.
        auto cost = lendra::testing::cost_in_child([&] {
            QByteArray images[2];
            std::thread other([&] { images[1] = AssetServer::thumbnail(jpeg); });
            images[0] = AssetServer::thumbnail(jpeg);
            other.join();
            QImage first = QImage::fromData(images[0], "JPEG");
            QImage second = QImage::fromData(images[1], "JPEG");
            // A refused photo gives empty bytes, which decode to a null image of 0 × 0.
            return std::to_string(first.width()) + "x" + std::to_string(first.height()) + " " +
                   std::to_string(second.width()) + "x" + std::to_string(second.height());
        });
        std::printf("%s: %.0f MB, %.2f s, %s\n", c.file, cost.growth_mb, cost.seconds, cost.result.c_str());
        ASSERT_TRUE(cost.finished) << c.file;
        EXPECT_LT(cost.growth_mb, 300) << c.file;
        EXPECT_LT(cost.seconds, 10) << c.file;
        EXPECT_EQ(cost.result, c.shown ? "128x128 128x128" : "0x0 0x0") << c.file;
    }
}

int main(int argc, char** argv)
{
    // One QCoreApplication exists for the whole run, created before any test touches Qt.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The size a piece announces decides before a byte is written: too large for one call, too much
// at once, or no room left on the cache's disk.
TEST(Bridge, APieceIsRefusedFromTheSizeItAnnounces)
{
    // With mb = 1 MiB, a piece may announce up to 128 MiB, and held plus announced may reach 1 024
    // MiB. So 896 + 128 = 1 024 is taken and one byte more is refused, while 800 000 000 bytes in
    // all stays under 1 073 741 824.
    constexpr std::uint64_t mb = 1024 * 1024;
    constexpr std::uint64_t roomy = 100'000 * mb;
    struct Case
    {
        std::uint64_t announced;
        std::uint64_t held;
        std::uint64_t free_space;
        const char* refusal; // none: taken
    };
    // A 10 MiB piece is refused with 20 MiB free and taken with 27 MiB, so the disk check wants
    // more room than the piece alone.
    const Case cases[] = {
        {100'000'000, 0, roomy, nullptr},
        {128 * mb, 0, roomy, nullptr},
        {128 * mb + 1, 0, roomy, "Données envoyées trop volumineuses (128 Mo au plus)."},
        {1000 * mb, 0, roomy, "Données envoyées trop volumineuses (128 Mo au plus)."},
        // Eight pieces of 100 MB fit together; pieces beyond 1 024 Mo in all do not.
        {100'000'000, 7 * 100'000'000ull, roomy, nullptr},
        {128 * mb, 896 * mb, roomy, nullptr},
        {128 * mb, 896 * mb + 1, roomy,
         "Trop de données sont en cours d’envoi : attends la fin des envois en cours puis réessaie."},
        {0, 1024 * mb, roomy, nullptr},
        {10 * mb, 0, 20 * mb, "Le disque est plein : libère de la place puis réessaie. (No space left on device)"},
        {10 * mb, 0, 27 * mb, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.announced) + " with " + std::to_string(c.held) + " held");
        // No value means the piece is taken; otherwise the value holds the message shown to the
        // user.
        auto refusal = lendra::Bridge::refusal(c.announced, c.held, c.free_space);
        if (c.refusal)
            EXPECT_EQ(refusal.value_or("taken").toStdString(), c.refusal);
        else
            EXPECT_FALSE(refusal) << refusal->toStdString();
    }
}
