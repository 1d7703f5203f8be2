/*
 * Streams one entry of a zip archive through expat into an XmlHandler, and supplies the name,
 * attribute and path helpers the readers use. read_part finds the entry by lower-case name and
 * reads it in 64 KB chunks straight into expat's buffer. It charges every inflated byte against
 * both the part's limit and a running total that the caller carries across parts. The expat
 * callbacks pass local element names and text to the handler and halt the parser as soon as the
 * handler has stopped, after which read_part reports the handler's own message. Any document type
 * or entity declaration stops the parse as well.
 */
#include "readers/xlsx_part.h"

#include "readers/xlsx.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace lendra::xlsx::detail {
namespace {

constexpr std::size_t read_chunk = 64 * 1024;

struct ParserFree
{
    void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};
using Parser = std::unique_ptr<XML_ParserStruct, ParserFree>;

struct ZipFileClose
{
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

struct ParseContext
{
    // Pairs the parser with the handler so that each callback can forward its event and then halt
    // the parser itself.
    XML_Parser parser;
    XmlHandler* handler;
};

void halt_if_stopped(ParseContext* context)
{
    // The stop is not resumable, so XML_ParseBuffer returns an error and no further callback
    // reaches the handler.
    if (context->handler->stopped())
        XML_StopParser(context->parser, XML_FALSE);
}

void on_start(void* data, const XML_Char* name, const XML_Char** attributes)
{
    auto* context = static_cast<ParseContext*>(data);
    context->handler->start(local_name(name), attributes);
    halt_if_stopped(context);
}

void on_end(void* data, const XML_Char* name)
{
    auto* context = static_cast<ParseContext*>(data);
    context->handler->end(local_name(name));
    halt_if_stopped(context);
}

void on_text(void* data, const XML_Char* text, int length)
{
    auto* context = static_cast<ParseContext*>(data);
    context->handler->text(std::string_view(text, static_cast<std::size_t>(length)));
    halt_if_stopped(context);
}

// No part of a workbook has a document type; refusing any keeps entity expansion (the "billion
// laughs") and external entities out entirely.
void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int)
{
    auto* context = static_cast<ParseContext*>(data);
    context->handler->stop("déclaration de type de document refusée");
    halt_if_stopped(context);
}

void on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
               const XML_Char*, const XML_Char*)
{
    // An entity declaration is refused the same way as a document type.
    on_doctype(data, nullptr, nullptr, nullptr, 0);
}

} // namespace

