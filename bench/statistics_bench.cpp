// The statistics of a school year on a term's worth of data: 3 000 items and 20 000 loans
// (returned, late, open, cancelled), the report made five times; the median and the slowest.
#include "store/database.h"
#include "loans/statistics.h"

#include "../tests/support/temp_dir.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace lendra;

namespace {

// Gives the YYYY-MM-DD text of the day offset days after 2025-08-01, for example day(31) =
// "2025-09-01", since August has 31 days.
std::string day(int offset)
{
    using namespace std::chrono;
    year_month_day ymd{sys_days{2025y / August / 1} + days{offset}};
    // Ten characters and the terminator fit in 16.
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return text;
}

// Prints SQLite's message and carries on, so a failed insert shrinks the data rather than stopping
// the benchmark.
void exec(sqlite3* db, const std::string& sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "%s\n", error);
        sqlite3_free(error);
    }
}

} // namespace

int main()
{
    testing::TempDir dir;
    auto db = open(dir.file("lendra.sqlite3"));
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().c_str());
        return 1;
    }
    const char* categories[] = {"camera", "light", "display", "sound", "computer"};
    // One transaction around all 23 000 inserts, so building the data is not slowed by a commit
    // per row.
    exec(db->get(), "BEGIN");
    // Item i gets category i % 5. No inserted value contains a quote, so plain concatenation
    // yields valid SQL.
    for (int i = 0; i < 3000; ++i)
        exec(db->get(), "INSERT INTO items(id,name,category,owner,owner_name,location,serial,notes,photo) VALUES ('i" +
                            std::to_string(i) + "','Matériel " + std::to_string(i) + "','" + categories[i % 5] +
                            "','school','','','','','')");
    // Loan n starts (n*7) % 400 days after 2025-08-01 and lasts 1 + n % 9 days. For n = 13: start
    // 2025-10-31, end 2025-11-05, returned 2025-11-08 because 13 % 13 == 0 adds three days late.
    // Every tenth loan has no return date, every seventeenth is cancelled, item n % 3000, borrower
    // n % 500.
    for (int n = 0; n < 20'000; ++n) {
        int start = (n * 7) % 400;
        int length = 1 + n % 9;
        std::string returned = n % 10 == 0 ? "NULL" : "'" + day(start + length + (n % 13 == 0 ? 3 : 0)) + "'";
        exec(db->get(),
             "INSERT INTO loans(id,item_id,borrower,start_date,end_date,returned_date,cancelled,item_snapshot) "
             "VALUES ('l" +
                 std::to_string(n) + "','i" + std::to_string(n % 3000) + "','Emprunteur " + std::to_string(n % 500) +
                 "','" + day(start) + "','" + day(start + length) + "'," + returned + "," + (n % 17 == 0 ? "1" : "0") +
                 ",'{\"name\":\"Matériel\"}')");
    }
    exec(db->get(), "COMMIT");

    std::vector<double> ms;
    std::size_t lent = 0;
    // Five runs: after sorting, ms[2] is the median of five and ms.back() the slowest.
    for (int run = 0; run < 5; ++run) {
        auto started = std::chrono::steady_clock::now();
        auto report = statistics::report(db->get(), "2025-09-01", "2026-08-31", "2026-06-15");
        // The time is taken before the outcome is checked, so a failing report is timed too and
        // then ends the program.
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        if (!report) {
            std::fprintf(stderr, "%s\n", report.error().c_str());
            return 1;
        }
        // Kept from the last run, for the printed line.
        lent = report->items.size();
    }
    std::sort(ms.begin(), ms.end());
    std::printf("statistics of 20 000 loans, 3 000 items (%zu lent): median %.1f ms, slowest %.1f ms\n", lent, ms[2],
                ms.back());
}
