// The frame scanner of the camera's scan mode, on pictures of codes drawn by another program.
#include "frame_scan.h"

#include "code_pictures.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

using lendra::testing::TempDir;
using lendra::testing::write_code_picture;

namespace {

const std::string label_code = "quillby-lendra:item:3f2a8c1e-5b7d-4e9a-8c2f-1a2b3c4d5e6f";

// The picture on a white page of `width` x `height`, at its middle, its own size kept.
QImage on_page(const QImage& picture, int width, int height)
{
    QImage page(width, height, QImage::Format_RGB32);
    page.fill(Qt::white);
    QPainter painter(&page);
    painter.drawImage((width - picture.width()) / 2, (height - picture.height()) / 2, picture);
    return page;
}

} // namespace

TEST(FrameScan, ReadsTheFirstCodeOfAPictureOrNothing)
{
    TempDir dir;
    struct Case
    {
        const char* name;
        QString kind; // empty: no code drawn
        std::string text;
        QSize page; // empty: the code's own picture
        std::optional<std::string> read;
    };
    const std::vector<Case> cases = {
        {"a label's QR", "QRCODE", label_code, {}, label_code},
        {"an EAN-13, its check digit added", "EANX", "978020137962", {}, "9780201379624"},
        {"a Code 128", "CODE128", "LENDRA-0042", {}, "LENDRA-0042"},
        // Scaled down to 1280 pixels: the QR's modules stay over 2 pixels wide.
        {"a QR in a picture of 3000 x 2000", "QRCODE", label_code, {3000, 2000}, label_code},
        {"a blank picture", "", "", {1920, 1080}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QImage picture;
        if (!c.kind.isEmpty()) {
            const std::string file = dir.file("code.png");
            ASSERT_TRUE(write_code_picture(file, c.kind, c.text));
            ASSERT_TRUE(picture.load(QString::fromStdString(file)));
        }
        if (!c.page.isEmpty())
            picture = on_page(picture, c.page.width(), c.page.height());
        EXPECT_EQ(first_code(picture), c.read);
    }
    EXPECT_EQ(first_code(QImage()), std::nullopt);
}
