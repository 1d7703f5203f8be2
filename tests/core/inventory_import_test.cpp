// Inventory files: CSV as spreadsheets write it (encodings, separators, quoted fields), the
// columns recognised by their headers, every row judged before anything is written, and the
// program's own inventory export brought back into an empty database as the same items.
#include "items/inventory_import.h"

#include "archive/archive_csv.h"
#include "readers/csv.h"
#include "store/database.h"
#include "items/items.h"

#include "raw_db.h"
#include "temp_dir.h"
#include "workbooks.h"

#include <gtest/gtest.h>

#include <random>

namespace csv = lendra::csv;
namespace import = lendra::inventory_import;
using lendra::testing::RawDb;
using lendra::testing::TempDir;

namespace {

lendra::Connection open_db(const std::string& path)
{
    // Reports the engine's text when the open fails, then moves the connection out to the caller.
    auto opened = lendra::open(path);
    EXPECT_TRUE(opened.ok()) << opened.error();
    return std::move(opened).value();
}

// Turns each preview row into one string, so a whole preview compares as a single vector. Rows
// that are neither to_import nor duplicate count as errors, and every non-ok string carries the
// row's message.
std::vector<std::string> statuses(const import::Preview& preview)
{
    std::vector<std::string> out;
    for (const auto& row : preview.rows)
        out.push_back(row.status == import::Status::to_import   ? "ok"
                      : row.status == import::Status::duplicate ? "doublon: " + row.message
                                                                : "erreur: " + row.message);
    return out;
}

} // namespace

TEST(Csv, ReadsTheFilesSpreadsheetsWrite)
{
    struct Case
    {
        const char* label;
        std::string bytes;
        std::vector<std::vector<std::string>> records;
        // lines holds, for each record, the line number in the file where that record starts,
        // counting from 1.
        std::vector<std::size_t> lines;
        char delimiter;
    };
    const std::vector<Case> cases = {
        {"semicolons after a byte-order mark",
         "\xEF\xBB\xBFNom;Valeur\r\nTrépied;12,5\r\n",
         {{"Nom", "Valeur"}, {"Trépied", "12,5"}},
         {1, 2},
         ';'},
        {"commas, a quoted comma and a quoted quote",
         "Nom,Notes\n\"Micro, cardioïde\",\"dit \"\"NTG\"\"\"\n",
         {{"Nom", "Notes"}, {"Micro, cardioïde", "dit \"NTG\""}},
         {1, 2},
         ','},
        {"tabs", "Nom\tEmplacement\nCaméra\tLocal 12", {{"Nom", "Emplacement"}, {"Caméra", "Local 12"}}, {1, 2}, '\t'},
        {"Windows-1252 with the euro sign",
         "Nom;Valeur\r\nCam\xE9ra;1 234,50 \x80\r\n",
         {{"Nom", "Valeur"}, {"Caméra", "1 234,50 €"}},
         {1, 2},
         ';'},
        {"a line break in a quoted field, and empty lines left out",
         "Nom;Notes\n\nProjecteur;\"ligne 1\nligne 2\"\n;\nÉcran;\n",
         {{"Nom", "Notes"}, {"Projecteur", "ligne 1\nligne 2"}, {"Écran", ""}},
         {1, 3, 6},
         ';'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto table = csv::read(c.bytes);
        ASSERT_TRUE(table.ok()) << table.error();
        EXPECT_EQ(table->records, c.records);
        EXPECT_EQ(table->lines, c.lines);
        EXPECT_EQ(table->delimiter, c.delimiter);
    }
}

TEST(Csv, RefusesFilesBeyondItsBounds)
{
    std::string rows = "Nom\n";
    // A header plus 5001 rows is one row more than the limit allows.
    for (int i = 0; i < 5001; ++i)
        rows += "Objet " + std::to_string(i) + "\n";
    // 200 separators make 201 columns, one more than the limit.
    std::string wide(200, ';');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(csv::max_bytes + 1, 'a'), "Fichier trop volumineux : 10 Mo au plus."},
        {rows, "Fichier trop long : 5 000 lignes au plus, en plus de l’en-tête."},
        {"a" + wide + "\n", "Trop de colonnes : 200 au plus."},
        {"\xEF\xBB\xBF\r\n;;\n", "Le fichier est vide."},
    };
    for (const auto& [bytes, message] : cases) {
        auto table = csv::read(bytes);
        // A read that succeeds yields "", so the expectation fails and shows the missing message.
        EXPECT_EQ(table.ok() ? "" : table.error(), message);
    }
}

