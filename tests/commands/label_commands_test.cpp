// The label commands: the codes a run of labels is drawn from, the kept settings, and the paper a
// label print asks the print dialog for.
#include "commands.h"

#include "command_fixture.h"
#include "test_platform.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <qrencode.h>

using namespace lendra::commands;
using nlohmann::json;

namespace {

// Two fixed ids that differ only in their last digit. The codes test asks for them in reverse
// order, so a reply sorted by id would fail.
const std::string first_id = "1a2b3c4d-0000-4000-8000-000000000001";
const std::string second_id = "1a2b3c4d-0000-4000-8000-000000000002";

} // namespace

// label_codes answers one entry per asked id, keeping the asked order. Each entry holds the QR
// width and its modules as a string of '0' and '1', row by row. Both are checked against the
// library's own encoding of the prefixed payload.
TEST(LabelCommands, CodesAreTheModulesOfEachItemsQrInTheOrderAsked)
{
    lendra::testing::CommandFixture f;
    auto reply = f.table.run("label_codes", json{{"ids", {second_id, first_id}}}.dump());
    ASSERT_TRUE(reply.ok()) << reply.error();
    auto codes = json::parse(reply.value());
    ASSERT_EQ(codes.size(), 2u);
    for (std::size_t n = 0; n < 2; ++n) {
        const std::string id = n == 0 ? second_id : first_id;
        EXPECT_EQ(codes[n]["id"], id);
        // The same symbol the library makes for the label's text, module for module.
        std::string payload = "quillby-lendra:item:" + id;
        // Version 0 lets the library pick the smallest symbol that fits; the other arguments are
        // level M, 8-bit mode and case-sensitive.
        QRcode* expected = QRcode_encodeString(payload.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
        ASSERT_NE(expected, nullptr);
        std::string modules;
        // The library returns width × width bytes with bit 0 set for a dark module, so the other
        // bits are masked off. A 25-wide symbol gives a 625-character string.
        for (int i = 0; i < expected->width * expected->width; ++i)
            modules += (expected->data[i] & 1) ? '1' : '0';
        EXPECT_EQ(codes[n]["width"], expected->width);
        EXPECT_EQ(codes[n]["modules"], modules);
        QRcode_free(expected);
    }
}

// One bad id refuses the whole call. An empty list is not an error and answers an empty array.
TEST(LabelCommands, CodesRefuseABadIdOrTooManyAtOnce)
{
    lendra::testing::CommandFixture f;
    EXPECT_EQ(f.table.run("label_codes", json{{"ids", {first_id, "pas-un-id"}}}.dump()).error(),
              "Identifiant invalide");
    json many = json::array();
    // 10'001 copies of one id is one over the 10000 named in the message; duplicates count toward
    // the limit.
    for (int n = 0; n < 10'001; ++n)
        many.push_back(first_id);
    EXPECT_EQ(f.table.run("label_codes", json{{"ids", many}}.dump()).error(),
              "Trop d’étiquettes demandées en une fois (10000 au plus).");
    EXPECT_EQ(f.table.run("label_codes", json{{"ids", json::array()}}.dump()).value(), "[]");
}

TEST(LabelCommands, SettingsAreKeptOnlyWhenEveryFieldIsWithinItsBounds)
{
    lendra::testing::CommandFixture f;
    EXPECT_EQ(f.table.run("label_settings", "{}").value(), "{}");
    const json kept = {{"sheet", "a4-4x10"},
                       {"roll", "roll-17x54"},
                       {"copies", 2},
                       {"outlines", true},
                       {"offsets", {{"a4-4x10", {{"x", 0.5}, {"y", -5}}}}},
                       {"custom", {{"columns", 3}, {"rows", 8}, {"width", 70}, {"gap_y", 0}}}};
    // The settings travel as a JSON string inside "settings", which is why text that is not JSON
    // can be sent at all.
    auto save = [&](const json& settings) {
        return f.table.run("save_label_settings", json{{"settings", settings.dump()}}.dump());
    };
    ASSERT_TRUE(save(kept).ok());
    EXPECT_EQ(json::parse(f.table.run("label_settings", "{}").value()), kept);

    // Each entry breaks one rule: x of 5.1 (while -5 for y is kept), a missing y, a path-like
    // sheet key, 11 columns, an unknown custom field, zero or fractional copies, markup in a name,
    // an unknown key, and an array.
    const json refused[] = {
        {{"offsets", {{"a4-4x10", {{"x", 5.1}, {"y", 0}}}}}},
        {{"offsets", {{"a4-4x10", {{"x", 0}}}}}},
        {{"offsets", {{"../x", {{"x", 0}, {"y", 0}}}}}},
        {{"custom", {{"columns", 11}}}},
        {{"custom", {{"colour", 1}}}},
        {{"copies", 0}},
        {{"copies", 1.5}},
        {{"sheet", "A4 <b>"}},
        {{"printer", "x"}},
        json::array(),
    };
    for (const auto& settings : refused) {
        SCOPED_TRACE(settings.dump());
        EXPECT_EQ(save(settings).error(), "Réglages d’étiquettes invalides.");
    }
    EXPECT_EQ(f.table.run("save_label_settings", R"({"settings":"{pas du json"})").error(),
              "Réglages d’étiquettes invalides.");
    // This text parses as "{}" but is 9002 characters long. It is still refused, so the size is
    // checked on the raw text.
    EXPECT_EQ(f.table.run("save_label_settings", json{{"settings", std::string(9000, ' ') + "{}"}}.dump()).error(),
              "Réglages d’étiquettes invalides.");
    // Nothing refused replaced what was kept.
    EXPECT_EQ(json::parse(f.table.run("label_settings", "{}").value()), kept);
}

// print_page passes a paper size to the print dialog only when both sides are given. With neither,
// no paper is passed. A lone width, a 5 mm width or a 1000 mm height is refused.
TEST(LabelCommands, APrintAsksForThePaperGivenOrTheDefaults)
{
    lendra::testing::CommandFixture f;
    // The test platform accepts the dialog, so the two well-formed calls succeed.
    f.platform.answer_print(true);
    ASSERT_TRUE(f.table.run("print_page", R"({"paper_width_mm":17,"paper_height_mm":54})").ok());
    ASSERT_TRUE(f.platform.last_paper().has_value());
    EXPECT_EQ(f.platform.last_paper()->width_mm, 17);
    EXPECT_EQ(f.platform.last_paper()->height_mm, 54);
    ASSERT_TRUE(f.table.run("print_page", "{}").ok());
    // The paper is set afresh by each print: the call with no size leaves it empty instead of
    // keeping 17 × 54.
    EXPECT_FALSE(f.platform.last_paper().has_value());

    for (const char* bad : {R"({"paper_width_mm":210})", R"({"paper_width_mm":5,"paper_height_mm":297})",
                            R"({"paper_width_mm":210,"paper_height_mm":1000})"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(f.table.run("print_page", bad).error(), "Format de page invalide.");
    }
    // Only the two good calls reached the platform; the three refusals never opened the dialog.
    EXPECT_EQ(f.platform.prints(), 2);
}
