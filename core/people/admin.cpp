#include "people/admin.h"

#include "store/preferences.h"
#include "store/sqlite.h"
#include "store/text.h"
#include "store/uuid.h"

#include <charconv>
#include <climits>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace lendra::admin {
namespace {

constexpr std::string_view preference_key = "admin_password";
constexpr std::string_view scheme = "pbkdf2-sha256";
constexpr std::uint32_t iterations_written = 60000;
// Verifiers with other counts still verify, so a later version may raise the count, up to a
// point: one derivation costs about 0.2 ms per thousand rounds here, and a count near 2^31 in a
// tampered file would hold a check for minutes. A million rounds (about 0.25 s) leaves room
// for today's recommended 600 000.
constexpr std::uint32_t max_iterations_read = 1'000'000;
constexpr std::size_t min_password_chars = 4;
constexpr std::size_t max_password_chars = 128;

constexpr const char* wrong_current = "Mot de passe actuel incorrect.";
constexpr const char* bad_length = "Le mot de passe doit contenir entre 4 et 128 caractères.";
constexpr const char* not_set = "Définis d’abord un mot de passe administrateur.";
constexpr const char* wrong_password = "Mot de passe administrateur incorrect.";

// Decimal digits with an optional leading '+', no sign otherwise, nothing around them.
std::optional<std::uint32_t> parse_iterations(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || text.front() == '-')
        return std::nullopt;
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string openssl_error()
{
    char message[256];
    ERR_error_string_n(ERR_get_error(), message, sizeof message);
    return message;
}

} // namespace

Result<std::optional<std::string>> stored(sqlite3* db)
{
    return preferences::read(db, preference_key);
}

Result<void> put(sqlite3* db, const std::optional<std::string>& verifier)
{
    return verifier ? preferences::write(db, preference_key, *verifier) : preferences::remove(db, preference_key);
}

Result<bool> has_password(sqlite3* db)
{
    auto verifier = LENDRA_TRY(stored(db));
    return verifier.has_value();
}

Result<void> set_password(sqlite3* db, const std::optional<std::string>& current, std::string_view password)
{
    // The check and the write hold together: of two changes made at once with the same current
    // password, the second sees the first's verifier and is refused.
    auto transaction = LENDRA_TRY(Transaction::begin_immediate(db));
    auto verifier = LENDRA_TRY(stored(db));
    if (verifier.has_value() && !matches(*verifier, current.value_or(std::string())))
        return fail(wrong_current);

    std::size_t length = count_chars(password);
    if (length < min_password_chars || length > max_password_chars)
        return fail(bad_length);

    // The salt is a fresh random UUID, version and variant bits included.
    auto salt = LENDRA_TRY(random_uuid_bytes());
    auto key = LENDRA_TRY(hash(password, salt, iterations_written));
    LENDRA_TRY(
        put(db, std::string(scheme) + "$" + std::to_string(iterations_written) + "$" + hex(salt) + "$" + hex(key)));
    return transaction.commit();
}

Result<void> require(sqlite3* db, std::string_view password)
{
    auto verifier = LENDRA_TRY(stored(db));
    if (!verifier.has_value())
        return fail(not_set);
    if (!matches(*verifier, password))
        return fail(wrong_password);
    return {};
}

Result<Key> hash(std::string_view password, std::span<const std::uint8_t> salt, std::uint32_t iterations)
{
    if (iterations == 0 || iterations > INT_MAX)
        return fail("PBKDF2 iteration count out of range");
    Key key{};
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(key.size()), key.data()) != 1)
        return fail(openssl_error());
    return key;
}

bool matches(std::string_view verifier, std::string_view candidate)
{
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        std::size_t dollar = verifier.find('$', start);
        fields.push_back(
            verifier.substr(start, dollar == std::string_view::npos ? std::string_view::npos : dollar - start));
        if (dollar == std::string_view::npos)
            break;
        start = dollar + 1;
    }
    if (fields.size() != 4)
        return false;
    auto iterations = parse_iterations(fields[1]);
    auto salt = unhex(fields[2]);
    auto expected = unhex(fields[3]);
    if (!iterations || *iterations > max_iterations_read || !salt || !expected || fields[0] != scheme ||
        expected->size() != Key().size())
        return false;
    auto key = hash(candidate, *salt, *iterations);
    if (!key)
        return false;
    // Every byte is compared, so the time taken says nothing about where a guess goes wrong.
    return CRYPTO_memcmp(key->data(), expected->data(), key->size()) == 0;
}

std::string hex(std::span<const std::uint8_t> bytes)
{
    constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> unhex(std::string_view text)
{
    if (text.size() % 2)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hex_digit(text[i]);
        int low = hex_digit(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

} // namespace lendra::admin
