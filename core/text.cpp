#include "text.h"

#include <utf8proc.h>

namespace lendra {
namespace {

struct Decoded
{
    std::int32_t code_point; // -1 for a byte that starts no well-formed sequence
    std::size_t length;
};

Decoded decode(std::string_view text, std::size_t at)
{
    utf8proc_int32_t code_point = -1;
    auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                   static_cast<utf8proc_ssize_t>(text.size() - at), &code_point);
    if (length <= 0)
        return {-1, 1};
    return {code_point, static_cast<std::size_t>(length)};
}

// White_Space is the three separator categories plus the C0 and C1 controls that act as
// line breaks or tabs; utf8proc exposes categories, not that property.
bool is_white_space(std::int32_t code_point)
{
    if (code_point < 0)
        return false;
    if ((code_point >= 0x09 && code_point <= 0x0D) || code_point == 0x85)
        return true;
    switch (utf8proc_category(code_point)) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
        return true;
    default:
        return false;
    }
}

// Length in bytes of the white space that ends the text. Continuation bytes are stepped over
// backwards to the byte that starts their sequence, which is then decoded forwards.
std::size_t trailing_space(std::string_view text)
{
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        auto decoded = decode(text.substr(0, end), start);
        if (start + decoded.length != end) {
            // A stray continuation byte: not white space.
            break;
        }
        if (!is_white_space(decoded.code_point))
            break;
        end = start;
    }
    return text.size() - end;
}

} // namespace

std::size_t count_chars(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at += decode(text, at).length)
        ++count;
    return count;
}

std::string_view trim(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto decoded = decode(text, begin);
        if (!is_white_space(decoded.code_point))
            break;
        begin += decoded.length;
    }
    text.remove_prefix(begin);
    text.remove_suffix(trailing_space(text));
    return text;
}

bool is_blank(std::string_view text)
{
    return trim(text).empty();
}

bool valid_utf8(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        utf8proc_int32_t code_point = -1;
        auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                       static_cast<utf8proc_ssize_t>(text.size() - at), &code_point);
        if (length <= 0)
            return false;
        at += static_cast<std::size_t>(length);
    }
    return true;
}

} // namespace lendra
