// The settings catalogue: no setting named twice, every key below the product key or a named
// exception, well-formed entries, the names the rest of the system reads, and paths that the
// registry takes as they are.
#include "ruvutils/settings_catalog.h"

#include "platform/registry.h"
#include "support/tempenv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>

namespace {

namespace rs = ruvutils::settings;

// Key and value names compare without regard to ASCII case, as the registry compares them.
std::string folded(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string describe(const rs::Setting& s) {
    return std::string(s.key) + " [" + std::string(s.value) + "]";
}

bool isException(std::string_view key) {
    return std::any_of(rs::kExceptionKeys.begin(), rs::kExceptionKeys.end(),
                       [&](std::string_view e) { return folded(e) == folded(key); });
}

TEST(SettingsCatalogue, NoSettingIsNamedTwice) {
    std::set<std::tuple<int, std::string, int, int, std::string>> seen;
    for (const rs::Setting& s : rs::kCatalogue) {
        const auto id =
            std::make_tuple(static_cast<int>(s.hive), folded(s.key), static_cast<int>(s.below),
                            static_cast<int>(s.name), folded(s.value));
        EXPECT_TRUE(seen.insert(id).second) << "named twice: " << describe(s);
    }
}

TEST(SettingsCatalogue, EveryKeyIsBelowTheProductKeyOrANamedException) {
    for (const rs::Setting& s : rs::kCatalogue)
        EXPECT_TRUE(rs::underProductKey(s.key) || isException(s.key)) << describe(s);
    // An exception is one because it lies elsewhere, and each one is used.
    for (std::string_view e : rs::kExceptionKeys) {
        EXPECT_FALSE(rs::underProductKey(e)) << e;
        EXPECT_TRUE(std::any_of(rs::kCatalogue.begin(), rs::kCatalogue.end(),
                                [&](const rs::Setting& s) { return s.key == e; }))
            << "unused exception " << e;
    }
    // The test itself: what lies below and what merely begins alike.
    EXPECT_TRUE(rs::underProductKey("software\\veltrane\\veltranemailvane"));
    EXPECT_TRUE(rs::underProductKey(rs::kSyncPointsKey));
    EXPECT_FALSE(rs::underProductKey("SOFTWARE\\Veltrane\\VeltraneMailvaneOld"));
    EXPECT_FALSE(rs::underProductKey("SOFTWARE\\Veltrane"));
    // The port lists lie below Accounts, where the data upgrade leaves them.
    for (std::string_view key : {rs::kPopPortsKey, rs::kImapPortsKey, rs::kSmtpPortsKey})
        EXPECT_EQ(key.substr(0, std::string_view(rs::kAccountsKey).size() + 1),
                  std::string(rs::kAccountsKey) + "\\");
}

TEST(SettingsCatalogue, EntriesAreWellFormed) {
    for (const rs::Setting& s : rs::kCatalogue) {
        SCOPED_TRACE(describe(s));
        EXPECT_FALSE(s.meaning.empty());
        EXPECT_FALSE(s.key.empty());
        EXPECT_NE(s.key.front(), '\\');
        EXPECT_NE(s.key.back(), '\\');
        EXPECT_EQ(s.key.find("\\\\"), std::string_view::npos);
        // Only a port list, a marker key and another program's default value have no name.
        EXPECT_TRUE(!s.value.empty() || s.name != rs::Name::Fixed || isException(s.key));
        EXPECT_TRUE(s.value.empty() || s.name == rs::Name::Fixed);
        EXPECT_TRUE(s.name != rs::Name::Port || s.type == platform::kRegDword);
        // A number default only for a number, a text default only for a text.
        EXPECT_TRUE(s.type == platform::kRegDword || s.number == 0u);
        EXPECT_TRUE(s.type != platform::kRegDword || s.text.empty());
        // The older layout is all the user's, below the product key.
        if (s.layout == rs::Layout::Old) {
            EXPECT_EQ(s.hive, platform::Hive::CurrentUser);
            EXPECT_TRUE(rs::underProductKey(s.key));
        }
    }
}

// The names as the rest of the system writes them: the catalogue keeps them letter for letter.
TEST(SettingsCatalogue, KeepsTheSystemsNames) {
    struct Case {
        const rs::Setting& setting;
        platform::Hive hive;
        std::string_view key;
        std::string_view value;
    } cases[] = {
        {rs::kProgramType, rs::kHklm, "SOFTWARE\\Veltrane\\VeltraneMailvane", "Program Type"},
        {rs::kDebug, rs::kHklm, "SOFTWARE\\Veltrane\\VeltraneMailvane", "Debug"},
        {rs::kCurrentVersion, rs::kHklm, "SOFTWARE\\Veltrane\\VeltraneMailvane", "CurrentVersion"},
        {rs::kListUrl, rs::kHklm, "SOFTWARE\\Veltrane\\VeltraneMailvane", "ListURL"},
        {rs::kUpdateSite, rs::kHklm, "SOFTWARE\\Veltrane\\VeltraneMailvane", "UpdateSite"},
        {rs::kSmtpMaxRcpt, rs::kHkcu, "SOFTWARE\\Veltrane\\VeltraneMailvane", "SmtpMaxRcpt"},
        {rs::kTcpSendSize, rs::kHkcu, "SOFTWARE\\Veltrane\\VeltraneMailvane", "RUV TCP Send Size"},
        {rs::kAdbSync, rs::kHkcu, "SOFTWARE\\Veltrane\\VeltraneMailvane\\SyncPoints",
         "RUV ADB Sync"},
        {rs::kLastSyncTime, rs::kHkcu, "SOFTWARE\\Veltrane\\VeltraneMailvane\\SyncPoints",
         "Last Sync Time"},
        {rs::kPopPorts, rs::kHkcu, "SOFTWARE\\Veltrane\\VeltraneMailvane\\Accounts\\PopPorts", ""},
        {rs::kLayerMarker, rs::kHklm, "SOFTWARE\\WinSock2\\Veltrane LSP", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.setting.hive, c.hive) << c.value;
        EXPECT_EQ(c.setting.key, c.key) << c.value;
        EXPECT_EQ(c.setting.value, c.value);
    }
    EXPECT_EQ(rs::kSmtpMaxRcpt.number, 100u);
    EXPECT_EQ(rs::kTcpSendSize.number, 4096u);
    EXPECT_EQ(rs::kPurge.number, 6u);
    EXPECT_EQ(rs::kAutoSyncEncrypt.number, 1u) << "sync points are encrypted by default";
    EXPECT_TRUE(rs::kUpdateSite.text.starts_with("https://"));
}

TEST(SettingsCatalogue, KeyPathAddsTheSubkeysBetween) {
    EXPECT_EQ(rs::keyPath(rs::kDebug), rs::kProductKey);
    EXPECT_EQ(rs::keyPath(rs::kSyncEnable, "acct"), std::string(rs::kSyncPointsKey) + "\\acct");
    EXPECT_EQ(rs::keyPath(rs::kSystemId, "acct", "pc1"),
              std::string(rs::kSyncPointsKey) + "\\acct\\pc1");
    EXPECT_EQ(rs::keyPath(rs::kOldPop3Server, "me", "Mail"),
              std::string(rs::kAccountsKey) + "\\me\\Mail");
}

// Every named value of the system's own can be written at its place and read back, with its
// type: the names and paths are ones the registry takes as they stand.
TEST(SettingsCatalogue, EveryOwnValueGoesInTheRegistryAsNamed) {
    testsupport::TempEnv env;
    for (const rs::Setting& s : rs::kCatalogue) {
        if (isException(s.key) || s.name != rs::Name::Fixed)
            continue;
        SCOPED_TRACE(describe(s));
        platform::RegKey key;
        ASSERT_EQ(key.create(s.hive, rs::keyPath(s, "acct", "pc1")), platform::kRegSuccess);
        if (s.type == platform::kRegDword) {
            ASSERT_EQ(key.setDword(s.value, 7), platform::kRegSuccess);
            uint32_t v = 0;
            EXPECT_EQ(key.getDword(s.value, v), platform::kRegSuccess);
            EXPECT_EQ(v, 7u);
        } else if (s.type == platform::kRegSz) {
            ASSERT_EQ(key.setString(s.value, "x y"), platform::kRegSuccess);
            std::string text;
            EXPECT_EQ(key.getString(s.value, text), platform::kRegSuccess);
            EXPECT_EQ(text, "x y");
        } else {
            ASSERT_EQ(key.setBinary(s.value, "ab", 2), platform::kRegSuccess);
        }
    }
}

} // namespace
