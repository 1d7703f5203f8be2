#pragma once

// The texts of a workbook as its XML carries them, for the readers of the xlsx module.

#include <cstddef>
#include <string>
#include <string_view>

#include "readers/xlsx.h"

namespace lendra::xlsx::detail {

// Length of the longest beginning of `text` of at most `limit` bytes that ends between two
// characters of well-formed UTF-8, as the XML parser hands texts over.
std::size_t character_prefix(std::string_view text, std::size_t limit);

// Spreadsheet programs write a character that XML cannot carry (a carriage return, a control
// character) as _xHHHH_, the hexadecimal digits of its UTF-16 code unit, a character beyond the
// first 65 536 as the two escapes of its surrogate pair, and an underscore that would begin such
// a text as _x005F_. What is not a whole escape, a lone surrogate included, stays as written.
void decode_escapes(std::string& text);

// A text handed over by the parser in pieces, of which at most max_text_bytes are kept.
class BoundedText
{
  public:
    void clear()
    {
        text_.clear();
        overlong_ = false;
    }
    void append(std::string_view piece)
    {
        if (overlong_)
            return;
        if (text_.size() + piece.size() <= max_text_bytes) {
            text_ += piece;
            return;
        }
        text_ += piece.substr(0, max_text_bytes + 1 - text_.size());
        text_.resize(character_prefix(text_, max_text_bytes));
        overlong_ = true;
        text_ += piece.substr(0, max_text_bytes + 1 - text_.size());
        text_.resize(character_prefix(text_, max_text_bytes));
        overlong_ = true;
    }
    std::string& text() { return text_; }
    const std::string& text() const { return text_; }
    bool overlong() const { return overlong_; }

  private:
    std::string text_;
    bool overlong_ = false;
};

} // namespace lendra::xlsx::detail
