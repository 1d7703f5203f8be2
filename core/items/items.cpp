#include "items/items.h"

#include "items/photos.h"
#include "store/sqlite.h"
#include "store/text.h"
#include "store/uuid.h"
#include "items/item_fields.h"

#include <algorithm>
#include <array>
#include <type_traits>

namespace lendra::items {
namespace {

constexpr std::string_view photo_prefix = "data:image/jpeg;base64,";
constexpr std::size_t max_serial_chars = 160;
constexpr std::int64_t max_value_cents = 10'000'000'000;

constexpr std::array<std::string_view, 5> categories{"camera", "light", "display", "sound", "computer"};
constexpr std::array<std::string_view, 4> owners{"school", "personal", "association", "other"};

constexpr const char* bad_category = "Catégorie inconnue.";
constexpr const char* bad_owner = "Propriétaire inconnu.";
constexpr const char* bad_owner_name = "Indique le nom du propriétaire.";
constexpr const char* bad_value = "Valeur invalide.";
constexpr const char* bad_photo = "Photo invalide ou trop volumineuse.";
constexpr const char* bad_serial_photo = "Photo du numéro de série invalide.";
constexpr const char* serial_too_long = "Numéro de série trop long (160 caractères maximum).";
constexpr const char* not_found = "Matériel introuvable.";
constexpr const char* bad_accessories = "Accessoires : 30 lignes au plus, de 120 caractères chacune au plus.";
constexpr const char* cannot_delete = "Suppression impossible : matériel introuvable ou historique de prêt existant. "
                                      "Utilise Archiver pour conserver cet historique.";
constexpr const char* cannot_archive = "Archivage impossible : matériel introuvable ou prêt/réservation non clôturé. "
                                       "Enregistre le retour ou annule la réservation d’abord.";

constexpr std::size_t name_index = item_field_index("name");
static_assert(name_index < item_fields.size());

// The statements that write what a page sends: the id is ?1, the sent fields follow from ?2 in
// the order of `item_fields`.
std::string make_insert_item()
{
    std::string columns = "id";
    std::string slots = "?1";
    int slot = 2;
    for (const auto& field : item_fields)
        if (field.sent_text || field.sent_number) {
            columns += "," + std::string(field.key);
            slots += ",?" + std::to_string(slot++);
        }
    return "INSERT INTO items(" + columns + ") VALUES (" + slots + ")";
}
std::string make_update_item()
{
    std::string sets;
    int slot = 2;
    for (const auto& field : item_fields)
        if (field.sent_text || field.sent_number)
            sets += (sets.empty() ? "" : ",") + std::string(field.key) + "=?" + std::to_string(slot++);
    return "UPDATE items SET " + sets + " WHERE id=?1";
}
const std::string insert_item = make_insert_item();
const std::string update_item = make_update_item();
// Listing is done in two steps because photos make rows large: sorting whole rows would copy
// every photo into the engine's sorter, and spill it to a temporary file, before reading it
// again. The order is taken from the small keys first, then each row is read once.
constexpr std::string_view select_item_order = "SELECT rowid FROM items ORDER BY created_at DESC, rowid DESC";
const std::string select_item = "SELECT " + item_columns() + " FROM items WHERE rowid=?1";
// One pass in table order: the creation time and the archived flag lie after the photos in the
// row, so every read of them walks the photo's overflow pages; reading the row once and sorting
// the small summaries here walks them once. The photos are measured apart, not read.
std::string summary_columns()
{
    std::string columns = "rowid,created_at";
    for (const auto& field : item_fields)
        columns += field.kind == FieldKind::photo ? ",0" : "," + std::string(field.key);
    return columns;
}
const std::string select_summaries = "SELECT " + summary_columns() + " FROM items";
const std::string select_summary = "SELECT " + summary_columns() + " FROM items WHERE id=?1";
const std::string select_item_by_id = "SELECT " + item_columns() + " FROM items WHERE id=?1";
constexpr std::string_view select_photo = "SELECT photo FROM items WHERE id=?1";
// The loan guards sit inside the statements so that a loan written by another connection
// cannot slip in between a check and the change.
constexpr std::string_view delete_unlent_item =
    "DELETE FROM items WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM loans WHERE item_id=?1)";
constexpr std::string_view set_archived =
    "UPDATE items SET archived=?2 WHERE id=?1 AND (?2=0 OR NOT EXISTS(SELECT 1 FROM loans WHERE item_id=?1 AND "
    "cancelled=0 AND returned_date IS NULL))";
constexpr std::string_view set_serial = "UPDATE items SET serial=?2,serial_photo=COALESCE(?3,serial_photo) WHERE id=?1";

template <std::size_t N> bool one_of(const std::array<std::string_view, N>& codes, std::string_view value)
{
    return std::find(codes.begin(), codes.end(), value) != codes.end();
}

// Binds the fields shared by insert and update, numbered as in both statements.
void bind_fields(Statement& stmt, const NewItem& item)
{
    int slot = 2;
    for (const auto& field : item_fields) {
        if (field.sent_text)
            stmt.bind(slot++, std::string_view(item.*field.sent_text));
        else if (field.sent_number)
            stmt.bind(slot++, item.*field.sent_number);
    }
}

// Runs a one-row change and reports whether it touched a row.
Result<bool> changed_a_row(sqlite3* db, Statement& stmt)
{
    LENDRA_TRY(stmt.run());
    return sqlite3_changes64(db) > 0;
}

Result<void> expect_change(sqlite3* db, Statement& stmt, const char* message)
{
    auto changed = LENDRA_TRY(changed_a_row(db, stmt));
    if (!changed)
        return fail(message);
    return {};
}

// The size in bytes of a text or blob column of one row, from the row's header: the incremental
// blob handle does not read the value itself. `handle` is kept open from row to row.
struct BlobCloser
{
    void operator()(sqlite3_blob* blob) const { sqlite3_blob_close(blob); }
};
using BlobHandle = std::unique_ptr<sqlite3_blob, BlobCloser>;

Result<std::int64_t> value_bytes(sqlite3* db, BlobHandle& handle, const char* column, std::int64_t rowid)
{
    if (handle && sqlite3_blob_reopen(handle.get(), rowid) == SQLITE_OK)
        return std::int64_t{sqlite3_blob_bytes(handle.get())};
    handle.reset();
    sqlite3_blob* opened = nullptr;
    int rc = sqlite3_blob_open(db, "main", "items", column, rowid, 0, &opened);
    handle.reset(opened);
    if (rc == SQLITE_OK)
        return std::int64_t{sqlite3_blob_bytes(handle.get())};
    // Not a text (a value written by another program): measured the slow way.
    handle.reset();
    auto stmt =
        Statement::prepare(db, std::string("SELECT length(CAST(") + column + " AS BLOB)) FROM items WHERE rowid=?1");
    if (!stmt)
        return std::move(stmt).take_error();
    stmt->bind(1, rowid);
    auto row = LENDRA_TRY(stmt->step());
    return row && !stmt->is_null(0) ? stmt->integer(0) : 0;
}

struct SummaryRow
{
    std::int64_t rowid;
    std::string created_at;
    ItemSummary item;
};

// One column of a row into the member of its field.
void read_member(const Statement& stmt, int column, std::string& out)
{
    out = stmt.text(column);
}
void read_member(const Statement& stmt, int column, std::string_view& out)
{
    out = stmt.text_view(column);
}
void read_member(const Statement& stmt, int column, bool& out)
{
    out = stmt.integer(column) != 0;
}
void read_member(const Statement& stmt, int column, std::optional<std::int64_t>& out)
{
    out = stmt.is_null(column) ? std::nullopt : std::optional<std::int64_t>(stmt.integer(column));
}
// A photo's size in a summary is measured apart.
void read_member(const Statement&, int, std::int64_t&) {}

// The row of select_item or select_item_by_id; a view's texts live as long as the row.
template <typename Text> BasicItem<Text> read_item(const Statement& stmt)
{
    BasicItem<Text> item;
    int column = 0;
    visit_fields([&](const ItemField&, auto& member) { read_member(stmt, column++, member); }, item);
    return item;
}

// An item that owns its texts.
Item owned(const ItemView& view)
{
    Item item;
    visit_fields(
        [](const ItemField&, auto& to, const auto& from) {
            if constexpr (std::is_same_v<std::decay_t<decltype(from)>, std::string_view>)
                to = std::string(from);
            else
                to = from;
        },
        item, view);
    return item;
}

} // namespace

bool valid_photo(std::string_view photo)
{
    return photo.empty() || (photo.size() <= max_photo_bytes && photo.starts_with(photo_prefix) &&
                             photos::decodable_within_budget(photo));
}

namespace {

// Each non-empty line of `text`, trimmed.
std::vector<std::string> accessory_list(std::string_view text)
{
    std::vector<std::string> lines;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = std::min(text.find('\n', start), text.size());
        if (auto line = normalize(text.substr(start, end - start)); !line.empty())
            lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

bool valid_accessories(std::string_view text)
{
    auto lines = accessory_list(text);
    return lines.size() <= max_accessories && std::all_of(lines.begin(), lines.end(), [](const std::string& line) {
               return count_chars(line) <= max_accessory_chars;
           });
}

} // namespace

std::string accessory_lines(std::string_view text)
{
    std::string out;
    for (const auto& line : accessory_list(text)) {
        if (!out.empty())
            out += '\n';
        out.append(line);
    }
    return out;
}

NewItem normalized(const NewItem& item)
{
    NewItem out = item;
    for (const auto& field : item_fields) {
        if (!field.sent_text)
            continue;
        std::string& text = out.*field.sent_text;
        switch (field.keeping) {
        case Keeping::as_is:
            break;
        case Keeping::line:
            text = normalize(text);
            break;
        case Keeping::lines:
            text = normalize(text, Lines::many);
            break;
        case Keeping::accessories:
            text = accessory_lines(text);
            break;
        }
    }
    return out;
}

namespace {

Result<void> check_rules(const NewItem& item)
{
    const auto& name = item_fields[name_index];
    if (is_blank(item.name) || count_chars(item.name) > name.max_chars)
        return fail(name.too_long);
    if (!one_of(categories, item.category))
        return fail(bad_category);
    if (!one_of(owners, item.owner))
        return fail(bad_owner);
    if (item.owner != "school" && is_blank(item.owner_name))
        return fail(bad_owner_name);
    if (item.value_cents && (*item.value_cents < 0 || *item.value_cents > max_value_cents))
        return fail(bad_value);
    for (const auto& field : item_fields)
        if (field.sent_text && field.too_long && count_chars(item.*field.sent_text) > field.max_chars)
            return fail(field.too_long);
    if (!valid_photo(item.photo))
        return fail(bad_photo);
    if (!valid_photo(item.serial_photo))
        return fail(bad_serial_photo);
    if (!valid_accessories(item.accessories))
        return fail(bad_accessories);
    return {};
}

} // namespace

Result<void> validate_item(const NewItem& item)
{
    return check_rules(normalized(item));
}

Result<std::string> add(sqlite3* db, const NewItem& item)
{
    auto id = LENDRA_TRY(new_uuid());
    LENDRA_TRY(add_with_id(db, id, item));
    return id;
}

Result<void> add_with_id(sqlite3* db, std::string_view id, const NewItem& given)
{
    auto item = normalized(given);
    LENDRA_TRY(check_rules(item));
    auto stmt = LENDRA_TRY(Statement::prepare(db, insert_item));
    stmt.bind(1, id);
    bind_fields(stmt, item);
    return stmt.run();
}

Result<void> for_each_item(sqlite3* db, const std::function<void(const ItemView&)>& each)
{
    // Both steps read the same snapshot, so a change by another connection cannot fall between them.
    auto snapshot = LENDRA_TRY(Savepoint::begin(db));

    std::vector<std::int64_t> order;
    {
        auto stmt = LENDRA_TRY(Statement::prepare(db, select_item_order));
        while (LENDRA_TRY(stmt.step()))
            order.push_back(stmt.integer(0));
    }

    auto stmt = LENDRA_TRY(Statement::prepare(db, select_item));
    for (std::int64_t rowid : order) {
        LENDRA_TRY(stmt.reset());
        stmt.bind(1, rowid);
        auto row = LENDRA_TRY(stmt.step());
        if (!row)
            continue;
        each(read_item<std::string_view>(stmt));
    }
    return snapshot.release();
}

Result<std::vector<Item>> list(sqlite3* db)
{
    std::vector<Item> items;
    LENDRA_TRY(for_each_item(db, [&items](const ItemView& view) { items.push_back(owned(view)); }));
    return items;
}

Result<std::vector<ItemSummary>> list_summaries(sqlite3* db, std::optional<std::string_view> only_id)
{
    auto snapshot = LENDRA_TRY(Savepoint::begin(db));
    std::vector<SummaryRow> rows;
    {
        auto stmt = LENDRA_TRY(Statement::prepare(db, only_id ? select_summary : select_summaries));
        if (only_id)
            stmt.bind(1, *only_id);
        while (LENDRA_TRY(stmt.step())) {
            SummaryRow out{stmt.integer(0), stmt.text(1), {}};
            int column = 2;
            visit_summary_fields([&](const ItemField&, auto& member) { read_member(stmt, column++, member); },
                                 out.item);
            rows.push_back(std::move(out));
        }
    }
    BlobHandle photo;
    BlobHandle serial_photo;
    for (SummaryRow& row : rows) {
        row.item.photo_bytes = LENDRA_TRY(value_bytes(db, photo, "photo", row.rowid));
        row.item.serial_photo_bytes = LENDRA_TRY(value_bytes(db, serial_photo, "serial_photo", row.rowid));
    }
    photo.reset();
    serial_photo.reset();
    LENDRA_TRY(snapshot.release());
    // The order of `list`: newest first, the later insertion first within one second.
    std::sort(rows.begin(), rows.end(), [](const SummaryRow& a, const SummaryRow& b) {
        if (a.created_at != b.created_at)
            return a.created_at > b.created_at;
        return a.rowid > b.rowid;
    });
    std::vector<ItemSummary> out;
    out.reserve(rows.size());
    for (SummaryRow& row : rows)
        out.push_back(std::move(row.item));
    return out;
}

Result<Item> find_item(sqlite3* db, std::string_view id)
{
    auto stmt = LENDRA_TRY(Statement::prepare(db, select_item_by_id));
    stmt.bind(1, id);
    auto row = LENDRA_TRY(stmt.step());
    if (!row)
        return fail(not_found);
    return read_item<std::string>(stmt);
}

Result<std::optional<std::string>> item_photo(sqlite3* db, std::string_view id)
{
    auto stmt = LENDRA_TRY(Statement::prepare(db, select_photo));
    stmt.bind(1, id);
    auto row = LENDRA_TRY(stmt.step());
    if (!row)
        return std::optional<std::string>{};
    return std::optional<std::string>{stmt.text(0)};
}

Result<void> update(sqlite3* db, std::string_view id, const NewItem& given)
{
    auto item = normalized(given);
    LENDRA_TRY(check_rules(item));
    auto stmt = LENDRA_TRY(Statement::prepare(db, update_item));
    stmt.bind(1, id);
    bind_fields(stmt, item);
    return expect_change(db, stmt, not_found);
}

Result<void> delete_item(sqlite3* db, std::string_view id)
{
    auto stmt = LENDRA_TRY(Statement::prepare(db, delete_unlent_item));
    stmt.bind(1, id);
    return expect_change(db, stmt, cannot_delete);
}

Result<void> archive_item(sqlite3* db, std::string_view id, bool archived)
{
    auto stmt = LENDRA_TRY(Statement::prepare(db, set_archived));
    stmt.bind(1, id).bind(2, std::int64_t{archived ? 1 : 0});
    return expect_change(db, stmt, cannot_archive);
}

Result<void> update_serial(sqlite3* db, std::string_view id, std::string_view serial,
                           const std::optional<std::string>& photo)
{
    std::string trimmed = normalize(serial);
    if (count_chars(trimmed) > max_serial_chars)
        return fail(serial_too_long);
    if (photo && !valid_photo(*photo))
        return fail(bad_serial_photo);
    auto stmt = LENDRA_TRY(Statement::prepare(db, set_serial));
    stmt.bind(1, id).bind(2, std::string_view(trimmed));
    if (photo)
        stmt.bind(3, std::string_view(*photo));
    else
        stmt.bind_null(3);
    return expect_change(db, stmt, not_found);
}

} // namespace lendra::items

namespace lendra::items {

const std::string& item_columns()
{
    static const std::string columns = [] {
        std::string out;
        for (const auto& field : item_fields)
            out += (out.empty() ? "" : ",") + std::string(field.key);
        return out;
    }();
    return columns;
}

} // namespace lendra::items
