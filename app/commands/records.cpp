#include "records.h"

#include <array>

namespace lendra::records {
namespace {

constexpr std::array<std::string_view, 8> new_item_required = {"name",     "category", "owner", "owner_name",
                                                                "location", "serial",   "notes", "photo"};

} // namespace

Result<NewItem> read_new_item(const Json& value)
{
    LENDRA_TRY(json_read::expect_object(value, "NewItem"));
    // Wrong types first, then absent keys, as the pages' reader reports them.
    for (auto key : new_item_required) {
        auto found = value.find(key);
        if (found != value.end() && !found->is_string())
            return json_read::invalid_type(*found, "a string");
    }
    auto value_cents = json_read::optional_int64(value, "value_cents");
    if (!value_cents)
        return std::move(value_cents).take_error();
    auto serial_photo = json_read::optional_string(value, "serial_photo");
    if (!serial_photo)
        return std::move(serial_photo).take_error();
    for (auto key : new_item_required)
        if (!value.contains(key))
            return json_read::missing_field(key);

    auto text = [&](std::string_view key) { return value.find(key)->get<std::string>(); };
    NewItem item;
    item.name = text("name");
    item.category = text("category");
    item.owner = text("owner");
    item.owner_name = text("owner_name");
    item.value_cents = *value_cents;
    item.location = text("location");
    item.serial = text("serial");
    item.notes = text("notes");
    item.photo = text("photo");
    item.serial_photo = serial_photo->value_or("");
    return item;
}

void append_json_string(std::string& out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xf]);
        }
    }
    out.append(text.substr(run));
    out.push_back('"');
}

std::string write_items(const std::vector<Item>& items)
{
    std::size_t size = 2;
    for (const auto& item : items)
        size += 256 + item.photo.size() + item.serial_photo.size() + item.name.size() + item.notes.size();
    std::string out;
    out.reserve(size);
    out.push_back('[');
    for (const auto& item : items) {
        if (out.size() > 1)
            out.push_back(',');
        out += item.archived ? "{\"archived\":true" : "{\"archived\":false";
        auto field = [&out](std::string_view key, std::string_view text) {
            out += ",\"";
            out += key;
            out += "\":";
            append_json_string(out, text);
        };
        field("serial_photo", item.serial_photo);
        field("id", item.id);
        field("name", item.name);
        field("category", item.category);
        field("owner", item.owner);
        field("owner_name", item.owner_name);
        out += ",\"value_cents\":";
        out += item.value_cents ? std::to_string(*item.value_cents) : "null";
        field("location", item.location);
        field("serial", item.serial);
        field("notes", item.notes);
        field("photo", item.photo);
        out.push_back('}');
    }
    out.push_back(']');
    return out;
}

} // namespace lendra::records
