// Returns recorded with their check (state, missing accessories, note, photos), an item out of
// service until it is put back, and kits: several items lent under one signature, returned
// together, and racing a loan of one of their items.
#include "items/item_service.h"
#include "loans/loan_return.h"

#include "loan_fixture.h"
#include "small_jpeg.h"
#include "store/text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <barrier>
#include <thread>

namespace loans = lendra::loans;
namespace items = lendra::items;
using lendra::testing::clock_at;

namespace {

// Return photos are drawn in the loan document: only a JPEG every reader decodes is kept.
const std::string photo = lendra::testing::small_jpeg;

// Adds three helpers to the shared loan database fixture: a loan whose item carries accessories, a
// return recorder with a fixed day and signing clock, and a lookup of a loan's item.
class LoanReturn : public lendra::testing::LoanDatabase
{
  protected:
    // An item that goes out with three accessories, lent from 3 to 5 March 2025.
    std::string lent_with_accessories(const std::string& name = "Sony FX30")
    {
        // Starts from the test camera and sets its accessories as one newline-separated text, so
        // the checks below can name Chargeur as an accessory that went out and Trépied as one that
        // did not.
        auto item = lendra::testing::camera(name);
        item.accessories = "Batterie NP-FZ100\nChargeur\nCarte SD 128 Go";
        auto id = items::add(db.get(), item);
        // ASSERT_* works only in functions returning void, so a failed add is reported here and
        // the helper carries on.
        EXPECT_TRUE(id.ok()) << id.error();
        // Per the comment above, valid_loan with no dates gives the 3 to 5 March 2025 loan, which
        // matches the default return day of record.
        return add_ok(valid_loan(*id));
    }

    // Records every check in one call. The kit tests rely on this call applying all checks or
    // none.
    lendra::Result<void> record(const std::vector<loans::ReturnCheck>& checks, const std::string& day = "2025-03-05")
    {
        // Pinning the clock to signing_ns_ keeps the recorded time independent of when the test
        // runs.
        return loans::record_returns(db.get(), checks, day, clock_at(signing_ns_));
    }

    // The item id is read from the loan so the items table can be queried about the lent item.
    std::string item_of(const std::string& loan_id) { return column(loan_id, "item_id"); }
};

} // namespace

