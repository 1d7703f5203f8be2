/*
 * Wraps simdjson behind the opaque Value so callers can read requests without its types. parse
 * runs a per-thread parser and hands the root Value to a callback. The typed readers turn Values
 * into C++ values or errors worded like "invalid type: …, expected …". A Value holds the bit-cast
 * bytes of a simdjson element, which point into the parser's buffers. Every Value therefore dies
 * when the callback returns or the next parse on that thread begins.
 */
#include "json_read.h"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <bit>

namespace lendra::json_read {

using simdjson::dom::element_type;

// Between a Value and the simdjson element it holds.
struct Access
{
    // bit_cast only compiles when both types have the same size and are trivially copyable, which
    // is the size check the header relies on.
    static simdjson::dom::element element(Value value) { return std::bit_cast<simdjson::dom::element>(value.element_); }
    static Value value(simdjson::dom::element element)
    {
        Value out;
        out.element_ = std::bit_cast<decltype(out.element_)>(element);
        return out;
    }
};

namespace {

simdjson::dom::element element(Value value)
{
    return Access::element(value);
}

} // namespace

bool Value::is_null() const
{
    return element(*this).is_null();
}

bool Value::is_string() const
{
    return element(*this).is_string();
}

bool Value::is_object() const
{
    return element(*this).is_object();
}

Result<void> parse(std::string_view text, const std::function<void(Value)>& read)
{
    // One parser per thread keeps its grown buffers between requests, and threads never share one.
    thread_local simdjson::dom::parser parser;
    struct Trim
    {
        // Runs when parse returns, after `read` and on the error path alike. A parser grown past
        // 16 MiB is replaced by an empty one, so the next parse allocates again.
        ~Trim()
        {
            if (parser.capacity() > 16 * 1024 * 1024)
                parser = simdjson::dom::parser{};
        }
    } trim;
    simdjson::dom::element root;
    if (auto error = parser.parse(text.data(), text.size()).get(root); error)
        return fail(simdjson::error_message(error));
    // The parse result is only handed to `read` here, so Values never escape except through the
    // callback.
    read(Access::value(root));
    return {};
}

std::string describe(Value value)
{
    auto e = element(value);
    switch (e.type()) {
    case element_type::NULL_VALUE:
        return "null";
    case element_type::BOOL:
        return std::string("boolean `") + (e.get_bool().value_unsafe() ? "true" : "false") + "`";
    case element_type::INT64:
        return "integer `" + std::to_string(e.get_int64().value_unsafe()) + "`";
    case element_type::UINT64:
        return "integer `" + std::to_string(e.get_uint64().value_unsafe()) + "`";
    case element_type::DOUBLE:
        // The double goes through nlohmann's dump for the number's text, so 1.5 reads as "floating
        // point `1.5`".
        return "floating point `" + nlohmann::json(e.get_double().value_unsafe()).dump() + "`";
    case element_type::STRING:
        // Dumped as a JSON literal with quotes and escapes; invalid UTF-8 is replaced rather than
        // thrown, so an error message can always be built.
        return "string " + nlohmann::json(std::string(e.get_string().value_unsafe()))
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case element_type::ARRAY:
        return "sequence";
    case element_type::OBJECT:
        return "map";
    }
    // Reached only for an element type the switch does not list.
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
    if (element(value).get_string().get(text) != simdjson::SUCCESS)
        return invalid_type(value, "a string");
    return std::string(text);
}

Result<bool> boolean(Value value)
{
    bool flag = false;
    if (element(value).get_bool().get(flag) != simdjson::SUCCESS)
        return invalid_type(value, "a boolean");
    return flag;
}

Result<std::int64_t> int64(Value value)
{
    auto e = element(value);
    // simdjson keeps a number as UINT64 only when it exceeds the int64 range, so
    // 18446744073709551615 is an "invalid value". A double such as 5.0 is an "invalid type".
    if (e.type() == element_type::INT64)
        return e.get_int64().value_unsafe();
    if (e.type() == element_type::UINT64)
        return fail("invalid value: " + describe(value) + ", expected i64");
    return invalid_type(value, "i64");
}

Result<std::vector<std::uint8_t>> bytes(Value value)
{
    simdjson::dom::array elements;
    if (element(value).get_array().get(elements) != simdjson::SUCCESS)
        return invalid_type(value, "a sequence");
    std::vector<std::uint8_t> out;
    out.reserve(elements.size());
    for (simdjson::dom::element e : elements) {
        auto type = e.type();
        if (type == element_type::INT64) {
            std::int64_t number = e.get_int64().value_unsafe();
            // For example 256 or -1 gives "invalid value: integer `256`, expected u8"; 1.5 or "a"
            // gives an invalid type for its element. The first bad element ends the read.
            if (number < 0 || number > 255)
                return fail("invalid value: " + describe(Access::value(e)) + ", expected u8");
            out.push_back(static_cast<std::uint8_t>(number));
        } else if (type == element_type::UINT64) {
            return fail("invalid value: " + describe(Access::value(e)) + ", expected u8");
        } else {
            return invalid_type(Access::value(e), "u8");
        }
    }
    return out;
}

std::optional<std::size_t> array_length(Value value)
{
    simdjson::dom::array elements;
    if (element(value).get_array().get(elements) != simdjson::SUCCESS)
        return std::nullopt;
    return elements.size();
}

Result<double> number(Value value)
{
    double out = 0;
    // simdjson's get_double also converts integer elements, so 3 is read as 3.0; only non-numbers
    // are refused.
    if (element(value).get_double().get(out) != simdjson::SUCCESS)
        return invalid_type(value, "f64");
    return out;
}

Result<std::vector<std::string>> strings(Value value)
{
    auto elements = LENDRA_TRY(array(value));
    std::vector<std::string> out;
    out.reserve(elements.size());
    // The first element that is not a string fails the whole array.
    for (auto element : elements)
        out.push_back(LENDRA_TRY(string(element)));
    return out;
}

Result<std::vector<Value>> array(Value value, std::string_view expected)
{
    simdjson::dom::array elements;
    if (element(value).get_array().get(elements) != simdjson::SUCCESS)
        return invalid_type(value, expected);
    std::vector<Value> out;
    out.reserve(elements.size());
    // The Values point into the parsed document, so the vector is only usable inside the parse
    // callback.
    for (simdjson::dom::element e : elements)
        out.push_back(Access::value(e));
    return out;
}

std::optional<Value> field(Value object, std::string_view key)
{
    simdjson::dom::object fields;
    if (element(object).get_object().get(fields) != simdjson::SUCCESS)
        return std::nullopt;
    simdjson::dom::element found;
    // A key that is absent yields none, the same answer as for a value that is not an object.
    if (fields.at_key(key).get(found) != simdjson::SUCCESS)
        return std::nullopt;
    return Access::value(found);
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
    // A null counts as absent; any other non-string value still fails as an invalid type.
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
    // For example a string gives "invalid type: string \"x\", expected struct NewItem" when `name`
    // is NewItem.
    if (!value.is_object())
        return invalid_type(value, "struct " + std::string(name));
    return {};
}

} // namespace lendra::json_read
