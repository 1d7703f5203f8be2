#include "json_read.h"

#include <nlohmann/json.hpp>

namespace lendra::json_read {

using simdjson::dom::element_type;

std::string describe(Value value)
{
    switch (value.type()) {
    case element_type::NULL_VALUE:
        return "null";
    case element_type::BOOL:
        return std::string("boolean `") + (value.get_bool().value_unsafe() ? "true" : "false") + "`";
    case element_type::INT64:
        return "integer `" + std::to_string(value.get_int64().value_unsafe()) + "`";
    case element_type::UINT64:
        return "integer `" + std::to_string(value.get_uint64().value_unsafe()) + "`";
    case element_type::DOUBLE:
        return "floating point `" + nlohmann::json(value.get_double().value_unsafe()).dump() + "`";
    case element_type::STRING:
        return "string " + nlohmann::json(std::string(value.get_string().value_unsafe()))
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case element_type::ARRAY:
        return "sequence";
    case element_type::OBJECT:
        return "map";
    }
    return "value";
}

Error invalid_type(Value value, std::string_view expected)
{
    return fail("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

Error missing_field(std::string_view name)
{
    return fail("missing field `" + std::string(name) + "`");
}

Result<std::string> string(Value value)
{
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS)
        return invalid_type(value, "a string");
    return std::string(text);
}

Result<bool> boolean(Value value)
{
    bool flag = false;
    if (value.get_bool().get(flag) != simdjson::SUCCESS)
        return invalid_type(value, "a boolean");
    return flag;
}

Result<std::int64_t> int64(Value value)
{
    if (value.type() == element_type::INT64)
        return value.get_int64().value_unsafe();
    if (value.type() == element_type::UINT64)
        return fail("invalid value: " + describe(value) + ", expected i64");
    return invalid_type(value, "i64");
}

Result<std::vector<std::uint8_t>> bytes(Value value)
{
    simdjson::dom::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS)
        return invalid_type(value, "a sequence");
    std::vector<std::uint8_t> out;
    out.reserve(array.size());
    for (Value element : array) {
        auto type = element.type();
        if (type == element_type::INT64) {
            std::int64_t number = element.get_int64().value_unsafe();
            if (number < 0 || number > 255)
                return fail("invalid value: " + describe(element) + ", expected u8");
            out.push_back(static_cast<std::uint8_t>(number));
        } else if (type == element_type::UINT64) {
            return fail("invalid value: " + describe(element) + ", expected u8");
        } else {
            return invalid_type(element, "u8");
        }
    }
    return out;
}

std::optional<Value> field(Value object, std::string_view key)
{
    simdjson::dom::object fields;
    if (object.get_object().get(fields) != simdjson::SUCCESS)
        return std::nullopt;
    Value found;
    if (fields.at_key(key).get(found) != simdjson::SUCCESS)
        return std::nullopt;
    return found;
}

Result<std::string> required_string(Value object, std::string_view key)
{
    auto found = field(object, key);
    if (!found)
        return missing_field(key);
    return string(*found);
}

Result<std::optional<std::string>> optional_string(Value object, std::string_view key)
{
    auto found = field(object, key);
    if (!found || found->is_null())
        return std::optional<std::string>{};
    auto text = LENDRA_TRY(string(*found));
    return std::optional<std::string>{std::move(text)};
}

Result<std::optional<std::int64_t>> optional_int64(Value object, std::string_view key)
{
    auto found = field(object, key);
    if (!found || found->is_null())
        return std::optional<std::int64_t>{};
    auto number = LENDRA_TRY(int64(*found));
    return std::optional<std::int64_t>{number};
}

Result<void> expect_object(Value value, std::string_view name)
{
    if (!value.is_object())
        return invalid_type(value, "struct " + std::string(name));
    return {};
}

} // namespace lendra::json_read