// Each case gets a fresh loan, so a refused case cannot affect the next. An accepted one is
// checked column by column and then refused a second time.
TEST_F(LoanReturn, ACheckIsKeptWithTheReturnOrRefusedWithItsRule)
{
    // The same message is expected for an anomaly whose note is only blanks and for a missing
    // accessory with no note, so blanks count as no note.
    const std::string needs_note =
        "Décris ce qui a été constaté dans la note : elle est requise sauf si le matériel est conforme et complet.";
    struct Case
    {
        const char* label;
        // As the brace initialisers show, the fields go in this order: loan id, state, missing
        // accessories, note, photos.
        loans::ReturnCheck check; // loan_id filled in below
        std::string message;      // empty: recorded
    };
    // Limits under test: a note of 2001 characters is refused, a fourth photo is refused, and each
    // photo must be a JPEG data URL whose base64 decodes to a whole image. photo.substr(0, 63) is
    // a cut-down copy of the valid photo.
    const std::vector<Case> cases = {
        {"conforme and complete, without a note", {"", "conforme", {}, "", {}}, ""},
        {"a missing accessory with a note and a photo",
         {"", "conforme", {" Chargeur "}, "Chargeur oublié à la maison.", {photo}},
         ""},
        {"an anomaly with three photos", {"", "anomalie", {}, "Rayure sur l’écran.", {photo, photo, photo}}, ""},
        {"an unknown state",
         {"", "perdu", {}, "?", {}},
         "Choisis l’état du matériel rendu : Conforme, Anomalie ou Hors service."},
        {"an anomaly without a note", {"", "anomalie", {}, "  ", {}}, needs_note},
        {"a missing accessory without a note", {"", "conforme", {"Chargeur"}, "", {}}, needs_note},
        {"an accessory that did not go out",
         {"", "conforme", {"Trépied"}, "x", {}},
         "Accessoire absent de la liste de ce prêt : Trépied."},
        {"a note over 2 000 characters",
         {"", "anomalie", {}, std::string(2001, 'a'), {}},
         "La note de retour est limitée à 2 000 caractères."},
        {"a fourth photo", {"", "anomalie", {}, "x", {photo, photo, photo, photo}}, "3 photos au plus par retour."},
        {"a photo that is not a JPEG data URL",
         {"", "anomalie", {}, "x", {"data:image/png;base64,AAAA"}},
         "Photo du retour invalide ou trop volumineuse."},
        {"a photo whose base64 does not decode",
         {"", "anomalie", {}, "x", {"data:image/jpeg;base64,/9j/*pas du base64*"}},
         "Photo du retour invalide ou trop volumineuse."},
        {"bytes that are no image behind the JPEG prefix",
         {"", "anomalie", {}, "x", {"data:image/jpeg;base64,AAAA"}},
         "Photo du retour invalide ou trop volumineuse."},
        {"a JPEG cut after its first bytes",
         {"", "anomalie", {}, "x", {photo.substr(0, 63)}},
         "Photo du retour invalide ou trop volumineuse."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The check is copied because cases is const, and the loan id exists only once the loan is
        // made.
        auto check = c.check;
        check.loan_id = lent_with_accessories();
        auto recorded = record({check});
        EXPECT_EQ(recorded.ok() ? "" : recorded.error(), c.message);
        if (!c.message.empty()) {
            // Three columns are compared as one '|'-joined string: '1||[]' means the returned date
            // is still null, no state is set and the photo list is empty.
            EXPECT_EQ(column(check.loan_id, "returned_date IS NULL,return_state,return_photos"), "1||[]");
            continue;
        }
        EXPECT_EQ(column(check.loan_id, "returned_date,return_state"), "2025-03-05|" + check.state);
        // The stored note is the trimmed input, so padding around the text is dropped.
        EXPECT_EQ(column(check.loan_id, "return_notes"), std::string(lendra::trim(check.notes)));
        auto missing = nlohmann::json::parse(column(check.loan_id, "return_missing"));
        // The only accepted case with a missing accessory sends ' Chargeur ' padded, and the
        // stored list must hold the trimmed name.
        EXPECT_EQ(missing, nlohmann::json(check.missing.empty() ? std::vector<std::string>{}
                                                                : std::vector<std::string>{"Chargeur"}));
        EXPECT_EQ(nlohmann::json::parse(column(check.loan_id, "return_photos")).size(), check.photos.size());
        // A check accepted with a state other than hors_service leaves the item in service.
        EXPECT_EQ(raw.one("SELECT out_of_service FROM items WHERE id='" + item_of(check.loan_id) + "'"), "0");
        // Returned once: the loan is closed.
        EXPECT_EQ(record({check}).error(), "Prêt déjà clôturé ou introuvable.");
    }
}

TEST_F(LoanReturn, AnItemFoundOutOfServiceIsNotLentUntilPutBackWithANote)
{
    auto loan = lent_with_accessories();
    auto item = item_of(loan);
    // A hors_service state with a note is accepted and takes the item out of service.
    ASSERT_TRUE(record({{loan, "hors_service", {}, "Capteur fissuré.", {}}}).ok());
    EXPECT_EQ(raw.one("SELECT out_of_service FROM items WHERE id='" + item + "'"), "1");
    // Unlike add_ok, add returns the result, so the refusal message can be compared.
    auto refused = add(valid_loan(item, "2025-04-01", "2025-04-02"));
    EXPECT_EQ(refused.ok() ? "" : refused.error(),
              "Ce matériel est hors service : remets-le en service avant de le prêter.");

    const std::string note_needed =
        "Indique dans une note ce qui a été fait pour remettre ce matériel en service (2 000 caractères au plus).";
    // A blank note and a 2001-character note get the same message, which states both rules.
    EXPECT_EQ(items::put_back_in_service(db.get(), item, " ").error(), note_needed);
    EXPECT_EQ(items::put_back_in_service(db.get(), item, std::string(2001, 'x')).error(), note_needed);
    // Order matters here. An unknown id is refused first, then a valid put-back succeeds, then a
    // second put-back is refused because the item is already in service.
    EXPECT_EQ(items::put_back_in_service(db.get(), "inconnu", "Réparé").error(), "Matériel introuvable.");
    ASSERT_TRUE(items::put_back_in_service(db.get(), item, " Capteur remplacé par le SAV. ").ok());
    EXPECT_EQ(items::put_back_in_service(db.get(), item, "Encore").error(), "Ce matériel n’est pas hors service.");

    // The service log is a JSON array in event order. The first entry is the return that took the
    // item out, with its loan id; the second is the put-back, with its trimmed note.
    auto log = nlohmann::json::parse(*items::service_log(db.get(), item));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["out"], true);
    EXPECT_EQ(log[0]["note"], "Capteur fissuré.");
    EXPECT_EQ(log[0]["loan_id"], loan);
    EXPECT_EQ(log[1]["out"], false);
    EXPECT_EQ(log[1]["note"], "Capteur remplacé par le SAV.");
    // The same days that were refused above are now accepted.
    EXPECT_TRUE(add(valid_loan(item, "2025-04-01", "2025-04-02")).ok());
}

