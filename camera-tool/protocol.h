#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

// One run answers one request: the request comes whole on standard input, the answer is one compact JSON
// object with one key on standard output, and the process ends with status 0.

// The request as an object; anything unreadable, too large or not an object is the empty object, so each
// mode answers its own message for the missing value.
nlohmann::json input();

// Writes the answer and ends the process at once, from any thread; never returns.
[[noreturn]] void finish(const nlohmann::json& answer);

[[noreturn]] void finish_error(const std::string& message);

// The value of `key` when it is a string; a value of another type counts as absent.
std::optional<std::string> string_value(const nlohmann::json& request, const char* key);
