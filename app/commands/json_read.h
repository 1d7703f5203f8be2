#pragma once

#include "result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lendra::json_read {

using Json = nlohmann::json;

// Messages follow the wording of the JSON reader the pages were written against:
// "invalid type: integer `5`, expected a string", "missing field `name`".
std::string describe(const Json& value);
Error invalid_type(const Json& value, std::string_view expected);
Error missing_field(std::string_view name);

Result<std::string> string(const Json& value);
Result<bool> boolean(const Json& value);
Result<std::int64_t> int64(const Json& value);
Result<std::vector<std::uint8_t>> bytes(const Json& value);

// Record fields: a required field that is absent is "missing field `x`"; an optional one that is
// absent or null is none.
Result<std::string> required_string(const Json& object, std::string_view key);
Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key);
Result<std::optional<std::int64_t>> optional_int64(const Json& object, std::string_view key);
// The record itself must be an object; `name` is the record's type name.
Result<void> expect_object(const Json& value, std::string_view name);

} // namespace lendra::json_read
