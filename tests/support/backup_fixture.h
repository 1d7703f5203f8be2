#pragma once

// The command table over a fresh data folder, with what the tests of the backup commands look
// at: the items' names, the safety copies, and the files the exports save.

#include "command_fixture.h"
#include "raw_db.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace lendra::testing::backups {

// The arguments of `add_item` for an item of that name.
inline std::string item(const std::string& name)
{
    return R"({"item":{"name":")" + name +
           R"(","category":"camera","owner":"school","owner_name":"","value_cents":1999,"location":"",)"
           R"("serial":"","notes":"","photo":""}})";
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Fixture : CommandFixture
{
    std::filesystem::path recovery = data / "recovery";

    // What an export command saves, through a save dialog answered with a path of the test's.
    std::vector<std::uint8_t> exported(const std::string& command)
    {
        auto target = dir.path() / ("saved-" + command);
        platform.answer_save(target);
        ok(command, "{}");
        platform.answer_save(std::nullopt);
        return read_file(target);
    }
    void add_items(int count, const std::string& prefix)
    {
        for (int i = 0; i < count; ++i)
            ok("add_item", item(prefix + std::to_string(i)));
    }
    std::string names()
    {
        return RawDb((data / "lendra.sqlite3").string())
            .one("SELECT group_concat(name) FROM (SELECT name FROM items "
                 "ORDER BY name)");
    }
    std::vector<std::filesystem::path> safety_copies()
    {
        std::vector<std::filesystem::path> found;
        std::error_code error;
        for (auto it = std::filesystem::directory_iterator(recovery, error);
             !error && it != std::filesystem::directory_iterator(); ++it)
            found.push_back(it->path());
        std::sort(found.begin(), found.end());
        return found;
    }
    std::string restore(const std::vector<std::uint8_t>& archive, const std::string& password)
    {
        auto reply =
            sending(archive).run("restore_backup", R"({"bytes":{"$upload":"1.bytes"},"password":")" + password + "\"}");
        return reply.ok() ? "ok" : reply.error();
    }
};

} // namespace lendra::testing::backups