TEST(InventoryImport, HeadersAreRecognisedWhateverTheirCaseAndAccents)
{
    // Spaces, case and accents are ignored, and cells that match no field become ignore. When two
    // cells name the same field, only the first gets it: the unaccented second serial header maps
    // to ignore.
    EXPECT_EQ(
        import::guess({" Nom ", "CATEGORIE", "Numéro de série", "numero de serie", "Valeur EUR", "Nom propriétaire",
                       "Propriétaire", "Couleur", "Identifiant", "accessoires", "Emplacement", "Notes"}),
        (std::vector<import::Field>{import::Field::name, import::Field::category, import::Field::serial,
                                    import::Field::ignore, import::Field::value, import::Field::owner_name,
                                    import::Field::owner, import::Field::ignore, import::Field::id,
                                    import::Field::accessories, import::Field::location, import::Field::notes}));
}

TEST(InventoryImport, ValuesAreReadAsSpreadsheetsWriteThem)
{
    // "1.234,5" and "1,234.50" both read as 1234.5, which is 123450 cents. Spaces and a currency
    // mark or word are allowed around the digits. Empty text means no value rather than zero, and
    // a negative amount is accepted.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> good = {{"12,34", 1234},
                                                                                   {"12.34", 1234},
                                                                                   {"1 234,50 €", 123450},
                                                                                   {"1.234,5", 123450},
                                                                                   {"1,234.50", 123450},
                                                                                   {"1\xC2\xA0"
                                                                                    "234 EUR",
                                                                                    123400},
                                                                                   {"", std::nullopt},
                                                                                   {"-0.05", -5},
                                                                                   {"0", 0}};
    for (const auto& [text, value] : good) {
        auto read = import::cents(text);
        ASSERT_TRUE(read.ok()) << text << ": " << read.error();
        EXPECT_EQ(*read, value) << text;
    }
    // Words, three-part numbers, a currency sign alone and exponent notation are all refused.
    for (const char* bad : {"douze", "12,3,4a", "€", "1e5"})
        EXPECT_FALSE(import::cents(bad).ok()) << bad;
}

TEST(InventoryImport, EachRowIsJudgedBeforeAnythingIsWritten)
{
    TempDir dir;
    auto db = open_db(dir.file("lendra.sqlite3"));
    lendra::items::NewItem stored;
    stored.name = "Déjà là";
    stored.category = "camera";
    stored.owner = "school";
    stored.serial = "SN-OLD";
    ASSERT_TRUE(lendra::items::add(db.get(), stored).ok());

    auto table = csv::read("Nom;Catégorie;Propriétaire;Numéro de série;Valeur;Notes\n"
                           "Caméra;Caméra / prise de vues;École;SN-1;12,50;'=1+2\n"
                           "Caméra bis;camera;school; sn-1 ;;\n"
                           "Ancienne;camera;school;sn-old;;\n"
                           "Sans numéro A;Son;ASBL;;;\n"
                           "Sans numéro B;son;;;;\n"
                           "Projecteur;Vidéo;school;;;\n"
                           ";camera;school;;;\n"
                           "Lampe;Éclairage;Personnel;;douze;\n");
    ASSERT_TRUE(table.ok()) << table.error();
    auto mapping = import::guess(table->records.front());
    // preview classifies every row without writing. The count check below shows the table still
    // holds only the stored item.
    auto preview = import::preview(db.get(), table->records, table->lines, mapping);
    ASSERT_TRUE(preview.ok()) << preview.error();
    EXPECT_EQ(statuses(*preview),
              (std::vector<std::string>{
                  "ok",
                  "doublon: Ligne 3 : numéro de série « sn-1 » déjà dans l’inventaire ou plus haut dans le fichier.",
                  "doublon: Ligne 4 : numéro de série « sn-old » déjà dans l’inventaire ou plus haut dans le fichier.",
                  "erreur: Ligne 5 : Indique le nom du propriétaire.",
                  "ok",
                  "erreur: Ligne 7 : Catégorie inconnue.",
                  "erreur: Ligne 8 : Indique un nom (160 caractères maximum).",
                  "erreur: Ligne 9 : Valeur invalide : écris un montant comme 12,34 ou 1 234,50 €.",
              }));
    // The counts add up to the eight data rows.
    EXPECT_EQ(preview->to_import, 2u);
    EXPECT_EQ(preview->duplicates, 2u);
    EXPECT_EQ(preview->errors, 4u);
    // The apostrophe the export puts before a formula-like cell is taken off.
    EXPECT_EQ(preview->rows[0].item.notes, "=1+2");
    EXPECT_EQ(preview->rows[0].item.value_cents, 1250);
    EXPECT_EQ(RawDb(dir.file("lendra.sqlite3")).one("SELECT count(*) FROM items"), "1");

    // import writes only the rows the preview marked ok; duplicate and error rows are left out
    // without failing the call.
    auto added = import::import(db.get(), table->records, table->lines, mapping);
    ASSERT_TRUE(added.ok()) << added.error();
    EXPECT_EQ(added->size(), 2u);
    EXPECT_EQ(RawDb(dir.file("lendra.sqlite3"))
                  .one("SELECT group_concat(name, '|') FROM (SELECT name FROM items "
                       "ORDER BY name)"),
              "Caméra|Déjà là|Sans numéro B");
    // A mapping without a name, or giving one field to two columns, is refused.
    auto unnamed = mapping;
    // Removing the name column, or giving serial to a second column, makes preview itself fail
    // instead of returning error rows.
    unnamed[0] = import::Field::ignore;
    EXPECT_FALSE(import::preview(db.get(), table->records, table->lines, unnamed).ok());
    auto twice = mapping;
    twice[1] = import::Field::serial;
    EXPECT_FALSE(import::preview(db.get(), table->records, table->lines, twice).ok());
}

