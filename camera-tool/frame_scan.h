#pragma once

#include <QImage>
#include <QRect>

#include <zbar.h>

#include <optional>
#include <string>
#include <vector>

// A code's text longer than this is not an item's label: it is left unread rather than carried on.
constexpr size_t max_code_bytes = 4096;

// ZBar's view of an area of a grey picture (Format_Grayscale8), every kind of code it knows enabled.
// `pad` columns of the `light` colour are added on either side: a code printed close to a label's frame
// has no quiet zone of its own, and ZBar reads no code without one.
std::vector<zbar::Symbol> scan_codes(const QImage& gray, const QRect& area, int pad, uchar light);

// The text of the first code read in a picture from the camera, or nothing: a QR, an EAN or UPC, a Code
// 128, 39 or 93.
// A picture longer than 1280 pixels is scaled down first, so that one scan takes a bounded time; a code
// with no text or more than `max_code_bytes` is passed over.
std::optional<std::string> first_code(const QImage& picture);
