#pragma once

#include "items/items.h"
#include "json_read.h"
#include "json_write.h"
#include "loans/loan_return.h"
#include "loans/loans.h"
#include "people/students.h"

#include <functional>
#include <string>
#include <vector>

namespace lendra::records {

// Reads a NewItem: listed keys with the wrong type reject the whole object; when required keys
// are missing, the first in field order is reported.
Result<items::NewItem> read_new_item(json_read::Value value);

// Appends one item as JSON, keys in the order the pages know.
void append_item(std::string& out, const items::ItemView& item);

// Appends one item of the inventory list: the keys of an item, in the same order, with
// `photo_bytes` and `serial_photo_bytes` (0 when there is none) where the photos would be.
void append_item_summary(std::string& out, const items::ItemSummary& item);

// Students: read as sent back for an import or a correction (id and the four names required,
// e-mail optional); listed with `left_school`; a preview with its ignored rows and refused e-mails.
Result<students::Student> read_student(json_read::Value value);
Result<std::vector<students::Student>> read_students(json_read::Value value);
void append_student(std::string& out, const students::Student& student);
std::string write_preview(const students::Preview& preview);
std::string write_import_result(const students::ImportResult& result);

// Loans: the creation request, and a loan as listed.
Result<loans::NewLoan> read_new_loan(json_read::Value value);
void append_loan(std::string& out, const loans::Loan& loan, std::string_view today);
// A loan without `item_snapshot`, `rules_snapshot`, `signature_json` and `return_photos`.
void append_loan_summary(std::string& out, const loans::Loan& loan, std::string_view today);
// The checks of a return: [{loan_id, state, missing, notes, photos}], `missing` and `photos`
// optional (none), `notes` optional (empty). A photo is its data URL, or `{"bytes": name}`: the
// call's argument `name` holds its JPEG bytes, which `sent` turns into the data URL kept.
using SentPhoto = std::function<Result<std::string>(const std::string& argument)>;
Result<std::vector<loans::ReturnCheck>> read_return_checks(json_read::Value value, const SentPhoto& sent = {});

} // namespace lendra::records
