/*
 * Label-printing settings are checked and stored as JSON text under one preference key. `read`
 * returns the stored text, or "{}" when nothing is stored. `save` limits the size, parses, walks
 * every key through `valid`, and only then writes. `valid` sends each key to its own check:
 * `valid_offsets`, `valid_custom`, `model_name` or a type test. All of them share `number_within`
 * for inclusive numeric ranges.
 */
#include "items/label_settings.h"

#include "store/preferences.h"
#include "store/stored_json.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace lendra::label_settings {
namespace {

constexpr std::string_view key = "label_sheets";
// Checked on the raw text before parsing and passed again to `read_json` as its limit.
constexpr std::size_t max_bytes = 8192;
constexpr std::size_t max_offsets = 32;
constexpr double max_offset_mm = 5.0;
constexpr const char* refused = "Réglages d’étiquettes invalides.";

// A model's name as the pages write it: lower-case letters, digits and hyphens.
bool model_name(const std::string& name)
{
    // Only ASCII lower-case letters, digits and hyphens, 1 to 24 bytes: "a4-3x8" passes, "A4" and
    // "" fail.
    if (name.empty() || name.size() > 24)
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    return true;
}

bool number_within(const nlohmann::json& value, double low, double high)
{
    if (!value.is_number())
        return false;
    double number = value.get<double>();
    // Both bounds are inclusive: with ±5 mm, 5.0 passes and 5.01 is refused.
    return std::isfinite(number) && number >= low && number <= high;
}

bool valid_offsets(const nlohmann::json& offsets)
{
    if (!offsets.is_object() || offsets.size() > max_offsets)
        return false;
    for (const auto& [model, shift] : offsets.items()) {
        // Each shift must be exactly {x, y}: an extra key makes its size 3 and refuses the whole
        // settings.
        if (!model_name(model) || !shift.is_object() || shift.size() != 2 || !shift.contains("x") ||
            !shift.contains("y"))
            return false;
        if (!number_within(shift["x"], -max_offset_mm, max_offset_mm) ||
            !number_within(shift["y"], -max_offset_mm, max_offset_mm))
            return false;
    }
    return true;
}

// A sheet of the teacher's own: whole columns and rows, sizes in millimetres on an A4 page.
bool valid_custom(const nlohmann::json& custom)
{
    struct Bound
    {
        const char* name;
        double low;
        double high;
    };
    static constexpr Bound bounds[] = {{"columns", 1, 10}, {"rows", 1, 30}, {"width", 1, 210}, {"height", 1, 297},
                                       {"left", 0, 210},   {"top", 0, 297}, {"gap_x", 0, 210}, {"gap_y", 0, 297}};
    // Any subset of the eight bounds is accepted, even an empty object; missing sizes are not
    // required here.
    if (!custom.is_object() || custom.size() > std::size(bounds))
        return false;
    for (const auto& [name, value] : custom.items()) {
        const Bound* bound = nullptr;
        for (const auto& b : bounds)
            if (name == b.name)
                bound = &b;
        if (!bound || !number_within(value, bound->low, bound->high))
            return false;
    }
    return true;
}

bool valid(const nlohmann::json& settings)
{
    if (!settings.is_object())
        return false;
    for (const auto& [name, value] : settings.items()) {
        // An unknown key yields false, so one stray key refuses everything. `copies` must be an
        // integer: 2.5 fails although it lies within 1..10.
        bool ok = name == "offsets"    ? valid_offsets(value)
                  : name == "custom"   ? valid_custom(value)
                  : name == "sheet"    ? value.is_string() && model_name(value.get<std::string>())
                  : name == "roll"     ? value.is_string() && model_name(value.get<std::string>())
                  : name == "outlines" ? value.is_boolean()
                  : name == "copies"   ? value.is_number_integer() && number_within(value, 1, 10)
                                       : false;
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

Result<std::string> read(sqlite3* db)
{
    auto stored = LENDRA_TRY(preferences::read(db, key));
    return stored ? *stored : std::string("{}");
}

Result<void> save(sqlite3* db, std::string_view json)
{
    if (json.size() > max_bytes)
        return fail(refused);
    auto settings = read_json(json, max_bytes);
    if (settings.is_discarded() || !valid(settings))
        return fail(refused);
    // The parsed value is written back through `dump()`, so the stored text is its compact
    // re-serialization, not the caller's original formatting.
    return preferences::write(db, key, settings.dump());
}

} // namespace lendra::label_settings
