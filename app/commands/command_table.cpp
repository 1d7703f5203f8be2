#include "command_table.h"

namespace lendra::commands {

const Json* Args::find(std::string_view key) const
{
    if (!object_.is_object())
        return nullptr;
    auto found = object_.find(key);
    if (found == object_.end() || found->is_null())
        return nullptr;
    return &*found;
}

Error Args::missing(std::string_view key) const
{
    return fail("command " + std::string(command_) + " missing required key " + std::string(key));
}

Error Args::invalid(std::string_view key, std::string_view message) const
{
    return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                "`: " + std::string(message));
}

Result<std::string> Args::string(std::string_view key) const
{
    return record<std::string>(key, json_read::string);
}

Result<bool> Args::boolean(std::string_view key) const
{
    return record<bool>(key, json_read::boolean);
}

Result<std::vector<std::uint8_t>> Args::bytes(std::string_view key) const
{
    return record<std::vector<std::uint8_t>>(key, json_read::bytes);
}

Result<std::optional<std::string>> Args::optional_string(std::string_view key) const
{
    const Json* value = find(key);
    if (!value)
        return std::optional<std::string>{};
    auto text = json_read::string(*value);
    if (!text)
        return invalid(key, text.error());
    return std::optional<std::string>{std::move(*text)};
}

std::string to_json(const OrderedJson& value)
{
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

void CommandTable::add(std::string name, Runs runs, Handler handler)
{
    commands_.insert_or_assign(std::move(name), Command{runs, std::move(handler)});
}

const Command* CommandTable::find(std::string_view name) const
{
    auto found = commands_.find(name);
    return found == commands_.end() ? nullptr : &found->second;
}

Error CommandTable::not_found(std::string_view name)
{
    return fail("Command " + std::string(name) + " not found");
}

Reply CommandTable::run(std::string_view name, std::string_view args_json) const
{
    const Command* command = find(name);
    if (!command)
        return not_found(name);
    return run(*command, name, args_json);
}

Reply CommandTable::run(const Command& command, std::string_view name, std::string_view args_json)
{
    // An absent argument object counts as an empty one.
    Json object = Json::object();
    if (!args_json.empty()) {
        Json parsed = Json::parse(args_json, nullptr, false);
        if (parsed.is_discarded())
            return fail("invalid args for command `" + std::string(name) + "`: not a JSON object");
        if (!parsed.is_null()) {
            if (!parsed.is_object())
                return fail("invalid args for command `" + std::string(name) + "`: " +
                            json_read::invalid_type(parsed, "a map").message);
            object = std::move(parsed);
        }
    }
    Args args(name, object);
    try {
        return command.handler(args);
    } catch (const std::exception& e) {
        // Nothing may escape to the bridge; a library that throws becomes the command's message.
        return fail(e.what());
    }
}

} // namespace lendra::commands
