#pragma once

#include "store/result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

namespace lendra::items {

// The fields a page sends to create or replace an item.
struct NewItem
{
    std::string name;
    std::string category;
    std::string owner;
    std::string owner_name;
    std::optional<std::int64_t> value_cents;
    std::string location;
    std::string serial;
    std::string notes;
    std::string photo;
    std::string serial_photo;
    // One accessory a line; kept trimmed, without empty lines.
    std::string accessories;
};

// An item as read back; fields in the order of its JSON form. `ItemView` borrows its texts from
// the database while a listing runs, so large photos are not copied on the way out.
template <typename Text> struct BasicItem
{
    bool archived = false;
    Text serial_photo;
    Text id;
    Text name;
    Text category;
    Text owner;
    Text owner_name;
    std::optional<std::int64_t> value_cents;
    Text location;
    Text serial;
    Text notes;
    Text photo;
    Text accessories;
    // Set by a return found "Hors service", cleared when the item is put back in service.
    bool out_of_service = false;
    // The ids of the items that usually go out with this one, as a JSON array.
    Text usual_kit;
};
using Item = BasicItem<std::string>;
using ItemView = BasicItem<std::string_view>;

// Empty, or a base64 JPEG data URL of at most `max_photo_bytes` whose image stays within the
// decoders' budget (photos.h): the pages, the list images and the camera tool all decode it.
inline constexpr std::size_t max_photo_bytes = 3'000'000;
bool valid_photo(std::string_view photo);

// At most 30 accessories of at most 120 characters each.
constexpr std::size_t max_accessories = 30;
constexpr std::size_t max_accessory_chars = 120;
// The accessories as kept: each line in the program's one form (text.h), empty lines left out.
std::string accessory_lines(std::string_view text);

// The item as it is kept: every text in the program's one form (text.h), notes on several lines,
// the accessories as `accessory_lines` keeps them. Photos are left as they are.
NewItem normalized(const NewItem& item);

// Nothing, or the message of the first rule the item breaks, judged on `normalized(item)`: what add
// and update would store.
Result<void> validate_item(const NewItem& item);

// Stores a new item and returns its id.
Result<std::string> add(sqlite3* db, const NewItem& item);
// Stores a new item under an id chosen by the caller (an unused record id).
Result<void> add_with_id(sqlite3* db, std::string_view id, const NewItem& item);

// Every item, archived ones too, newest first.
Result<std::vector<Item>> list(sqlite3* db);
// The same listing, handing each item to `each`; the views are valid only during the call.
Result<void> for_each_item(sqlite3* db, const std::function<void(const ItemView&)>& each);

// An item as the inventory list shows it: every field of Item except the photos, which are only
// measured (0 when there is none). Reading a photo means reading hundreds of kilobytes per item;
// its size comes from the row's header alone.
struct ItemSummary
{
    bool archived = false;
    std::string id;
    std::string name;
    std::string category;
    std::string owner;
    std::string owner_name;
    std::optional<std::int64_t> value_cents;
    std::string location;
    std::string serial;
    std::string notes;
    std::string accessories;
    bool out_of_service = false;
    std::string usual_kit = "[]";
    std::int64_t photo_bytes = 0;
    std::int64_t serial_photo_bytes = 0;
};

// Every item without its photos, in the order of `list`; with `only_id`, just that item (none
// when no item has this id).
Result<std::vector<ItemSummary>> list_summaries(sqlite3* db, std::optional<std::string_view> only_id = std::nullopt);

// One item with its photos; "Matériel introuvable." when no item has this id.
Result<Item> find_item(sqlite3* db, std::string_view id);

// The item photo of one item as stored (empty when it has none); none when no item has this id.
Result<std::optional<std::string>> item_photo(sqlite3* db, std::string_view id);

// Replaces every field of NewItem; the id, the archived flag and the creation time stay.
Result<void> update(sqlite3* db, std::string_view id, const NewItem& item);

// Refused once any loan, even a cancelled one, refers to the item: archive it instead.
Result<void> delete_item(sqlite3* db, std::string_view id);

// Archiving is refused while a loan is open; reactivating always succeeds for an existing id.
Result<void> archive_item(sqlite3* db, std::string_view id, bool archived);

// Changes the serial number (trimmed), and the label photo only when one is given; an empty
// photo clears it.
Result<void> update_serial(sqlite3* db, std::string_view id, std::string_view serial,
                           const std::optional<std::string>& photo);

} // namespace lendra::items