TEST_F(LoanReturn, AKitIsSignedOnceAndRefusedWholeNamingTheItemAtFault)
{
    std::vector<std::string> kit = {new_item("Sony FX30"), new_item("Trépied"), new_item("Micro Rode")};
    // add_kit builds the base loan from kit[0] and returns one loan id per item, in the order
    // given.
    auto ids = loans::add_kit(db.get(), valid_loan(kit[0]), kit, clock_at(signing_ns_));
    ASSERT_TRUE(ids.ok()) << ids.error();
    ASSERT_EQ(ids->size(), 3u);
    auto group = column((*ids)[0], "group_id");
    EXPECT_FALSE(group.empty());
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(column((*ids)[i], "item_id"), kit[i]);
        // Every loan of the kit shares one group id, signature and signing time, so a single
        // signature covers the kit.
        EXPECT_EQ(column((*ids)[i], "group_id,signature_json,signed_at"),
                  column((*ids)[0], "group_id,signature_json,signed_at"));
    }
    // A loan of one item stays out of any group.
    EXPECT_EQ(column(add_ok(valid_loan(new_item("Seul"), "2025-05-01", "2025-05-02")), "group_id"), "");

    auto archived = new_item("Projecteur");
    // Raw SQL sets the archived and out-of-service flags directly, with no loan or return
    // involved.
    raw.exec("UPDATE items SET archived=1 WHERE id='" + archived + "'");
    auto broken = new_item("Caméra cassée");
    raw.exec("UPDATE items SET out_of_service=1 WHERE id='" + broken + "'");
    struct Case
    {
        const char* label;
        std::vector<std::string> items;
        std::string message;
    };
    auto free_one = new_item("Libre");
    // A fault in one item is prefixed with its name in « ». An id with no item gets a generic
    // message. A kit needs 2 to 20 distinct items, so a duplicate and a single item are refused
    // alike. kit[1] is still lent by the kit above on the default days.
    const std::vector<Case> cases = {
        {"an item already lent on the days",
         {free_one, kit[1]},
         "« Trépied » : Ce matériel est déjà réservé sur cette période (dates incluses)."},
        {"an archived item", {free_one, archived}, "« Projecteur » : Matériel introuvable ou archivé."},
        {"an out-of-service item",
         {broken, free_one},
         "« Caméra cassée » : Ce matériel est hors service : remets-le en service avant de le prêter."},
        {"an unknown item", {free_one, "inconnu"}, "Un matériel du lot est introuvable."},
        {"one item named twice", {free_one, free_one}, "Un lot compte de 2 à 20 matériels différents."},
        {"a single item", {free_one}, "Un lot compte de 2 à 20 matériels différents."},
    };
    // The loan count must not move, so a refused kit writes none of its loans, not even those for
    // free items.
    auto before = raw.one("SELECT count(*) FROM loans");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto refused = loans::add_kit(db.get(), valid_loan(c.items[0]), c.items, clock_at(signing_ns_));
        EXPECT_EQ(refused.ok() ? "" : refused.error(), c.message);
        EXPECT_EQ(raw.one("SELECT count(*) FROM loans"), before);
    }
}

TEST_F(LoanReturn, AKitComesBackAtOnceEachItemWithItsOwnCheckOrNotAtAll)
{
    std::vector<std::string> kit = {new_item("Sony FX30"), new_item("Trépied")};
    auto ids = *loans::add_kit(db.get(), valid_loan(kit[0]), kit, clock_at(signing_ns_));
    // The second check breaks a rule: neither loan is returned, and the message names its item.
    auto refused = record({{ids[0], "conforme", {}, "", {}}, {ids[1], "anomalie", {}, "", {}}});
    // In a multi-check return, the error is prefixed with the faulty item's name, and no loan is
    // returned.
    EXPECT_EQ(refused.error(), "« Trépied » : Décris ce qui a été constaté dans la note : elle est requise sauf si le "
                               "matériel est conforme et complet.");
    EXPECT_EQ(raw.one("SELECT count(*) FROM loans WHERE returned_date IS NOT NULL"), "0");

    // Once both checks are valid, each loan keeps its own state. Only the hors_service one takes
    // its item out of service.
    ASSERT_TRUE(record({{ids[0], "conforme", {}, "", {}}, {ids[1], "hors_service", {}, "Pied cassé.", {photo}}}).ok());
    EXPECT_EQ(column(ids[0], "returned_date,return_state"), "2025-03-05|conforme");
    EXPECT_EQ(column(ids[1], "returned_date,return_state"), "2025-03-05|hors_service");
    // Sorted by name, Sony FX30 comes before Trépied, which gives '0,1'.
    EXPECT_EQ(raw.one("SELECT group_concat(out_of_service) FROM (SELECT out_of_service FROM items ORDER BY name)"),
              "0,1");
}

