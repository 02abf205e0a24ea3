// The synchronisation settings of HKCU SyncPoints: the storage rules as one table, and the
// facade class answering exactly as the functions do.
#include "sync/settings_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>

#include "platform/registry.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/account.h"
#include "ruvutils/datapaths.h"
#include "ruvutils/settings_catalog.h"
#include "support/tempenv.h"
#include "sync/sync_point.h"

using namespace ruvutils;
using namespace ruvadb;

namespace {

using platform::RegKey;
const std::string kRoot = ruvutils::settings::kSyncPointsKey;

RegKey key(const std::string& below) {
    RegKey k;
    EXPECT_EQ(k.create(platform::Hive::CurrentUser, below.empty() ? kRoot : kRoot + "\\" + below),
              platform::kRegSuccess);
    return k;
}

uint32_t rawDword(const std::string& below, const char* name) {
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(key(below).getDword(name, v), platform::kRegSuccess) << name;
    return v;
}

// The stored size of a value, or -1 when it is missing.
int64_t rawSize(const std::string& below, const char* name) {
    uint32_t size = 0;
    platform::RegType type{};
    if (key(below).queryValue(name, &type, nullptr, &size) != platform::kRegSuccess)
        return -1;
    return size;
}

struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<int()> act;
    int expect;
    std::function<void()> verify;
};

