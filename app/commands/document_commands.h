#pragma once

#include "command_table.h"
#include "platform.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lendra::commands {

// Asks the user where to save `bytes` (proposing `name`, filtered on its extension) and writes
// them there, replacing any file; a failed write leaves whatever was there before.
Result<void> save_file(const Platform& platform, const std::string& name, const std::vector<std::uint8_t>& bytes);

// Who may read a written file: as the file it replaces (or the umask says, for a new one), or its
// owner only, whatever was there before.
enum class FileAccess { as_before, owner_only };

// Writes the whole file next to the target, then renames it over the target, so that a full disk
// or a failure half-way never leaves a truncated document where the user expects one.
Result<void> write_replacing(const std::filesystem::path& target, const std::vector<std::uint8_t>& bytes,
                             FileAccess access = FileAccess::as_before);

// The largest PDF the save and share commands take from the pages. The largest loan document
// the pages write, a kit of 20 items each returned with 3 photos drawn at their shown size, is
// about 2 MB with camera photos and 5 MB at worst (every photo pure noise, every text drawn as a
// picture); a mail attachment much over 20 MB would not get through most mail servers anyway.
inline constexpr std::size_t max_pdf_bytes = 20'000'000;

// The check every PDF from the pages passes before a dialog opens or a file is written: a plain
// file name ending in ".pdf" and bytes that begin like a PDF (else the refusal `invalid`), no
// more of them than `limit` (else a refusal giving both sizes). Answers nothing when it passes.
std::optional<std::string> pdf_refusal(std::string_view name, const std::vector<std::uint8_t>& bytes, std::size_t limit,
                                       std::string_view invalid);

// The commands that save the pages' PDFs and the inventory CSV, and print a page.
void add_document_commands(CommandTable& table, const Platform& platform);

} // namespace lendra::commands
