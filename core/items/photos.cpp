/*
 * Decodes and encodes the base64 body of JPEG data URLs and uses it to judge whether the image
 * behind a data URL may be shown. decode_base64 turns the text after jpeg_prefix back into bytes,
 * and jpeg_data_url goes the other way through OpenSSL's encoder. decodable_within_budget and
 * readable_jpeg both decode the body, then hand the bytes to jpeg::read_shape and
 * jpeg::within_budget; they differ in whether a failed step lets the text pass or refuses it.
 */
#include "items/photos.h"

#include "items/jpeg_budget.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>

namespace lendra::photos {
namespace {

// Maps one character of the standard alphabet to its 6-bit value (A–Z 0–25, a–z 26–51, digits
// 52–61); anything else, '=' and white space included, gives -1, which makes decode_base64 refuse
// the whole text.
int base64_value(char c)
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

// The signatures of the other formats the web engine decodes.
bool other_image_format(std::string_view bytes)
{
    return bytes.starts_with("\x89PNG") || bytes.starts_with("GIF8") ||
           (bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP");
}

} // namespace

std::optional<std::string> decode_base64(std::string_view text)
{
    // Padding is dropped before the length check, so "TQ==" and "TQ" decode alike; an '=' anywhere
    // but the end reaches base64_value and is refused.
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    // A last group of one character carries only 6 bits, less than a byte; groups of two and three
    // give one and two bytes.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int value = base64_value(c);
        if (value < 0)
            return std::nullopt;
        // Each character adds 6 bits, so four of them fill the 24 bits written out as three bytes
        // below.
        bits = (bits << 6) | std::uint32_t(value);
        if (++count == 4) {
            out.push_back(char((bits >> 16) & 0xff));
            out.push_back(char((bits >> 8) & 0xff));
            out.push_back(char(bits & 0xff));
            bits = 0;
            count = 0;
        }
    }
    // For "TWE" the 18 bits are 79236: shifted by 10 they give 77 ('M'), shifted by 2 and masked
    // 97 ('a'), and the 2 low padding bits are dropped; for "TQ" 1232 shifted by 4 gives 77.
    if (count == 3) {
        out.push_back(char((bits >> 10) & 0xff));
        out.push_back(char((bits >> 2) & 0xff));
    } else if (count == 2) {
        out.push_back(char((bits >> 4) & 0xff));
    }
    return out;
}

std::string jpeg_data_url(std::span<const std::uint8_t> jpeg)
{
    std::string out(jpeg_prefix);
    std::size_t start = out.size();
    // Four characters for every three bytes begun, and the terminating zero EVP_EncodeBlock writes.
    out.resize(start + (jpeg.size() + 2) / 3 * 4 + 1);
    int written = 0;
    // EVP_EncodeBlock takes an int length: encoded in pieces, each a multiple of three bytes.
    constexpr std::size_t piece = 3 * 1024 * 1024;
    for (std::size_t at = 0; at < jpeg.size(); at += piece) {
        std::size_t n = std::min(piece, jpeg.size() - at);
        written += EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start + written), jpeg.data() + at,
                                   static_cast<int>(n));
    }
    // The count EVP_EncodeBlock returns leaves out its terminating zero, so this drops that zero
    // and keeps prefix plus base64 only.
    out.resize(start + static_cast<std::size_t>(written));
    return out;
}

bool decodable_within_budget(std::string_view data_url)
{
    if (!data_url.starts_with(jpeg_prefix))
        return true;
    auto bytes = decode_base64(data_url.substr(jpeg_prefix.size()));
    if (!bytes)
        return true;
    if (other_image_format(*bytes))
        return false;
    auto shape = jpeg::read_shape(*bytes);
    // A JPEG whose header read_shape cannot read passes; only a shape it reads and that exceeds
    // the budget is refused.
    return !shape || jpeg::within_budget(*shape);
}

bool readable_jpeg(std::string_view data_url)
{
    if (!data_url.starts_with(jpeg_prefix))
        return false;
    auto bytes = decode_base64(data_url.substr(jpeg_prefix.size()));
    // Every case decodable_within_budget lets pass (another prefix, bad base64, no JPEG start,
    // unreadable header) is refused here.
    if (!bytes || !bytes->starts_with("\xFF\xD8"))
        return false;
    auto shape = jpeg::read_shape(*bytes);
    return shape && jpeg::within_budget(*shape);
}

} // namespace lendra::photos
