#pragma once

#include "store/result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct zip; // libzip's archive, zip_t

namespace lendra::xlsx {

// A sheet whose used area is taller or wider than this is refused as soon as a cell shows it,
// so a hostile sheet costs no more than a legitimate one of that size.
constexpr std::size_t max_rows = 20'000;
constexpr std::size_t max_columns = 200;
// No part of a workbook is inflated past this, whatever its header claims: a few kilobytes of
// deflate can stand for gigabytes of XML.
constexpr std::size_t max_part_bytes = 100'000'000;
// Nor all its parts together: dense sheet XML reads at about 40 MB a second, so that a file
// naming many large parts is answered within a few seconds.
constexpr std::size_t max_workbook_bytes = 120'000'000;
// The parts that only describe the package (relationships, the list of sheets) are small in every
// real workbook; a larger one would only cost memory for names nobody reads.
constexpr std::size_t max_package_part_bytes = 16'000'000;
// Texts written into one sheet's cells (numbers as decimals, inline strings) together.
constexpr std::size_t max_sheet_text_bytes = 64'000'000;
// Of a text longer than this only its first bytes are kept, cut at a character, and the text is
// marked overlong. The longest field the program keeps (notes: 5 000 characters of at most four
// bytes) fits with room for white space, so what is cut is longer than any field allows and a
// reader judging the text by its field's rule refuses it; one cell or shared string still cannot
// hold megabytes of memory.
constexpr std::size_t max_text_bytes = 24'000;

class SharedStrings;

// The used area of one sheet: the smallest rectangle holding every cell that has a non-empty
// value, from its first used row and its first used column (data that begins in C5 has C5 as its
// top-left cell). Formats, a declared <dimension> and valueless cells play no part. Only the cells
// present are kept; every other position reads as the empty text.
class Sheet
{
  public:
    std::size_t height() const { return height_; }
    std::size_t width() const { return width_; }
    bool empty() const { return height_ == 0; }
    // Row and column numbers (from 1) in the sheet of the area's top-left cell; 0 when empty.
    std::uint32_t first_row() const { return first_row_; }
    std::uint32_t first_column() const { return first_column_; }

    static constexpr std::uint32_t not_shared = UINT32_MAX;

    struct Text
    {
        std::string_view text;
        bool overlong = false; // longer than max_text_bytes: `text` is its beginning only
        // Its index in the workbook's table of shared strings, or not_shared: a caller that
        // examines the text of many cells can examine each shared string once.
        std::uint32_t shared = not_shared;
    };

    // The text of a cell, row and column counted from 0 within the area. Texts are as written,
    // with their _xHHHH_ escapes decoded; a number in its shortest decimal form (3, 2.5, 0.0001),
    // a boolean as "true" or "false", a date as its serial day number, an error as its code ("#N/A").
    Text text(std::size_t row, std::size_t column) const;
    std::string_view cell(std::size_t row, std::size_t column) const { return text(row, column).text; }

  private:
    friend class SheetBuilder;

    // A text lives either in `texts_` or, for a shared string, in the workbook's table, so a
    // string repeated on every row is stored once.
    struct Cell
    {
        std::uint32_t row;
        std::uint32_t column;
        std::uint32_t offset; // into texts_, or the shared string's index
        std::uint32_t length; // shared_text for a shared string; overlong_text marks a cut text
    };
    static constexpr std::uint32_t shared_text = UINT32_MAX;
    static constexpr std::uint32_t overlong_text = 0x8000'0000;

    std::size_t height_ = 0;
    std::size_t width_ = 0;
    std::uint32_t first_row_ = 0;
    std::uint32_t first_column_ = 0;
    std::vector<Cell> cells_;              // sorted by row, then column
    std::vector<std::uint32_t> row_start_; // cells_ index of each area row, and one past the end
    std::string texts_;
    std::shared_ptr<const SharedStrings> shared_;
};

struct SheetInfo
{
    std::string name; // at most 100 bytes: longer names are cut and end with "…"
    // Path of the sheet's XML in the archive. Empty for a chart sheet, and for a tab naming a part
    // that an earlier tab names already: each part is read once, and no program writes such tabs.
    std::string part;
};

// An XLSX workbook read from memory. Sheets are read one at a time, as a stream of XML, so a
// large sheet never sits in memory as a tree or as its full rectangle.
class Workbook
{
  public:
    // Reads the list of sheets and the shared strings. The archive reads `bytes` in place: they
    // must outlive the workbook. Anything but an XLSX workbook gives "Fichier XLSX illisible.".
    static Result<Workbook> open(std::span<const std::uint8_t> bytes);

    Workbook(Workbook&&) noexcept;
    Workbook& operator=(Workbook&&) noexcept;
    ~Workbook();

    // In workbook order, which is the order of the tabs, not of the files.
    const std::vector<SheetInfo>& sheets() const { return sheets_; }

    // The used area of one sheet. Fails with "Feuille trop volumineuse." when the area exceeds
    // max_rows or max_columns, the sheet's XML exceeds max_part_bytes or what is left of
    // max_workbook_bytes, or its texts exceed max_sheet_text_bytes; and with a text naming the
    // sheet when its XML is malformed or declares a document type.
    Result<Sheet> read_sheet(std::size_t index);

  private:
    struct ArchiveCloser
    {
        void operator()(zip* archive) const;
    };

    Workbook() = default;

    std::unique_ptr<zip, ArchiveCloser> archive_;
    // Archive entries by name in lower case, as parts are found whatever their case: libzip's own
    // search for such names goes through every entry each time.
    std::unordered_map<std::string, std::uint64_t> entries_;
    std::size_t inflated_ = 0; // bytes of all parts read so far
    std::vector<SheetInfo> sheets_;
    std::shared_ptr<const SharedStrings> shared_;
};

} // namespace lendra::xlsx
