#include "tool_commands.h"

#include "commands.h"
#include "document_commands.h"
#include "json_write.h"
#include "people/mail.h"
#include "items/photos.h"
#include "store/stored_json.h"

#include <system_error>

namespace lendra::commands {
namespace {

constexpr std::string_view jpeg_prefix = "data:image/jpeg;base64,";
constexpr std::size_t max_photo_bytes = 3'000'000;
constexpr std::size_t stderr_shown_characters = 600;
// The longest code the tool passes on: a label's QR holds far less.
constexpr std::size_t max_code_bytes = 4096;

// The tool's messages as the user reads them: UTF-8, a broken sequence replaced by U+FFFD, at
// most `limit` characters.
std::string utf8_prefix(std::string_view bytes, std::size_t limit)
{
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    std::size_t shown = 0;
    std::size_t i = 0;
    while (i < bytes.size() && shown < limit) {
        auto byte = static_cast<unsigned char>(bytes[i]);
        std::size_t length = byte < 0x80             ? 1
                             : (byte & 0xE0) == 0xC0 ? 2
                             : (byte & 0xF0) == 0xE0 ? 3
                             : (byte & 0xF8) == 0xF0 ? 4
                                                     : 0;
        bool valid = length > 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        if (valid && length > 1) {
            // Overlong forms, surrogates and values past U+10FFFF are not characters.
            unsigned code = byte & (0x7F >> length);
            for (std::size_t k = 1; k < length; ++k)
                code = (code << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
            static constexpr unsigned smallest[] = {0, 0, 0x80, 0x800, 0x10000};
            valid = code >= smallest[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        }
        if (valid) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out.append(replacement);
            // A broken sequence counts as one character from its lead byte to the next lead byte.
            ++i;
            while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80)
                ++i;
        }
        ++shown;
    }
    return out;
}

// The JSON reader's wording, as for the pages' own requests.
std::string describe(const nlohmann::json& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
        return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string:
        return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
        return "sequence";
    case nlohmann::json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

Error invalid_type(const nlohmann::json& value, std::string_view expected)
{
    return fail("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

// The tool's answer read as an OcrResult: an object whose `lines` is an array of strings.
Result<std::vector<std::string>> ocr_lines(const nlohmann::json& answer)
{
    if (!answer.is_object())
        return invalid_type(answer, "struct OcrResult");
    auto found = answer.find("lines");
    if (found == answer.end())
        return fail("missing field `lines`");
    if (!found->is_array())
        return invalid_type(*found, "a sequence");
    std::vector<std::string> lines;
    lines.reserve(found->size());
    for (const auto& line : *found) {
        if (!line.is_string())
            return invalid_type(line, "a string");
        lines.push_back(line.get<std::string>());
    }
    return lines;
}

// The tool's answer to a scan, as the page gets it: the code read, or the user's cancel. Anything else,
// from a tool of another version or one gone wrong, is no answer.
Result<std::string> scan_reply(const nlohmann::json& answer)
{
    std::string out;
    if (answer.is_object() && answer.size() == 1) {
        auto code = answer.find("code");
        if (code != answer.end() && code->is_string()) {
            const auto& text = code->get_ref<const std::string&>();
            if (!text.empty() && text.size() <= max_code_bytes) {
                json_write::ObjectWriter(out).text("code", text);
                return out;
            }
        }
        auto cancelled = answer.find("cancelled");
        if (cancelled != answer.end() && cancelled->is_boolean() && cancelled->get<bool>()) {
            json_write::ObjectWriter(out).boolean("cancelled", true);
            return out;
        }
    }
    return fail("Le module caméra a donné une réponse inattendue.");
}

Result<std::vector<std::string>> string_list(json_read::Value value)
{
    auto elements = LENDRA_TRY(json_read::array(value));
    std::vector<std::string> out;
    for (json_read::Value element : elements) {
        auto text = LENDRA_TRY(json_read::string(element));
        out.push_back(std::move(text));
    }
    return out;
}

std::optional<std::chrono::milliseconds> time_limit(std::string_view mode)
{
    if (mode == "ocr")
        return ocr_time_limit;
    if (mode == "share")
        return share_time_limit;
    return std::nullopt;
}

std::string stopped_message(std::string_view mode, Stopped why)
{
    switch (why) {
    case Stopped::time_limit:
        if (mode == "ocr")
            return "La lecture du texte a pris trop de temps et a été arrêtée.";
        if (mode == "share")
            return "La préparation du courriel a pris trop de temps et a été arrêtée.";
        return "Le module caméra a pris trop de temps et a été arrêté.";
    case Stopped::flooding:
        return "Le module caméra a écrit bien plus qu’une réponse et a été arrêté.";
    case Stopped::quitting:
        break;
    }
    return "Le module caméra a été arrêté à la fermeture du programme.";
}

bool has_line_break(std::string_view text)
{
    return text.find_first_of("\r\n") != std::string_view::npos;
}

} // namespace

std::filesystem::path development_tool_path()
{
    return LENDRA_TOOL_DEVELOPMENT_PATH;
}

Result<nlohmann::json> run_tool(const Platform& platform, const std::string& mode, const nlohmann::json& request,
                                const std::filesystem::path& development)
{
    auto executable = LENDRA_TRY(platform.executable_path());
    auto folder = executable.parent_path();
    if (folder.empty())
        return fail("Application introuvable.");
    auto tool = folder / "lendra-camera";
    std::error_code error;
    // Any entry there counts: the installed layout always wins over a development build.
    if (!std::filesystem::exists(std::filesystem::symlink_status(tool, error)))
        tool = development;

    // nlohmann's plain object keeps its keys in byte order, as the tool expects them.
    auto ran = LENDRA_TRY(platform.run_tool(
        tool, {mode}, request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), time_limit(mode)));
    if (ran.start_error)
        return fail("Module caméra : " + *ran.start_error);
    if (ran.stopped)
        return fail(stopped_message(mode, *ran.stopped));
    auto answer = read_json(ran.out, ran.out.size());
    if (answer.is_discarded())
        return fail("Le module natif n’a pas pu terminer. " + utf8_prefix(ran.err, stderr_shown_characters));
    if (answer.is_object()) {
        auto message = answer.find("error");
        if (message != answer.end() && message->is_string())
            return fail(message->get<std::string>());
    }
    return answer;
}

Result<void> share_pdf(const Platform& platform, const std::string& name, const std::vector<std::uint8_t>& bytes,
                       const std::string& to, const std::vector<std::string>& cc, const std::string& subject,
                       const std::string& body)
{
    // Loan documents carry students' names and signatures: the cache folder, the share folder and each
    // document are for their owner only, also when an earlier version left them open.
    auto cache = LENDRA_TRY(platform.cache_dir());
    LENDRA_TRY(make_private_folder(cache));
    auto folder = cache / "loan-pdf-share";
    LENDRA_TRY(make_private_folder(folder));
    auto path = folder / name;
    LENDRA_TRY(write_replacing(path, bytes, FileAccess::owner_only));

    // Every address, the main one first, for a mail hand-over that has one recipient field; and
    // the copies again on their own, so that one with a copy field puts them there.
    std::vector<std::string> recipients;
    if (!to.empty())
        recipients.push_back(to);
    recipients.insert(recipients.end(), cc.begin(), cc.end());
    nlohmann::json request = {
        {"body", body}, {"cc", cc}, {"path", path.string()}, {"recipients", recipients}, {"subject", subject}};
    LENDRA_TRY(run_tool(platform, "share", request));
    return {};
}

void add_tool_commands(CommandTable& table, const Platform& platform)
{
    const Platform* p = &platform;

    // Every tool command runs on a worker: a capture or a scan waits for its user without a time
    // limit, and the others may take up to theirs.
    table.add("capture_camera", Runs::worker, [p](const Args&) -> Reply {
        auto answer = LENDRA_TRY(run_tool(*p, "capture", nlohmann::json::object()));
        std::optional<std::string> photo;
        bool cancelled = false;
        if (answer.is_object()) {
            auto found = answer.find("photo");
            if (found != answer.end() && found->is_string())
                photo = found->get<std::string>();
            found = answer.find("cancelled");
            if (found != answer.end() && found->is_boolean())
                cancelled = found->get<bool>();
        }
        std::string out;
        json_write::ObjectWriter(out).optional_text("photo", photo).boolean("cancelled", cancelled);
        return out;
    });

    table.add("scan_camera", Runs::worker, [p](const Args&) -> Reply {
        auto answer = LENDRA_TRY(run_tool(*p, "scan", nlohmann::json::object()));
        return scan_reply(answer);
    });

    table.add("recognize_serial", Runs::worker, [p](const Args& args) -> Reply {
        auto photo = LENDRA_TRY(args.string("photo"));
        if (photo.size() < jpeg_prefix.size() || photo.size() > max_photo_bytes || !photo.starts_with(jpeg_prefix))
            return fail("Photo invalide.");
        // A photo whose decoding would cost more than the tool allows gets its answer here.
        if (!photos::decodable_within_budget(photo))
            return fail("Photo trop grande pour être lue : reprenez-la en plus petit.");
        auto answer = LENDRA_TRY(run_tool(*p, "ocr", nlohmann::json{{"photo", std::move(photo)}}));
        auto lines = LENDRA_TRY(ocr_lines(answer));
        std::string out;
        json_write::ObjectWriter(out).array("lines", lines, json_write::append_string);
        return out;
    });

    table.add("share_loan_pdf", Runs::worker, [p](const Args& args) -> Reply {
        auto name = LENDRA_TRY(args.string("name"));
        auto bytes = LENDRA_TRY(args.bytes("bytes"));
        auto to = LENDRA_TRY(args.string("to"));
        auto cc = LENDRA_TRY(args.record<std::vector<std::string>>("cc", string_list));
        auto subject = LENDRA_TRY(args.string("subject"));
        auto body = LENDRA_TRY(args.string("body"));
        bool addresses_ok = !has_line_break(to);
        for (const auto& copy : cc)
            addresses_ok = addresses_ok && !has_line_break(copy);
        if (!addresses_ok)
            return fail("Document ou destinataires invalides.");
        if (auto refused = pdf_refusal(name, bytes, max_pdf_bytes, "Document ou destinataires invalides."))
            return fail(*refused);
        // The main recipient may be left for the user to type in the mail program.
        if (!to.empty() && !mail::valid_address(to))
            return fail(mail::refused_address(to));
        for (const auto& copy : cc)
            if (!mail::valid_address(copy))
                return fail(mail::refused_address(copy));
        LENDRA_TRY(share_pdf(*p, name, bytes, to, cc, subject, body));
        return null_reply();
    });
}

} // namespace lendra::commands
