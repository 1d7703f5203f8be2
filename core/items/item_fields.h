#pragma once

#include "items/items.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The one description of an item's fields: its JSON key (also its column), how it is kept, its
// limit and message, its CSV title, its name in the restore's messages. The readers and writers
// of items (SQL column lists, the pages' JSON, the CSV, the restore's checks) are made from it. A
// new field is a line here, a member of the records in items.h and of `visit_fields` below, a
// column in schema.cpp with its upgrade, and the page that shows it.
namespace lendra::items {

enum class FieldKind {
    text,   // a text
    photo,  // a JPEG data URL or empty; measured, not read, in the inventory list
    number, // a whole number or nothing
    flag,   // 0 or 1
    json,   // a JSON text the program writes itself
};

// How a text is kept (text.h).
enum class Keeping {
    as_is,
    line,        // `normalize`: one line, trimmed
    lines,       // `normalize` keeping line breaks
    accessories, // `accessory_lines`
};

struct ItemField
{
    std::string_view key;
    FieldKind kind = FieldKind::text;
    // The field as a page sends it in a NewItem: a text, or the number; none when not sent.
    std::string NewItem::*sent_text = nullptr;
    std::optional<std::int64_t> NewItem::*sent_number = nullptr;
    // A page must send it.
    bool required = false;
    Keeping keeping = Keeping::as_is;
    // The longest the text may be, in characters, as kept; 0 for no such limit.
    std::size_t max_chars = 0;
    // The message when it is longer; none when another rule of the item says it.
    const char* too_long = nullptr;
    // Its column in the inventory CSV; empty when it has none.
    std::string_view csv_title;
    // How a refused restore names it: "le nom d’un matériel".
    const char* what = nullptr;
};

inline constexpr const char* name_message = "Indique un nom (160 caractères maximum).";

// In the order of the item's JSON form (and of the CSV's columns).
inline constexpr std::array item_fields{
    ItemField{.key = "archived", .kind = FieldKind::flag, .csv_title = {}},
    ItemField{.key = "serial_photo", .kind = FieldKind::photo, .sent_text = &NewItem::serial_photo, .csv_title = {}},
    ItemField{.key = "id", .csv_title = "Identifiant"},
    ItemField{.key = "name",
              .sent_text = &NewItem::name,
              .required = true,
              .keeping = Keeping::line,
              .max_chars = 160,
              .too_long = name_message,
              .csv_title = "Nom",
              .what = "le nom d’un matériel"},
    ItemField{.key = "category",
              .sent_text = &NewItem::category,
              .required = true,
              .keeping = Keeping::line,
              .csv_title = "Catégorie"},
    ItemField{.key = "owner",
              .sent_text = &NewItem::owner,
              .required = true,
              .keeping = Keeping::line,
              .csv_title = "Propriétaire"},
    ItemField{.key = "owner_name",
              .sent_text = &NewItem::owner_name,
              .required = true,
              .keeping = Keeping::line,
              .max_chars = 160,
              .too_long = "Nom du propriétaire trop long (160 caractères maximum).",
              .csv_title = "Nom propriétaire",
              .what = "le nom du propriétaire d’un matériel"},
    ItemField{.key = "value_cents",
              .kind = FieldKind::number,
              .sent_number = &NewItem::value_cents,
              .csv_title = "Valeur EUR"},
    ItemField{.key = "location",
              .sent_text = &NewItem::location,
              .required = true,
              .keeping = Keeping::line,
              .max_chars = 160,
              .too_long = "Emplacement trop long (160 caractères maximum).",
              .csv_title = "Emplacement",
              .what = "l’emplacement d’un matériel"},
    ItemField{.key = "serial",
              .sent_text = &NewItem::serial,
              .required = true,
              .keeping = Keeping::line,
              .max_chars = 160,
              .too_long = "Numéro de série trop long (160 caractères maximum).",
              .csv_title = "Numéro de série",
              .what = "le numéro de série d’un matériel"},
    ItemField{.key = "notes",
              .sent_text = &NewItem::notes,
              .required = true,
              .keeping = Keeping::lines,
              .max_chars = 5'000,
              .too_long = "Notes trop longues (5 000 caractères maximum).",
              .csv_title = "Notes",
              .what = "les notes d’un matériel"},
    ItemField{
        .key = "photo", .kind = FieldKind::photo, .sent_text = &NewItem::photo, .required = true, .csv_title = {}},
    // Lines and their length are judged by their own rule; the whole text's bound is for the
    // restore: 30 lines of 120 characters and their line breaks.
    ItemField{.key = "accessories",
              .sent_text = &NewItem::accessories,
              .keeping = Keeping::accessories,
              .max_chars = max_accessories * (max_accessory_chars + 1),
              .csv_title = "Accessoires",
              .what = "les accessoires d’un matériel"},
    ItemField{.key = "out_of_service", .kind = FieldKind::flag, .csv_title = "Hors service"},
    ItemField{.key = "usual_kit", .kind = FieldKind::json, .csv_title = {}},
};

// The place of the field of that key in `item_fields`; its size when none has it.
constexpr std::size_t item_field_index(std::string_view key)
{
    for (std::size_t i = 0; i < item_fields.size(); ++i)
        if (item_fields[i].key == key)
            return i;
    return item_fields.size();
}

// Calls `visit(field, member...)` for each field of one or more Items or ItemViews (the same
// member of each), in the order of `item_fields`.
template <typename Visit, typename... Item> void visit_fields(Visit&& visit, Item&... item)
{
    std::size_t at = 0;
    auto next = [&](auto&... member) { visit(item_fields[at++], member...); };
    next(item.archived...);
    next(item.serial_photo...);
    next(item.id...);
    next(item.name...);
    next(item.category...);
    next(item.owner...);
    next(item.owner_name...);
    next(item.value_cents...);
    next(item.location...);
    next(item.serial...);
    next(item.notes...);
    next(item.photo...);
    next(item.accessories...);
    next(item.out_of_service...);
    next(item.usual_kit...);
}

// The same for an ItemSummary, whose photos are their sizes in bytes.
template <typename Visit, typename Summary> void visit_summary_fields(Visit&& visit, Summary& item)
{
    std::size_t at = 0;
    auto next = [&](auto& member) { visit(item_fields[at++], member); };
    next(item.archived);
    next(item.serial_photo_bytes);
    next(item.id);
    next(item.name);
    next(item.category);
    next(item.owner);
    next(item.owner_name);
    next(item.value_cents);
    next(item.location);
    next(item.serial);
    next(item.notes);
    next(item.photo_bytes);
    next(item.accessories);
    next(item.out_of_service);
    next(item.usual_kit);
}

// The fields' columns in the order of `item_fields`, joined by commas, for SELECT.
const std::string& item_columns();

} // namespace lendra::items
