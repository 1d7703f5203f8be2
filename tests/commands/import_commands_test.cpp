// The inventory import through the commands: a preview that writes nothing, under the guessed,
// sent or remembered columns; one import per preview, however often it is asked.
#include "command_fixture.h"

#include "raw_db.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using Json = nlohmann::json;
using lendra::testing::RawDb;

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text)
{
    return {text.begin(), text.end()};
}

const std::string file = "Nom;Cat.;Numéro de série;Remarque\n"
                         "Caméra;camera;SN-1;=1\n"
                         "Caméra bis;camera;sn-1;\n"
                         "Trépied;light;;\n";

} // namespace

TEST(ImportCommands, APreviewWritesNothingAndItsImportHappensOnce)
{
    lendra::testing::CommandFixture f;
    auto preview =
        Json::parse(f.sending(bytes_of(file)).ok("preview_inventory_import", {{"bytes", {{"$upload", "1.bytes"}}}}));
    // "Cat." is not a known header: the category is left to the teacher, and every row misses it.
    EXPECT_EQ(preview["mapping"], Json::parse(R"(["name","ignore","serial","ignore"])"));
    EXPECT_EQ(preview["errors"], 3);

    auto mapping = Json::parse(R"(["name","category","serial","notes"])");
    preview =
        Json::parse(f.sending(bytes_of(file))
                        .ok("preview_inventory_import", {{"bytes", {{"$upload", "1.bytes"}}}, {"mapping", mapping}}));
    EXPECT_EQ(preview["header"], Json::parse(R"(["Nom","Cat.","Numéro de série","Remarque"])"));
    EXPECT_EQ(std::vector<int>({preview["to_import"], preview["duplicates"], preview["errors"]}),
              std::vector<int>({2, 1, 0}));
    ASSERT_EQ(preview["problems"].size(), 1u);
    EXPECT_EQ(preview["problems"][0]["status"], "Doublon");
    EXPECT_EQ(preview["problems"][0]["line"], 3);
    EXPECT_EQ(preview["shown"].size(), 3u);
    EXPECT_EQ(RawDb(f.db_file()).one("SELECT count(*) FROM items"), "0");

    const std::string token = preview["token"];
    auto added = Json::parse(f.ok("import_inventory", {{"token", token}, {"mapping", mapping}}));
    EXPECT_EQ(added.size(), 2u);
    // Asked again, as a double click would: nothing more.
    EXPECT_EQ(f.error("import_inventory", {{"token", token}, {"mapping", mapping}}),
              "Cet aperçu a déjà été importé ou n’est plus disponible : choisis à nouveau le fichier.");
    EXPECT_EQ(RawDb(f.db_file()).one("SELECT count(*) FROM items"), "2");

    // The columns chosen are remembered for the next file with the same headers.
    preview =
        Json::parse(f.sending(bytes_of(file)).ok("preview_inventory_import", {{"bytes", {{"$upload", "1.bytes"}}}}));
    EXPECT_EQ(preview["mapping"], mapping);
    EXPECT_EQ(preview["duplicates"], 2);
}

TEST(ImportCommands, FilesThatAreNotInventoriesGetTheirMessage)
{
    lendra::testing::CommandFixture f;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Le fichier est vide."},
        {"PK\x03\x04 pas un classeur", ""},
    };
    for (const auto& [text, message] : cases) {
        auto failure =
            f.sending(bytes_of(text)).error("preview_inventory_import", {{"bytes", {{"$upload", "1.bytes"}}}});
        if (!message.empty())
            EXPECT_EQ(failure, message);
        else
            EXPECT_FALSE(failure.empty());
    }
    EXPECT_EQ(f.error("import_inventory", {{"token", "inconnu"}, {"mapping", Json::array()}}),
              "Cet aperçu a déjà été importé ou n’est plus disponible : choisis à nouveau le fichier.");
}
