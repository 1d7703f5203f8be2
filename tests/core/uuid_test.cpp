/*
 * Checks the uuid helpers. New ids are random version-4 values written as lower-case hyphenated
 * text, and raw bytes carry the version and variant bits. Formatting writes the bytes in order.
 * Parsing accepts the plain, unhyphenated, braced and urn:uuid forms in either case and refuses
 * every other text listed.
 */
#include "store/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

TEST(Uuid, NewIdsAreLowerCaseHyphenatedVersion4)
{
    // Version 4 is the first digit of the third group. The variant bits 10 make the fourth group's
    // first digit one of 8, 9, a or b.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = lendra::new_uuid();
        ASSERT_TRUE(id.ok()) << id.error();
        EXPECT_TRUE(std::regex_match(*id, form)) << *id;
        seen.insert(*id);
    }
    // Ids come from the secure generator, not a counter or a fixed seed: none repeats.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, RandomBytesCarryVersionAndVariantBits)
{
    for (int i = 0; i < 50; ++i) {
        auto bytes = lendra::random_uuid_bytes();
        ASSERT_TRUE(bytes.ok()) << bytes.error();
        // Byte 6's high nibble is the version. Byte 8's top two bits are the variant, binary 10,
        // so shifting by 6 leaves 2.
        EXPECT_EQ((*bytes)[6] >> 4, 4);
        EXPECT_EQ((*bytes)[8] >> 6, 2);
    }
}

TEST(Uuid, FormatsBytesInOrder)
{
    // Byte 6 (0x4C) and byte 8 (0xBF) carry version 4 and variant 10, so the expected text is
    // itself a valid version-4 id.
    lendra::UuidBytes bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0x4C, 0xDE,
                            0xBF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD};
    EXPECT_EQ(lendra::format_uuid(bytes), "01234567-89ab-4cde-bf01-23456789abcd");
}

TEST(Uuid, ParsesTheFourUsualFormsInEitherCase)
{
    const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const char* accepted[] = {
        "0f8fad5b-d9cb-469f-a165-70867728950e",
        "0F8FAD5B-D9CB-469F-A165-70867728950E",
        "0f8fad5bd9cb469fa16570867728950e",
        "0F8fad5bD9cb469fA16570867728950E",
        "{0f8fad5b-d9cb-469f-a165-70867728950e}",
        "{0F8FAD5B-D9CB-469F-A165-70867728950E}",
        "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
        "urn:uuid:0F8FAD5B-D9CB-469F-A165-70867728950E",
    };
    for (const char* text : accepted) {
        auto bytes = lendra::parse_uuid(text);
        ASSERT_TRUE(bytes.has_value()) << text;
        // Every accepted form must come back as the same lower-case hyphenated text, which checks
        // the parsed bytes and not just acceptance.
        EXPECT_EQ(lendra::format_uuid(*bytes), canonical) << text;
    }
}

TEST(Uuid, RefusesEverythingElse)
{
    const char* refused[] = {
        "",
        "not-a-uuid",
        "0f8fad5b-d9cb-469f-a165-70867728950",   // one digit short
        "0f8fad5b-d9cb-469f-a165-70867728950e0", // one digit more
        "0f8fad5b-d9cb-469f-a165-70867728950g",  // not a hexadecimal digit
        "0f8fad5bd-9cb-469f-a165-70867728950e",  // hyphen in the wrong place
        "0f8fad5b_d9cb_469f_a165_70867728950e",
        " 0f8fad5b-d9cb-469f-a165-70867728950e",
        "0f8fad5b-d9cb-469f-a165-70867728950e ",
        "{0f8fad5b-d9cb-469f-a165-70867728950e",
        "(0f8fad5b-d9cb-469f-a165-70867728950e)",
        "{0f8fad5bd9cb469fa16570867728950e}", // braces hold the hyphenated form only
        "urn:uuid:0f8fad5bd9cb469fa16570867728950e",
        "urn:uid:0f8fad5b-d9cb-469f-a165-70867728950e",
        "urn:uuid:{0f8fad5b-d9cb-469f-a165-70867728950e}",
        "+f8fad5b-d9cb-469f-a165-70867728950e",
    };
    for (const char* text : refused)
        EXPECT_FALSE(lendra::parse_uuid(text).has_value()) << text;
    // A NUL inside the text is not a digit.
    EXPECT_FALSE(lendra::parse_uuid(std::string("0f8fad5b-d9cb-469f-a165-70867728950\0", 36)).has_value());
}