TEST(SyncSettingsStore, StorageRules) {
    const Case cases[] = {
        {"a global setter without the global key gives 0 and makes no key", nullptr,
         [] { return SetAutoSyncEnabled(1); }, 0,
         [] {
             RegKey k;
             EXPECT_EQ(k.open(platform::Hive::CurrentUser, kRoot), platform::kRegNotFound);
         }},
        {"a global getter without the global key gives 0", nullptr,
         [] {
             int on = 7;
             return GetAutoSyncForceSyncNow(&on);
         },
         0, nullptr},
        {"the cipher stage reads as on without the global key", nullptr,
         [] {
             int on = 0;
             const int r = AutoSyncGetEncryption(&on);
             EXPECT_EQ(on, 1);
             return r;
         },
         1, nullptr},
        {"a per-account setter creates the keys", nullptr,
         [] { return SetAutoSyncAccountEnabled("Home", 1); }, 1,
         [] { EXPECT_EQ(rawDword("Home", "Enable"), 1u); }},
        {"a boolean setter given 2 stores 0", nullptr, [] { return SetAutoSyncEnabled(2); }, 1,
         [] { EXPECT_EQ(rawDword("", "RUV ADB Sync"), 0u); }},
        {"a boolean setter given 1 stores 1", nullptr, [] { return AutoSyncSetCompression(1); }, 1,
         [] { EXPECT_EQ(rawDword("", "AutoSync Compress"), 1u); }},
        {"a boolean getter of a stored 5 gives 1",
         [] { ASSERT_EQ(key("").setDword("RUV ADB Sync", 5), platform::kRegSuccess); },
         [] {
             int on = 0;
             int r = GetAutoSyncEnabled(&on);
             EXPECT_EQ(on, 1);
             return r;
         },
         1, nullptr},
        {"a boolean getter shares the settings store's switch",
         [] {
             CSentrelAdb adb;
             ASSERT_EQ(adb.setAdbSync(true), ADB_SUCCESS);
         },
         [] {
             int on = 0;
             return GetAutoSyncEnabled(&on) && on == 1;
         },
         1, nullptr},
        {"the cipher stage reads as on where it was never written", nullptr,
         [] {
             int on = 0;
             const int r = AutoSyncGetEncryption(&on);
             EXPECT_EQ(on, 1);
             EXPECT_EQ(rawSize("", "AutoSync Encrypt"), -1);
             return r;
         },
         1, nullptr},
        {"a user who turned the cipher stage off keeps it off",
         [] { ASSERT_EQ(AutoSyncSetEncryption(0), 1); },
         [] {
             int on = 1;
             const int r = AutoSyncGetEncryption(&on);
             EXPECT_EQ(on, 0);
             return r;
         },
         1, [] { EXPECT_EQ(rawDword("", "AutoSync Encrypt"), 0u); }},
        {"a cipher setting of another type is not read as off",
         [] { ASSERT_EQ(key("").setString("AutoSync Encrypt", "0"), platform::kRegSuccess); },
         [] {
             int on = 7;
             return AutoSyncGetEncryption(&on);
         },
         0, [] { ASSERT_EQ(AutoSyncSetEncryption(1), 1); }},
        {"a missing value gives 0", nullptr,
         [] {
             unsigned long v = 9;
             return GetAutoSyncAccountInterval("Home", &v);
         },
         0, nullptr},
        {"a value of another type gives 0",
         [] { ASSERT_EQ(key("Home").setString("Interval", "5"), platform::kRegSuccess); },
         [] {
             unsigned long v = 9;
             return GetAutoSyncAccountInterval("Home", &v);
         },
         0, nullptr},
        {"Last Sync Status keeps 3", nullptr,
         [] { return SetAutoSyncLastCheckPointStatus("Home", 3); }, 1,
         [] {
             int status = 0;
             EXPECT_EQ(GetAutoSyncLastCheckPointStatus("Home", &status), 1);
             EXPECT_EQ(status, 3);
             EXPECT_EQ(rawDword("Home", "Last Sync Status"), 3u);
         }},
        {"other DWORDs are kept unchanged", nullptr,
         [] { return SetAutoSyncAccountIntervalTime("Home", 0xFFFFFFFFul); }, 1,
         [] {
             unsigned long v = 0;
             EXPECT_EQ(GetAutoSyncAccountIntervalTime("Home", &v), 1);
             EXPECT_EQ(v, 0xFFFFFFFFul);
         }},
        {"an empty Check Point is stored and gives 0", nullptr,
         [] { return SetAutoSyncCheckPoint("Home", ""); }, 0,
         [] { EXPECT_EQ(rawSize("Home", "Check Point"), 0); }},
        {"a three-character text has size 3", nullptr,
         [] { return SetAutoSyncCheckPoint("Home", "abc"); }, 1,
         [] {
             EXPECT_EQ(rawSize("Home", "Check Point"), 3);
             char small[3] = {'x', 'x', 'x'};
             EXPECT_EQ(GetAutoSyncCheckPoint("Home", small, sizeof small), 0);
             char fits[4] = {};
             EXPECT_EQ(GetAutoSyncCheckPoint("Home", fits, sizeof fits), 1);
             EXPECT_STREQ(fits, "abc");
         }},
        {"IncrementAutoSyncCount on a new account stores and gives 1", nullptr,
         [] { return static_cast<int>(IncrementAutoSyncCount("New")); }, 1,
         [] {
             EXPECT_EQ(rawDword("New", "Count"), 1u);
             EXPECT_EQ(GetAutoSyncCount("New"), 1ul);
         }},
        {"GetProgramLocation drops one trailing backslash",
         [] {
             ASSERT_EQ(key("").setString("Program Location", "C:\\Program Files\\Mailvane\\"),
                       platform::kRegSuccess);
         },
         [] {
             char buf[64];
             int r = GetProgramLocation(buf, sizeof buf);
             EXPECT_STREQ(buf, "C:\\Program Files\\Mailvane");
             return r;
         },
         1, nullptr},
        {"GetProgramLocation drops only one of two",
         [] {
             ASSERT_EQ(key("").setString("Program Location", "D:\\x\\\\"), platform::kRegSuccess);
         },
         [] {
             char buf[64];
             int r = GetProgramLocation(buf, sizeof buf);
             EXPECT_STREQ(buf, "D:\\x\\");
             return r;
         },
         1, nullptr},
        {"an account name with a backslash adds no key level", nullptr,
         [] { return SetAutoSyncAccountStartTime("Work\\Home", 12); }, 1,
         [] {
             std::string below = accountFileBase(toCi("Work\\Home"));
             EXPECT_EQ(below.find('\\'), std::string::npos);
             EXPECT_EQ(rawDword(below, "Start Time"), 12u);
             RegKey k;
             EXPECT_EQ(k.open(platform::Hive::CurrentUser, kRoot + "\\Work"),
                       platform::kRegNotFound);
         }},
        {"per-computer values live in the computer's subkey", nullptr,
         [] {
             return SetAutoSyncLastSystemID("Home", "DESK", 0x0100007F) &&
                    SetAutoSyncLastSystemMask("Home", "DESK", 0x00FFFFFF) &&
                    SetAutoSyncLastCheckPoint("Home", "DESK", "Home.x.asd");
         },
         1,
         [] {
             EXPECT_EQ(rawDword("Home\\DESK", "System ID"), 0x0100007Fu);
             EXPECT_EQ(rawDword("Home\\DESK", "System Flags"), 0x00FFFFFFu);
             char buf[32];
             EXPECT_EQ(GetAutoSyncLastCheckPoint("Home", "DESK", buf, sizeof buf), 1);
             EXPECT_STREQ(buf, "Home.x.asd");
         }},
        {"a computer name with a backslash names no key", nullptr,
         [] { return SetAutoSyncLastSystemID("Home", "A\\B", 1); }, 0, nullptr},
        {"Sync Time is the library's clock", [] { ruvsync::setSyncClockForTests(1700000000); },
         [] { return SetAutoSyncCheckpointDate("Home"); }, 1,
         [] {
             ruvsync::setSyncClockForTests(0);
             unsigned long v = 0;
             EXPECT_EQ(AutoSyncGetCheckpointDate("Home", &v), 1);
             EXPECT_EQ(v, 1700000000ul);
         }},
    };
    testsupport::TempEnv env;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.arrange)
            c.arrange();
        EXPECT_EQ(c.act(), c.expect);
        if (c.verify)
            c.verify();
    }
}

