#pragma once

#include "store/result.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Spreadsheet text files as teachers' spreadsheets write them: UTF-8 with or without its
// byte-order mark, or Windows-1252; fields split by ";", "," or a tab, whichever the first line
// uses most; quoted fields that hold separators, quotes ("") and line breaks.
namespace lendra::csv {

inline constexpr std::size_t max_bytes = 10'000'000;
// The header and 5 000 rows.
inline constexpr std::size_t max_records = 5'001;
inline constexpr std::size_t max_columns = 200;

struct Table
{
    // Every record, the header first; a record made of empty fields only is left out.
    std::vector<std::vector<std::string>> records;
    // The line of the file where each record starts, counted from 1.
    std::vector<std::size_t> lines;
    char delimiter = ';';
    bool windows_1252 = false; // the bytes were not UTF-8 and were read as Windows-1252
};

// Reads the whole file, within the bounds above: its cost grows with its size alone.
[[nodiscard]] Result<Table> read(std::string_view bytes);

// Windows-1252 text as UTF-8; the five codes the code page leaves unassigned become U+FFFD.
[[nodiscard]] std::string from_windows_1252(std::string_view bytes);

} // namespace lendra::csv
