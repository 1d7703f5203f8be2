#include "label_commands.h"

#include "commands.h"
#include "json_read.h"
#include "json_write.h"
#include "items/label_settings.h"
#include "items/qr.h"

namespace lendra::commands {
namespace {

// A sheet run for a whole inventory stays far below this; more is not a label request.
constexpr std::size_t max_codes = 10'000;

// The codes of many labels in one answer, as modules the page draws at the label's size.
Reply label_codes(const std::vector<std::string>& ids)
{
    std::string out;
    {
        json_write::ArrayWriter array(out);
        for (const auto& id : ids) {
            auto code = LENDRA_TRY(qr_modules(id));
            std::string& entry = array.next();
            entry += "{\"id\":";
            json_write::append_string(entry, id);
            entry += ",\"width\":" + std::to_string(code.width) + ",\"modules\":\"" + code.modules + "\"}";
        }
    }
    return out;
}

} // namespace

void add_label_commands(CommandTable& table, const Platform& platform)
{
    const Platform* p = &platform;

    // On a worker: a sheet of a whole inventory is thousands of codes.
    table.add("label_codes", Runs::worker, [](const Args& args) -> Reply {
        auto ids = LENDRA_TRY(args.record<std::vector<std::string>>("ids", json_read::strings));
        if (ids.size() > max_codes)
            return fail("Trop d’étiquettes demandées en une fois (" + std::to_string(max_codes) + " au plus).");
        return label_codes(ids);
    });

    table.add("label_settings", Runs::in_order, [p](const Args&) -> Reply {
        return with_database(*p, [](sqlite3* db) -> Reply {
            auto settings = LENDRA_TRY(label_settings::read(db));
            return settings;
        });
    });

    table.add("save_label_settings", Runs::in_order, [p](const Args& args) -> Reply {
        auto settings = LENDRA_TRY(args.string("settings"));
        return with_database(*p, [&](sqlite3* db) -> Reply {
            LENDRA_TRY(label_settings::save(db, settings));
            return null_reply();
        });
    });
}

} // namespace lendra::commands
