#pragma once

#include <span>
#include <string>
#include <string_view>

// The one description of the database's tables and columns: what a new file is made of, what
// each numbered upgrade adds, what the restore copies and checks, what an export counts. A column
// is never dropped or changed; a new one gets its line here with the number of the upgrade that
// adds it (upgrades.cpp).
namespace lendra::schema {

// The layout this program writes and reads, kept in the file as `PRAGMA user_version`. A file of
// a higher number comes from a later version of the program and is left alone.
inline constexpr int current_version = 16;

struct Column
{
    std::string_view name;
    // Type, constraint and default, as `CREATE TABLE` and `ALTER TABLE ... ADD COLUMN` take them.
    std::string_view definition;
    // The upgrade that adds it; 1 for the first layout.
    int since = 1;
    // A JSON text the program keeps (read back with `read_json`, judged on restore).
    bool json = false;
};

struct Table
{
    std::string_view name;
    std::span<const Column> columns;
};

// Every table, parents before the tables that refer to them.
std::span<const Table> tables();

// The table of that name, or none.
const Table* find_table(std::string_view name);
// The column of that table, or none.
const Column* find_column(std::string_view table, std::string_view column);

// `CREATE TABLE IF NOT EXISTS` with the columns of the first layout.
std::string create_first_layout(const Table& table);

// The tables as an SQL list of quoted names, `'items','students',...`, for statements that judge
// a file's schema. Names are the fixed ones above.
std::string quoted_table_names();

} // namespace lendra::schema
