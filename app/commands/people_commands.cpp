#include "commands.h"
#include "loans.h"
#include "records.h"
#include "students.h"

namespace lendra::commands {

void add_people_commands(CommandTable& table, const Platform& platform)
{
    const Platform* p = &platform;

    table.add("list_students", Runs::at_once, [p](const Args&) -> Reply {
        return with_database(*p, [](sqlite3* db) -> Reply {
            auto all = students::list(db);
            if (!all)
                return std::move(all).take_error();
            std::string out;
            records::append_array(out, *all, records::append_student);
            return out;
        });
    });

    // Reads the workbook only: it answers even when the database cannot be opened. Both the
    // preview and the import handle up to 10 000 000 bytes or 10 000 students, which takes
    // seconds: they run on the worker pool so that the window never waits for them.
    table.add("preview_students", Runs::worker, [](const Args& args) -> Reply {
        auto bytes = args.bytes("bytes");
        if (!bytes)
            return std::move(bytes).take_error();
        auto preview = students::preview(*bytes);
        if (!preview)
            return std::move(preview).take_error();
        return records::write_preview(*preview);
    });

    table.add("import_students", Runs::worker, [p](const Args& args) -> Reply {
        auto list = args.record<std::vector<students::Student>>("students", records::read_students);
        if (!list)
            return std::move(list).take_error();
        return with_database(*p, [&](sqlite3* db) -> Reply {
            auto result = students::import(db, *list);
            if (!result)
                return std::move(result).take_error();
            return records::write_import_result(*result);
        });
    });

    table.add("list_loans", Runs::at_once, [p](const Args&) -> Reply {
        return with_database(*p, [](sqlite3* db) -> Reply {
            auto all = loans::list(db);
            if (!all)
                return std::move(all).take_error();
            std::string out;
            records::append_array(out, *all, records::append_loan);
            return out;
        });
    });

    table.add("add_loan", Runs::at_once, [p](const Args& args) -> Reply {
        auto loan = args.record<loans::NewLoan>("loan", records::read_new_loan);
        if (!loan)
            return std::move(loan).take_error();
        return with_database(*p, [&](sqlite3* db) -> Reply {
            auto id = loans::add(db, *loan);
            if (!id)
                return std::move(id).take_error();
            return to_json(*id);
        });
    });

    table.add("close_loan", Runs::at_once, [p](const Args& args) -> Reply {
        auto id = args.string("id");
        if (!id)
            return std::move(id).take_error();
        auto day = args.string("day");
        if (!day)
            return std::move(day).take_error();
        auto cancel = args.boolean("cancel");
        if (!cancel)
            return std::move(cancel).take_error();
        return with_database(*p, [&](sqlite3* db) -> Reply {
            LENDRA_TRY(loans::close(db, *id, *day, *cancel));
            return null_reply();
        });
    });
}

} // namespace lendra::commands
