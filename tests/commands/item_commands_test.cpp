/*
 * Exercises the item commands through a CommandTable built by make_command_table over a
 * TestPlatform in a temporary folder, checking replies as JSON text. It covers listing order and
 * key order, text cleaning, exact rejection messages, password-guarded deletion, serial updates,
 * summaries that measure photos, and the photo address served by item_photo_reply. Fixture records
 * a failed expectation whenever a reply's success differs from what the test wants. RawDb opens
 * the same SQLite file directly to seed loans, age items or plant photos beneath the commands.
 */
#include "item_commands.h"
#include "commands.h"

#include "command_fixture.h"
#include "raw_db.h"
#include "run.h"
#include "temp_dir.h"
#include "test_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

using namespace lendra::commands;
using Json = nlohmann::json;
using lendra::testing::RawDb;
using lendra::testing::TempDir;
using lendra::testing::TestPlatform;

namespace {

// The name's surrounding spaces are expected to be trimmed to "Sony FX30" once listed.
const std::string camera = R"({"name":"  Sony FX30 ","category":"camera","owner":"school","owner_name":"",)"
                           R"("value_cents":189900,"location":"Local 12","serial":"SN-1","notes":"","photo":""})";

// Members are initialised in declaration order, so dir must come before platform and platform
// before table. db_file is the path RawDb opens to reach the same database the commands use.
struct Fixture
{
    TempDir dir;
    TestPlatform platform{dir.path() / "data"};
    CommandTable table = make_command_table(platform);
    std::string db_file = (dir.path() / "data" / "lendra.sqlite3").string();

    // On failure, records a nonfatal expectation and returns an empty string so the test goes on
    // to its next check.
    std::string ok(const std::string& name, const std::string& args)
    {
        auto reply = table.run(name, args);
        EXPECT_TRUE(reply.ok()) << name << ": " << reply.error();
        return reply.ok() ? reply.value() : std::string();
    }
    // The mirror of ok: a command that unexpectedly succeeds is reported with its answer, and an
    // empty string comes back.
    std::string error(const std::string& name, const std::string& args)
    {
        auto reply = table.run(name, args);
        EXPECT_FALSE(reply.ok()) << name << " answered " << reply.value();
        return reply.ok() ? std::string() : reply.error();
    }
    std::string add(const std::string& item = camera)
    {
        // add_item answers the new id as a JSON string; parsing and get<std::string> strip its
        // quotes.
        return Json::parse(ok("add_item", R"({"item":)" + item + "}")).get<std::string>();
    }
    Json items() { return Json::parse(ok("list_items", "{}")); }
};

} // namespace

TEST(ItemCommands, ListItemsOnAFreshInstallationAnswersAnEmptyArrayAndLeavesTheDatabase)
{
    Fixture f;
    // No text, an empty object and an unknown key are all accepted, since list_items reads no
    // arguments.
    for (const char* args : {"", "{}", R"({"unused":true})"})
        EXPECT_EQ(f.ok("list_items", args), "[]");
    RawDb raw(f.db_file);
    // Listing on a fresh folder is expected to create exactly these four tables, joined in name
    // order.
    EXPECT_EQ(
        raw.one("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type='table' ORDER BY name)"),
        "items,loans,preferences,students");
}

TEST(ItemCommands, AddedItemsComeBackNewestFirstWithTheirKeysInOrder)
{
    Fixture f;
    std::string first = f.add();
    // The notes hold SQL text that must be stored as data. The photo is a bare data-URL prefix,
    // and serial_photo is given explicitly.
    std::string second = f.add(R"({"name":"Rode","category":"sound","owner":"association","owner_name":"ASBL Son",)"
                               R"("value_cents":null,"location":"","serial":"","notes":"'); DROP TABLE items; --",)"
                               R"("photo":"data:image/jpeg;base64,","serial_photo":"data:image/jpeg;base64,/9j/"})");
    auto text = f.ok("list_items", "{}");
    auto items = Json::parse(text);
    ASSERT_EQ(items.size(), 2u);
    // Newest first, so the second item added is at index 0.
    EXPECT_EQ(items[0]["id"], second);
    EXPECT_EQ(items[0]["value_cents"], nullptr);
    EXPECT_EQ(items[0]["notes"], "'); DROP TABLE items; --");
    EXPECT_EQ(items[0]["serial_photo"], "data:image/jpeg;base64,/9j/");
    EXPECT_EQ(items[1]["id"], first);
    EXPECT_EQ(items[1]["name"], "Sony FX30");
    EXPECT_EQ(items[1]["value_cents"], 189900);
    // Everything before the first ",\"id\"" shows the raw text starts with archived, then
    // serial_photo. The ordered_json parse below checks the whole key order, which a plain Json
    // object would not keep.
    std::string head = text.substr(0, text.find(",\"id\""));
    EXPECT_EQ(head, "[{\"archived\":false,\"serial_photo\":\"data:image/jpeg;base64,/9j/\"");
    auto ordered = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto& [key, value] : ordered[0].items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"archived", "serial_photo", "id", "name", "category", "owner",
                                              "owner_name", "value_cents", "location", "serial", "notes", "photo",
                                              "accessories", "out_of_service", "usual_kit"}));
}

