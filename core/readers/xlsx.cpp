/*
 * Reads an XLSX workbook held in memory. Workbook::open indexes the zip entries by lower-case
 * name, follows the package relationships to the workbook part, lists its tabs and loads the
 * shared-string table. read_sheet later streams one worksheet part through a SheetBuilder. Each
 * part passes through read_part, which feeds XML events to one of the XmlHandler subclasses here,
 * and every read of one workbook counts against a single budget of inflated bytes. SheetBuilder
 * collects cells in arrival order and folds repeated positions; on finish it sorts them into a
 * row-indexed Sheet whose texts live either in its own buffer or in the shared table it points to.
 */
#include "readers/xlsx.h"

#include "store/text.h"
#include "readers/xlsx_part.h"
#include "readers/xlsx_text.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <unordered_set>

#include <expat.h>
#include <zip.h>

namespace lendra::xlsx {

// The workbook's table of shared strings, one text after another.
class SharedStrings
{
  public:
    // Strings are indexed in the order they were appended; at and overlong take an index below
    // size().
    std::size_t size() const { return ends_.size(); }
    std::string_view at(std::size_t index) const
    {
        // ends_ holds each string's end offset in text_, so string i runs from the previous end to
        // its own. After appending "ab" and "cde", ends_ is {2, 5} and at(1) is text_[2, 5).
        std::size_t begin = index ? ends_[index - 1] : 0;
        return std::string_view(text_).substr(begin, ends_[index] - begin);
    }
    bool overlong(std::size_t index) const { return overlong_[index]; }
    void append(std::string_view text, bool overlong)
    {
        text_ += text;
        ends_.push_back(static_cast<std::uint32_t>(text_.size()));
        overlong_.push_back(overlong);
    }

  private:
    std::string text_;
    std::vector<std::uint32_t> ends_;
    std::vector<bool> overlong_;
};

namespace {

using namespace detail;

constexpr const char* unreadable = "Fichier XLSX illisible.";
constexpr const char* too_large = "Feuille trop volumineuse.";
constexpr std::size_t max_name_bytes = 100;
// Cells are kept as they come; cells written again at a position already held are folded away
// once half as many again as the largest area can hold are kept. A fold leaves at most max_cells,
// so the next one is at least max_cells / 2 cells away: a sheet that repeats positions costs
// a few sorts, not one per cell.
constexpr std::size_t max_cells = max_rows * max_columns;
constexpr std::size_t fold_limit = max_cells + max_cells / 2;

struct Relationship
{
    std::string type;
    std::string target;
};

// Relationship types are namespace URIs; only their ending, such as "/worksheet", is compared, so
// any namespace with that ending matches.
bool has_type(const Relationship& relationship, std::string_view kind)
{
    return relationship.type.ends_with(kind);
}

class RelationshipReader final : public XmlHandler
{
  public:
    std::map<std::string, Relationship, std::less<>> by_id;

    void start(std::string_view name, const XML_Char** attributes) override
    {
        // External targets name nothing inside the package. A relationship lacking Id or Target is
        // dropped, and a repeated Id replaces the earlier entry.
        if (name != "Relationship" || attribute(attributes, "TargetMode") == "External")
            return;
        auto id = attribute(attributes, "Id");
        auto target = attribute(attributes, "Target");
        if (id && target)
            by_id[std::string(*id)] =
                Relationship{std::string(attribute(attributes, "Type").value_or("")), std::string(*target)};
    }
    void end(std::string_view) override {}
};

class WorkbookReader final : public XmlHandler
{
  public:
    struct Entry
    {
        std::string name;
        std::string relationship;
    };
    std::vector<Entry> sheets;

