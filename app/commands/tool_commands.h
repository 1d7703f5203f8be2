#pragma once

#include "command_table.h"
#include "platform.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace lendra::commands {

// Where a development build finds the companion tool when none sits beside the program.
std::filesystem::path development_tool_path();

// How long the tool may run in each mode. Recognition of a label photo takes a few seconds; a
// dense or noisy picture can keep Tesseract busy for minutes, and its answer is no use by then.
// A share hands the mail over within seconds (the tool waits 4 s for the mail program's
// opener at most). A capture waits for its user and has no limit.
constexpr std::chrono::seconds ocr_time_limit{60};
constexpr std::chrono::seconds share_time_limit{30};

// Runs the companion tool once in `mode` (capture, ocr, share) with `request`, and gives its JSON
// answer; a tool's own `error` text, or why it gave no answer (or was stopped: its time limit,
// an endless output, the program quitting), is the failure. The tool beside the running program
// is taken first, else the one at `development`.
Result<nlohmann::json> run_tool(const Platform& platform, const std::string& mode, const nlohmann::json& request,
                                const std::filesystem::path& development = development_tool_path());

// Writes the PDF into the share folder of the cache and hands it, with the draft, to the tool.
Result<void> share_pdf(const Platform& platform, const std::string& name, const std::vector<std::uint8_t>& bytes,
                       const std::string& to, const std::vector<std::string>& cc, const std::string& subject,
                       const std::string& body);

// The commands that go through the companion tool: camera, text recognition, mail sharing.
void add_tool_commands(CommandTable& table, const Platform& platform);

} // namespace lendra::commands