// Quotes, backslashes and emoji come back as sent; controls are left out and a tab in a one-line
// field becomes a space, as every text the program keeps.
TEST(ItemCommands, TextsWithQuotesAndEmojiSurviveTheRoundTripControlsAreLeftOut)
{
    Fixture f;
    Json item = Json::parse(camera);
    item["name"] = std::string("Caméra \"A\" \\ 🎥\ttab", 20) + std::string(1, '\0') + "fin";
    // The line break is a kept character in notes; the carriage return and the \x01 control are
    // expected to vanish.
    item["notes"] = "ligne 1\nligne 2\r\x01";
    f.ok("add_item", Json{{"item", item}}.dump());
    auto listed = f.items()[0];
    EXPECT_EQ(listed["name"], "Caméra \"A\" \\ 🎥 tfin");
    EXPECT_EQ(listed["notes"], "ligne 1\nligne 2");
}

TEST(ItemCommands, RuleFailuresAnswerTheirMessageAndWriteNothing)
{
    Fixture f;
    Json bad = Json::parse(camera);
    bad["category"] = "drone";
    EXPECT_EQ(f.error("add_item", Json{{"item", bad}}.dump()), "Catégorie inconnue.");
    EXPECT_EQ(f.items().size(), 0u);
    std::string id = f.add();
    EXPECT_EQ(f.error("update_item", Json{{"id", id}, {"item", bad}}.dump()), "Catégorie inconnue.");
    // A well-formed id that no add produced is refused as not found.
    EXPECT_EQ(f.error("update_item",
                      Json{{"id", "00000000-0000-4000-8000-000000000000"}, {"item", Json::parse(camera)}}.dump()),
              "Matériel introuvable.");
    // Neither failed update changed the stored category.
    EXPECT_EQ(f.items()[0]["category"], "camera");
}

