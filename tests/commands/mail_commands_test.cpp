/*
 * Tests the mail commands through the command table: the mail settings, the mailto link handed to
 * the platform's opener, the clipboard copy, and the reminder commands this platform refuses. The
 * settings are one JSON text. It is stored as a string in a single preference row, with a byte
 * bound, and its addresses are checked when it parses. Most tests build a fresh CommandFixture,
 * run commands by name with JSON arguments, and read the reply text or the database file through
 * RawDb. Several tests check that a refused call leaves the earlier state unchanged.
 */
#include "commands.h"

#include "raw_db.h"
#include "command_fixture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace lendra::commands;
using Json = nlohmann::json;
using lendra::testing::RawDb;
using lendra::testing::TempDir;
using lendra::testing::TestPlatform;

namespace {

using Fixture = lendra::testing::CommandFixture;

} // namespace

// get_mail_settings answers a JSON string, so before any save the reply is the quoted text "{}",
// not an object.
TEST(MailCommands, SettingsReadAsAnEmptyObjectUntilSavedThenAsSaved)
{
    Fixture f;
    auto first = f.run("get_mail_settings", Json::object());
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first.value(), "\"{}\"");

    const std::string settings =
        R"({"teacher_name":"Mme Dupont","teacher_email":"dupont@ecole.be","copies":"","rules":"…"})";
    // Text that is not JSON is still saved; the next save must replace it.
    ASSERT_TRUE(f.run("save_mail_settings", {{"value", "pas du JSON"}}).ok());
    ASSERT_TRUE(f.run("save_mail_settings", {{"value", settings}}).ok());
    // Parsing the reply unwraps the string and gives back exactly the saved text.
    EXPECT_EQ(Json::parse(f.run("get_mail_settings", Json::object()).value()), settings);
    RawDb raw(f.db_file());
    // Both saves wrote to the one row keyed loan_mail, so the second replaced the first instead of
    // adding a row.
    EXPECT_EQ(raw.one("SELECT count(*) FROM preferences WHERE key='loan_mail'"), "1");
}

// The bound is in bytes, not characters. 30000 ASCII bytes pass. 29999 'x' plus 'é' (two bytes in
// UTF-8) is 30001 bytes and is refused, although it is 30000 characters.
TEST(MailCommands, SettingsAreLimitedTo30000BytesAndAFailedSaveKeepsThePreviousOnes)
{
    Fixture f;
    std::string exact(30000, 'x');
    ASSERT_TRUE(f.run("save_mail_settings", {{"value", exact}}).ok());
    auto over = f.run("save_mail_settings", {{"value", std::string(29999, 'x') + "é"}});
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "Réglages trop volumineux.");
    // The refused save left the exact 30000-byte value in place.
    EXPECT_EQ(Json::parse(f.run("get_mail_settings", Json::object()).value()), exact);
}

// Each loan keeps its own copy of the mail settings in loans.mail_settings, and a later save must
// not rewrite that copy.
TEST(MailCommands, SavingSettingsLeavesTheCopyInExistingLoansAlone)
{
    Fixture f;
    ASSERT_TRUE(f.run("save_mail_settings", {{"value", R"({"teacher_name":"Avant"})"}}).ok());
    {
        RawDb raw(f.db_file());
        // The item and loan are written directly with SQL rather than through add_loan, so the
        // loan holds a known copy of the settings.
        raw.exec("INSERT INTO items(id,name,category,owner,owner_name,location,serial,notes,photo) "
                 "VALUES ('i','Trépied','camera','school','','','','','');"
                 "INSERT INTO loans(id,item_id,borrower,start_date,end_date,mail_settings) "
                 "VALUES ('l','i','Zoé','2026-01-05','2026-01-06','{\"teacher_name\":\"Avant\"}')");
    }
    ASSERT_TRUE(f.run("save_mail_settings", {{"value", R"({"teacher_name":"Après"})"}}).ok());
    RawDb raw(f.db_file());
    EXPECT_EQ(raw.one("SELECT mail_settings FROM loans"), "{\"teacher_name\":\"Avant\"}");
}

