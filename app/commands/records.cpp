/*
 * Converts between the JSON the pages send or receive and the program's item, student and loan
 * records. Readers take a `json_read::Value`, check the types of the listed keys before reporting
 * the first missing required key, and only then build the record, so a rejected call never yields
 * a half-read one. Item and student readers and writers walk the field tables `item_fields` and
 * `student_fields` through member pointers, so the key order follows the table. Loans are written
 * whole or as summaries by one shared writer, and return checks take each photo either as a data
 * URL or as the name of a byte argument that a caller-supplied callback turns into one.
 */
#include "records.h"

#include "items/photos.h"
#include "loans/loan_status.h"
#include "items/item_fields.h"
#include "people/student_fields.h"

#include <type_traits>

namespace lendra::records {
namespace {

// The pages' reader checks the listed keys' types first, then reports the first missing
// required one: a record's readers do the same, in two steps when other keys lie between.
struct Field
{
    // The JSON key, compared as given by `json_read::field`.
    std::string_view key;
    // When false, the key may be absent or null; when true, it must be present and a string, and a
    // null counts as a wrong type.
    bool required;
};

// Skips absent keys and returns the first wrong type in list order, so a wrong type later in the
// list is still reported before any missing key.
Result<void> string_types(json_read::Value value, std::initializer_list<Field> fields)
{
    for (const auto& field : fields) {
        auto found = json_read::field(value, field.key);
        if (!found)
            continue;
        // Only optional keys may hold null; a required key set to null falls through to the string
        // test and is rejected.
        if (!field.required && found->is_null())
            continue;
        if (!found->is_string())
            return json_read::invalid_type(*found, "a string");
    }
    return {};
}

// Reports only the first missing required key in list order; optional keys are never checked here.
Result<void> required_present(json_read::Value value, std::initializer_list<Field> fields)
{
    for (const auto& field : fields)
        if (field.required && !json_read::field(value, field.key))
            return json_read::missing_field(field.key);
    return {};
}

// With `{{"a", true}, {"b", true}}` and a value `{"b": 3}`, the answer is b's wrong type, not a's
// absence, because every type is checked before any presence.
Result<void> expect_strings(json_read::Value value, std::initializer_list<Field> fields)
{
    LENDRA_TRY(string_types(value, fields));
    return required_present(value, fields);
}

// Absent, null or non-string keys all give `fallback`, so callers must run the type and presence
// checks first when a wrong value has to be refused rather than replaced.
std::string text_of(json_read::Value value, std::string_view key, std::string_view fallback = "")
{
    auto found = json_read::field(value, key);
    if (!found || !found->is_string())
        return std::string(fallback);
    // `take_value` is only reached once `is_string` holds.
    return json_read::string(*found).take_value();
}

} // namespace

Result<items::NewItem> read_new_item(json_read::Value value)
{
    LENDRA_TRY(json_read::expect_object(value, "NewItem"));
    using items::item_fields;
    // The required texts' types, then the number's, then the optional texts', then the first
    // required key missing: the order in which the pages' reader reported them.
    for (const auto& field : item_fields)
        if (field.sent_text && field.required)
            LENDRA_TRY(string_types(value, {{field.key, true}}));
    // Filled field by field through the tables' member pointers; a field with neither a sent
    // number nor a sent text keeps its default.
    items::NewItem item;
    for (const auto& field : item_fields)
        if (field.sent_number)
            item.*field.sent_number = LENDRA_TRY(json_read::optional_int64(value, field.key));
    // Optional texts that are absent or null become empty strings.
    for (const auto& field : item_fields)
        if (field.sent_text && !field.required)
            item.*field.sent_text = LENDRA_TRY(json_read::optional_string(value, field.key)).value_or("");
    // Presence is checked only after the number and optional text types, so a bad number is
    // reported before a missing required text.
    for (const auto& field : item_fields)
        if (field.sent_text && field.required)
            LENDRA_TRY(required_present(value, {{field.key, true}}));
    // The checks above guarantee these keys are present strings, so `text_of` never falls back
    // here.
    for (const auto& field : item_fields)
        if (field.sent_text && field.required)
            item.*field.sent_text = text_of(value, field.key);
    return item;
}

namespace {

// One field of an item into its JSON object; a photo the pages could not decode within bounds
// (stored by an older version or brought in by a restore) is not handed to them: the item shows
// without it, as with no photo at all.
void write_member(json_write::ObjectWriter& object, const items::ItemField& field, std::string_view text)
{
    // A photo that fails the budget is written as an empty text, the same JSON as an item with no
    // photo.
    if (field.kind == items::FieldKind::photo && !photos::decodable_within_budget(text))
        text = {};
    object.text(field.key, text);
}
void write_member(json_write::ObjectWriter& object, const items::ItemField& field, bool flag)
{
    object.boolean(field.key, flag);
}
void write_member(json_write::ObjectWriter& object, const items::ItemField& field, std::optional<std::int64_t> number)
{
    object.optional_integer(field.key, number);
}
// A photo in the inventory list: its size.
void write_member(json_write::ObjectWriter& object, const items::ItemField& field, std::int64_t bytes)
{
    // Chosen when the visited member is a plain `int64`, as in the summary's photo sizes: field
    // `photo` becomes key `photo_bytes`.
    object.integer(std::string(field.key) + "_bytes", bytes);
}

} // namespace

void append_item(std::string& out, const items::ItemView& item)
{
    // Reserving the photos' text sizes up front keeps a large data URL from growing `out` several
    // times while the object is written.
    json_write::reserve_more(out, 256 + item.serial_photo.size() + item.photo.size() + item.name.size() +
                                      item.owner_name.size() + item.location.size() + item.serial.size() +
                                      item.notes.size());
    json_write::ObjectWriter object(out);
    // `visit_fields` supplies each member, and overload resolution on its type picks the matching
    // `write_member`.
    items::visit_fields([&](const items::ItemField& field, const auto& member) { write_member(object, field, member); },
                        item);
}

void append_item_summary(std::string& out, const items::ItemSummary& item)
{
    // No photo text sizes are added because a summary carries only their byte counts; the larger
    // fixed headroom covers the extra keys.
    json_write::reserve_more(out, 320 + item.name.size() + item.owner_name.size() + item.location.size() +
                                      item.serial.size() + item.notes.size());
    json_write::ObjectWriter object(out);
    items::visit_summary_fields(
        [&](const items::ItemField& field, const auto& member) { write_member(object, field, member); }, item);
}

namespace {

// A signature is an array of strokes, each an array of `[x, y]` number pairs; one bad stroke or
// point rejects the whole signature.
Result<loans::Signature> read_signature(json_read::Value value)
{
    auto strokes = LENDRA_TRY(json_read::array(value));
    loans::Signature signature;
    signature.reserve(strokes.size());
    // `[[[1,2],[3,4]],[]]` gives two strokes, the second empty: an empty stroke is accepted.
    for (json_read::Value stroke_value : strokes) {
        auto points = LENDRA_TRY(json_read::array(stroke_value));
        loans::Stroke& stroke = signature.emplace_back();
        stroke.reserve(points.size());
        for (json_read::Value point_value : points) {
            auto pair = LENDRA_TRY(json_read::array(point_value, "an array of length 2"));
            // A point such as `[1,2,3]` fails with "invalid length 3, expected an array of length
            // 2".
            if (pair.size() != 2)
                return fail("invalid length " + std::to_string(pair.size()) + ", expected an array of length 2");
            auto x = LENDRA_TRY(json_read::number(pair[0]));
            auto y = LENDRA_TRY(json_read::number(pair[1]));
            stroke.push_back({x, y});
        }
    }
    return signature;
}

} // namespace

// Only fields with a text member are read, and each field's `sent` decides whether it is required;
// fields that only have a flag keep their defaults.
Result<students::Student> read_student(json_read::Value value)
{
    LENDRA_TRY(json_read::expect_object(value, "Student"));
    using students::student_fields;
    for (const auto& field : student_fields)
        if (field.text)
            LENDRA_TRY(string_types(value, {{field.key, field.sent}}));
    // Runs after every type check, so a wrong type anywhere wins over a missing key.
    for (const auto& field : student_fields)
        if (field.text)
            LENDRA_TRY(required_present(value, {{field.key, field.sent}}));
    students::Student student;
    for (const auto& field : student_fields)
        if (field.text)
            student.*field.text = text_of(value, field.key);
    return student;
}

// The first element that fails rejects the whole list, so an import never receives part of it.
Result<std::vector<students::Student>> read_students(json_read::Value value)
{
    auto elements = LENDRA_TRY(json_read::array(value));
    std::vector<students::Student> out;
    out.reserve(elements.size());
    for (json_read::Value element : elements) {
        auto student = LENDRA_TRY(read_student(element));
        out.push_back(std::move(student));
    }
    return out;
}

void append_student(std::string& out, const students::Student& student)
{
    json_write::ObjectWriter object(out);
    // Each table entry has either a text or a flag member; the one set decides whether the key is
    // written as text or boolean, in table order.
    for (const auto& field : students::student_fields) {
        if (field.text)
            object.text(field.key, student.*field.text);
        else
            object.boolean(field.key, student.*field.flag);
    }
}

std::string write_preview(const students::Preview& preview)
{
    std::string out;
    // Key order here is the order the pages receive; the ignored rows and refused e-mails are
    // written as their own nested objects.
    json_write::ObjectWriter(out)
        .array("students", preview.students, append_student)
        .integer("ignored", preview.ignored)
        .integer("uncertain_years", preview.uncertain_years)
        .array("ignored_rows", preview.ignored_rows,
               [](std::string& row_out, const students::IgnoredRow& row) {
                   json_write::ObjectWriter(row_out)
                       .text("sheet", row.sheet)
                       .integer("row", row.row)
                       .text("reason", row.reason);
               })
        .integer("bad_emails", preview.bad_emails)
        .array("bad_email_rows", preview.bad_email_rows, [](std::string& row_out, const students::BadEmail& row) {
            json_write::ObjectWriter(row_out).text("sheet", row.sheet).integer("row", row.row).text("email", row.email);
        });
    return out;
}

std::string write_import_result(const students::ImportResult& result)
{
    std::string out;
    json_write::ObjectWriter(out).integer("inserted", result.inserted).integer("duplicates", result.duplicates);
    return out;
}

Result<loans::NewLoan> read_new_loan(json_read::Value value)
{
    LENDRA_TRY(json_read::expect_object(value, "NewLoan"));
    // Every listed string type is checked, then the first missing required key, before the boolean
    // and the signature are looked at.
    LENDRA_TRY(expect_strings(value, {{"item_id", true},
                                      {"student_id", false},
                                      {"borrower", true},
                                      {"start_date", true},
                                      {"end_date", true},
                                      {"mail_settings", false},
                                      {"rules_snapshot", false},
                                      {"signer_name", false},
                                      {"anomalies", false}}));
    loans::NewLoan loan;
    // Absent or null leaves the default; any non-boolean value rejects the loan.
    if (auto accepted = json_read::field(value, "terms_accepted"); accepted && !accepted->is_null()) {
        auto flag = LENDRA_TRY(json_read::boolean(*accepted));
        loan.terms_accepted = flag;
    }
    // Absent or null leaves the loan unsigned; a malformed signature rejects the whole request.
    if (auto strokes = json_read::field(value, "signature"); strokes && !strokes->is_null()) {
        auto signature = LENDRA_TRY(read_signature(*strokes));
        loan.signature = std::move(signature);
    }
    loan.item_id = text_of(value, "item_id");
    // A null `student_id` passed the type check but leaves the field unset rather than empty.
    if (auto student = json_read::field(value, "student_id"); student && student->is_string())
        loan.student_id = text_of(value, "student_id");
    loan.borrower = text_of(value, "borrower");
    loan.start_date = text_of(value, "start_date");
    loan.end_date = text_of(value, "end_date");
    // Unlike the other optional texts, which fall back to an empty string, missing mail settings
    // get `empty_mail_settings()`.
    loan.mail_settings = text_of(value, "mail_settings", loans::empty_mail_settings());
    loan.rules_snapshot = text_of(value, "rules_snapshot");
    loan.signer_name = text_of(value, "signer_name");
    loan.anomalies = text_of(value, "anomalies");
    return loan;
}

namespace {

// `whole` adds the four heavy keys, and the reserve counts `return_photos` only then; the
// remaining keys keep the same relative order in both forms.
void append_loan_fields(std::string& out, const loans::Loan& loan, bool whole, std::string_view today)
{
    json_write::reserve_more(out, 512 + loan.signature_json.size() + loan.rules_snapshot.size() +
                                      loan.mail_settings.size() + loan.item_snapshot.size() + loan.anomalies.size() +
                                      loan.return_notes.size() + (whole ? loan.return_photos.size() : 0));
    json_write::ObjectWriter object(out);
    if (whole)
        object.text("item_snapshot", loan.item_snapshot);
    object.text("anomalies", loan.anomalies);
    if (whole)
        object.text("rules_snapshot", loan.rules_snapshot);
    object.text("signer_name", loan.signer_name);
    if (whole)
        object.text("signature_json", loan.signature_json);
    object.text("signed_at", loan.signed_at)
        .text("id", loan.id)
        .text("item_id", loan.item_id)
        .text("item_name", loan.item_name)
        .optional_text("student_id", loan.student_id)
        .text("borrower", loan.borrower)
        .text("start_date", loan.start_date)
        .text("end_date", loan.end_date)
        .optional_text("returned_date", loan.returned_date)
        .boolean("cancelled", loan.cancelled)
        .text("state", loans::loan_state_name(loans::loan_state(loan, today)))
        .text("mail_settings", loan.mail_settings)
        .text("extensions", loan.extensions)
        .text("accessories", loan.accessories)
        .text("return_state", loan.return_state)
        .text("return_notes", loan.return_notes)
        .text("return_missing", loan.return_missing)
        .text("group_id", loan.group_id);
    if (whole)
        object.text("return_photos", loan.return_photos);
}

} // namespace

void append_loan(std::string& out, const loans::Loan& loan, std::string_view today)
{
    append_loan_fields(out, loan, true, today);
}

void append_loan_summary(std::string& out, const loans::Loan& loan, std::string_view today)
{
    append_loan_fields(out, loan, false, today);
}

namespace {

// Each entry is either a string kept as it is, or an object whose `bytes` key names a call
// argument passed to `sent`.
Result<std::vector<std::string>> read_photos(json_read::Value value, const SentPhoto& sent)
{
    auto entries = LENDRA_TRY(json_read::array(value));
    std::vector<std::string> photos;
    for (auto entry : entries) {
        if (entry.is_string()) {
            photos.push_back(LENDRA_TRY(json_read::string(entry)));
            continue;
        }
        auto name = json_read::field(entry, "bytes");
        // With no `sent`, as in the default argument, the `{"bytes": name}` form is refused, so
        // only data URLs are accepted.
        if (!name || !name->is_string() || !sent)
            return json_read::invalid_type(entry, "a data URL or the name of its bytes");
        auto argument = LENDRA_TRY(json_read::string(*name));
        // Whatever `sent` returns is kept, including an empty string for bytes it would not turn
        // into a data URL.
        photos.push_back(LENDRA_TRY(sent(argument)));
    }
    return photos;
}

} // namespace

// `loan_id` and `state` must be strings; `notes` defaults to empty, and `missing` and `photos`
// stay empty when absent or null.
Result<std::vector<loans::ReturnCheck>> read_return_checks(json_read::Value value, const SentPhoto& sent)
{
    auto entries = LENDRA_TRY(json_read::array(value));
    std::vector<loans::ReturnCheck> checks;
    for (auto entry : entries) {
        LENDRA_TRY(json_read::expect_object(entry, "ReturnCheck"));
        loans::ReturnCheck check;
        check.loan_id = LENDRA_TRY(json_read::required_string(entry, "loan_id"));
        check.state = LENDRA_TRY(json_read::required_string(entry, "state"));
        check.notes = LENDRA_TRY(json_read::optional_string(entry, "notes")).value_or("");
        if (auto missing = json_read::field(entry, "missing"); missing && !missing->is_null())
            check.missing = LENDRA_TRY(json_read::strings(*missing));
        if (auto photos = json_read::field(entry, "photos"); photos && !photos->is_null())
            check.photos = LENDRA_TRY(read_photos(*photos, sent));
        // Checks keep the order in which they were sent.
        checks.push_back(std::move(check));
    }
    return checks;
}

} // namespace lendra::records
