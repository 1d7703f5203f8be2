#include "commands.h"
#include "mail.h"

namespace lendra::commands {
namespace {

constexpr const char* reminders_on_phone = "Les rappels locaux sont disponibles sur téléphone.";

} // namespace

void add_mail_commands(CommandTable& table, const Platform& platform)
{
    const Platform* p = &platform;

    table.add("get_mail_settings", Runs::in_order, [p](const Args&) -> Reply {
        return with_database(*p, [](sqlite3* db) -> Reply {
            auto value = LENDRA_TRY(mail::settings(db));
            return to_json(value);
        });
    });

    table.add("save_mail_settings", Runs::in_order, [p](const Args& args) -> Reply {
        auto value = LENDRA_TRY(args.string("value"));
        return with_database(*p, [&](sqlite3* db) -> Reply {
            LENDRA_TRY(mail::save_settings(db, value));
            return null_reply();
        });
    });

    // The link goes to the desktop's opener as one argument, never through a shell. On a worker:
    // the opener may take a moment, and may even be the mail program itself.
    table.add("open_mail", Runs::worker, [p](const Args& args) -> Reply {
        auto url = LENDRA_TRY(args.string("url"));
        if (!mail::valid_link(url))
            return fail("Lien e-mail invalide ou trop long.");
        LENDRA_TRY(p->open_url(url));
        return null_reply();
    });

    // Daily reminders are a phone feature; the desktop checks overdue loans when the window opens.
    table.add("sync_loan_reminders", Runs::worker, [](const Args&) -> Reply { return fail(reminders_on_phone); });
    table.add("set_loan_reminders", Runs::worker, [](const Args& args) -> Reply {
        LENDRA_TRY(args.boolean("enabled"));
        return fail(reminders_on_phone);
    });
}

} // namespace lendra::commands
