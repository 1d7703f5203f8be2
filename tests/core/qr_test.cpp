/*
 * Checks the SVG QR code drawn for an item id. Each accepted id form is rendered with rsvg-convert
 * and read back with zbarimg, and must give the fixed item prefix followed by the id unchanged.
 * parse pulls the image size and the dark unit squares out of the SVG text, so the tests can check
 * module size, quiet zone, finder patterns and document shape. Ids that are not in a UUID form are
 * refused with one message.
 */
#include "items/qr.h"

#include "run.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <utility>

using lendra::testing::run;
using lendra::testing::TempDir;

namespace {

// What a phone or a label scanner reads from the drawn image.
std::string decode(const std::string& svg)
{
    // Any failure comes back as text, not as an exception, so the EXPECT_EQ at the call prints it
    // beside the expected payload.
    TempDir dir;
    {
        std::ofstream(dir.file("code.svg")) << svg;
    }
    // Paths are single-quoted for the shell, and stderr is folded in so that a render failure
    // carries the tool's message.
    auto rendered = run("rsvg-convert -o '" + dir.file("code.png") + "' '" + dir.file("code.svg") + "' 2>&1");
    if (rendered.status != 0)
        return "rsvg-convert failed: " + rendered.text;
    auto decoded = run("zbarimg --raw -q '" + dir.file("code.png") + "' 2>/dev/null");
    if (decoded.status != 0)
        return "zbarimg failed";
    if (!decoded.text.empty() && decoded.text.back() == '\n')
        decoded.text.pop_back();
    return decoded.text;
}

struct Drawing
{
    int width = 0;
    int height = 0;
    std::string view_box;
    // The side in pixels of the squares, 0 until the first is read; every later square must have
    // the same side.
    int side = 0;
    // The top-left pixel corner of each dark square; the set makes the checks independent of
    // drawing order.
    std::set<std::pair<int, int>> squares;
};

// Reads back the image size and the unit squares of the path.
Drawing parse(const std::string& svg)
{
    Drawing drawing;
    std::smatch match;
    // The attributes must appear in this order; otherwise the fields stay 0 or empty and the size
    // checks fail.
    if (std::regex_search(svg, match,
                          std::regex("<svg [^>]*width=\"(\\d+)\" height=\"(\\d+)\" viewBox=\"([^\"]*)\""))) {
        drawing.width = std::stoi(match[1]);
        drawing.height = std::stoi(match[2]);
        drawing.view_box = match[3];
    }
    // One square is a move, then right, down and back left by the same length, then close; the
    // equal lengths are checked below.
    std::regex square("M(\\d+),(\\d+)h(\\d+)v(\\d+)h-(\\d+)z");
    std::string path;
    if (std::regex_search(svg, match, std::regex("<path fill=\"#000\" d=\"([^\"]*)\"/>")))
        path = match[1];
    for (std::sregex_iterator it(path.begin(), path.end(), square), end; it != end; ++it) {
        int s = std::stoi((*it)[3]);
        EXPECT_TRUE(std::stoi((*it)[4]) == s && std::stoi((*it)[5]) == s) << (*it)[0];
        EXPECT_TRUE(drawing.side == 0 || drawing.side == s) << (*it)[0];
        drawing.side = s;
        drawing.squares.insert({std::stoi((*it)[1]), std::stoi((*it)[2])});
    }
    // Deleting every square must leave nothing, so any other command in d fails the test.
    EXPECT_EQ(std::regex_replace(path, square, ""), "") << "path holds something other than unit squares";
    return drawing;
}

} // namespace

// The payload keeps the id as typed, in lower or upper case, without dashes, in braces or after a
// lowercase urn:uuid: prefix, so no form is normalised before encoding.
TEST(Qr, EncodesEachAcceptedFormOfTheIdExactlyAsGiven)
{
    const char* ids[] = {
        "0f8fad5b-d9cb-469f-a165-70867728950e",   "0F8FAD5B-D9CB-469F-A165-70867728950E",
        "0f8fad5bd9cb469fa16570867728950e",       "{0f8fad5b-d9cb-469f-a165-70867728950e}",
        "{0F8FAD5B-D9CB-469F-A165-70867728950E}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
        "00000000-0000-4000-8000-000000000000",
    };
    for (const char* id : ids) {
        SCOPED_TRACE(id);
        auto svg = lendra::qr(id);
        ASSERT_TRUE(svg.ok()) << svg.error();
        EXPECT_EQ(decode(*svg), std::string("quillby-lendra:item:") + id);
    }
}

