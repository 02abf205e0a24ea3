// sync_smtp_peer_test - the sync mail's SMTP client against the real SMTP test server and
// its scripted refusals, and against a scripted server that answers one byte at a time:
// HELO and EHLO, AUTH LOGIN and its corrections through the SMTP dialog, STARTTLS offered
// and required, refused greetings, any QUIT reply, envelope checks, and logs kept free of
// credentials.
#include "sync/sync_smtp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/outward.h"
#include "net/smtp_error.h"
#include "net/tls_channel.h"
#include "platform/ui.h"
#include "ruvutils/account.h"
#include "ruvutils/log.h"
#include "ruvutils/text.h"
#include "support/outward_doors.h"
#include "support/peers.h"
#include "support/script_server.h"
#include "support/scripted_ui.h"
#include "support/smtp_peer.h"
#include "support/tempenv.h"

using namespace ruvutils;

namespace {

using ruvsync::CNyrSyncSMTPMessage;
using testsupport::Peers;
using testsupport::PeersOptions;
using testsupport::smtpVerbs;
using testsupport::TrustFile;

// The SMTP dialog, scripted: onSmtp edits the account and answers.
class ScriptedDialogs : public engine::Outward {
public:
    std::atomic<int> smtpCalls{0};
    std::function<int(EmailAccount&)> onSmtp;
    int showSMTPConfigDialog(EmailAccount& a) override {
        ++smtpCalls;
        return onSmtp ? onSmtp(a) : 0;
    }
};

class SyncSmtpTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto scripted = std::make_unique<testsupport::ScriptedUi>();
        ui = scripted.get();
        oldUi = platform::setUi(std::move(scripted));
        auto d = std::make_shared<ScriptedDialogs>();
        dialogs = d.get();
        door.emplace(std::move(d));
    }
    void TearDown() override {
        door.reset();
        platform::setUi(std::move(oldUi));
    }

    static EmailAccount account(const std::string& host, uint16_t port) {
        EmailAccount a;
        a.accountName = "Home";
        a.pop3Server = toCi(host);
        a.pop3Account = "owner";
        a.pop3Password = "pop-password";
        a.emailAddress = "owner@example.test";
        a.smtpServer = toCi(host);
        a.smtpPort = toCi(std::to_string(port));
        return a;
    }
    static void compose(CNyrSyncSMTPMessage& m) {
        m.setSubject("Mailvane Synchronization - (Home.20260417120000.3.OFFICE.csd)");
        m.setHeader("X-RUV-Syncronization:Home.20260417120000.3.OFFICE.csd\r\n"
                    "To: owner@example.test\r\nMIME-Version: 1.0\r\n");
        m.setBody("first line\r\n.a line that begins with a dot\r\n.\r\nlast line\r\n");
    }
    static std::string wantData() {
        return "Subject: Mailvane Synchronization - (Home.20260417120000.3.OFFICE.csd)\r\n"
               "X-RUV-Syncronization:Home.20260417120000.3.OFFICE.csd\r\n"
               "To: owner@example.test\r\nMIME-Version: 1.0\r\n\r\n"
               "first line\r\n.a line that begins with a dot\r\n.\r\nlast line\r\n";
    }
    static std::string logs() {
        return testsupport::slurp(diagnosticLogPath()) + testsupport::slurp(userLogPath());
    }
    static void expectNoSecret(const std::string& secret) {
        std::string all = logs();
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
        EXPECT_EQ(all.find(base64Encode(secret)), std::string::npos) << secret;
    }

    testsupport::TempEnv env;
    testsupport::ScriptedUi* ui = nullptr;
    ScriptedDialogs* dialogs = nullptr;
    std::unique_ptr<platform::UiServices> oldUi;
    std::optional<testsupport::DoorGuard> door;
};

