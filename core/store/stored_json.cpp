/*
 * Checks a JSON text's size and nesting before the library parses it, so text that is too long or
 * too deeply nested gives a discarded value and is never handed to the parser.
 */
#include "store/stored_json.h"

namespace lendra {

bool json_depth_within(std::string_view text, int max_depth)
{
    int depth = 0;
    bool in_string = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        char c = text[at];
        if (in_string) {
            // Skips the escaped character, so an escaped quote does not end the string.
            if (c == '\\')
                ++at;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With max_depth 1, "[[1]]" fails at the second bracket, where depth becomes 2.
            if (++depth > max_depth)
                return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

nlohmann::json read_json(std::string_view text, std::size_t max_bytes, int max_depth)
{
    if (text.size() > max_bytes || !json_depth_within(text, max_depth))
        return nlohmann::json(nlohmann::json::value_t::discarded);
    // With exceptions turned off, malformed text also comes back as a discarded value.
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

} // namespace lendra
