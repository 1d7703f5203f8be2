#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The serial number a recognised line gives after its key ("S/N", "SN:", "Serial No.", "N° de série",
// "Numéro de série"), alone: without the key and what follows it (a colon, a hash, a dash), and without the
// marks a border or a frame read as text leaves at either end ("|", "}", "[", a lone letter), a hyphen
// rejoined to what follows it. Empty when the line has no key, or nothing after it.
std::string serial_after_key(const std::string& line);

// Where in its line the value serial_after_key gives was read: the UTF-8 offsets of its first character
// and just past its last one. Nothing when the line gives no value.
struct SerialSpan
{
    size_t begin = 0;
    size_t end = 0;
};
std::optional<SerialSpan> serial_span(const std::string& line);

// The lines a label photo offers, most likely first: the barcode values, then the serial numbers found
// after a key in the recognised lines (each once, none a barcode already gave), then the recognised lines
// as they were read. A line's value as its print shows it better (`reshaped[i]` for line i, when not empty)
// follows the value read in the line.
std::vector<std::string> offered_lines(const std::vector<std::string>& barcodes,
                                       const std::vector<std::string>& recognised,
                                       const std::vector<std::string>& reshaped = {});
