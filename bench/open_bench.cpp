// Cost of the fresh connection every command opens, against a bare SQLite open and one query.
#include "bench_util.h"
#include "commands.h"
#include "store/database.h"

#include "../tests/support/temp_dir.h"
#include "../tests/support/test_platform.h"

#include <cstdio>

using namespace lendra;

int main()
{
    // Only numbered lines can carry a comment, and each file's first line of code is unnumbered,
    // so no file gets an overview.
    testing::TempDir dir;
    testing::TestPlatform platform(dir.path());
    auto table = commands::make_command_table(platform);
    std::string path = *commands::db_path(platform);
    // The first list_items run makes the database file at the path db_path gives. It must exist
    // before the raw loop, which opens with READWRITE but without SQLITE_OPEN_CREATE and queries
    // the items table.
    bench::check(table.run("list_items", "{}").ok(), "création de la base");
    const int runs = 5000;

    // Each run pays a full open, one prepare and step of a count query, a finalize and a close. No
    // return code is looked at, so only the time counts.
    double raw = bench::median_us(runs, [&] {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "SELECT count(*) FROM items", -1, &stmt, nullptr);
        sqlite3_step(stmt);
        sqlite3_finalize(stmt);
        sqlite3_close_v2(db);
    });
    // Timed against the same up-to-date file, with the label below calling it configure plus
    // layout check plus close.
    double open_only = bench::median_us(runs, [&] { bench::check(open(path).ok(), "open"); });
    // Printed without a ratio, unlike list_items and has_admin_password.
    double platform_info =
        bench::median_us(runs, [&] { bench::check(table.run("platform_info", "{}").ok(), "platform_info"); });
    double list_items = bench::median_us(runs, [&] { bench::check(table.run("list_items", "{}").ok(), "list_items"); });
    double has_password =
        bench::median_us(runs, [&] { bench::check(table.run("has_admin_password", "{}").ok(), "has_admin_password"); });

    std::printf("median over %d runs, up-to-date database\n", runs);
    std::printf("%-44s %9.1f us\n", "raw: sqlite3_open_v2 + one query + close", raw);
    // The ratio divides each median by the raw one: with raw at 40.0 us and open_only at 60.0 us
    // this prints 1.50x.
    std::printf("%-44s %9.1f us  (%.2fx raw)\n", "open (configure + layout check) + close", open_only, open_only / raw);
    std::printf("%-44s %9.1f us\n", "platform_info through the table", platform_info);
    std::printf("%-44s %9.1f us  (%.2fx raw)\n", "list_items (empty) through the table", list_items, list_items / raw);
    std::printf("%-44s %9.1f us  (%.2fx raw)\n", "has_admin_password through the table", has_password,
                has_password / raw);
}
