/*
 * Makes random record ids and converts UUIDs between their 16 bytes and text. random_uuid_bytes
 * fills the bytes from OpenSSL and stamps the version and variant bits; format_uuid writes them in
 * the lower-case hyphenated form; new_uuid chains the two. parse_uuid chooses a text form from the
 * text's length alone and hands the 32 digits to parse_digits.
 */
#include "store/uuid.h"

#include "store/text.h"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace lendra {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";
constexpr std::string_view urn_prefix = "urn:uuid:";

// 32 hexadecimal digits, with a hyphen expected after digits 8, 12, 16 and 20 when hyphenated.
std::optional<UuidBytes> parse_digits(std::string_view text, bool hyphenated)
{
    // Zero-filled, because each digit ORs its nibble into place.
    UuidBytes bytes{};
    std::size_t at = 0;
    for (std::size_t digit = 0; digit < 32; ++digit) {
        if (hyphenated && (digit == 8 || digit == 12 || digit == 16 || digit == 20)) {
            // The caller has already matched the length to the form, so at stays within text.
            if (text[at] != '-')
                return std::nullopt;
            ++at;
        }
        int value = hex_digit(text[at++]);
        if (value < 0)
            return std::nullopt;
        // Even digits give the high nibble: "a5" gives 0xA0, then 0xA5.
        bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] | (digit % 2 ? value : value << 4));
    }
    return bytes;
}

} // namespace

Result<UuidBytes> random_uuid_bytes()
{
    UuidBytes bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        char message[256];
        ERR_error_string_n(ERR_get_error(), message, sizeof message);
        return fail(message);
    }
    // Puts version 4 in the high nibble of byte 6 and the variant bits 10 at the top of byte 8.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return bytes;
}

std::string format_uuid(const UuidBytes& bytes)
{
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += hex_digits[bytes[i] >> 4];
        text += hex_digits[bytes[i] & 0x0F];
    }
    return text;
}

Result<std::string> new_uuid()
{
    auto bytes = LENDRA_TRY(random_uuid_bytes());
    return format_uuid(bytes);
}

std::optional<UuidBytes> parse_uuid(std::string_view text)
{
    switch (text.size()) {
    case 32:
        return parse_digits(text, false);
    case 36:
        return parse_digits(text, true);
    case 38:
        if (text.front() != '{' || text.back() != '}')
            return std::nullopt;
        return parse_digits(text.substr(1, 36), true);
    // Nine characters of "urn:uuid:" plus 36.
    case 45:
        if (!text.starts_with(urn_prefix))
            return std::nullopt;
        return parse_digits(text.substr(urn_prefix.size()), true);
    default:
        return std::nullopt;
    }
}

} // namespace lendra
