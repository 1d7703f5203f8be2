/*
 * Tests the student and loan commands through a CommandFixture extended with helpers that add an
 * item and build a full loan request. They cover student import, listing, correction and removal;
 * recording, listing, summarizing and closing loans; and kit loans returned with their checks.
 * They also cover the bounds and photo forms that record_returns accepts. Replies are compared as
 * JSON text, using ordered_json where key order is part of the check. Where a refusal must be
 * shown to have written nothing, the database file is read directly through RawDb.
 */
#include "commands.h"

#include "raw_db.h"
#include "command_fixture.h"
#include "loans/loan_return.h"
#include "items/photos.h"
#include "small_jpeg.h"
#include "temp_dir.h"
#include "test_platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

using namespace lendra::commands;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using lendra::testing::RawDb;
using lendra::testing::TempDir;
using lendra::testing::TestPlatform;

namespace {

// Fifteen numbered lines that serve as the rules snapshot copied into every loan built below.
const std::string rules = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15";

struct Fixture : lendra::testing::CommandFixture
{
    // Adds an item through add_item and returns the id the command answers; when archived is set,
    // the item is then archived, which makes it impossible to lend.
    std::string item(bool archived = false)
    {
        auto id = Json::parse(ok("add_item", {{"item",
                                               {{"name", "Trépied"},
                                                {"category", "camera"},
                                                {"owner", "school"},
                                                {"owner_name", ""},
                                                {"location", ""},
                                                {"serial", "T-1"},
                                                {"notes", ""},
                                                {"photo", ""}}}}))
                      .get<std::string>();
        if (archived)
            ok("archive_item", {{"id", id}, {"archived", true}});
        return id;
    }
    // Builds an add_loan request for the item, dated 2026-03-02 to 2026-03-04 by default. The
    // borrower has spaces around it, which the listing shows trimmed, and the signature is one
    // stroke of three points.
    Json loan(const std::string& item_id, const std::string& start = "2026-03-02",
              const std::string& end = "2026-03-04")
    {
        return {{"item_id", item_id},
                {"student_id", nullptr},
                {"borrower", "  ASBL Ciné-club · M. Leroy  "},
                {"start_date", start},
                {"end_date", end},
                {"mail_settings", R"({"teacher_name":"Mme Dupont"})"},
                {"rules_snapshot", rules},
                {"terms_accepted", true},
                {"signer_name", "Paul Leroy"},
                {"signature", {{{0.0, 0.0}, {0.5, 0.25}, {1.0, 1.0}}}},
                {"anomalies", ""}};
    }
};

} // namespace

TEST(PeopleCommands, FreshListsAreEmptyAndAnEmptyImportCountsNothing)
{
    Fixture f;
    EXPECT_EQ(f.ok("list_students", Json::object()), "[]");
    EXPECT_EQ(f.ok("list_loans", Json::object()), "[]");
    // An empty import answers zero counts rather than an error.
    EXPECT_EQ(f.ok("import_students", {{"students", Json::array()}}), R"({"inserted":0,"duplicates":0})");
}

// The third student differs from the second only in case and accents, and is counted as a
// duplicate instead of being inserted. The unknown "extra" field is ignored, not refused.
TEST(PeopleCommands, ImportedStudentsAreListedByNameWithTheirKeys)
{
    Fixture f;
    Json students = Json::array({
        {{"id", ""}, {"last_name", "Lemaire"}, {"first_name", "Zoé"}, {"section", "Cinéma"}, {"year", "B2"}},
        {{"id", ""},
         {"last_name", "Dupont"},
         {"first_name", "Élodie"},
         {"section", "Photo"},
         {"year", "B1"},
         {"email", "e.dupont@ecole.be"},
         {"extra", 1}},
        {{"id", ""}, {"last_name", "DUPONT"}, {"first_name", "Elodie"}, {"section", "photo"}, {"year", "b1"}},
    });
    EXPECT_EQ(f.ok("import_students", {{"students", students}}), R"({"inserted":2,"duplicates":1})");
    // ordered_json keeps the reply's key order, which the key list below checks.
    auto listed = OrderedJson::parse(f.ok("list_students", Json::object()));
    ASSERT_EQ(listed.size(), 2u);
    // Dupont comes before Lemaire although Lemaire was imported first: the list is sorted by last
    // name.
    EXPECT_EQ(listed[0]["last_name"], "Dupont");
    EXPECT_EQ(listed[0]["email"], "e.dupont@ecole.be");
    EXPECT_EQ(listed[1]["first_name"], "Zoé");
    std::vector<std::string> keys;
    for (auto& [key, value] : listed[0].items())
        keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "last_name", "first_name", "section", "year", "email", "left_school"}));
    EXPECT_EQ(listed[0]["left_school"], false);
    // The empty id sent on import was replaced by a 36-character id.
    EXPECT_EQ(listed[0]["id"].get<std::string>().size(), 36u);
}

