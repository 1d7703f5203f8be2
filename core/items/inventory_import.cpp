/*
 * Turns an uploaded inventory file into new items in three stages. `read_file` yields a table of
 * records, `guess` proposes a field for each header column, and `preview` or `import` run the
 * shared `judge` over the data rows. `judge` reads the serial numbers and eight-character id
 * prefixes already in the database, then builds each row's item, sets its status and picks its id.
 * It adds to those sets as it goes, so later rows see earlier ones. `preview` only reads, while
 * `import` repeats the judging under a write lock and adds the rows marked for import.
 */
#include "items/inventory_import.h"

#include "readers/csv.h"
#include "store/sqlite.h"
#include "store/text.h"
#include "store/uuid.h"
#include "readers/xlsx.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <set>
#include <utility>

namespace lendra::inventory_import {
namespace {

constexpr const char* bad_value = "Valeur invalide : écris un montant comme 12,34 ou 1 234,50 €.";
constexpr const char* bad_mapping = "Choisis un champ pour chaque colonne du fichier, et la colonne « Nom ».";
constexpr const char* nothing_to_import = "Aucune ligne à importer.";
// Empty serials are left out, so items without a serial never count as duplicates of each other.
constexpr std::string_view select_serials = "SELECT serial FROM items WHERE serial<>''";
// Labels print the first eight characters of the id, and a scan finds an item by them: an id
// whose short form another item has would make that item's labels find nothing.
constexpr std::string_view select_short_ids = "SELECT substr(id,1,8) FROM items";

// Maps each field to the name the pages send, for `field_name` and `field_named`; the lookup is a
// linear scan, which is enough for 11 entries.
constexpr std::array<std::pair<Field, std::string_view>, 11> names{{
    {Field::ignore, "ignore"},
    {Field::name, "name"},
    {Field::category, "category"},
    {Field::owner, "owner"},
    {Field::owner_name, "owner_name"},
    {Field::value, "value"},
    {Field::location, "location"},
    {Field::serial, "serial"},
    {Field::notes, "notes"},
    {Field::accessories, "accessories"},
    {Field::id, "id"},
}};

// Case, accents and the spaces around and between words do not count.
std::string folded(std::string_view text)
{
    // utf8proc_map allocates `out` with malloc, so `owned` frees it with std::free on every return
    // path, including the error return.
    utf8proc_uint8_t* out = nullptr;
    auto length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                     &out, static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD | UTF8PROC_STRIPMARK | UTF8PROC_COMPOSE));
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
    std::string result;
    // A negative length is a utf8proc error code, for example on invalid UTF-8, and the text then
    // folds to the empty string, which matches no header or label.
    if (length < 0)
        return result;
    std::string_view mapped(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
    // Runs of spaces, tabs, underscores and hyphens collapse into one space, so "Numéro_de-série"
    // and "numero  de serie" both give "numero de serie".
    bool space = false;
    for (char c : trim(mapped)) {
        bool blank = c == ' ' || c == '\t' || c == '_' || c == '-';
        if (blank && !space)
            result += ' ';
        else if (!blank)
            result += c;
        space = blank;
    }
    return result;
}

// Keys are already folded, so a header is matched after passing through `folded`; for example
// "Valeur (EUR)" becomes "valeur (eur)" and maps to the value field.
constexpr std::array<std::pair<std::string_view, Field>, 16> headers{{
    {"nom", Field::name},
    {"categorie", Field::category},
    {"proprietaire", Field::owner},
    {"nom du proprietaire", Field::owner_name},
    {"nom proprietaire", Field::owner_name},
    {"valeur", Field::value},
    {"valeur eur", Field::value},
    {"valeur (eur)", Field::value},
    {"valeur €", Field::value},
    {"emplacement", Field::location},
    {"numero de serie", Field::serial},
    {"n° de serie", Field::serial},
    {"notes", Field::notes},
    {"accessoires", Field::accessories},
    {"identifiant", Field::id},
    {"id", Field::id},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> category_labels{{
    {"camera", "camera"},
    {"camera / prise de vues", "camera"},
    {"prise de vues", "camera"},
    {"light", "light"},
    {"eclairage", "light"},
    {"display", "display"},
    {"diffusion tv / projection", "display"},
    {"sound", "sound"},
    {"son", "sound"},
    {"computer", "computer"},
}};
// The empty label turns a blank owner cell into "school", the same owner `judge` gives a row whose
// file has no owner column.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> owner_labels{{
    {"school", "school"},
    {"ecole", "school"},
    {"personal", "personal"},
    {"personnel", "personal"},
    {"association", "association"},
    {"asbl", "association"},
    {"other", "other"},
    {"autre", "other"},
    {"", "school"},
}};

template <std::size_t N>
std::string code_of(const std::array<std::pair<std::string_view, std::string_view>, N>& table, std::string_view text)
{
    // The cell is folded before the lookup, so "Éclairage" and "ECLAIRAGE" both become "light".
    auto key = folded(text);
    for (auto [label, code] : table)
        if (key == label)
            return std::string(code);
    if (key == "informatique")
        return "computer";
    // An unmatched label is returned trimmed but unfolded, so the item rules' message shows the
    // user's own spelling.
    return std::string(trim(text)); // left as written: the item rules name it unknown
}

// The export guards a cell that a spreadsheet would take for a formula with an apostrophe.
std::string_view unguarded(std::string_view cell)
{
    // A lone apostrophe, or an apostrophe before ordinary text such as "'abc", is kept as written.
    if (cell.size() < 2 || cell.front() != '\'')
        return cell;
    // Leading spaces after the apostrophe are skipped for the test only, and the returned cell
    // keeps them: "' =A1" gives " =A1".
    auto rest = trim(cell.substr(1));
    if (!rest.empty() && (rest.front() == '=' || rest.front() == '+' || rest.front() == '-' || rest.front() == '@'))
        return cell.substr(1);
    return cell;
}

// Serials compare trimmed and lowercased byte by byte with std::tolower, so " AB12 " and "ab12"
// clash.
std::string serial_key(std::string_view serial)
{
    std::string key(trim(serial));
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    return key;
}

Result<Preview> judge(sqlite3* db, const std::vector<std::vector<std::string>>& records,
                      const std::vector<std::size_t>& lines, const std::vector<Field>& mapping)
{
    // The mapping must give one field per header column and exactly one column to the name; an
    // empty table fails here as well.
    if (records.empty() || mapping.size() != records.front().size() ||
        std::count(mapping.begin(), mapping.end(), Field::name) != 1)
        return fail(bad_mapping);
    // Any field other than ignore may appear only once, so two columns can never both write the
    // same member of an item.
    for (Field field : mapping)
        if (field != Field::ignore && std::count(mapping.begin(), mapping.end(), field) > 1)
            return fail(bad_mapping);

    std::set<std::string> serials;
    {
        auto stmt = LENDRA_TRY(Statement::prepare(db, select_serials));
        while (LENDRA_TRY(stmt.step()))
            serials.insert(serial_key(stmt.text_view(0)));
    }
    // The prefixes of every item's id are loaded, not only some, because any clash would stop that
    // item's labels from being found.
    std::set<std::string> short_ids;
    {
        auto stmt = LENDRA_TRY(Statement::prepare(db, select_short_ids));
        while (LENDRA_TRY(stmt.step()))
            short_ids.insert(stmt.text(0));
    }

    Preview preview;
    // Index 0 is the header, so data rows start at 1.
    for (std::size_t r = 1; r < records.size(); ++r) {
        const auto& record = records[r];
        Row row;
        row.line = r < lines.size() ? lines[r] : r + 1;
        row.item.owner = "school";
        std::string value_text;
        std::string given_id;
        for (std::size_t c = 0; c < mapping.size(); ++c) {
            // A record shorter than the header reads its missing cells as empty, and every cell
            // loses a formula guard before its field sees it.
            std::string cell(unguarded(c < record.size() ? std::string_view(record[c]) : std::string_view()));
            switch (mapping[c]) {
            case Field::ignore:
                break;
            case Field::name:
                row.item.name = std::string(trim(cell));
                break;
            case Field::category:
                row.item.category = code_of(category_labels, cell);
                break;
            case Field::owner:
                row.item.owner = code_of(owner_labels, cell);
                break;
            case Field::owner_name:
                row.item.owner_name = std::string(trim(cell));
                break;
            case Field::value:
                value_text = cell;
                break;
            case Field::location:
                row.item.location = cell;
                break;
            case Field::serial:
                row.item.serial = std::string(trim(cell));
                break;
            case Field::notes:
                row.item.notes = cell;
                break;
            case Field::accessories:
                row.item.accessories = cell;
                break;
            case Field::id:
                given_id = normalize(cell);
                break;
            }
        }
        // Each row keeps only the last message passed to `say`, and `say` also sets the status.
        auto say = [&](Status status, std::string message) {
            row.status = status;
            row.message = "Ligne " + std::to_string(row.line) + " : " + message;
        };
        // An empty value cell gives no amount rather than an error, and the item then has no
        // value.
        auto value = cents(value_text);
        if (!value) {
            say(Status::error, value.error());
        } else {
            row.item.value_cents = *value;
            row.item = items::normalized(row.item);
            auto valid = items::validate_item(row.item);
            if (!valid)
                say(Status::error, valid.error());
        }
        // Only rows still to import reserve their serial, so a row with an error does not turn a
        // later row with the same serial into a duplicate.
        if (row.status == Status::to_import && !row.item.serial.empty()) {
            auto key = serial_key(row.item.serial);
            if (!serials.insert(key).second)
                say(Status::duplicate,
                    "numéro de série « " + row.item.serial + " » déjà dans l’inventaire ou plus haut dans le fichier.");
        }
        if (row.status == Status::to_import) {
            // An id printed on labels already stays the item's, when it is free and its short form
            // is no other item's; otherwise the item gets a new one.
            if (auto parsed = parse_uuid(given_id)) {
                // The id is rewritten in its canonical form before its first eight characters are
                // compared, so differently written copies of the same id clash.
                auto id = format_uuid(*parsed);
                if (short_ids.insert(id.substr(0, 8)).second)
                    row.id = std::move(id);
            }
            // New ids are drawn until their eight-character prefix is unused. Each chosen prefix
            // joins `short_ids`, so later rows in the same file cannot take it either.
            while (row.id.empty()) {
                auto id = LENDRA_TRY(new_uuid());
                if (short_ids.insert(id.substr(0, 8)).second)
                    row.id = std::move(id);
            }
        }
        // Exactly one of the three counters grows per row, so their sum always equals
        // `rows.size()`.
        ++(row.status == Status::to_import   ? preview.to_import
           : row.status == Status::duplicate ? preview.duplicates
                                             : preview.errors);
        preview.rows.push_back(std::move(row));
    }
    return preview;
}

} // namespace

