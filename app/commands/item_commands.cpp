/*
 * Serves the inventory's item commands and the pages' photo address. Each command reads and checks
 * its arguments first, then opens the database through with_database and turns the core's result
 * into a JSON reply. Readings are built with the json_write writers and records' appenders.
 * Editing commands reply null on success through done. The lambdas keep the platform's address, so
 * the Platform handed to add_item_commands must outlive the table.
 */
#include "item_commands.h"

#include "commands.h"
#include "people/admin.h"
#include "items/items.h"
#include "items/photos.h"
#include "items/qr.h"
#include "records.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace lendra::commands {
namespace {

// Only photos stored with this exact prefix are served; the rest of the text is decoded as base64.
constexpr std::string_view photo_prefix = "data:image/jpeg;base64,";

// Ids as the core makes them: 36 characters, lower-case hexadecimal digits and four hyphens.
bool item_id_shape(std::string_view id)
{
    // For example "0123abcd-4567-89ef-0123-456789abcdef" passes, while the same text in upper case
    // or with braces fails here and is never looked up.
    if (id.size() != 36)
        return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        char c = id[i];
        // The hyphens sit at 8, 13, 18 and 23, which splits the id into groups of 8, 4, 4, 4 and
        // 12 digits.
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Turns a core result with no value into a reply: its error passes through unchanged, and success
// is the null reply.
Reply done(Result<void> result)
{
    if (!result)
        return std::move(result).take_error();
    return null_reply();
}

} // namespace

PhotoReply item_photo_reply(const Platform& platform, std::string_view id)
{
    // The shape check comes before any database work, so arbitrary text from the address never
    // reaches the query.
    if (!item_id_shape(id))
        return {400, "Adresse de photo invalide."};
    // Starts as 404; only a decoded, non-empty JPEG overwrites it, so each early null reply below
    // leaves the "not found" answer.
    PhotoReply reply{404, "Photo introuvable."};
    auto read = with_database(platform, [&](sqlite3* db) -> Reply {
        // A database error ends the lambda here and comes back as read's error, which is answered
        // as 500 below.
        auto photo = LENDRA_TRY(items::item_photo(db, id));
        if (!photo)
            return null_reply();
        std::string_view text = *photo;
        if (!text.starts_with(photo_prefix))
            return null_reply();
        // A photo whose base64 does not decode, or decodes to no bytes, stays 404.
        if (auto jpeg = photos::decode_base64(text.substr(photo_prefix.size())); jpeg && !jpeg->empty())
            reply = {200, std::move(*jpeg)};
        return null_reply();
    });
    if (!read)
        return {500, read.error()};
    return reply;
}

namespace {

// The inventory list without the photos' bytes (the pages fetch small images by address, only
// for the cards on screen); with `id`, the one item, or nothing when it is gone.
Reply list_item_summaries(sqlite3* db, const std::optional<std::string>& id)
{
    // The string_view points into `id`, which outlives the call.
    auto summaries = LENDRA_TRY(items::list_summaries(db, id ? std::optional<std::string_view>(*id) : std::nullopt));
    std::string out;
    json_write::append_array(out, summaries, records::append_item_summary);
    return out;
}

Reply get_item(sqlite3* db, const std::string& id)
{
    auto item = LENDRA_TRY(items::find_item(db, id));
    const items::Item& i = item;
    std::string out;
    // The braces fill ItemView in its declaration order, so a field added to or moved in ItemView
    // must be matched here.
    records::append_item(out, items::ItemView{i.archived, i.serial_photo, i.id, i.name, i.category, i.owner,
                                              i.owner_name, i.value_cents, i.location, i.serial, i.notes, i.photo,
                                              i.accessories, i.out_of_service, i.usual_kit});
    return out;
}

Reply list_items(sqlite3* db)
{
    std::string out;
    {
        json_write::ArrayWriter array(out);
        // Each item is appended as it is read, without first building a list of items.
        LENDRA_TRY(items::for_each_item(
            db, [&array](const items::ItemView& item) { records::append_item(array.next(), item); }));
    }
    return out;
}

void add_item_reading_commands(CommandTable& table, const Platform* p)
{
    // On a worker: finding the later columns of thousands of rows walks past every stored photo.
    table.add("list_item_summaries", Runs::worker, [p](const Args& args) -> Reply {
        // Read before waiting, so a malformed id is refused at once.
        auto id = LENDRA_TRY(args.optional_string("id"));
        wait_for_prepared_database();
        return with_database(*p, [&](sqlite3* db) { return list_item_summaries(db, id); });
    });

    // One item with its photos, for the form and the detail page.
    table.add("get_item", Runs::worker, [p](const Args& args) -> Reply {
        auto id = LENDRA_TRY(args.string("id"));
        return with_database(*p, [&](sqlite3* db) { return get_item(db, id); });
    });

    // Runs in order, on the same queue as the editing commands, unlike the two summary readers
    // above.
    table.add("list_items", Runs::in_order, [p](const Args&) { return with_database(*p, list_items); });

    // Needs no database: a label can be drawn even when the file cannot be opened.
    table.add("item_qr", Runs::at_once, [](const Args& args) -> Reply {
        auto id = LENDRA_TRY(args.string("id"));
        // A failure to build the code is returned as the command's error.
        auto svg = LENDRA_TRY(qr(id));
        return to_json(svg);
    });
}

void add_item_editing_commands(CommandTable& table, const Platform* p)
{
    table.add("add_item", Runs::in_order, [p](const Args& args) -> Reply {
        // Every editing command reads all its arguments before opening the database, so a
        // malformed request changes nothing.
        auto item = LENDRA_TRY(args.record<items::NewItem>("item", records::read_new_item));
        return with_database(*p, [&](sqlite3* db) -> Reply {
            auto id = LENDRA_TRY(items::add(db, item));
            return to_json(id);
        });
    });

    table.add("update_item", Runs::in_order, [p](const Args& args) -> Reply {
        auto id = LENDRA_TRY(args.string("id"));
        auto item = LENDRA_TRY(args.record<items::NewItem>("item", records::read_new_item));
        return with_database(*p, [&](sqlite3* db) { return done(items::update(db, id, item)); });
    });

    // The password comes first: a wrong one is refused even for an item that could not be deleted.
    table.add("delete_item", Runs::in_order, [p](const Args& args) -> Reply {
        auto id = LENDRA_TRY(args.string("id"));
        auto password = LENDRA_TRY(args.string("password"));
        return with_database(*p, [&](sqlite3* db) -> Reply {
            // If the password check fails, the lambda returns before delete_item runs.
            LENDRA_TRY(admin::require(db, password));
            return done(items::delete_item(db, id));
        });
    });

    table.add("archive_item", Runs::in_order, [p](const Args& args) -> Reply {
        auto id = LENDRA_TRY(args.string("id"));
        auto archived = LENDRA_TRY(args.boolean("archived"));
        return with_database(*p, [&](sqlite3* db) { return done(items::archive_item(db, id, archived)); });
    });

    table.add("update_serial", Runs::in_order, [p](const Args& args) -> Reply {
        auto id = LENDRA_TRY(args.string("id"));
        auto serial = LENDRA_TRY(args.string("serial"));
        // serialPhoto may be absent or null, and is passed on as none.
        auto photo = LENDRA_TRY(args.optional_string("serialPhoto"));
        return with_database(*p, [&](sqlite3* db) { return done(items::update_serial(db, id, serial, photo)); });
    });
}

void add_admin_password_commands(CommandTable& table, const Platform* p)
{
    table.add("has_admin_password", Runs::in_order, [p](const Args&) -> Reply {
        return with_database(*p, [](sqlite3* db) -> Reply {
            auto has = LENDRA_TRY(admin::has_password(db));
            return to_json(has);
        });
    });

    // On a worker: the key derivation takes a noticeable moment.
    table.add("set_admin_password", Runs::worker, [p](const Args& args) -> Reply {
        // current may be absent or null; admin::set_password judges it against the stored
        // password.
        auto current = LENDRA_TRY(args.optional_string("current"));
        auto password = LENDRA_TRY(args.string("password"));
        return with_database(*p, [&](sqlite3* db) { return done(admin::set_password(db, current, password)); });
    });
}

} // namespace

// Registers the reading, editing and password commands into the same table, each group given the
// platform's address.
void add_item_commands(CommandTable& table, const Platform& platform)
{
    add_item_reading_commands(table, &platform);
    add_item_editing_commands(table, &platform);
    add_admin_password_commands(table, &platform);
}

} // namespace lendra::commands