TEST_F(SyncSmtpTest, WithoutSmtpUserHeloAloneAndNoAuth) {
    Peers peers(PeersOptions{.smtp = true});
    CNyrSyncSMTPMessage m(account(peers.host(), peers.smtpPort()));
    compose(m);
    ASSERT_EQ(m.smtpSendMessage(peers.smtpPort(), "owner@example.test"), 1) << m.statusText();
    EXPECT_EQ(m.statusCode(), 0);
    EXPECT_EQ(m.statusText(), "CNyrSyncSMTPMessage class status: OK");
    auto received = peers.smtpReceived();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].accepted);
    EXPECT_EQ(received[0].mailFrom, "owner@example.test");
    // The server takes the stuffed dots off again: the text arrives as it was given.
    EXPECT_EQ(received[0].data, wantData());
    EXPECT_EQ(smtpVerbs(peers), "HELO MAIL RCPT DATA QUIT");
}

TEST_F(SyncSmtpTest, AuthLoginAcceptedAndNothingSecretLogged) {
    Peers peers(PeersOptions{
        .smtp = true, .smtpAuth = {{"owner", "Corr3ct-Horse"}}, .smtpAuthRequired = true});
    EmailAccount a = account(peers.host(), peers.smtpPort());
    a.smtpAccount = "owner";
    a.smtpPassword = "Corr3ct-Horse";
    CNyrSyncSMTPMessage m(a);
    compose(m);
    ASSERT_EQ(m.smtpSendMessage(0, "owner@example.test"), 1) << m.statusText();
    EXPECT_EQ(smtpVerbs(peers), "EHLO AUTH * * MAIL RCPT DATA QUIT");
    EXPECT_EQ(peers.smtpMessages().size(), 1u);
    EXPECT_NE(logs().find("smtpSendCommand"), std::string::npos);
    expectNoSecret("Corr3ct-Horse");
    EXPECT_EQ(logs().find(base64Encode("owner")), std::string::npos);
}

TEST_F(SyncSmtpTest, RefusedPasswordCorrectedInTheDialogIsStoredAndRetried) {
    Peers peers(PeersOptions{
        .smtp = true, .smtpAuth = {{"owner", "new-password"}}, .smtpAuthRequired = true});
    EmailAccount a = account(peers.host(), peers.smtpPort());
    a.smtpAccount = "old-user";
    a.smtpPassword = "old-password";
    a.smtpAuthMode = "3";
    EmailAccountSet stored;
    stored.add(a);
    ASSERT_EQ(saveAccountSet(stored), 1);
    dialogs->onSmtp = [](EmailAccount& acc) {
        acc.smtpAccount = "owner";
        acc.smtpPassword = "new-password";
        return 1;
    };
    CNyrSyncSMTPMessage m(a);
    compose(m);
    ASSERT_EQ(m.smtpSendMessage(peers.smtpPort(), "owner@example.test"), 1) << m.statusText();
    EXPECT_EQ(dialogs->smtpCalls, 1);
    EXPECT_EQ(m.account().smtpPassword, "new-password");

    EmailAccountSet reread;
    ASSERT_EQ(loadAccountSet(reread), 1);
    ASSERT_EQ(reread.accounts.size(), 1u);
    EXPECT_EQ(reread.accounts[0].smtpAccount, "owner");
    EXPECT_EQ(reread.accounts[0].smtpPassword, "new-password");
    auto boxes = ui->messageBoxes(); // the user name changed: the mail program too
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text,
              "SMTP Account settings must also be changed in your email Application");
    EXPECT_EQ(boxes[0].caption, "Email SMTP Configuration Notice");
    EXPECT_EQ(boxes[0].icon, platform::Icon::Warning);
    // Both tries on one connection.
    EXPECT_EQ(smtpVerbs(peers), "EHLO AUTH * * AUTH * * MAIL RCPT DATA QUIT");
    expectNoSecret("new-password");
    expectNoSecret("old-password");
}

