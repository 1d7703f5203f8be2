/*
 * Tests the item operations of lendra::items against a fresh database file per test. The areas
 * covered are validation order and messages, trimming and text normalisation on add, list order,
 * full and serial-only updates, delete and archive rules tied to loans, and working inside a
 * caller's transaction. The Items fixture opens the file once through lendra::open and once
 * through a raw connection. The raw connection seeds loans, edits columns the API does not expose,
 * and reads rows back as pipe-joined strings for exact comparison. Helpers build texts of exact
 * character counts, photo data URLs of exact byte sizes, and data URLs from generated fixture
 * images using a local base64 encoder.
 */
#include "items/items.h"

#include "store/database.h"

#include "raw_db.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <limits>

using lendra::items::Item;
using lendra::items::NewItem;
using lendra::testing::RawDb;
using lendra::testing::TempDir;
using namespace std::string_literals;

namespace {

// The only photo prefix accepted; it is 23 bytes, which photo_of_size subtracts so the whole data
// URL has the requested length.
const std::string jpeg_prefix = "data:image/jpeg;base64,";
// Expected error messages, compared verbatim with what validate_item, add, update and
// update_serial return.
const std::string bad_name = "Indique un nom (160 caractères maximum).";
const std::string bad_category = "Catégorie inconnue.";
const std::string bad_owner = "Propriétaire inconnu.";
const std::string bad_owner_name = "Indique le nom du propriétaire.";
const std::string bad_value = "Valeur invalide.";
const std::string bad_photo = "Photo invalide ou trop volumineuse.";
const std::string bad_serial_photo = "Photo du numéro de série invalide.";
const std::string bad_accessories = "Accessoires : 30 lignes au plus, de 120 caractères chacune au plus.";

// `count` accessory lines of `chars` letters each, joined by `separator`.
std::string accessory_list(int count, int chars, const std::string& separator = "\n")
{
    std::string out;
    for (int n = 0; n < count; ++n)
        out += (n ? separator : "") + std::string(chars, 'a');
    return out;
}
const std::string not_found = "Matériel introuvable.";
const std::string cannot_delete = "Suppression impossible : matériel introuvable ou historique de prêt existant. "
                                  "Utilise Archiver pour conserver cet historique.";
const std::string cannot_archive = "Archivage impossible : matériel introuvable ou prêt/réservation non clôturé. "
                                   "Enregistre le retour ou annule la réservation d\u2019abord.";

std::string repeat(const std::string& piece, std::size_t times)
{
    // Repeating a two-byte character such as é gives a text whose byte count is twice its
    // character count, which the limit cases use to check that limits count characters.
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

std::string photo_of_size(std::size_t bytes)
{
    // bytes must be at least the prefix length; photo_of_size(3'000'000) gives the prefix followed
    // by 2 999 977 letters A, 3 000 000 bytes in all.
    return jpeg_prefix + std::string(bytes - jpeg_prefix.size(), 'A');
}

std::string base64(const std::string& bytes)
{
    // Standard base64 alphabet with '=' padding, needed because the fixtures are binary files.
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Three input bytes are packed into 24 bits, with missing trailing bytes left as zero,
        // then split into four six-bit indices.
        unsigned group = unsigned(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            group |= unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size())
            group |= unsigned(static_cast<unsigned char>(bytes[i + 2]));
        out += digits[(group >> 18) & 63];
        out += digits[(group >> 12) & 63];
        // A group with only one byte ends in two '=' and a group with two bytes ends in one, so a
        // 4-byte input yields 8 characters.
        out += i + 1 < bytes.size() ? digits[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? digits[group & 63] : '=';
    }
    return out;
}

// One of the generated test photos (an ordinary one and several that declare far more than
// their size) as a data URL.
std::string photo_fixture(const char* name)
{
    // LENDRA_PHOTO_FIXTURES names the fixture directory; a file that fails to open leaves bytes
    // empty, which is flagged, and only the bare prefix is returned.
    std::ifstream in(std::string(LENDRA_PHOTO_FIXTURES) + "/" + name, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_FALSE(bytes.empty()) << name;
    return jpeg_prefix + base64(bytes);
}

NewItem camera()
{
    // A baseline that passes every rule: a school owner with an empty owner name and a short JPEG
    // payload. Each case changes only what it tests.
    NewItem item;
    item.name = "Sony FX30";
    item.category = "camera";
    item.owner = "school";
    item.owner_name = "";
    item.value_cents = 250000;
    item.location = "Local 12";
    item.serial = "SN-1";
    item.notes = "Rayure sur l'écran";
    item.photo = jpeg_prefix + "/9j/4AAQ";
    item.serial_photo = "";
    return item;
}

class Items : public ::testing::Test
{
  protected:
    lendra::Connection open_db()
    {
        // A failed open is recorded as a test failure before the value is taken.
        auto opened = lendra::open(path);
        EXPECT_TRUE(opened.ok()) << opened.error();
        return std::move(opened).value();
    }

    std::string add_ok(const NewItem& item)
    {
        // An empty id is returned on failure, so later checks fail on comparison rather than
        // stopping the test here.
        auto id = lendra::items::add(db.get(), item);
        EXPECT_TRUE(id.ok()) << id.error();
        return id.ok() ? *id : std::string();
    }

    std::vector<Item> list_ok()
    {
        auto items = lendra::items::list(db.get());
        EXPECT_TRUE(items.ok()) << items.error();
        return items.ok() ? std::move(items).value() : std::vector<Item>();
    }

    void add_loan(const std::string& item_id, const std::string& start, const std::string& end,
                  const std::string& returned, int cancelled)
    {
        // The static counter keeps loan ids distinct across every call in the test binary.
        static int count = 0;
        // start, end and returned are spliced in as SQL expressions, so callers pass quoted
        // literals, date() calls or NULL.
        raw.exec("INSERT INTO loans(id,item_id,borrower,start_date,end_date,returned_date,cancelled) VALUES ('loan-" +
                 std::to_string(++count) + "','" + item_id + "','Zoé Lemaire'," + start + "," + end + "," + returned +
                 "," + std::to_string(cancelled) + ")");
    }

    std::string row(const std::string& id)
    {
        // Columns come back joined by '|'; per the expectations, a missing value reads NULL and an
        // empty text reads as nothing between bars.
        return raw.one("SELECT name,category,owner,owner_name,value_cents,location,serial,notes,photo,serial_photo,"
                       "archived FROM items WHERE id='" +
                       id + "'");
    }

    // Declaration order matters: path uses dir, db opens path, and raw opens the same file, so
    // reordering these members would initialise from values not yet built.
    TempDir dir;
    std::string path = dir.file("lendra.sqlite3");
    lendra::Connection db = open_db();
    RawDb raw{path};
};

} // namespace

TEST_F(Items, ChecksEachRuleAndReportsTheFirstBroken)
{
    struct Case
    {
        const char* label;
        std::function<void(NewItem&)> change;
        std::string message; // empty when accepted
    };
    // Boundary pairs just inside and just past each limit, then pairs that break two rules, where
    // only the first rule in checking order may be reported.
    const Case cases[] = {
        {"160 letters é", [](NewItem& i) { i.name = repeat("é", 160); }, ""},
        {"161 letters é", [](NewItem& i) { i.name = repeat("é", 161); }, bad_name},
        {"160 letters and a space, counted once trimmed", [](NewItem& i) { i.name = repeat("a", 160) + " "; }, ""},
        {"161 letters among invisible marks", [](NewItem& i) { i.name = repeat("a\xE2\x80\x8B", 161); }, bad_name},
        {"spaces only", [](NewItem& i) { i.name = "   "; }, bad_name},
        {"empty name", [](NewItem& i) { i.name = ""; }, bad_name},
        {"no-break and ideographic spaces only", [](NewItem& i) { i.name = "\u00a0\u3000\t"; }, bad_name},
        {"category in capitals", [](NewItem& i) { i.category = "Camera"; }, bad_category},
        {"unknown category", [](NewItem& i) { i.category = "tripod"; }, bad_category},
        {"each known category", [](NewItem& i) { i.category = "computer"; }, ""},
        {"unknown owner", [](NewItem& i) { i.owner = "teacher"; }, bad_owner},
        {"school without owner name", [](NewItem& i) { i.owner_name = ""; }, ""},
        {"school with blank owner name", [](NewItem& i) { i.owner_name = "  "; }, ""},
        {"personal with spaces",
         [](NewItem& i) {
             // Personal and association owners need a non-blank owner name; for the school owner
             // an empty or blank one is accepted.
             i.owner = "personal";
             i.owner_name = "   ";
         },
         bad_owner_name},
        {"association without name",
         [](NewItem& i) {
             i.owner = "association";
             i.owner_name = "";
         },
         bad_owner_name},
        {"other with a name",
         [](NewItem& i) {
             i.owner = "other";
             i.owner_name = "Mme Dupont";
         },
         ""},
        {"value -1", [](NewItem& i) { i.value_cents = -1; }, bad_value},
        {"value 0", [](NewItem& i) { i.value_cents = 0; }, ""},
        {"value 10 000 000 000", [](NewItem& i) { i.value_cents = 10'000'000'000; }, ""},
        {"value 10 000 000 001", [](NewItem& i) { i.value_cents = 10'000'000'001; }, bad_value},
        {"lowest value", [](NewItem& i) { i.value_cents = std::numeric_limits<std::int64_t>::min(); }, bad_value},
        {"highest value", [](NewItem& i) { i.value_cents = std::numeric_limits<std::int64_t>::max(); }, bad_value},
        {"no value", [](NewItem& i) { i.value_cents.reset(); }, ""},
        {"no photo", [](NewItem& i) { i.photo = ""; }, ""},
        {"bare 23-byte prefix", [](NewItem& i) { i.photo = jpeg_prefix; }, ""},
        {"prefix cut short", [](NewItem& i) { i.photo = "data:image/jpeg;base64"; }, bad_photo},
        {"PNG data URL", [](NewItem& i) { i.photo = "data:image/png;base64,iVBORw0KGgo"; }, bad_photo},
        {"JPEG prefix in capitals", [](NewItem& i) { i.photo = "DATA:IMAGE/JPEG;BASE64,/9j/4AAQ"; }, bad_photo},
        {"space before the prefix", [](NewItem& i) { i.photo = " " + jpeg_prefix; }, bad_photo},
        {"payload not base64, not examined", [](NewItem& i) { i.photo = jpeg_prefix + "!!! pas du base64"; }, ""},
        {"photo of 3 000 000 bytes", [](NewItem& i) { i.photo = photo_of_size(3'000'000); }, ""},
        {"photo of 3 000 001 bytes", [](NewItem& i) { i.photo = photo_of_size(3'000'001); }, bad_photo},
        {"ordinary JPEG photo", [](NewItem& i) { i.photo = photo_fixture("normal.jpg"); }, ""},
        {"progressive 12 000 px photo", [](NewItem& i) { i.photo = photo_fixture("progressive_12k.jpg"); }, bad_photo},
        {"progressive header alone", [](NewItem& i) { i.photo = photo_fixture("truncated_header.jpg"); }, bad_photo},
        {"photo declaring 65 000 px", [](NewItem& i) { i.photo = photo_fixture("huge_dimensions.jpg"); }, bad_photo},
        {"PNG bytes behind the JPEG prefix", [](NewItem& i) { i.photo = jpeg_prefix + "iVBORw0KGgoAAAANSUhEUg=="; },
         bad_photo},
        {"label photo", [](NewItem& i) { i.serial_photo = jpeg_prefix + "/9j/"; }, ""},
        {"label photo declaring 65 000 px", [](NewItem& i) { i.serial_photo = photo_fixture("huge_dimensions.jpg"); },
         bad_serial_photo},
        {"label photo PNG", [](NewItem& i) { i.serial_photo = "data:image/png;base64,iVBO"; }, bad_serial_photo},
        {"label photo of 3 000 000 bytes", [](NewItem& i) { i.serial_photo = photo_of_size(3'000'000); }, ""},
        {"label photo of 3 000 001 bytes", [](NewItem& i) { i.serial_photo = photo_of_size(3'000'001); },
         bad_serial_photo},
        {"30 accessories of 120 letters", [](NewItem& i) { i.accessories = accessory_list(30, 120); }, ""},
        {"31 accessories", [](NewItem& i) { i.accessories = accessory_list(31, 5); }, bad_accessories},
        {"an accessory of 121 letters", [](NewItem& i) { i.accessories = accessory_list(2, 121); }, bad_accessories},
        {"30 accessories among empty lines and spaces",
         [](NewItem& i) { i.accessories = "\n  \n" + accessory_list(30, 3, "\n \n") + "\n\n"; }, ""},
        {"120 letters é and spaces around", [](NewItem& i) { i.accessories = "  " + repeat("é", 120) + "\t"; }, ""},
        {"name before category",
         [](NewItem& i) {
             // Name is checked before category.
             i.name = "";
             i.category = "tripod";
         },
         bad_name},
        {"category before photo",
         [](NewItem& i) {
             // Category is checked before photo.
             i.category = "tripod";
             i.photo = "data:image/png;base64,";
         },
         bad_category},
        {"owner before owner name and value",
         [](NewItem& i) {
             // Owner is checked before owner name and value.
             i.owner = "";
             i.owner_name = "";
             i.value_cents = -5;
         },
         bad_owner},
        {"owner name before value",
         [](NewItem& i) {
             // Owner name is checked before value.
             i.owner = "personal";
             i.value_cents = -5;
         },
         bad_owner_name},
        {"value before photo",
         [](NewItem& i) {
             // Value is checked before photo.
             i.value_cents = -5;
             i.photo = "x";
         },
         bad_value},
        {"photo before label photo",
         [](NewItem& i) {
             // The main photo is checked before the label photo.
             i.photo = "x";
             i.serial_photo = "x";
         },
         bad_photo},
        {"location, serial and owner name of 160 letters, notes of 5 000",
         [](NewItem& i) {
             // These limits are 160 characters for owner name, location and serial and 5 000 for
             // notes, counted in characters, since each é here takes two bytes.
             i.owner = "other";
             i.owner_name = repeat("é", 160);
             i.location = repeat("é", 160);
             i.serial = repeat("é", 160);
             i.notes = repeat("é", 5000);
         },
         ""},
        {"owner name of 161 letters",
         [](NewItem& i) {
             i.owner = "other";
             i.owner_name = repeat("é", 161);
         },
         "Nom du propriétaire trop long (160 caractères maximum)."},
        {"location of 161 letters", [](NewItem& i) { i.location = repeat("é", 161); },
         "Emplacement trop long (160 caractères maximum)."},
        {"serial of 161 letters", [](NewItem& i) { i.serial = repeat("é", 161); },
         "Numéro de série trop long (160 caractères maximum)."},
        {"notes of 5 001 letters", [](NewItem& i) { i.notes = repeat("é", 5001); },
         "Notes trop longues (5 000 caractères maximum)."},
    };
    // Each case goes through both validate_item and add, and both must give the same message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        NewItem item = camera();
        c.change(item);
        auto checked = lendra::items::validate_item(item);
        EXPECT_EQ(checked.ok() ? "" : checked.error(), c.message);

        // The count is taken before add so that a refused item that was still written is caught.
        std::string before = raw.one("SELECT count(*) FROM items");
        auto added = lendra::items::add(db.get(), item);
        EXPECT_EQ(added.ok() ? "" : added.error(), c.message);
        if (!c.message.empty()) {
            EXPECT_EQ(raw.one("SELECT count(*) FROM items"), before) << "a refused item was written";
        }
    }
}

TEST_F(Items, AddStoresEveryTextTrimmed)
{
    NewItem item = camera();
    // Leading and trailing no-break, ideographic and tab spaces are all expected to be trimmed,
    // and notes of only a newline are expected to be stored empty.
    item.name = " \u00a0Projecteur Epson\t";
    item.category = "display";
    item.owner = "personal";
    item.owner_name = "  Mme Dupont \u3000";
    item.value_cents.reset();
    item.location = "  Local 12 ";
    item.serial = " PX 9 ";
    item.notes = "\n";
    item.serial_photo = jpeg_prefix + "label";
    auto id = add_ok(item);

    // The id is a 36-character lowercase UUID; the LIKE pattern also requires a 4 at the position
    // of the version digit.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(raw.one("SELECT lower(id)=id AND id LIKE '________-____-4___-____-____________' FROM items"), "1");
    EXPECT_EQ(raw.one("SELECT id FROM items"), id);
    EXPECT_EQ(row(id), "Projecteur Epson|display|personal|Mme Dupont|NULL|Local 12|PX 9||" + item.photo + "|" +
                           jpeg_prefix + "label|0");
    // created_at is set by the database, within the last minute.
    EXPECT_EQ(raw.one("SELECT created_at >= datetime('now','-1 minute') AND created_at <= datetime('now') FROM items"),
              "1");
}

TEST_F(Items, AddGivesEachItemItsOwnId)
{
    auto first = add_ok(camera());
    auto second = add_ok(camera());
    EXPECT_NE(first, second);
    // list puts the later of the two first, even though both may carry the same second.
    EXPECT_EQ(list_ok().front().id, second);
}

TEST_F(Items, KeepsAnyTextExactlyThroughAddAndList)
{
    // Texts with quotes, SQL comments, parameter markers, emoji with joiners and backslashes must
    // all come back unchanged.
    const std::string texts[] = {
        "Robert'); DROP TABLE items;--", "' OR 1=1 --", "?1 ?2 :name @x $y", "Caméra 🎥 Lumière 💡 👩‍🔧",
        "\"guillemets\" et \\barres\\",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        NewItem item = camera();
        item.name = text;
        item.owner = "other";
        item.owner_name = text;
        item.location = text;
        item.serial = text;
        item.notes = text;
        auto id = add_ok(item);
        auto items = list_ok();
        ASSERT_FALSE(items.empty());
        const Item& got = items.front();
        EXPECT_EQ(got.id, id);
        EXPECT_EQ(got.name, text);
        EXPECT_EQ(got.owner_name, text);
        EXPECT_EQ(got.location, text);
        EXPECT_EQ(got.serial, text);
        EXPECT_EQ(got.notes, text);
    }
}

TEST_F(Items, ListsEveryFieldOfEveryItem)
{
    NewItem item = camera();
    item.serial_photo = jpeg_prefix + "label";
    auto active = add_ok(item);
    NewItem other = camera();
    other.name = "Rode NT-USB";
    other.category = "sound";
    other.owner = "association";
    other.owner_name = "ASBL Son";
    other.value_cents.reset();
    other.photo = "";
    auto archived = add_ok(other);
    // Archived through the raw connection, since this test only checks what list returns.
    raw.exec("UPDATE items SET archived=1 WHERE id='" + archived + "'");

    auto items = list_ok();
    ASSERT_EQ(items.size(), 2u);
    const Item& a = items[0];
    // The archived item is listed first because it was added last: archived state does not change
    // the order.
    EXPECT_EQ(a.id, archived);
    EXPECT_TRUE(a.archived);
    EXPECT_EQ(a.name, "Rode NT-USB");
    EXPECT_EQ(a.category, "sound");
    EXPECT_EQ(a.owner, "association");
    EXPECT_EQ(a.owner_name, "ASBL Son");
    EXPECT_FALSE(a.value_cents.has_value());
    EXPECT_EQ(a.photo, "");
    EXPECT_EQ(a.serial_photo, "");
    const Item& b = items[1];
    EXPECT_EQ(b.id, active);
    EXPECT_FALSE(b.archived);
    EXPECT_EQ(b.name, "Sony FX30");
    EXPECT_EQ(b.category, "camera");
    EXPECT_EQ(b.owner, "school");
    EXPECT_EQ(b.owner_name, "");
    EXPECT_EQ(b.value_cents, 250000);
    EXPECT_EQ(b.location, "Local 12");
    EXPECT_EQ(b.serial, "SN-1");
    EXPECT_EQ(b.notes, "Rayure sur l'écran");
    EXPECT_EQ(b.photo, jpeg_prefix + "/9j/4AAQ");
    EXPECT_EQ(b.serial_photo, jpeg_prefix + "label");
}

TEST_F(Items, ListsNewestFirstAndTheLaterOfOneSecondFirst)
{
    std::vector<std::string> ids;
    for (const char* name : {"A", "B", "C", "D"}) {
        NewItem item = camera();
        item.name = name;
        ids.push_back(add_ok(item));
    }
    // Added in the order A B C D, but A and B carry a later time than C and D.
    raw.exec("UPDATE items SET created_at='2026-03-01 10:00:00' WHERE name IN ('A','B')");
    raw.exec("UPDATE items SET created_at='2026-02-01 08:00:00' WHERE name IN ('C','D')");
    std::vector<std::string> names;
    for (const auto& item : list_ok())
        names.push_back(item.name);
    // Within one timestamp, the later insertion comes first, so B precedes A and D precedes C, and
    // the March pair precedes the February pair.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "A", "D", "C"}));
}

TEST_F(Items, ListPassesTheEnginesErrorOn)
{
    // Both tables are dropped so that list fails; the engine's own message must reach the caller
    // unchanged.
    raw.exec("DROP TABLE loans; DROP TABLE items");
    auto items = lendra::items::list(db.get());
    ASSERT_FALSE(items.ok());
    EXPECT_EQ(items.error(), "no such table: items");
}

TEST_F(Items, UpdateReplacesEveryFieldAndKeepsIdArchivedAndCreationTime)
{
    NewItem item = camera();
    item.serial_photo = jpeg_prefix + "label";
    auto id = add_ok(item);
    // Archived state and creation time are set directly so the test can prove update keeps both.
    raw.exec("UPDATE items SET archived=1, created_at='2025-09-01 08:00:00'");

    NewItem changed;
    changed.name = "  Éclairage LED ";
    changed.category = "light";
    changed.owner = "personal";
    changed.owner_name = " M. Blanc ";
    changed.value_cents.reset();
    changed.location = " Armoire ";
    changed.serial = " L-2 ";
    changed.notes = "neuf";
    changed.photo = "";
    // No label photo given: the stored one goes.
    ASSERT_TRUE(lendra::items::update(db.get(), id, changed).ok());
    // Every text is trimmed, value is NULL, both photos are empty, and archived stays 1.
    EXPECT_EQ(row(id), "Éclairage LED|light|personal|M. Blanc|NULL|Armoire|L-2|neuf|||1");
    EXPECT_EQ(raw.one("SELECT id||'|'||created_at FROM items"), id + "|2025-09-01 08:00:00");
}

TEST_F(Items, UpdateRefusesAnUnknownIdOrABrokenRuleAndChangesNothing)
{
    auto id = add_ok(camera());
    std::string before = row(id);
    NewItem bad = camera();
    bad.category = "tripod";
    struct Case
    {
        std::string id;
        NewItem item;
        std::string message;
    };
    // An unknown id, the real id cut by one character, and a broken rule on both a known and an
    // unknown id; the last case shows the rules are checked before the id is looked up.
    const Case cases[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", camera(), not_found},
        {id.substr(0, 35), camera(), not_found},
        {id, bad, bad_category},
        {"0f8fad5b-d9cb-469f-a165-70867728950e", bad, bad_category},
    };
    for (const auto& c : cases) {
        auto done = lendra::items::update(db.get(), c.id, c.item);
        ASSERT_FALSE(done.ok()) << c.id;
        EXPECT_EQ(done.error(), c.message) << c.id;
        // The stored row must stay as it was after every refusal.
        EXPECT_EQ(row(id), before);
    }
}

TEST_F(Items, DeleteRemovesAnItemThatWasNeverLent)
{
    auto kept = add_ok(camera());
    auto gone = add_ok(camera());
    ASSERT_TRUE(lendra::items::delete_item(db.get(), gone).ok());
    // Only the deleted item is gone; the other remains.
    EXPECT_EQ(raw.rows("SELECT id FROM items"), std::vector<std::string>{kept});
}

TEST_F(Items, DeleteIsRefusedWhileAnyLoanRefersToTheItem)
{
    struct Case
    {
        const char* label;
        const char* start;
        const char* end;
        const char* returned;
        int cancelled;
    };
    // Any loan blocks deletion, even a cancelled or returned one, and an unknown id gets the same
    // message.
    const Case cases[] = {
        {"cancelled", "'2026-01-05'", "'2026-01-09'", "NULL", 1},
        {"returned", "'2026-01-05'", "'2026-01-09'", "'2026-01-08'", 0},
        {"current", "date('now','-1 day')", "date('now','+1 day')", "NULL", 0},
        {"future", "date('now','+1 month')", "date('now','+1 month','+2 days')", "NULL", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto id = add_ok(camera());
        add_loan(id, c.start, c.end, c.returned, c.cancelled);
        auto done = lendra::items::delete_item(db.get(), id);
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error(), cannot_delete);
        EXPECT_EQ(raw.one("SELECT count(*) FROM items WHERE id='" + id + "'"), "1");
    }
    auto unknown = lendra::items::delete_item(db.get(), "0f8fad5b-d9cb-469f-a165-70867728950e");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), cannot_delete);
}

TEST_F(Items, ArchivingIsRefusedOnlyWhileALoanIsOpen)
{
    struct Case
    {
        const char* label;
        const char* start;
        const char* end;
        const char* returned;
        int cancelled;
        bool allowed;
    };
    // Only a loan neither returned nor cancelled blocks archiving, whether it lies in the future,
    // is under way or is overdue.
    const Case cases[] = {
        {"cancelled only", "date('now','+1 month')", "date('now','+1 month','+2 days')", "NULL", 1, true},
        {"returned", "'2026-01-05'", "'2026-01-09'", "'2026-01-08'", 0, true},
        {"starting next month", "date('now','+1 month')", "date('now','+1 month','+2 days')", "NULL", 0, false},
        {"under way", "date('now','-1 day')", "date('now','+1 day')", "NULL", 0, false},
        {"overdue", "'2025-01-05'", "'2025-01-09'", "NULL", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto id = add_ok(camera());
        add_loan(id, c.start, c.end, c.returned, c.cancelled);
        auto archived = lendra::items::archive_item(db.get(), id, true);
        EXPECT_EQ(archived.ok() ? "" : archived.error(), c.allowed ? "" : cannot_archive);
        EXPECT_EQ(raw.one("SELECT archived FROM items WHERE id='" + id + "'"), c.allowed ? "1" : "0");

        // Reactivating is always allowed, open loan or not.
        raw.exec("UPDATE items SET archived=1 WHERE id='" + id + "'");
        auto reactivated = lendra::items::archive_item(db.get(), id, false);
        EXPECT_TRUE(reactivated.ok()) << reactivated.error();
        EXPECT_EQ(raw.one("SELECT archived FROM items WHERE id='" + id + "'"), "0");
    }
}

TEST_F(Items, ArchivingTwiceOrReactivatingAnActiveItemSucceeds)
{
    auto id = add_ok(camera());
    // Repeating the same flag succeeds each time, and list shows the flag last set on the single
    // item.
    for (bool flag : {false, true, true, false, false}) {
        auto done = lendra::items::archive_item(db.get(), id, flag);
        EXPECT_TRUE(done.ok()) << done.error();
        EXPECT_EQ(list_ok().front().archived, flag);
    }
}

TEST_F(Items, ArchivingAnUnknownIdIsRefused)
{
    add_ok(camera());
    for (bool flag : {true, false}) {
        // An unknown id is refused in both directions with the archive message.
        auto done = lendra::items::archive_item(db.get(), "0f8fad5b-d9cb-469f-a165-70867728950e", flag);
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error(), cannot_archive);
    }
}

TEST_F(Items, UpdateSerialChangesOnlyTheSerialAndTheLabelPhoto)
{
    const std::string label = jpeg_prefix + "premiere";
    const std::string other_label = jpeg_prefix + "seconde";
    struct Case
    {
        const char* label;
        std::string serial;
        std::optional<std::string> photo;
        std::string message;
        std::string stored_serial;
        std::string stored_photo;
    };
    // A photo of nullopt keeps the stored label photo, an empty one clears it, and any other value
    // replaces it after checking. The serial is trimmed and a blank one clears it, and every
    // refused case leaves SN-0 and the original label.
    const Case cases[] = {
        {"trimmed, photo kept", "  SN 42 \u00a0", std::nullopt, "", "SN 42", label},
        {"photo replaced", "SN-1", other_label, "", "SN-1", other_label},
        {"empty photo clears", "SN-1", "", "", "SN-1", ""},
        {"blank serial clears it", " \t ", std::nullopt, "", "", label},
        {"160 characters once trimmed", "  " + repeat("é", 160) + "  ", std::nullopt, "", repeat("é", 160), label},
        {"161 characters", repeat("é", 161), std::nullopt, "Numéro de série trop long (160 caractères maximum).",
         "SN-0", label},
        {"PNG label photo", "SN-1", "data:image/png;base64,iVBO", bad_serial_photo, "SN-0", label},
        {"label photo too large", "SN-1", photo_of_size(3'000'001), bad_serial_photo, "SN-0", label},
        {"label photo declaring a progressive 12 000 px image", "SN-1", photo_fixture("truncated_header.jpg"),
         bad_serial_photo, "SN-0", label},
        {"serial checked before photo", repeat("a", 161), "x", "Numéro de série trop long (160 caractères maximum).",
         "SN-0", label},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        NewItem item = camera();
        item.serial = "SN-0";
        item.serial_photo = label;
        auto id = add_ok(item);
        auto done = lendra::items::update_serial(db.get(), id, c.serial, c.photo);
        EXPECT_EQ(done.ok() ? "" : done.error(), c.message);
        // Every column other than serial and label photo must be untouched.
        EXPECT_EQ(row(id), "Sony FX30|camera|school||250000|Local 12|" + c.stored_serial + "|Rayure sur l'écran|" +
                               item.photo + "|" + c.stored_photo + "|0");
    }
}

TEST_F(Items, UpdateSerialOfAnUnknownItemIsRefused)
{
    // An unknown id gets not_found even when no photo is given.
    auto done = lendra::items::update_serial(db.get(), "0f8fad5b-d9cb-469f-a165-70867728950e", "SN", std::nullopt);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), not_found);
}

TEST_F(Items, ListWorksInsideTheCallersTransactionAndLeavesItOpen)
{
    auto first = add_ok(camera());
    // An immediate transaction is held open while add and list run on the same connection.
    auto transaction = lendra::Transaction::begin_immediate(db.get());
    ASSERT_TRUE(transaction.ok()) << transaction.error();
    auto second = add_ok(camera());
    auto items = list_ok();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, second);
    EXPECT_EQ(items[1].id, first);
    // An autocommit value of 0 means the transaction begun above is still open after list.
    EXPECT_EQ(sqlite3_get_autocommit(db.get()), 0) << "the caller's transaction was ended";
    ASSERT_TRUE(transaction->commit().ok());
    // After commit, the raw connection sees both rows.
    EXPECT_EQ(raw.one("SELECT count(*) FROM items"), "2");
}

