/*
 * Keeps the loan mail settings as one preference text and checks the two strings that reach a mail
 * program: addresses and mailto links. settings and save_settings share one key, so what one
 * writes the other reads back.
 */
#include "mail.h"

#include "preferences.h"

namespace lendra::mail {
namespace {

// Upper bound on a whole link in bytes; with the prefix length it gives the 7 to 30 000 range
// valid_link accepts.
constexpr std::size_t max_link_bytes = 30'000;
constexpr std::string_view mailto = "mailto:";

constexpr std::string_view settings_key = "loan_mail";

} // namespace

Result<std::string> settings(sqlite3* db)
{
    auto value = LENDRA_TRY(preferences::read(db, settings_key));
    // No stored preference yet reads as an empty JSON object.
    return value.value_or("{}");
}

Result<void> save_settings(sqlite3* db, std::string_view value)
{
    // Size is counted in bytes, not characters.
    if (value.size() > max_settings_bytes)
        return fail("Réglages trop volumineux.");
    return preferences::write(db, settings_key, value);
}

bool valid_address(std::string_view text)
{
    constexpr std::string_view local_marks = "!#$&*+-/=?^_`{|}~.";
    auto letter_or_digit = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (text.size() > 254)
        return false;
    auto at = text.find('@');
    if (at == std::string_view::npos || at == 0 || at > 64)
        return false;
    auto local = text.substr(0, at);
    auto domain = text.substr(at + 1);
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos)
        return false;
    for (char c : local)
        if (!letter_or_digit(c) && local_marks.find(c) == std::string_view::npos)
            return false;
    // Host names: labels of letters, digits and inner hyphens, at least two of them.
    if (domain.find('.') == std::string_view::npos)
        return false;
    // Walks the domain label by label, with start one past each dot; a trailing dot leaves start
    // equal to the size, so one more empty label is read and refused: in "b.c.", after "c" start
    // is 4 and substr(4, 0) is empty.
    std::size_t start = 0;
    while (start <= domain.size()) {
        auto end = domain.find('.', start);
        if (end == std::string_view::npos)
            end = domain.size();
        auto label = domain.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!letter_or_digit(c) && c != '-')
                return false;
        start = end + 1;
    }
    return true;
}

std::string refused_address(std::string_view text)
{
    return "L’adresse e-mail « " + std::string(text) + " » n’est pas valide.";
}

bool valid_link(std::string_view url)
{
    // The prefix test is case-sensitive, so "MAILTO:" is refused, and a carriage return or line
    // feed anywhere refuses the link.
    return url.size() >= mailto.size() && url.size() <= max_link_bytes && url.starts_with(mailto) &&
           url.find_first_of("\r\n") == std::string_view::npos;
}

} // namespace lendra::mail
