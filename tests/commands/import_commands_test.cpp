// The inventory import through the commands: a preview that writes nothing, under the guessed,
// sent or remembered columns; one import per preview, however often it is asked.
#include "import_commands.h"

#include "command_fixture.h"

#include "kept_previews.h"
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

namespace {

constexpr const char* gone = "Cet aperçu a déjà été importé ou n’est plus disponible : choisis à nouveau le fichier.";

// The import's commands on a clock the test moves.
struct ClockedImport : lendra::testing::CommandFixture
{
    std::chrono::steady_clock::time_point now{};
    lendra::commands::CommandTable import_table;

    ClockedImport()
    {
        lendra::commands::add_import_commands(import_table, platform, [this] { return now; });
    }
    // The file sent ahead of the next call, as the page sends it: `{"$upload":"1.bytes"}`.
    ClockedImport& sending_file()
    {
        sending(bytes_of(file));
        return *this;
    }
    Json preview(const Json& args)
    {
        auto reply = import_table.run("preview_inventory_import", args.dump(), &uploads);
        EXPECT_TRUE(reply.ok()) << reply.error();
        return reply.ok() ? Json::parse(reply.value()) : Json();
    }
    std::string refusal(const std::string& name, const Json& args)
    {
        auto reply = import_table.run(name, args.dump(), &uploads);
        return reply.ok() ? "answered " + reply.value() : reply.error();
    }
};

} // namespace

// A change of a column's field sends the token and the new mapping: the file kept under the token
// is judged again, and the import still takes it once.
TEST(ImportCommands, AMappingChangeJudgesTheKeptFileAgainWithoutItsBytes)
{
    ClockedImport f;
    auto first = f.sending_file().preview({{"bytes", {{"$upload", "1.bytes"}}}});
    EXPECT_EQ(first["errors"], 3);
    ASSERT_TRUE(f.uploads.empty());
    const std::string token = first["token"];

    auto mapping = Json::parse(R"(["name","category","serial","notes"])");
    auto again = f.preview({{"token", token}, {"mapping", mapping}});
    EXPECT_EQ(again["token"], token);
    EXPECT_EQ(again["mapping"], mapping);
    EXPECT_EQ(std::vector<int>({again["to_import"], again["duplicates"], again["errors"]}),
              std::vector<int>({2, 1, 0}));
    EXPECT_EQ(again["header"], first["header"]);
    EXPECT_EQ(RawDb(f.db_file()).one("SELECT count(*) FROM items"), "0");

    // Half an hour of waiting counts from the last use.
    f.now += std::chrono::minutes(29);
    EXPECT_EQ(f.preview({{"token", token}, {"mapping", mapping}})["to_import"], 2);
    f.now += std::chrono::minutes(29);
    auto added = Json::parse(
        f.import_table.run("import_inventory", Json{{"token", token}, {"mapping", mapping}}.dump()).value());
    EXPECT_EQ(added.size(), 2u);
    EXPECT_EQ(RawDb(f.db_file()).one("SELECT count(*) FROM items"), "2");

    // Spent by its import; an unknown token; a bad mapping for a kept file.
    EXPECT_EQ(f.refusal("preview_inventory_import", {{"token", token}, {"mapping", mapping}}), gone);
    EXPECT_EQ(f.refusal("preview_inventory_import", {{"token", "inconnu"}, {"mapping", mapping}}), gone);
    const std::string other = f.sending_file().preview({{"bytes", {{"$upload", "1.bytes"}}}})["token"];
    EXPECT_EQ(f.refusal("preview_inventory_import", {{"token", other}, {"mapping", Json::array({"name"})}}),
              "Choix de colonnes invalide.");
    // Neither bytes nor token: the bytes are asked for.
    EXPECT_EQ(f.refusal("preview_inventory_import", Json::object()),
              "command preview_inventory_import missing required key bytes");
}

// A preview is kept half an hour after its last use, and a few at most: the oldest go first.
TEST(ImportCommands, KeptPreviewsExpireAndMakeRoomForNewerOnes)
{
    ClockedImport f;
    auto token = [&f] {
        return f.sending_file().preview({{"bytes", {{"$upload", "1.bytes"}}}})["token"].get<std::string>();
    };
    const std::string expiring = token();
    f.now += std::chrono::minutes(31);
    EXPECT_EQ(f.refusal("preview_inventory_import", {{"token", expiring}}), gone);
    EXPECT_EQ(f.refusal("import_inventory",
                        {{"token", expiring}, {"mapping", Json::parse(R"(["name","category","serial","notes"])")}}),
              gone);

    std::vector<std::string> tokens;
    for (std::size_t i = 0; i <= lendra::commands::KeptPreviews::max_kept; ++i)
        tokens.push_back(token());
    EXPECT_EQ(f.refusal("preview_inventory_import", {{"token", tokens.front()}}), gone);
    for (std::size_t i = 1; i < tokens.size(); ++i)
        EXPECT_EQ(f.preview({{"token", tokens[i]}})["token"], tokens[i]);
}

// The memory the kept files hold is bounded too; the newest file stays whatever its size.
TEST(ImportCommands, KeptPreviewsHoldABoundedMemory)
{
    using lendra::commands::KeptPreviews;
    auto table_of = [](std::size_t megabytes) {
        auto table = std::make_shared<lendra::inventory_import::Table>();
        table->records = {{"Nom"}, {std::string(megabytes * 1024 * 1024, 'x')}};
        table->lines = {1, 2};
        return std::shared_ptr<const lendra::inventory_import::Table>(std::move(table));
    };
    KeptPreviews kept;
    kept.keep("a", table_of(30));
    kept.keep("b", table_of(30));
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_GE(kept.held_bytes(), 60u * 1024 * 1024);
    kept.keep("c", table_of(30));
    EXPECT_EQ(kept.find("a"), nullptr);
    EXPECT_NE(kept.find("b"), nullptr);
    EXPECT_LE(kept.held_bytes(), KeptPreviews::max_held_bytes);
    kept.keep("d", table_of(70));
    EXPECT_EQ(kept.size(), 1u);
    EXPECT_NE(kept.take("d"), nullptr);
    EXPECT_EQ(kept.take("d"), nullptr);
    EXPECT_EQ(kept.size(), 0u);
}