// Malformed arguments are refused by the argument reader, with messages naming the argument and
// the command. The last check shows that none of these calls wrote a student.
TEST(PeopleCommands, MalformedStudentsAndLoansAreRejectedByTheReader)
{
    Fixture f;
    struct Case
    {
        const char* command;
        std::string args;
        std::string message;
    };
    const Case cases[] = {
        {"import_students", R"({"students":{}})",
         "invalid args `students` for command `import_students`: invalid type: map, expected a sequence"},
        {"import_students", R"({"students":[{"id":"","last_name":"A","first_name":"B","section":"C"}]})",
         "invalid args `students` for command `import_students`: missing field `year`"},
        {"import_students", R"({"students":[{"id":"","last_name":"A","first_name":"B","section":"C","year":3}]})",
         "invalid args `students` for command `import_students`: invalid type: integer `3`, expected a string"},
        {"add_loan", R"({"loan":{"borrower":"x","start_date":"2026-01-01","end_date":"2026-01-02"}})",
         "invalid args `loan` for command `add_loan`: missing field `item_id`"},
        {"add_loan",
         R"({"loan":{"item_id":"i","borrower":"x","start_date":"a","end_date":"b","signature":[[[0,1,2]]]}})",
         "invalid args `loan` for command `add_loan`: invalid length 3, expected an array of length 2"},
        {"add_loan",
         R"({"loan":{"item_id":"i","borrower":"x","start_date":"a","end_date":"b","terms_accepted":"oui"}})",
         "invalid args `loan` for command `add_loan`: invalid type: string \"oui\", expected a boolean"},
        {"close_loan", R"({"id":"x","day":"2026-01-01"})", "command close_loan missing required key cancel"},
        {"preview_students", R"({"bytes":[80,75,300]})",
         "invalid args `bytes` for command `preview_students`: invalid value: integer `300`, expected u8"},
    };
    for (const auto& c : cases) {
        auto reply = f.table.run(c.command, c.args);
        ASSERT_FALSE(reply.ok()) << c.args;
        EXPECT_EQ(reply.error(), c.message) << c.args;
    }
    EXPECT_EQ(f.ok("list_students", Json::object()), "[]");
}

