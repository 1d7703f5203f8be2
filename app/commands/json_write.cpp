/*
 * Builds JSON text by appending into a caller's string, with no tree in between. append_string
 * escapes literals, reserve_more grows the buffer in large steps, and ObjectWriter writes its keys
 * with the separators and braces. The writers close their bracket or brace in their destructors,
 * so a scope must end before the string is used.
 */
#include "json_write.h"

#include <algorithm>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace lendra::json_write {

void append_string(std::string& out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    // `run` marks the start of the bytes not yet copied, so each stretch without escapes is
    // appended in a single call.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // Bytes from 0x20 upward pass through, including DEL and UTF-8 sequences, which are not
        // validated.
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xf]);
        }
    }
    out.append(text.substr(run));
    out.push_back('"');
}

void reserve_more(std::string& out, std::size_t extra)
{
    if (out.size() + extra <= out.capacity())
        return;
    // At least doubling the capacity keeps repeated small reservations from copying the string
    // each time.
    out.reserve(std::max(out.capacity() * 2, out.size() + extra));
#if defined(__linux__)
    // 2 << 20 is 2 MiB; the advice is given only once the buffer reaches 8 MiB.
    constexpr std::uintptr_t huge_page = 2 << 20;
    if (out.capacity() >= 4 * huge_page) {
        // Rounds the start up and the end down to 2 MiB boundaries, so only whole huge pages
        // inside the buffer are advised.
        auto begin = (reinterpret_cast<std::uintptr_t>(out.data()) + huge_page - 1) & ~(huge_page - 1);
        auto end = (reinterpret_cast<std::uintptr_t>(out.data()) + out.capacity()) & ~(huge_page - 1);
        if (end > begin)
            madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE); // advice only: failure is harmless
    }
#endif
}

ObjectWriter& ObjectWriter::text(std::string_view key, std::string_view value)
{
    append_string(this->key(key), value);
    return *this;
}

ObjectWriter& ObjectWriter::optional_text(std::string_view key, const std::optional<std::string>& value)
{
    if (!value) {
        this->key(key) += "null";
        return *this;
    }
    return text(key, *value);
}

ObjectWriter& ObjectWriter::integer(std::string_view key, std::int64_t value)
{
    this->key(key) += std::to_string(value);
    return *this;
}

ObjectWriter& ObjectWriter::optional_integer(std::string_view key, std::optional<std::int64_t> value)
{
    if (!value) {
        this->key(key) += "null";
        return *this;
    }
    return integer(key, *value);
}

ObjectWriter& ObjectWriter::boolean(std::string_view key, bool value)
{
    this->key(key) += value ? "true" : "false";
    return *this;
}

std::string& ObjectWriter::key(std::string_view name)
{
    // A comma precedes every key but the first, which keeps the object valid whatever mix of
    // setters is used.
    if (!first_)
        out_.push_back(',');
    first_ = false;
    append_string(out_, name);
    out_.push_back(':');
    return out_;
}

} // namespace lendra::json_write
