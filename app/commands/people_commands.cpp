#include "people_commands.h"

#include "commands.h"
#include "json_read.h"
#include "items/item_service.h"
#include "loans/loan_extension.h"
#include "loans/loan_return.h"
#include "loans/loans.h"
#include "items/photos.h"
#include "loans/loan_status.h"
#include "records.h"
#include "people/student_edit.h"
#include "people/students.h"

namespace lendra::commands {
namespace {

// The day a loan's state is judged on, on this computer's clock.
std::string today()
{
    return loans::local_day(std::chrono::system_clock::now());
}

// A day's returns of scanned labels: a whole class's equipment at most.
constexpr std::size_t max_returns = 500;

// One call of checked returns: a whole kit, each item with its largest photos sent ahead, and the
// text of its checks, which may still hold a few photos as data URLs. A 173 MB call once took the
// program to 1.6 GB and the page to 1.5 GB.
CallBound returns_bound()
{
    return {10'000'000, loans::max_kit_items * loans::max_return_photos * loans::max_return_photo_jpeg_bytes,
            "Retour trop volumineux pour un seul enregistrement : 10 Mo de texte et 135 Mo de photos au plus."};
}

// Ten thousand students or twenty thousand loans take a while to read and write out: the lists
// run on the worker pool so that the window never waits for them.

void add_student_commands(CommandTable& table, const Platform* p)
{
    table.add("list_students", Runs::worker, [p](const Args&) -> Reply {
        return with_database(*p, [](sqlite3* db) -> Reply {
            auto all = LENDRA_TRY(students::list(db));
            std::string out;
            json_write::append_array(out, all, records::append_student);
            return out;
        });
    });

    // Reads the workbook only: it answers even when the database cannot be opened. Both the
    // preview and the import handle up to 10 000 000 bytes or 10 000 students, which takes
    // seconds: they run on the worker pool so that the window never waits for them.
    table.add("preview_students", Runs::worker, [](const Args& args) -> Reply {
        auto bytes = LENDRA_TRY(args.bytes("bytes"));
        auto preview = LENDRA_TRY(students::preview(bytes));
        return records::write_preview(preview);
    });

    table.add("import_students", Runs::worker, [p](const Args& args) -> Reply {
        auto list = LENDRA_TRY(args.record<std::vector<students::Student>>("students", records::read_students));
        return with_database(*p, [&](sqlite3* db) -> Reply {
            auto result = LENDRA_TRY(students::import(db, list));
            return records::write_import_result(result);
        });
    });

    // Changes run in order, so that the list read after one of them sees it.
    table.add("update_student", Runs::in_order, [p](const Args& args) -> Reply {
        auto student = LENDRA_TRY(args.record<students::Student>("student", records::read_student));
        return with_database(*p, [&](sqlite3* db) -> Reply {
            LENDRA_TRY(students::update(db, student));
            return null_reply();
        });
    });

    table.add("delete_student", Runs::in_order, [p](const Args& args) -> Reply {
        auto id = LENDRA_TRY(args.string("id"));
        return with_database(*p, [&](sqlite3* db) -> Reply {
            LENDRA_TRY(students::remove(db, id));
            return null_reply();
        });
    });

    table.add("set_student_left", Runs::in_order, [p](const Args& args) -> Reply {
        auto id = LENDRA_TRY(args.string("id"));
        auto left = LENDRA_TRY(args.boolean("left"));
        return with_database(*p, [&](sqlite3* db) -> Reply {
            LENDRA_TRY(students::set_left(db, id, left));
            return null_reply();
        });
    });
}

void add_loan_commands(CommandTable& table, const Platform* p)
{
    table.add("list_loans", Runs::worker, [p](const Args&) -> Reply {
        return with_database(*p, [](sqlite3* db) -> Reply {
            auto all = LENDRA_TRY(loans::list(db));
            const auto day = today();
            std::string out;
            json_write::append_array(
                out, all, [&](std::string& to, const loans::Loan& loan) { records::append_loan(to, loan, day); });
            return out;
        });
    });

    // What the pages keep of every loan: without the rules, the signature and the item snapshot,
    // which `get_loan` gives for the one loan whose detail, PDF or mail is asked for.
    table.add("list_loan_summaries", Runs::worker, [p](const Args&) -> Reply {
        return with_database(*p, [](sqlite3* db) -> Reply {
            auto all = LENDRA_TRY(loans::list_summaries(db));
            const auto day = today();
            std::string out;
            json_write::append_array(out, all, [&](std::string& to, const loans::Loan& loan) {
                records::append_loan_summary(to, loan, day);
            });
            return out;
        });
    });

    table.add("get_loan", Runs::worker, [p](const Args& args) -> Reply {
        auto id = LENDRA_TRY(args.string("id"));
        return with_database(*p, [&](sqlite3* db) -> Reply {
            auto loan = LENDRA_TRY(loans::find(db, id));
            std::string out;
            records::append_loan(out, loan, today());
            return out;
        });
    });

    table.add("add_loan", Runs::in_order, [p](const Args& args) -> Reply {
        auto loan = LENDRA_TRY(args.record<loans::NewLoan>("loan", records::read_new_loan));
        return with_database(*p, [&](sqlite3* db) -> Reply {
            auto id = LENDRA_TRY(loans::add(db, loan));
            return to_json(id);
        });
    });

    // A kit: one request, one signature, a loan per item; answers their ids in the items' order.
    table.add("add_kit_loan", Runs::in_order, [p](const Args& args) -> Reply {
        auto loan = LENDRA_TRY(args.record<loans::NewLoan>("loan", records::read_new_loan));
        auto ids = LENDRA_TRY(args.record<std::vector<std::string>>("item_ids", json_read::strings));
        return with_database(*p, [&](sqlite3* db) -> Reply {
            auto added = LENDRA_TRY(loans::add_kit(db, loan, ids));
            std::string out;
            json_write::append_array(out, added, [](std::string& one, const std::string& id) { one += to_json(id); });
            return out;
        });
    });

    // Returns with their check (state, missing accessories, note, photos), for one day, all or none.
    // The pages send each photo's JPEG bytes ahead of the call; the data URL kept is made here.
    table.add(
        "record_returns", Runs::in_order,
        [p](const Args& args) -> Reply {
            auto sent = [&args](const std::string& argument) -> Result<std::string> {
                auto jpeg = LENDRA_TRY(args.bytes(argument));
                // Left empty, a photo out of bounds gets the photo rules' own message.
                if (jpeg.empty() || jpeg.size() > loans::max_return_photo_jpeg_bytes)
                    return std::string();
                return photos::jpeg_data_url(jpeg);
            };
            auto checks = LENDRA_TRY(args.record<std::vector<loans::ReturnCheck>>(
                "checks", [&sent](json_read::Value value) { return records::read_return_checks(value, sent); }));
            auto day = LENDRA_TRY(args.string("day"));
            if (checks.size() > loans::max_kit_items)
                return fail("Entre 1 et " + std::to_string(loans::max_kit_items) + " retours contrôlés à la fois.");
            return with_database(*p, [&](sqlite3* db) -> Reply {
                LENDRA_TRY(loans::record_returns(db, checks, day));
                return null_reply();
            });
        },
        returns_bound());

    table.add("put_back_in_service", Runs::in_order, [p](const Args& args) -> Reply {
        auto id = LENDRA_TRY(args.string("id"));
        auto note = LENDRA_TRY(args.string("note"));
        return with_database(*p, [&](sqlite3* db) -> Reply {
            LENDRA_TRY(items::put_back_in_service(db, id, note));
            return null_reply();
        });
    });

    table.add("set_usual_kit", Runs::in_order, [p](const Args& args) -> Reply {
        auto id = LENDRA_TRY(args.string("id"));
        auto ids = LENDRA_TRY(args.record<std::vector<std::string>>("item_ids", json_read::strings));
        return with_database(*p, [&](sqlite3* db) -> Reply {
            LENDRA_TRY(items::set_usual_kit(db, id, ids));
            return null_reply();
        });
    });

    table.add("close_loan", Runs::in_order, [p](const Args& args) -> Reply {
        auto id = LENDRA_TRY(args.string("id"));
        auto day = LENDRA_TRY(args.string("day"));
        auto cancel = LENDRA_TRY(args.boolean("cancel"));
        return with_database(*p, [&](sqlite3* db) -> Reply {
            LENDRA_TRY(loans::close(db, id, day, cancel));
            return null_reply();
        });
    });

    // The returns of a series of scanned labels, for one day, in one transaction.
    table.add("return_loans", Runs::in_order, [p](const Args& args) -> Reply {
        auto ids = LENDRA_TRY(args.record<std::vector<std::string>>("ids", json_read::strings));
        auto day = LENDRA_TRY(args.string("day"));
        if (ids.empty() || ids.size() > max_returns)
            return fail("Entre 1 et " + std::to_string(max_returns) + " retours à la fois.");
        return with_database(*p, [&](sqlite3* db) -> Reply {
            LENDRA_TRY(loans::return_all(db, ids, day));
            return null_reply();
        });
    });

    table.add("extend_loan", Runs::in_order, [p](const Args& args) -> Reply {
        auto id = LENDRA_TRY(args.string("id"));
        auto end_date = LENDRA_TRY(args.string("end_date"));
        return with_database(*p, [&](sqlite3* db) -> Reply {
            LENDRA_TRY(loans::extend(db, id, end_date));
            return null_reply();
        });
    });

    table.add("set_loan_lender", Runs::in_order, [p](const Args& args) -> Reply {
        auto id = LENDRA_TRY(args.string("id"));
        auto name = LENDRA_TRY(args.string("name"));
        auto email = LENDRA_TRY(args.string("email"));
        return with_database(*p, [&](sqlite3* db) -> Reply {
            LENDRA_TRY(loans::set_lender(db, id, name, email));
            return null_reply();
        });
    });
}

} // namespace

void add_people_commands(CommandTable& table, const Platform& platform)
{
    add_student_commands(table, &platform);
    add_loan_commands(table, &platform);
}

} // namespace lendra::commands
