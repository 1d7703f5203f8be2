#include "archive/archive_csv.h"

#include "items/items.h"
#include "store/text.h"

#include <new>
#include <stdexcept>
#include <string>

// The inventory as CSV, for a spreadsheet.
namespace lendra::archive {
namespace {

constexpr const char* csv_header =
    "Identifiant;Nom;Catégorie;Propriétaire;Nom propriétaire;Valeur EUR;Emplacement;Numéro de série;Notes;"
    "Accessoires;Hors service\r\n";

Result<std::vector<std::uint8_t>> csv_checked(sqlite3* db)
{
    std::string out = "\xEF\xBB\xBF";
    out += csv_header;
    LENDRA_TRY(items::for_each_item(db, [&out](const items::ItemView& item) {
        std::string value;
        if (item.value_cents) {
            // Computed on the magnitude, so that a negative amount (never written by the program,
            // but possible in a restored file) reads -0.05 rather than 0.-5.
            std::int64_t cents = *item.value_cents;
            std::uint64_t magnitude = cents < 0 ? 0 - static_cast<std::uint64_t>(cents) : cents;
            std::string remainder = std::to_string(magnitude % 100);
            value = (cents < 0 ? "-" : "") + std::to_string(magnitude / 100) + "." + (remainder.size() < 2 ? "0" : "") +
                    remainder;
        }
        const std::string_view cells[] = {item.id,
                                          item.name,
                                          item.category,
                                          item.owner,
                                          item.owner_name,
                                          value,
                                          item.location,
                                          item.serial,
                                          item.notes,
                                          item.accessories,
                                          item.out_of_service ? "Oui" : ""};
        bool first = true;
        for (std::string_view text : cells) {
            if (!first)
                out += ';';
            first = false;
            out += cell(text);
        }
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
