// add_item and list_items through the command table, against the same statements run raw.
#include "bench_util.h"
#include "commands.h"

#include "../tests/support/temp_dir.h"
#include "../tests/support/test_platform.h"

#include <cstdio>
#include <cstdlib>

using namespace lendra;

namespace {

// Binds the id, name, value and photo, and writes the other columns as the literals in the JSON
// item of `run`, so both sides store the same row.
constexpr const char* raw_insert =
    "INSERT INTO items(id,name,category,owner,owner_name,value_cents,location,serial,notes,photo,serial_photo) "
    "VALUES (?1,?2,'camera','school','',?3,'Local 12','SN','',?4,'')";
// Selects the same twelve columns, in the order the loop in `run` reads them by index 0 to 11.
constexpr const char* raw_select = "SELECT id,name,category,owner,owner_name,value_cents,location,serial,notes,photo,"
                                   "serial_photo,archived FROM items ORDER BY created_at DESC, rowid DESC";

// Opens without a create flag, so the file must already exist; `run` creates it first through
// `list_items`. Waits up to 5000 ms on a locked database rather than failing at once.
sqlite3* raw_open(const std::string& path)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db, 5000);
    return db;
}

void run(int count, std::size_t photo_bytes)
{
    // The prefix is 23 characters long, so the whole string is exactly `photo_bytes` long: 200000
    // gives the prefix plus 199977 'Q'. A size of 0 sends an empty photo.
    std::string photo = photo_bytes ? "data:image/jpeg;base64," + std::string(photo_bytes - 23, 'Q') : "";
    std::string item = R"({"item":{"name":"Sony FX30","category":"camera","owner":"school","owner_name":"",)"
                       R"("value_cents":189900,"location":"Local 12","serial":"SN","notes":"","photo":")" +
                       photo + "\"}}";

    // Each side has its own directory and database, so neither side's rows change the other's
    // timing. The first `list_items` on each table creates its database before `db_path` is read.
    testing::TempDir command_dir, raw_dir;
    testing::TestPlatform platform(command_dir.path());
    auto table = commands::make_command_table(platform);
    bench::check(table.run("list_items", "{}").ok(), "création");
    testing::TestPlatform raw_platform(raw_dir.path());
    auto raw_table = commands::make_command_table(raw_platform);
    bench::check(raw_table.run("list_items", "{}").ok(), "création");
    std::string raw_path = *commands::db_path(raw_platform);

    double add_s = bench::seconds([&] {
        for (int i = 0; i < count; ++i)
            bench::check(table.run("add_item", item).ok(), "add_item");
    });
    // Each raw insert opens, prepares, steps and closes its own connection.
    double raw_add_s = bench::seconds([&] {
        for (int i = 0; i < count; ++i) {
            sqlite3* db = raw_open(raw_path);
            sqlite3_stmt* stmt = nullptr;
            sqlite3_prepare_v2(db, raw_insert, -1, &stmt, nullptr);
            // Adding 100000000000 keeps the tail at twelve digits for every `i` used here, so each
            // id is distinct: i = 5 gives "…-100000000005".
            std::string id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
            sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt, 2, "Sony FX30", -1, SQLITE_STATIC);
            sqlite3_bind_int64(stmt, 3, 189900);
            sqlite3_bind_text64(stmt, 4, photo.data(), photo.size(), SQLITE_STATIC, SQLITE_UTF8);
            bench::check(sqlite3_step(stmt) == SQLITE_DONE, "insert");
            sqlite3_finalize(stmt);
            sqlite3_close_v2(db);
        }
    });

    std::size_t json_bytes = 0;
    double list_s = bench::seconds([&] {
        auto reply = table.run("list_items", "{}");
        bench::check(reply.ok(), "list_items");
        json_bytes = reply.value().size();
    });
    std::size_t raw_bytes = 0;
    // Fetching every column as text, with its byte count, makes the raw side read each value in
    // full, as the JSON reply must.
    double raw_list_s = bench::seconds([&] {
        sqlite3* db = raw_open(raw_path);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, raw_select, -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW)
            for (int c = 0; c < 12; ++c) {
                sqlite3_column_text(stmt, c);
                raw_bytes += sqlite3_column_bytes(stmt, c);
            }
        sqlite3_finalize(stmt);
        sqlite3_close_v2(db);
    });

    // A ratio above 1 means the command table took longer than the raw statements.
    std::printf("%6d items, photo %7zu B | add_item %8.0f/s raw %8.0f/s (%.2fx) | list_items %7.3f s %8.1f MB/s "
                "raw %7.3f s (%.2fx)\n",
                count, photo_bytes, count / add_s, count / raw_add_s, add_s / raw_add_s, list_s,
                json_bytes / list_s / 1e6, raw_list_s, list_s / raw_list_s);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    // "quick" leaves out the two-gigabyte case.
    bool quick = argc > 1 && std::string(argv[1]) == "quick";
    // Four cases: 0 or 200000 B photos with 1000 or 10000 items; 10000 × 200000 B is the
    // two-gigabyte case.
    for (int count : {1000, 10000})
        for (std::size_t photo : {std::size_t{0}, std::size_t{200000}})
            if (!(quick && count == 10000 && photo))
                run(count, photo);
}