    void start(std::string_view name, const XML_Char** attributes) override
    {
        if (name != "sheet")
            return;
        // A name longer than max_name_bytes is cut to the prefix length that character_prefix
        // gives within those bytes, and is then marked with "…". The relationship id is stored as
        // found; open fails when no workbook relationship carries it.
        std::string tab(attribute(attributes, "name").value_or(""));
        if (tab.size() > max_name_bytes) {
            tab.resize(character_prefix(tab, max_name_bytes));
            tab += "…";
        }
        sheets.push_back(Entry{std::move(tab), std::string(relationship_id(attributes).value_or(""))});
    }
    void end(std::string_view) override {}
};

// Texts of <t> elements, directly or in rich-text runs <r>, leaving out the phonetic
// readings <rPh> that East Asian workbooks add after the text.
class RichText
{
  public:
    void start(std::string_view name)
    {
        // A depth rather than a flag, so a <t> anywhere inside a phonetic reading stays out, even
        // among nested elements.
        if (name == "rPh")
            ++phonetic_depth_;
        else if (name == "t" && phonetic_depth_ == 0)
            in_text_ = true;
    }
    void end(std::string_view name)
    {
        // A closing </t> clears in_text_ at any depth; a <t> that was ignored leaves nothing to
        // undo.
        if (name == "rPh" && phonetic_depth_ > 0)
            --phonetic_depth_;
        else if (name == "t")
            in_text_ = false;
    }
    bool in_text() const { return in_text_; }
    void reset()
    {
        phonetic_depth_ = 0;
        in_text_ = false;
    }

  private:
    int phonetic_depth_ = 0;
    bool in_text_ = false;
};

class SharedStringReader final : public XmlHandler
{
  public:
    std::shared_ptr<SharedStrings> strings = std::make_shared<SharedStrings>();

    void start(std::string_view name, const XML_Char**) override
    {
        // Each <si> starts a fresh item, and the elements inside it go to RichText, which decides
        // which text counts.
        if (name == "si") {
            in_item_ = true;
            current_.clear();
            rich_.reset();
        } else if (in_item_) {
            rich_.start(name);
        }
    }
    void end(std::string_view name) override
    {
        // Escapes are decoded only once the whole item is gathered, because expat may split
        // character data, and an escape within it, across several text callbacks. Every </si>
        // appends one entry, even an empty one, so an item's table index equals its position among
        // the <si> elements, which is what the "s" cells of the sheets refer to.
        if (name == "si") {
            in_item_ = false;
            decode_escapes(current_.text());
            strings->append(current_.text(), current_.overlong());
        } else if (in_item_) {
            rich_.end(name);
        }
    }
    void text(std::string_view text) override
    {
        if (in_item_ && rich_.in_text())
            current_.append(text);
    }

  private:
    bool in_item_ = false;
    RichText rich_;
    BoundedText current_;
};

// "B12" -> column 2, row 12. Columns end at XFD (16 384) and rows at 1 048 576 in every
// spreadsheet program; a few digits more are tolerated, since the area check refuses them anyway.
bool parse_reference(std::string_view reference, std::uint32_t& column, std::uint32_t& row)
{
    // Column letters are read case-insensitively as bijective base 26, at most four of them: "B"
    // gives 2, "AA" gives 27, and "XFD" gives 24·676 + 6·26 + 4 = 16 384. The rest must be 1 to 9
    // digits with nothing after them, which keeps the row within 32 bits. A fifth letter ends the
    // loop and then fails from_chars, as a sign does. Row 0 is refused.
    std::size_t at = 0;
    std::uint32_t letters = 0;
    column = 0;
    while (at < reference.size() && letters < 4) {
        char c = reference[at];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c < 'A' || c > 'Z')
            break;
        column = column * 26 + static_cast<std::uint32_t>(c - 'A' + 1);
        ++letters;
        ++at;
    }
    if (letters == 0 || at == reference.size() || reference.size() - at > 9)
        return false;
    auto [end, error] = std::from_chars(reference.data() + at, reference.data() + reference.size(), row);
    return error == std::errc() && end == reference.data() + reference.size() && row > 0;
}

bool parse_count(std::string_view text, std::uint32_t& value)
{
    // One to nine digits only, so the value fits in 32 bits; signs, spaces and trailing text fail.
    if (text.empty() || text.size() > 9)
        return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// Shortest text that reads back as the same double, never in exponent form: 3, 2.5, 0.0001.
void append_number(std::string_view raw, std::string& out)
{
    double value = 0;
    auto [end, error] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
    // Text that does not parse whole as a double is kept as written. Otherwise to_chars in fixed
    // format with no precision gives the shortest digits that read back the same: "1E-4" becomes
    // 0.0001 and "2.50" becomes 2.5.
    if (error != std::errc() || end != raw.data() + raw.size()) {
        out += raw;
        return;
    }
    char buffer[400]; // the longest fixed form of a double is 309 digits and a sign
    auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    out.append(buffer, written.ptr);
}

} // namespace

// Builds a Sheet from the stream of a worksheet part.
class SheetBuilder final : public XmlHandler
{
  public:
    explicit SheetBuilder(std::shared_ptr<const SharedStrings> shared) { sheet_.shared_ = std::move(shared); }

