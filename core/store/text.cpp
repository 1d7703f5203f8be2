#include "store/text.h"

#include <utf8proc.h>

#include <cstdlib>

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

// Characters that show nothing and change nothing a reader sees: format characters (Cf: byte-order
// mark, zero-width space, soft hyphen, bidirectional marks) but the two joiners, which shape
// emoji and several scripts, and the controls other than tab and line breaks.
bool invisible(std::int32_t code_point)
{
    if (code_point == 0x200C || code_point == 0x200D)
        return false;
    if (code_point == 0x09 || code_point == 0x0A || code_point == 0x0D)
        return false;
    auto category = utf8proc_category(code_point);
    return category == UTF8PROC_CATEGORY_CF || category == UTF8PROC_CATEGORY_CC;
}

void append_code_point(std::string& out, std::int32_t code_point)
{
    utf8proc_uint8_t buffer[4];
    auto length = utf8proc_encode_char(code_point, buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

} // namespace

std::string normalize(std::string_view text, Lines lines)
{
    if (!valid_utf8(text))
        return std::string(text);
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto decoded = decode(text, at);
        at += decoded.length;
        std::int32_t c = decoded.code_point;
        if (c == 0x0D) {
            // \r\n and a lone \r are one line break.
            if (at < text.size() && text[at] == '\n')
                continue;
            c = 0x0A;
        }
        if (invisible(c))
            continue;
        if (lines == Lines::one &&
            (c == 0x0A || c == 0x09 || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029))
            c = ' ';
        append_code_point(kept, c);
    }
    utf8proc_uint8_t* composed = nullptr;
    auto length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(kept.data()), static_cast<utf8proc_ssize_t>(kept.size()),
                     &composed, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (length >= 0 && composed) {
        kept.assign(reinterpret_cast<const char*>(composed), static_cast<std::size_t>(length));
    }
    std::free(composed);
    return std::string(trim(kept));
}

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
