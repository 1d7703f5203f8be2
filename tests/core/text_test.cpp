#include "text.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

TEST(Text, CountsUnicodeCharactersNotBytes)
{
    struct Case
    {
        std::string text;
        std::size_t chars;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"éèà", 3},          // two bytes each
        {"€", 1},            // three bytes
        {"🎥", 1},            // four bytes, one scalar value
        {"e\xCC\x81", 2},    // e and a combining accent are two scalar values
        {"a\0b"s, 3},        // NUL is a character like any other
        {"\xFF\xFE", 2},     // bytes that begin no sequence count one each
        {"a\xE2\x82", 3},    // a sequence cut short
        {"\xED\xA0\x80", 3}, // an encoded surrogate is not a scalar value
        {"\xC0\xAF", 2},     // an overlong form
    };
    for (const auto& c : cases)
        EXPECT_EQ(lendra::count_chars(c.text), c.chars) << c.text;
}

TEST(Text, TrimsUnicodeWhiteSpaceAtBothEndsOnly)
{
    struct Case
    {
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"  Sony FX30  ", "Sony FX30"},
        {"\t\n\v\f\rx\r\n", "x"},
        {"\xC2\x85x\xC2\x85", "x"},                                 // NEXT LINE
        {"\xC2\xA0Projecteur\xC2\xA0", "Projecteur"},               // no-break space
        {"\xE3\x80\x80\xE2\x80\xAFx\xE2\x80\x83", "x"},             // ideographic, narrow no-break, em spaces
        {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},                         // line and paragraph separators
        {"a  b", "a  b"},                                           // inner space stays
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"}, // zero-width space is not white space
        {"\x1Cx\x1F", "\x1Cx\x1F"},                                 // separators of the C0 set are not either
        {" \xFF ", "\xFF"},                                         // a stray byte is kept, spaces around it go
        {" \x80", "\x80"},
        {"\xC3\xA9\xC2\xA0", "\xC3\xA9"},
        {"   ", ""},
        {"\0"s, "\0"s},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::string(lendra::trim(c.text)), c.trimmed) << c.text;
}

TEST(Text, BlankMeansOnlyWhiteSpace)
{
    EXPECT_TRUE(lendra::is_blank(""));
    EXPECT_TRUE(lendra::is_blank(" \t\xC2\xA0\xE3\x80\x80"));
    EXPECT_FALSE(lendra::is_blank(" . "));
    EXPECT_FALSE(lendra::is_blank("\0"s));
}