TEST(InventoryImport, TheInventoryExportComesBackAsTheSameItems)
{
    TempDir dir;
    auto source = open_db(dir.file("source.sqlite3"));
    std::vector<lendra::items::NewItem> items(3);
    // The items are chosen to stress the export: formula-like starts (=, +, @, -), leading spaces,
    // quotes, a CRLF and a semicolon inside notes, a line break in accessories, and a missing
    // value.
    items[0] = {"Caméra =1+2",       "camera", "school", "", 123456, "", "+SN 9", "ligne 1\r\nligne 2; suite", "", "",
                "Batterie\nChargeur"};
    items[1] = {"Trépied \"pro\"", "light", "personal", "@Mme Dupont", 5, "  -Étagère", "", "", "", "", ""};
    items[2] = {"Micro", "sound", "association", "Les Amis", std::nullopt, "Local 12", "SN-3", "", "", "", ""};
    for (const auto& item : items)
        ASSERT_TRUE(lendra::items::add(source.get(), item).ok());
    auto bytes = lendra::archive::csv(source.get());
    ASSERT_TRUE(bytes.ok()) << bytes.error();

    auto target = open_db(dir.file("target.sqlite3"));
    // The exported bytes are viewed as characters, so the CSV reader sees exactly what the export
    // wrote.
    auto table = csv::read(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    ASSERT_TRUE(table.ok()) << table.error();
    auto added = import::import(target.get(), table->records, table->lines, import::guess(table->records.front()));
    ASSERT_TRUE(added.ok()) << added.error();
    // The id is compared too, so import keeps the exported ids. coalesce prints a missing value as
    // empty on both sides.
    const char* rows = "SELECT group_concat(id||'|'||name||'|'||category||'|'||owner||'|'||owner_name||'|'||"
                       "coalesce(value_cents,'')||'|'||location||'|'||serial||'|'||notes||'|'||accessories, '#') "
                       "FROM (SELECT * FROM items ORDER BY id)";
    EXPECT_EQ(RawDb(dir.file("target.sqlite3")).one(rows), RawDb(dir.file("source.sqlite3")).one(rows));
}

// Random and mangled files never crash the readers, and each answers quickly: a table or a message.
TEST(Csv, HostileBytesGetATableOrAMessage)
{
    // A fixed seed makes every run try the same 3000 files.
    std::mt19937 random(20261214);
    const std::string seed = "\xEF\xBB\xBFNom;Catégorie;\"Notes\"\r\n\"a;b\";camera;\"x\"\"y\"\n";
    for (int round = 0; round < 3000; ++round) {
        std::string bytes = seed;
        // Each round makes 1 to 12 edits. An edit either deletes one byte (one time in three, when
        // in range) or inserts a run of 1 to 40 copies of one byte from the pool.
        std::size_t changes = 1 + random() % 12;
        for (std::size_t i = 0; i < changes; ++i) {
            std::size_t at = random() % (bytes.size() + 1);
            const char pool[] = {'"', ';', ',', '\t', '\r', '\n', '\0', '\x80', '\xC3', '\xFF', 'a'};
            if (random() % 3 == 0 && at < bytes.size())
                bytes.erase(at, 1);
            else
                bytes.insert(at, 1 + random() % 40, pool[random() % sizeof(pool)]);
        }
        // The prefix makes read_file treat the bytes as a workbook, so that reader's refusal path
        // is exercised too.
        if (round % 100 == 0)
            bytes = "PK\x03\x04" + bytes; // taken for a workbook, refused by its reader
        std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
        auto table = import::read_file(data);
        // A success must have at least one record and exactly one line number per record; a
        // failure must carry a non-empty message.
        if (table.ok()) {
            ASSERT_FALSE(table->records.empty());
            ASSERT_EQ(table->records.size(), table->lines.size());
        } else {
            ASSERT_FALSE(table.error().empty());
        }
    }
}

// One rule for every reader: a cell longer than its field allows is an error row naming the
// field, whether the workbook reader kept all of it or only its beginning.
TEST(InventoryImport, CellsLongerThanTheirFieldAreErrorRowsInEveryFormat)
{
    TempDir dir;
    auto db = open_db(dir.file("lendra.sqlite3"));
    const std::vector<std::string> expected = {
        "ok",
        "erreur: Ligne 3 : Notes trop longues (5 000 caractères maximum).",
        "erreur: Ligne 4 : Numéro de série trop long (160 caractères maximum).",
        "erreur: Ligne 5 : Notes trop longues (5 000 caractères maximum).",
    };
    auto workbook = import::read_file(lendra::testing::workbook_bytes("inventory_long_cells.xlsx"));
    ASSERT_TRUE(workbook.ok()) << workbook.error();
    // Rows: notes of 4900 characters pass; notes of 6600 exceed 5000; a 5000-character serial
    // exceeds 160. The last notes field opens a quote that never closes, so it runs to the end of
    // the file with 30,000 é and is too long.
    std::string text = "Nom;Catégorie;Numéro de série;Notes\nCaméra;camera;SN-1;" + std::string(4'900, 'n') +
                       "\nTrépied;light;SN-2;" + std::string(6'600, 'n') + "\nMicro;sound;" + std::string(5'000, 'S') +
                       ";\nÉcran;display;SN-4;\"";
    for (int i = 0; i < 30'000; ++i)
        text += "é";
    text += "\n";
    auto csv_file = import::read_file(lendra::testing::bytes_of(text));
    ASSERT_TRUE(csv_file.ok()) << csv_file.error();
    // Both tables must produce the same four statuses, so the limits do not depend on the source
    // format.
    for (const auto* table : {&*workbook, &*csv_file}) {
        auto preview = import::preview(db.get(), table->records, table->lines, import::guess(table->records.front()));
        ASSERT_TRUE(preview.ok()) << preview.error();
        EXPECT_EQ(statuses(*preview), expected);
    }
}

// Labels print the id's first eight characters and a scan finds the item by them: an imported id
// whose short form another item already has, or an earlier row took, gets a new one.
TEST(InventoryImport, AnImportedIdKeepsItsShortFormUnique)
{
    TempDir dir;
    auto db = open_db(dir.file("lendra.sqlite3"));
    // Stored item whose first eight characters the first row's id shares.
    ASSERT_TRUE(lendra::items::add_with_id(db.get(), "0badcafe-0000-4000-8000-000000000001",
                                           {"Déjà là", "camera", "school", "", {}, "", "", "", "", "", ""})
                    .ok());
    // Row 2 clashes with the stored item and row 4 clashes with row 3, so both get new ids. Row 3
    // keeps its id. Row 5's id has a byte-order mark and spaces around it; these are trimmed and
    // the id is kept.
    auto table = csv::read("Identifiant;Nom;Catégorie\n"
                           "0badcafe-1111-4111-8111-111111111111;Même début;camera\n"
                           "12345678-1111-4111-8111-111111111111;Libre;camera\n"
                           "12345678-2222-4222-8222-222222222222;Même début que la ligne 3;camera\n"
                           "\xEF\xBB\xBF 9abcdef0-1111-4111-8111-111111111111 ;Libre avec une marque;camera\n");
    ASSERT_TRUE(table.ok()) << table.error();
    auto preview = import::preview(db.get(), table->records, table->lines, import::guess(table->records.front()));
    ASSERT_TRUE(preview.ok()) << preview.error();
    ASSERT_EQ(preview->rows.size(), 4u);
    EXPECT_NE(preview->rows[0].id.substr(0, 8), "0badcafe");
    EXPECT_EQ(preview->rows[1].id, "12345678-1111-4111-8111-111111111111");
    EXPECT_NE(preview->rows[2].id.substr(0, 8), "12345678");
    EXPECT_EQ(preview->rows[3].id, "9abcdef0-1111-4111-8111-111111111111");
    // Trimming the id cell leaves the next cell, the name, whole.
    EXPECT_EQ(preview->rows[3].item.name, "Libre avec une marque");
}