TEST(ItemCommands, NewItemRecordsAreReadWithTheExactRejectionTexts)
{
    Fixture f;
    struct Case
    {
        std::string args;
        std::string message;
    };
    // Each case pins the exact wording for a missing key, a missing field, or a field or record of
    // the wrong type.
    const Case cases[] = {
        {"{}", "command add_item missing required key item"},
        {R"({"item":{}})", "invalid args `item` for command `add_item`: missing field `name`"},
        {R"({"item":{"name":"x","category":"camera","owner":"school","location":"","serial":"","notes":"","photo":""}})",
         "invalid args `item` for command `add_item`: missing field `owner_name`"},
        {R"({"item":{"name":7}})",
         "invalid args `item` for command `add_item`: invalid type: integer `7`, expected a string"},
        {R"({"item":{"name":"x","value_cents":"12"}})",
         "invalid args `item` for command `add_item`: invalid type: string \"12\", expected i64"},
        {R"({"item":{"name":"x","value_cents":1.5}})",
         "invalid args `item` for command `add_item`: invalid type: floating point `1.5`, expected i64"},
        {R"({"item":"Sony"})",
         "invalid args `item` for command `add_item`: invalid type: string \"Sony\", expected struct NewItem"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(f.error("add_item", c.args), c.message) << c.args;
    EXPECT_EQ(f.items().size(), 0u);
}

TEST(ItemCommands, DeleteItemChecksThePasswordBeforeAnythingElse)
{
    Fixture f;
    std::string id = f.add();
    std::string lent = f.add();
    auto del = [&](const std::string& which, const std::string& password) {
        return Json{{"id", which}, {"password", password}}.dump();
    };
    // Before any admin password exists, every deletion is refused with this message, whatever
    // password is given.
    EXPECT_EQ(f.error("delete_item", del(id, "n'importe")), "Définis d’abord un mot de passe administrateur.");
    EXPECT_EQ(f.ok("has_admin_password", "{}"), "false");
    EXPECT_EQ(f.ok("set_admin_password", R"({"current":null,"password":"Cadenas 2026"})"), "null");
    EXPECT_EQ(f.ok("has_admin_password", "{}"), "true");
    {
        RawDb raw(f.db_file);
        // Even a cancelled loan counts as history that blocks deletion of the lent item.
        raw.exec("INSERT INTO loans(id,item_id,borrower,start_date,end_date,cancelled) "
                 "VALUES ('l1','" +
                 lent + "','Zoé','2026-01-05','2026-01-06',1)");
    }
    EXPECT_EQ(f.error("delete_item", del(lent, "faux")), "Mot de passe administrateur incorrect.");
    // The right password still cannot delete an item with a loan history; archiving is suggested
    // instead.
    EXPECT_EQ(f.error("delete_item", del(lent, "Cadenas 2026")),
              "Suppression impossible : matériel introuvable ou historique de prêt existant. Utilise Archiver pour "
              "conserver cet historique.");
    // The comparison is case-sensitive: "cadenas" is refused where "Cadenas" is accepted.
    EXPECT_EQ(f.error("delete_item", del(id, "cadenas 2026")), "Mot de passe administrateur incorrect.");
    EXPECT_EQ(f.items().size(), 2u);
    EXPECT_EQ(f.ok("delete_item", del(id, "Cadenas 2026")), "null");
    auto items = f.items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["id"], lent);
    // Archiving works on the item that could not be deleted and keeps it in the list.
    EXPECT_EQ(f.ok("archive_item", Json{{"id", lent}, {"archived", true}}.dump()), "null");
    EXPECT_EQ(f.items()[0]["archived"], true);
}

TEST(ItemCommands, UpdateSerialKeepsTheLabelPhotoUnlessOneIsGiven)
{
    Fixture f;
    Json item = Json::parse(camera);
    item["serial_photo"] = "data:image/jpeg;base64,AAAA";
    std::string id = Json::parse(f.ok("add_item", Json{{"item", item}}.dump())).get<std::string>();
    struct Case
    {
        std::string args;
        std::string serial;
        std::string photo;
    };
    // The cases run in turn on the same item, so each expected photo follows from the previous
    // case. A missing or null serialPhoto keeps the photo, a data URL replaces it, and an empty
    // string clears it. The serial " SN-2 " is trimmed.
    const Case cases[] = {
        {R"(,"serial":" SN-2 "})", "SN-2", "data:image/jpeg;base64,AAAA"},
        {R"(,"serial":"SN-3","serialPhoto":null})", "SN-3", "data:image/jpeg;base64,AAAA"},
        {R"(,"serial":"SN-4","serialPhoto":"data:image/jpeg;base64,BBBB"})", "SN-4", "data:image/jpeg;base64,BBBB"},
        {R"(,"serial":"SN-5","serialPhoto":""})", "SN-5", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f.ok("update_serial", R"({"id":")" + id + "\"" + c.args), "null") << c.args;
        auto listed = f.items()[0];
        EXPECT_EQ(listed["serial"], c.serial) << c.args;
        EXPECT_EQ(listed["serial_photo"], c.photo) << c.args;
    }
    // A PNG data URL with nothing after the prefix is refused with the photo message.
    EXPECT_EQ(f.error("update_serial", R"({"id":")" + id + R"(","serial":"x","serialPhoto":"data:image/png;base64,"})"),
              "Photo du numéro de série invalide.");
}

TEST(ItemCommands, WithoutAUsableDataFolderOnlyTheCommandsWithoutDatabaseAnswer)
{
    // A platform whose data-folder lookup fails: commands that open the database answer its
    // message.
    auto platform = TestPlatform::failing("Dossier de données de l’utilisateur introuvable.");
    auto table = make_command_table(platform);
    for (const char* name : {"list_items", "has_admin_password"}) {
        auto reply = table.run(name, "{}");
        ASSERT_FALSE(reply.ok()) << name;
        EXPECT_EQ(reply.error(), "Dossier de données de l’utilisateur introuvable.");
    }
    // item_qr needs no database and accepts an uppercase id. Its JSON string reply starts with an
    // XML declaration, which rfind(..., 0) == 0 checks.
    auto qr = table.run("item_qr", R"({"id":"0F8E36A4-5B7C-4D2E-9A1B-3C4D5E6F7A8B"})");
    ASSERT_TRUE(qr.ok()) << qr.error();
    EXPECT_EQ(Json::parse(qr.value()).get<std::string>().rfind("<?xml", 0), 0u);
    auto bad = table.run("item_qr", R"({"id":"pas-un-identifiant"})");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Identifiant invalide");
}

