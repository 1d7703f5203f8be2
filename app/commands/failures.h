#pragma once

#include <string>
#include <string_view>

namespace lendra::commands {

// What the user reads when a command fails. The database engine and the operating system say
// what went wrong in English and not what to do; for the faults of the machine around the
// program (a full or read-only disk, a file that is not a database, a lock held by another
// program, a failing disk) the answer is a French sentence that says what to do, followed by the
// engine's own text in parentheses, so that nothing of the original is lost. Every other message
// (the program's own French sentences, a reader's text) is returned as it is.
std::string explain_failure(std::string_view message);

} // namespace lendra::commands
