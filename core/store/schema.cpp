#include "store/schema.h"

#include <array>

namespace lendra::schema {
namespace {

// Columns in the order a file of this version holds them: the first layout's, then the added
// ones in the order of their upgrades (an upgrade appends its columns at the end of the table).
constexpr std::array items_columns{
    Column{"id", "TEXT PRIMARY KEY"},
    Column{"name", "TEXT NOT NULL"},
    Column{"category", "TEXT NOT NULL"},
    Column{"owner", "TEXT NOT NULL"},
    Column{"owner_name", "TEXT NOT NULL"},
    Column{"value_cents", "INTEGER"},
    Column{"location", "TEXT NOT NULL"},
    Column{"serial", "TEXT NOT NULL"},
    Column{"notes", "TEXT NOT NULL"},
    Column{"photo", "TEXT NOT NULL"},
    Column{"created_at", "TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP"},
    Column{"serial_photo", "TEXT NOT NULL DEFAULT ''", 5},
    Column{"archived", "INTEGER NOT NULL DEFAULT 0", 6},
    // What goes out with the item, one accessory a line.
    Column{"accessories", "TEXT NOT NULL DEFAULT ''", 11},
    // 1 while the item is out of service (a return said so); the way there and back is logged
    // as a JSON array of {"at","out","note","loan_id"}.
    Column{"out_of_service", "INTEGER NOT NULL DEFAULT 0", 12},
    Column{"service_log", "TEXT NOT NULL DEFAULT '[]'", 12, true},
    // The ids of the items that usually go out with this one, as a JSON array.
    Column{"usual_kit", "TEXT NOT NULL DEFAULT '[]'", 13, true},
};

constexpr std::array students_columns{
    Column{"id", "TEXT PRIMARY KEY"},
    Column{"last_name", "TEXT NOT NULL"},
    Column{"first_name", "TEXT NOT NULL"},
    Column{"section", "TEXT NOT NULL"},
    Column{"year", "TEXT NOT NULL"},
    Column{"identity_key", "TEXT NOT NULL UNIQUE"},
    Column{"email", "TEXT NOT NULL DEFAULT ''", 2},
    // 1 once the student has left the school: kept for their loans, no longer offered as a borrower.
    Column{"left_school", "INTEGER NOT NULL DEFAULT 0", 9},
};

constexpr std::array loans_columns{
    Column{"id", "TEXT PRIMARY KEY"},
    Column{"item_id", "TEXT NOT NULL REFERENCES items(id)"},
    Column{"student_id", "TEXT REFERENCES students(id)"},
    Column{"borrower", "TEXT NOT NULL"},
    Column{"start_date", "TEXT NOT NULL"},
    Column{"end_date", "TEXT NOT NULL"},
    Column{"returned_date", "TEXT"},
    Column{"cancelled", "INTEGER NOT NULL DEFAULT 0"},
    Column{"mail_settings", "TEXT NOT NULL DEFAULT '{}'", 3, true},
    Column{"anomalies", "TEXT NOT NULL DEFAULT ''", 4},
    Column{"rules_snapshot", "TEXT NOT NULL DEFAULT ''", 4},
    Column{"signer_name", "TEXT NOT NULL DEFAULT ''", 4},
    Column{"signature_json", "TEXT NOT NULL DEFAULT '[]'", 4, true},
    Column{"signed_at", "TEXT NOT NULL DEFAULT ''", 4},
    Column{"item_snapshot", "TEXT NOT NULL DEFAULT ''", 7, true},
    // Each extension of the planned return: a JSON array of {"from","to","at"}.
    Column{"extensions", "TEXT NOT NULL DEFAULT '[]'", 10, true},
    // The check at return: its state ("conforme", "anomalie", "hors_service"; empty when the
    // return was recorded without one), its note, the accessories missing (JSON array of lines).
    Column{"return_state", "TEXT NOT NULL DEFAULT ''", 14},
    Column{"return_notes", "TEXT NOT NULL DEFAULT ''", 14},
    Column{"return_missing", "TEXT NOT NULL DEFAULT '[]'", 14, true},
    // The loans signed together as one kit share this id; empty for a loan of one item.
    Column{"group_id", "TEXT NOT NULL DEFAULT ''", 15},
    // Last, so that reading the other columns never walks the photos' pages: a JSON array of
    // JPEG data URLs.
    Column{"return_photos", "TEXT NOT NULL DEFAULT '[]'", 16, true},
};

constexpr std::array preferences_columns{
    Column{"key", "TEXT PRIMARY KEY"},
    Column{"value", "TEXT NOT NULL"},
};

constexpr std::array all_tables{
    Table{"items", items_columns},
    Table{"students", students_columns},
    Table{"loans", loans_columns},
    Table{"preferences", preferences_columns},
};

} // namespace

std::span<const Table> tables()
{
    return all_tables;
}

const Table* find_table(std::string_view name)
{
    for (const auto& table : all_tables)
        if (table.name == name)
            return &table;
    return nullptr;
}

const Column* find_column(std::string_view table, std::string_view column)
{
    const Table* found = find_table(table);
    if (!found)
        return nullptr;
    for (const auto& each : found->columns)
        if (each.name == column)
            return &each;
    return nullptr;
}

std::string create_first_layout(const Table& table)
{
    std::string sql = "CREATE TABLE IF NOT EXISTS " + std::string(table.name) + " (";
    bool first = true;
    for (const auto& column : table.columns) {
        if (column.since != 1)
            continue;
        sql += first ? "" : ", ";
        first = false;
        sql += std::string(column.name) + " " + std::string(column.definition);
    }
    return sql + ")";
}

std::string quoted_table_names()
{
    std::string list;
    for (const auto& table : all_tables)
        list += (list.empty() ? "'" : ",'") + std::string(table.name) + "'";
    return list;
}

} // namespace lendra::schema
