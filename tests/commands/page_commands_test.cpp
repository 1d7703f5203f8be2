// The commands the pages call (declared once in app/web/commands.js) and the program's table hold
// the same names: a page never calls a command the program lacks, and a command of the table is
// either called by the pages or listed here with the reason no page calls it.
#include "commands.h"

#include "command_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

using lendra::testing::CommandFixture;

namespace {

// Commands of the table no page calls, with the reason.
const std::set<std::string> not_called_by_pages = {
    "list_loans", // every loan whole, for the tests and tools; the pages read summaries and get_loan
};

// The names between the markers of the declaration: one `name:` per line of the JSDoc block.
std::set<std::string> declared_names()
{
    std::ifstream file(LENDRA_PAGE_COMMANDS);
    EXPECT_TRUE(file) << LENDRA_PAGE_COMMANDS;
    std::stringstream text;
    text << file.rdbuf();
    const std::string all = text.str();
    const auto begin = all.find("// commands:begin");
    const auto end = all.find("// commands:end");
    EXPECT_NE(begin, std::string::npos);
    EXPECT_NE(end, std::string::npos);
    if (begin == std::string::npos || end == std::string::npos || end < begin)
        return {};
    const std::string block = all.substr(begin, end - begin);
    const std::regex entry(R"(^ \*   ([a-z_]+): )", std::regex::multiline);
    std::set<std::string> names;
    for (auto it = std::sregex_iterator(block.begin(), block.end(), entry); it != std::sregex_iterator(); ++it)
        names.insert((*it)[1]);
    return names;
}

TEST(PageCommands, DeclaredNamesAreTheTableNames)
{
    CommandFixture f;
    const auto table = f.table.names();
    const std::set<std::string> in_table(table.begin(), table.end());
    const auto declared = declared_names();
    // The block is read at all: the pages call far more than a handful of commands.
    ASSERT_GT(declared.size(), 40u);
    for (const auto& name : declared)
        EXPECT_TRUE(in_table.contains(name)) << name << " is declared for the pages but not in the table";
    for (const auto& name : in_table)
        EXPECT_TRUE(declared.contains(name) || not_called_by_pages.contains(name))
            << name << " is in the table but neither declared for the pages nor listed as not called by them";
    for (const auto& name : not_called_by_pages)
        EXPECT_FALSE(declared.contains(name)) << name << " is declared, so it needs no place in the list";
}

} // namespace
