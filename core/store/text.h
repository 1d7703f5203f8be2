#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lendra {

// Text limits count characters (Unicode scalar values), not bytes.
// A byte that does not begin a well-formed UTF-8 sequence counts as one character of its own.
std::size_t count_chars(std::string_view text);

// The text without the Unicode white space (the White_Space property) at either end.
std::string_view trim(std::string_view text);

// True when nothing but white space is left after trimming.
bool is_blank(std::string_view text);

// The one form in which the program keeps every text it is given (a form, a workbook, a CSV file,
// a page): composed (NFC), without the invisible characters spreadsheets and copied text carry
// (byte-order marks, zero-width spaces, soft hyphens, controls) and trimmed. A single-line text
// has its line breaks and tabs turned into spaces; a multi-line one keeps \n (a \r\n or a lone \r
// becomes \n) and tabs. Bytes that are not UTF-8 are kept as they are, for the checks to refuse.
enum class Lines { one, many };
std::string normalize(std::string_view text, Lines lines = Lines::one);

// True when the bytes are well-formed UTF-8 from end to end.
bool valid_utf8(std::string_view text);

// The value of one hexadecimal digit of either case, or -1.
constexpr int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace lendra
