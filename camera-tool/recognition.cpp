#include "recognition.h"

#include "protocol.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <zbar.h>

#include <algorithm>
#include <future>
#include <memory>
#include <set>

namespace {

const char* const unreadable_photo = "Photo illisible.";

// A decoded photo may take at most this much memory (a 4032 x 3024 photo needs 48 MB as RGBA).
constexpr int image_allocation_limit_mb = 128;
// Recognition time grows with the pixel count; a label photo from the camera is at most 1800 pixels long,
// and larger pictures are read at this size so one hostile picture cannot hold the program for minutes.
constexpr int max_recognition_side = 3000;

int base64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

struct TessDeleter
{
    void operator()(tesseract::TessBaseAPI* api) const
    {
        api->End();
        delete api;
    }
};
using Tesseract = std::unique_ptr<tesseract::TessBaseAPI, TessDeleter>;

// Loading the two language models costs most of a run's start, so it runs beside the image decoding.
Tesseract load_tesseract()
{
    Tesseract api(new tesseract::TessBaseAPI);
    // Dictionaries off: a serial number is not a word, and correcting it towards one would lose it.
    // Library diagnostics go nowhere: standard error is for the system's own messages only.
    std::vector<std::string> names = {"load_system_dawg", "load_freq_dawg", "debug_file"};
    std::vector<std::string> values = {"F", "F", "/dev/null"};
    if (api->Init(nullptr, "fra+eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0)
        return nullptr;
    return api;
}

std::vector<std::string> read_barcodes(const QImage& gray)
{
    zbar::ImageScanner scanner;
    scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 1);
    // The image is handed over row by row without padding, as ZBar's Y800 format expects.
    std::string pixels;
    pixels.reserve(static_cast<size_t>(gray.width()) * gray.height());
    for (int y = 0; y < gray.height(); ++y)
        pixels.append(reinterpret_cast<const char*>(gray.constScanLine(y)), gray.width());
    zbar::Image image(gray.width(), gray.height(), "Y800", pixels.data(), pixels.size());
    std::vector<std::string> values;
    if (scanner.scan(image) <= 0)
        return values;
    std::set<std::string> seen;
    for (auto symbol = image.symbol_begin(); symbol != image.symbol_end(); ++symbol) {
        std::string value = symbol->get_data();
        if (!value.empty() && seen.insert(value).second)
            values.push_back(value);
    }
    image.set_data(nullptr, 0);
    return values;
}

} // namespace

std::optional<std::string> decode_base64_strict(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    unsigned bits = 0;
    int count = 0;
    for (size_t i = 0; i < text.size() - padding; ++i) {
        int v = base64_value(static_cast<unsigned char>(text[i]));
        if (v < 0)
            return std::nullopt;
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    // Leftover bits of the last group must be zero, as an encoder writes them.
    if ((bits & ((1u << count) - 1)) != 0)
        return std::nullopt;
    return out;
}

std::optional<std::string> photo_bytes(const std::string& photo)
{
    // Split at the first comma, drop empty pieces and keep the last one.
    auto comma = photo.find(',');
    std::string piece = comma == std::string::npos ? photo : photo.substr(comma + 1);
    if (piece.empty())
        piece = comma == std::string::npos ? std::string() : photo.substr(0, comma);
    if (piece.empty())
        return std::nullopt;
    auto bytes = decode_base64_strict(piece);
    if (!bytes || bytes->empty())
        return std::nullopt;
    return bytes;
}

nlohmann::json recognize(const nlohmann::json& request)
{
    auto photo = string_value(request, "photo");
    if (!photo)
        return {{"error", unreadable_photo}};
    auto bytes = photo_bytes(*photo);
    if (!bytes)
        return {{"error", unreadable_photo}};

    auto engine = std::async(std::launch::async, load_tesseract);

    QByteArray data = QByteArray::fromRawData(bytes->data(), static_cast<qsizetype>(bytes->size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader::setAllocationLimit(image_allocation_limit_mb);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    QSize size = reader.size();
    if (size.isValid() && std::max(size.width(), size.height()) > max_recognition_side &&
        reader.supportsOption(QImageIOHandler::ScaledSize))
        reader.setScaledSize(size.scaled(max_recognition_side, max_recognition_side, Qt::KeepAspectRatio));
    QImage image = reader.read();
    if (image.isNull())
        return {{"error", reader.errorString().toStdString()}};
    if (std::max(image.width(), image.height()) > max_recognition_side)
        image = image.scaled(max_recognition_side, max_recognition_side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
    image = QImage();

    nlohmann::json lines = nlohmann::json::array();
    for (auto& value : read_barcodes(gray))
        lines.push_back(value);

    Tesseract api = engine.get();
    if (!api)
        return {{"error", "Reconnaissance de texte indisponible : modèles fra et eng introuvables."}};
    api->SetImage(gray.constBits(), gray.width(), gray.height(), 1, static_cast<int>(gray.bytesPerLine()));
    if (api->Recognize(nullptr) != 0)
        return {{"error", "La reconnaissance de texte a échoué."}};
    std::unique_ptr<tesseract::ResultIterator> it(api->GetIterator());
    if (it) {
        do {
            std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
            if (!text)
                continue;
            std::string line = text.get();
            // Only the line terminator goes; the rest stays as recognised.
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            lines.push_back(line);
        } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    return {{"lines", lines}};
}
