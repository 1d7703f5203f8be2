#include "records.h"

#include <algorithm>
#include <array>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace lendra::records {
namespace {

constexpr std::array<std::string_view, 8> new_item_required = {"name",     "category", "owner", "owner_name",
                                                                "location", "serial",   "notes", "photo"};

} // namespace

Result<NewItem> read_new_item(json_read::Value value)
{
    LENDRA_TRY(json_read::expect_object(value, "NewItem"));
    // Wrong types first, then absent keys, as the pages' reader reports them.
    std::array<std::string_view, new_item_required.size()> texts;
    std::array<bool, new_item_required.size()> present{};
    for (std::size_t i = 0; i < new_item_required.size(); ++i) {
        auto found = json_read::field(value, new_item_required[i]);
        if (!found)
            continue;
        if (found->get_string().get(texts[i]) != simdjson::SUCCESS)
            return json_read::invalid_type(*found, "a string");
        present[i] = true;
    }
    auto value_cents = json_read::optional_int64(value, "value_cents");
    if (!value_cents)
        return std::move(value_cents).take_error();
    auto serial_photo = json_read::optional_string(value, "serial_photo");
    if (!serial_photo)
        return std::move(serial_photo).take_error();
    for (std::size_t i = 0; i < new_item_required.size(); ++i)
        if (!present[i])
            return json_read::missing_field(new_item_required[i]);

    NewItem item;
    item.name = texts[0];
    item.category = texts[1];
    item.owner = texts[2];
    item.owner_name = texts[3];
    item.value_cents = *value_cents;
    item.location = texts[4];
    item.serial = texts[5];
    item.notes = texts[6];
    item.photo = texts[7];
    item.serial_photo = serial_photo->value_or("");
    return item;
}

void reserve_more(std::string& out, std::size_t extra)
{
    if (out.size() + extra <= out.capacity())
        return;
    out.reserve(std::max(out.capacity() * 2, out.size() + extra));
#if defined(__linux__)
    constexpr std::uintptr_t huge_page = 2 << 20;
    if (out.capacity() >= 4 * huge_page) {
        auto begin = (reinterpret_cast<std::uintptr_t>(out.data()) + huge_page - 1) & ~(huge_page - 1);
        auto end = (reinterpret_cast<std::uintptr_t>(out.data()) + out.capacity()) & ~(huge_page - 1);
        if (end > begin)
            madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE); // advice only: failure is harmless
    }
#endif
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

void append_item(std::string& out, const ItemView& item)
{
    reserve_more(out, 256 + item.serial_photo.size() + item.photo.size() + item.name.size() + item.owner_name.size() +
                          item.location.size() + item.serial.size() + item.notes.size());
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

} // namespace lendra::records
