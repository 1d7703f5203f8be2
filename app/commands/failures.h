#pragma once

#include "store/result.h"

#include <string>

namespace lendra::commands {

// The web engine's download interrupt reason for a hand-over that found no room on the disk (its
// `FileNoSpace`, which the shell checks against this at compile time: the command table knows
// nothing of the web engine).
inline constexpr int download_no_space = 3;

// A hand-over of bytes the web engine stopped: its interrupt reason and its own text for it.
inline Error download_error(int reason, std::string message)
{
    return Error{std::move(message), ErrorKind::download, reason};
}

// What the user reads when a command fails. The database engine, the operating system and the
// web engine say what went wrong in English and not what to do; for the faults of the machine
// around the program (a full or read-only disk, a file that is not a database, a lock held by
// another program, a failing disk) the answer is a French sentence that says what to do, chosen
// from the error's kind and code, followed by the original text in parentheses, so that nothing
// of it is lost. Every other message (the program's own French sentences, a reader's text) is
// returned as it is.
std::string explain_failure(const Error& error);

} // namespace lendra::commands
