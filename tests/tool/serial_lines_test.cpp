// The serial number itself, offered before the lines as read: the value after its key, without the key and
// without what a label's border leaves in the text.
#include "serial_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(SerialLines, TheValueAfterAKeyComesAloneWithoutBorderMarks)
{
    const std::pair<const char*, const char*> cases[] = {
        {"| S/N TGGT23M1", "TGGT23M1"},
        {"S/N: ABC-12345", "ABC-12345"},
        {"SN : 5CG1234XYZ", "5CG1234XYZ"},
        {"Serial No. 5CG1234XYZ |", "5CG1234XYZ"},
        {"SERIAL NUMBER: 9Z8Y7X", "9Z8Y7X"},
        {"N° de série : 12345678 }", "12345678"},
        {"Numéro de série - AB12 CD34", "AB12 CD34"},
        {"[ SN: X123456 l", "X123456"},
        {"i S/N SF4-2209-77 ]", "SF4-2209-77"},
        {"S|N 00AA11BB", "00AA11BB"},
        {"S/N: NBG6A2U1- FUL", "NBG6A2U1-FUL"},
        // No key, or nothing after it: the line stays as read, after the values.
        {"Model: XYZ-100", ""},
        {"S/N", ""},
        {"S/N: |", ""},
        {"SN1234567", ""},
        {"Snowboard 2000", ""},
    };
    for (const auto& [line, value] : cases)
        EXPECT_EQ(serial_after_key(line), value) << line;
}

TEST(SerialLines, BarcodesFirstThenTheSerialNumbersThenTheLinesAsRead)
{
    using Lines = std::vector<std::string>;
    EXPECT_EQ(offered_lines({}, {"Sony", "| S/N TGGT23M1", "Model X", "S/N TGGT23M1"}),
              (Lines{"TGGT23M1", "Sony", "| S/N TGGT23M1", "Model X", "S/N TGGT23M1"}));
    // A value a barcode gave is not offered twice.
    EXPECT_EQ(offered_lines({"TGGT23M1"}, {"S/N: TGGT23M1", "Model X"}),
              (Lines{"TGGT23M1", "S/N: TGGT23M1", "Model X"}));
    // Two readings of a slanted line that differ: both values, in the order read.
    EXPECT_EQ(offered_lines({"4006381333931"}, {"S/N AB1234", "S/N A81234"}),
              (Lines{"4006381333931", "AB1234", "A81234", "S/N AB1234", "S/N A81234"}));
    EXPECT_EQ(offered_lines({}, {}), Lines{});
}

TEST(SerialLines, TheSpanOfTheValueIsWhereItWasReadInTheLine)
{
    struct Case
    {
        const char* line;
        const char* read; // the line's text from the start of the value to its end
    };
    const Case cases[] = {
        {"S/N: ABC-12345", "ABC-12345"},
        {"| S/N TGGT23M1 l", "TGGT23M1"},
        {"N° de série : 12345678 }", "12345678"},
        {"S/N: NBG6A2U1- FUL", "NBG6A2U1- FUL"},
    };
    for (const auto& c : cases) {
        const std::string line = c.line;
        auto span = serial_span(line);
        ASSERT_TRUE(span.has_value()) << line;
        EXPECT_EQ(line.substr(span->begin, span->end - span->begin), c.read) << line;
    }
    EXPECT_FALSE(serial_span("Model: XYZ-100").has_value());
    EXPECT_FALSE(serial_span("S/N: |").has_value());
}

TEST(SerialLines, AValueAsItsPrintShowsItFollowsTheValueRead)
{
    using Lines = std::vector<std::string>;
    EXPECT_EQ(offered_lines({}, {"Sony", "Serial No. SFGOJMN25", "S/N SFGOJMN2S"}, {"", "SFG0JMN25", "SFGOJMN25"}),
              (Lines{"SFGOJMN25", "SFG0JMN25", "SFGOJMN2S", "Sony", "Serial No. SFGOJMN25", "S/N SFGOJMN2S"}));
    // Beside a barcode, after it; never twice.
    EXPECT_EQ(offered_lines({"SFG0JMN25"}, {"Serial No. SFGOJMN25"}, {"SFG0JMN25"}),
              (Lines{"SFG0JMN25", "SFGOJMN25", "Serial No. SFGOJMN25"}));
}
