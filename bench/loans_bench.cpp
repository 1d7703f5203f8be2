// loans::add with 10 000 loans already stored, against the same statements run raw on the same
// connection: BEGIN IMMEDIATE, the student, item, overlap and snapshot SELECTs, INSERT, COMMIT.
#include "bench_util.h"
#include "store/database.h"
#include "loans/loans.h"

#include "../tests/support/temp_dir.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace lendra;

namespace {

// One student, 100 items and 10000 stored loans make up the starting table; each side then adds
// 2000 loans.
constexpr int item_count = 100;
constexpr int stored_loans = 10'000;
constexpr int runs = 2'000;

constexpr const char* raw_borrower =
    "SELECT last_name || ' ' || first_name || ' · ' || section || ' · ' || year FROM students WHERE id=?1";
// Yields 1 only for an item that exists and is not archived; `Raw::add` requires "1".
constexpr const char* raw_available = "SELECT EXISTS(SELECT 1 FROM items WHERE id=?1 AND archived=0)";
// `Raw::add` binds the new end date to ?2 and the new start date to ?3. A stored loan overlaps
// when it starts on or before the new end and ends on or after the new start, and is neither
// cancelled nor returned.
constexpr const char* raw_overlap =
    "SELECT EXISTS(SELECT 1 FROM loans WHERE item_id=?1 AND cancelled=0 AND returned_date IS NULL AND "
    "start_date<=?2 AND end_date>=?3)";
constexpr const char* raw_snapshot =
    "SELECT json_object('name',name,'category',category,'owner',owner,'owner_name',owner_name,'serial',serial) "
    "FROM items WHERE id=?1";
// The thirteen parameters match, in order, the `texts` array in `Raw::add`.
constexpr const char* raw_insert =
    "INSERT INTO loans(id,item_id,student_id,borrower,start_date,end_date,mail_settings,rules_snapshot,signer_name,"
    "signature_json,signed_at,anomalies,item_snapshot) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)";

// Counts `offset` days from 2020-01-01 and formats the date as YYYY-MM-DD: day(0) is "2020-01-01"
// and day(31) is "2020-02-01".
std::string day(int offset)
{
    using namespace std::chrono;
    year_month_day ymd{sys_days{2020y / January / 1} + days{offset}};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return text;
}

std::string item_id(int i)
{
    char text[40];
    // Pads `i` to twelve digits: 7 gives "00000000-0000-4000-8000-000000000007".
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", i);
    return text;
}

// A signature as a finger draws it: five strokes of sixty points.
loans::Signature signature()
{
    loans::Signature strokes(5);
    for (int s = 0; s < 5; ++s)
        for (int p = 0; p < 60; ++p)
            strokes[s].push_back({0.1 + s * 0.15 + p * 0.002, 0.3 + (p % 7) * 0.05123});
    return strokes;
}

std::string rules()
{
    std::string text;
    for (int i = 1; i <= 15; ++i)
        text += "Règle " + std::to_string(i) + " : le matériel est rendu propre et complet.\n";
    return text;
}

void fill(sqlite3* db)
{
    // All rows go in one transaction.
    bench::check(exec(db, "BEGIN").ok(), "begin");
    bench::check(exec(db, "INSERT INTO students(id,last_name,first_name,section,year,identity_key) VALUES "
                          "('st-1','Lemaire','Zoé','Image','2e','k')")
                     .ok(),
                 "student");
    for (int i = 0; i < item_count; ++i) {
        auto stmt = Statement::prepare(db, "INSERT INTO items(id,name,category,owner,owner_name,location,serial,notes,"
                                           "photo) VALUES (?1,'Sony FX30','camera','school','','Local 12','SN','','')");
        bench::check(stmt.ok() && stmt->bind(1, item_id(i)).run().ok(), "item");
    }
    // Three-day loans, one after another on each item, some closed as they would be.
    for (int i = 0; i < stored_loans; ++i) {
        auto stmt = Statement::prepare(db, "INSERT INTO loans(id,item_id,borrower,start_date,end_date,returned_date,"
                                           "signature_json,item_snapshot) VALUES (?1,?2,'ASBL',?3,?4,?5,'[]',"
                                           "'{\"name\":\"Sony FX30\"}')");
        bench::check(stmt.ok(), "prepare loan");
        // Loan i goes to item i % 100 in slot i / 100, which covers days 4×slot to 4×slot+2. Loan
        // 250 is on item 50, days 8 to 10. The last slot, 99, ends on day 398.
        int slot = i / item_count;
        stmt->bind(1, "stored-" + std::to_string(i))
            .bind(2, item_id(i % item_count))
            .bind(3, day(slot * 4))
            .bind(4, day(slot * 4 + 2));
        // Two loans in every three are returned on their end day. Every third loan (i % 3 == 0)
        // stays open.
        if (i % 3)
            stmt->bind(5, day(slot * 4 + 2));
        else
            stmt->bind_null(5);
        bench::check(stmt->run().ok(), "loan");
    }
    bench::check(exec(db, "COMMIT").ok(), "commit");
}

// Holds the connection, the signature text copied from a loan the core stored, the rules text, and
// a counter that gives each raw loan a distinct "raw-" id.
struct Raw
{
    sqlite3* db;
    std::string signature_json;
    std::string rules;
    int next_id = 0;

    sqlite3_stmt* prepare(const char* sql)
    {
        sqlite3_stmt* stmt = nullptr;
        bench::check(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK, sql);
        return stmt;
    }

