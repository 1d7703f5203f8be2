#include "readers/xlsx.h"

#include "workbooks.h"

#include <gtest/gtest.h>

#include <optional>

using lendra::testing::bytes_of;
using lendra::testing::workbook_bytes;
using lendra::xlsx::Sheet;
using lendra::xlsx::Workbook;

namespace {

const std::string unreadable = "Fichier XLSX illisible.";
const std::string too_large = "Feuille trop volumineuse.";

struct CellCase
{
    const char* reference; // in the sheet, as a spreadsheet program shows it
    std::string text;
};

// The text at a sheet reference such as "B12", whatever the area's top-left cell.
std::string at(const Sheet& sheet, std::string_view reference)
{
    std::size_t column = 0, pos = 0;
    for (; pos < reference.size() && std::isalpha(static_cast<unsigned char>(reference[pos])); ++pos)
        column = column * 26 + static_cast<std::size_t>(reference[pos] - 'A' + 1);
    std::size_t row = std::stoul(std::string(reference.substr(pos)));
    if (row < sheet.first_row() || column < sheet.first_column())
        return {};
    return std::string(sheet.cell(row - sheet.first_row(), column - sheet.first_column()));
}

struct Opened
{
    std::vector<std::uint8_t> bytes; // read in place by the workbook
    std::optional<Workbook> workbook;
};

Opened open(const std::string& name)
{
    Opened opened{workbook_bytes(name), std::nullopt};
    auto workbook = Workbook::open(opened.bytes);
    EXPECT_TRUE(workbook.ok()) << name << ": " << workbook.error();
    if (workbook)
        opened.workbook.emplace(std::move(workbook).value());
    return opened;
}

Sheet sheet_ok(Opened& opened, std::size_t index)
{
    auto sheet = opened.workbook->read_sheet(index);
    EXPECT_TRUE(sheet.ok()) << sheet.error();
    return sheet.ok() ? std::move(sheet).value() : Sheet();
}

std::vector<std::string> names(const Workbook& workbook)
{
    std::vector<std::string> out;
    for (const auto& sheet : workbook.sheets())
        out.push_back(sheet.name);
    return out;
}

} // namespace