TEST_F(SyncSmtpTest, RefusedPasswordWithTheDialogCancelledFails) {
    Peers peers(
        PeersOptions{.smtp = true, .smtpAuth = {{"owner", "right-pw"}}, .smtpAuthRequired = true});
    EmailAccount a = account(peers.host(), peers.smtpPort());
    a.smtpAccount = "owner";
    a.smtpPassword = "pw"; // too short to be masked: it must never be written at all
    CNyrSyncSMTPMessage m(a);
    compose(m);
    EXPECT_EQ(m.smtpSendMessage(peers.smtpPort(), "owner@example.test"), 0);
    EXPECT_EQ(dialogs->smtpCalls, 1);
    EXPECT_EQ(m.statusCode(), engine::kSmtpErrAuth);
    EXPECT_EQ(m.statusText(), "CNyrSyncSMTPMessage class status: Failed to authenticate with "
                              "SMTP server - host reply 535");
    EXPECT_TRUE(peers.smtpReceived().empty());
    std::string userLog = testsupport::slurp(userLogPath());
    EXPECT_NE(userLog.find("SMTP Send failed!"), std::string::npos) << userLog;
    EXPECT_NE(userLog.find("RECIPIENT: owner@example.test"), std::string::npos) << userLog;
    EXPECT_NE(userLog.find("ERROR DETAIL: Failed to authenticate with SMTP server - host reply "
                           "535"),
              std::string::npos)
        << userLog;
    expectNoSecret("pw");
}

// One server refusal each: the result, the code, and a piece of the detail.
TEST_F(SyncSmtpTest, RefusalsEndTheSend) {
    struct Case {
        const char* name;
        std::vector<std::string> refusals;
        bool withUser;
        int code;
        const char* detail;
        const char* verbs;
    } cases[] = {
        {"greeting 421", {"CONNECT:421"}, false, engine::kSmtpErrRefused, "421", ""},
        {"greeting 554", {"CONNECT:554"}, true, engine::kSmtpErrRefused, "554", ""},
        {"AUTH LOGIN refused",
         {"AUTH:502"},
         true,
         engine::kSmtpErrAuth,
         "The SMTP server refused to authenticate",
         "EHLO AUTH"},
        {"HELO refused",
         {"HELO:501"},
         false,
         engine::kSmtpErrRefused,
         "Failed to say HELO",
         "HELO"},
        {"MAIL refused",
         {"MAIL:550"},
         false,
         engine::kSmtpErrTransport,
         "Failed to say MAIL",
         "HELO MAIL"},
        {"RCPT refused",
         {"RCPT:550"},
         false,
         engine::kSmtpErrTransport,
         "Failed to send RCPT",
         "HELO MAIL RCPT"},
        {"DATA refused",
         {"DATA:554"},
         false,
         engine::kSmtpErrTransport,
         "Failed to say DATA",
         "HELO MAIL RCPT DATA"},
        {"end of data refused",
         {"EOD:451"},
         false,
         engine::kSmtpErrTransport,
         "Final response from DATA",
         "HELO MAIL RCPT DATA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peers peers(PeersOptions{
            .smtp = true, .smtpAuth = {{"owner", "pw-123456"}}, .smtpRefusals = c.refusals});
        EmailAccount a = account(peers.host(), peers.smtpPort());
        if (c.withUser) {
            a.smtpAccount = "owner";
            a.smtpPassword = "pw-123456";
        }
        CNyrSyncSMTPMessage m(a);
        m.setReplyTriesForTest(10);
        compose(m);
        EXPECT_EQ(m.smtpSendMessage(peers.smtpPort(), "owner@example.test"), 0);
        EXPECT_EQ(m.statusCode(), c.code);
        EXPECT_NE(m.statusText().find(c.detail), std::string::npos) << m.statusText();
        EXPECT_TRUE(peers.smtpMessages().empty());
        EXPECT_EQ(smtpVerbs(peers).rfind(c.verbs, 0), 0u) << smtpVerbs(peers);
        EXPECT_EQ(dialogs->smtpCalls, 0);
        std::string userLog = testsupport::slurp(userLogPath());
        EXPECT_NE(userLog.find("ERROR DETAIL: "), std::string::npos);
        EXPECT_NE(userLog.find(c.detail), std::string::npos);
    }
}

