#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

// JSON texts the program reads back: those it keeps in its database (which an archive may have
// brought from anywhere), the preferences, the camera tool's answers. The library's reader and
// its writer walk nesting recursively, so a text nested a hundred thousand levels deep would
// overflow the stack: the depth is measured first, by a scan that holds no state but a counter.
namespace lendra {

// The program writes nothing nested deeper than 3 (a signature: strokes of points of numbers).
constexpr int max_json_depth = 16;

// Whether every array and object of `text` lies within `max_depth` levels. Strings are stepped
// over, escapes included; the text need not be valid JSON.
bool json_depth_within(std::string_view text, int max_depth = max_json_depth);

// The value of `text`, or a discarded value (`is_discarded()`) when it is not JSON, is nested
// deeper than `max_depth` or is longer than `max_bytes`. Never throws.
nlohmann::json read_json(std::string_view text, std::size_t max_bytes, int max_depth = max_json_depth);

} // namespace lendra
