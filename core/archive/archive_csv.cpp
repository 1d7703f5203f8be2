/*
 * Builds the inventory CSV in memory. The header takes the titles of `items::item_fields`, then
 * `for_each_item` and `visit_fields` add one row per item. Only fields with a CSV title are
 * written, in the same filter for header and rows, so the columns line up. Text members go
 * straight through `cell`, while amounts and flags are first turned into text. `csv` turns
 * allocation failures into an ordinary error.
 */
#include "archive/archive_csv.h"

#include "items/items.h"
#include "store/text.h"
#include "items/item_fields.h"

#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

// The inventory as CSV, for a spreadsheet.
namespace lendra::archive {
namespace {

using items::ItemField;

std::string csv_header()
{
    std::string header;
    for (const auto& field : items::item_fields)
        if (!field.csv_title.empty())
            header += (header.empty() ? "" : ";") + std::string(field.csv_title);
    return header + "\r\n";
}

// An amount in euros: computed on the magnitude, so that a negative amount (never written by the
// program, but possible in a restored file) reads -0.05 rather than 0.-5.
std::string euros(std::optional<std::int64_t> value_cents)
{
    if (!value_cents)
        return {};
    std::int64_t cents = *value_cents;
    // Negating in unsigned arithmetic cannot overflow, even for the smallest int64. Example: -5
    // gives magnitude 5 and remainder "5", padded to "05", so the result is "-0.05".
    std::uint64_t magnitude = cents < 0 ? 0 - static_cast<std::uint64_t>(cents) : cents;
    std::string remainder = std::to_string(magnitude % 100);
    return (cents < 0 ? "-" : "") + std::to_string(magnitude / 100) + "." + (remainder.size() < 2 ? "0" : "") +
           remainder;
}

std::string cell_text(std::optional<std::int64_t> number)
{
    return euros(number);
}
std::string cell_text(bool flag)
{
    // A false flag leaves the cell empty rather than writing "Non".
    return flag ? "Oui" : "";
}

Result<std::vector<std::uint8_t>> csv_checked(sqlite3* db)
{
    // A UTF-8 byte-order mark, so spreadsheets read accented text correctly.
    std::string out = "\xEF\xBB\xBF";
    out += csv_header();
    LENDRA_TRY(items::for_each_item(db, [&out](const items::ItemView& item) {
        bool first = true;
        items::visit_fields(
            [&](const ItemField& field, const auto& member) {
                // Same filter as `csv_header`: each row has as many cells as the header has
                // titles.
                if (field.csv_title.empty())
                    return;
                if (!first)
                    out += ';';
                first = false;
                if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::string_view>)
                    out += cell(member);
                else
                    out += cell(cell_text(member));
            },
            item);
        out += "\r\n";
    }));
    return std::vector<std::uint8_t>(out.begin(), out.end());
}

} // namespace

Result<std::vector<std::uint8_t>> csv(sqlite3* db)
{
    // An allocation that fails is reported like any other failure.
    try {
        return csv_checked(db);
    } catch (const std::bad_alloc&) {
        return fail("Mémoire insuffisante.");
    } catch (const std::length_error&) {
        return fail("Mémoire insuffisante.");
    }
}

std::string cell(std::string_view value)
{
    std::string out = "\"";
    // Trimmed only for the formula test; the cell keeps the untrimmed value.
    std::string_view first = trim(value);
    if (!first.empty() &&
        (first.front() == '=' || first.front() == '+' || first.front() == '-' || first.front() == '@'))
        out += '\'';
    for (char c : value) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

} // namespace lendra::archive
