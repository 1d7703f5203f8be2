/*
 * Turns the text of a workbook's XML into the text the program keeps. decode_escapes rebuilds a
 * string from the _xHHHH_ escapes it finds, reading each with escaped_unit and writing the
 * characters with append_utf8. character_prefix finds where a text can be cut to a byte limit
 * without splitting a UTF-8 character.
 */
#include "readers/xlsx_text.h"

#include "store/text.h"
#include "readers/xlsx.h"

namespace lendra::xlsx::detail {
namespace {

// Chooses 1 to 4 bytes by the code point's range, with a lead byte that marks the count and 6 bits
// in each continuation byte: U+00E9 gives 0xC3 then 0xA9.
void append_utf8(std::string& out, std::uint32_t code_point)
{
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// The UTF-16 code unit of an escape _xHHHH_ at `at`, or -1 when there is none.
int escaped_unit(std::string_view text, std::size_t at)
{
    constexpr std::size_t length = 7;
    // The escape is exactly seven bytes, so a text too short to hold one at `at` is no escape.
    if (at + length > text.size() || text[at] != '_' || text[at + 1] != 'x' || text[at + 6] != '_')
        return -1;
    int unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        int digit = hex_digit(text[i]);
        if (digit < 0)
            return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

} // namespace

std::size_t character_prefix(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return text.size();
    std::size_t end = limit;
    // text[limit] exists here because the text is longer than limit; the loop walks back over
    // continuation bytes (10xxxxxx) so the cut falls just before a lead byte. For C3 A9 and a
    // limit of 1, the cut is at 0.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return end;
}

void decode_escapes(std::string& text)
{
    // Without "_x" nothing can be an escape, and the text is left untouched.
    if (text.find("_x") == std::string::npos)
        return;
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        int unit = escaped_unit(text, at);
        // A low surrogate with no high one before it is kept as written.
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            unit = -1;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            int low = escaped_unit(text, at + 7);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // _xD83D__xDE00_ gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and both escapes
                // (14 bytes) are consumed.
                append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                                     (static_cast<std::uint32_t>(low) - 0xDC00));
                at += 14;
                continue;
            }
            unit = -1;
        }
        if (unit < 0) {
            // Copies one byte only, so an escape that starts inside text that merely looked like
            // one is still found.
            out += text[at++];
            continue;
        }
        append_utf8(out, static_cast<std::uint32_t>(unit));
        at += 7;
    }
    text = std::move(out);
}

} // namespace lendra::xlsx::detail
