#include "store/text.h"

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

TEST(Text, NormalizesToOneComposedFormWithoutInvisibleCharacters)
{
    using lendra::Lines;
    struct Case
    {
        std::string text;
        Lines lines;
        std::string kept;
    };
    const Case cases[] = {
        {"Chargeur\xEF\xBB\xBF", Lines::one, "Chargeur"},            // byte-order mark from a spreadsheet cell
        {"\xEF\xBB\xBF Sac ", Lines::one, "Sac"},                    // at the start, then white space
        {"Came\xCC\x81ra", Lines::one, "Caméra"},                    // e + combining accent, composed
        {"SN\xE2\x80\x8B-42\xC2\xAD", Lines::one, "SN-42"},          // zero-width space, soft hyphen
        {"a\tb\nc\r\nd", Lines::one, "a b c d"},                     // one line: breaks and tabs become spaces
        {"a\tb\r\nc\rd\n", Lines::many, "a\tb\nc\nd"},               // several: one kind of line break
        {"bip\x07\x1B[31m\0"s, Lines::one, "bip[31m"},               // controls
        {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x94\xA7", Lines::one, // the joiner of an emoji sequence stays
         "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x94\xA7"},
        {"\xFF\xFE bad", Lines::one, "\xFF\xFE bad"}, // not UTF-8: left for the checks
        {"\xC2\xA0\xE3\x80\x80", Lines::one, ""},     // only white space
    };
    for (const auto& c : cases)
        EXPECT_EQ(lendra::normalize(c.text, c.lines), c.kept) << c.text;
}