namespace {

// A NewItem with the given photos, as JSON.
std::string item_with(const std::string& name, const std::string& photo, const std::string& serial_photo = "")
{
    // Category, owner and the other fields are fixed, so cases differ only by name and photos.
    return Json{{"name", name},           {"category", "light"},         {"owner", "school"}, {"owner_name", ""},
                {"value_cents", nullptr}, {"location", "Local"},         {"serial", "S"},     {"notes", "n"},
                {"photo", photo},         {"serial_photo", serial_photo}}
        .dump();
}

} // namespace

TEST(ItemCommands, SummariesListEveryItemInTheListOrderWithThePhotosMeasuredNotSent)
{
    Fixture f;
    const std::string prefix = "data:image/jpeg;base64,";
    std::vector<std::string> ids;
    // A's photo is 300000 characters long, standing in for a large photo that summaries must
    // measure and not send.
    ids.push_back(f.add(item_with("A", prefix + std::string(300000, 'Q'), prefix + "AAAA")));
    ids.push_back(f.add(item_with("B", "")));
    ids.push_back(f.add(item_with("C", prefix + "/9j/")));
    ids.push_back(f.add(item_with("D", prefix + std::string(5000, 'z'))));
    // C is archived and must still appear in the summaries.
    f.ok("archive_item", R"({"id":")" + ids[2] + R"(","archived":true})");
    // An older creation time moves "D" to the end although it was inserted last.
    RawDb(f.db_file).exec("UPDATE items SET created_at='2001-01-01 00:00:00' WHERE id='" + ids[3] + "'");

    Json full = f.items();
    Json summaries = Json::parse(f.ok("list_item_summaries", "{}"));
    ASSERT_EQ(summaries.size(), full.size());
    for (std::size_t i = 0; i < full.size(); ++i) {
        // Each summary is expected to be the full item with photo and serial_photo replaced by
        // their lengths in bytes.
        Json expected = full[i];
        expected["photo_bytes"] = expected["photo"].get<std::string>().size();
        expected["serial_photo_bytes"] = expected["serial_photo"].get<std::string>().size();
        expected.erase("photo");
        expected.erase("serial_photo");
        EXPECT_EQ(summaries[i], expected) << i;
    }
    EXPECT_EQ(summaries.back()["name"], "D");
    // The 23-character "data:image/jpeg;base64," prefix plus 5000 characters gives 5023.
    EXPECT_EQ(summaries.back()["photo_bytes"], 5023);

    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Filtering by id answers a one-element array identical to that item's entry in the full
        // summaries.
        Json one = Json::parse(f.ok("list_item_summaries", R"({"id":")" + ids[i] + R"("})"));
        ASSERT_EQ(one.size(), 1u) << i;
        EXPECT_EQ(one[0]["id"], ids[i]);
        EXPECT_EQ(one[0],
                  *std::find_if(summaries.begin(), summaries.end(), [&](auto& s) { return s["id"] == ids[i]; }));
    }
    // An unknown id answers an empty array rather than an error, and a null id is treated like no
    // filter.
    EXPECT_EQ(f.ok("list_item_summaries", R"({"id":"0f0e0d0c-0b0a-4908-8706-050403020100"})"), "[]");
    EXPECT_EQ(Json::parse(f.ok("list_item_summaries", R"({"id":null})")), summaries);
}

TEST(ItemCommands, GetItemAnswersTheWholeItemWithItsPhotosOrNotFound)
{
    Fixture f;
    const std::string photo = "data:image/jpeg;base64," + std::string(200000, 'k');
    std::string id = f.add(item_with("Lampe", photo, "data:image/jpeg;base64,AAAA"));
    // get_item answers the same object as the item's list entry, photos included.
    EXPECT_EQ(Json::parse(f.ok("get_item", R"({"id":")" + id + R"("})")), f.items()[0]);
    EXPECT_EQ(f.error("get_item", R"({"id":"0f0e0d0c-0b0a-4908-8706-050403020100"})"), "Matériel introuvable.");
    EXPECT_EQ(f.error("get_item", "{}"), "command get_item missing required key id");
}