    bool too_big() const { return too_big_; }

    // Room for as many cells as the sheet's XML can hold, each taking at least 16 bytes of it, so
    // the cells are not copied as they grow. Reserved memory is only touched when filled.
    void expect(std::uint64_t bytes) override
    {
        // For example, 1.6 MB of XML reserves 100 000 cells. The cap at fold_limit is the most
        // room add_cell ever lets the array hold.
        sheet_.cells_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(bytes / 16, fold_limit)));
    }

    void start(std::string_view name, const XML_Char** attributes) override
    {
        // Inside a cell, only <v> (the stored value) and <is> (an inline string) supply text; a
        // formula's <f> and other children are ignored. Outside a cell, only <row> and <c> matter.
        if (in_cell_) {
            if (name == "v")
                in_value_ = true;
            else if (name == "is")
                in_inline_ = true;
            else if (in_inline_)
                rich_.start(name);
        } else if (name == "row") {
            start_row(attributes);
        } else if (name == "c") {
            start_cell(attributes);
        }
    }

    void end(std::string_view name) override
    {
        // Closing tags outside a cell, </row> included, need no action, because start_row resets
        // the row state.
        if (!in_cell_)
            return;
        if (name == "c") {
            in_cell_ = false;
            finish_cell();
        } else if (name == "v") {
            in_value_ = false;
        } else if (name == "is") {
            in_inline_ = false;
        } else if (in_inline_) {
            rich_.end(name);
        }
    }

    void text(std::string_view text) override
    {
        if (in_value_ || (in_inline_ && rich_.in_text()))
            value_.append(text);
    }

    Sheet finish()
    {
        // Folding first leaves cells_ sorted by row, then column, with one cell per position. Both
        // row_start_ and the lower_bound in Sheet::text rely on that order.
        fold_cells();
        auto& cells = sheet_.cells_;
        if (cells.empty())
            return std::move(sheet_);
        sheet_.first_row_ = min_row_;
        sheet_.first_column_ = min_column_;
        sheet_.height_ = max_row_ - min_row_ + 1;
        sheet_.width_ = max_column_ - min_column_ + 1;
        // row_start_ comes from a count per row followed by a prefix sum. With cells in rows 5, 5
        // and 7, min_row_ 5 and height 3, the counts {0, 2, 0, 1} become {0, 2, 2, 3}, so the
        // cells of area row r are cells_[row_start_[r], row_start_[r + 1]).
        sheet_.row_start_.assign(sheet_.height_ + 1, 0);
        for (const auto& cell : cells)
            ++sheet_.row_start_[cell.row - min_row_ + 1];
        for (std::size_t row = 1; row < sheet_.row_start_.size(); ++row)
            sheet_.row_start_[row] += sheet_.row_start_[row - 1];
        return std::move(sheet_);
    }

  private:
    void start_row(const XML_Char** attributes)
    {
        // A row without r follows the previous one, and an unparsable r stops the parse with a
        // message naming it. column_ returns to 0 so that a first cell without a reference lands
        // in column 1.
        auto number = attribute(attributes, "r");
        std::uint32_t row = row_ + 1;
        if (number && !parse_count(*number, row))
            return stop("numéro de ligne invalide « " + std::string(*number) + " »");
        row_ = row;
        column_ = 0;
    }

    void start_cell(const XML_Char** attributes)
    {
        in_cell_ = true;
        value_.clear();
        rich_.reset();
        // Kept as a string because it is read again at </c>; a cell without t is a number.
        type_ = attribute(attributes, "t").value_or("n");
        if (auto reference = attribute(attributes, "r")) {
            if (!parse_reference(*reference, cell_column_, cell_row_))
                return stop("référence de cellule invalide « " + std::string(*reference) + " »");
        } else {
            // Without a reference a cell follows the previous one of its row.
            cell_row_ = std::max<std::uint32_t>(row_, 1);
            cell_column_ = column_ + 1;
        }
        // column_ follows every cell, referenced or not, so the next cell without a reference
        // comes right after it. A row numbered 0, or cells before any <row>, put such cells on row
        // 1.
        column_ = cell_column_;
    }

    void finish_cell()
    {
        auto& value = value_.text();
        // Shared-string cells store the table index, not the text. An index that is not a plain
        // count, or that lies beyond the table, stops the parse, quoting at most 100 bytes of the
        // value. An empty shared string adds no cell, since empty values lie outside the used
        // area.
        if (type_ == "s") {
            std::uint32_t index = 0;
            if (!parse_count(value, index) || index >= sheet_.shared_->size())
                return stop("chaîne partagée absente « " + value.substr(0, character_prefix(value, max_name_bytes)) +
                            " »");
            if (!sheet_.shared_->at(index).empty())
                add_cell(index, Sheet::shared_text);
            return;
        }
        auto& texts = sheet_.texts_;
        // A number's decimal form is at most a few hundred bytes, a text at most max_text_bytes.
        if (texts.size() + std::max<std::size_t>(value.size(), 400) > max_sheet_text_bytes) {
            too_big_ = true;
            return stop(too_large);
        }
        std::size_t offset = texts.size();
        // A boolean other than "0" or "1" falls to the last branch and is kept as written.
        if (type_ == "b" && (value == "0" || value == "1")) {
            texts += value == "1" ? "true" : "false";
        } else if (type_ == "n") {
            append_number(value, texts);
        } else { // str, inlineStr, e (error code), d (ISO date): the text as written
            // Only inline strings have their _xHHHH_ escapes decoded here.
            if (type_ == "inlineStr")
                decode_escapes(value);
            texts += value;
        }
        // A value that writes nothing, such as an empty <v/>, adds no cell. The length stays below
        // the overlong bit because the sheet's texts are capped at max_sheet_text_bytes.
        if (texts.size() > offset)
            add_cell(static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(texts.size() - offset) |
                                                             (value_.overlong() ? Sheet::overlong_text : 0));
    }

    void add_cell(std::uint32_t offset, std::uint32_t length)
    {
        // The bounds include every cell added and are checked before the cell is stored, so a
        // sheet is refused at its first cell outside max_rows by max_columns. With max_rows at 20
        // 000, rows 1 and 20 001 differ by 20 000 and stop the parse, while rows 1 to 20 000 pass.
        bool first = sheet_.cells_.empty();
        min_row_ = first ? cell_row_ : std::min(min_row_, cell_row_);
        max_row_ = first ? cell_row_ : std::max(max_row_, cell_row_);
        min_column_ = first ? cell_column_ : std::min(min_column_, cell_column_);
        max_column_ = first ? cell_column_ : std::max(max_column_, cell_column_);
        if (max_row_ - min_row_ >= max_rows || max_column_ - min_column_ >= max_columns) {
            too_big_ = true;
            return stop(too_large);
        }
        auto& cells = sheet_.cells_;
        Sheet::Cell cell{cell_row_, cell_column_, offset, length};
        // A cell that rewrites the position just written replaces it in place, costing no room and
        // no fold.
        if (!cells.empty() && cells.back().row == cell.row && cells.back().column == cell.column) {
            cells.back() = cell;
            return;
        }
        // Grown by hand so that the array never holds room for more than fold_limit cells.
        if (cells.size() == cells.capacity())
            cells.reserve(std::min(std::max<std::size_t>(2 * cells.capacity(), 1024), fold_limit));
        cells.push_back(cell);
        // With max_cells at 20 000 × 200 = 4 000 000, a fold leaves at most that many cells. The
        // next fold is then due by fold_limit, 6 000 000, which is the most room the growth above
        // reserves.
        if (cells.size() >= fold_at_) {
            fold_cells();
            fold_at_ = cells.size() + max_cells / 2;
        }
    }

    // Sorts the cells by position; of several cells at one position the last written wins.
    void fold_cells()
    {
        auto& cells = sheet_.cells_;
        auto before = [](const Sheet::Cell& a, const Sheet::Cell& b) {
            return a.row != b.row ? a.row < b.row : a.column < b.column;
        };
        // strictly_ordered is true for a pair that is not strictly increasing. adjacent_find
        // therefore finds nothing only when the cells are already sorted with no repeated
        // position, and then the sort is skipped.
        auto strictly_ordered = [&before](const Sheet::Cell& a, const Sheet::Cell& b) { return !before(a, b); };
        if (std::adjacent_find(cells.begin(), cells.end(), strictly_ordered) == cells.end())
            return;
        // stable_sort keeps the writing order among cells at one position, so the compaction keeps
        // the last one. For example, (1,2,"x"), (1,1), (1,2,"y") sorts to (1,1), (1,2,"x"),
        // (1,2,"y") and compacts to (1,1), (1,2,"y").
        std::stable_sort(cells.begin(), cells.end(), before);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (kept > 0 && !before(cells[kept - 1], cells[i]))
                cells[kept - 1] = cells[i];
            else
                cells[kept++] = cells[i];
        }
        cells.resize(kept);
    }

    Sheet sheet_;
    bool too_big_ = false;
    // The last row number and cell column seen, used to place rows and cells that carry no
    // reference.
    std::uint32_t row_ = 0;
    std::uint32_t column_ = 0;
    bool in_cell_ = false;
    bool in_value_ = false;
    bool in_inline_ = false;
    RichText rich_;
    std::string type_;
    BoundedText value_;
    // The first fold happens at fold_limit; after each fold, add_cell moves this mark.
    std::size_t fold_at_ = fold_limit;
    std::uint32_t cell_row_ = 0;
    std::uint32_t cell_column_ = 0;
    // The bounds of every cell added so far; they mean something only once cells_ is non-empty.
    std::uint32_t min_row_ = 0;
    std::uint32_t max_row_ = 0;
    std::uint32_t min_column_ = 0;
    std::uint32_t max_column_ = 0;
};

