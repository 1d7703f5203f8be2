#pragma once

#include "store/result.h"

#include <string>
#include <string_view>

namespace lendra {

// SVG image of the QR code an item's label carries: "quillby-lendra:item:" and the id exactly
// as given, which must be a UUID in one of its usual text forms. The item is not looked up.
Result<std::string> qr(std::string_view id);

// The same code as dark and light modules, for drawing it at any size: `width` rows of `width`
// characters, '1' for a dark module, without the quiet zone.
struct QrModules
{
    int width = 0;
    std::string modules;
};
Result<QrModules> qr_modules(std::string_view id);

} // namespace lendra
