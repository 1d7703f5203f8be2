#pragma once

#include "items/items.h"
#include "store/result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

// Bringing an inventory kept in a spreadsheet in: each column of the file taken as one field of
// the items (or ignored), each row judged before anything is written, then every row to import
// written at once.
namespace lendra::inventory_import {

// The records of an inventory file, the header first, and the line (or sheet row) where each
// starts: an XLSX workbook's first sheet that holds data (under the workbook reader's bounds), or
// a CSV file (csv.h). At most 10 MB and 5 000 rows besides the header, whatever the kind.
struct Table
{
    std::vector<std::vector<std::string>> records;
    std::vector<std::size_t> lines;
};
[[nodiscard]] Result<Table> read_file(std::span<const std::uint8_t> bytes);

enum class Field { ignore, name, category, owner, owner_name, value, location, serial, notes, accessories, id };

// The field's name as the pages send it ("ignore", "name", …), and back.
[[nodiscard]] std::string_view field_name(Field field);
[[nodiscard]] std::optional<Field> field_named(std::string_view name);

// The field each header stands for, ignoring case, accents and surrounding spaces ("Nom",
// "Catégorie", "Numéro de série", the inventory export's own headers…); "ignore" for the others.
// A field is given to its first column only.
[[nodiscard]] std::vector<Field> guess(const std::vector<std::string>& header);

enum class Status { to_import, duplicate, error };

struct Row
{
    std::size_t line = 0; // where the row starts in the file
    Status status = Status::to_import;
    std::string message; // for a duplicate or an error, with the line
    std::string id;      // the id the item gets: the file's when valid and unused, else a new one
    items::NewItem item;
};

struct Preview
{
    std::vector<Row> rows;
    std::size_t to_import = 0;
    std::size_t duplicates = 0;
    std::size_t errors = 0;
};

// Judges every data row (the records after the header, `lines` giving where each starts) under
// `mapping` (one field per column): "Erreur" with the item rules' message, "Doublon" when its
// serial number (trimmed, any case; never an empty one) is in the inventory or on an earlier row,
// else "À importer". Nothing is written.
[[nodiscard]] Result<Preview> preview(sqlite3* db, const std::vector<std::vector<std::string>>& records,
                                      const std::vector<std::size_t>& lines, const std::vector<Field>& mapping);

// Judges the rows again under the write lock and adds every row to import, in one transaction:
// all or none. Returns the new items' ids, in the file's order.
[[nodiscard]] Result<std::vector<std::string>> import(sqlite3* db, const std::vector<std::vector<std::string>>& records,
                                                      const std::vector<std::size_t>& lines,
                                                      const std::vector<Field>& mapping);

// A value as spreadsheets write it ("12,34", "12.34", "1 234,50 €"), in cents; none when empty.
[[nodiscard]] Result<std::optional<std::int64_t>> cents(std::string_view text);

} // namespace lendra::inventory_import
