/*
 * Stores the loan mail settings under one preference key and checks or builds the texts given to a
 * mail program: mailto links and the message naming a refused address.
 */
#include "people/mail.h"

#include "store/preferences.h"

namespace lendra::mail {
namespace {

constexpr std::size_t max_link_bytes = 30'000;
constexpr std::string_view mailto = "mailto:";

constexpr std::string_view settings_key = "loan_mail";

} // namespace

Result<std::string> settings(sqlite3* db)
{
    auto value = LENDRA_TRY(preferences::read(db, settings_key));
    // An absent preference reads as the empty JSON object.
    return value.value_or("{}");
}

Result<void> save_settings(sqlite3* db, std::string_view value)
{
    if (value.size() > max_settings_bytes)
        return fail("Réglages trop volumineux.");
    return preferences::write(db, settings_key, value);
}

std::string refused_address(std::string_view text)
{
    return "L’adresse e-mail « " + std::string(text) + " » n’est pas valide.";
}

bool valid_link(std::string_view url)
{
    // Case-sensitive prefix; a carriage return or line feed anywhere refuses the link.
    return url.size() >= mailto.size() && url.size() <= max_link_bytes && url.starts_with(mailto) &&
           url.find_first_of("\r\n") == std::string_view::npos;
}

} // namespace lendra::mail
