#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The sentences a workbook preview gives for the rows it ignores and the e-mails it leaves out.
namespace lendra::students {

// "a", "a et b", "a, b et c".
std::string joined(const std::vector<const char*>& names);

// Why a row lacks fields ("Il manque le nom et l’année.") or, when it lacks none, holds fields over
// the 200-character limit ("Le nom dépasse 200 caractères."). Each name begins with an ASCII letter.
std::string missing_or_too_long(const std::vector<const char*>& missing, const std::vector<const char*>& too_long);

// The first `chars` characters of a text followed by "…", or the whole text when it is no longer;
// cut at a character, never inside one.
std::string shown_start(std::string_view text, std::size_t chars);

} // namespace lendra::students
