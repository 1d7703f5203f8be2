#pragma once

#include "result.h"
#include "sqlite.h"

#include <string>

namespace lendra {

// Opens the database file (created when missing), configures the connection and brings the
// tables to the current layout. Safe to call on every command: on an up-to-date file it only reads.
Result<Connection> open(const std::string& path);

} // namespace lendra
