#include "items/qr.h"

#include "store/uuid.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <qrencode.h>

namespace lendra {
namespace {

constexpr std::string_view payload_prefix = "quillby-lendra:item:";
constexpr const char* bad_id = "Identifiant invalide";
constexpr int quiet_zone_modules = 4;
// Modules are whole pixels, as few as make the image at least this wide.
constexpr int min_image_pixels = 256;

struct QrCodeFree
{
    void operator()(QRcode* code) const { QRcode_free(code); }
};

std::string draw_svg(const QRcode& code)
{
    const int modules = code.width;
    const int side =
        std::max(1, (min_image_pixels + modules + 2 * quiet_zone_modules - 1) / (modules + 2 * quiet_zone_modules));
    const std::string size = std::to_string((modules + 2 * quiet_zone_modules) * side);
    const std::string step = std::to_string(side);
    const std::string unit_square = "h" + step + "v" + step + "h-" + step + "z";

    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
                      "version=\"1.1\" width=\"" +
                      size + "\" height=\"" + size + "\" viewBox=\"0 0 " + size + " " + size +
                      "\" shape-rendering=\"crispEdges\"><rect width=\"" + size + "\" height=\"" + size +
                      "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            // Bit 0 of each module byte is its colour; the other bits describe its role.
            if (!(code.data[y * modules + x] & 1))
                continue;
            svg += "M" + std::to_string((x + quiet_zone_modules) * side) + "," +
                   std::to_string((y + quiet_zone_modules) * side) + unit_square;
        }
    }
    svg += "\"/></svg>\n";
    return svg;
}

using Code = std::unique_ptr<QRcode, QrCodeFree>;

Result<Code> encode(std::string_view id)
{
    if (!parse_uuid(id))
        return fail(bad_id);
    std::string payload = std::string(payload_prefix) + std::string(id);
    // Version 0 asks for the smallest symbol; the library splits the text into numeric,
    // alphanumeric and byte segments and picks the mask of lowest penalty.
    Code code(QRcode_encodeString(payload.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
    if (!code)
        return errno_error(errno);
    return code;
}

} // namespace

Result<std::string> qr(std::string_view id)
{
    auto code = LENDRA_TRY(encode(id));
    return draw_svg(*code);
}

Result<QrModules> qr_modules(std::string_view id)
{
    auto code = LENDRA_TRY(encode(id));
    QrModules out{code->width, std::string(std::size_t(code->width) * std::size_t(code->width), '0')};
    for (std::size_t i = 0; i < out.modules.size(); ++i)
        if (code->data[i] & 1)
            out.modules[i] = '1';
    return out;
}

} // namespace lendra
