#include "import_commands.h"

#include "commands.h"
#include "items/inventory_import.h"
#include "json_read.h"
#include "kept_previews.h"
#include "json_write.h"
#include "store/preferences.h"
#include "store/uuid.h"
#include "store/stored_json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

namespace lendra::commands {
namespace {

namespace import = inventory_import;

// The mapping last used, by header as written: the next file with the same headers is read alike.
constexpr std::string_view mapping_key = "inventory_import_mapping";
constexpr std::size_t shown_rows = 100;
// Headers and their fields for a few hundred columns.
constexpr std::size_t max_mapping_bytes = 256 * 1024;
constexpr const char* gone = "Cet aperçu a déjà été importé ou n’est plus disponible : choisis à nouveau le fichier.";
constexpr const char* bad_mapping = "Choix de colonnes invalide.";

const char* status_text(import::Status status)
{
    switch (status) {
    case import::Status::to_import:
        return "À importer";
    case import::Status::duplicate:
        return "Doublon";
    case import::Status::error:
        return "Erreur";
    }
    return "";
}

void append_row(std::string& out, const import::Row& row)
{
    json_write::ObjectWriter(out)
        .integer("line", static_cast<std::int64_t>(row.line))
        .text("status", status_text(row.status))
        .text("message", row.message)
        .text("id", row.id)
        .text("name", row.item.name)
        .text("category", row.item.category)
        .text("owner", row.item.owner)
        .text("serial", row.item.serial);
}

// The remembered field of each header, where one was remembered; the guess for the others.
Result<std::vector<import::Field>> remembered(sqlite3* db, const std::vector<std::string>& header)
{
    auto mapping = import::guess(header);
    auto kept = LENDRA_TRY(preferences::read(db, mapping_key));
    if (!kept)
        return mapping;
    auto known = read_json(*kept, max_mapping_bytes);
    if (!known.is_object())
        return mapping;
    std::vector<import::Field> out = mapping;
    for (std::size_t c = 0; c < header.size(); ++c) {
        auto found = known.find(header[c]);
        if (found == known.end() || !found->is_string())
            continue;
        auto field = import::field_named(found->get<std::string>());
        if (field && (*field == import::Field::ignore || std::find(out.begin(), out.end(), *field) == out.end() ||
                      out[c] == *field))
            out[c] = *field;
    }
    return out;
}

Result<std::vector<import::Field>> read_mapping(const Args& args, std::size_t columns)
{
    auto names = LENDRA_TRY(args.record<std::vector<std::string>>("mapping", json_read::strings));
    if (names.size() != columns)
        return fail(bad_mapping);
    std::vector<import::Field> mapping;
    for (const auto& name : names) {
        auto field = import::field_named(name);
        if (!field)
            return fail(bad_mapping);
        mapping.push_back(*field);
    }
    return mapping;
}

std::string preview_json(const std::string& token, const import::Table& table,
                         const std::vector<import::Field>& mapping, const import::Preview& preview)
{
    std::vector<import::Row> shown(preview.rows.begin(), preview.rows.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                                    shown_rows, preview.rows.size())));
    std::vector<import::Row> problems;
    for (const auto& row : preview.rows)
        if (row.status != import::Status::to_import)
            problems.push_back(row);
    std::vector<std::string> names;
    for (auto field : mapping)
        names.emplace_back(import::field_name(field));
    std::string out;
    json_write::ObjectWriter(out)
        .text("token", token)
        .array("header", table.records.front(), [](std::string& one, const std::string& text) { one += to_json(text); })
        .array("mapping", names, [](std::string& one, const std::string& name) { one += to_json(name); })
        .integer("rows", static_cast<std::int64_t>(preview.rows.size()))
        .integer("to_import", static_cast<std::int64_t>(preview.to_import))
        .integer("duplicates", static_cast<std::int64_t>(preview.duplicates))
        .integer("errors", static_cast<std::int64_t>(preview.errors))
        .array("shown", shown, append_row)
        .array("problems", problems, append_row);
    return out;
}

} // namespace

void add_import_commands(CommandTable& table, const Platform& platform,
                         std::function<std::chrono::steady_clock::time_point()> clock)
{
    const Platform* p = &platform;
    auto kept = std::make_shared<KeptPreviews>(std::move(clock));

    // Reads the file (`bytes`) and judges each row; nothing is written. With `mapping` (one field
    // name a column) the rows are judged under it, else under the remembered or guessed one. The
    // file stays here under the token answered: with `token` instead of `bytes`, the same file is
    // judged again (under a new `mapping`, after the teacher changed a column's field).
    table.add("preview_inventory_import", Runs::worker, [p, kept](const Args& args) -> Reply {
        auto token = LENDRA_TRY(args.optional_string("token"));
        std::shared_ptr<const import::Table> file;
        if (token) {
            file = kept->find(*token);
            if (!file)
                return fail(gone);
        } else {
            auto bytes = LENDRA_TRY(args.bytes("bytes"));
            file = std::make_shared<const import::Table>(LENDRA_TRY(import::read_file(bytes)));
        }
        const auto& header = file->records.front();
        return with_database(*p, [&](sqlite3* db) -> Reply {
            // A mapping the page sent, else the one remembered for these headers, else the guess.
            std::vector<import::Field> mapping;
            if (args.record<std::vector<std::string>>("mapping", json_read::strings))
                mapping = LENDRA_TRY(read_mapping(args, header.size()));
            else
                mapping = LENDRA_TRY(remembered(db, header));
            auto judged = LENDRA_TRY(import::preview(db, file->records, file->lines, mapping));
            if (!token) {
                token = LENDRA_TRY(new_uuid());
                kept->keep(*token, file);
            }
            return preview_json(*token, *file, mapping, judged);
        });
    });

    // Imports the previewed file once: its token is spent by the first request, a second one
    // finds nothing to import. All rows "À importer" or none.
    table.add("import_inventory", Runs::in_order, [p, kept](const Args& args) -> Reply {
        auto token = LENDRA_TRY(args.string("token"));
        auto file = kept->find(token);
        if (!file)
            return fail(gone);
        auto mapping = LENDRA_TRY(read_mapping(args, file->records.front().size()));
        // Spent here, whatever becomes of the import: a second request finds nothing.
        if (!kept->take(token))
            return fail(gone);
        return with_database(*p, [&](sqlite3* db) -> Reply {
            auto added = LENDRA_TRY(import::import(db, file->records, file->lines, mapping));
            nlohmann::json remember = nlohmann::json::object();
            for (std::size_t c = 0; c < mapping.size(); ++c)
                remember[file->records.front()[c]] = std::string(import::field_name(mapping[c]));
            LENDRA_TRY(preferences::write(db, mapping_key,
                                          remember.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
            std::string out;
            json_write::append_array(out, added, [](std::string& one, const std::string& id) { one += to_json(id); });
            return out;
        });
    });
}

} // namespace lendra::commands