    // Runs a one-row query and keeps its first column.
    std::string first(sqlite3_stmt* stmt)
    {
        // Fails unless there is a row. The statement is finalized here, so callers never finalize
        // it themselves.
        bench::check(sqlite3_step(stmt) == SQLITE_ROW, "row");
        std::string text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        return text;
    }

    void add(const std::string& item, const std::string& start, const std::string& end)
    {
        // The whole sequence runs under one write transaction, taken before the checks, as the
        // file header lists.
        bench::check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
        sqlite3_stmt* stmt = prepare(raw_borrower);
        sqlite3_bind_text(stmt, 1, "st-1", -1, SQLITE_STATIC);
        std::string borrower = first(stmt);
        stmt = prepare(raw_available);
        sqlite3_bind_text(stmt, 1, item.c_str(), -1, SQLITE_STATIC);
        // The checks must pass: the item is available and no open loan on it overlaps the new
        // dates.
        bench::check(first(stmt) == "1", "available");
        stmt = prepare(raw_overlap);
        sqlite3_bind_text(stmt, 1, item.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 2, end.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 3, start.c_str(), -1, SQLITE_STATIC);
        bench::check(first(stmt) == "0", "overlap");
        stmt = prepare(raw_snapshot);
        sqlite3_bind_text(stmt, 1, item.c_str(), -1, SQLITE_STATIC);
        std::string snapshot = first(stmt);

        std::string id = "raw-" + std::to_string(next_id++);
        stmt = prepare(raw_insert);
        // Mail settings, signed time and anomalies are fixed values. The rules and signature are
        // the texts the core side stored.
        const std::string texts[] = {id,    item,          "st-1",         borrower,        start, end,     "{}",
                                     rules, "Zoé Lemaire", signature_json, "1700000000123", "",    snapshot};
        for (int i = 0; i < 13; ++i)
            sqlite3_bind_text(stmt, i + 1, texts[i].c_str(), -1, SQLITE_STATIC);
        bench::check(sqlite3_step(stmt) == SQLITE_DONE, "insert");
        sqlite3_finalize(stmt);
        bench::check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
    }
};

void run(bool durable)
{
    testing::TempDir dir;
    auto db = open(dir.file("lendra.sqlite3"));
    bench::check(db.ok(), "open");
    // The second run turns off syncing, which measures the cost without waiting on the disk.
    if (!durable)
        bench::check(exec(db->get(), "PRAGMA synchronous=OFF").ok(), "synchronous");
    fill(db->get());

    loans::NewLoan loan;
    loan.student_id = "st-1";
    loan.rules_snapshot = rules();
    loan.terms_accepted = true;
    loan.signer_name = "Zoé Lemaire";
    loan.signature = signature();
    // `signature_json` stays empty until the block below fills it.
    Raw raw{db->get(), "", loan.rules_snapshot};
    {
        // The raw side stores the same text without computing it.
        bench::check(loans::add(db->get(),
                                [&] {
                                    loans::NewLoan first = loan;
                                    first.item_id = item_id(0);
                                    // Day 100000 is far past the stored loans (up to day 398) and
                                    // the timed ranges, so this is the only loan that query can
                                    // find.
                                    first.start_date = first.end_date = day(100'000);
                                    return first;
                                }())
                         .ok(),
                     "first add");
        sqlite3_stmt* stmt = raw.prepare("SELECT signature_json FROM loans WHERE start_date=?1");
        std::string first_day = day(100'000);
        sqlite3_bind_text(stmt, 1, first_day.c_str(), -1, SQLITE_STATIC);
        raw.signature_json = raw.first(stmt);
    }

    // Core and raw take turns on fresh days of the same items, so both see the same table.
    int core_i = 0, raw_i = 0;
    std::vector<double> core_us, raw_us;
    for (int i = 0; i < runs; ++i) {
        // One timed run per call; the median comes from the 2000 samples gathered.
        core_us.push_back(bench::median_us(1, [&] {
            int n = core_i++;
            loan.item_id = item_id(n % item_count);
            // Core loans use days 50000 onward and raw loans 70000 onward, two days each, spread
            // over the 100 items by n % 100. No window repeats, so the overlap check never refuses
            // one.
            loan.start_date = day(50'000 + n * 2);
            loan.end_date = day(50'000 + n * 2 + 1);
            auto id = loans::add(db->get(), loan);
            bench::check(id.ok(), id.ok() ? "" : id.error().c_str());
        }));
        raw_us.push_back(bench::median_us(1, [&] {
            int n = raw_i++;
            raw.add(item_id(n % item_count), day(70'000 + n * 2), day(70'000 + n * 2 + 1));
        }));
    }
    auto median = [](std::vector<double> v) {
        // Takes a copy, since `nth_element` reorders it. With 2000 samples, index 1000 is
        // returned.
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    // A ratio above 1 means `loans::add` took longer than the raw statements.
    double core = median(core_us), plain = median(raw_us);
    std::printf("add with %d loans stored, %s: loans::add %8.1f us, raw statements %8.1f us (%.2fx)\n", stored_loans,
                durable ? "synchronous default" : "synchronous=OFF", core, plain, core / plain);
    std::fflush(stdout);
}

} // namespace

int main()
{
    // Runs both modes on fresh databases, each built from its own temporary directory.
    run(true);
    run(false);
}