Result<Table> read_file(std::span<const std::uint8_t> bytes)
{
    // The byte limit applies before the format is known, so CSV and XLSX share it.
    if (bytes.size() > csv::max_bytes)
        return fail("Fichier trop volumineux : 10 Mo au plus.");
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    Table table;
    // XLSX files are ZIP archives and start with the ZIP local-header signature; anything else is
    // read as CSV.
    if (!text.starts_with("PK\x03\x04")) {
        auto read = LENDRA_TRY(csv::read(text));
        table.records = std::move(read.records);
        table.lines = std::move(read.lines);
        return table;
    }
    auto workbook = LENDRA_TRY(xlsx::Workbook::open(bytes));
    // Only the first sheet with any cells is used; the function returns inside the loop once that
    // sheet is read, and empty sheets are skipped.
    for (std::size_t index = 0; index < workbook.sheets().size(); ++index) {
        auto sheet = LENDRA_TRY(workbook.read_sheet(index));
        if (sheet.empty())
            continue;
        // The height counted here includes blank rows that are dropped below, so a sheet can fail
        // this bound even when fewer records would remain.
        if (sheet.height() > csv::max_records)
            return fail("Fichier trop long : 5 000 lignes au plus, en plus de l’en-tête.");
        if (sheet.width() > csv::max_columns)
            return fail("Trop de colonnes : 200 au plus.");
        for (std::size_t row = 0; row < sheet.height(); ++row) {
            std::vector<std::string> record;
            bool blank = true;
            for (std::size_t column = 0; column < sheet.width(); ++column) {
                record.emplace_back(sheet.cell(row, column));
                blank = blank && is_blank(record.back());
            }
            // A row whose cells are all blank is dropped, while the numbering in `lines` still
            // follows the sheet, so messages name the right sheet row.
            if (blank)
                continue;
            table.records.push_back(std::move(record));
            table.lines.push_back(sheet.first_row() + row);
        }
        return table;
    }
    // Reached when the workbook has no sheets or every sheet is empty.
    return fail("Le fichier est vide.");
}

