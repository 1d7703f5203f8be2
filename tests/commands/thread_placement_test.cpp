// Where each command of the whole table runs. The window's thread never waits: a command that
// touches the database, or waits for a person or another program, never runs on it.
#include "commands.h"

#include "command_fixture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace lendra::commands;
using lendra::testing::CommandFixture;
using lendra::testing::runs_on;

namespace {

// The whole list of commands that run at once on the window's thread: none touches the database
// or waits for anything. The backup's progress and its cancel only read and set the running
// operation's own state.
const std::set<std::string> at_once_commands = {"backup_progress", "cancel_backup", "copy_text", "item_qr",
                                                "platform_info"};

} // namespace

TEST(ThreadPlacement, OnlyCommandsThatWaitForNothingRunOnTheWindowsThread)
{
    CommandFixture f;
    auto names = f.table.names();
    ASSERT_GT(names.size(), at_once_commands.size());
    std::set<std::string> at_once;
    for (const auto& name : names) {
        const Command* command = f.table.find(name);
        ASSERT_NE(command, nullptr) << name;
        if (command->runs == Runs::at_once)
            at_once.insert(name);
        // Dispatched as the window dispatches it, with arguments the command refuses before doing
        // anything: answered on the window's thread only when declared so, else on its job's thread.
        EXPECT_EQ(runs_on(f.table, name, "[]"), command->runs) << name;
    }
    EXPECT_EQ(at_once, at_once_commands);
}

// Changes to the records and the readings that follow them keep the order the page sent them in,
// and their answers come back in that order: the ordered queue.
TEST(ThreadPlacement, RecordChangesAndTheListThatFollowsThemRunInOrder)
{
    CommandFixture f;
    for (const char* name : {"add_item", "update_item", "delete_item", "archive_item", "update_serial", "add_loan",
                             "close_loan", "update_student", "delete_student", "set_student_left", "list_items"}) {
        const Command* command = f.table.find(name);
        ASSERT_NE(command, nullptr) << name;
        EXPECT_EQ(command->runs, Runs::in_order) << name;
    }
}

// What waits for a person or another program (a dialog, the camera tool, the printer, the mail
// program) or computes for long (the password's key) never holds up the ordered queue.
TEST(ThreadPlacement, WhatWaitsForAPersonOrAnotherProgramRunsOnTheWorkerPool)
{
    CommandFixture f;
    for (const char* name : {"capture_camera", "scan_camera", "recognize_serial", "share_loan_pdf", "save_label_pdf",
                             "print_page", "open_mail", "set_admin_password"}) {
        const Command* command = f.table.find(name);
        ASSERT_NE(command, nullptr) << name;
        EXPECT_EQ(command->runs, Runs::worker) << name;
    }
}
