/*
 * Tests how loans are written and closed: the date parser, every limit loans::add checks and the
 * one fixed order in which it reports them, and how open loans block days, inclusive at both ends
 * and up to today for a late loan. Further tests show what a stored loan freezes (trimmed text,
 * the item as it was, the signature as compact JSON, the signing time in whole milliseconds) and
 * how listings take names from the frozen snapshot. Closing is checked for single loans and for
 * series that succeed or fail as a whole. Two connections race on the same file to show that
 * exactly one booking or close wins. Database errors, setting a lender and the way late items are
 * held round it off.
 */
#include "loans/loans.h"
#include "loans/loan_status.h"

#include "store/database.h"
#include "items/items.h"

#include "loan_fixture.h"
#include "raw_db.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <thread>

namespace loans = lendra::loans;
using lendra::testing::camera;
using lendra::testing::clock_at;
using lendra::testing::moving_stroke;
using lendra::testing::RawDb;
using lendra::testing::rules;
using lendra::testing::TempDir;
using loans::NewLoan;
using loans::Point;
using loans::Signature;
using loans::Stroke;

namespace {

// Expected user-facing messages, compared byte for byte with the errors returned, so any change to
// their wording breaks these tests.
const std::string bad_date = "Date invalide.";
const std::string anomalies_too_long = "Les anomalies sont limitées à 2 000 caractères.";
const std::string rules_not_accepted = "Lis et accepte le règlement de 15 lignes.";
const std::string bad_signer = "Indique le nom du signataire.";
const std::string bad_signature = "Signe dans le cadre avant de confirmer.";
const std::string bad_mail_settings = "Réglages e-mail invalides.";
const std::string end_before_start = "Le retour doit suivre le départ.";
const std::string bad_borrower = "Indique le nom de l\u2019ASBL et du contact (200 caractères maximum).";
const std::string unknown_student = "Étudiant introuvable.";
const std::string unavailable_item = "Matériel introuvable ou archivé.";
const std::string already_booked = "Ce matériel est déjà réservé sur cette période (dates incluses).";
const std::string not_open = "Prêt déjà clôturé ou introuvable.";
const std::string return_before_start = "Le retour ne peut pas précéder le départ.";

// Nanoseconds since the epoch given to clock_at; the loan stores the whole milliseconds,
// 1700000000123, dropping the last six digits.
constexpr std::int64_t signing_ns = 1'700'000'000'123'999'999;

// With the two-byte UTF-8 "é" as piece, repeat builds text whose byte length is double its
// character count, which lets the tests tell a character limit from a byte limit.
std::string repeat(const std::string& piece, std::size_t times)
{
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

// One stroke that moves, then taps until the signature holds `strokes` strokes and `points` points.
Signature signature_of(std::size_t strokes, std::size_t points)
{
    Signature signature{moving_stroke};
    // Needs `points` at least moving_stroke.size() plus strokes minus 1; with fewer, the unsigned
    // `left` wraps around.
    std::size_t left = points - moving_stroke.size();
    for (std::size_t s = 1; s < strokes; ++s) {
        // Every middle stroke is a single-point tap and the last stroke takes whatever points
        // remain, so with strokes = 2 that one tap stroke holds all points beyond the moving
        // stroke.
        std::size_t size = s + 1 == strokes ? left : 1;
        signature.push_back(Stroke(size, Point{0.5, 0.5}));
        left -= size;
    }
    return signature;
}

class Loans : public lendra::testing::LoanDatabase
{
  protected:
    // The row count as text, read through the raw connection; comparing it before and after an add
    // shows whether anything was written.
    std::string loan_rows() { return raw.one("SELECT count(*) FROM loans"); }
};

} // namespace

// Only the exact zero-padded four-digit-year, two-digit-month, two-digit-day form of a real
// calendar day is accepted: leap years follow the Gregorian rule (the 29th of February of 2000
// passes, that of 1900 does not), and any sign, space, other separator, time part or embedded NUL
// is refused.
TEST(LoansDate, AcceptsOnlyTheWrittenFormOfARealDay)
{
    struct Case
    {
        std::string text;
        int year, month, day; // 0 when refused
    };
    const Case cases[] = {
        {"2024-02-29", 2024, 2, 29},
        {"2000-02-29", 2000, 2, 29},
        {"2025-12-31", 2025, 12, 31},
        {"0001-01-01", 1, 1, 1},
        {"9999-12-31", 9999, 12, 31},
        {"2025-02-29", 0, 0, 0},
        {"1900-02-29", 0, 0, 0},
        {"2025-04-31", 0, 0, 0},
        {"2025-02-30", 0, 0, 0},
        {"2025-1-05", 0, 0, 0},
        {"2025-2-3", 0, 0, 0},
        {"25-02-03", 0, 0, 0},
        {"2025-02-03 ", 0, 0, 0},
        {" 2025-02-03", 0, 0, 0},
        {"2025-13-01", 0, 0, 0},
        {"2025-00-10", 0, 0, 0},
        {"2025-01-00", 0, 0, 0},
        {"2025/01/05", 0, 0, 0},
        {"+025-01-05", 0, 0, 0},
        {"2025-+1-05", 0, 0, 0},
        {"12025-01-05", 0, 0, 0},
        {"2025-01-05T00:00", 0, 0, 0},
        {"", 0, 0, 0},
        {std::string("2025-01-0\0", 10), 0, 0, 0},
    };
    for (const auto& c : cases) {
        // Every refusal yields the same message; an accepted text yields a value read back as
        // year, month and day.
        auto parsed = loans::date(c.text);
        if (c.year == 0) {
            ASSERT_FALSE(parsed.ok()) << c.text;
            EXPECT_EQ(parsed.error(), bad_date) << c.text;
            continue;
        }
        ASSERT_TRUE(parsed.ok()) << c.text;
        // The casts let gtest compare and print each part as a plain number.
        EXPECT_EQ(static_cast<int>(parsed->year()), c.year) << c.text;
        EXPECT_EQ(static_cast<unsigned>(parsed->month()), static_cast<unsigned>(c.month)) << c.text;
        EXPECT_EQ(static_cast<unsigned>(parsed->day()), static_cast<unsigned>(c.day)) << c.text;
    }
}

TEST(LoansMailSettings, DefaultIsAnEmptyObject)
{
    EXPECT_EQ(loans::empty_mail_settings(), "{}");
    // A default-built NewLoan already holds the same empty object as its mail settings.
    EXPECT_EQ(NewLoan{}.mail_settings, "{}");
}

TEST_F(Loans, AddChecksEachLimitAndWritesNothingWhenOneFails)
{
    std::string archived = new_item("Ancien trépied");
    // An archived item exists in the database yet must be refused as unavailable.
    ASSERT_TRUE(lendra::items::archive_item(db.get(), archived, true).ok());
    // The wrapper `{"copies":"` plus `"}` takes 13 bytes, so 29 987 filler bytes make the object
    // exactly 30 000 bytes long, as the next line checks.
    std::string object_30000 = R"({"copies":")" + std::string(30'000 - 13, 'a') + "\"}";
    ASSERT_EQ(object_30000.size(), 30'000u);
    // Fourteen rules plus a fifteenth line, padded with x until the whole snapshot is exactly 12
    // 000 bytes; one more byte must be refused.
    std::string rules_12000 = rules(14) + "Dernière règle " + std::string(1, 'x');
    rules_12000 += std::string(12'000 - rules_12000.size(), 'x');

    struct Case
    {
        const char* label;
        std::function<void(NewLoan&)> change;
        std::string message; // empty when accepted
    };
    // Each case changes one field of a valid loan: anomalies up to 2 000 characters, exactly 15
    // non-blank rule lines split by LF or CRLF (a lone CR does not split) in at most 12 000 bytes,
    // a non-blank signer and borrower up to 160 and 200 characters counted before trimming,
    // signatures up to 100 strokes and 20 000 points, a JSON object of at most 30 000 bytes as
    // mail settings, and known students and unarchived items.
    const Case cases[] = {
        {"anomalies of 2 000 accented characters", [](NewLoan& l) { l.anomalies = repeat("é", 2000); }, ""},
        {"anomalies of 2 001 characters", [](NewLoan& l) { l.anomalies = repeat("é", 2001); }, anomalies_too_long},
        {"no anomalies", [](NewLoan& l) { l.anomalies = ""; }, ""},
        {"terms not accepted", [](NewLoan& l) { l.terms_accepted = false; }, rules_not_accepted},
        {"rules separated by blank lines", [](NewLoan& l) { l.rules_snapshot = "\n" + rules(15, "\n \n\t\n"); }, ""},
        {"rules without a final line break",
         [](NewLoan& l) { l.rules_snapshot = rules(15).substr(0, rules(15).size() - 1); }, ""},
        {"rules with CRLF and blank CRLF lines", [](NewLoan& l) { l.rules_snapshot = rules(15, "\r\n\r\n"); }, ""},
        {"14 rules", [](NewLoan& l) { l.rules_snapshot = rules(14); }, rules_not_accepted},
        {"16 rules", [](NewLoan& l) { l.rules_snapshot = rules(16); }, rules_not_accepted},
        {"15 rules on one line joined by carriage returns", [](NewLoan& l) { l.rules_snapshot = rules(15, "\r"); },
         rules_not_accepted},
        {"no rules", [](NewLoan& l) { l.rules_snapshot = ""; }, rules_not_accepted},
        {"15 rules in 12 000 bytes", [&](NewLoan& l) { l.rules_snapshot = rules_12000; }, ""},
        {"15 rules in 12 001 bytes", [&](NewLoan& l) { l.rules_snapshot = rules_12000 + "x"; }, rules_not_accepted},
        {"signer of 160 accented characters", [](NewLoan& l) { l.signer_name = repeat("é", 160); }, ""},
        {"signer of 161 characters", [](NewLoan& l) { l.signer_name = repeat("é", 161); }, bad_signer},
        {"signer of 160 characters and a space, counted before trimming",
         [](NewLoan& l) { l.signer_name = " " + repeat("é", 160); }, bad_signer},
        {"signer of spaces only", [](NewLoan& l) { l.signer_name = "   "; }, bad_signer},
        {"signer of no-break spaces only", [](NewLoan& l) { l.signer_name = "\u00a0\u2003"; }, bad_signer},
        {"no signature", [](NewLoan& l) { l.signature = {}; }, bad_signature},
        {"100 strokes", [](NewLoan& l) { l.signature = signature_of(100, 100 + 2); }, ""},
        {"101 strokes", [](NewLoan& l) { l.signature = signature_of(101, 101 + 2); }, bad_signature},
        {"20 000 points", [](NewLoan& l) { l.signature = signature_of(2, 20'000); }, ""},
        {"20 001 points", [](NewLoan& l) { l.signature = signature_of(2, 20'001); }, bad_signature},
        {"taps of one and two points only",
         [](NewLoan& l) {
             // Neither stroke has more than two points, so no stroke can move and the signature is
             // refused.
             l.signature = {{{0.1, 0.1}}, {{0.2, 0.2}, {0.9, 0.9}}};
         },
         bad_signature},
        {"three points within 0.002 of each other",
         [](NewLoan& l) {
             // The stroke has three points but barely moves, so it is refused like a tap.
             l.signature = {{{0.5, 0.5}, {0.5005, 0.5005}, {0.501, 0.5005}}};
         },
         bad_signature},
        {"a tap beside a stroke that moves",
         [](NewLoan& l) {
             // The tap comes first here: a stroke that moves is enough wherever it sits in the
             // signature.
             l.signature = {{{0.9, 0.9}}, moving_stroke};
         },
         ""},
        {"points at exactly 0 and 1",
         [](NewLoan& l) {
             // The bounds are inclusive: coordinates of exactly 0 and 1 are accepted.
             l.signature = {{{0.0, 0.0}, {1.0, 1.0}, {0.0, 1.0}}};
         },
         ""},
        {"x at 1.0001",
         [](NewLoan& l) {
             // Stepping 0.0001 past either bound, here above 1 and in the next case below 0, is
             // refused.
             l.signature = {{{0.1, 0.1}, {0.5, 0.5}, {1.0001, 0.5}}};
         },
         bad_signature},
        {"y below 0 in a tap",
         [](NewLoan& l) {
             l.signature = {moving_stroke, {{0.5, -0.0001}}};
         },
         bad_signature},
        {"NaN in a tap",
         [](NewLoan& l) {
             // Non-finite values are refused, whether they sit in a tap or in the stroke that
             // moves.
             l.signature = {moving_stroke, {{std::nan(""), 0.5}}};
         },
         bad_signature},
        {"infinity in the moving stroke",
         [](NewLoan& l) {
             l.signature = {{{0.1, 0.1}, {std::numeric_limits<double>::infinity(), 0.5}, {0.3, 0.3}}};
         },
         bad_signature},
        {"empty mail settings object", [](NewLoan& l) { l.mail_settings = "{}"; }, ""},
        {"object with white space around", [](NewLoan& l) { l.mail_settings = " \n{ }\t"; }, ""},
        {"object of 30 000 bytes", [&](NewLoan& l) { l.mail_settings = object_30000; }, ""},
        {"object of 30 001 bytes", [&](NewLoan& l) { l.mail_settings = object_30000 + " "; }, bad_mail_settings},
        {"JSON array", [](NewLoan& l) { l.mail_settings = R"([{"teacher_name":"x"}])"; }, bad_mail_settings},
        {"JSON string", [](NewLoan& l) { l.mail_settings = R"("{}")"; }, bad_mail_settings},
        {"JSON null", [](NewLoan& l) { l.mail_settings = "null"; }, bad_mail_settings},
        {"broken JSON", [](NewLoan& l) { l.mail_settings = R"({"teacher_name":)"; }, bad_mail_settings},
        {"trailing comma", [](NewLoan& l) { l.mail_settings = R"({"a":"b",})"; }, bad_mail_settings},
        {"text after the object", [](NewLoan& l) { l.mail_settings = "{} {}"; }, bad_mail_settings},
        {"empty text", [](NewLoan& l) { l.mail_settings = ""; }, bad_mail_settings},
        {"start without padding", [](NewLoan& l) { l.start_date = "2025-3-03"; }, bad_date},
        {"end on 29 February 2025", [](NewLoan& l) { l.end_date = "2025-02-29"; }, bad_date},
        {"29 February 2024 to 1 March",
         [](NewLoan& l) {
             // The leap day of 2024 is a valid start, and the loan can run across it into March.
             l.start_date = "2024-02-29";
             l.end_date = "2024-03-01";
         },
         ""},
        {"same day", [](NewLoan& l) { l.end_date = l.start_date; }, ""},
        {"end the day before start", [](NewLoan& l) { l.end_date = "2025-03-02"; }, end_before_start},
        {"outside borrower of 200 characters", [](NewLoan& l) { l.borrower = repeat("é", 200); }, ""},
        {"outside borrower of 201 characters", [](NewLoan& l) { l.borrower = repeat("é", 201); }, bad_borrower},
        {"outside borrower of 200 characters and a space", [](NewLoan& l) { l.borrower = repeat("é", 200) + " "; },
         bad_borrower},
        {"outside borrower blank", [](NewLoan& l) { l.borrower = " \t"; }, bad_borrower},
        {"unknown student", [](NewLoan& l) { l.student_id = "0f8fad5b-d9cb-469f-a165-70867728950e"; }, unknown_student},
        {"unknown item", [](NewLoan& l) { l.item_id = "0f8fad5b-d9cb-469f-a165-70867728950e"; }, unavailable_item},
        {"archived item", [&](NewLoan& l) { l.item_id = archived; }, unavailable_item},
    };
    for (const auto& c : cases) {
        // A fresh item for each case, so loans accepted by earlier cases never overlap this one.
        NewLoan loan = valid_loan(new_item());
        c.change(loan);
        std::string rows_before = loan_rows();
        auto id = add(loan);
        if (c.message.empty()) {
            EXPECT_TRUE(id.ok()) << c.label << ": " << id.error();
            if (id.ok()) {
                // An accepted loan is stored on the item it asked for.
                EXPECT_EQ(column(*id, "item_id"), loan.item_id) << c.label;
            }
        } else {
            ASSERT_FALSE(id.ok()) << c.label;
            EXPECT_EQ(id.error(), c.message) << c.label;
            // A refused loan leaves the row count unchanged: no partial write survives.
            EXPECT_EQ(loan_rows(), rows_before) << c.label;
        }
        // sqlite3_get_autocommit is non-zero only when no transaction is open, so every path
        // through add, refused or accepted, must end its transaction.
        EXPECT_TRUE(sqlite3_get_autocommit(db.get())) << c.label << ": a transaction was left open";
    }
}

TEST_F(Loans, AddReportsOnlyTheFirstBrokenRuleInItsFixedOrder)
{
    std::string booked = new_item("Caméra réservée");
    // Holds the whole of March 2025 on this item, so any valid_loan on it overlaps.
    add_ok(valid_loan(booked, "2025-03-01", "2025-03-31"));

    struct Request
    {
        NewLoan loan;
        // Each request carries its own clock, so the clock rule can be broken like the others.
        loans::Clock clock = clock_at(signing_ns);
    };
    struct Rule
    {
        const char* label;
        std::function<void(Request&)> breach;
        std::string message;
    };
    // In the order the rules are checked. Each breach alone breaks its own rule, and applying an
    // earlier one after a later one still breaks the earlier rule.
    const Rule rules_in_order[] = {
        {"anomalies", [](Request& r) { r.loan.anomalies = repeat("a", 2001); }, anomalies_too_long},
        {"terms", [](Request& r) { r.loan.terms_accepted = false; }, rules_not_accepted},
        {"signer", [](Request& r) { r.loan.signer_name = ""; }, bad_signer},
        {"signature", [](Request& r) { r.loan.signature = {}; }, bad_signature},
        {"clock before 1970", [](Request& r) { r.clock = clock_at(-1'000'000); },
         "L\u2019horloge du système indique une date antérieure au 1er janvier 1970."},
        {"mail settings", [](Request& r) { r.loan.mail_settings = "[]"; }, bad_mail_settings},
        {"start date", [](Request& r) { r.loan.start_date = "2025-1-05"; }, bad_date},
        {"end date", [](Request& r) { r.loan.end_date = "2025-02-30"; }, bad_date},
        {"end before start",
         [](Request& r) {
             r.loan.start_date = "2025-03-10";
             r.loan.end_date = "2025-03-09";
         },
         end_before_start},
        {"student", [](Request& r) { r.loan.student_id = "no-such-student"; }, unknown_student},
        {"item", [](Request& r) { r.loan.item_id = "no-such-item"; }, unavailable_item},
        {"overlap", [&](Request& r) { r.loan.item_id = booked; }, already_booked},
    };
    // Taken once before all the pairs: not one of them may write a row.
    std::string rows_before = loan_rows();
    std::string free_item = new_item();
    // For every pair with first at or before later, the later breach is applied and then the
    // first, and only the first rule's message may come back; when first equals later the breach
    // is tried alone. For example, terms with overlap points the loan at the booked item and
    // leaves terms unaccepted, and the answer must be the terms message.
    for (std::size_t first = 0; first < std::size(rules_in_order); ++first) {
        for (std::size_t later = first; later < std::size(rules_in_order); ++later) {
            // A free item, so an overlap arises only from the overlap breach.
            Request request{valid_loan(free_item)};
            rules_in_order[later].breach(request);
            rules_in_order[first].breach(request);
            // Called directly rather than through the fixture so that the request's own clock is
            // passed.
            auto id = loans::add(db.get(), request.loan, request.clock);
            ASSERT_FALSE(id.ok()) << rules_in_order[first].label << " with " << rules_in_order[later].label;
            EXPECT_EQ(id.error(), rules_in_order[first].message)
                << rules_in_order[first].label << " with " << rules_in_order[later].label;
        }
    }
    EXPECT_EQ(loan_rows(), rows_before);
}

TEST_F(Loans, OnlyOpenLoansBlockTheirDaysIncludingBothEnds)
{
    enum class State { open, returned, cancelled };
    struct Case
    {
        const char* label;
        State existing;
        std::string start, end;
        bool blocked;
    };
    // The existing loan runs from the 3rd to the 5th.
    const Case cases[] = {
        {"5th to 8th shares the 5th", State::open, "2025-03-05", "2025-03-08", true},
        {"6th to 9th", State::open, "2025-03-06", "2025-03-09", false},
        {"1st to 10th around it", State::open, "2025-03-01", "2025-03-10", true},
        {"1st to 3rd shares the 3rd", State::open, "2025-03-01", "2025-03-03", true},
        {"1st to 2nd", State::open, "2025-03-01", "2025-03-02", false},
        {"the 4th alone, inside it", State::open, "2025-03-04", "2025-03-04", true},
        {"the same days after a return", State::returned, "2025-03-03", "2025-03-05", false},
        {"1st to 10th after a cancellation", State::cancelled, "2025-03-01", "2025-03-10", false},
    };
    for (const auto& c : cases) {
        std::string item = new_item();
        // Every case starts from an open loan on the 3rd to the 5th of a fresh item.
        std::string existing = add_ok(valid_loan(item, "2025-03-03", "2025-03-05"));
        if (c.existing != State::open) {
            // Closed on the 4th, as a return or a cancellation; a closed loan no longer blocks any
            // day.
            ASSERT_TRUE(loans::close(db.get(), existing, "2025-03-04", c.existing == State::cancelled).ok());
        }
        auto id = add(valid_loan(item, c.start, c.end));
        if (c.blocked) {
            ASSERT_FALSE(id.ok()) << c.label;
            EXPECT_EQ(id.error(), already_booked) << c.label;
        } else {
            EXPECT_TRUE(id.ok()) << c.label << ": " << id.error();
        }
    }
}

TEST_F(Loans, AnOverdueOpenLoanKeepsBlockingUntilClosed)
{
    std::string item = new_item();
    std::string overdue = add_ok(valid_loan(item, "2020-01-06", "2020-01-10"));
    // Asks from the 8th, inside the overdue loan's days, up to 2030.
    auto blocked = add(valid_loan(item, "2020-01-08", "2030-01-01"));
    ASSERT_FALSE(blocked.ok());
    // For an open loan past its end, the refusal names its holder and planned return, day first,
    // instead of the plain overlap message.
    EXPECT_EQ(blocked.error(),
              "Pas encore rendu : prêté à ASBL Les Amis — Marie Leroy, 0470 12 34 56, retour prévu le 10/01/2020.");
    // Returned long after its end; from then on the same request is accepted.
    ASSERT_TRUE(loans::close(db.get(), overdue, "2025-03-01", false).ok());
    EXPECT_TRUE(add(valid_loan(item, "2020-01-08", "2030-01-01")).ok());
}

TEST_F(Loans, AddFreezesTheRequestAndTheItemAsTheyWere)
{
    // Padded with spaces and holding quotes, so the frozen snapshot must be trimmed and
    // JSON-escaped.
    std::string item = new_item("  Sony \"FX30\"  ");
    NewLoan loan = valid_loan(item);
    loan.borrower = "  ASBL Les Amis  ";
    loan.signer_name = "\tMarie Leroy ";
    loan.anomalies = "  Rayure\n";
    loan.rules_snapshot = "  " + rules(15, "\r\n") + "\n";
    loan.mail_settings = R"( {"rules":"a\nb", "copies" : "x@y.be"} )";
    std::string id = add_ok(loan);

    // Borrower, signer and anomalies are stored trimmed, student_id stays NULL, signed_at is
    // signing_ns in whole milliseconds, and the item snapshot freezes the trimmed name and the
    // item's other fields as they were on that day.
    EXPECT_EQ(raw.one("SELECT item_id,student_id,borrower,start_date,end_date,returned_date,cancelled,signer_name,"
                      "signed_at,anomalies,item_snapshot FROM loans WHERE id='" +
                      id + "'"),
              item + "|NULL|ASBL Les Amis|2025-03-03|2025-03-05|NULL|0|Marie Leroy|1700000000123|Rayure|"
                     R"({"name":"Sony \"FX30\"","category":"camera","owner":"association",)"
                     R"("owner_name":"Les Amis de l'Image","serial":"SN-42","accessories":""})");
    // The rules snapshot and the mail settings are kept exactly as sent, untrimmed.
    EXPECT_EQ(column(id, "rules_snapshot"), loan.rules_snapshot);
    EXPECT_EQ(column(id, "mail_settings"), loan.mail_settings);
    // signed_at is stored as text, not as an integer.
    EXPECT_EQ(raw.one("SELECT typeof(signed_at) FROM loans WHERE id='" + id + "'"), "text");
    EXPECT_EQ(id.size(), 36u);
    // A 36-character id with '4' at index 14 matches the layout of a version-4 UUID.
    EXPECT_EQ(id[14], '4');
}

TEST_F(Loans, AStudentLoanTakesTheBorrowerFromTheStudentRow)
{
    // A student row inserted directly; its last name, first name, section and year make up the
    // borrower text.
    raw.exec("INSERT INTO students(id,last_name,first_name,section,year,identity_key) VALUES "
             "('st-1','Lemaire','Zoé','Image','2e','lemaire|zoe|image|2e')");
    std::string item = new_item();
    NewLoan loan = valid_loan(item);
    loan.student_id = "st-1";
    loan.borrower = "ignored text";
    std::string id = add_ok(loan);
    // For a student loan the borrower is built from the student row and the borrower text sent is
    // ignored.
    EXPECT_EQ(column(id, "student_id || '|' || borrower"), "st-1|Lemaire Zoé · Image · 2e");

    loan.student_id = "st-2";
    // New days that do not overlap the first loan, so only the unknown student can cause the
    // refusal.
    loan.start_date = loan.end_date = "2025-04-01";
    auto refused = add(loan);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), unknown_student);
    EXPECT_EQ(loan_rows(), "1");
}

TEST_F(Loans, SignatureIsStoredAsCompactJsonWithShortestNumbers)
{
    struct Case
    {
        Signature signature;
        std::string json;
    };
    // Numbers are written in the shortest form that reads back to the same double, always with a
    // decimal point or an exponent: 0 becomes 0.0, 0.00001 stays decimal while 0.000001 becomes
    // 1e-6, negative zero keeps its sign, and 5e-324, the smallest subnormal, survives.
    const Case cases[] = {
        {{{{0, 1}, {0.5, 0.25}, {0.123456789, 1}}}, "[[[0.0,1.0],[0.5,0.25],[0.123456789,1.0]]]"},
        {{{{0.1, 0.2}, {0.1 + 0.2, 1.0 / 3}, {0.7, 0.7}}},
         "[[[0.1,0.2],[0.30000000000000004,0.3333333333333333],[0.7,0.7]]]"},
        {{{{0.00001, 0.000001}, {0.5, 1.5e-7}, {0.9, 0.0001234}}}, "[[[0.00001,1e-6],[0.5,1.5e-7],[0.9,0.0001234]]]"},
        {{{{0.5, 0.5}}, {{0.0, 0.0}, {0.5, 0.5}, {1.0, 1.0}}, {{0.2, 0.2}, {0.2, 0.2}}},
         "[[[0.5,0.5]],[[0.0,0.0],[0.5,0.5],[1.0,1.0]],[[0.2,0.2],[0.2,0.2]]]"},
        {{{{-0.0, 5e-324}, {0.5, 0.5}, {0.9999999999999999, 1}}},
         "[[[-0.0,5e-324],[0.5,0.5],[0.9999999999999999,1.0]]]"},
    };
    for (const auto& c : cases) {
        NewLoan loan = valid_loan(new_item());
        loan.signature = c.signature;
        std::string id = add_ok(loan);
        EXPECT_EQ(column(id, "signature_json"), c.json);
    }
}

TEST_F(Loans, SignatureNumbersReadBackToTheSameDoubles)
{
    // A fixed seed makes the same points come out on every run.
    std::mt19937_64 random(20250303);
    std::uniform_real_distribution<double> fraction(0.0, 1.0);
    std::uniform_int_distribution<int> scale(0, 40);
    // The moving stroke keeps the signature valid; the second stroke collects 9 000 random points,
    // within the 20 000-point limit.
    Signature signature{moving_stroke, Stroke{}};
    for (int i = 0; i < 9'000; ++i) {
        // Spread over many magnitudes, down to 1e-40, so every layout of the number is met.
        signature[1].push_back({fraction(random), fraction(random) * std::pow(10.0, -scale(random))});
    }
    NewLoan loan = valid_loan(new_item());
    loan.signature = signature;
    std::string json = column(add_ok(loan), "signature_json");

    std::vector<double> read;
    // Skips brackets and commas and reads every other token as a number, in the order the points
    // were written.
    for (const char* p = json.c_str(); *p;) {
        if (*p == '[' || *p == ']' || *p == ',') {
            ++p;
            continue;
        }
        char* end = nullptr;
        read.push_back(std::strtod(p, &end));
        // strtod leaves end at p when no number is read; the fatal assertion stops the loop from
        // spinning on that spot.
        ASSERT_NE(end, p) << "unreadable text at " << p;
        std::string token(p, static_cast<const char*>(end));
        // Every token must contain a '.' or an 'e', so no value is ever written as a bare integer.
        EXPECT_NE(token.find_first_of(".e"), std::string::npos) << token;
        p = end;
    }
    std::vector<double> sent;
    for (const auto& stroke : signature)
        for (const auto& point : stroke)
            sent.insert(sent.end(), {point.x, point.y});
    ASSERT_EQ(read.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(read[i]), std::bit_cast<std::uint64_t>(sent[i])) << i;
}

TEST_F(Loans, SigningTimeIsTheClocksWholeMilliseconds)
{
    struct Case
    {
        std::int64_t ns;
        std::string signed_at;
    };
    // The time is truncated, not rounded: 999 999 ns still gives 0 ms, and one more nanosecond
    // gives 1.
    const Case cases[] = {
        {0, "0"},
        {999'999, "0"},
        {1'000'000, "1"},
        {1'700'000'000'123'999'999, "1700000000123"},
    };
    for (const auto& c : cases) {
        auto id = loans::add(db.get(), valid_loan(new_item()), clock_at(c.ns));
        ASSERT_TRUE(id.ok()) << id.error();
        EXPECT_EQ(column(*id, "signed_at"), c.signed_at);
    }
}

TEST_F(Loans, AddWithoutAClockUsesTheSystemTime)
{
    auto before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto id = loans::add(db.get(), valid_loan(new_item()));
    auto after =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    ASSERT_TRUE(id.ok()) << id.error();
    std::int64_t signed_at = std::stoll(column(*id, "signed_at"));
    // The stored time must fall between the two readings taken around the add.
    EXPECT_LE(before, signed_at);
    EXPECT_LE(signed_at, after);
}

TEST_F(Loans, ListReadsEveryFieldOrderedByStartThenId)
{
    raw.exec("INSERT INTO students(id,last_name,first_name,section,year,identity_key) VALUES "
             "('st-1','Lemaire','Zoé','Image','2e','k')");
    std::string item = new_item();
    std::string other = new_item("Rode NTG");
    // Three rows written directly with ids c, a and b, so that the listing order must come from
    // the query and not from insertion.
    raw.exec("INSERT INTO loans(id,item_id,student_id,borrower,start_date,end_date,returned_date,cancelled,"
             "mail_settings,anomalies,rules_snapshot,signer_name,signature_json,signed_at,item_snapshot) VALUES "
             "('c','" +
             item +
             "',NULL,'ASBL','2025-03-02','2025-03-04',NULL,1,'{\"a\":\"b\"}','Rayure','R',"
             "'Zoé','[[[0.5,0.5]]]','1700000000000','{\"name\":\"Ancien nom\"}'),"
             "('a','" +
             other +
             "','st-1','Lemaire Zoé · Image · 2e','2025-03-02','2025-03-03','2025-03-03',0,"
             "'{}','','','','[]','','{\"name\":\"Rode\"}'),"
             "('b','" +
             item + "',NULL,'X','2025-03-01','2025-03-01',NULL,0,'{}','','','','[]','','{}')");
    auto listed = loans::list(db.get());
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(listed->size(), 3u);
    const auto& b = (*listed)[0];
    const auto& a = (*listed)[1];
    const auto& c = (*listed)[2];
    // b starts on the 1st; a and c both start on the 2nd and are ordered by id.
    EXPECT_EQ(b.id + a.id + c.id, "bac");

    EXPECT_EQ(c.item_snapshot, R"({"name":"Ancien nom"})");
    EXPECT_EQ(c.anomalies, "Rayure");
    EXPECT_EQ(c.rules_snapshot, "R");
    EXPECT_EQ(c.signer_name, "Zoé");
    EXPECT_EQ(c.signature_json, "[[[0.5,0.5]]]");
    EXPECT_EQ(c.signed_at, "1700000000000");
    EXPECT_EQ(c.item_id, item);
    // The item name comes from the snapshot's name, not from the item's current row.
    EXPECT_EQ(c.item_name, "Ancien nom");
    EXPECT_EQ(c.student_id, std::nullopt);
    EXPECT_EQ(c.borrower, "ASBL");
    EXPECT_EQ(c.start_date, "2025-03-02");
    EXPECT_EQ(c.end_date, "2025-03-04");
    EXPECT_EQ(c.returned_date, std::nullopt);
    EXPECT_TRUE(c.cancelled);
    EXPECT_EQ(c.mail_settings, R"({"a":"b"})");

    EXPECT_EQ(a.student_id, std::optional<std::string>("st-1"));
    EXPECT_EQ(a.returned_date, std::optional<std::string>("2025-03-03"));
    EXPECT_FALSE(a.cancelled);
    EXPECT_EQ(a.item_name, "Rode");
    // b's snapshot is an empty object, so its name falls back to the item's current name.
    EXPECT_EQ(b.item_name, "Sony FX30");
}

TEST_F(Loans, ItemNameComesFromTheSnapshotWhenItHoldsOne)
{
    std::string item = new_item("Nom d'origine");
    std::string id = add_ok(valid_loan(item));
    // Renames the item after the loan; the listing must keep the name frozen in the snapshot.
    ASSERT_TRUE(lendra::items::update(db.get(), item, camera("Nom changé")).ok());

    auto frozen = loans::list(db.get());
    ASSERT_TRUE(frozen.ok()) << frozen.error();
    EXPECT_EQ(frozen->at(0).item_name, "Nom d'origine");

    // Snapshots written by other tools, or damaged: the current name stands in without an error.
    struct Case
    {
        std::string snapshot;
        std::string item_name;
    };
    // Only a string name in a top-level object is used, an empty one included; any other shape,
    // broken text or an array nested 100 000 levels deep falls back to the current name without
    // failing the listing.
    const Case cases[] = {
        {R"({"name":"Gardé","serial":"1"})", "Gardé"},
        {R"({"name":""})", ""},
        {R"({"serial":"1"})", "Nom changé"},
        {R"({"name":42})", "Nom changé"},
        {R"({"name":null})", "Nom changé"},
        {R"([{"name":"Dans un tableau"}])", "Nom changé"},
        {R"("texte")", "Nom changé"},
        {R"({"name":"coupé)", "Nom changé"},
        {"not json", "Nom changé"},
        {"", "Nom changé"},
        {std::string(100'000, '[') + std::string(100'000, ']'), "Nom changé"},
    };
    for (const auto& c : cases) {
        // With no WHERE clause this rewrites every loan, and only one exists here.
        raw.exec("UPDATE loans SET item_snapshot='" + c.snapshot + "'");
        auto listed = loans::list(db.get());
        ASSERT_TRUE(listed.ok()) << listed.error();
        EXPECT_EQ(listed->at(0).item_name, c.item_name) << c.snapshot.substr(0, 40);
        EXPECT_EQ(listed->at(0).id, id);
    }
}

TEST_F(Loans, CloseRecordsAReturnOrACancellationOnce)
{
    struct Case
    {
        const char* label;
        bool cancel;
        std::string day;
        std::string message;       // empty when accepted
        std::string returned_then; // returned_date|cancelled afterwards
    };
    // The loan runs from 2025-03-03 to 2025-03-05.
    const Case cases[] = {
        {"return on the start day", false, "2025-03-03", "", "2025-03-03|0"},
        {"return before the planned end", false, "2025-03-04", "", "2025-03-04|0"},
        {"return after the planned end", false, "2025-03-20", "", "2025-03-20|0"},
        {"return the day before the start", false, "2025-03-02", return_before_start, "NULL|0"},
        {"return on a day that does not exist", false, "2025-02-30", bad_date, "NULL|0"},
        {"cancel before the start", true, "2025-03-01", "", "NULL|1"},
        {"cancel with a day that does not exist", true, "2025-02-29", bad_date, "NULL|0"},
        {"cancel with a day without padding", true, "2025-3-4", bad_date, "NULL|0"},
    };
    for (const auto& c : cases) {
        std::string id = add_ok(valid_loan(new_item()));
        auto closed = loans::close(db.get(), id, c.day, c.cancel);
        if (c.message.empty())
            EXPECT_TRUE(closed.ok()) << c.label << ": " << closed.error();
        else
            EXPECT_EQ(closed.ok() ? "" : closed.error(), c.message) << c.label;
        // column joins the two fields with '|'; NULL|0 means the loan is still open.
        EXPECT_EQ(column(id, "returned_date,cancelled"), c.returned_then) << c.label;
    }
}

TEST_F(Loans, AllReturnsOfASeriesAreRecordedOrNone)
{
    struct Case
    {
        const char* label;
        int closed_before; // index of a loan already cancelled, or -1
        bool twice;        // the first loan named twice
        std::string day;
        std::string message; // empty when accepted
    };
    const Case cases[] = {
        {"three open loans", -1, false, "2025-03-06", ""},
        {"one closed meanwhile", 1, false, "2025-03-06", not_open},
        {"one named twice", -1, true, "2025-03-06", not_open},
        {"a day before their start", -1, false, "2025-03-02", return_before_start},
    };
    for (const auto& c : cases) {
        std::vector<std::string> ids;
        for (int n = 0; n < 3; ++n)
            ids.push_back(add_ok(valid_loan(new_item())));
        if (c.closed_before >= 0) {
            // One of the three is cancelled before the series is returned.
            ASSERT_TRUE(loans::close(db.get(), ids[c.closed_before], "2025-03-04", true).ok());
        }
        auto named = ids;
        // Naming the first loan twice must refuse the whole series, not return it once.
        if (c.twice)
            named.push_back(ids[0]);
        auto returned = loans::return_all(db.get(), named, c.day);
        EXPECT_EQ(returned.ok() ? "" : returned.error(), c.message) << c.label;
        for (int n = 0; n < 3; ++n) {
            // The cancelled loan stays cancelled; the others are all returned on the day when the
            // series is accepted, and all left open when it is refused.
            std::string expected = n == c.closed_before ? "NULL|1" : c.message.empty() ? c.day + "|0" : "NULL|0";
            EXPECT_EQ(column(ids[n], "returned_date,cancelled"), expected) << c.label << ", loan " << n;
        }
    }
}

TEST_F(Loans, AccessoriesAreKeptOneALineAndFrozenWithTheLoan)
{
    auto item = camera("Sony FX30");
    item.accessories = "  Batterie NP-FZ100 \r\n\n Chargeur\n";
    auto item_id = lendra::items::add(db.get(), item);
    ASSERT_TRUE(item_id.ok()) << item_id.error();
    // Accessories are stored one per line, each line trimmed, blank lines dropped and CRLF reduced
    // to LF.
    EXPECT_EQ(raw.one("SELECT accessories FROM items"), "Batterie NP-FZ100\nChargeur");
    std::string id = add_ok(valid_loan(*item_id));
    item.accessories = "Batterie seule";
    // Changes the item's accessories after the loan was made.
    ASSERT_TRUE(lendra::items::update(db.get(), *item_id, item).ok());

    auto summaries = lendra::items::list_summaries(db.get());
    ASSERT_TRUE(summaries.ok());
    EXPECT_EQ(summaries->at(0).accessories, "Batterie seule");
    // The loan names what went out with the item on its day.
    EXPECT_EQ(column(id, "json_extract(item_snapshot, '$.accessories')"), "Batterie NP-FZ100\nChargeur");
}

TEST_F(Loans, ASecondCloseOrAnUnknownIdIsRefused)
{
    struct Case
    {
        bool first_cancel;
        bool second_cancel;
    };
    // All four pairs of return and cancellation: a second close of either kind is refused whatever
    // the first was.
    for (const auto& c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
        std::string id = add_ok(valid_loan(new_item()));
        ASSERT_TRUE(loans::close(db.get(), id, "2025-03-04", c.first_cancel).ok());
        std::string after_first = column(id, "returned_date,cancelled");
        auto second = loans::close(db.get(), id, "2025-03-05", c.second_cancel);
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error(), not_open);
        // The refused close leaves the first close's values untouched.
        EXPECT_EQ(column(id, "returned_date,cancelled"), after_first);
    }
    auto unknown = loans::close(db.get(), "0f8fad5b-d9cb-469f-a165-70867728950e", "2025-03-04", false);
    ASSERT_FALSE(unknown.ok());
    // An unknown id gets the same message as an already closed loan.
    EXPECT_EQ(unknown.error(), not_open);
}

// Two connections race to book one item on overlapping days, the way two windows' commands
// would. The write lock taken before the checks must let exactly one through, and the loser
// must wait for the lock rather than fail with the engine's busy error.
TEST_F(Loans, RacingBookingsOfOneItemLeaveExactlyOneWinner)
{
    // Each round races on a fresh item, so every round starts with nothing booked.
    constexpr int rounds = 200;
    std::vector<std::string> items;
    for (int i = 0; i < rounds; ++i)
        items.push_back(new_item("Caméra " + std::to_string(i)));

    std::barrier start_line(2);
    std::vector<std::string> outcome[2];
    // The longest time any single add took, shared by both threads.
    std::atomic<std::int64_t> longest_ms{0};
    auto racer = [&](int side) {
        for (int round = 0; round < rounds; ++round) {
            // A new connection per round and per thread on the same database file, as two windows
            // would hold.
            auto conn = lendra::open(path);
            // Days to come, whatever the clock says: the planned days alone decide.
            NewLoan loan = valid_loan(items[round], side == 0 ? "2099-03-03" : "2099-03-05",
                                      side == 0 ? "2099-03-05" : "2099-03-08");
            // Both threads wait here, so their adds start together.
            start_line.arrive_and_wait();
            auto began = std::chrono::steady_clock::now();
            // A failed open is turned into a failed add carrying the open's error.
            auto id = conn ? loans::add(conn->get(), loan) : lendra::Result<std::string>(lendra::fail(conn.error()));
            auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
            std::int64_t seen = longest_ms.load();
            // compare_exchange_weak reloads `seen` when it fails, so the loop ends once the stored
            // maximum is at least this round's time.
            while (took.count() > seen && !longest_ms.compare_exchange_weak(seen, took.count())) {
            }
            outcome[side].push_back(id.ok() ? "ok" : id.error());
        }
    };
    std::thread first(racer, 0), second(racer, 1);
    first.join();
    second.join();

    for (int round = 0; round < rounds; ++round) {
        std::string pair = outcome[0][round] + " / " + outcome[1][round];
        // Per round, one side must succeed and the other get the overlap message, in either order.
        EXPECT_TRUE(pair == "ok / " + already_booked || pair == already_booked + " / ok") << round << ": " << pair;
    }
    // The database must hold no pair of open loans that overlap.
    EXPECT_EQ(overlapping_open_loans(), "0");
    // The loser waited for the lock and answered well under five seconds.
    EXPECT_LT(longest_ms.load(), 5000);
}

// Two windows close the same loan at once, one as a return and one as a cancellation. Exactly one
// may win, and the loan must end in the winner's state: a return never turns into a cancellation.
TEST_F(Loans, RacingClosesOfOneLoanLeaveTheFirstCloseInPlace)
{
    constexpr int rounds = 200;
    std::vector<std::string> ids;
    for (int i = 0; i < rounds; ++i)
        ids.push_back(add_ok(valid_loan(new_item("Caméra " + std::to_string(i)))));

    std::barrier start_line(2);
    std::vector<std::string> outcome[2];
    auto racer = [&](int side) {
        for (int round = 0; round < rounds; ++round) {
            auto conn = lendra::open(path);
            start_line.arrive_and_wait();
            // Side 0 returns the loan and side 1 cancels it, on the same day.
            auto closed = conn ? loans::close(conn->get(), ids[round], "2025-03-04", side == 1)
                               : lendra::Result<void>(lendra::fail(conn.error()));
            outcome[side].push_back(closed.ok() ? "ok" : closed.error());
        }
    };
    std::thread returner(racer, 0), canceller(racer, 1);
    returner.join();
    canceller.join();

    for (int round = 0; round < rounds; ++round) {
        std::string pair = outcome[0][round] + " / " + outcome[1][round];
        std::string state = column(ids[round], "returned_date,cancelled");
        // The loan's stored state must match whichever side reported success.
        if (pair == "ok / " + not_open)
            EXPECT_EQ(state, "2025-03-04|0") << round;
        else if (pair == not_open + " / ok")
            EXPECT_EQ(state, "NULL|1") << round;
        else
            ADD_FAILURE() << round << ": " << pair << " -> " << state;
    }
}

// A failing database is not an unknown loan or student: its own text reaches the user.
TEST_F(Loans, DatabaseFailuresKeepTheirOwnText)
{
    std::string item = new_item();
    std::string id = add_ok(valid_loan(item));
    NewLoan for_student = valid_loan(item, "2025-04-01", "2025-04-02");
    for_student.student_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // Renamed behind the connection's back, as a damaged or foreign file would be.
    raw.exec("ALTER TABLE students RENAME TO students_gone; ALTER TABLE loans RENAME TO loans_gone");

    auto closed = loans::close(db.get(), id, "2025-03-04", false);
    ASSERT_FALSE(closed.ok());
    // The engine's own message comes back instead of the one for a closed or unknown loan.
    EXPECT_EQ(closed.error(), "no such table: loans");
    auto added = loans::add(db.get(), for_student);
    ASSERT_FALSE(added.ok());
    // The add reaches the student lookup and reports the engine's error rather than an unknown
    // student.
    EXPECT_EQ(added.error(), "no such table: students");
}

// A loan made before the mail settings existed gets its lender once, beside the keys it kept;
// one that names a lender keeps it.
TEST_F(Loans, TheLenderOfALoanWithoutOneIsSetOnce)
{
    struct Case
    {
        const char* label;
        std::string kept; // the loan's mail settings
        std::string name;
        std::string email;
        std::string message; // empty when accepted
        std::string after;   // the mail settings afterwards
    };
    const std::string rules_only = R"({"rules":"1. Soin"})";
    // Name and email are trimmed, a blank name counts as none, names may hold at most 120
    // characters and an address with a comma is refused; in the accepted cases the rewritten
    // object keeps the other keys and lists its keys alphabetically.
    const Case cases[] = {
        {"settings without a teacher", rules_only, "  Mme Dupont ", " dupont@ecole.be ", "",
         R"({"rules":"1. Soin","teacher_email":"dupont@ecole.be","teacher_name":"Mme Dupont"})"},
        {"empty settings", "{}", "Mme Dupont", "dupont@ecole.be", "",
         R"({"teacher_email":"dupont@ecole.be","teacher_name":"Mme Dupont"})"},
        {"a blank teacher counts as none", R"({"teacher_name":"  "})", "M. Lenoir", "lenoir@ecole.be", "",
         R"({"teacher_email":"lenoir@ecole.be","teacher_name":"M. Lenoir"})"},
        {"a teacher already named", R"({"teacher_name":"M. Dubois","teacher_email":"dubois@ecole.be"})", "Mme Dupont",
         "dupont@ecole.be", "Le professeur prêteur de ce prêt est déjà renseigné.",
         R"({"teacher_name":"M. Dubois","teacher_email":"dubois@ecole.be"})"},
        {"no name", rules_only, "   ", "dupont@ecole.be",
         "Renseigne le nom du professeur prêteur (120 caractères au plus).", rules_only},
        {"a name too long", rules_only, std::string(121, 'x'), "dupont@ecole.be",
         "Renseigne le nom du professeur prêteur (120 caractères au plus).", rules_only},
        {"an address that reaches into other fields", rules_only, "Mme Dupont", "dupont@ecole.be,x@y.be",
         "L’adresse e-mail « dupont@ecole.be,x@y.be » n’est pas valide.", rules_only},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string id = add_ok(valid_loan(new_item()));
        // Replaces the loan's mail settings with the case's object before the lender is set.
        raw.exec("UPDATE loans SET mail_settings='" + c.kept + "' WHERE id='" + id + "'");
        auto set = loans::set_lender(db.get(), id, c.name, c.email);
        EXPECT_EQ(set.ok() ? "" : set.error(), c.message);
        EXPECT_EQ(column(id, "mail_settings"), c.after);
    }
    auto unknown = loans::set_lender(db.get(), "0f0e0d0c-0b0a-4908-8706-050403020100", "Mme Dupont", "dupont@ecole.be");
    // An unknown loan id gets its own message.
    EXPECT_EQ(unknown.ok() ? "" : unknown.error(), "Prêt introuvable.");
}

// An open loan holds its item until it is closed: past its planned end it still holds every day up
// to today (the tests' clock says 2023-11-14), and whoever asks for those days is told who has it.
TEST_F(Loans, AnItemNotYetReturnedIsNotLentAgainUpToToday)
{
    enum class Existing { open, returned, cancelled };
    struct Case
    {
        const char* label;
        std::string start, end; // the existing loan
        Existing state;
        std::string new_start, new_end;
        std::string message; // empty when accepted
    };
    // Names the holder and the planned end of the existing loan, day first.
    const std::string still_out =
        "Pas encore rendu : prêté à ASBL Les Amis — Marie Leroy, 0470 12 34 56, retour prévu le 05/11/2023.";
    const std::string booked = "Ce matériel est déjà réservé sur cette période (dates incluses).";
    // A late open loan holds every day from its start up to today, but not tomorrow or before it
    // began; a closed loan holds nothing; a loan ending today, or one to come, holds only its own
    // days and gets the plain overlap message.
    const Case cases[] = {
        {"late and open, asked for today", "2023-11-01", "2023-11-05", Existing::open, "2023-11-14", "2023-11-16",
         still_out},
        {"late and open, asked between its end and today", "2023-11-01", "2023-11-05", Existing::open, "2023-11-08",
         "2023-11-09", still_out},
        {"late and open, asked from tomorrow", "2023-11-01", "2023-11-05", Existing::open, "2023-11-15", "2023-11-20",
         ""},
        {"late and open, asked before it began", "2023-11-01", "2023-11-05", Existing::open, "2023-10-20", "2023-10-25",
         ""},
        {"returned late", "2023-11-01", "2023-11-05", Existing::returned, "2023-11-14", "2023-11-16", ""},
        {"cancelled", "2023-11-01", "2023-11-05", Existing::cancelled, "2023-11-14", "2023-11-16", ""},
        {"ending today, asked for today", "2023-11-10", "2023-11-14", Existing::open, "2023-11-14", "2023-11-14",
         booked},
        {"to come, asked for other days", "2023-12-01", "2023-12-05", Existing::open, "2023-11-14", "2023-11-16", ""},
        {"to come, asked for its days", "2023-12-01", "2023-12-05", Existing::open, "2023-12-03", "2023-12-04", booked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string item = new_item();
        std::string existing = add_ok(valid_loan(item, c.start, c.end));
        if (c.state != Existing::open) {
            // Closed on the 6th, after the existing loan's planned end on the 5th.
            ASSERT_TRUE(loans::close(db.get(), existing, "2023-11-06", c.state == Existing::cancelled).ok());
        }
        // The loan form's availability answer says beforehand what the booking then answers.
        auto found = loans::conflicts(db.get(), c.new_start, c.new_end, "2023-11-14");
        ASSERT_TRUE(found.ok()) << found.error();
        std::string foreseen;
        for (const auto& conflict : *found)
            if (conflict.item_id == item)
                foreseen = conflict.message;
        EXPECT_EQ(foreseen, c.message);
        auto added = add(valid_loan(item, c.new_start, c.new_end));
        // The booking must answer exactly what the availability check foresaw, refusal text
        // included.
        EXPECT_EQ(added.ok() ? "" : added.error(), c.message);
    }
}
