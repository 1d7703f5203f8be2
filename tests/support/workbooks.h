#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace lendra::testing {

// The bytes of a test workbook: one written at build time by the fixtures script, or one kept in
// the repository (those of LibreOffice and SheetJS).
inline std::vector<std::uint8_t> workbook_bytes(const std::string& name)
{
    std::filesystem::path path = std::filesystem::path(LENDRA_GENERATED_WORKBOOKS) / name;
    if (!std::filesystem::exists(path))
        path = std::filesystem::path(LENDRA_FIXTURE_WORKBOOKS) / name;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("no test workbook " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::uint8_t> bytes_of(const std::string& text)
{
    return {text.begin(), text.end()};
}

} // namespace lendra::testing
