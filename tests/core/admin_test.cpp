/*
 * Tests the administrator password module: key derivation, hexadecimal coding, verifier parsing,
 * and the database calls that set, store, check and require the password. The pure functions hash,
 * hex, unhex and matches are checked against fixed keys and against Python's hashlib, run as a
 * child command. The fixture tests open a fresh database in a temporary folder and read or alter
 * the preferences table behind the module through a second raw connection. The stored verifier has
 * the form scheme$iterations$salt$key, with the salt and key in hexadecimal. Error texts are
 * compared exactly, and a last test races two connections to show that checking the current
 * password and writing the new one happen together.
 */
#include "people/admin.h"

#include "store/database.h"

#include "raw_db.h"
#include "run.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <barrier>
#include <regex>
#include <thread>

using lendra::testing::RawDb;
using lendra::testing::run;
using lendra::testing::TempDir;
using namespace std::string_literals;

namespace {

// Expected error messages, compared byte for byte with the errors returned; not_set spells its é
// and its typographic apostrophe as universal-character escapes.
const std::string wrong_current = "Mot de passe actuel incorrect.";
const std::string bad_length = "Le mot de passe doit contenir entre 4 et 128 caractères.";
const std::string not_set = "D\u00e9finis d\u2019abord un mot de passe administrateur.";
const std::string wrong_password = "Mot de passe administrateur incorrect.";

// Copies each char as one byte with no encoding step, so UTF-8 sequences and embedded NULs pass
// through unchanged; a char such as '\xff' becomes 255.
std::vector<std::uint8_t> bytes(std::string_view text)
{
    return {text.begin(), text.end()};
}

// Lower-case hexadecimal of the text's raw bytes, made with the module's own hex; for example "ab"
// gives "6162".
std::string hex_of(std::string_view text)
{
    return lendra::admin::hex(bytes(text));
}

// Concatenates piece the given number of times, and zero times gives an empty string; tests use it
// to set lengths in characters, so repeat("é", 40) is 40 characters but 80 bytes.
std::string repeat(const std::string& piece, std::size_t times)
{
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

// The derived key as Python's hashlib computes it, from hexadecimal arguments only.
std::string python_pbkdf2(std::string_view password, std::string_view salt, std::uint32_t iterations)
{
    // The password and salt reach Python as hexadecimal so that spaces, quotes, NULs and non-ASCII
    // text cannot break the single-quoted shell command; bytes.fromhex turns them back into the
    // exact bytes.
    auto out = run("python3 -c 'import hashlib,sys; print(hashlib.pbkdf2_hmac(\"sha256\", bytes.fromhex(sys.argv[1]), "
                   "bytes.fromhex(sys.argv[2]), int(sys.argv[3])).hex())' '" +
                   hex_of(password) + "' '" + hex_of(salt) + "' " + std::to_string(iterations));
    // A non-zero status, for example when python3 is missing, fails the calling test; whatever was
    // printed is still returned and will then not match.
    EXPECT_EQ(out.status, 0);
    // print ends with one newline; removing it leaves 64 hex digits that compare directly with
    // admin::hex.
    if (!out.text.empty() && out.text.back() == '\n')
        out.text.pop_back();
    return out.text;
}

// Turns a void result into one string, empty on success and the error otherwise, so one EXPECT_EQ
// checks both the outcome and the message.
std::string result_text(const lendra::Result<void>& result)
{
    return result.ok() ? "" : result.error();
}

// Each test gets its own folder and database file. Members are initialised in declaration order,
// so dir must come before path, and path before db and raw.
class Admin : public ::testing::Test
{
  protected:
    // Runs while the fixture is being built, as db's initialiser; a failed open is reported with
    // its error text.
    lendra::Connection open_db()
    {
        auto opened = lendra::open(path);
        EXPECT_TRUE(opened.ok()) << opened.error();
        return std::move(opened).value();
    }

    // The exact text stored in the admin_password row, read through the raw connection so that
    // tests see what was written and not what the module makes of it.
    std::string verifier() { return raw.one("SELECT value FROM preferences WHERE key='admin_password'"); }

    TempDir dir;
    std::string path = dir.file("lendra.sqlite3");
    // db is the connection under test; raw is a separate connection to the same file, used to
    // read, delete or insert rows without going through the module.
    lendra::Connection db = open_db();
    RawDb raw{path};
};

} // namespace

// Each case gives a password, salt, round count and the expected 32-byte key as 64 hex digits. The
// 1-round and 2-round keys differ, so the round count must really be applied. The comparison goes
// through hex, so its output is checked as well.
TEST(AdminHash, GivesThePublishedPbkdf2HmacSha256Keys)
{
    struct Case
    {
        std::string password;
        std::string salt;
        std::uint32_t iterations;
        std::string key;
    };
    const Case cases[] = {
        {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
        {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
        {"password", "salt", 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
        {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1"},
    };
    for (const auto& c : cases) {
        auto key = lendra::admin::hash(c.password, bytes(c.salt), c.iterations);
        ASSERT_TRUE(key.ok()) << key.error();
        // The failure message names the password and the count, so the failing case can be told
        // apart from the others.
        EXPECT_EQ(lendra::admin::hex(*key), c.key) << c.password << " " << c.iterations;
    }
}

// Python is the reference here, so inputs that are awkward to work out by hand need no precomputed
// key. They include non-ASCII text, a four-byte emoji, an empty password, an empty salt, and bytes
// such as NUL and 0xff.
TEST(AdminHash, AgreesWithPythonOnUnicodeLongAndEmptyPasswords)
{
    struct Case
    {
        std::string password;
        std::string salt;
        std::uint32_t iterations;
    };
    // The s literals keep embedded NULs that a plain C string would cut off: "a\0b"s is three
    // bytes, and the first salt keeps its leading NUL. 60000 is the count that set_password
    // writes, as a later test shows.
    const Case cases[] = {
        {" Mot de passe de l’élève ", "\x00\x01sel\xff"s, 60000},
        {"Ça tourne, 🎬 !", "0123456789abcdef", 1000},
        {repeat("é", 40), "salt", 3}, // 80 bytes: longer than an HMAC block, hashed first
        {"", "salt", 2},
        {"a\0b"s, ""s, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        auto key = lendra::admin::hash(c.password, bytes(c.salt), c.iterations);
        ASSERT_TRUE(key.ok()) << key.error();
        EXPECT_EQ(lendra::admin::hex(*key), python_pbkdf2(c.password, c.salt, c.iterations));
    }
}

// 0 is below the minimum, and 0x80000000 is 2^31, one past the largest 32-bit signed int. Both
// must come back as errors and not as a key.
TEST(AdminHash, RefusesAnIterationCountTheLibraryCannotTake)
{
    EXPECT_FALSE(lendra::admin::hash("password", bytes("salt"), 0).ok());
    EXPECT_FALSE(lendra::admin::hash("password", bytes("salt"), 0x80000000u).ok());
}

// hex writes two lower-case digits per byte, and the empty vector gives the empty string. unhex
// takes digits of either case and gives back an empty vector, not nullopt, for the empty string.
TEST(AdminHex, WritesLowerCaseAndReadsPairsOfEitherCase)
{
    EXPECT_EQ(lendra::admin::hex(std::vector<std::uint8_t>{0x00, 0x0f, 0xa5, 0xff}), "000fa5ff");
    EXPECT_EQ(lendra::admin::hex(std::vector<std::uint8_t>{}), "");
    struct Case
    {
        std::string text;
        std::optional<std::vector<std::uint8_t>> bytes;
    };
    // unhex is checked character by character and not only on length: "0x00" has an even length
    // but fails on the x, and " 00" and "-1" fail on the space and the sign.
    const Case cases[] = {
        {"000fa5ff", std::vector<std::uint8_t>{0x00, 0x0f, 0xa5, 0xff}},
        {"000FA5Ff", std::vector<std::uint8_t>{0x00, 0x0f, 0xa5, 0xff}},
        {"", std::vector<std::uint8_t>{}},
        {"abc", std::nullopt},
        {"0g", std::nullopt},
        {"0x00", std::nullopt},
        {" 00", std::nullopt},
        {"-1", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lendra::admin::unhex(c.text), c.bytes) << c.text;
}

// matches returns a plain bool, so any malformed verifier simply gives false. The count field
// accepts a leading + and leading zeros. It refuses an empty field, a sign alone, a negative
// value, a doubled sign, spaces, zero, and values past 32 bits. The key must be exactly 32 bytes,
// the salt must be valid hex, the scheme must be exactly lower-case pbkdf2-sha256, and there must
// be exactly four fields.
TEST(AdminMatches, ChecksEveryFieldAndNeverFails)
{
    // The 1-round key of the first AdminHash case, so a verifier built from it must match that
    // password and only that password.
    const std::string key = "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af";
    const std::string salt = "73616c74"; // "salt"
    struct Case
    {
        std::string verifier;
        std::string candidate;
        bool matches;
    };
    // The wrong-password cases show that letter case and a single trailing space change the key.
    const Case cases[] = {
        {"pbkdf2-sha256$1$" + salt + "$" + key, "password", true},
        {"pbkdf2-sha256$1$" + salt + "$" + key, "Password", false},
        {"pbkdf2-sha256$1$" + salt + "$" + key, "password ", false},
        {"pbkdf2-sha256$+1$" + salt + "$" + key, "password", true},
        {"pbkdf2-sha256$0001$" + salt + "$" + key, "password", true},
        {"pbkdf2-sha256$1$73616C74$120FB6CFFCF8B32C43E7225256C4F837A86548C92CCC35480805987CB70BE17B", "password", true},
        {"pbkdf2-sha256$4096$" + salt + "$c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43", "password",
         true},
        {"pbkdf2-sha256$2$" + salt + "$" + key, "password", false},
        {"pbkdf2-sha256$1$" + salt + "$" + key.substr(0, 62) + "7c", "password", false}, // last byte differs
        {"pbkdf2-sha256$1$" + salt + "$" + key.substr(0, 62), "password", false},        // 31 bytes
        {"pbkdf2-sha256$1$" + salt + "$" + key + "00", "password", false},               // 33 bytes
        {"pbkdf2-sha256$1$" + salt + "$" + key.substr(0, 63), "password", false},        // odd digit count
        {"pbkdf2-sha256$1$73616c7$" + key, "password", false},
        {"pbkdf2-sha256$1$7361zz74$" + key, "password", false},
        {"pbkdf2-sha512$1$" + salt + "$" + key, "password", false},
        {"PBKDF2-SHA256$1$" + salt + "$" + key, "password", false},
        {"pbkdf2-sha256$$" + salt + "$" + key, "password", false},
        {"pbkdf2-sha256$+$" + salt + "$" + key, "password", false},
        {"pbkdf2-sha256$-1$" + salt + "$" + key, "password", false},
        {"pbkdf2-sha256$++1$" + salt + "$" + key, "password", false},
        {"pbkdf2-sha256$ 1$" + salt + "$" + key, "password", false},
        {"pbkdf2-sha256$1 $" + salt + "$" + key, "password", false},
        {"pbkdf2-sha256$0$" + salt + "$" + key, "password", false},
        {"pbkdf2-sha256$4294967297$" + salt + "$" + key, "password", false}, // 2^32 + 1 wraps to 1 if unchecked
        {"pbkdf2-sha256$1$" + salt + "$" + key + "$", "password", false},
        {"pbkdf2-sha256$1$" + salt, "password", false},
        {"", "", false},
        {"n'importe quoi", "n'importe quoi", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lendra::admin::matches(c.verifier, c.candidate), c.matches) << c.verifier;
}

// A fresh database has no admin_password row. has_password is false, stored gives an empty
// optional, and require refuses every attempt, even an empty one, with not_set rather than a
// mismatch.
TEST_F(Admin, NoPasswordAtFirstAndProtectedOperationsAskForOne)
{
    auto has = lendra::admin::has_password(db.get());
    ASSERT_TRUE(has.ok()) << has.error();
    EXPECT_FALSE(*has);
    auto kept = lendra::admin::stored(db.get());
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_FALSE(kept->has_value());
    for (const char* attempt : {"", "secret", "n'importe quoi"})
        EXPECT_EQ(result_text(lendra::admin::require(db.get(), attempt)), not_set) << attempt;
}

// With no verifier stored, set_password ignores the current argument, whether absent, empty or
// unrelated. The table is emptied at the start of each round, so each round is a first set.
TEST_F(Admin, TheFirstPasswordIsSetWhateverCurrentPasswordIsSent)
{
    const std::optional<std::string> currents[] = {std::nullopt, "", "rien à voir"};
    for (const auto& current : currents) {
        SCOPED_TRACE(current.value_or("(none)"));
        raw.exec("DELETE FROM preferences");
        EXPECT_EQ(result_text(lendra::admin::set_password(db.get(), current, "  Cinéma 2026 ")), "");
        auto has = lendra::admin::has_password(db.get());
        ASSERT_TRUE(has.ok()) << has.error();
        EXPECT_TRUE(*has);
        EXPECT_EQ(result_text(lendra::admin::require(db.get(), "  Cinéma 2026 ")), "");
        // Spaces around it are part of the password.
        EXPECT_EQ(result_text(lendra::admin::require(db.get(), "Cinéma 2026")), wrong_password);
        // Once a verifier exists, an empty attempt counts as a wrong password, not as an unset
        // one.
        EXPECT_EQ(result_text(lendra::admin::require(db.get(), "")), wrong_password);
    }
}

TEST_F(Admin, WritesASaltedVerifierAndNeverThePassword)
{
    const std::string password = "Projecteur-Épson-42";
    ASSERT_EQ(result_text(lendra::admin::set_password(db.get(), std::nullopt, password)), "");
    std::string text = verifier();
    // 13 characters of scheme, 5 for 60000, 32 salt digits (16 bytes), 64 key digits (32 bytes)
    // and three separators: 13+5+32+64+3 = 117.
    EXPECT_EQ(text.size(), 117u);
    std::smatch fields;
    ASSERT_TRUE(std::regex_match(text, fields, std::regex("pbkdf2-sha256\\$60000\\$([0-9a-f]{32})\\$([0-9a-f]{64})")))
        << text;
    std::string salt = fields[1];
    // The salt is a version-4 UUID: version nibble 4, variant bits 10.
    EXPECT_EQ(salt[12], '4');
    EXPECT_NE(std::string("89ab").find(salt[16]), std::string::npos) << salt;
    // The salt is hashed as its 16 decoded bytes, not as its hex text; the Python recomputation
    // below confirms this.
    auto salt_bytes = lendra::admin::unhex(salt);
    ASSERT_TRUE(salt_bytes.has_value());
    EXPECT_EQ(fields[2], python_pbkdf2(password, std::string(salt_bytes->begin(), salt_bytes->end()), 60000));

    // A truncating checkpoint moves the write-ahead log into the main file and empties the log.
    // The password would therefore show in the main file if it had ever been written, and the -wal
    // file is scanned as well.
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    for (const char* suffix : {"", "-wal"}) {
        // If a file does not exist, the stream reads nothing and the search finds nothing.
        std::ifstream file(path + suffix, std::ios::binary);
        std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        EXPECT_EQ(content.find(password), std::string::npos) << "password in clear in " << path << suffix;
    }
}

// Once a verifier is stored, a change needs the exact current password. That check comes first, so
// a wrong or absent current password gives wrong_current even when the new password is also out of
// range. The stored verifier stays unchanged byte for byte.
TEST_F(Admin, AChangeNeedsTheCurrentPassword)
{
    ASSERT_EQ(result_text(lendra::admin::set_password(db.get(), std::nullopt, "ancien mot")), "");
    std::string before = verifier();
    struct Case
    {
        const char* label;
        std::optional<std::string> current;
        std::string password;
    };
    const Case cases[] = {
        {"absent current", std::nullopt, "nouveau mot"},
        {"empty current", "", "nouveau mot"},
        {"wrong current", "ancien mot ", "nouveau mot"},
        {"wrong current and new one too short", "mauvais", "abc"},
        {"absent current and new one too long", std::nullopt, repeat("x", 129)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(result_text(lendra::admin::set_password(db.get(), c.current, c.password)), wrong_current);
        EXPECT_EQ(verifier(), before);
    }
    // With the right current password, the length rule applies: a three-character new password
    // gives bad_length and still nothing is written.
    EXPECT_EQ(result_text(lendra::admin::set_password(db.get(), "ancien mot", "abc")), bad_length);
    EXPECT_EQ(verifier(), before);

    EXPECT_EQ(result_text(lendra::admin::set_password(db.get(), "ancien mot", "nouveau mot")), "");
    EXPECT_EQ(result_text(lendra::admin::require(db.get(), "nouveau mot")), "");
    EXPECT_EQ(result_text(lendra::admin::require(db.get(), "ancien mot")), wrong_password);
    // The change replaces the row instead of adding a second one.
    EXPECT_EQ(raw.one("SELECT count(*) FROM preferences"), "1");
}

// The 4 to 128 bound counts characters, not bytes. Four two-byte letters pass at 8 bytes and three
// fail at 6; 128 four-byte emoji pass at 512 bytes. Spaces count as characters, and a refused
// password writes no row.
TEST_F(Admin, CountsThePasswordLengthInCharacters)
{
    struct Case
    {
        const char* label;
        std::string password;
        bool accepted;
    };
    const Case cases[] = {
        {"4 letters", "abcd", true},
        {"3 letters", "abc", false},
        {"128 letters", repeat("a", 128), true},
        {"129 letters", repeat("a", 129), false},
        {"4 accented letters, 8 bytes", "éèàù", true},
        {"3 accented letters, 6 bytes", "éèà", false},
        {"128 emoji, 512 bytes", repeat("🎬", 128), true},
        {"129 emoji", repeat("🎬", 129), false},
        {"4 spaces", "    ", true},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts with no verifier, so no current password is asked for.
        raw.exec("DELETE FROM preferences");
        EXPECT_EQ(result_text(lendra::admin::set_password(db.get(), std::nullopt, c.password)),
                  c.accepted ? "" : bad_length);
        EXPECT_EQ(raw.one("SELECT count(*) FROM preferences"), c.accepted ? "1" : "0");
        if (c.accepted) {
            EXPECT_EQ(result_text(lendra::admin::require(db.get(), c.password)), "");
        }
    }
}

// Setting the same password again, with itself as the current one, draws a new salt. The 32 salt
// digits start at offset 20, after 13+1+5+1 characters of scheme, count and separators; they
// differ, so the whole verifier differs, yet both verifiers still match.
TEST_F(Admin, EachVerifierOfTheSamePasswordHasItsOwnSalt)
{
    ASSERT_EQ(result_text(lendra::admin::set_password(db.get(), std::nullopt, "même mot")), "");
    std::string first = verifier();
    ASSERT_EQ(result_text(lendra::admin::set_password(db.get(), "même mot", "même mot")), "");
    std::string second = verifier();
    EXPECT_NE(first.substr(20, 32), second.substr(20, 32));
    EXPECT_NE(first, second);
    EXPECT_TRUE(lendra::admin::matches(first, "même mot"));
    EXPECT_TRUE(lendra::admin::matches(second, "même mot"));
}

// Any admin_password row counts as set, even an empty one or text that is not a verifier. matches
// finds nothing in such text, so require reports a wrong password. Changes are refused with or
// without a current password, even when the stored text itself is sent as the current one, and the
// row stays as it was.
TEST_F(Admin, AMalformedStoredValueCountsAsSetButNothingMatchesIt)
{
    const char* values[] = {"", "valeur quelconque", "pbkdf2-sha256$60000$00$00", "secret"};
    for (const char* value : values) {
        SCOPED_TRACE(value);
        // The upsert replaces the previous round's row, so each round has exactly one
        // admin_password row.
        raw.exec("INSERT INTO preferences VALUES ('admin_password','" + std::string(value) +
                 "') ON CONFLICT(key) DO UPDATE SET value=excluded.value");
        auto has = lendra::admin::has_password(db.get());
        ASSERT_TRUE(has.ok()) << has.error();
        EXPECT_TRUE(*has);
        EXPECT_EQ(result_text(lendra::admin::require(db.get(), value)), wrong_password);
        EXPECT_EQ(result_text(lendra::admin::set_password(db.get(), std::string(value), "nouveau")), wrong_current);
        EXPECT_EQ(result_text(lendra::admin::set_password(db.get(), std::nullopt, "nouveau")), wrong_current);
        EXPECT_EQ(verifier(), value);
    }
}

// put writes the given text as the only admin_password row, replacing any earlier one, whatever
// its form; stored returns it unchanged. The second value shows the replacement.
TEST_F(Admin, PutStoresOrReplacesTheOneVerifierAndStoredReadsItBack)
{
    for (const char* value : {"pbkdf2-sha256$1$73616c74$00", "autre valeur"}) {
        ASSERT_EQ(result_text(lendra::admin::put(db.get(), value)), "");
        auto kept = lendra::admin::stored(db.get());
        ASSERT_TRUE(kept.ok()) << kept.error();
        EXPECT_EQ(kept->value_or("(none)"), value);
        EXPECT_EQ(raw.rows("SELECT key||'='||value FROM preferences"),
                  std::vector<std::string>{"admin_password=" + std::string(value)});
    }
    // Another setting in the same table is left alone and not taken for the password.
    raw.exec("DELETE FROM preferences; INSERT INTO preferences VALUES ('loan_mail','{}')");
    auto has = lendra::admin::has_password(db.get());
    ASSERT_TRUE(has.ok()) << has.error();
    EXPECT_FALSE(*has);
}

// With the table gone, each call passes on the engine's own message instead of a French text.
// has_password fails instead of answering false, and require does not fall back to not_set.
TEST_F(Admin, PassesTheEnginesErrorOn)
{
    raw.exec("DROP TABLE preferences");
    const std::string missing = "no such table: preferences";
    auto has = lendra::admin::has_password(db.get());
    ASSERT_FALSE(has.ok());
    EXPECT_EQ(has.error(), missing);
    EXPECT_EQ(result_text(lendra::admin::require(db.get(), "secret")), missing);
    EXPECT_EQ(result_text(lendra::admin::set_password(db.get(), std::nullopt, "secret")), missing);
    EXPECT_EQ(result_text(lendra::admin::put(db.get(), "x")), missing);
}

// A tampered file could hold a count that keeps a check busy for minutes; counts a later version
// may reasonably write still verify.
TEST(AdminMatches, RefusesIterationCountsAboveAMillion)
{
    const std::vector<std::uint8_t> salt = bytes("salt");
    // hash accepts both counts; only matches applies the limit. With a correct key, 1'000'000
    // therefore verifies and 1'000'001 is refused.
    for (std::uint32_t iterations : {1'000'000u, 1'000'001u}) {
        auto key = lendra::admin::hash("password", salt, iterations);
        ASSERT_TRUE(key.ok()) << key.error();
        // The verifier is built by hand in the stored format, so the count is the only thing that
        // differs between the two rounds.
        std::string verifier = "pbkdf2-sha256$" + std::to_string(iterations) + "$" + lendra::admin::hex(salt) + "$" +
                               lendra::admin::hex(*key);
        EXPECT_EQ(lendra::admin::matches(verifier, "password"), iterations <= 1'000'000u) << iterations;
    }
}

// Two windows change the password at once, both knowing the current one: the check and the write
// of each change hold together, so exactly one change wins and the other sees its new verifier.
TEST_F(Admin, RacingChangesWithTheSameCurrentPasswordLeaveOneWinner)
{
    // Sets the starting password on the fixture's connection before any racer opens its own.
    ASSERT_TRUE(lendra::admin::set_password(db.get(), std::nullopt, "ancien").ok());
    // Ten rounds make it less likely that one lucky interleaving hides a lost update. Each round's
    // current password is the one fixed at the end of the round before.
    for (int round = 0; round < 10; ++round) {
        const std::string current = round == 0 ? "ancien" : "tour" + std::to_string(round - 1);
        std::string outcome[2];
        // Both threads wait until both connections are open, so the two set_password calls start
        // as close together as possible.
        std::barrier start_line(2);
        auto racer = [&](int side) {
            // Each racer opens its own connection to the file; the fixture's db is not shared
            // between threads.
            auto conn = lendra::open(path);
            start_line.arrive_and_wait();
            // A failed open becomes a failed result that carries the open error, so it shows up in
            // the assertion message below.
            auto changed = conn ? lendra::admin::set_password(conn->get(), current,
                                                              "tour" + std::to_string(round) + (side ? "b" : "a"))
                                : lendra::Result<void>(lendra::fail(conn.error()));
            outcome[side] = result_text(changed);
        };
        std::thread first(racer, 0), second(racer, 1);
        first.join();
        second.join();
        // Exactly one side succeeds; the other must get wrong_current, which means it checked
        // against the winner's new verifier and not the old one.
        ASSERT_TRUE((outcome[0].empty() && outcome[1] == wrong_current) ||
                    (outcome[1].empty() && outcome[0] == wrong_current))
            << round << ": '" << outcome[0] << "' / '" << outcome[1] << "'";
        // Move both names to one known password for the next round.
        std::string winner = "tour" + std::to_string(round) + (outcome[0].empty() ? "a" : "b");
        // The winner's tourNa or tourNb is now the current password; setting tourN gives the next
        // round a current password that both racers know.
        ASSERT_TRUE(lendra::admin::set_password(db.get(), winner, "tour" + std::to_string(round)).ok());
    }
}
