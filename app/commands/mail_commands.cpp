#include "mail_commands.h"

#include "commands.h"
#include "people/mail.h"
#include "store/text.h"
#include "store/stored_json.h"

#include <iostream>

namespace lendra::commands {
namespace {

constexpr const char* reminders_on_phone = "Les rappels locaux sont disponibles sur téléphone.";
constexpr const char* no_mail_program = "Aucun programme de messagerie n’est configuré sur cet ordinateur.";
constexpr std::size_t max_copied_bytes = 1'000'000;

// The settings stay opaque text for the store, but their addresses go into every draft: the teacher's
// address and each copy (split at ";" and ",", trimmed) must follow the mail rule. Text that is not a
// JSON object holds no address and is left to the store's own check.
Result<void> check_settings_addresses(const std::string& value)
{
    if (value.size() > mail::max_settings_bytes)
        return {};
    auto settings = read_json(value, mail::max_settings_bytes);
    if (!settings.is_object())
        return {};
    std::vector<std::string> addresses;
    if (auto found = settings.find("teacher_email"); found != settings.end() && found->is_string())
        addresses.push_back(found->get<std::string>());
    if (auto found = settings.find("copies"); found != settings.end() && found->is_string()) {
        std::string copies = found->get<std::string>();
        std::size_t start = 0;
        while (start <= copies.size()) {
            auto end = copies.find_first_of(";,", start);
            if (end == std::string::npos)
                end = copies.size();
            addresses.push_back(copies.substr(start, end - start));
            start = end + 1;
        }
    }
    for (const auto& address : addresses) {
        auto trimmed = trim(address);
        if (!trimmed.empty() && !mail::valid_address(trimmed))
            return fail(mail::refused_address(trimmed));
    }
    return {};
}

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
        LENDRA_TRY(check_settings_addresses(value));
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
        if (auto opened = p->open_url(url); !opened.ok()) {
            // The opener's own words (often many lines, and the whole link with its addresses) are for
            // the program's log; the user reads one sentence and may copy the draft instead.
            std::cerr << "open_mail: " << opened.error() << '\n';
            return fail(no_mail_program);
        }
        return null_reply();
    });

    // The page's way to the desktop clipboard ("Copier le message"); on the window's thread, where the
    // clipboard lives.
    table.add("copy_text", Runs::at_once, [p](const Args& args) -> Reply {
        auto text = LENDRA_TRY(args.string("text"));
        if (text.size() > max_copied_bytes)
            return fail("Texte trop long pour le presse-papiers.");
        LENDRA_TRY(p->copy_text(text));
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
