/*
 * Turns a delimited text file into records of string fields, each tagged with the line where it
 * starts. `read` checks the size first and drops a leading three-byte mark. If what remains is not
 * valid UTF-8, the whole text is converted as Windows-1252 before any parsing, so a file is never
 * read with mixed encodings. It then picks the delimiter from the first record and makes one pass
 * over the characters. The `end_field` and `end_record` lambdas share `field`, `record`,
 * `was_quoted` and the line counters with that loop, and they enforce the column and record
 * limits, so the pass can fail partway.
 */
#include "readers/csv.h"

#include "store/text.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace lendra::csv {
namespace {

constexpr const char* too_large = "Fichier trop volumineux : 10 Mo au plus.";
constexpr const char* too_many_records = "Fichier trop long : 5 000 lignes au plus, en plus de l’en-tête.";
constexpr const char* too_many_columns = "Trop de colonnes : 200 au plus.";
constexpr const char* empty_file = "Le fichier est vide.";

// U+0080 to U+009F in Windows-1252; 0 where the code page assigns nothing.
constexpr std::array<char16_t, 32> high_controls = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                                    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Callers pass only values below U+10000: bytes 0xA0 to 0xFF, entries of `high_controls`, or
// U+FFFD. Three bytes are therefore the longest sequence written.
void append_utf8(std::string& out, char32_t code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The separator the first record uses most, outside quotes; ";" when none appears.
char detect_delimiter(std::string_view text)
{
    std::size_t semicolons = 0, commas = 0, tabs = 0;
    bool quoted = false;
    for (char c : text) {
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && (c == '\n' || c == '\r'))
            break;
        else if (!quoted && c == ';')
            ++semicolons;
        else if (!quoted && c == ',')
            ++commas;
        else if (!quoted && c == '\t')
            ++tabs;
    }
    // On ties, semicolon beats both and comma beats tab. For example, "a,b,c\td\te" has two
    // commas, two tabs and no semicolon, so it gives ','. "a,b;c" gives ';'.
    if (commas > semicolons && commas >= tabs)
        return ',';
    if (tabs > semicolons && tabs > commas)
        return '\t';
    return ';';
}

} // namespace

std::string from_windows_1252(std::string_view bytes)
{
    std::string out;
    // A byte of 0x80 or above grows to two or three bytes, so a quarter more is reserved up front.
    out.reserve(bytes.size() + bytes.size() / 4);
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80)
            out += c;
        else if (byte < 0xA0)
            append_utf8(out, high_controls[byte - 0x80] ? high_controls[byte - 0x80] : 0xFFFD);
        else
            append_utf8(out, byte);
    }
    return out;
}

Result<Table> read(std::string_view bytes)
{
    if (bytes.size() > max_bytes)
        return fail(too_large);
    Table table;
    std::string converted;
    std::string_view text = bytes;
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    // The check covers the whole text. One invalid byte anywhere means every byte is read as
    // Windows-1252, including bytes that were valid UTF-8 sequences.
    if (!valid_utf8(text)) {
        converted = from_windows_1252(text);
        text = converted;
        table.windows_1252 = true;
    }
    table.delimiter = detect_delimiter(text);

    std::vector<std::string> record;
    std::string field;
    std::size_t line = 1;
    std::size_t record_line = 1;
    bool quoted = false;
    bool was_quoted = false;
    auto end_field = [&]() -> Result<void> {
        // The check runs before the push, so a record of exactly `max_columns` fields passes and
        // the next field fails the whole read.
        if (record.size() >= max_columns)
            return fail(too_many_columns);
        record.push_back(std::move(field));
        field.clear();
        was_quoted = false;
        return {};
    };
    auto end_record = [&]() -> Result<void> {
        LENDRA_TRY(end_field());
        // A record whose fields are all blank is dropped before the limit check, so it never
        // counts toward `max_records`. Its lines still advance `line`.
        bool blank = std::all_of(record.begin(), record.end(), [](const std::string& f) { return is_blank(f); });
        if (!blank) {
            if (table.records.size() >= max_records)
                return fail(too_many_records);
            table.records.push_back(std::move(record));
            table.lines.push_back(record_line);
        }
        record.clear();
        return {};
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                if (c == '\n')
                    ++line;
                field += c;
            }
            continue;
        }
        // A quote opens quoting only at the very start of a field. Elsewhere it is kept as text.
        // After a closing quote the field goes on unquoted: `"ab"c` gives `abc`.
        if (c == '"' && field.empty() && !was_quoted) {
            quoted = was_quoted = true;
        } else if (c == table.delimiter) {
            LENDRA_TRY(end_field());
        } else if (c == '\r' || c == '\n') {
            // A CR followed by LF ends a single record, not two. A lone CR also ends one.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            LENDRA_TRY(end_record());
            ++line;
            record_line = line;
        } else {
            field += c;
        }
    }
    // A quote left open takes the rest of the file into its field, as spreadsheets read it.
    if (!field.empty() || !record.empty() || was_quoted)
        LENDRA_TRY(end_record());
    // This is reached when every record was blank, or the text was empty after the mark was
    // removed.
    if (table.records.empty())
        return fail(empty_file);
    return table;
}

} // namespace lendra::csv
