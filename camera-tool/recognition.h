#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

// Standard base64 with no tolerance: any character outside the alphabet, a misplaced "=" or a length that
// is not a multiple of four gives nothing.
std::optional<std::string> decode_base64_strict(std::string_view text);

// The photo's bytes from the `photo` value: the text after the first comma (the whole text without one).
std::optional<std::string> photo_bytes(const std::string& photo);

// The `ocr` mode: the answer to one request, `lines` or `error`.
nlohmann::json recognize(const nlohmann::json& request);
