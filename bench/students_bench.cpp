// import_students of 10 000 students through the command table, against the same insert run raw
// in one transaction.
#include "bench_util.h"
#include "commands.h"
#include "store/uuid.h"

#include "../tests/support/temp_dir.h"
#include "../tests/support/test_platform.h"

#include <nlohmann/json.hpp>

#include <cstdio>

using namespace lendra;

int main()
{
    const int count = 10000;
    nlohmann::json students = nlohmann::json::array();
    // Each student has an empty id and a distinct last name and email, with the year cycling Bloc
    // 1 to 3 (i = 4 gives "Bloc 2").
    for (int i = 0; i < count; ++i)
        students.push_back({{"id", ""},
                            {"last_name", "Élève" + std::to_string(i)},
                            {"first_name", "Zoé"},
                            {"section", "Cinéma"},
                            {"year", "Bloc " + std::to_string(i % 3 + 1)},
                            {"email", "eleve" + std::to_string(i) + "@ecole.be"}});
    // Serialised once outside every timed section, so only the command's own handling of the text
    // is timed.
    std::string args = nlohmann::json{{"students", students}}.dump();

    double command_s = 0, raw_s = 0;
    const int runs = 5;
    // Fresh directories each run, so both imports start on empty student tables rather than on the
    // previous run's rows.
    for (int run = 0; run < runs; ++run) {
        testing::TempDir dir, raw_dir;
        testing::TestPlatform platform(dir.path()), raw_platform(raw_dir.path());
        auto table = commands::make_command_table(platform);
        auto raw_table = commands::make_command_table(raw_platform);
        // list_students makes both databases before any timing, so neither import pays for
        // creating the file.
        bench::check(table.run("list_students", "{}").ok() && raw_table.run("list_students", "{}").ok(), "création");
        command_s += bench::seconds([&] { bench::check(table.run("import_students", args).ok(), "import"); });

        std::string path = *commands::db_path(raw_platform);
        raw_s += bench::seconds([&] {
            sqlite3* db = nullptr;
            sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
            // All 10 000 inserts share one transaction, taken for writing at once.
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            sqlite3_stmt* stmt = nullptr;
            sqlite3_prepare_v2(db,
                               "INSERT INTO students (id,last_name,first_name,section,year,identity_key,email) "
                               "VALUES (?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(identity_key) DO NOTHING",
                               -1, &stmt, nullptr);
            for (const auto& s : students) {
                // A new id is drawn inside the timed loop, as an import must also do.
                std::string id = *new_uuid();
                std::string last = s["last_name"], year = s["year"], email = s["email"];
                // The literal is split after each \x1f because a hex escape runs on through hex
                // digits, and "\x1fcinema" would swallow the c. For i = 0 the key is Élève0, zoe,
                // cinema, Bloc 1 joined by 0x1f.
                std::string key = last + "\x1f" + "zoe\x1f" + "cinema\x1f" + year;
                // SQLITE_TRANSIENT makes SQLite copy the text, needed because these strings die at
                // the end of each pass; the literals below live for the whole program and go as
                // SQLITE_STATIC.
                sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(stmt, 2, last.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(stmt, 3, "Zoé", -1, SQLITE_STATIC);
                sqlite3_bind_text(stmt, 4, "Cinéma", -1, SQLITE_STATIC);
                sqlite3_bind_text(stmt, 5, year.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(stmt, 6, key.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(stmt, 7, email.c_str(), -1, SQLITE_TRANSIENT);
                // The step result is not checked. reset readies the same statement for the next
                // row's binds.
                sqlite3_step(stmt);
                sqlite3_reset(stmt);
            }
            sqlite3_finalize(stmt);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close_v2(db);
        });
    }
    // Totals are divided by runs for a mean: a command total of 2.5 s prints 500.0 ms and 50.00 us
    // per student. The last figure is command time over raw time.
    std::printf("import of %d students, mean of %d runs: command %.1f ms (%.2f us/student), raw %.1f ms (%.2f "
                "us/student), %.2fx\n",
                count, runs, command_s / runs * 1000, command_s / runs / count * 1e6, raw_s / runs * 1000,
                raw_s / runs / count * 1e6, command_s / raw_s);
}