TEST(PeopleCommands, ALoanIsRecordedListedAndClosedOnce)
{
    Fixture f;
    std::string item = f.item();
    // add_loan answers the new loan's id as a JSON string.
    std::string id = Json::parse(f.ok("add_loan", {{"loan", f.loan(item)}})).get<std::string>();
    // Its days are past and it is still open: the item is out, and the refusal says who has it.
    EXPECT_EQ(f.error("add_loan", {{"loan", f.loan(item, "2026-03-04", "2026-03-06")}}),
              "Pas encore rendu : prêté à ASBL Ciné-club · M. Leroy, retour prévu le 04/03/2026.");

    auto listed = OrderedJson::parse(f.ok("list_loans", Json::object()));
    ASSERT_EQ(listed.size(), 1u);
    std::vector<std::string> keys;
    for (auto& [key, value] : listed[0].items())
        keys.push_back(key);
    // The full loan record in its fixed key order, snapshot and signature fields first.
    EXPECT_EQ(keys, (std::vector<std::string>{"item_snapshot",
                                              "anomalies",
                                              "rules_snapshot",
                                              "signer_name",
                                              "signature_json",
                                              "signed_at",
                                              "id",
                                              "item_id",
                                              "item_name",
                                              "student_id",
                                              "borrower",
                                              "start_date",
                                              "end_date",
                                              "returned_date",
                                              "cancelled",
                                              "state",
                                              "mail_settings",
                                              "extensions",
                                              "accessories",
                                              "return_state",
                                              "return_notes",
                                              "return_missing",
                                              "group_id",
                                              "return_photos"}));
    EXPECT_EQ(listed[0]["id"], id);
    // The borrower is stored trimmed of the spaces it was sent with.
    EXPECT_EQ(listed[0]["borrower"], "ASBL Ciné-club · M. Leroy");
    EXPECT_EQ(listed[0]["item_name"], "Trépied");
    EXPECT_EQ(listed[0]["student_id"], nullptr);
    EXPECT_EQ(listed[0]["returned_date"], nullptr);
    EXPECT_EQ(listed[0]["state"], "late"); // decided here, not again by the pages
    // The signature is kept as JSON text, with each number written with a decimal point.
    EXPECT_EQ(listed[0]["signature_json"], "[[[0.0,0.0],[0.5,0.25],[1.0,1.0]]]");
    EXPECT_EQ(listed[0]["mail_settings"], R"({"teacher_name":"Mme Dupont"})");

    // With cancel false, the loan is closed as returned on the given day.
    EXPECT_EQ(f.ok("close_loan", {{"id", id}, {"day", "2026-03-03"}, {"cancel", false}}), "null");
    // A second close of the same loan is refused, so a loan closes only once.
    EXPECT_EQ(f.error("close_loan", {{"id", id}, {"day", "2026-03-03"}, {"cancel", false}}),
              "Prêt déjà clôturé ou introuvable.");
    auto closed = OrderedJson::parse(f.ok("list_loans", Json::object()))[0];
    EXPECT_EQ(closed["returned_date"], "2026-03-03");
    EXPECT_EQ(closed["state"], "returned");
}

TEST(PeopleCommands, TheLoanSummariesLeaveOutTheSignedTextsThatGetLoanGivesForOneLoan)
{
    Fixture f;
    std::string item = f.item();
    std::string id = Json::parse(f.ok("add_loan", {{"loan", f.loan(item)}})).get<std::string>();
    auto whole = OrderedJson::parse(f.ok("list_loans", Json::object()))[0];

    auto summary = OrderedJson::parse(f.ok("list_loan_summaries", Json::object()))[0];
    // The summary is expected to be the whole record minus four keys, with all other fields alike.
    auto lighter = whole;
    for (const char* key : {"item_snapshot", "rules_snapshot", "signature_json", "return_photos"})
        lighter.erase(key);
    EXPECT_EQ(summary, lighter);
    EXPECT_EQ(summary["item_name"], "Trépied"); // from the snapshot, left out of the answer

    // get_loan gives one loan's whole record, identical to its list_loans entry.
    EXPECT_EQ(OrderedJson::parse(f.ok("get_loan", {{"id", id}})), whole);
    EXPECT_EQ(f.error("get_loan", {{"id", "nowhere"}}), "Prêt introuvable.");
}

TEST(PeopleCommands, AnArchivedItemCannotBeLent)
{
    Fixture f;
    std::string item = f.item(true);
    // The refused loan leaves no row behind.
    EXPECT_EQ(f.error("add_loan", {{"loan", f.loan(item)}}), "Matériel introuvable ou archivé.");
    EXPECT_EQ(f.ok("list_loans", Json::object()), "[]");
}

// preview_students works without a database: with a failing platform it still reads the bytes and
// refuses them as unreadable XLSX, while list_students answers the platform's error.
TEST(PeopleCommands, PreviewStudentsNeedsNoDatabase)
{
    auto platform = TestPlatform::failing("Dossier de données introuvable.");
    auto table = make_command_table(platform);
    auto reply = table.run("preview_students", R"({"bytes":[78,111,109,59,80,114,101,110,111,109,10]})");
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "Fichier XLSX illisible.");
    EXPECT_EQ(table.run("list_students", "{}").error(), "Dossier de données introuvable.");
}