std::string lower_ascii(std::string_view text)
{
    // Only A to Z change; other bytes, UTF-8 sequences included, pass through unchanged.
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view local_name(std::string_view name)
{
    // Everything up to the last prefix_separator is dropped, so a prefixed name matches the same
    // tests as its unprefixed form.
    auto colon = name.rfind(prefix_separator);
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::optional<std::string_view> attribute(const XML_Char** attributes, std::string_view name)
{
    // Expat passes attributes as a null-terminated array of name, value pairs. The match is exact,
    // on the name as written, and the first occurrence wins.
    for (std::size_t i = 0; attributes[i]; i += 2)
        if (attributes[i] == name)
            return std::string_view(attributes[i + 1]);
    return std::nullopt;
}

std::optional<std::string_view> relationship_id(const XML_Char** attributes)
{
    for (std::size_t i = 0; attributes[i]; i += 2) {
        std::string_view name = attributes[i];
        // Any prefixed attribute whose local name is id is taken, so the prefix used does not
        // matter; an unprefixed id is not taken.
        if (name.find(prefix_separator) != std::string_view::npos && local_name(name) == "id")
            return std::string_view(attributes[i + 1]);
    }
    return std::nullopt;
}

std::optional<PartError> read_part(zip_t* archive, const Entries& entries, const std::string& name, XmlHandler& handler,
                                   std::size_t limit, std::size_t& spent)
{
    auto found = entries.find(lower_ascii(name));
    if (found == entries.end())
        return PartError{PartError::missing, {}};
    zip_uint64_t index = found->second;
    std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(archive, index, 0));
    if (!file)
        return PartError{PartError::damaged, {}};
    zip_stat_t stat;
    // The size from the entry's header is only a reservation hint for the handler; the limit
    // counts the bytes actually inflated.
    if (zip_stat_index(archive, index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE))
        handler.expect(stat.size);
    // The limit shrinks to what remains of max_workbook_bytes. With 110 MB already spent, a 100 MB
    // limit becomes 10 MB; once the whole budget is spent, every part fails at its first non-empty
    // chunk.
    limit = std::min(limit, max_workbook_bytes - std::min(spent, max_workbook_bytes));

    // Created without namespace processing, so names arrive as written in the XML, prefixes
    // included.
    Parser parser(XML_ParserCreate(nullptr));
    if (!parser)
        return PartError{PartError::damaged, {}};
    ParseContext context{parser.get(), &handler};
    XML_SetUserData(parser.get(), &context);
    XML_SetElementHandler(parser.get(), on_start, on_end);
    XML_SetCharacterDataHandler(parser.get(), on_text);
    XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
    XML_SetEntityDeclHandler(parser.get(), on_entity);

    std::size_t total = 0;
    for (;;) {
        void* buffer = XML_GetBuffer(parser.get(), static_cast<int>(read_chunk));
        if (!buffer)
            return PartError{PartError::damaged, {}};
        zip_int64_t got = zip_fread(file.get(), buffer, read_chunk);
        if (got < 0)
            return PartError{PartError::damaged, {}};
        total += static_cast<std::size_t>(got);
        // spent grows with every chunk even when the part then fails, so a failed read still
        // counts against later ones. The check comes before the chunk is parsed, so no byte past
        // the limit reaches the handler.
        spent += static_cast<std::size_t>(got);
        if (total > limit)
            return PartError{PartError::too_big, {}};
        // A read of 0 bytes marks the end of the entry and is handed to expat as the final, empty
        // buffer, which lets expat report an unfinished document.
        bool last = got == 0;
        if (XML_ParseBuffer(parser.get(), static_cast<int>(got), last) != XML_STATUS_OK) {
            // A stopped handler means the parse was halted on purpose, so its message is returned;
            // otherwise expat's error text and line number are.
            if (handler.stopped())
                return PartError{PartError::malformed, *handler.stopped()};
            return PartError{PartError::malformed, std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) +
                                                       ", ligne " +
                                                       std::to_string(XML_GetCurrentLineNumber(parser.get()))};
        }
        if (last)
            return std::nullopt;
    }
}

std::string folder_of(std::string_view part)
{
    // "xl/workbook.xml" gives "xl/"; a name without a slash gives the empty folder, the package
    // root.
    auto slash = part.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

std::string resolve(std::string_view folder, std::string_view target)
{
    // A target beginning with '/' is taken from the package root, any other from folder.
    // Backslashes become '/', empty and "." segments vanish, and ".." drops one segment but never
    // goes above the root. With folder "xl/", "../media/a.xml" gives "media/a.xml" and
    // "worksheets/sheet1.xml" gives "xl/worksheets/sheet1.xml".
    std::string joined =
        target.starts_with('/') ? std::string(target.substr(1)) : std::string(folder) + std::string(target);
    std::replace(joined.begin(), joined.end(), '\\', '/');
    std::vector<std::string_view> segments;
    std::string_view rest = joined;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (segment.empty() || segment == ".")
            continue;
        if (segment == "..") {
            if (!segments.empty())
                segments.pop_back();
            continue;
        }
        segments.push_back(segment);
    }
    std::string path;
    for (auto segment : segments) {
        if (!path.empty())
            path += '/';
        path += segment;
    }
    return path;
}

std::string relationships_of(std::string_view part)
{
    // "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels", the relationships part stored beside
    // it.
    auto folder = folder_of(part);
    return folder + "_rels/" + std::string(part.substr(folder.size())) + ".rels";
}
} // namespace lendra::xlsx::detail
