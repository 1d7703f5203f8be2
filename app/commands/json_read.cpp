#include "json_read.h"

#include <limits>

namespace lendra::json_read {

std::string describe(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
        return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
        return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

Error invalid_type(const Json& value, std::string_view expected)
{
    return fail("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

Error missing_field(std::string_view name)
{
    return fail("missing field `" + std::string(name) + "`");
}

Result<std::string> string(const Json& value)
{
    if (!value.is_string())
        return invalid_type(value, "a string");
    return value.get_ref<const std::string&>();
}

Result<bool> boolean(const Json& value)
{
    if (!value.is_boolean())
        return invalid_type(value, "a boolean");
    return value.get<bool>();
}

Result<std::int64_t> int64(const Json& value)
{
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto wide = value.get<std::uint64_t>();
        if (wide > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail("invalid value: integer `" + value.dump() + "`, expected i64");
        return static_cast<std::int64_t>(wide);
    }
    return invalid_type(value, "i64");
}

Result<std::vector<std::uint8_t>> bytes(const Json& value)
{
    if (!value.is_array())
        return invalid_type(value, "a sequence");
    std::vector<std::uint8_t> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        if (element.is_number_unsigned() || element.is_number_integer()) {
            auto number = element.get<std::int64_t>();
            if (element.is_number_unsigned() ? element.get<std::uint64_t>() > 255 : (number < 0 || number > 255))
                return fail("invalid value: integer `" + element.dump() + "`, expected u8");
            out.push_back(static_cast<std::uint8_t>(number));
        } else {
            return invalid_type(element, "u8");
        }
    }
    return out;
}

Result<std::string> required_string(const Json& object, std::string_view key)
{
    auto found = object.find(key);
    if (found == object.end())
        return missing_field(key);
    return string(*found);
}

Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key)
{
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::optional<std::string>{};
    auto text = string(*found);
    if (!text)
        return std::move(text).take_error();
    return std::optional<std::string>{std::move(*text)};
}

Result<std::optional<std::int64_t>> optional_int64(const Json& object, std::string_view key)
{
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::optional<std::int64_t>{};
    auto number = int64(*found);
    if (!number)
        return std::move(number).take_error();
    return std::optional<std::int64_t>{*number};
}

Result<void> expect_object(const Json& value, std::string_view name)
{
    if (!value.is_object())
        return invalid_type(value, "struct " + std::string(name));
    return {};
}

} // namespace lendra::json_read
