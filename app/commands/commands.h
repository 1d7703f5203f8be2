#pragma once

#include "command_table.h"
#include "platform.h"
#include "store/sqlite.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lendra::commands {

inline constexpr const char* database_file_name = "lendra.sqlite3";

// The operating system's own text for an errno value.
Error os_error(int code);

// Flushes a file, or a folder's entries, to the disk.
Result<void> sync_path(const std::filesystem::path& path);

// Students' names, e-mails and signatures are kept in the data folder: on a machine shared by
// several people it is created (or closed again) readable by its owner only; its parents are
// created as usual.
Result<void> make_private_folder(const std::filesystem::path& folder);

// The database file in the per-user data folder, creating the folder and its parents.
Result<std::string> db_path(const Platform& platform);

// The steps of every database command: find the file, take a connection to it (kept open from
// one command to the next), do the work.
Reply with_database(const Platform& platform, const std::function<Reply(sqlite3*)>& work);

// Opens the database and reads the inventory once on a thread of its own, while the window and
// the web engine start: the connection the first list will use then has the file mapped and its
// layout checked. What fails here is said again by the commands. The thread must end
// (it joins when dropped) before `platform` goes.
std::jthread prepare_database(const Platform& platform);

// Waits for the reading started by `prepare_database`, if any: the inventory list would
// otherwise read the same pages on a cold connection beside it. Never on the window's thread.
void wait_for_prepared_database();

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

// What the pages' photo address answers for an item id: 200 with the photo's JPEG bytes; 400 for
// text that is not an item id (lower-case hyphenated UUID: nothing else is looked up); 404 for an
// unknown item, an item without photo or a photo that is not base64; 500 with the database's text.
struct PhotoReply
{
    int status = 500;
    std::string body;
};
PhotoReply item_photo_reply(const Platform& platform, std::string_view id);

// The newest safety copy in `folder`: of the files named "avant-restauration-" + digits + ".zip",
// the one with the largest number. None when there is none.
std::optional<std::filesystem::path> latest_recovery_copy(const std::filesystem::path& folder);

// Each group of commands, registered by the module that owns it.
void add_item_commands(CommandTable& table, const Platform& platform);
void add_mail_commands(CommandTable& table, const Platform& platform);
void add_people_commands(CommandTable& table, const Platform& platform);
void add_status_commands(CommandTable& table, const Platform& platform);
void add_document_commands(CommandTable& table, const Platform& platform);
void add_backup_commands(CommandTable& table, const Platform& platform);
void add_tool_commands(CommandTable& table, const Platform& platform);
void add_label_commands(CommandTable& table, const Platform& platform);
// `clock` ages the import's kept previews (kept_previews.h).
void add_import_commands(CommandTable& table, const Platform& platform,
                         std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now);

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

// Every command of the program. `platform` must outlive the table.
CommandTable make_command_table(Platform& platform);

} // namespace lendra::commands
