#include "frame_scan.h"

#include <algorithm>

namespace {

// Enough for a label's QR held a hand's length from a webcam; larger frames only cost time.
constexpr int max_scan_side = 1280;

// QR and the codes printed on products and labels. Interleaved 2 of 5, Codabar and DataBar are left out:
// they have no fixed length and too little checking, and the bands of colour of a live picture (a
// camera's test pattern, a striped shirt) read as one of them now and then.
bool usual_code(zbar::zbar_symbol_type_t type)
{
    switch (type) {
    case zbar::ZBAR_QRCODE:
    case zbar::ZBAR_EAN13:
    case zbar::ZBAR_EAN8:
    case zbar::ZBAR_UPCA:
    case zbar::ZBAR_UPCE:
    case zbar::ZBAR_ISBN10:
    case zbar::ZBAR_ISBN13:
    case zbar::ZBAR_CODE128:
    case zbar::ZBAR_CODE39:
    case zbar::ZBAR_CODE93:
        return true;
    default:
        return false;
    }
}

} // namespace

std::vector<zbar::Symbol> scan_codes(const QImage& gray, const QRect& area, int pad, uchar light)
{
    zbar::ImageScanner scanner;
    scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 1);
    // ZBar's Y800 format is rows without padding.
    const int width = area.width() + 2 * pad;
    std::string pixels;
    pixels.reserve(static_cast<size_t>(width) * area.height());
    for (int y = area.top(); y <= area.bottom(); ++y) {
        pixels.append(static_cast<size_t>(pad), static_cast<char>(light));
        pixels.append(reinterpret_cast<const char*>(gray.constScanLine(y)) + area.left(), area.width());
        pixels.append(static_cast<size_t>(pad), static_cast<char>(light));
    }
    zbar::Image image(width, area.height(), "Y800", pixels.data(), pixels.size());
    std::vector<zbar::Symbol> symbols;
    if (scanner.scan(image) > 0)
        for (auto symbol = image.symbol_begin(); symbol != image.symbol_end(); ++symbol)
            symbols.push_back(*symbol);
    image.set_data(nullptr, 0);
    return symbols;
}

std::optional<std::string> first_code(const QImage& picture)
{
    if (picture.isNull())
        return std::nullopt;
    QImage scaled = picture;
    if (std::max(picture.width(), picture.height()) > max_scan_side)
        scaled = picture.scaled(max_scan_side, max_scan_side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    const QImage gray = scaled.convertToFormat(QImage::Format_Grayscale8);
    if (gray.isNull())
        return std::nullopt;
    for (const auto& symbol : scan_codes(gray, gray.rect(), 0, 0)) {
        std::string text = symbol.get_data();
        if (usual_code(symbol.get_type()) && !text.empty() && text.size() <= max_code_bytes)
            return text;
    }
    return std::nullopt;
}
