#include "commands.h"

#include "raw_db.h"
#include "temp_dir.h"
#include "test_platform.h"

#include <gtest/gtest.h>

using namespace lendra::commands;
using Json = nlohmann::json;
using lendra::testing::RawDb;
using lendra::testing::TempDir;
using lendra::testing::TestPlatform;

namespace {

const std::string camera = R"({"name":"  Sony FX30 ","category":"camera","owner":"school","owner_name":"",)"
                           R"("value_cents":189900,"location":"Local 12","serial":"SN-1","notes":"","photo":""})";

struct Fixture
{
    TempDir dir;
    TestPlatform platform{dir.path() / "data"};
    CommandTable table = make_command_table(platform);
    std::string db_file = (dir.path() / "data" / "lendra.sqlite3").string();

    std::string ok(const std::string& name, const std::string& args)
    {
        auto reply = table.run(name, args);
        EXPECT_TRUE(reply.ok()) << name << ": " << reply.error();
        return reply.ok() ? reply.value() : std::string();
    }
    std::string error(const std::string& name, const std::string& args)
    {
        auto reply = table.run(name, args);
        EXPECT_FALSE(reply.ok()) << name << " answered " << reply.value();
        return reply.ok() ? std::string() : reply.error();
    }
    std::string add(const std::string& item = camera)
    {
        return Json::parse(ok("add_item", R"({"item":)" + item + "}")).get<std::string>();
    }
    Json items() { return Json::parse(ok("list_items", "{}")); }
};

} // namespace

TEST(ItemCommands, ListItemsOnAFreshInstallationAnswersAnEmptyArrayAndLeavesTheDatabase)
{
    Fixture f;
    for (const char* args : {"", "{}", R"({"unused":true})"})
        EXPECT_EQ(f.ok("list_items", args), "[]");
    RawDb raw(f.db_file);
    EXPECT_EQ(raw.one("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type='table' ORDER BY name)"),
              "items,loans,preferences,students");
}

TEST(ItemCommands, AddedItemsComeBackNewestFirstWithTheirKeysInOrder)
{
    Fixture f;
    std::string first = f.add();
    std::string second = f.add(R"({"name":"Rode","category":"sound","owner":"association","owner_name":"ASBL Son",)"
                               R"("value_cents":null,"location":"","serial":"","notes":"'); DROP TABLE items; --",)"
                               R"("photo":"data:image/jpeg;base64,","serial_photo":"data:image/jpeg;base64,/9j/"})");
    auto text = f.ok("list_items", "{}");
    auto items = Json::parse(text);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["id"], second);
    EXPECT_EQ(items[0]["value_cents"], nullptr);
    EXPECT_EQ(items[0]["notes"], "'); DROP TABLE items; --");
    EXPECT_EQ(items[0]["serial_photo"], "data:image/jpeg;base64,/9j/");
    EXPECT_EQ(items[1]["id"], first);
    EXPECT_EQ(items[1]["name"], "Sony FX30");
    EXPECT_EQ(items[1]["value_cents"], 189900);
    std::string head = text.substr(0, text.find(",\"id\""));
    EXPECT_EQ(head, "[{\"archived\":false,\"serial_photo\":\"data:image/jpeg;base64,/9j/\"");
    auto ordered = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto& [key, value] : ordered[0].items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"archived", "serial_photo", "id", "name", "category", "owner", "owner_name",
                                              "value_cents", "location", "serial", "notes", "photo"}));
}

TEST(ItemCommands, TextsWithControlCharactersQuotesAndEmojiSurviveTheRoundTrip)
{
    Fixture f;
    Json item = Json::parse(camera);
    item["name"] = std::string("Caméra \"A\" \\ 🎥\ttab", 20) + std::string(1, '\0') + "fin";
    item["notes"] = "ligne 1\nligne 2\r\x01";
    f.ok("add_item", Json{{"item", item}}.dump());
    auto listed = f.items()[0];
    EXPECT_EQ(listed["name"], item["name"].get<std::string>());
    EXPECT_EQ(listed["notes"], "ligne 1\nligne 2\r\x01");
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
    EXPECT_EQ(f.error("update_item", Json{{"id", "00000000-0000-4000-8000-000000000000"}, {"item", Json::parse(camera)}}.dump()),
              "Matériel introuvable.");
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
    EXPECT_EQ(f.error("delete_item", del(id, "n'importe")), "Définis d’abord un mot de passe administrateur.");
    EXPECT_EQ(f.ok("has_admin_password", "{}"), "false");
    EXPECT_EQ(f.ok("set_admin_password", R"({"current":null,"password":"Cadenas 2026"})"), "null");
    EXPECT_EQ(f.ok("has_admin_password", "{}"), "true");
    {
        RawDb raw(f.db_file);
        raw.exec("INSERT INTO loans(id,item_id,borrower,start_date,end_date,cancelled) "
                 "VALUES ('l1','" + lent + "','Zoé','2026-01-05','2026-01-06',1)");
    }
    EXPECT_EQ(f.error("delete_item", del(lent, "faux")), "Mot de passe administrateur incorrect.");
    EXPECT_EQ(f.error("delete_item", del(lent, "Cadenas 2026")),
              "Suppression impossible : matériel introuvable ou historique de prêt existant. Utilise Archiver pour "
              "conserver cet historique.");
    EXPECT_EQ(f.error("delete_item", del(id, "cadenas 2026")), "Mot de passe administrateur incorrect.");
    EXPECT_EQ(f.items().size(), 2u);
    EXPECT_EQ(f.ok("delete_item", del(id, "Cadenas 2026")), "null");
    auto items = f.items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["id"], lent);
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
    EXPECT_EQ(f.error("update_serial", R"({"id":")" + id + R"(","serial":"x","serialPhoto":"data:image/png;base64,"})"),
              "Photo du numéro de série invalide.");
}

TEST(ItemCommands, WithoutAUsableDataFolderOnlyTheCommandsWithoutDatabaseAnswer)
{
    auto platform = TestPlatform::failing("Dossier de données de l’utilisateur introuvable.");
    auto table = make_command_table(platform);
    for (const char* name : {"list_items", "has_admin_password"}) {
        auto reply = table.run(name, "{}");
        ASSERT_FALSE(reply.ok()) << name;
        EXPECT_EQ(reply.error(), "Dossier de données de l’utilisateur introuvable.");
    }
    auto qr = table.run("item_qr", R"({"id":"0F8E36A4-5B7C-4D2E-9A1B-3C4D5E6F7A8B"})");
    ASSERT_TRUE(qr.ok()) << qr.error();
    EXPECT_EQ(Json::parse(qr.value()).get<std::string>().rfind("<?xml", 0), 0u);
    auto bad = table.run("item_qr", R"({"id":"pas-un-identifiant"})");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Identifiant invalide");
}

TEST(ItemCommands, OnlyThePasswordChangeRunsOnAWorker)
{
    TempDir dir;
    TestPlatform platform(dir.path());
    auto table = make_command_table(platform);
    for (const char* name : {"list_items", "add_item", "update_item", "delete_item", "archive_item", "update_serial",
                             "item_qr", "has_admin_password", "platform_info"}) {
        ASSERT_NE(table.find(name), nullptr) << name;
        EXPECT_EQ(table.find(name)->runs, Runs::at_once) << name;
    }
    ASSERT_NE(table.find("set_admin_password"), nullptr);
    EXPECT_EQ(table.find("set_admin_password")->runs, Runs::worker);
}
