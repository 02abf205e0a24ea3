// The set-up's checks and stores without a window: the passcode and list-address checks,
// the defaults, and the template database "ruv.adb".
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "ruvadb/ruvadb.h"
#include "ruvutils/datapaths.h"
#include "setup/setup.h"
#include "support/tempenv.h"

using namespace ruvadb;
using namespace ruvinit;

namespace {

TEST(SetupChecks, Passcodes) {
    struct Case {
        const char* passcode;
        bool valid;
    };
    const Case cases[] = {
        {"ab", false},            // 2 characters
        {"abc", true},            // 3
        {"abcdefghijkl", true},   // 12
        {"abcdefghijklm", false}, // 13: the edit never holds it; refused all the same
        {"ab cd", false},         // a blank
        {" abc", false},
        {"ab\tcd", false}, // a tab: the passcode picture cannot show it
        {"abc\x7f", false},
        {"\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f\xc3\xa9\xc3\xa8\xc3\xa0",
         false},                            // 7 characters, 14 bytes
        {"\xc3\xa4\xc3\xb6\xc3\xbc", true}, // 3 characters, 6 bytes
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ValidatePasscode(c.passcode), c.valid) << c.passcode;
}

TEST(SetupChecks, ListAddresses) {
    const std::string head = "Not a valid email address (user@example.com), ";
    const std::string tail = "  Please enter a valid Address.";
    const std::string noAt = head + "There was no @ symbol found." + tail;
    const std::string noName = head + "There was no name found in the address." + tail;
    const std::string noDot = head + "There was no . (dot) symbol found." + tail;
    const std::string domain = head + "The domain must be at least 2 characters." + tail;
    const std::string zone = head + "The zone must be at least 2 characters." + tail;
    struct Case {
        const char* address;
        std::string message;
    };
    const Case cases[] = {
        {"list@ab.cd", ""},    // two characters each for domain and zone
        {"list@a.cd", domain}, // a one-character domain
        {"list@ab.c", zone},   // a one-character zone
        {"list.x@ab.cd", ""},  // a dot before the "@" does not count
        {"l.i.s.t@abc.org", ""},
        {"list.x@abcd", noDot}, // ... nor does it count as the dot
        {"@ab.cd", noName},     // begins with "@"
        {"@", noName},
        {"listab.cd", noAt},
        {"", noAt},
        {"list@.cd", domain},
        {"list@ab.", zone},
        {"list@ab.cd.ef", ""},
        {"list@a.bc.de", domain}, // the first dot after the "@" decides
    };
    for (const Case& c : cases)
        EXPECT_EQ(ValidateAddress(c.address), c.message) << c.address;
}

TEST(SetupChecks, TheTwentyDefaults) {
    testsupport::TempEnv env;
    CSentrelAdb store;
    const time_t before = std::time(nullptr);
    writeDefaults(store);
    CSentrelAdb s; // what another instance reads
    bool b = true;
    int i = 0;
    long l = -1;
    time_t t = 0;
    std::string text;
    ASSERT_EQ(s.getQDBPopup(b), ADB_SUCCESS);
    EXPECT_FALSE(b);
    ASSERT_EQ(s.getHoldTime(i), ADB_SUCCESS);
    EXPECT_EQ(i, 7);
    ASSERT_EQ(s.getRFAAttempts(i), ADB_SUCCESS);
    EXPECT_EQ(i, 3);
    ASSERT_EQ(s.getReminderInterval(i), ADB_SUCCESS);
    EXPECT_EQ(i, 3);
    ASSERT_EQ(s.getLastReminderTime(t), ADB_SUCCESS);
    EXPECT_GE(t, before);
    EXPECT_LE(t, std::time(nullptr));
    ASSERT_EQ(s.getAdbSync(b), ADB_SUCCESS);
    EXPECT_FALSE(b);
    ASSERT_EQ(s.getTotalBlocked(l), ADB_SUCCESS);
    EXPECT_EQ(l, 0);
    ASSERT_EQ(s.getServerTimeout(i), ADB_SUCCESS);
    EXPECT_EQ(i, 60);
    ASSERT_EQ(s.getDeleteMessage(b), ADB_SUCCESS);
    EXPECT_TRUE(b);
    ASSERT_EQ(s.getProgressType(b), ADB_SUCCESS);
    EXPECT_FALSE(b);
    ASSERT_EQ(s.getIconToolTips(b), ADB_SUCCESS);
    EXPECT_FALSE(b);
    ASSERT_EQ(s.getPendingColor(text), ADB_SUCCESS);
    EXPECT_EQ(text, "Blue");
    ASSERT_EQ(s.getBlockedColor(text), ADB_SUCCESS);
    EXPECT_EQ(text, "Red");
    ASSERT_EQ(s.getQDBNewSoundFile(text), ADB_SUCCESS);
    EXPECT_EQ(text, "QdbSound.wav");
    ASSERT_EQ(s.getQDBNewSoundEnable(b), ADB_SUCCESS);
    EXPECT_TRUE(b);
    ASSERT_EQ(s.getAutoAuthorizeEnable(b), ADB_SUCCESS);
    EXPECT_FALSE(b);
    ASSERT_EQ(s.getHighSpeedInternetConnection(b), ADB_SUCCESS);
    EXPECT_TRUE(b);
    ASSERT_EQ(s.getMvaEnable(b), ADB_SUCCESS);
    EXPECT_TRUE(b);
    ASSERT_EQ(s.getRFACombined(b), ADB_SUCCESS);
    EXPECT_TRUE(b);
    ASSERT_EQ(s.getDSNReporting(b), ADB_SUCCESS);
    EXPECT_FALSE(b);
    // Nothing else: no passcode, no protection or mode settings.
    EXPECT_EQ(s.GetPassword(text), ADB_NOT_FOUND);
    bool show = false;
    EXPECT_EQ(s.getShowActivity(show), ADB_NOT_FOUND);
}

TEST(SetupChecks, TemplateDatabaseIsMadeWholeAndNeverReplaced) {
    testsupport::TempEnv env;
    CSentrelAdb store;
    ASSERT_EQ(loadAddressBook(store, "first"), 1);
    ASSERT_EQ(store.InsertAddress("ann@example.org", ADB_APPROVED_ADDRESS, ADB_TAG_ADDRESS_BOOK),
              ADB_SUCCESS);
    CloseAdb(store);

    ASSERT_TRUE(makeTemplateDatabase(store, "first"));
    const std::string made = env.data() + "/ruv.adb";
    CSentrelAdb copy;
    ASSERT_EQ(copy.Initialize(made, true), ADB_SUCCESS);
    ADB_AUTHORIZATION_CLASS cls;
    EXPECT_EQ(copy.FindAddress("ann@example.org", cls), ADB_SUCCESS);
    copy.Close();
    // No temporary file is left beside it.
    for (auto& e : std::filesystem::directory_iterator(env.data()))
        EXPECT_EQ(e.path().filename().string().find(".new"), std::string::npos);

    std::ofstream(made, std::ios::binary | std::ios::trunc) << "the user's own template";
    EXPECT_FALSE(makeTemplateDatabase(store, "first"));
    EXPECT_EQ(testsupport::slurp(made), "the user's own template");
    EXPECT_FALSE(store.isOpen());
}

} // namespace
