#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The mail hand-over without any shell or `echo` in between: the tool writes the message link itself and
// starts the desktop's default mail handler from its desktop entry, so that no character of the draft is
// read as an escape, an option or a field separator on the way.

struct MailDraft
{
    std::vector<std::string> to;
    std::vector<std::string> copies;
    std::string subject;
    std::string body;
    std::string attachment; // absolute path
};

// Every byte except the unreserved ASCII letters, digits and "-._~" as %XX (upper-case hexadecimal).
std::string percent_encode(std::string_view text);

// The RFC 6068 link: recipients in the path, then cc, subject (when not empty), body and attach, each
// value percent-encoded whole.
std::string mailto_link(const MailDraft& draft);

// Thunderbird's `-compose` text: fields separated by commas, every value percent-encoded and unquoted, which
// Thunderbird decodes; the attachment as a file URL.
std::string compose_fields(const MailDraft& draft);

// The words of a desktop entry's Exec value, unescaped and unquoted, field codes left in place; none when
// the value is malformed.
std::optional<std::vector<std::string>> exec_words(std::string_view exec);

// The Exec words of the desktop's default handler for mailto: links, as xdg-mime names it; none when there
// is no handler or its entry cannot be read.
std::optional<std::vector<std::string>> default_mail_handler();

// The command that opens `draft` with the handler: a Thunderbird-like program gets `-compose` and the fields
// (its only way to take an attachment), any other the mailto: link in place of its %u.
std::vector<std::string> hand_over_command(const std::vector<std::string>& exec, const MailDraft& draft);
