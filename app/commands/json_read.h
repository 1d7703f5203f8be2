#pragma once

#include "store/result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lendra::json_read {

// Requests are read with simdjson: photos and byte arrays make them large, and it reads them at
// memory speed. Only json_read.cpp sees it, so its users need neither its headers nor its types.

// One value of a parsed text, valid until the `read` it was handed to returns.
class Value
{
  public:
    bool is_null() const;
    bool is_string() const;
    bool is_object() const;

  private:
    friend struct Access;
    // simdjson's element (the document and a position in it) as bytes; json_read.cpp checks the size.
    alignas(void*) std::array<std::byte, 2 * sizeof(void*)> element_{};
};

// Parses `text` and hands its root to `read`. Each thread keeps its parser, so its buffers are
// not allocated and faulted in anew for every photo; one grown by a large archive or document is
// let go afterwards. A text that is not JSON is the parser's message, and `read` is not called.
Result<void> parse(std::string_view text, const std::function<void(Value)>& read);

// Messages follow the wording of the JSON reader the pages were written against:
// "invalid type: integer `5`, expected a string", "missing field `name`".
std::string describe(Value value);
Error invalid_type(Value value, std::string_view expected);
Error missing_field(std::string_view name);

Result<std::string> string(Value value);
Result<bool> boolean(Value value);
Result<std::int64_t> int64(Value value);
Result<double> number(Value value);
Result<std::vector<std::uint8_t>> bytes(Value value);
// The number of elements of an array; none for any other value.
std::optional<std::size_t> array_length(Value value);
// The elements of an array; `expected` names what else is refused.
Result<std::vector<Value>> array(Value value, std::string_view expected = "a sequence");
// An array of strings (ids, for the commands that take many at once).
Result<std::vector<std::string>> strings(Value value);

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
