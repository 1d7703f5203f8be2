/*
 * Decides whether a text is a plain local@domain address in three stages: overall length and where
 * the first at sign falls, the characters and dots before it, then each dot-separated label after
 * it. A second at sign lands in the domain and fails the label character test.
 */
#include "people/address.h"

namespace lendra::mail {

bool valid_address(std::string_view text)
{
    // The dot is among these marks; the tests on the local part's ends and on ".." limit where it
    // may stand.
    constexpr std::string_view local_marks = "!#$&*+-/=?^_`{|}~.";
    auto letter_or_digit = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (text.size() > 254)
        return false;
    auto at = text.find('@');
    // The first at sign must have 1 to 64 bytes before it.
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

} // namespace lendra::mail
