// libFuzzer target: any bytes as a text the program keeps or reads back. The same bytes go to the
// JSON reader of stored texts, to the one form of texts, to the inventory file reader and its
// preview, and into every checked column of a database rebuilt from an archive.
#include "archive/archive_values.h"
#include "store/database.h"
#include "items/inventory_import.h"
#include "store/sqlite.h"
#include "store/stored_json.h"
#include "store/text.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace {

lendra::Connection& database()
{
    static lendra::Connection db = std::move(lendra::open(":memory:")).value();
    return db;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    static_cast<void>(lendra::read_json(text, size).is_discarded());
    static_cast<void>(lendra::normalize(text, lendra::Lines::one));
    static_cast<void>(lendra::normalize(text, lendra::Lines::many));

    auto* db = database().get();
    if (auto table = lendra::inventory_import::read_file(std::span<const std::uint8_t>(data, size));
        table.ok() && !table->records.empty()) {
        auto mapping = lendra::inventory_import::guess(table->records.front());
        static_cast<void>(lendra::inventory_import::preview(db, table->records, table->lines, mapping).ok());
    }

    static_cast<void>(lendra::exec(db, "DELETE FROM loans; DELETE FROM items"));
    auto item = std::move(lendra::Statement::prepare(
                              db, "INSERT INTO items(id,name,category,owner,owner_name,location,serial,notes,photo,"
                                  "service_log,usual_kit) VALUES ('i','x','camera','school','','','','',?1,?1,?1)"))
                    .value();
    item.bind(1, text);
    static_cast<void>(item.run().ok());
    auto loan = std::move(lendra::Statement::prepare(
                              db, "INSERT INTO loans(id,item_id,borrower,start_date,end_date,extensions,"
                                  "return_missing,return_photos,signature_json,mail_settings,item_snapshot) VALUES "
                                  "('l','i','b','2026-01-01',?1,?1,?1,?1,?1,?1,?1)"))
                    .value();
    loan.bind(1, text);
    static_cast<void>(loan.run().ok());
    static_cast<void>(lendra::archive::check_values(db).ok());
    return 0;
}