TEST(PeopleCommands, AStudentIsCorrectedMarkedAsLeftAndRemovedOnlyWithoutLoans)
{
    Fixture f;
    Json students = Json::array({
        {{"id", ""}, {"last_name", "Lemaire"}, {"first_name", "Zoé"}, {"section", "Cinéma"}, {"year", "B2"}},
        {{"id", ""}, {"last_name", "Dupont"}, {"first_name", "Élodie"}, {"section", "Photo"}, {"year", "B1"}},
    });
    f.ok("import_students", {{"students", students}});
    auto listed = Json::parse(f.ok("list_students", Json::object()));
    // The list is sorted by last name, so Dupont is index 0 and Lemaire index 1.
    std::string dupont = listed[0]["id"], lemaire = listed[1]["id"];

    Json corrected = {{"id", dupont},       {"last_name", "Dupond"}, {"first_name", "Élodie"},
                      {"section", "Photo"}, {"year", "B1"},          {"email", "e@ecole.be"}};
    // update_student replaces a student's fields by id and answers null.
    EXPECT_EQ(f.ok("update_student", {{"student", corrected}}), "null");
    corrected["email"] = "pas-un-email";
    // The email is checked on update as on import.
    EXPECT_EQ(f.error("update_student", {{"student", corrected}}),
              "L’adresse e-mail « pas-un-email » n’est pas valide.");
    EXPECT_EQ(f.table.run("update_student", R"({"student":{"id":"x","last_name":"A"}})").error(),
              "invalid args `student` for command `update_student`: missing field `first_name`");

    // A loan for Lemaire, so that student cannot be deleted.
    Json loan = f.loan(f.item());
    loan["student_id"] = lemaire;
    f.ok("add_loan", {{"loan", loan}});
    EXPECT_EQ(f.error("delete_student", {{"id", lemaire}}),
              "Cet étudiant a des prêts : il ne peut pas être supprimé. Marque-le plutôt comme ayant quitté l’école.");
    EXPECT_EQ(f.ok("set_student_left", {{"id", lemaire}, {"left", true}}), "null");
    // Dupont has no loans, so the deletion passes.
    EXPECT_EQ(f.ok("delete_student", {{"id", dupont}}), "null");

    listed = Json::parse(f.ok("list_students", Json::object()));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["last_name"], "Lemaire");
    EXPECT_EQ(listed[0]["left_school"], true);
    // Marking the student as left kept both the student and the loan.
    EXPECT_EQ(Json::parse(f.ok("list_loans", Json::object())).size(), 1u);
}

// A kit answers its loans' ids in the items' order; its returns come with their checks, read
// field by field, and the item found out of service goes back in service with a note.
TEST(PeopleCommands, AKitIsLentAndReturnedWithItsChecksThroughTheCommands)
{
    Fixture f;
    std::vector<std::string> items = {f.item(), f.item()};
    // add_kit_loan takes one loan request plus item_ids and answers one loan id per item.
    auto ids = Json::parse(f.ok("add_kit_loan", {{"loan", f.loan(items[0])}, {"item_ids", items}}));
    ASSERT_EQ(ids.size(), 2u);
    auto listed = Json::parse(f.ok("list_loan_summaries", Json::object()));
    ASSERT_EQ(listed.size(), 2u);
    // The kit's loans share a non-empty group_id.
    EXPECT_EQ(listed[0]["group_id"], listed[1]["group_id"]);
    EXPECT_NE(listed[0]["group_id"], "");

    // Each check needs a state, and its photos must be a list.
    EXPECT_EQ(f.error("record_returns", {{"day", "2026-03-03"}, {"checks", {{{"loan_id", ids[0]}}}}}),
              "invalid args `checks` for command `record_returns`: missing field `state`");
    EXPECT_EQ(f.error("record_returns", {{"day", "2026-03-03"},
                                         {"checks", {{{"loan_id", ids[0]}, {"state", "conforme"}, {"photos", "x"}}}}}),
              "invalid args `checks` for command `record_returns`: invalid type: string \"x\", expected a sequence");
    // One check is conforme and the other hors_service with a note, both recorded on the same day
    // in one call.
    EXPECT_EQ(f.ok("record_returns", {{"day", "2026-03-03"},
                                      {"checks",
                                       {{{"loan_id", ids[0]}, {"state", "conforme"}},
                                        {{"loan_id", ids[1]}, {"state", "hors_service"}, {"notes", "Pied cassé."}}}}}),
              "null");
    auto returned = Json::parse(f.ok("get_loan", {{"id", ids[1]}}));
    EXPECT_EQ(returned["return_state"], "hors_service");
    // return_photos is JSON text, "[]" when the check had no photos.
    EXPECT_EQ(returned["return_photos"], "[]");
    auto broken = Json::parse(f.ok("get_item", {{"id", items[1]}}));
    EXPECT_EQ(broken["out_of_service"], true);
    // service_log is itself JSON text inside the reply, so it is parsed twice. It holds one entry
    // carrying the check's note and loan id.
    auto log = Json::parse(Json::parse(f.ok("item_history", {{"id", items[1]}}))["service_log"].get<std::string>());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["note"], "Pied cassé.");
    EXPECT_EQ(log[0]["loan_id"], ids[1]);
    // Putting the item back in service with a note clears out_of_service.
    EXPECT_EQ(f.ok("put_back_in_service", {{"id", items[1]}, {"note", "Pied remplacé."}}), "null");
    EXPECT_EQ(Json::parse(f.ok("get_item", {{"id", items[1]}}))["out_of_service"], false);
}

