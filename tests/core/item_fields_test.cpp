/*
 * Tests the tables that pair members of the item and student records with columns of the schema.
 * The first and third tests walk each table entry and check four things: its key is unique, a
 * column of that name exists, the column's storage matches the field's kind, and any declared
 * limit comes with a positive max_chars. They then allow only a named few columns to have no
 * entry. The second test stores a row whose text columns hold their own names and reads it back
 * through find_item and list_summaries. It then drives visit_fields and visit_summary_fields to
 * prove each member sits under the right key, and finally writes through the sent_text member
 * pointers.
 */
#include "items/item_fields.h"

#include "store/database.h"
#include "store/schema.h"
#include "people/student_fields.h"

#include "raw_db.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <set>
#include <type_traits>

using lendra::testing::RawDb;
using lendra::testing::TempDir;
namespace items = lendra::items;
namespace schema = lendra::schema;

TEST(ItemFields, EveryFieldIsAnItemsColumnOfItsKind)
{
    // Collects every key, so a repeated key makes insert report false, and the column loop below
    // can find columns that no field covers.
    std::set<std::string_view> keys;
    for (const auto& field : items::item_fields) {
        SCOPED_TRACE(std::string(field.key));
        EXPECT_TRUE(keys.insert(field.key).second);
        // A null column means the table names a column the schema lacks; the assertion returns
        // from the whole test, not just this iteration.
        const auto* column = schema::find_column("items", field.key);
        ASSERT_NE(column, nullptr);
        // Both directions are checked: json columns must be exactly the json fields, and INTEGER
        // columns exactly the number and flag fields.
        EXPECT_EQ(column->json, field.kind == items::FieldKind::json);
        EXPECT_EQ(column->definition.starts_with("INTEGER"),
                  field.kind == items::FieldKind::number || field.kind == items::FieldKind::flag);
        // A limit is checked somewhere: by the item's own rules or by the restore.
        if (field.too_long) {
            EXPECT_GT(field.max_chars, 0u);
        }
        if (field.what) {
            EXPECT_GT(field.max_chars, 0u);
        }
    }
    // The columns no page reads: kept by the database or by other records' rules.
    for (const auto& column : schema::find_table("items")->columns)
        if (!keys.contains(column.name)) {
            // Only these two columns of items may have no field entry.
            EXPECT_TRUE(column.name == "created_at" || column.name == "service_log") << column.name;
        }
}

TEST(ItemFields, EachRecordsMembersFollowTheTable)
{
    // Every text column holds its own name: a member read or written under another field's key
    // would show.
    TempDir dir;
    std::string path = dir.file("lendra.sqlite3");
    auto db = lendra::open(path);
    ASSERT_TRUE(db.ok()) << db.error();
    // Each text column holds its own column name, value_cents holds 7, and archived and
    // out_of_service hold 1, so any member mapped to the wrong key shows a mismatched value.
    RawDb(path).exec("INSERT INTO items(id,name,category,owner,owner_name,value_cents,location,serial,notes,photo,"
                     "serial_photo,archived,accessories,out_of_service,usual_kit) VALUES ('id','name','category',"
                     "'owner','owner_name',7,'location','serial','notes','photo','serial_photo',1,'accessories',1,"
                     "'usual_kit')");
    auto found = items::find_item(db->get(), "id");
    ASSERT_TRUE(found.ok()) << found.error();
    std::size_t visited = 0;
    // The lambda runs once per visited member, and the count must equal the table size, so no
    // field is skipped by the visitor.
    items::visit_fields(
        [&](const items::ItemField& field, const auto& member) {
            ++visited;
            using Member = std::decay_t<decltype(member)>;
            // Dispatch on the member's type at compile time: strings must equal their key, bools
            // must belong to flag fields, and any other type is accepted only for value_cents
            // holding 7.
            if constexpr (std::is_same_v<Member, std::string>) {
                EXPECT_EQ(member, field.key);
            } else if constexpr (std::is_same_v<Member, bool>) {
                EXPECT_EQ(field.kind, items::FieldKind::flag) << field.key;
            } else {
                EXPECT_TRUE(field.key == "value_cents" && member == 7) << field.key;
            }
        },
        *found);
    EXPECT_EQ(visited, items::item_fields.size());

    auto summaries = items::list_summaries(db->get());
    ASSERT_TRUE(summaries.ok()) << summaries.error();
    ASSERT_EQ(summaries->size(), 1u);
    visited = 0;
    // In a summary, an int64 member must equal its key's length; since the stored text is the key
    // itself, such a member carries the length of that column's text, not the text. Members of
    // other types are only counted.
    items::visit_summary_fields(
        [&](const items::ItemField& field, const auto& member) {
            ++visited;
            using Member = std::decay_t<decltype(member)>;
            if constexpr (std::is_same_v<Member, std::string>) {
                EXPECT_EQ(member, field.key);
            } else if constexpr (std::is_same_v<Member, std::int64_t>) {
                EXPECT_EQ(member, static_cast<std::int64_t>(field.key.size())) << field.key;
            }
        },
        summaries->front());
    EXPECT_EQ(visited, items::item_fields.size());

    items::NewItem sent;
    // sent_text is a pointer to a NewItem string member and is set only on some fields; writing
    // each key through it and checking three members confirms the pointers aim at the matching
    // members.
    for (const auto& field : items::item_fields)
        if (field.sent_text)
            sent.*field.sent_text = std::string(field.key);
    EXPECT_EQ(sent.name, "name");
    EXPECT_EQ(sent.serial_photo, "serial_photo");
    EXPECT_EQ(sent.accessories, "accessories");
}

TEST(StudentFields, EveryFieldIsAStudentsColumnAndEveryLimitRefuses)
{
    std::set<std::string_view> keys;
    for (const auto& field : lendra::students::student_fields) {
        SCOPED_TRACE(std::string(field.key));
        EXPECT_TRUE(keys.insert(field.key).second);
        const auto* column = schema::find_column("students", field.key);
        ASSERT_NE(column, nullptr);
        // A column is INTEGER exactly when the field has a flag pointer.
        EXPECT_EQ(column->definition.starts_with("INTEGER"), field.flag != nullptr);
        // Every field carries exactly one of a text pointer or a flag pointer.
        EXPECT_NE(field.text == nullptr, field.flag == nullptr);
        if (field.what || field.refused) {
            EXPECT_GT(field.max_chars, 0u);
        }
        // One character more than the limit, or blank where a text is needed, is refused with
        // the field's message.
        if (field.refused) {
            // A record that passes validation on its own, so any later refusal comes only from the
            // field being changed.
            lendra::students::Student student{"", "Lemaire", "Zoé", "Cinéma", "B2", "", false};
            ASSERT_TRUE(lendra::students::validate(student).ok());
            // One character past max_chars must yield exactly this field's refused message, while
            // max_chars itself passes.
            student.*field.text = std::string(field.max_chars + 1, 'x');
            EXPECT_EQ(lendra::students::validate(student).error(), field.refused);
            student.*field.text = std::string(field.max_chars, 'x');
            EXPECT_TRUE(lendra::students::validate(student).ok());
            // A single space passes unless the field is marked not_blank.
            student.*field.text = " ";
            EXPECT_EQ(lendra::students::validate(student).ok(), !field.not_blank);
        }
    }
    for (const auto& column : schema::find_table("students")->columns)
        if (!keys.contains(column.name)) {
            // identity_key is the only students column allowed without a field entry.
            EXPECT_EQ(column.name, "identity_key");
        }
}
