#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Photos travel as JPEG data URLs; these helpers look at what such a text holds.
namespace lendra::photos {

constexpr std::string_view jpeg_prefix = "data:image/jpeg;base64,";

// Standard base64 with optional padding; none when any other character appears.
std::optional<std::string> decode_base64(std::string_view text);

// The data URL of JPEG bytes, as the pages make them: `jpeg_prefix` and the padded base64.
std::string jpeg_data_url(std::span<const std::uint8_t> jpeg);

// The most JPEG bytes whose data URL stays within `url_bytes`.
constexpr std::size_t max_jpeg_bytes_within(std::size_t url_bytes)
{
    return url_bytes < jpeg_prefix.size() ? 0 : (url_bytes - jpeg_prefix.size()) / 4 * 3;
}

// Whether the image a data URL holds can be decoded within the decoders' budget (jpeg_budget.h).
// A JPEG whose header declares more is refused, and so is another image format behind the JPEG
// prefix: the web engine decodes images by their first bytes, whatever the data URL says. Bytes
// that no decoder reads as an image cost nothing to show and pass.
bool decodable_within_budget(std::string_view data_url);

// Stricter, for the photos a document draws (the return photos): a JPEG data URL whose base64
// decodes, whose header libjpeg reads and whose image stays within the decoders' budget.
bool readable_jpeg(std::string_view data_url);

} // namespace lendra::photos
