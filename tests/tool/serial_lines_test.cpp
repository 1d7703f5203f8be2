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
