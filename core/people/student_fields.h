#pragma once

#include "people/students.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

// The one description of a student's fields as the pages and the restore know them: JSON key
// (also the column), whether a page must send it, its limit and message, its name in the
// restore's messages. The identity key is the database's own and is not among them.
namespace lendra::students {

inline constexpr const char* bad_student_message =
    "Chaque étudiant doit avoir un nom, prénom, option et année (200 caractères maximum).";

struct StudentField
{
    std::string_view key;
    // The member: a text, or else the flag.
    std::string Student::*text = nullptr;
    bool Student::*flag = nullptr;
    // A student sent back by a page must have it.
    bool sent = false;
    // It may not be blank.
    bool not_blank = false;
    // The longest it may be, in characters; 0 for no limit. Over it, or blank when it may not
    // be, the student is refused with `refused`.
    std::size_t max_chars = 0;
    const char* refused = nullptr;
    // How a refused restore names it.
    const char* what = nullptr;
};

// In the order of a student's JSON form.
inline constexpr std::array student_fields{
    StudentField{.key = "id", .text = &Student::id, .sent = true, .what = nullptr},
    StudentField{.key = "last_name",
                 .text = &Student::last_name,
                 .sent = true,
                 .not_blank = true,
                 .max_chars = 200,
                 .refused = bad_student_message,
                 .what = "le nom d’un élève"},
    StudentField{.key = "first_name",
                 .text = &Student::first_name,
                 .sent = true,
                 .not_blank = true,
                 .max_chars = 200,
                 .refused = bad_student_message,
                 .what = "le prénom d’un élève"},
    StudentField{.key = "section",
                 .text = &Student::section,
                 .sent = true,
                 .not_blank = true,
                 .max_chars = 200,
                 .refused = bad_student_message,
                 .what = "l’option d’un élève"},
    StudentField{.key = "year",
                 .text = &Student::year,
                 .sent = true,
                 .not_blank = true,
                 .max_chars = 200,
                 .refused = bad_student_message,
                 .what = "l’année d’un élève"},
    StudentField{.key = "email",
                 .text = &Student::email,
                 .max_chars = 254,
                 .refused = "Chaque adresse e-mail est limitée à 254 caractères.",
                 .what = "l’adresse e-mail d’un élève"},
    StudentField{.key = "left_school", .flag = &Student::left_school, .what = nullptr},
};

} // namespace lendra::students