Sheet::Text Sheet::text(std::size_t row, std::size_t column) const
{
    // Positions outside the area, and positions inside it that hold no cell, read as an empty Text
    // that is not shared. The row's cells come from row_start_, and the column is found by binary
    // search, since the cells of a row are sorted by column; wanted turns the area column back
    // into a sheet column.
    if (row >= height_ || column >= width_)
        return {};
    auto begin = cells_.begin() + row_start_[row];
    auto end = cells_.begin() + row_start_[row + 1];
    auto wanted = static_cast<std::uint32_t>(column + first_column_);
    auto found =
        std::lower_bound(begin, end, wanted, [](const Cell& cell, std::uint32_t c) { return cell.column < c; });
    if (found == end || found->column != wanted)
        return {};
    // A shared cell reports the table's text, its overlong flag and its index. A text of the
    // sheet's own has the overlong bit masked out of its length.
    if (found->length == shared_text)
        return Text{shared_->at(found->offset), shared_->overlong(found->offset), found->offset};
    return Text{std::string_view(texts_).substr(found->offset, found->length & ~overlong_text),
                (found->length & overlong_text) != 0, not_shared};
}

void Workbook::ArchiveCloser::operator()(zip* archive) const
{
    // zip_discard closes the archive without writing anything back, which fits an archive opened
    // read-only.
    zip_discard(archive);
}

Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