// A kit and a loan of one of its items, asked at once from two windows for the same days: one
// wins, and a refused kit leaves none of its loans behind.
TEST_F(LoanReturn, AKitRacingALoanOfOneOfItsItemsLeavesOneWinnerAndNoHalfKit)
{
    // Each round uses three fresh items, so rounds never share an item.
    constexpr int rounds = 60;
    std::vector<std::vector<std::string>> kits;
    for (int i = 0; i < rounds; ++i)
        kits.push_back({new_item("Caméra " + std::to_string(i)), new_item("Trépied " + std::to_string(i)),
                        new_item("Micro " + std::to_string(i))});
    // Both threads wait at the barrier after opening their connection, so each round's two
    // requests start together.
    std::barrier start_line(2);
    std::vector<std::string> outcome[2];
    auto racer = [&](int side) {
        for (int round = 0; round < rounds; ++round) {
            // A new connection per side per round acts like a separate window. A failed open
            // becomes that side's outcome and fails the one-winner check.
            auto conn = lendra::open(path);
            start_line.arrive_and_wait();
            std::string result;
            if (!conn) {
                result = conn.error();
            } else if (side == 0) {
                // Here the kit is added without a clock argument, on the default days of
                // valid_loan.
                auto kit = loans::add_kit(conn->get(), valid_loan(kits[round][0]), kits[round]);
                result = kit.ok() ? "ok" : kit.error();
            } else {
                auto single =
                    loans::add(conn->get(), valid_loan(kits[round][1 + round % 2], "2025-03-05", "2025-03-06"));
                result = single.ok() ? "ok" : single.error();
            }
            outcome[side].push_back(result);
        }
    };
    std::thread first(racer, 0), second(racer, 1);
    first.join();
    second.join();
    for (int round = 0; round < rounds; ++round) {
        int wins = (outcome[0][round] == "ok") + (outcome[1][round] == "ok");
        EXPECT_EQ(wins, 1) << round << ": " << outcome[0][round] << " / " << outcome[1][round];
        // Counts the grouped loans on this round's items: three if the kit won and none if it
        // lost, never a part.
        auto kit_rows = raw.one("SELECT count(*) FROM loans WHERE group_id<>'' AND item_id IN ('" + kits[round][0] +
                                "','" + kits[round][1] + "','" + kits[round][2] + "')");
        EXPECT_EQ(kit_rows, outcome[0][round] == "ok" ? "3" : "0") << round;
    }
    // The result is a count as text; '0' means no item has two open loans on a shared day.
    EXPECT_EQ(overlapping_open_loans(), "0");
}

// A loan made before texts were kept in one form may hold an accessory with a mark nobody sees
// (here a byte-order mark from a spreadsheet cell): the page sends the name as it shows it.
TEST_F(LoanReturn, AnAccessoryIsFoundWhateverInvisibleMarksItWasKeptWith)
{
    auto loan = lent_with_accessories();
    // Rewrites the loan's kept item snapshot so that its accessory list has the invisible mark
    // right after Chargeur, followed by a newline and Sac.
    raw.exec("UPDATE loans SET item_snapshot=json_set(item_snapshot,'$.accessories','Chargeur'||char(65279)||"
             "char(10)||'Sac') WHERE id='" +
             loan + "'");
    // The page sends plain 'Chargeur', which must still match the marked entry.
    auto recorded = record({{loan, "conforme", {"Chargeur"}, "Oublié.", {}}});
    ASSERT_TRUE(recorded.ok()) << recorded.error();
    // The missing list is stored with the name as sent, without the mark.
    EXPECT_EQ(column(loan, "return_missing"), R"(["Chargeur"])");
}