TEST_F(SyncSmtpTest, StartTlsOfferedIsTaken) {
    Peers peers(PeersOptions{.smtp = true,
                             .smtpAuth = {{"owner", "Tls-Secret-9"}},
                             .smtpAuthRequired = true,
                             .smtpTls = testsupport::SmtpTls::Offer});
    TrustFile trust(peers.smtpCertFile());
    EmailAccount a = account(peers.host(), peers.smtpPort());
    a.smtpAccount = "owner";
    a.smtpPassword = "Tls-Secret-9";
    CNyrSyncSMTPMessage m(a);
    compose(m);
    ASSERT_EQ(m.smtpSendMessage(peers.smtpPort(), "owner@example.test"), 1) << m.statusText();
    auto received = peers.smtpReceived();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].tls);
    EXPECT_EQ(received[0].data, wantData());
    EXPECT_EQ(smtpVerbs(peers), "EHLO STARTTLS EHLO AUTH * * MAIL RCPT DATA QUIT");
    expectNoSecret("Tls-Secret-9");
}

TEST_F(SyncSmtpTest, StartTlsRequiredByTheAccount) {
    // Required and given: the SSL flag alone (no SMTP user) greets with EHLO.
    {
        Peers peers(PeersOptions{.smtp = true, .smtpTls = testsupport::SmtpTls::Require});
        TrustFile trust(peers.smtpCertFile());
        EmailAccount a = account(peers.host(), peers.smtpPort());
        a.smtpSsl = "1";
        CNyrSyncSMTPMessage m(a);
        compose(m);
        ASSERT_EQ(m.smtpSendMessage(peers.smtpPort(), "owner@example.test"), 1) << m.statusText();
        auto received = peers.smtpReceived();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_TRUE(received[0].tls);
    }
    // Required and not offered: nothing goes in the clear.
    {
        Peers peers(PeersOptions{.smtp = true});
        EmailAccount a = account(peers.host(), peers.smtpPort());
        a.smtpSsl = "1";
        a.smtpAccount = "owner";
        a.smtpPassword = "Clear-Secret-1";
        CNyrSyncSMTPMessage m(a);
        compose(m);
        EXPECT_EQ(m.smtpSendMessage(peers.smtpPort(), "owner@example.test"), 0);
        EXPECT_EQ(m.statusCode(), engine::kSmtpErrTransport);
        EXPECT_NE(m.statusText().find("does not offer STARTTLS"), std::string::npos);
        EXPECT_EQ(smtpVerbs(peers), "EHLO");
        EXPECT_TRUE(peers.smtpReceived().empty());
    }
    // Offered, then refused: no fallback.
    {
        Peers peers(PeersOptions{.smtp = true,
                                 .smtpRefusals = {"STARTTLS:454"},
                                 .smtpTls = testsupport::SmtpTls::Offer});
        EmailAccount a = account(peers.host(), peers.smtpPort());
        a.smtpAccount = "owner";
        a.smtpPassword = "Clear-Secret-2";
        CNyrSyncSMTPMessage m(a);
        compose(m);
        EXPECT_EQ(m.smtpSendMessage(peers.smtpPort(), "owner@example.test"), 0);
        EXPECT_EQ(m.statusCode(), engine::kSmtpErrTransport);
        EXPECT_EQ(smtpVerbs(peers).find("AUTH"), std::string::npos);
        EXPECT_TRUE(peers.smtpReceived().empty());
    }
}

TEST_F(SyncSmtpTest, EnvelopeAddressesAreCheckedBeforeConnecting) {
    Peers peers(PeersOptions{.smtp = true});
    for (const char* bad :
         {"owner@example.test>\r\nRCPT TO:<x@example.test", "no address", "a b@example.test", ""}) {
        CNyrSyncSMTPMessage m(account(peers.host(), peers.smtpPort()));
        compose(m);
        EXPECT_EQ(m.smtpSendMessage(peers.smtpPort(), bad), 0) << bad;
        EXPECT_EQ(m.statusCode(), engine::kSmtpErrTransport);
    }
    EmailAccount a = account(peers.host(), peers.smtpPort());
    a.emailAddress = "owner@example.test> SIZE=1";
    CNyrSyncSMTPMessage m(a);
    compose(m);
    EXPECT_EQ(m.smtpSendMessage(peers.smtpPort(), "owner@example.test"), 0);
    EXPECT_NE(m.statusText().find("Invalid sender address"), std::string::npos);
    EXPECT_TRUE(peers.smtpCommands().empty());
}

