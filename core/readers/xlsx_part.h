#pragma once

// Streaming the XML parts of a workbook's ZIP archive, for the readers of the xlsx module.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <expat.h>
#include <zip.h>

namespace lendra::xlsx::detail {

std::string lower_ascii(std::string_view text);

// Names are matched on their local part, so that prefixed elements (x:c, as some programs write)
// read like plain ones. Prefixes are dropped rather than resolved: expat's namespace processing
// would build the full namespace name of every element, a third of the reading time of a sheet.
constexpr XML_Char prefix_separator = ':';
std::string_view local_name(std::string_view name);

// The value of an attribute without namespace, such as r or t.
std::optional<std::string_view> attribute(const XML_Char** attributes, std::string_view name);

// The relationship id of a <sheet>: the attribute id in the relationships namespace (r:id).
std::optional<std::string_view> relationship_id(const XML_Char** attributes);

class XmlHandler
{
  public:
    virtual ~XmlHandler() = default;
    virtual void start(std::string_view name, const XML_Char** attributes) = 0;
    virtual void end(std::string_view name) = 0;
    virtual void text(std::string_view) {}
    // The part's inflated size as its archive entry declares it: a hint, never trusted as a bound.
    virtual void expect(std::uint64_t) {}

    // Ends the reading of the part, which then fails with `reason`.
    void stop(std::string reason)
    {
        if (!stopped_)
            stopped_ = std::move(reason);
    }
    const std::optional<std::string>& stopped() const { return stopped_; }

  private:
    std::optional<std::string> stopped_;
};

struct PartError
{
    enum Kind { missing, damaged, too_big, malformed } kind;
    std::string detail;
};

// The archive's entries by lower-case name, so that parts are found whatever their case.
using Entries = std::unordered_map<std::string, std::uint64_t>;

// Streams one part of the archive, named whatever its case, through `handler`, inflating at most
// `limit` bytes and what is left of max_workbook_bytes once `spent` have been read.
std::optional<PartError> read_part(zip_t* archive, const Entries& entries, const std::string& name, XmlHandler& handler,
                                   std::size_t limit, std::size_t& spent);

// The folder of a part, with its trailing slash: "xl/" for "xl/workbook.xml".
std::string folder_of(std::string_view part);

// A relationship target made a path inside the archive: absolute targets start at its root,
// others at the folder of the part that names them; "." and ".." are resolved.
std::string resolve(std::string_view folder, std::string_view target);

// The relationships file that belongs to a part: "xl/_rels/workbook.xml.rels".
std::string relationships_of(std::string_view part);

} // namespace lendra::xlsx::detail