Result<Workbook> Workbook::open(std::span<const std::uint8_t> bytes)
{
    static const std::uint8_t nothing = 0;
    zip_error_t error;
    zip_error_init(&error);
    // An empty span gets a pointer to a static byte, so the buffer source never receives a null
    // data pointer. The final 0 tells libzip not to free the bytes, which stay the caller's.
    // libzip's error details are dropped, since every failure reads as unreadable.
    zip_source_t* source = zip_source_buffer_create(bytes.empty() ? &nothing : bytes.data(), bytes.size(), 0, &error);
    zip_error_fini(&error);
    if (!source)
        return fail(unreadable);
    zip_error_init(&error);
    zip_t* opened = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    // On success the archive owns the source; on failure the source is freed here.
    if (!opened) {
        zip_source_free(source);
        return fail(unreadable);
    }
    Workbook workbook;
    workbook.archive_.reset(opened);
    zip_t* archive = opened;
    zip_int64_t count = zip_get_num_entries(archive, 0);
    // Names are lower-cased for lookup; of entries that differ only in case, emplace keeps the
    // first.
    for (zip_int64_t i = 0; i < count; ++i)
        if (const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0))
            workbook.entries_.emplace(lower_ascii(name), static_cast<std::uint64_t>(i));
    // Every part is read with the workbook's inflated_ counter, so all parts share the
    // max_workbook_bytes budget.
    auto read = [&workbook, archive](const std::string& name, XmlHandler& handler, std::size_t limit) {
        return read_part(archive, workbook.entries_, name, handler, limit, workbook.inflated_);
    };

    // The package's root relationships name the workbook part; xl/workbook.xml is where every
    // known program puts it.
    std::string workbook_part = "xl/workbook.xml";
    RelationshipReader root;
    // A missing root relationships part leaves the default name. If several relationships have the
    // officeDocument type, the last in Id order wins, as by_id is a sorted map. Root targets
    // resolve from the package root.
    if (auto failed = read("_rels/.rels", root, max_package_part_bytes); failed && failed->kind != PartError::missing)
        return fail(unreadable);
    for (const auto& [id, relationship] : root.by_id)
        if (has_type(relationship, "/officeDocument"))
            workbook_part = resolve("", relationship.target);

    WorkbookReader sheets;
    // The workbook part and its relationships are both required: any failure, a missing part
    // included, refuses the file.
    if (read(workbook_part, sheets, max_package_part_bytes))
        return fail(unreadable);
    RelationshipReader parts;
    if (read(relationships_of(workbook_part), parts, max_package_part_bytes))
        return fail(unreadable);

    const auto folder = folder_of(workbook_part);
    std::unordered_set<std::string> named;
    // Every tab must name a relationship of the workbook, or the file is refused. A part already
    // named by an earlier tab, compared case-insensitively, is cleared so that each part is read
    // once.
    for (auto& entry : sheets.sheets) {
        auto found = parts.by_id.find(entry.relationship);
        if (found == parts.by_id.end())
            return fail(unreadable);
        // Chart sheets and dialog sheets hold no cells.
        std::string part = has_type(found->second, "/worksheet") ? resolve(folder, found->second.target) : "";
        if (!part.empty() && !named.insert(lower_ascii(part)).second)
            part.clear();
        workbook.sheets_.push_back(SheetInfo{std::move(entry.name), std::move(part)});
    }

    // Without a sharedStrings relationship, the usual name beside the workbook part is tried. If
    // that part is missing, the table stays empty, and any "s" cell then stops its sheet with an
    // absent-string message.
    std::string strings_part = folder + "sharedStrings.xml";
    for (const auto& [id, relationship] : parts.by_id)
        if (has_type(relationship, "/sharedStrings"))
            strings_part = resolve(folder, relationship.target);
    SharedStringReader strings;
    if (auto failed = read(strings_part, strings, max_part_bytes); failed && failed->kind != PartError::missing)
        return fail(unreadable);
    workbook.shared_ = std::move(strings.strings);
    return workbook;
}

Result<Sheet> Workbook::read_sheet(std::size_t index)
{
    // at throws std::out_of_range for an index outside sheets().
    const auto& info = sheets_.at(index);
    SheetBuilder builder(shared_);
    // A tab with no worksheet part reads as an empty sheet.
    if (info.part.empty())
        return builder.finish();
    auto failed = read_part(archive_.get(), entries_, info.part, builder, max_part_bytes, inflated_);
    if (!failed)
        return builder.finish();
    switch (failed->kind) {
    case PartError::too_big:
        return fail(too_large);
    case PartError::damaged:
        return fail(unreadable);
    case PartError::missing:
        return fail("Feuille « " + info.name + " » illisible : partie " + info.part + " absente.");
    case PartError::malformed:
        // The builder's own limits stop the parse through the handler, so they come back as
        // malformed; too_big() tells them apart from XML errors.
        if (builder.too_big())
            return fail(too_large);
        return fail("Feuille « " + info.name + " » illisible : " + failed->detail + ".");
    }
    // Covers any PartError kind the switch does not name.
    return fail(unreadable);
}

} // namespace lendra::xlsx