namespace {

// A JPEG every reader decodes: return photos are drawn in the loan document.
const std::string jpeg_base64 = lendra::testing::small_jpeg.substr(std::string_view("data:image/jpeg;base64,").size());
// The base64 taken from small_jpeg, with the same prefix put back, is the data URL form a check
// can carry.
const std::string jpeg_url = "data:image/jpeg;base64," + jpeg_base64;
constexpr const char* bad_photo = "Photo du retour invalide ou trop volumineuse.";
constexpr const char* too_large =
    "Retour trop volumineux pour un seul enregistrement : 10 Mo de texte et 135 Mo de photos au plus.";

// Decodes the base64 into the raw JPEG bytes a page would upload ahead of the call.
std::vector<std::uint8_t> jpeg_bytes()
{
    auto decoded = lendra::photos::decode_base64(jpeg_base64);
    return {decoded->begin(), decoded->end()};
}

// Builds a conforme return check for one loan with the given photos.
Json check(const std::string& loan_id, Json photos)
{
    return {{"loan_id", loan_id}, {"state", "conforme"}, {"photos", std::move(photos)}};
}

// Counts returned loans straight from the database, showing whether a record_returns call wrote
// anything.
std::string returned(Fixture& f)
{
    return RawDb(f.db_file()).one("SELECT count(*) FROM loans WHERE returned_date IS NOT NULL");
}

} // namespace

