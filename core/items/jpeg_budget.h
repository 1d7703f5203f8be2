#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// What decoding one JPEG would cost, read from its header before any pixel is decoded. A file of a
// few hundred bytes may declare 65 500 x 65 500 pixels, and a progressive one makes the decoder
// hold every coefficient of the whole image at once (a 12 000 x 12 000 4:4:4 one: 864 MB) whatever
// size it is asked to scale to. This unit uses libjpeg only, so the camera tool builds it as well.
namespace lendra::jpeg {

struct Shape
{
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int components = 0;
    // Progressive or in several scans: the decoder buffers the coefficients of the whole image.
    bool buffered = false;
    // What those coefficients take, counted as the decoder allocates them.
    std::uint64_t coefficient_bytes = 0;
    // Start-of-scan markers in the file; each scan walks over the blocks it covers again.
    std::size_t scans = 0;
};

// The largest photo any decoder of the program is asked to decode: 36 megapixels take 144 MB as
// 32-bit pixels, where the pages decode photos at full size. The program's own photos are at
// most 1 800 pixels long.
constexpr std::uint64_t max_pixels = 36'000'000;
// Coefficient memory of a buffered JPEG: 21 megapixels in 4:4:4, 42 in 4:2:0.
constexpr std::uint64_t max_coefficient_bytes = 128ull * 1024 * 1024;
// An encoder writes about ten scans; thousands of empty ones, each a pass over every block, make
// a small file decode for minutes.
constexpr std::size_t max_scans = 64;

// The header of `bytes` as libjpeg reads it; none when it is not a readable JPEG header.
std::optional<Shape> read_shape(std::string_view bytes);

// Whether decoding an image of this shape stays within the budget above.
bool within_budget(const Shape& shape);

} // namespace lendra::jpeg
