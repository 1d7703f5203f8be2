#pragma once

#include <nlohmann/json.hpp>

// The `share` mode: hands the file, recipients, copies, subject and body to the desktop's mail program
// (see mail_handler.h), and answers `opened` once handed over or `error`.
nlohmann::json share(const nlohmann::json& request);