// --- CNyrSync: every member gives what its function gives --------------------------------------

// Arguments of each parameter type, made afresh for each call.
struct Args {
    int flag = 0;
    unsigned long number = 0;
    char buffer[300] = {};
    EmailAccount account;
    _AutoSyncHeader header{};
    uint32_t address = 0;

    template <class T> T make() {
        if constexpr (std::is_same_v<T, int>)
            return 1;
        else if constexpr (std::is_same_v<T, int*>)
            return &flag;
        else if constexpr (std::is_same_v<T, unsigned long>)
            return 42;
        else if constexpr (std::is_same_v<T, unsigned long*>)
            return &number;
        else if constexpr (std::is_same_v<T, const char*>)
            return "Home";
        else if constexpr (std::is_same_v<T, char*>)
            return buffer;
        else if constexpr (std::is_same_v<T, unsigned short>)
            return static_cast<unsigned short>(sizeof buffer);
        else if constexpr (std::is_same_v<T, EmailAccount&>)
            return account;
        else if constexpr (std::is_same_v<T, _AutoSyncHeader*>)
            return &header;
        else if constexpr (std::is_same_v<T, uint32_t>)
            return 0x0100007Fu; // 127.0.0.1, network order: nothing else is ever probed
        else if constexpr (std::is_same_v<T, uint32_t*>)
            return &address;
        else
            static_assert(sizeof(T) == 0, "no argument for this type");
    }
};

template <class R, class... A>
void sameResult(const char* name, R (*function)(A...), R (CNyrSync::*member)(A...)) {
    SCOPED_TRACE(name);
    Args viaFunction, viaMember;
    R expected = function(viaFunction.make<A>()...);
    CNyrSync facade;
    R got = (facade.*member)(viaMember.make<A>()...);
    EXPECT_EQ(got, expected);
    EXPECT_STREQ(viaMember.buffer, viaFunction.buffer);
    EXPECT_EQ(viaMember.flag, viaFunction.flag);
    EXPECT_EQ(viaMember.number, viaFunction.number);
}

TEST(SyncSettingsStore, FacadeMembersEqualTheirFunctions) {
    testsupport::TempEnv env;
    // Values to read back, so that getters give 1 and fill their outputs.
    ASSERT_EQ(SetAutoSyncAccountEnabled("Home", 1), 1);
    ASSERT_EQ(SetAutoSyncCheckPoint("Home", "Home.20050207140509.12.DESK.asd"), 1);
    ASSERT_EQ(SetAutoSyncLastCheckPointSystem("Home", "DESK"), 1);
    ASSERT_EQ(key("").setString("Program Location", "/opt/mailvane/"), platform::kRegSuccess);
#define RUVSYNC_SAME(result, name, params, args) sameResult(#name, &::name, &CNyrSync::name);
    RUVSYNC_EXPORTS(RUVSYNC_SAME)
#undef RUVSYNC_SAME
    CNyrSync facade;
    EXPECT_EQ(facade.SetAutoSyncAccountPeriod("Home", 3), 1);
    unsigned long period = 0;
    EXPECT_EQ(GetAutoSyncAccountPeriod("Home", &period), 1);
    EXPECT_EQ(period, 3ul);
}

} // namespace