TEST_F(SyncSmtpTest, AServerThatCannotBeFoundFailsWithLookup) {
    EmailAccount a = account("no-such-host.invalid", 25);
    CNyrSyncSMTPMessage m(a);
    compose(m);
    EXPECT_EQ(m.smtpSendMessage(25, "owner@example.test"), 0);
    EXPECT_EQ(m.statusCode(), engine::kSmtpErrLookup);
    EXPECT_NE(testsupport::slurp(userLogPath()).find("ERROR DETAIL: Failed to lookup host"),
              std::string::npos);
}

// Replies in one-byte segments, a multi-line EHLO reply, EHLO refused with 502 (HELO then,
// and AUTH still), and QUIT answered 500: the mail counts as sent.
TEST_F(SyncSmtpTest, OneByteSegmentsEhlo502AndQuit500) {
    for (bool ehloRefused : {true, false}) {
        SCOPED_TRACE(ehloRefused ? "EHLO refused" : "EHLO taken");
        int authStep = 0;
        // Every reply byte in a segment of its own; the message's lines kept apart.
        testsupport::ScriptServer server(
            "220 bytes.test ESMTP ready\r\n",
            [&](const std::string& line) {
                std::string word = line.substr(0, line.find(' '));
                if (authStep == 1) {
                    authStep = 2;
                    return line == base64Encode("owner") ? std::string("334 UGFzc3dvcmQ6\r\n")
                                                         : std::string("535 no\r\n");
                }
                if (authStep == 2) {
                    authStep = 3;
                    return line == base64Encode("Byte-Secret-5") ? std::string("235 ok\r\n")
                                                                 : std::string("535 no\r\n");
                }
                if (word == "EHLO")
                    return ehloRefused ? std::string("502 5.5.1 EHLO not here\r\n")
                                       : std::string("250-bytes.test\r\n250-AUTH LOGIN PLAIN\r\n"
                                                     "250-8BITMIME\r\n250 SIZE 1000000\r\n");
                if (word == "HELO")
                    return std::string("250 bytes.test\r\n");
                if (line == "AUTH LOGIN") {
                    authStep = 1;
                    return std::string("334 VXNlcm5hbWU6\r\n");
                }
                if (word == "MAIL" || word == "RCPT")
                    return std::string("250 2.1.0 Ok\r\n");
                if (word == "DATA")
                    return std::string("354 End data with <CR><LF>.<CR><LF>\r\n");
                if (word == "QUIT")
                    return std::string("500 5.5.2 Bye anyway\r\n");
                return std::string("502 5.5.2 Not here\r\n");
            },
            {.trickle = true, .smtpData = true});
        EmailAccount a = account("127.0.0.1", server.port());
        a.smtpAccount = "owner";
        a.smtpPassword = "Byte-Secret-5";
        CNyrSyncSMTPMessage m(a);
        m.setReplyTriesForTest(20);
        compose(m);
        ASSERT_EQ(m.smtpSendMessage(server.port(), "owner@example.test"), 1) << m.statusText();
        EXPECT_EQ(smtpVerbs(server.lines()), ehloRefused ? "EHLO HELO AUTH * * MAIL RCPT DATA QUIT"
                                                         : "EHLO AUTH * * MAIL RCPT DATA QUIT");
        // The wire carries the stuffed dots.
        std::string wire = server.data();
        EXPECT_NE(wire.find("\r\n..a line that begins with a dot\r\n..\r\nlast line\r\n"),
                  std::string::npos)
            << wire;
        EXPECT_GT(server.segments(), 100);
        expectNoSecret("Byte-Secret-5");
    }
}

} // namespace
