// The settings store: never-stored settings, round trips, passcodes, counters counted from
// several instances at once, the server-synchronisation switch and the file's mode.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/registry.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/settings_catalog.h"
#include "shared/adbtest.h"
#include "support/sqlite_busy_gate.h"
#include "support/tempenv.h"

using namespace ruvadb;

namespace {

using BoolGet = ADB_ERROR (CSentrelAdb::*)(bool&);
using BoolSet = ADB_ERROR (CSentrelAdb::*)(bool);
using IntGet = ADB_ERROR (CSentrelAdb::*)(int&);
using IntSet = ADB_ERROR (CSentrelAdb::*)(int);

struct BoolSetting {
    const char* name;
    BoolGet get;
    BoolSet set;
};
const BoolSetting kBools[] = {
    {"RFACombined", &CSentrelAdb::getRFACombined, &CSentrelAdb::setRFACombined},
    {"DSNReporting", &CSentrelAdb::getDSNReporting, &CSentrelAdb::setDSNReporting},
    {"MvaEnable", &CSentrelAdb::getMvaEnable, &CSentrelAdb::setMvaEnable},
    {"AutoAuthorizeEnable", &CSentrelAdb::getAutoAuthorizeEnable,
     &CSentrelAdb::setAutoAuthorizeEnable},
    {"DeleteMessage", &CSentrelAdb::getDeleteMessage, &CSentrelAdb::setDeleteMessage},
    {"ShowActivity", &CSentrelAdb::getShowActivity, &CSentrelAdb::setShowActivity},
    {"ProgressType", &CSentrelAdb::getProgressType, &CSentrelAdb::setProgressType},
    {"IconToolTips", &CSentrelAdb::getIconToolTips, &CSentrelAdb::setIconToolTips},
    {"QDBPopup", &CSentrelAdb::getQDBPopup, &CSentrelAdb::setQDBPopup},
    {"QDBNewSoundEnable", &CSentrelAdb::getQDBNewSoundEnable, &CSentrelAdb::setQDBNewSoundEnable},
    {"QdbViewerDisable", &CSentrelAdb::getQdbViewerDisable, &CSentrelAdb::setQdbViewerDisable},
    {"HighSpeedInternetConnection", &CSentrelAdb::getHighSpeedInternetConnection,
     &CSentrelAdb::setHighSpeedInternetConnection},
    {"AdbSync", &CSentrelAdb::getAdbSync, &CSentrelAdb::setAdbSync},
};

struct IntSetting {
    const char* name;
    IntGet get;
    IntSet set;
};
const IntSetting kInts[] = {
    {"HoldTime", &CSentrelAdb::getHoldTime, &CSentrelAdb::setHoldTime},
    {"ReminderInterval", &CSentrelAdb::getReminderInterval, &CSentrelAdb::setReminderInterval},
    {"ServerTimeout", &CSentrelAdb::getServerTimeout, &CSentrelAdb::setServerTimeout},
    {"RFAAttempts", &CSentrelAdb::getRFAAttempts, &CSentrelAdb::setRFAAttempts},
    {"NyrArchitectureVersion", &CSentrelAdb::getNyrArchitectureVersion,
     &CSentrelAdb::setNyrArchitectureVersion},
};

using TextGet = ADB_ERROR (CSentrelAdb::*)(std::string&);
using TextGetInto = ADB_ERROR (CSentrelAdb::*)(char*, size_t);
using TextSet = ADB_ERROR (CSentrelAdb::*)(std::string_view);
struct TextSetting {
    const char* name;
    TextGet get;
    TextGetInto getInto; // null when the setting has no buffer form
    TextSet set;
};
const TextSetting kTexts[] = {
    {"QDBNewSoundFile", &CSentrelAdb::getQDBNewSoundFile, &CSentrelAdb::getQDBNewSoundFile,
     &CSentrelAdb::setQDBNewSoundFile},
    {"MVAMessageFile", &CSentrelAdb::getMVAMessageFile, &CSentrelAdb::getMVAMessageFile,
     &CSentrelAdb::setMVAMessageFile},
    {"CurrentAccount", &CSentrelAdb::getCurrentAccount, &CSentrelAdb::getCurrentAccount,
     &CSentrelAdb::setCurrentAccount},
    {"BlockedColor", &CSentrelAdb::getBlockedColor, nullptr, &CSentrelAdb::setBlockedColor},
    {"PendingColor", &CSentrelAdb::getPendingColor, nullptr, &CSentrelAdb::setPendingColor},
};

// A setting never stored is reported as such, so that every caller's own default applies,
// and the caller's preset value is left as it was.
TEST(AdbSettings, NeverStoredSettingsFailAndLeaveThePresetValue) {
    testsupport::TempEnv env;
    CSentrelAdb db;
    for (const BoolSetting& s : kBools) {
        bool v = true;
        EXPECT_EQ((db.*s.get)(v), ADB_NOT_FOUND) << s.name;
        EXPECT_TRUE(v) << s.name;
    }
    for (const IntSetting& s : kInts) {
        int v = 4242;
        EXPECT_EQ((db.*s.get)(v), ADB_NOT_FOUND) << s.name;
        EXPECT_EQ(v, 4242) << s.name;
    }
    for (const TextSetting& s : kTexts) {
        std::string v = "preset";
        EXPECT_EQ((db.*s.get)(v), ADB_NOT_FOUND) << s.name;
        if (s.getInto) {
            char buffer[16] = "junk";
            EXPECT_EQ((db.*s.getInto)(buffer, sizeof buffer), ADB_NOT_FOUND) << s.name;
            EXPECT_STREQ(buffer, "") << s.name;
        }
    }
    long total = 99;
    EXPECT_EQ(db.getTotalBlocked(total), ADB_NOT_FOUND);
    EXPECT_EQ(db.getTotalProcessed(total), ADB_NOT_FOUND);
    EXPECT_EQ(total, 99);
    time_t when = 5;
    EXPECT_EQ(db.getLastReminderTime(when), ADB_NOT_FOUND);
    ADB_CONTROL control = ADB_PROTECTION_OFF;
    EXPECT_EQ(db.GetAuthenticationControl(control), ADB_NOT_FOUND);
    EXPECT_EQ(control, ADB_PROTECTION_OFF);
    ADB_METHOD method = ADB_METHOD_GRAPHIC;
    EXPECT_EQ(db.GetAuthenticationMethod(method), ADB_NOT_FOUND);
    char passcode[256] = "junk";
    EXPECT_EQ(db.GetPassword(passcode, sizeof passcode), ADB_NOT_FOUND);
    EXPECT_STREQ(passcode, "");
}

TEST(AdbSettings, EverySettingRoundTripsAndIsSharedByEveryInstance) {
    testsupport::TempEnv env;
    CSentrelAdb writer;
    for (const BoolSetting& s : kBools) {
        for (bool value : {true, false, true}) {
            ASSERT_EQ((writer.*s.set)(value), ADB_SUCCESS) << s.name;
            CSentrelAdb reader; // fresh, no address book
            bool got = !value;
            EXPECT_EQ((reader.*s.get)(got), ADB_SUCCESS) << s.name;
            EXPECT_EQ(got, value) << s.name;
        }
    }
    for (const IntSetting& s : kInts) {
        for (int value : {0, 7, -1, INT_MAX, INT_MIN}) {
            ASSERT_EQ((writer.*s.set)(value), ADB_SUCCESS) << s.name;
            CSentrelAdb reader;
            int got = 12345;
            EXPECT_EQ((reader.*s.get)(got), ADB_SUCCESS) << s.name;
            EXPECT_EQ(got, value) << s.name;
        }
    }
    for (const TextSetting& s : kTexts) {
        for (std::string value : {std::string("QdbSound.wav"), std::string(""),
                                  std::string("it's \"quoted\"; DROP TABLE setting; --"),
                                  std::string(kAdbMaxSettingBytes, 'n')}) {
            ASSERT_EQ((writer.*s.set)(value), ADB_SUCCESS) << s.name;
            CSentrelAdb reader;
            std::string got = "x";
            EXPECT_EQ((reader.*s.get)(got), ADB_SUCCESS) << s.name;
            EXPECT_EQ(got, value) << s.name;
            if (s.getInto) {
                char buffer[260];
                EXPECT_EQ((reader.*s.getInto)(buffer, sizeof buffer), ADB_SUCCESS) << s.name;
                EXPECT_EQ(std::string(buffer), value) << s.name;
            }
        }
        EXPECT_EQ((writer.*s.set)(std::string(kAdbMaxSettingBytes + 1, 'n')), ADB_INVALID_ARGUMENT)
            << s.name;
        EXPECT_EQ((writer.*s.set)(std::string("a\0b", 3)), ADB_INVALID_ARGUMENT) << s.name;
    }
    ASSERT_EQ(writer.setCurrentAccount("Work"), ADB_SUCCESS);
    char small[4] = "xyz";
    EXPECT_EQ(writer.getCurrentAccount(small, sizeof small), ADB_BUFFER_TOO_SMALL);
    EXPECT_STREQ(small, "");

    const time_t when = 1700000000;
    ASSERT_EQ(writer.setLastReminderTime(when), ADB_SUCCESS);
    time_t gotWhen = 0;
    EXPECT_EQ(CSentrelAdb().getLastReminderTime(gotWhen), ADB_SUCCESS);
    EXPECT_EQ(gotWhen, when);
    ASSERT_EQ(writer.setTotalBlocked(LONG_MAX - 1), ADB_SUCCESS);
    long total = 0;
    EXPECT_EQ(CSentrelAdb().getTotalBlocked(total), ADB_SUCCESS);
    EXPECT_EQ(total, LONG_MAX - 1);

    // The settings are the user's, whichever address book an instance has open.
    CSentrelAdb withBook;
    ASSERT_EQ(loadAddressBook(withBook, "Other"), 1);
    int hold = 0;
    ASSERT_EQ(writer.setHoldTime(7), ADB_SUCCESS);
    EXPECT_EQ(withBook.getHoldTime(hold), ADB_SUCCESS);
    EXPECT_EQ(hold, 7);
}

TEST(AdbSettings, PasscodeMustBeThreeToTwelveCharacters) {
    testsupport::TempEnv env;
    CSentrelAdb db;
    ASSERT_EQ(db.SetPassword("first"), ADB_SUCCESS);
    ASSERT_EQ(db.SetADBReceiptPassword("first"), ADB_SUCCESS);
    struct Case {
        std::string passcode;
        bool accepted;
    };
    const Case cases[] = {
        {"ab", false},
        {"abc", true},
        {"with blank", true},
        {"twelve-chars", true},
        {"thirteen-char", false},
        {"", false},
        {"tab\there", false},
        {std::string("nu\0l", 4), false},
        {"it's'--", true},
    };
    for (const Case& c : cases) {
        std::string before;
        ASSERT_EQ(db.GetPassword(before), ADB_SUCCESS);
        ADB_ERROR e = db.SetPassword(c.passcode);
        ADB_ERROR r = db.SetADBReceiptPassword(c.passcode);
        EXPECT_EQ(e, c.accepted ? ADB_SUCCESS : ADB_INVALID_ARGUMENT) << c.passcode;
        EXPECT_EQ(r, e) << c.passcode;
        std::string after, receipt;
        CSentrelAdb fresh;
        ASSERT_EQ(fresh.GetPassword(after), ADB_SUCCESS);
        ASSERT_EQ(fresh.GetADBReceiptPassword(receipt), ADB_SUCCESS);
        EXPECT_EQ(after, c.accepted ? c.passcode : before) << c.passcode;
        EXPECT_EQ(receipt, after);
    }
    char buffer[256];
    ASSERT_EQ(db.SetPassword("abcdef"), ADB_SUCCESS);
    EXPECT_EQ(db.GetPassword(buffer, sizeof buffer), ADB_SUCCESS);
    EXPECT_STREQ(buffer, "abcdef");
    char tiny[6];
    EXPECT_EQ(db.GetPassword(tiny, sizeof tiny), ADB_BUFFER_TOO_SMALL);
    EXPECT_STREQ(tiny, "");
    EXPECT_EQ(db.GetADBReceiptPassword(buffer, sizeof buffer), ADB_SUCCESS);
}

TEST(AdbSettings, MethodAndControlTakeOnlyTheirValues) {
    testsupport::TempEnv env;
    CSentrelAdb db;
    for (ADB_METHOD m : {ADB_METHOD_GRAPHIC, ADB_METHOD_SECRET}) {
        ASSERT_EQ(db.SetAuthenticationMethod(m), ADB_SUCCESS);
        ADB_METHOD got = static_cast<ADB_METHOD>(9);
        EXPECT_EQ(CSentrelAdb().GetAuthenticationMethod(got), ADB_SUCCESS);
        EXPECT_EQ(got, m);
    }
    for (ADB_CONTROL c : {ADB_PROTECTION_OFF, ADB_PROTECTION_ON}) {
        ASSERT_EQ(db.SetAuthenticationControl(c), ADB_SUCCESS);
        ADB_CONTROL got = static_cast<ADB_CONTROL>(9);
        EXPECT_EQ(CSentrelAdb().GetAuthenticationControl(got), ADB_SUCCESS);
        EXPECT_EQ(got, c);
    }
    EXPECT_EQ(db.SetAuthenticationMethod(static_cast<ADB_METHOD>(2)), ADB_INVALID_ARGUMENT);
    EXPECT_EQ(db.SetAuthenticationControl(static_cast<ADB_CONTROL>(-1)), ADB_INVALID_ARGUMENT);
}

TEST(AdbSettings, CountersCountFromAnyNumberOfInstancesAtOnce) {
    testsupport::TempEnv env;
    CSentrelAdb a, b;
    ASSERT_EQ(a.incrementTotalBlocked(), ADB_SUCCESS); // from nothing
    ASSERT_EQ(b.incrementTotalBlocked(), ADB_SUCCESS);
    ASSERT_EQ(a.incrementTotalProcessed(), ADB_SUCCESS);
    long blocked = 0, processed = 0;
    EXPECT_EQ(b.getTotalBlocked(blocked), ADB_SUCCESS);
    EXPECT_EQ(a.getTotalProcessed(processed), ADB_SUCCESS);
    EXPECT_EQ(blocked, 2);
    EXPECT_EQ(processed, 1);

    // Two instances read the same value, then both count: both counts stay.
    long seenA = 0, seenB = 0;
    ASSERT_EQ(a.getTotalBlocked(seenA), ADB_SUCCESS);
    ASSERT_EQ(b.getTotalBlocked(seenB), ADB_SUCCESS);
    ASSERT_EQ(a.incrementTotalBlocked(), ADB_SUCCESS);
    ASSERT_EQ(b.incrementTotalBlocked(), ADB_SUCCESS);
    EXPECT_EQ(a.getTotalBlocked(blocked), ADB_SUCCESS);
    EXPECT_EQ(blocked, seenA + 2);

    constexpr int kThreads = 4;
    constexpr int kEach = 60;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&failures] {
            CSentrelAdb db;
            for (int i = 0; i < kEach; ++i) {
                if (db.incrementTotalBlocked() != ADB_SUCCESS)
                    ++failures;
                if (db.incrementTotalProcessed() != ADB_SUCCESS)
                    ++failures;
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(CSentrelAdb().getTotalBlocked(blocked), ADB_SUCCESS);
    EXPECT_EQ(blocked, 4 + kThreads * kEach);
    EXPECT_EQ(CSentrelAdb().getTotalProcessed(processed), ADB_SUCCESS);
    EXPECT_EQ(processed, 1 + kThreads * kEach);

    // The counter stops at its largest value instead of turning into something else.
    ASSERT_EQ(a.setTotalProcessed(LONG_MAX), ADB_SUCCESS);
    ASSERT_EQ(a.incrementTotalProcessed(), ADB_SUCCESS);
    EXPECT_EQ(a.getTotalProcessed(processed), ADB_SUCCESS);
    EXPECT_EQ(processed, LONG_MAX);
}

// Another process counts in quick succession and frees the settings file only for moments
// between its transactions: a count waiting for it gets in at one of them, where a wait
// that looks again only every 25 to 100 ms would miss every moment and give up.
TEST(AdbSettings, ACountWaitingForABusyFileGetsInBetweenAnotherProcesssWrites) {
    testsupport::TempEnv env;
    CSentrelAdb db;
    ASSERT_EQ(db.incrementTotalBlocked(), ADB_SUCCESS);
    testsupport::BusyGate& gate = testsupport::BusyGate::get();
    gate.install(env.data() + "/settings.db", 1, 0);
    gate.freeFor(2, 50);
    const ADB_ERROR counted = CSentrelAdb().incrementTotalBlocked();
    const int refused = gate.refused();
    gate.remove();
    EXPECT_GT(refused, 0) << "the gate never met a read";
    EXPECT_EQ(counted, ADB_SUCCESS);
    long blocked = 0;
    EXPECT_EQ(db.getTotalBlocked(blocked), ADB_SUCCESS);
    EXPECT_EQ(blocked, 2);
}

// The engine counts in its own process while the tray program counts in another.
TEST(AdbSettings, CountersCountFromSeveralProcessesAtOnce) {
    testsupport::TempEnv env;
    constexpr int kProcesses = 3;
    constexpr int kEach = 40;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            {
                CSentrelAdb db;
                for (int i = 0; i < kEach; ++i)
                    failures += db.incrementTotalBlocked() != ADB_SUCCESS;
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    long blocked = 0;
    EXPECT_EQ(CSentrelAdb().getTotalBlocked(blocked), ADB_SUCCESS);
    EXPECT_EQ(blocked, kProcesses * kEach);
}

TEST(AdbSettings, ServerSynchronisationIsTheRegistrySwitchTheSyncLibraryReads) {
    testsupport::TempEnv env;
    CSentrelAdb db;
    for (bool on : {true, false}) {
        ASSERT_EQ(db.setAdbSync(on), ADB_SUCCESS);
        platform::RegKey key;
        ASSERT_EQ(key.open(platform::Hive::CurrentUser, ruvutils::settings::kSyncPointsKey,
                           platform::RegAccess::Read),
                  platform::kRegSuccess);
        uint32_t value = 7;
        ASSERT_EQ(key.getDword(ruvutils::settings::kAdbSync.value, value), platform::kRegSuccess);
        EXPECT_EQ(value, on ? 1u : 0u);
    }
    // A value the synchronisation side wrote is what the getter gives.
    platform::RegKey key;
    ASSERT_EQ(key.create(platform::Hive::CurrentUser, ruvutils::settings::kSyncPointsKey),
              platform::kRegSuccess);
    ASSERT_EQ(key.setDword(ruvutils::settings::kAdbSync.value, 1), platform::kRegSuccess);
    bool on = false;
    EXPECT_EQ(db.getAdbSync(on), ADB_SUCCESS);
    EXPECT_TRUE(on);
}

TEST(AdbSettings, SettingsFileIsPrivate) {
    testsupport::TempEnv env;
    CSentrelAdb db;
    ASSERT_EQ(db.SetPassword("secret1"), ADB_SUCCESS);
    EXPECT_EQ(adbtest::fileMode(env.data() + "/settings.db"), 0600u);
    EXPECT_EQ(adbtest::rawQuery(env.data() + "/settings.db",
                                "SELECT value FROM meta WHERE key = 'schema_version'"),
              "1");
}

TEST(AdbSettings, ASettingsFileThatIsNotOursIsRefusedAndLeftAlone) {
    testsupport::TempEnv env;
    {
        CSentrelAdb db;
        ASSERT_EQ(db.setHoldTime(3), ADB_SUCCESS);
    }
    std::string path = env.data() + "/settings.db";
    ASSERT_TRUE(adbtest::rawExec(path, "CREATE VIEW v AS SELECT * FROM setting"));
    std::string before = testsupport::slurp(path);
    CSentrelAdb db;
    int hold = 0;
    EXPECT_EQ(db.getHoldTime(hold), ADB_REFUSED);
    EXPECT_EQ(db.setHoldTime(5), ADB_REFUSED);
    EXPECT_EQ(testsupport::slurp(path), before);
}

} // namespace
