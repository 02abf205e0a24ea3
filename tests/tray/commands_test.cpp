// The tray menu's variants and the command table.
#include <gtest/gtest.h>

#include <set>

#include "tray/commands.h"

namespace {

using namespace tray;

TEST(TrayCommands, EveryCommandHasAnIdWxTakesAndBack) {
    std::set<int> ids;
    for (int command : commands()) {
        const int id = wxIdOf(command);
        EXPECT_GT(id, 0) << command;
        EXPECT_LT(id, 0x7FFF) << command; // wx asserts on menu ids above this
        EXPECT_EQ(commandOf(id), command);
        EXPECT_TRUE(ids.insert(id).second) << "two commands under one id: " << id;
    }
    EXPECT_EQ(wxIdOf(12345), 0);
    EXPECT_EQ(commandOf(12345), 0);
    EXPECT_EQ(commandOf(wxIdOf(kCmdHelp)), 57670);
}

TEST(TrayCommands, FourMenuVariants) {
    struct Case {
        bool protection, sync;
        int variant;
        int protectionCommand;
        const char* protectionLabel;
        bool syncEnabled;
    };
    const Case cases[] = {
        {false, false, 0, kCmdEnable, "&Enable Mailvane", false},
        {true, false, 1, kCmdDisable, "&Disable Mailvane", false},
        {false, true, 2, kCmdEnable, "&Enable Mailvane", true},
        {true, true, 3, kCmdDisable, "&Disable Mailvane", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        ASSERT_EQ(menuVariant(c.protection, c.sync), c.variant);
        const std::vector<MenuItem> items = menuItems(c.variant);
        ASSERT_EQ(items.size(), 11u);
        const std::vector<int> order = {kCmdAbout,
                                        0,
                                        kCmdConfigure,
                                        c.protectionCommand,
                                        0,
                                        kCmdAuthentication,
                                        kCmdQuarantine,
                                        0,
                                        kCmdSyncNow,
                                        0,
                                        kCmdExit};
        for (size_t i = 0; i < items.size(); ++i)
            EXPECT_EQ(items[i].command, order[i]) << i;
        EXPECT_EQ(items[0].label, "&Veltrane Mailvane 2005");
        EXPECT_EQ(items[2].label, "&Configure Mailvane");
        EXPECT_EQ(items[3].label, c.protectionLabel);
        EXPECT_EQ(items[5].label, "Display &Authentication Database");
        EXPECT_EQ(items[6].label, "Display &Quarantine Database");
        EXPECT_EQ(items[8].label, "Synchronize Now!");
        EXPECT_EQ(items[8].enabled, c.syncEnabled);
        EXPECT_EQ(items[10].label, "E&xit");
    }
    // Any other number keeps variant 0.
    EXPECT_EQ(menuItems(7)[3].command, kCmdEnable);
    EXPECT_FALSE(menuItems(-1)[8].enabled);
}

} // namespace
