// settings_readers_test - the system's readers of registry settings find each value where the
// settings catalogue puts it, and take the catalogue's default when it is missing: the debug
// switch, the run's place, the port lists, the send chunk, the recipient cap, the street
// address and the synchronisation switch.
#include "engine/challenge/alert_mail.h"
#include "engine/challenge/alert_mailer.h"
#include "engine/run/run_launch.h"
#include "engine/session/status_window.h"
#include "net/engine_socket.h"
#include "platform/registry.h"
#include "provider/provider.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/settings_catalog.h"
#include "support/tempenv.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace ruvadb;

namespace {

namespace rs = ruvutils::settings;

struct Case {
    const rs::Setting& setting;
    std::string name;                             // the value's name: the setting's, or a port
    std::function<void(platform::RegKey&)> write; // a value other than the default
    std::function<void()> expectWritten;
    std::function<void()> expectMissing;
};

void writeDword(platform::RegKey& key, std::string_view name, uint32_t value) {
    ASSERT_EQ(key.setDword(name, value), platform::kRegSuccess);
}

TEST(SettingsReaders, ReadWhereTheCatalogueSaysAndTakeItsDefault) {
    testsupport::TempEnv env;
    const Case cases[] = {
        {rs::kDebug, std::string(rs::kDebug.value),
         [](platform::RegKey& k) { writeDword(k, rs::kDebug.value, 1); },
         [] { EXPECT_TRUE(engine::debugModeOn()); }, [] { EXPECT_FALSE(engine::debugModeOn()); }},
        {rs::kProgramType, std::string(rs::kProgramType.value),
         [](platform::RegKey& k) { writeDword(k, rs::kProgramType.value, 1); },
         [] {
             int type = -1;
             EXPECT_EQ(engine::chooseRunLauncher(&type), engine::RunLauncherKind::Thread);
             EXPECT_EQ(type, 1);
         },
         [] {
             int type = -1;
             EXPECT_EQ(engine::chooseRunLauncher(&type), engine::RunLauncherKind::Process);
             EXPECT_EQ(type, static_cast<int>(rs::kProgramType.number));
         }},
        {rs::kPopPorts, "2110", [](platform::RegKey& k) { writeDword(k, "2110", 1); },
         [] { EXPECT_EQ(ruvlsp::IsPopPort(2110), 1); },
         [] { EXPECT_EQ(ruvlsp::IsPopPort(2110), 0); }},
        {rs::kImapPorts, "1143", [](platform::RegKey& k) { writeDword(k, "1143", 1); },
         [] { EXPECT_EQ(ruvlsp::IsImapPort(1143), 1); },
         [] { EXPECT_EQ(ruvlsp::IsImapPort(1143), 0); }},
        {rs::kSmtpPorts, "2525", [](platform::RegKey& k) { writeDword(k, "2525", 1); },
         [] { EXPECT_EQ(ruvlsp::IsSmtpPort(2525), 1); },
         [] { EXPECT_EQ(ruvlsp::IsSmtpPort(2525), 0); }},
        {rs::kTcpSendSize, std::string(rs::kTcpSendSize.value),
         [](platform::RegKey& k) { writeDword(k, rs::kTcpSendSize.value, 1000); },
         [] { EXPECT_EQ(engine::readTcpSendSize(), 1000u); },
         [] { EXPECT_EQ(engine::readTcpSendSize(), rs::kTcpSendSize.number); }},
        {rs::kSmtpMaxRcpt, std::string(rs::kSmtpMaxRcpt.value),
         [](platform::RegKey& k) { writeDword(k, rs::kSmtpMaxRcpt.value, 59); },
         [] { EXPECT_EQ(engine::getSmtpMaxRcpt(), 59); },
         [] { EXPECT_EQ(engine::getSmtpMaxRcpt(), static_cast<int>(rs::kSmtpMaxRcpt.number)); }},
        {rs::kAddress1, std::string(rs::kAddress1.value),
         [](platform::RegKey& k) {
             ASSERT_EQ(k.setString(rs::kAddress1.value, "12 Long Street."), platform::kRegSuccess);
         },
         [] {
             std::string address;
             EXPECT_EQ(engine::getStreetAddress(address), 1);
             EXPECT_EQ(address, "12 Long Street");
         },
         [] {
             std::string address;
             EXPECT_EQ(engine::getStreetAddress(address), 0);
         }},
        {rs::kAdbSync, std::string(rs::kAdbSync.value),
         [](platform::RegKey& k) { writeDword(k, rs::kAdbSync.value, 1); },
         [] {
             bool on = false;
             EXPECT_EQ(CSentrelAdb().getAdbSync(on), ADB_SUCCESS);
             EXPECT_TRUE(on);
         },
         [] {
             bool on = true;
             EXPECT_EQ(CSentrelAdb().getAdbSync(on), ADB_NOT_FOUND);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting.key) + " [" + c.name + "]");
        platform::RegKey key;
        ASSERT_EQ(key.create(c.setting.hive, c.setting.key), platform::kRegSuccess);
        (void)key.deleteValue(c.name);
        c.expectMissing();
        c.write(key);
        c.expectWritten();
        ASSERT_EQ(key.deleteValue(c.name), platform::kRegSuccess);
        c.expectMissing();
    }
}

} // namespace
