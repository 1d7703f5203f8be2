#pragma once

#include "commands.h"
#include "temp_dir.h"
#include "test_platform.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace lendra::commands {

// Names a failed check on where a command runs.
inline void PrintTo(Runs runs, std::ostream* out)
{
    *out << (runs == Runs::at_once ? "at_once" : runs == Runs::in_order ? "in_order" : "worker");
}

} // namespace lendra::commands

namespace lendra::testing {

// Bytes as the JSON array of numbers the pages may send instead of an upload.
inline std::string json_array(const std::vector<std::uint8_t>& bytes)
{
    std::string out = "[";
    for (std::uint8_t byte : bytes) {
        if (out.size() > 1)
            out.push_back(',');
        out += std::to_string(byte);
    }
    return out + "]";
}

// Where a command runs when called as the window calls it, through dispatch: answered on the
// calling (window's) thread, or on the thread its job was started on (the ordered one or a worker).
inline commands::Runs runs_on(const commands::CommandTable& table, const std::string& name,
                              const std::string& args = "{}")
{
    std::optional<std::thread::id> answered_on;
    std::optional<std::thread::id> started_on;
    commands::Runs started_as = commands::Runs::at_once;
    table.dispatch(
        name, args, nullptr,
        [&](commands::Runs runs, commands::CommandTable::Job job) {
            started_as = runs;
            std::thread([&started_on, job = std::move(job)] {
                started_on = std::this_thread::get_id();
                job();
            }).join();
        },
        [&answered_on](commands::Reply) { answered_on = std::this_thread::get_id(); });
    EXPECT_TRUE(answered_on) << name << " never answered";
    if (answered_on == std::this_thread::get_id())
        return commands::Runs::at_once;
    EXPECT_EQ(answered_on, started_on) << name << " answered on another thread than its own";
    return started_as;
}

// A command table over a fresh data folder (`data`) inside the test's own folder, called with
// the JSON text of the arguments or a JSON value.
struct CommandFixture
{
    TempDir dir;
    std::filesystem::path data = dir.path() / "data";
    TestPlatform platform{data};
    commands::CommandTable table = commands::make_command_table(platform);
    commands::Uploads uploads;

    std::string db_file() const { return (data / "lendra.sqlite3").string(); }

    // The arguments as JSON text, or as a JSON value.
    struct Args
    {
        Args(const char* text) : text(text) {}
        Args(std::string text) : text(std::move(text)) {}
        Args(const nlohmann::json& value) : text(value.dump()) {}
        Args(nlohmann::json::initializer_list_t value) : text(nlohmann::json(value).dump()) {}
        std::string text;
    };

    // Bytes sent ahead of the next calls, as the page sends them: `{"$upload":"1.bytes"}`.
    CommandFixture& sending(std::vector<std::uint8_t> bytes)
    {
        uploads["1.bytes"] = std::move(bytes);
        return *this;
    }

    commands::Reply run(const std::string& name, const Args& args) { return table.run(name, args.text, &uploads); }
    // The answer of a command expected to succeed; an empty text, and a failed test, otherwise.
    std::string ok(const std::string& name, const Args& args)
    {
        auto reply = run(name, args);
        EXPECT_TRUE(reply.ok()) << name << ": " << reply.error();
        return reply.ok() ? reply.value() : std::string();
    }
    // The message of a command expected to fail.
    std::string error(const std::string& name, const Args& args)
    {
        auto reply = run(name, args);
        EXPECT_FALSE(reply.ok()) << name << " answered " << reply.value();
        return reply.ok() ? std::string() : reply.error();
    }
};

} // namespace lendra::testing
