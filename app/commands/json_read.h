#pragma once

#include "result.h"

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lendra::json_read {

// Requests are read with simdjson: photos and byte arrays make them large, and it reads them at
// memory speed. Results are written with nlohmann::json or by hand.
using Value = simdjson::dom::element;

// Messages follow the wording of the JSON reader the pages were written against:
// "invalid type: integer `5`, expected a string", "missing field `name`".
std::string describe(Value value);
Error invalid_type(Value value, std::string_view expected);
Error missing_field(std::string_view name);

Result<std::string> string(Value value);
Result<bool> boolean(Value value);
Result<std::int64_t> int64(Value value);
Result<std::vector<std::uint8_t>> bytes(Value value);

// A key of an object; none when it is absent or the value is not an object.
std::optional<Value> field(Value object, std::string_view key);

// Record fields: a required field that is absent is "missing field `x`"; an optional one that is
// absent or null is none.
Result<std::string> required_string(Value object, std::string_view key);
Result<std::optional<std::string>> optional_string(Value object, std::string_view key);
Result<std::optional<std::int64_t>> optional_int64(Value object, std::string_view key);
// The record itself must be an object; `name` is the record's type name.
Result<void> expect_object(Value value, std::string_view name);

} // namespace lendra::json_read
