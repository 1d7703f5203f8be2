// Photos as the pages send and keep them: the data URL made from JPEG bytes sent ahead is read
// back to the same bytes, and its size follows the bytes' size exactly.
#include "items/photos.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

using namespace lendra::photos;

TEST(Photos, AJpegDataUrlReadsBackToItsBytes)
{
    EXPECT_EQ(jpeg_data_url(std::vector<std::uint8_t>{'M', 'a', 'n', 'M', 'a'}), std::string(jpeg_prefix) + "TWFuTWE=");
    std::mt19937 random(7);
    // Around the three-byte groups, and over the pieces the encoder works in.
    for (std::size_t size : {0u, 1u, 2u, 3u, 4u, 3u * 1024 * 1024 - 1, 3u * 1024 * 1024 + 1, 7u * 1024 * 1024 + 2}) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> bytes(size);
        for (auto& byte : bytes)
            byte = static_cast<std::uint8_t>(random());
        auto url = jpeg_data_url(bytes);
        ASSERT_TRUE(url.starts_with(jpeg_prefix));
        EXPECT_EQ(url.size(), jpeg_prefix.size() + (size + 2) / 3 * 4);
        auto decoded = decode_base64(std::string_view(url).substr(jpeg_prefix.size()));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(std::vector<std::uint8_t>(decoded->begin(), decoded->end()), bytes);
    }
}

TEST(Photos, TheLargestJpegWithinADataUrlBoundFillsIt)
{
    for (std::size_t bound : {3'000'000u, 24u, 100u}) {
        SCOPED_TRACE(bound);
        std::size_t most = max_jpeg_bytes_within(bound);
        auto url_of = [](std::size_t bytes) { return jpeg_prefix.size() + (bytes + 2) / 3 * 4; };
        EXPECT_LE(url_of(most), bound);
        EXPECT_GT(url_of(most + 1), bound);
    }
    EXPECT_EQ(max_jpeg_bytes_within(3'000'000), 2'249'982u);
    EXPECT_EQ(max_jpeg_bytes_within(10), 0u);
}