// The pages send each photo's JPEG bytes ahead of the call, named in its check; the data URL kept
// is the one the page held. A data URL in the check itself is still taken.
TEST(PeopleCommands, ReturnPhotosSentAheadAreKeptAsTheirDataUrls)
{
    Fixture f;
    std::vector<std::string> items = {f.item(), f.item()};
    auto ids = Json::parse(f.ok("add_kit_loan", {{"loan", f.loan(items[0])}, {"item_ids", items}}));

    struct Refused
    {
        const char* what;
        std::vector<std::uint8_t> sent;
        Json photos;
        std::string message;
    };
    // Refused cases: empty bytes, one byte over the photo bound, a name no argument provides, and
    // a name given as a number.
    const Refused cases[] = {
        {"empty", {}, Json::array({{{"bytes", "photo_0"}}}), bad_photo},
        {"too large", std::vector<std::uint8_t>(lendra::loans::max_return_photo_jpeg_bytes + 1, 0xFF),
         Json::array({{{"bytes", "photo_0"}}}), bad_photo},
        {"not sent", jpeg_bytes(), Json::array({{{"bytes", "photo_1"}}}),
         "invalid args `checks` for command `record_returns`: command record_returns missing required key photo_1"},
        {"named by a number", jpeg_bytes(), Json::array({{{"bytes", 0}}}),
         "invalid args `checks` for command `record_returns`: invalid type: map, expected a data URL or the name of "
         "its bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Uploads are cleared for each case, so only this case's bytes exist.
        f.uploads.clear();
        // The photo_0 argument points through "$upload" to this key, and the check names photo_0
        // in its bytes field.
        f.uploads["3.photo_0"] = c.sent;
        EXPECT_EQ(f.error("record_returns", {{"day", "2026-03-03"},
                                             {"checks", Json::array({check(ids[0], c.photos)})},
                                             {"photo_0", {{"$upload", "3.photo_0"}}}}),
                  c.message);
        // A refusal writes nothing, even for the loan whose photo was fine.
        EXPECT_EQ(returned(f), "0");
    }

    f.uploads.clear();
    f.uploads["4.photo_0"] = jpeg_bytes();
    f.uploads["4.photo_1"] = jpeg_bytes();
    // The first loan gets two photos sent ahead; the second gets one data URL inside its check.
    EXPECT_EQ(
        f.ok("record_returns",
             {{"day", "2026-03-03"},
              {"checks", Json::array({check(ids[0], Json::array({{{"bytes", "photo_0"}}, {{"bytes", "photo_1"}}})),
                                      check(ids[1], Json::array({jpeg_url}))})},
              {"photo_0", {{"$upload", "4.photo_0"}}},
              {"photo_1", {{"$upload", "4.photo_1"}}}}),
        "null");
    // The call consumed every upload it was given.
    EXPECT_TRUE(f.uploads.empty());
    EXPECT_EQ(returned(f), "2");
    // Each kept photo reads back as jpeg_url: bytes sent ahead are stored as the data URL of those
    // bytes.
    for (auto [id, count] : {std::pair{ids[0], 2}, std::pair{ids[1], 1}}) {
        auto photos = Json::parse(Json::parse(f.ok("get_loan", {{"id", id}}))["return_photos"].get<std::string>());
        EXPECT_EQ(photos, Json(std::vector<std::string>(count, jpeg_url)));
    }
}

// One call carries a bounded text and bounded files: over either it is refused as a whole, before
// anything is read or written.
TEST(PeopleCommands, AReturnCallOverItsBoundIsRefusedAndWritesNothing)
{
    Fixture f;
    std::vector<std::string> items = {f.item(), f.item()};
    auto ids = Json::parse(f.ok("add_kit_loan", {{"loan", f.loan(items[0])}, {"item_ids", items}}));

    // Text: a note of ten million characters.
    Json long_check = check(ids[0], Json::array());
    // A note of ten million characters goes past the 10 Mo text bound.
    long_check["state"] = "anomalie";
    long_check["notes"] = std::string(10'000'000, 'a');
    EXPECT_EQ(f.error("record_returns", {{"day", "2026-03-03"}, {"checks", Json::array({long_check})}}), too_large);

    // Files: a kit's worth of the largest photos and one byte more, in three pieces that take no
    // room on the disk and are never read.
    const std::uint64_t kit =
        lendra::loans::max_kit_items * lendra::loans::max_return_photos * lendra::loans::max_return_photo_jpeg_bytes;
    // kit is the largest allowed total of photo bytes. Three pieces of kit/3 + 1 bytes each add up
    // to at least kit + 1, because rounding kit/3 down loses at most 2.
    Json args = {{"day", "2026-03-03"}};
    Json photos = Json::array();
    std::vector<std::filesystem::path> files;
    for (std::uint64_t i = 0, size = kit / 3 + 1; i < 3; ++i) {
        auto name = "photo_" + std::to_string(i);
        auto path = f.dir.path() / (name + ".part");
        std::ofstream(path).close();
        std::filesystem::resize_file(path, size);
        files.push_back(path);
        // The upload is a file path with its declared size, not bytes held in memory.
        f.uploads["5." + name] = lendra::commands::Upload::file(path, size);
        args[name] = {{"$upload", "5." + name}};
        photos.push_back({{"bytes", name}});
    }
    args["checks"] = Json::array({check(ids[0], photos)});
    // The files alone go over the bound, so the whole call is refused and no loan is returned.
    EXPECT_EQ(f.error("record_returns", args), too_large);
    EXPECT_EQ(returned(f), "0");
    // Let go with the call, as any bytes sent.
    EXPECT_TRUE(f.uploads.empty());
    // The part files on disk are removed too, not only their entries in the map.
    for (const auto& file : files)
        EXPECT_FALSE(std::filesystem::exists(file)) << file;

    // Within the bound, three photos as data URLs in the text still pass.
    EXPECT_EQ(
        f.ok("record_returns", {{"day", "2026-03-03"},
                                {"checks", Json::array({check(ids[0], Json::array({jpeg_url, jpeg_url, jpeg_url}))})}}),
        "null");
    // Three data URL photos fit within the bound, and that one loan is recorded as returned.
    EXPECT_EQ(returned(f), "1");
}
