#pragma once

#include "store/result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

// The administrator password that guards deleting an item and restoring a backup. Only a
// salted PBKDF2-HMAC-SHA-256 verifier is kept; the password itself is never stored or returned.
namespace lendra::admin {

using Key = std::array<std::uint8_t, 32>;

// True when a verifier is stored, whatever its form.
Result<bool> has_password(sqlite3* db);

// Sets the first password, or changes it when the current one matches (an absent current
// password counts as empty). The current password is checked before the new one's length.
Result<void> set_password(sqlite3* db, const std::optional<std::string>& current, std::string_view password);

// Succeeds only when a password is set and this one matches it.
Result<void> require(sqlite3* db, std::string_view password);

// The stored verifier text, kept as it is across a restore.
Result<std::optional<std::string>> stored(sqlite3* db);
// Stores this verifier, or removes the stored one when there is none.
Result<void> put(sqlite3* db, const std::optional<std::string>& verifier);

// PBKDF2-HMAC-SHA-256, one 32-byte block. Fails only for a count the library refuses (zero,
// or above its signed 32-bit limit).
Result<Key> hash(std::string_view password, std::span<const std::uint8_t> salt, std::uint32_t iterations);

// Whether the candidate derives the verifier's key; a verifier of any other form matches nothing.
bool matches(std::string_view verifier, std::string_view candidate);

std::string hex(std::span<const std::uint8_t> bytes);
// Pairs of digits of either case; nothing for an odd count or any other character.
std::optional<std::vector<std::uint8_t>> unhex(std::string_view text);

} // namespace lendra::admin
