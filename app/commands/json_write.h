#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lendra::json_write {

// Answers are written by hand into one string, in the order the pages know: the photos make the
// item list the largest answer of the program, and a JSON library's tree would hold it twice.

// Appends `text` as a JSON string literal: the quote, the backslash and control characters are
// escaped, everything else is copied as it is.
void append_string(std::string& out, std::string_view text);

// Makes room for `extra` more bytes. Large answers (item lists with their photos) grow in big
// steps whose memory the system may back with huge pages: filling hundreds of megabytes page by
// page costs more than writing them.
void reserve_more(std::string& out, std::size_t extra);

// Writes one array element by element; the bracket closes when the writer goes.
class ArrayWriter
{
  public:
    explicit ArrayWriter(std::string& out) : out_(out) { out_.push_back('['); }
    ~ArrayWriter() { out_.push_back(']'); }
    ArrayWriter(const ArrayWriter&) = delete;
    ArrayWriter& operator=(const ArrayWriter&) = delete;

    // Where the next element goes, after its separator.
    std::string& next()
    {
        if (!first_)
            out_.push_back(',');
        first_ = false;
        return out_;
    }

  private:
    std::string& out_;
    bool first_ = true;
};

// Appends a JSON array of `values`, each written by `append(out, value)`.
template <typename Values, typename Append> void append_array(std::string& out, const Values& values, Append append)
{
    ArrayWriter array(out);
    for (const auto& value : values)
        append(array.next(), value);
}

// Writes one object key by key; the brace closes when the writer goes.
class ObjectWriter
{
  public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
    ~ObjectWriter() { out_.push_back('}'); }
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;

    ObjectWriter& text(std::string_view key, std::string_view value);
    // None is written as null.
    ObjectWriter& optional_text(std::string_view key, const std::optional<std::string>& value);
    ObjectWriter& integer(std::string_view key, std::int64_t value);
    ObjectWriter& optional_integer(std::string_view key, std::optional<std::int64_t> value);
    ObjectWriter& boolean(std::string_view key, bool value);
    // An array of `values`, each written by `append(out, value)`.
    template <typename Values, typename Append>
    ObjectWriter& array(std::string_view key, const Values& values, Append append)
    {
        append_array(this->key(key), values, append);
        return *this;
    }

  private:
    std::string& key(std::string_view name);

    std::string& out_;
    bool first_ = true;
};

} // namespace lendra::json_write
