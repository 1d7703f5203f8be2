/*
 * Tests json_depth_within and read_json. The first measures bracket nesting while skipping
 * anything inside strings. The second returns a discarded value for text that is too long, too
 * deep or not valid JSON, and parses text that is well formed.
 */
#include "store/stored_json.h"

#include <gtest/gtest.h>

#include <string>

TEST(StoredJson, MeasuresNestingOutsideStringsOnly)
{
    struct Case
    {
        std::string text;
        int max_depth;
        bool within;
    };
    const Case cases[] = {
        {"[]", 1, true},
        {"[[]]", 1, false},
        {R"({"a":[{"b":1}]})", 3, true},
        {R"({"a":[{"b":1}]})", 2, false},
        {R"(["[[[[[[", "\"[[[["])", 1, true}, // brackets inside strings, escaped quotes
        {R"(["\\", [[1]]])", 2, false},       // an escaped backslash ends before the quote
        {"]]]][[", 2, true},                  // closing first never goes below zero
    };
    for (const auto& c : cases)
        EXPECT_EQ(lendra::json_depth_within(c.text, c.max_depth), c.within) << c.text;
}

TEST(StoredJson, ReadsDeepOrLongTextsAsDiscardedWithoutRecursing)
{
    // Nesting 300,000 levels deep would exhaust the stack under recursive parsing, so the depth
    // must be rejected before any parse.
    const std::string deep = std::string(300'000, '[') + std::string(300'000, ']');
    EXPECT_TRUE(lendra::read_json(deep, deep.size()).is_discarded());
    // The text is 7 characters against a limit of 6, so it is rejected even though it is valid
    // JSON.
    EXPECT_TRUE(lendra::read_json(R"({"a":1})", 6).is_discarded());
    EXPECT_TRUE(lendra::read_json("[1,", 100).is_discarded());
    auto fine = lendra::read_json(R"([{"from":"2026-01-09"}])", 100);
    ASSERT_TRUE(fine.is_array());
    EXPECT_EQ(fine[0]["from"], "2026-01-09");
}
