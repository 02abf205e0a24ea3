// session_trace_test - what a mail session writes to the diagnostic log: the lines of every
// command and receive, with their dumps, in the debug mode only; errors and changes of state
// always.
#include "engine/session/session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "engine/run/run_launch.h"
#include "platform/registry.h"
#include "platform/ui.h"
#include "support/scripted_ui.h"
#include "ruvutils/log.h"
#include "ruvutils/settings_catalog.h"
#include "session_support.h"
#include "support/tempenv.h"

using namespace ruvutils;

namespace {

using sessiontest::Driver;

const std::string kMessage = "Subject: traced\r\n\r\nfirst line\r\nsecond line\r\n";

class SessionTraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* home = std::getenv("HOME");
        oldHome_ = home ? home : "";
        ::setenv("HOME", env_.root().c_str(), 1); // no mail program settings but ours
        platform::setUi(std::make_unique<testsupport::ScriptedUi>());
        account_ = sessiontest::makeAccount("acct", "alice");
        account_.pop3Password = "stored-pw";
        sessiontest::saveAccounts({account_});
        sessiontest::approve(account_, "uid-1", kMessage);
    }
    void TearDown() override {
        platform::setUi(nullptr);
        ::setenv("HOME", oldHome_.c_str(), 1);
    }

    // The HKLM "Debug" value: absent, or the number given.
    static void setDebug(std::optional<uint32_t> value) {
        platform::RegKey product;
        ASSERT_EQ(product.create(platform::Hive::LocalMachine, ruvutils::settings::kProductKey),
                  platform::kRegSuccess);
        if (value) {
            ASSERT_EQ(product.setDword(ruvutils::settings::kDebug.value, *value),
                      platform::kRegSuccess);
        } else {
            (void)product.deleteValue(ruvutils::settings::kDebug.value); // absent already, or now
        }
    }

    // A served session from login to QUIT, peeking as fetchmail does, and one bad command;
    // what it added to the log.
    std::string session() {
        const std::string before = testsupport::slurp(diagnosticLogPath());
        Driver d;
        d.serverLogin("alice", "pw-traced");
        EXPECT_EQ(d.command("STAT\r\n"),
                  "+OK 1 " + std::to_string(sessiontest::cachedReply(kMessage).size()) + "\r\n");
        EXPECT_NE(d.command("LIST\r\n").find("1 "), std::string::npos);
        EXPECT_EQ(d.send("RETR 1\r\n"), 1);
        std::string retr, buf(4096, '\0');
        while (d.session->replyMode != 0) {
            WSABUF b{4096, buf.data()};
            DWORD got = 0, flags = MSG_PEEK;
            EXPECT_EQ(d.session->processPreRecv(&b, 1, &got, &flags), 1);
            const size_t nl = std::string_view(buf.data(), got).find('\n');
            b.len = static_cast<ULONG>(nl == std::string_view::npos ? got : nl + 1);
            flags = 0;
            EXPECT_EQ(d.session->processPreRecv(&b, 1, &got, &flags), 1);
            retr.append(buf.data(), got);
        }
        EXPECT_EQ(retr, sessiontest::cachedReply(kMessage));
        EXPECT_EQ(d.command("RETR 9\r\n"), engine::reply::kBadNumber);
        EXPECT_EQ(d.command("QUIT\r\n"), engine::reply::kQuit);
        const std::string after = testsupport::slurp(diagnosticLogPath());
        return after.substr(std::min(before.size(), after.size()));
    }

    testsupport::TempEnv env_;
    EmailAccount account_;

private:
    std::string oldHome_;
};

TEST_F(SessionTraceTest, DataLinesOnlyInTheDebugMode) {
    // Written always: the login's steps and every error.
    const std::vector<std::string> always = {
        "Found the user name: alice",
        "Using email account acct",
        "Opened Proxy session to POP3 or SMTP server",
        "Allowing Login through proxy",
        "Release Thread session to POP3 or SMTP server",
        "Failed finding Message in LISTMAP RETR 9",
    };
    // Written in the debug mode only, as they stand.
    const std::vector<std::string> traced = {
        "processSendBuffer: STAT\n",
        "processSendBuffer (6 bytes)\n",
        "processSendBuffer: RETR 1\n",
        "Generated LIST: +OK Mailvane virtual LIST follows",
        "readResponseBuffer: peeking at all data from read ahead buffer\n",
        "readResponseBuffer: removing all data from read ahead buffer\n",
        "readResponseBuffer: input length=4096, returned length=",
        "readResponseBuffer (",
    };
    struct Case {
        const char* what;
        std::optional<uint32_t> debug;
        bool on;
    };
    const Case cases[] = {
        {"no Debug value", std::nullopt, false},
        {"Debug 0", 0u, false},
        {"Debug 1", 1u, true},
        {"Debug 2", 2u, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setDebug(c.debug);
        const std::string log = session();
        for (const std::string& line : always)
            EXPECT_NE(log.find(line), std::string::npos) << line;
        for (const std::string& line : traced)
            EXPECT_EQ(log.find(line) != std::string::npos, c.on) << line;
        // The message itself never reaches the log, not even in the debug mode.
        EXPECT_EQ(log.find("second line"), std::string::npos);
    }
}

// The setting is read when a session is made: a session keeps what it found.
TEST_F(SessionTraceTest, ASessionKeepsTheSettingItStartedWith) {
    setDebug(1u);
    Driver on;
    setDebug(std::nullopt);
    Driver off;
    EXPECT_TRUE(on.session->traceData);
    EXPECT_FALSE(off.session->traceData);
}

} // namespace