TEST(ItemCommands, ThePhotoAddressAnswersOnlyTheDecodedPhotoOfAnExistingItem)
{
    Fixture f;
    // The first bytes of a real JPEG and their base64 text.
    const std::string jpeg("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xd9", 22);
    const std::string base64 = "/9j/4AAQSkZJRgABAQAAAQABAAD/2Q==";
    std::string with_photo = f.add(item_with("A", "data:image/jpeg;base64," + base64));
    std::string without = f.add(item_with("B", ""));
    std::string garbled = f.add(item_with("C", "data:image/jpeg;base64,not*base64"));
    std::string bare = f.add(item_with("D", "data:image/jpeg;base64,"));

    struct Case
    {
        std::string id;
        int status;
    };
    // Only a well-formed id of an item with a decodable photo answers 200. No photo, undecodable
    // text, a bare prefix or an unknown item answer 404. An id in any other form, including
    // uppercase, braces, paths, SQL text, empty text or 36 dashes, answers 400.
    std::vector<Case> cases{
        {with_photo, 200},
        {without, 404},
        {garbled, 404},
        {bare, 404},
        {"0f0e0d0c-0b0a-4908-8706-050403020100", 404},
        {[&] {
             std::string upper = with_photo;
             for (char& c : upper)
                 c = char(std::toupper(static_cast<unsigned char>(c)));
             return upper;
         }(),
         400},
        {"{" + with_photo + "}", 400},
        {"../../../../etc/passwd", 400},
        {"/etc/passwd", 400},
        {with_photo + "/../x", 400},
        {"' OR 1=1 --", 400},
        {"", 400},
        {std::string(36, '-'), 400},
    };
    for (const Case& c : cases) {
        PhotoReply reply = item_photo_reply(f.platform, c.id);
        EXPECT_EQ(reply.status, c.status) << c.id;
        if (c.status == 200)
            EXPECT_EQ(reply.body, jpeg);
        else if (c.status == 400)
            EXPECT_EQ(reply.body, "Adresse de photo invalide.") << c.id;
        else
            EXPECT_EQ(reply.body, "Photo introuvable.") << c.id;
    }

    // A valid id on a platform without a data folder answers 500 with the platform's message.
    auto broken = TestPlatform::failing("Dossier de données de l’utilisateur introuvable.");
    PhotoReply failed = item_photo_reply(broken, with_photo);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "Dossier de données de l’utilisateur introuvable.");
}

// A photo stored before photos were checked (or brought by a restore) whose decoding would cost
// gigabytes reaches no page: the item comes back without it, and its other photo stays.
TEST(ItemCommands, AStoredPhotoTooCostlyToDecodeIsNotHandedToThePages)
{
    Fixture f;
    auto data_url = [](const char* name) {
        // Encodes a fixture file on one line with the system's base64 tool, giving a data URL like
        // the ones the pages send.
        auto encoded = lendra::testing::run("base64 -w0 " + std::string(LENDRA_PHOTO_FIXTURES) + "/" + name).text;
        EXPECT_FALSE(encoded.empty()) << name;
        return "data:image/jpeg;base64," + encoded;
    };
    std::string id = Json::parse(f.ok("add_item", std::string(R"({"item":)") + camera + "}")).get<std::string>();
    std::string bomb = data_url("truncated_header.jpg");
    std::string normal = data_url("normal.jpg");
    {
        RawDb raw(f.db_file);
        // Writing directly through RawDb skips the command's photo checks. With no WHERE clause it
        // changes every row, here only the one item.
        raw.exec("UPDATE items SET photo='" + bomb + "', serial_photo='" + normal + "'");
    }
    auto item = Json::parse(f.ok("get_item", R"({"id":")" + id + R"("})"));
    // The costly photo comes back empty from both get_item and list_items, while the normal serial
    // photo is kept.
    EXPECT_EQ(item["photo"], "");
    EXPECT_EQ(item["serial_photo"], normal);
    EXPECT_EQ(Json::parse(f.ok("list_items", "{}"))[0]["photo"], "");
}