// Text from a spreadsheet cell or a copy carries marks nobody sees; the item keeps the text as
// the reader sees it, so that what a page sends back later (trimmed, composed) matches it.
TEST_F(Items, KeepsEveryTextInOneFormWithoutInvisibleCharacters)
{
    NewItem item = camera();
    item.name = "\xEF\xBB\xBF  Came\xCC\x81ra\xE2\x80\x8B "; // byte-order mark, e + combining accent, zero-width space
    item.serial = "SN\t42\xEF\xBB\xBF";
    // The s suffix keeps the embedded NUL in the string; a plain literal would end before it.
    item.notes = "Ligne 1\r\nLigne 2\rLigne 3\x07\0"s;
    item.accessories = "Chargeur\xEF\xBB\xBF\n\xC2\xA0Sac\xC2\xAD\n";
    auto id = add_ok(item);
    auto kept = lendra::items::find_item(db.get(), id);
    ASSERT_TRUE(kept.ok());
    // The byte-order mark and zero-width space are expected to vanish and the accent composed with
    // its letter.
    EXPECT_EQ(kept->name, "Caméra");
    // A tab inside the serial is expected to become a single space, and a trailing mark to vanish.
    EXPECT_EQ(kept->serial, "SN 42");
    // CRLF and lone CR are expected to become LF, while the trailing control characters and NUL
    // are dropped.
    EXPECT_EQ(kept->notes, "Ligne 1\nLigne 2\nLigne 3");
    // Marks around and inside each accessory line are expected to vanish, along with the trailing
    // newline.
    EXPECT_EQ(kept->accessories, "Chargeur\nSac");
}