// 287 = 41 × 7: a 33-module symbol plus a quiet zone of 4 modules on each side.
TEST(Qr, DrawsAVersion4CodeOf287PixelsWithSevenPixelModules)
{
    auto svg = lendra::qr("6f1c2b0a-93d4-4e7f-b2a1-5c8d9e0f1a2b");
    ASSERT_TRUE(svg.ok()) << svg.error();
    Drawing drawing = parse(*svg);
    EXPECT_EQ(drawing.width, 287);
    EXPECT_EQ(drawing.height, 287);
    EXPECT_EQ(drawing.view_box, "0 0 287 287");
    EXPECT_EQ(drawing.side, 7);
    // The finder patterns sit in three corners of the 33-module symbol, inside a 4-module quiet zone.
    for (auto [mx, my] : {std::pair{0, 0}, std::pair{26, 0}, std::pair{0, 26}}) {
        for (int d = 0; d < 7; ++d) {
            // The top row and the left column of each 7-module finder are dark; a module's pixel
            // coordinate is (4 + module) × 7.
            EXPECT_TRUE(drawing.squares.count({(4 + mx + d) * 7, (4 + my) * 7})) << mx << "," << my;
            EXPECT_TRUE(drawing.squares.count({(4 + mx) * 7, (4 + my + d) * 7})) << mx << "," << my;
        }
        // Module (1,1) lies in the light ring and is absent; module (3,3) is the dark centre.
        EXPECT_FALSE(drawing.squares.count({(4 + mx + 1) * 7, (4 + my + 1) * 7})) << mx << "," << my;
        EXPECT_TRUE(drawing.squares.count({(4 + mx + 3) * 7, (4 + my + 3) * 7})) << mx << "," << my;
    }
    // The light separators around them.
    for (auto [mx, my] : {std::pair{7, 0}, std::pair{0, 7}, std::pair{25, 0}, std::pair{7, 32}})
        EXPECT_FALSE(drawing.squares.count({(4 + mx) * 7, (4 + my) * 7})) << mx << "," << my;
}

TEST(Qr, MakesTheSmallestWholePixelModulesReaching256PixelsAndKeepsTheQuietZone)
{
    const char* ids[] = {
        "0f8fad5b-d9cb-469f-a165-70867728950e",
        "0F8FAD5BD9CB469FA16570867728950E",
        "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
    };
    for (const char* id : ids) {
        SCOPED_TRACE(id);
        auto svg = lendra::qr(id);
        ASSERT_TRUE(svg.ok()) << svg.error();
        Drawing drawing = parse(*svg);
        ASSERT_GT(drawing.side, 0);
        EXPECT_EQ(drawing.width, drawing.height);
        EXPECT_EQ(drawing.width % drawing.side, 0);
        int modules_with_margin = drawing.width / drawing.side;
        EXPECT_GE(drawing.width, 256);
        // One pixel less per module must fall short of 256: for 41 modules, 41 × 6 = 246 < 256 ≤
        // 287, so the side is 7.
        EXPECT_LT(modules_with_margin * (drawing.side - 1), 256) << "a smaller module would have done";
        // Symbols have 21 + 4k modules.
        EXPECT_EQ((modules_with_margin - 8 - 21) % 4, 0);
        // No dark square may start inside the four-module margin on any side.
        int quiet = 4 * drawing.side;
        for (auto [x, y] : drawing.squares) {
            EXPECT_TRUE(x >= quiet && y >= quiet && x < drawing.width - quiet && y < drawing.width - quiet)
                << x << "," << y;
        }
    }
}

TEST(Qr, WritesOneSvgDocumentWithABackgroundAndOneDarkPath)
{
    auto svg = lendra::qr("0f8fad5b-d9cb-469f-a165-70867728950e");
    ASSERT_TRUE(svg.ok()) << svg.error();
    EXPECT_TRUE(svg->starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg ")) << *svg;
    EXPECT_TRUE(std::regex_search(*svg, std::regex("<svg xmlns=\"http://www.w3.org/2000/svg\"[^>]* "
                                                   "shape-rendering=\"crispEdges\">")));
    // The document must be exactly the prolog, one svg element, a white full-size rect and a
    // single black path, in that order.
    EXPECT_TRUE(std::regex_search(*svg, std::regex("^<\\?xml[^>]*>\\s*<svg [^>]*><rect width=\"287\" "
                                                   "height=\"287\" fill=\"#fff\"/><path fill=\"#000\" d=\"[^\"]+\"/>"
                                                   "</svg>\\s*$")));
}

TEST(Qr, RefusesAnIdThatIsNotAUuid)
{
    // Refused: empty text, a non-hex name, 35 digits, an extra character, spaces for dashes, an
    // uppercase URN prefix, angle brackets, and an id already carrying the payload prefix.
    const char* ids[] = {
        "",
        "item-42",
        "0f8fad5b-d9cb-469f-a165-70867728950",
        "0f8fad5b-d9cb-469f-a165-70867728950ez",
        "0f8fad5b d9cb 469f a165 70867728950e",
        "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e",
        "<0f8fad5b-d9cb-469f-a165-70867728950e>",
        "quillby-lendra:item:0f8fad5b-d9cb-469f-a165-70867728950e",
    };
    for (const char* id : ids) {
        auto svg = lendra::qr(id);
        ASSERT_FALSE(svg.ok()) << id;
        EXPECT_EQ(svg.error(), "Identifiant invalide") << id;
    }
}
