#include "admin.h"
#include "commands.h"
#include "items.h"
#include "qr.h"
#include "records.h"

namespace lendra::commands {
namespace {

Reply done(Result<void> result)
{
    if (!result)
        return std::move(result).take_error();
    return null_reply();
}

} // namespace

void add_item_commands(CommandTable& table, const Platform& platform)
{
    const Platform* p = &platform;

    table.add("list_items", Runs::at_once, [p](const Args&) -> Reply {
        return with_database(*p, [](sqlite3* db) -> Reply {
            std::string out = "[";
            LENDRA_TRY(for_each_item(db, [&out](const ItemView& item) {
                if (out.size() > 1)
                    out.push_back(',');
                records::append_item(out, item);
            }));
            out.push_back(']');
            return out;
        });
    });

    table.add("add_item", Runs::at_once, [p](const Args& args) -> Reply {
        auto item = args.record<NewItem>("item", records::read_new_item);
        if (!item)
            return std::move(item).take_error();
        return with_database(*p, [&](sqlite3* db) -> Reply {
            auto id = add(db, *item);
            if (!id)
                return std::move(id).take_error();
            return to_json(*id);
        });
    });

    table.add("update_item", Runs::at_once, [p](const Args& args) -> Reply {
        auto id = args.string("id");
        if (!id)
            return std::move(id).take_error();
        auto item = args.record<NewItem>("item", records::read_new_item);
        if (!item)
            return std::move(item).take_error();
        return with_database(*p, [&](sqlite3* db) { return done(update(db, *id, *item)); });
    });

    // The password comes first: a wrong one is refused even for an item that could not be deleted.
    table.add("delete_item", Runs::at_once, [p](const Args& args) -> Reply {
        auto id = args.string("id");
        if (!id)
            return std::move(id).take_error();
        auto password = args.string("password");
        if (!password)
            return std::move(password).take_error();
        return with_database(*p, [&](sqlite3* db) -> Reply {
            LENDRA_TRY(admin::require(db, *password));
            return done(delete_item(db, *id));
        });
    });

    table.add("archive_item", Runs::at_once, [p](const Args& args) -> Reply {
        auto id = args.string("id");
        if (!id)
            return std::move(id).take_error();
        auto archived = args.boolean("archived");
        if (!archived)
            return std::move(archived).take_error();
        return with_database(*p, [&](sqlite3* db) { return done(archive_item(db, *id, *archived)); });
    });

    table.add("update_serial", Runs::at_once, [p](const Args& args) -> Reply {
        auto id = args.string("id");
        if (!id)
            return std::move(id).take_error();
        auto serial = args.string("serial");
        if (!serial)
            return std::move(serial).take_error();
        auto photo = args.optional_string("serialPhoto");
        if (!photo)
            return std::move(photo).take_error();
        return with_database(*p, [&](sqlite3* db) { return done(update_serial(db, *id, *serial, *photo)); });
    });

    // Needs no database: a label can be drawn even when the file cannot be opened.
    table.add("item_qr", Runs::at_once, [](const Args& args) -> Reply {
        auto id = args.string("id");
        if (!id)
            return std::move(id).take_error();
        auto svg = qr(*id);
        if (!svg)
            return std::move(svg).take_error();
        return to_json(*svg);
    });

    table.add("has_admin_password", Runs::at_once, [p](const Args&) -> Reply {
        return with_database(*p, [](sqlite3* db) -> Reply {
            auto has = admin::has_password(db);
            if (!has)
                return std::move(has).take_error();
            return to_json(*has);
        });
    });

    // On a worker: the key derivation takes a noticeable moment.
    table.add("set_admin_password", Runs::worker, [p](const Args& args) -> Reply {
        auto current = args.optional_string("current");
        if (!current)
            return std::move(current).take_error();
        auto password = args.string("password");
        if (!password)
            return std::move(password).take_error();
        return with_database(*p, [&](sqlite3* db) { return done(admin::set_password(db, *current, *password)); });
    });
}

} // namespace lendra::commands
