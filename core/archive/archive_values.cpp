/*
 * Judges every row of a rebuilt database inside one immediate transaction. First each bounded text
 * column is measured with SQLite's length(), and any excess refuses the archive. Next each loan's
 * start day, planned end day and, once returned, its return day are parsed by loans::date. Finally
 * each ColumnRule reads its column, collects replacements for the rows that fail its check, and
 * writes them back. JSON columns are parsed with read_json under a byte cap, then either left as
 * they are, trimmed to their valid entries, or reset to an empty form.
 */
#include "archive/archive_values.h"

#include "items/item_service.h"
#include "items/items.h"
#include "loans/loan_return.h"
#include "people/mail.h"
#include "items/photos.h"
#include "store/sqlite.h"
#include "store/stored_json.h"
#include "items/item_fields.h"
#include "people/student_fields.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lendra::archive {
namespace {

// The longest each text may be, in characters, as the program's own checks allow it when it
// writes the field. A borrower built from a student's four fields of 200 characters is longer
// than one typed for an association, hence its room.
struct TextLimit
{
    std::string_view table;
    std::string_view column;
    // Counted as SQLite's length() counts a text value, in characters rather than bytes.
    std::size_t max_chars;
    // Put into the refusal message to name the field.
    const char* what;
};
// The items' and the students' limits come from their fields (item_fields.h, student_fields.h),
// before these.
constexpr TextLimit other_text_limits[] = {
    {"students", "identity_key", 1'000, "la clé d’un élève"},
    {"loans", "borrower", 1'000, "l’emprunteur d’un prêt"},
    {"loans", "signer_name", 160, "le signataire d’un prêt"},
    {"loans", "anomalies", 2'000, "les anomalies d’un prêt"},
    {"loans", "rules_snapshot", 12'000, "le règlement d’un prêt"},
    {"loans", "return_notes", 2'000, "la note de retour d’un prêt"},
    {"loans", "return_state", 20, "l’état de retour d’un prêt"},
    {"loans", "group_id", 64, "le lot d’un prêt"},
    {"loans", "signed_at", 20, "l’heure de signature d’un prêt"},
    {"preferences", "key", 200, "le nom d’un réglage"},
    {"preferences", "value", 1'000'000, "la valeur d’un réglage"},
};

// Days are judged by the loans' own reader of a day: SQLite's date() takes 2026-02-30 as it is.
constexpr const char* select_days = "SELECT CAST(start_date AS TEXT),CAST(end_date AS TEXT),"
                                    "CAST(returned_date AS TEXT),returned_date IS NULL FROM loans";
constexpr const char* bad_days_message = "Sauvegarde refusée : un prêt a une date de début, de retour prévu ou de "
                                         "retour qui n’est pas un jour valide.";

using Json = nlohmann::json;

// Counts bytes, not characters; where a field is limited in characters, callers pass four times
// that limit, the most bytes a UTF-8 character takes.
bool short_string(const Json& value, std::size_t max_bytes)
{
    return value.is_string() && value.get_ref<const std::string&>().size() <= max_bytes;
}

bool digits(const Json& value)
{
    // Only ASCII digits, 1 to 20 of them: "1700000000" passes, while "", "-1" and "1.5" fail.
    if (!short_string(value, 20))
        return false;
    const auto& text = value.get_ref<const std::string&>();
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

bool day(const Json& value)
{
    // At most 10 bytes, as in 2026-03-01, and it must also parse as a real day, so 2026-02-30
    // fails.
    return short_string(value, 10) && loans::date(value.get_ref<const std::string&>()).ok();
}

bool has(const Json& entry, const char* key, const std::function<bool(const Json&)>& ok)
{
    // An entry fails when the key is missing; when the key is present, its value must pass `ok`.
    auto found = entry.find(key);
    return found != entry.end() && ok(*found);
}

// A JSON list kept by the program, with the entries it writes: none when the text is fine as it
// is, else the list of its well-formed entries (at most `max_entries`), or the empty list.
struct ListRule
{
    std::size_t max_bytes;
    std::size_t max_entries;
    std::function<bool(const Json&)> entry;
};

std::optional<std::string> checked_list(std::string_view text, const ListRule& rule)
{
    // Any value that read_json does not give back as an array is replaced whole by "[]".
    auto list = read_json(text, rule.max_bytes);
    if (!list.is_array())
        return std::string("[]");
    Json kept = Json::array();
    // An entry is kept if it passes and fewer than max_entries are already kept. A list of 5 with
    // one bad entry is rewritten with the other 4, and 1'200 valid service entries are cut to the
    // first 1'000.
    for (const auto& entry : list)
        if (kept.size() < rule.max_entries && rule.entry(entry))
            kept.push_back(entry);
    // Equal sizes mean every entry passed and none was cut, so the stored text stays exactly as it
    // is.
    if (kept.size() == list.size())
        return std::nullopt;
    // The `replace` handler turns invalid UTF-8 inside kept strings into replacement characters,
    // so dump does not throw.
    return kept.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A JSON object kept by the program: none when fine, else `empty`.
std::optional<std::string> checked_object(std::string_view text, std::size_t max_bytes, const char* empty,
                                          const std::function<bool(const Json&)>& ok)
{
    // The value is kept only when it parses to an object and that object passes `ok`; anything
    // else becomes `empty`.
    auto object = read_json(text, max_bytes);
    if (object.is_object() && ok(object))
        return std::nullopt;
    return std::string(empty);
}

// Strokes are arrays of [x, y] number pairs. The point count runs across all strokes, so 100
// strokes of 200 points each reach the 20'000 maximum.
bool signature_strokes(const Json& strokes)
{
    // The bounds a new loan's signature is held to (signature.cpp).
    constexpr std::size_t max_strokes = 100;
    constexpr std::size_t max_points = 20'000;
    if (!strokes.is_array() || strokes.size() > max_strokes)
        return false;
    std::size_t points = 0;
    for (const auto& stroke : strokes) {
        if (!stroke.is_array())
            return false;
        for (const auto& point : stroke) {
            if (!point.is_array() || point.size() != 2 || !point[0].is_number() || !point[1].is_number())
                return false;
            // Pre-incremented, so the 20'001st point is the one that fails.
            if (++points > max_points)
                return false;
        }
    }
    return true;
}

bool snapshot_fields(const Json& snapshot)
{
    // Only these keys are length-checked, each to 32'000 bytes when present; missing keys and any
    // other keys are not looked at.
    for (const char* key : {"name", "category", "owner", "owner_name", "serial", "accessories"})
        if (auto found = snapshot.find(key); found != snapshot.end() && !short_string(*found, 32'000))
            return false;
    return true;
}

// `check` returns none to keep a value, or else the text to store in its place.
struct ColumnRule
{
    const char* table;
    const char* column;
    std::function<std::optional<std::string>(std::string_view)> check;
};

std::vector<ColumnRule> column_rules()
{
    // A return photo must pass both the stored-photo check and a JPEG decode check.
    auto photo_ok = [](const Json& photo) {
        return photo.is_string() && items::valid_photo(photo.get_ref<const std::string&>()) &&
               photos::readable_jpeg(photo.get_ref<const std::string&>());
    };
    // Item photos get only valid_photo, and a failing one is replaced by an empty text.
    auto plain_photo = [](std::string_view photo) -> std::optional<std::string> {
        return items::valid_photo(photo) ? std::nullopt : std::optional<std::string>("");
    };
    return {
        {"items", "photo", plain_photo},
        {"items", "serial_photo", plain_photo},
        {"items", "service_log",
         [](std::string_view text) {
             return checked_list(
                 text,
                 {1'000'000, 1'000, [](const Json& entry) {
                      // A service entry must be an object whose four keys are all present: a digit
                      // time, a boolean, a bounded note and a loan id of at most 64 bytes.
                      return entry.is_object() && has(entry, "at", digits) &&
                             has(entry, "out", [](const Json& v) { return v.is_boolean(); }) &&
                             has(entry, "note",
                                 [](const Json& v) { return short_string(v, 4 * items::max_service_note_chars); }) &&
                             has(entry, "loan_id", [](const Json& v) { return short_string(v, 64); });
                  }});
         }},
        {"items", "usual_kit",
         [](std::string_view text) {
             return checked_list(
                 text, {64 * 1024, items::max_usual_kit, [](const Json& id) { return short_string(id, 64); }});
         }},
        {"loans", "extensions",
         [](std::string_view text) {
             return checked_list(text, {64 * 1024, 100, [](const Json& entry) {
                                            return entry.is_object() && has(entry, "from", day) &&
                                                   has(entry, "to", day) && has(entry, "at", digits);
                                        }});
         }},
        {"loans", "return_missing",
         [](std::string_view text) {
             return checked_list(text, {64 * 1024, items::max_accessories, [](const Json& line) {
                                            return short_string(line, 4 * items::max_accessory_chars);
                                        }});
         }},
        {"loans", "return_photos",
         [photo_ok](std::string_view text) {
             return checked_list(text, {10'000'000, loans::max_return_photos, photo_ok});
         }},
        {"loans", "signature_json",
         [](std::string_view text) -> std::optional<std::string> {
             auto strokes = read_json(text, 2'000'000);
             return signature_strokes(strokes) ? std::nullopt : std::optional<std::string>("[]");
         }},
        {"loans", "mail_settings",
         [](std::string_view text) {
             return checked_object(text, mail::max_settings_bytes, "{}", [](const Json&) { return true; });
         }},
        {"loans", "return_state",
         [](std::string_view state) -> std::optional<std::string> {
             // Only these four states are kept; any other state becomes the empty one.
             for (std::string_view known : {"", "conforme", "anomalie", "hors_service"})
                 if (state == known)
                     return std::nullopt;
             return std::string();
         }},
        {"loans", "signed_at",
         [](std::string_view at) -> std::optional<std::string> {
             // An empty text passes too, because find_first_not_of finds nothing in it.
             return at.find_first_not_of("0123456789") == std::string_view::npos ? std::nullopt
                                                                                 : std::optional<std::string>("");
         }},
        // An empty snapshot is filled again from the item once the rows are in.
        {"loans", "item_snapshot",
         [](std::string_view text) -> std::optional<std::string> {
             // An empty snapshot is kept as it is and not parsed.
             if (text.empty())
                 return std::nullopt;
             return checked_object(text, 64 * 1024, "", snapshot_fields);
         }},
    };
}

// Item limits come first, then student limits, then other_text_limits; a field without `what` gets
// no limit here.
std::vector<TextLimit> text_limits()
{
    std::vector<TextLimit> limits;
    for (const auto& field : items::item_fields)
        if (field.what)
            limits.push_back({"items", field.key, field.max_chars, field.what});
    for (const auto& field : students::student_fields)
        if (field.what)
            limits.push_back({"students", field.key, field.max_chars, field.what});
    limits.insert(limits.end(), std::begin(other_text_limits), std::end(other_text_limits));
    return limits;
}

// Runs one EXISTS query per limit, so the first limit in list order that some row exceeds gives
// the message.
Result<void> check_text_limits(sqlite3* db)
{
    for (const auto& limit : text_limits()) {
        // Table and column names come from the fixed lists, never from outside.
        std::string sql = "SELECT EXISTS(SELECT 1 FROM " + std::string(limit.table) + " WHERE length(" +
                          std::string(limit.column) + ")>?1)";
        auto stmt = LENDRA_TRY(Statement::prepare(db, sql));
        stmt.bind(1, static_cast<std::int64_t>(limit.max_chars));
        // EXISTS always yields one row, and a value of 1 means at least one row is over the limit.
        if (LENDRA_TRY(stmt.step()) && stmt.integer(0) != 0)
            return fail(std::string("Sauvegarde refusée : ") + limit.what + " dépasse " +
                        std::to_string(limit.max_chars) + " caractères.");
    }
    return {};
}

// Reads the column once, keeps what must change, then writes it: a table is not changed while
// its rows are being read.
Result<void> apply(sqlite3* db, const ColumnRule& rule)
{
    // Holds the changes keyed by rowid, with each row's new text.
    std::vector<std::pair<std::int64_t, std::string>> changes;
    {
        // CAST to TEXT means a number or blob stored in the column is judged as text.
        auto read = LENDRA_TRY(
            Statement::prepare(db, std::string("SELECT rowid,CAST(") + rule.column + " AS TEXT) FROM " + rule.table));
        while (LENDRA_TRY(read.step()))
            if (auto changed = rule.check(read.text_view(1)))
                changes.emplace_back(read.integer(0), std::move(*changed));
    }
    auto write = LENDRA_TRY(
        Statement::prepare(db, std::string("UPDATE ") + rule.table + " SET " + rule.column + "=?2 WHERE rowid=?1"));
    for (const auto& [rowid, text] : changes) {
        // The one prepared UPDATE is reset and rebound for each changed row.
        LENDRA_TRY(write.reset());
        write.bind(1, rowid).bind(2, std::string_view(text));
        LENDRA_TRY(write.run());
    }
    return {};
}

} // namespace

Result<void> check_values(sqlite3* db)
{
    // An immediate transaction takes the write lock before the first read. Any refusal returns
    // without reaching commit.
    auto transaction = LENDRA_TRY(Transaction::begin_immediate(db));
    LENDRA_TRY(check_text_limits(db));
    auto days = LENDRA_TRY(Statement::prepare(db, select_days));
    while (LENDRA_TRY(days.step())) {
        // Column 3 is 1 when returned_date is NULL, so only a returned loan has its return day
        // checked.
        bool returned = days.integer(3) == 0;
        if (!loans::date(days.text_view(0)) || !loans::date(days.text_view(1)) ||
            (returned && !loans::date(days.text_view(2))))
            return fail(bad_days_message);
    }
    // The rules apply in column_rules order, each one finishing its writes before the next one
    // reads.
    for (const auto& rule : column_rules())
        LENDRA_TRY(apply(db, rule));
    return transaction.commit();
}

} // namespace lendra::archive
