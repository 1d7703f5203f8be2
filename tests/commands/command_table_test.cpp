#include "commands.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

using namespace lendra::commands;
using lendra::testing::TempDir;

TEST(CommandTable, Placeholder)
{
    TempDir dir;
    EXPECT_TRUE(true);
}
