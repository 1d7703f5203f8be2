/*
 * Builds French sentences from field names and shortens long texts for display, counting UTF-8
 * characters by their lead bytes.
 */
#include "people/row_notes.h"

namespace lendra::students {

std::string joined(const std::vector<const char*>& names)
{
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += i + 1 == names.size() ? " et " : ", ";
        out += names[i];
    }
    return out;
}

std::string missing_or_too_long(const std::vector<const char*>& missing, const std::vector<const char*>& too_long)
{
    // Missing fields take precedence; too-long ones are named only when none is missing.
    if (!missing.empty())
        return "Il manque " + joined(missing) + ".";
    auto text = joined(too_long) + (too_long.size() > 1 ? " dépassent" : " dépasse") + " 200 caractères.";
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

std::string shown_start(std::string_view text, std::size_t chars)
{
    std::size_t seen = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // Continuation bytes belong to the character before them.
        if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
            continue;
        // The cut falls at the lead byte of character chars+1: for "éte" and 2, that is before the
        // final "e", giving "ét…".
        if (seen++ == chars)
            return std::string(text.substr(0, at)) + "…";
    }
    return std::string(text);
}

} // namespace lendra::students