// open_mail hands a URL to the opener only if it begins with lowercase "mailto:", is at most 30000
// characters, and holds no raw CR or LF. Percent-encoded line breaks pass. A refusal opens
// nothing.
TEST(MailCommands, OpenMailHandsOnlyWellFormedMailtoLinksToTheOpener)
{
    struct Case
    {
        std::string url;
        bool handed;
    };
    // 7 is the length of "mailto:", so longest is exactly 30000 characters and longest + "a" is
    // 30001.
    const std::string longest = "mailto:" + std::string(30000 - 7, 'a');
    const Case cases[] = {
        {"mailto:", true},
        {"mailto:dupont@ecole.be?subject=Pr%C3%AAt&body=Ligne%201%0D%0ALigne%202", true},
        {longest, true},
        {longest + "a", false},
        {"MAILTO:dupont@ecole.be", false},
        {"https://ecole.be", false},
        {"", false},
        {"mailto:dupont@ecole.be?body=ligne\nligne", false},
        {"mailto:dupont@ecole.be?body=ligne\rligne", false},
        {"mailto", false},
    };
    for (const auto& c : cases) {
        // A fresh fixture per case, so opened() lists only this case's URL.
        Fixture f;
        auto reply = f.run("open_mail", {{"url", c.url}});
        // Only the first 60 characters are printed on failure, to keep the 30000-character cases
        // readable.
        EXPECT_EQ(reply.ok(), c.handed) << c.url.substr(0, 60);
        if (c.handed) {
            EXPECT_EQ(f.platform.opened(), std::vector<std::string>{c.url});
            EXPECT_EQ(reply.value(), "null");
        } else {
            EXPECT_TRUE(f.platform.opened().empty());
            EXPECT_EQ(reply.error(), "Lien e-mail invalide ou trop long.");
        }
    }
}

// open_mail runs on a platform whose data folder cannot be found, so the command needs no
// database. The opener's own error text is replaced by a message for the user.
TEST(MailCommands, OpenMailAnswersTheOpenersFailureAndNeedsNoDatabase)
{
    auto platform = TestPlatform::failing("Dossier de données introuvable.");
    platform.answer_open("xdg-open: no method available for opening 'mailto:'");
    auto table = make_command_table(platform);
    auto reply = table.run("open_mail", R"({"url":"mailto:dupont@ecole.be"})");
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "Aucun programme de messagerie n’est configuré sur cet ordinateur.");
}

TEST(MailCommands, CopyTextPutsTheDraftOnTheClipboard)
{
    Fixture f;
    // Accents, a backslash, a tab and a percent sequence must reach the clipboard unchanged,
    // neither escaped nor decoded.
    const std::string draft = "À : eleve@ecole.be\nObjet : Prêt \\c\n\nBonjour,\t%41";
    auto reply = f.run("copy_text", {{"text", draft}});
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(f.platform.copied(), std::vector<std::string>{draft});
    // One character over a million is refused.
    EXPECT_EQ(f.run("copy_text", {{"text", std::string(1'000'001, 'a')}}).error(),
              "Texte trop long pour le presse-papiers.");
}

// Addresses in teacher_email and copies are checked when the value parses as JSON. Spaces around
// an address and empty entries between separators pass. Text that is not JSON is saved unchecked.
// A refusal quotes the bad address exactly as it was written.
TEST(MailCommands, SettingsWithAnAddressOutsideTheMailRuleAreRefusedByName)
{
    struct Case
    {
        std::string value;
        std::string refused; // empty: saved
    };
    const Case cases[] = {
        {R"({"teacher_email":"prof@ecole.be","copies":"a@ecole.be; b@ecole.be"})", ""},
        {R"({"teacher_email":" prof@ecole.be ","copies":" a@ecole.be ,, ;"})", ""},
        {R"({"teacher_name":"Sans adresse"})", ""},
        {"pas du JSON", ""},
        {R"({"teacher_email":"prof',attachment='/etc/hostname,@ecole.be"})",
         "prof',attachment='/etc/hostname,@ecole.be"},
        {R"({"teacher_email":"prof@ecole.be","copies":"a@ecole.be; mailto:b@ecole.be"})", "mailto:b@ecole.be"},
        {R"({"teacher_email":"prof@ecole.be","copies":"a\\b@ecole.be"})", "a\\b@ecole.be"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Fixture f;
        auto reply = f.run("save_mail_settings", {{"value", c.value}});
        if (c.refused.empty()) {
            EXPECT_TRUE(reply.ok()) << reply.error();
            // The saved value reads back as the JSON string of the exact text sent.
            EXPECT_EQ(f.run("get_mail_settings", Json::object()).value(), Json(c.value).dump());
        } else {
            ASSERT_FALSE(reply.ok());
            EXPECT_EQ(reply.error(), "L’adresse e-mail « " + c.refused + " » n’est pas valide.");
            // A refused save leaves the settings unset.
            EXPECT_EQ(f.run("get_mail_settings", Json::object()).value(), "\"{}\"");
        }
    }
}

// Both reminder commands are refused with the same message. The arguments are read first, so a
// call without enabled gets the missing-key error instead.
TEST(MailCommands, RemindersAreRefusedOnTheDesktop)
{
    Fixture f;
    for (auto [name, args] :
         {std::pair{"sync_loan_reminders", Json::object()}, std::pair{"set_loan_reminders", Json{{"enabled", true}}}}) {
        auto reply = f.run(name, args);
        ASSERT_FALSE(reply.ok()) << name;
        EXPECT_EQ(reply.error(), "Les rappels locaux sont disponibles sur téléphone.");
    }
    EXPECT_EQ(f.run("set_loan_reminders", Json::object()).error(),
              "command set_loan_reminders missing required key enabled");
}
