#pragma once

#include "items.h"
#include "json_read.h"

#include <string>
#include <vector>

namespace lendra::records {

using Json = nlohmann::json;

// Reads a NewItem: listed keys with the wrong type reject the whole object; when required keys
// are missing, the first in field order is reported.
Result<NewItem> read_new_item(const Json& value);

// The JSON text of items, keys in the order the pages know. Written directly: the photos make
// this the largest answer of the program.
std::string write_items(const std::vector<Item>& items);

// Appends `text` as a JSON string literal.
void append_json_string(std::string& out, std::string_view text);

} // namespace lendra::records
