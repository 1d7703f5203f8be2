#pragma once

#include "store/result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lendra {

using UuidBytes = std::array<std::uint8_t, 16>;

// Random version-4 UUID from the operating system's secure generator, with the RFC 4122 variant.
Result<UuidBytes> random_uuid_bytes();

// 36 lower-case characters, hyphenated 8-4-4-4-12: the form of every record id.
std::string format_uuid(const UuidBytes& bytes);

// A new record id.
Result<std::string> new_uuid();

// Reads the four usual text forms: hyphenated, 32 bare digits, hyphenated in braces, and
// hyphenated after "urn:uuid:". Digits of either case. Nothing when the text is none of them.
std::optional<UuidBytes> parse_uuid(std::string_view text);

} // namespace lendra