TEST(Xlsx, ReadsTheSameCellsFromEveryProgram)
{
    // Every program wrote B2:H6 of "Données" with these values; row 4 and column A stay empty.
    const std::vector<CellCase> common{
        {"B2", "Élodie"}, {"C2", "3"},           {"D2", "2.5"}, {"E2", "0.1"}, {"F2", "-12.75"}, {"D3", "45536"},
        {"E3", "#N/A"},   {"B5", "  espaces  "}, {"H6", "fin"}, {"B4", ""},    {"A2", ""},
    };
    struct Case
    {
        const char* file;
        std::vector<CellCase> own; // what differs with what the program can write
    };
    const std::vector<Case> cases{
        {"openpyxl_grid.xlsx", {{"B3", "true"}, {"C3", "false"}, {"F3", ""}}},
        {"xlsxwriter_grid.xlsx", {{"B3", "true"}, {"C3", "false"}, {"F3", "ab"}, {"G3", "gras et normal"}}},
        // LibreOffice keeps a boolean as the number 1 or 0 unless the cell has a boolean format.
        {"libreoffice_grid.xlsx", {{"B3", "1"}, {"C3", "0"}, {"F3", "ab"}, {"G3", "gras et normal"}}},
        {"sheetjs_grid.xlsx", {{"B3", "true"}, {"C3", "false"}, {"F3", "ab"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto opened = open(c.file);
        if (!opened.workbook)
            continue;
        EXPECT_EQ(names(*opened.workbook), (std::vector<std::string>{"Vide", "Données"}));
        EXPECT_TRUE(sheet_ok(opened, 0).empty());
        auto sheet = sheet_ok(opened, 1);
        EXPECT_EQ(sheet.first_row(), 2u);
        EXPECT_EQ(sheet.first_column(), 2u);
        EXPECT_EQ(sheet.height(), 5u);
        EXPECT_EQ(sheet.width(), 7u);
        for (const auto& list : {common, c.own})
            for (const auto& cell : list)
                EXPECT_EQ(at(sheet, cell.reference), cell.text) << cell.reference;
    }
}

TEST(Xlsx, FollowsThePackageRatherThanFileNames)
{
    auto opened = open("handmade.xlsx");
    ASSERT_TRUE(opened.workbook);
    // Tabs in workbook order; the first names its part by an absolute target, the second by a
    // relative one with dot segments; the chart sheet has no cells.
    EXPECT_EQ(names(*opened.workbook), (std::vector<std::string>{"Premier", "Second", "Graphique"}));
    EXPECT_TRUE(sheet_ok(opened, 2).empty());

    auto premier = sheet_ok(opened, 0);
    const std::vector<CellCase> cells{
        {"A1", "Dupont "}, // rich-text runs joined, phonetic reading left out
        {"B1", "Élodie"},  // shared string, cell placed after A1 without a reference
        {"C1", "Photo"},   // inline string
        {"D1", "3"},       // 3.0 written
        {"B3", "true"},
        {"C3", "false"},
        {"E3", "#N/A"},
        {"F3", "ab"},
        {"G3", ""},      // a formatted cell without value
        {"H3", ""},      // an empty shared string
        {"A4", "0.001"}, // row 4 has no number: it follows row 3
        {"B4", "riche texte"},
        {"C4", "2024-09-01T00:00:00"},
        {"D4", "123456789012"},
        {"E4", "-0.5"},
    };
    for (const auto& cell : cells)
        EXPECT_EQ(at(premier, cell.reference), cell.text) << cell.reference;
    // The declared dimension A1:XFD1048576 is ignored; G3 and H3 do not widen the area.
    EXPECT_EQ(premier.height(), 4u);
    EXPECT_EQ(premier.width(), 6u);

    // Rows out of order, and a position written twice: the last value wins.
    auto second = sheet_ok(opened, 1);
    EXPECT_EQ(second.first_row(), 5u);
    EXPECT_EQ(second.first_column(), 3u);
    EXPECT_EQ(second.height(), 3u);
    EXPECT_EQ(second.width(), 2u);
    EXPECT_EQ(at(second, "C5"), "9");
    EXPECT_EQ(at(second, "D7"), "2");
}

TEST(Xlsx, BoundsTheUsedArea)
{
    struct Case
    {
        const char* file;
        std::size_t height, width; // 0 when refused
    };
    const std::vector<Case> cases{
        {"huge_dimension.xlsx", 1, 1}, {"wide_200.xlsx", 1, 200}, {"wide_201.xlsx", 0, 0},
        {"tall_20000.xlsx", 20000, 1}, {"tall_20001.xlsx", 0, 0}, {"far_column.xlsx", 0, 0},
        {"stops_early.xlsx", 0, 0},    {"bomb_sheet.xlsx", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto opened = open(c.file);
        if (!opened.workbook)
            continue;
        auto sheet = opened.workbook->read_sheet(0);
        if (c.height == 0) {
            EXPECT_EQ(sheet.ok() ? "read" : sheet.error(), too_large);
            continue;
        }
        ASSERT_TRUE(sheet.ok()) << sheet.error();
        EXPECT_EQ(sheet->height(), c.height);
        EXPECT_EQ(sheet->width(), c.width);
    }
}

TEST(Xlsx, RefusesWhatIsNotAWorkbook)
{
    auto grid = workbook_bytes("openpyxl_grid.xlsx");
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases{
        {"nothing", {}},
        {"CSV", bytes_of("Nom;Prénom;Option;Année\nDupont;Élodie;Photo;3\n")},
        {"ZIP without workbook", workbook_bytes("no_workbook.xlsx")},
        {"cut in half", std::vector<std::uint8_t>(grid.begin(), grid.begin() + grid.size() / 2)},
        {"shared strings inflating to 2 GB", workbook_bytes("bomb_strings.xlsx")},
    };
    for (const auto& [name, bytes] : cases) {
        auto workbook = Workbook::open(bytes);
        EXPECT_EQ(workbook.ok() ? "opened" : workbook.error(), unreadable) << name;
    }
}

TEST(Xlsx, NamesTheSheetItCannotRead)
{
    const std::vector<std::pair<const char*, std::string>> cases{
        {"laughs.xlsx", "Feuille « Feuil1 » illisible : déclaration de type de document refusée."},
        {"malformed.xlsx", "Feuille « Feuil1 » illisible : mismatched tag, ligne 1."},
        {"bad_reference.xlsx", "Feuille « Feuil1 » illisible : référence de cellule invalide « 1A »."},
        {"missing_shared.xlsx", "Feuille « Feuil1 » illisible : chaîne partagée absente « 1 »."},
    };
    for (const auto& [file, message] : cases) {
        auto opened = open(file);
        if (!opened.workbook)
            continue;
        auto sheet = opened.workbook->read_sheet(0);
        EXPECT_EQ(sheet.ok() ? "read" : sheet.error(), message) << file;
    }
}

TEST(Xlsx, KeepsTheBeginningOfLongTextsAndMarksThemOverlong)
{
    auto opened = open("megabyte_text.xlsx");
    ASSERT_TRUE(opened.workbook);
    auto sheet = sheet_ok(opened, 0);
    // 500 000 two-byte letters: the cut falls between two of them.
    std::string kept;
    for (std::size_t i = 0; i < lendra::xlsx::max_text_bytes / 2; ++i)
        kept += "é";
    for (std::size_t column : {0, 1}) { // inline, then shared
        auto text = sheet.text(0, column);
        EXPECT_EQ(text.text, kept) << column;
        EXPECT_TRUE(text.overlong) << column;
    }
    EXPECT_EQ(sheet.text(0, 0).shared, Sheet::not_shared);
    EXPECT_EQ(sheet.text(0, 1).shared, 0u);

    auto email = open("shared_string_in_email.xlsx");
    ASSERT_TRUE(email.workbook);
    auto students = sheet_ok(email, 0);
    EXPECT_EQ(students.height(), 21u);
    EXPECT_TRUE(students.text(1, 4).overlong);
    EXPECT_EQ(students.cell(1, 4).size(), lendra::xlsx::max_text_bytes);
    EXPECT_FALSE(students.text(1, 0).overlong);
    EXPECT_EQ(students.cell(1, 0), "Dupont");
}

TEST(Xlsx, DecodesEscapedCharactersOfStrings)
{
    auto opened = open("escapes.xlsx");
    ASSERT_TRUE(opened.workbook);
    auto sheet = sheet_ok(opened, 0);
    const std::vector<CellCase> cells{
        {"A1", "Dupont\r"},
        {"B1", "_x0041_"},              // the first escape gives the underscore of the rest
        {"C1", "\U0001F600 ok"},        // a surrogate pair
        {"D1", "_xD800_ seul"},         // a lone surrogate stays as written
        {"E1", "Zélie\tb"},             // lower-case digits
        {"F1", "_x41_ _x00G1_ _x0041"}, // not escapes
        {"G1", "_xDE00__xD83D_"},       // a pair in the wrong order
        {"A2", "Ligne\n2"},             // inline string
        {"B2", "brut_x000D_"},          // a formula's result is left as written
    };
    for (const auto& cell : cells)
        EXPECT_EQ(at(sheet, cell.reference), cell.text) << cell.reference;
}

TEST(Xlsx, ReadsEachSheetPartOnce)
{
    auto opened = open("repeated_sheet_part.xlsx");
    ASSERT_TRUE(opened.workbook);
    const auto& sheets = opened.workbook->sheets();
    ASSERT_EQ(sheets.size(), 20'000u);
    EXPECT_EQ(sheets[0].part, "xl/s.xml");
    EXPECT_EQ(sheets[1].part, "");
    EXPECT_EQ(sheets.back().part, "");
    EXPECT_EQ(sheet_ok(opened, 0).height(), 2u);
    EXPECT_TRUE(sheet_ok(opened, 1).empty());
}

TEST(Xlsx, BoundsWhatAWholeWorkbookInflates)
{
    // Sixty parts of 99 MB each: the first is read, the second crosses the total.
    auto opened = open("many_large_parts.xlsx");
    ASSERT_TRUE(opened.workbook);
    EXPECT_EQ(sheet_ok(opened, 0).height(), 2u);
    auto second = opened.workbook->read_sheet(1);
    EXPECT_EQ(second.ok() ? "read" : second.error(), too_large);

    // A list of sheets of 15 MB is read; a cell's position written 2.5 million times more than the
    // area holds is folded to its last value.
    auto listed = open("many_tabs_listed.xlsx");
    ASSERT_TRUE(listed.workbook);
    EXPECT_GT(listed.workbook->sheets().size(), 300'000u);
    auto duplicates = open("duplicate_cells.xlsx");
    ASSERT_TRUE(duplicates.workbook);
    auto sheet = sheet_ok(duplicates, 0);
    EXPECT_EQ(sheet.height(), 20'000u);
    EXPECT_EQ(sheet.width(), 200u);
    EXPECT_EQ(sheet.cell(0, 199), "2");
    EXPECT_EQ(sheet.cell(1, 0), "1");
}