std::string_view field_name(Field field)
{
    for (auto [f, name] : names)
        if (f == field)
            return name;
    // A field missing from `names` reads as "ignore".
    return "ignore";
}

std::optional<Field> field_named(std::string_view name)
{
    for (auto [f, n] : names)
        if (n == name)
            return f;
    return std::nullopt;
}

std::vector<Field> guess(const std::vector<std::string>& header)
{
    std::vector<Field> mapping;
    for (const auto& title : header) {
        auto key = folded(title);
        Field field = Field::ignore;
        // A header takes a field only when no earlier column holds it, so with two "Nom" columns
        // only the first is mapped and the second is ignored.
        for (auto [text, f] : headers)
            if (key == text && std::find(mapping.begin(), mapping.end(), f) == mapping.end())
                field = f;
        mapping.push_back(field);
    }
    return mapping;
}

Result<std::optional<std::int64_t>> cents(std::string_view text)
{
    // Spaces of any width, the euro sign and "EUR" say nothing of the amount.
    std::string digits;
    std::string_view rest = trim(text);
    if (rest.empty())
        return std::optional<std::int64_t>();
    // The suffixes are tried in order, each once: "12 € EUR" loses "EUR", then "€", leaving "12".
    for (std::string_view noise : {"EUR", "eur", "€"})
        if (rest.ends_with(noise))
            rest = trim(rest.substr(0, rest.size() - noise.size()));
    // The euro sign is three bytes in UTF-8, which is why three bytes are skipped after it.
    if (rest.starts_with("€"))
        rest = trim(rest.substr(3));
    for (std::size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == ' ' || c == '\'')
            continue;
        // The multi-byte spaces are skipped whole by advancing `i` past their remaining bytes, so
        // none of their bytes reaches `digits`.
        if (rest.substr(i).starts_with("\xC2\xA0")) { // no-break space
            ++i;
            continue;
        }
        if (rest.substr(i).starts_with("\xE2\x80\xAF")) { // narrow no-break space
            i += 2;
            continue;
        }
        digits += c;
    }
    // Only a leading minus is taken as the sign; a minus anywhere else stays in `digits` and fails
    // the digit check below.
    bool negative = !digits.empty() && digits.front() == '-';
    if (negative)
        digits.erase(0, 1);
    // The last "," or "." with one or two digits after it is the decimal mark; any other is a
    // thousands separator.
    std::size_t mark = digits.find_last_of(",.");
    std::string whole = digits, fraction;
    // Worked cases: "1234,50" gives whole "1234" and fraction "50", or 123450 cents. "1.234" has
    // three digits after the mark, so it means 123400. "12," has none, so it means 1200.
    if (mark != std::string::npos && digits.size() - mark - 1 <= 2 && digits.size() - mark - 1 >= 1) {
        whole = digits.substr(0, mark);
        fraction = digits.substr(mark + 1);
    }
    whole.erase(std::remove_if(whole.begin(), whole.end(), [](char c) { return c == ',' || c == '.'; }), whole.end());
    if (whole.empty() && fraction.empty())
        return fail(bad_value);
    // Twelve digits at most keep whole × 100 within std::int64_t, and the checks run before
    // std::stoll, so it never meets a non-digit.
    if (whole.size() > 12 || !std::all_of(whole.begin(), whole.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        !std::all_of(fraction.begin(), fraction.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail(bad_value);
    // One decimal digit means tenths: "12,5" gives fraction "50", or 1250 cents.
    if (fraction.size() == 1)
        fraction += '0';
    std::int64_t value = (whole.empty() ? 0 : std::stoll(whole)) * 100 + (fraction.empty() ? 0 : std::stoll(fraction));
    return std::optional<std::int64_t>(negative ? -value : value);
}

Result<Preview> preview(sqlite3* db, const std::vector<std::vector<std::string>>& records,
                        const std::vector<std::size_t>& lines, const std::vector<Field>& mapping)
{
    // One snapshot for the serials and the ids.
    auto snapshot = LENDRA_TRY(Savepoint::begin(db));
    // The savepoint keeps both SELECTs in `judge` within one read, so the serials and the short
    // ids come from the same state of the table.
    auto judged = LENDRA_TRY(judge(db, records, lines, mapping));
    LENDRA_TRY(snapshot.release());
    return judged;
}

Result<std::vector<std::string>> import(sqlite3* db, const std::vector<std::vector<std::string>>& records,
                                        const std::vector<std::size_t>& lines, const std::vector<Field>& mapping)
{
    // Taking the write lock before judging stops another writer from adding a clashing serial or
    // id between the check and the insert.
    auto transaction = LENDRA_TRY(Transaction::begin_immediate(db));
    auto judged = LENDRA_TRY(judge(db, records, lines, mapping));
    // A file with no row to import fails even when it has duplicates or errors, so nothing is
    // committed and no ids are returned.
    if (!judged.to_import)
        return fail(nothing_to_import);
    std::vector<std::string> added;
    for (const auto& row : judged.rows) {
        // Duplicates and rows with errors are skipped, not refused, so the other rows are still
        // added.
        if (row.status != Status::to_import)
            continue;
        LENDRA_TRY(items::add_with_id(db, row.id, row.item));
        added.push_back(row.id);
    }
    // Any error above returns before this commit, so rows added earlier in the loop are never
    // committed.
    LENDRA_TRY(transaction.commit());
    return added;
}

} // namespace lendra::inventory_import
