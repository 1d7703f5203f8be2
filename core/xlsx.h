#pragma once

#include "result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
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

    // The text of a cell, row and column counted from 0 within the area. Texts are as written;
    // a number in its shortest decimal form (3, 2.5, 0.0001), a boolean as "true" or "false",
    // a date as its serial day number, an error as its code ("#N/A").
    std::string_view cell(std::size_t row, std::size_t column) const;

  private:
    friend class SheetBuilder;

    // A text lives either in `texts_` or, for a shared string, in the workbook's table, so a
    // string repeated on every row is stored once.
    struct Cell
    {
        std::uint32_t row;
        std::uint32_t column;
        std::uint32_t offset; // into texts_, or the shared string's index
        std::uint32_t length; // shared_text for a shared string
    };
    static constexpr std::uint32_t shared_text = UINT32_MAX;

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
    std::string name;
    std::string part; // path of the sheet's XML in the archive; empty for a chart sheet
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
    // max_rows or max_columns or the sheet's XML exceeds max_part_bytes, and with a text naming
    // the sheet when its XML is malformed or declares a document type.
    Result<Sheet> read_sheet(std::size_t index) const;

  private:
    struct ArchiveCloser
    {
        void operator()(zip* archive) const;
    };

    Workbook() = default;

    std::unique_ptr<zip, ArchiveCloser> archive_;
    std::vector<SheetInfo> sheets_;
    std::shared_ptr<const SharedStrings> shared_;
};

} // namespace lendra::xlsx
