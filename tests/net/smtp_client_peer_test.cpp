// smtp_client_peer_test - the SMTP client against the real SMTP test server, with a host
// of its own and no challenge code: a mail sent whole through STARTTLS and AUTH LOGIN,
// refused credentials mended by the host or not, failures that end the login, and what
// the host is told.
#include "net/smtp_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "net/tls_channel.h"
#include "ruvutils/account.h"
#include "ruvutils/log.h"
#include "ruvutils/text.h"
#include "support/peers.h"
#include "support/smtp_peer.h"
#include "support/tempenv.h"

using namespace ruvutils;

namespace {

using engine::SmtpClient;
using engine::SMTPErrorPacket;
using testsupport::Peers;
using testsupport::smtpVerbs;
using testsupport::TrustFile;
using testsupport::PeersOptions;

// Records what the client tells and asks.
class RecordingHost : public engine::SmtpClientHost {
public:
    std::vector<std::string> statusLines;
    std::vector<engine::SmtpTrouble> troubles;
    int refusals = 0;
    std::string newPassword; // given when the credentials are refused; "" mends nothing
    std::string failureText; // replaces the failure when not empty
    std::vector<std::string> replies;

    void statusLine(const std::string& text) override { statusLines.push_back(text); }
    bool serverUnreachable(engine::SmtpTrouble trouble, EmailAccount&) override {
        troubles.push_back(trouble);
        return false;
    }
    bool credentialsRefused(EmailAccount& account, uint32_t, std::string& failure) override {
        ++refusals;
        if (!failureText.empty())
            failure = failureText;
        if (newPassword.empty())
            return false;
        account.smtpPassword = newPassword;
        newPassword.clear();
        return true;
    }
    void replyRead(std::string_view reply) override { replies.emplace_back(reply); }
};

EmailAccount account(const Peers& peers) {
    EmailAccount a;
    a.accountName = "Sync";
    a.emailAddress = "owner@example.test";
    a.smtpServer = toCi(peers.host());
    a.smtpPort = toCi(std::to_string(peers.smtpPort()));
    return a;
}

// One mail on a logged-in client.
void sendOne(SmtpClient& client, std::string_view body) {
    client.mailFrom("owner@example.test");
    ASSERT_EQ(client.rcptTo("peer@example.test"), 250);
    client.beginData();
    client.dataPiece("Subject: sync\r\n\r\n", "subject");
    client.dataPiece(body, "body");
    client.endData();
    client.quit();
}

TEST(SmtpClientPeer, AMailGoesWholeThroughStartTlsAndAuth) {
    testsupport::TempEnv env;
    Peers peers(PeersOptions{.smtp = true,
                             .smtpAuth = {{"owner", "Sync-Secret-7"}},
                             .smtpAuthRequired = true,
                             .smtpTls = testsupport::SmtpTls::Require});
    TrustFile trust(peers.smtpCertFile());
    EmailAccount a = account(peers);
    a.smtpAccount = "owner";
    a.smtpPassword = "Sync-Secret-7";
    RecordingHost host;
    engine::EngineConnection conn;
    SmtpClient client(conn, a, host, 10);
    engine::SmtpLoginEnd end;
    ASSERT_NO_THROW(client.login(SmtpClient::accountPort(a), end));
    EXPECT_TRUE(conn.isTls());
    // Bare LF line ends and a line that begins with a dot, in two pieces.
    ASSERT_NO_FATAL_FAILURE(sendOne(client, "first\n.dot line\nlast without end"));
    EXPECT_FALSE(conn.isOpen());

    auto received = peers.smtpReceived();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].accepted);
    EXPECT_TRUE(received[0].tls);
    EXPECT_EQ(received[0].mailFrom, "owner@example.test");
    EXPECT_EQ(received[0].data, "Subject: sync\r\n\r\nfirst\r\n.dot line\r\nlast without end\r\n");
    EXPECT_EQ(smtpVerbs(peers), "EHLO STARTTLS EHLO AUTH * * MAIL RCPT DATA QUIT");
    EXPECT_TRUE(host.statusLines.empty());
    EXPECT_TRUE(host.troubles.empty());
    EXPECT_EQ(host.refusals, 0);
    ASSERT_FALSE(host.replies.empty());
    EXPECT_EQ(host.replies.front().substr(0, 3), "220"); // the greeting
    EXPECT_EQ(host.replies.back().substr(0, 3), "221");  // QUIT's
    std::string logs = testsupport::slurp(diagnosticLogPath());
    EXPECT_EQ(logs.find("Sync-Secret-7"), std::string::npos);
    EXPECT_EQ(logs.find(base64Encode("Sync-Secret-7")), std::string::npos);
}

TEST(SmtpClientPeer, RefusedCredentialsAreMendedByTheHostOrEndTheLogin) {
    struct Case {
        const char* name;
        std::string newPassword;
        std::string failureText;
        bool sent;
        int auths;
        const char* error; // the thrown text when not sent
    };
    const Case cases[] = {
        {"mended", "right-pw", "", true, 2, ""},
        {"not mended", "", "", false, 1,
         "Failed to authenticate with SMTP server - host reply 535"},
        {"the host's own reason", "", "SMTP Account Cannot be Found", false, 1,
         "SMTP Account Cannot be Found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempEnv env;
        Peers peers(PeersOptions{
            .smtp = true, .smtpAuth = {{"owner", "right-pw"}}, .smtpAuthRequired = true});
        EmailAccount a = account(peers);
        a.smtpAccount = "owner";
        a.smtpPassword = "wrong-pw";
        RecordingHost host;
        host.newPassword = c.newPassword;
        host.failureText = c.failureText;
        engine::EngineConnection conn;
        SmtpClient client(conn, a, host, 10);
        engine::SmtpLoginEnd end;
        if (c.sent) {
            ASSERT_NO_THROW(client.login(peers.smtpPort(), end));
            ASSERT_NO_FATAL_FAILURE(sendOne(client, "hello\r\n"));
            EXPECT_EQ(peers.smtpMessages().size(), 1u);
            EXPECT_EQ(a.smtpPassword, "right-pw");
        } else {
            try {
                client.login(peers.smtpPort(), end);
                ADD_FAILURE() << "the login did not fail";
            } catch (const SMTPErrorPacket& e) {
                EXPECT_EQ(e.code, engine::kSmtpErrAuth);
                EXPECT_EQ(e.text, c.error);
            }
            EXPECT_TRUE(end.endAttempts);
            EXPECT_FALSE(end.unreachable);
            EXPECT_TRUE(peers.smtpReceived().empty());
        }
        EXPECT_EQ(host.refusals, 1);
        auto commands = peers.smtpCommands();
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "AUTH LOGIN"), c.auths);
    }
}

TEST(SmtpClientPeer, LoginFailuresAreThrownAndTold) {
    struct Case {
        const char* name;
        testsupport::SmtpTls mode;
        std::string refusal;
        bool trusted; // the server's certificate is trusted
        bool tlsFlag; // the account's SMTP SSL flag
        int code;
        const char* text;
        bool statusLine; // the failure went to the host's status lines too
        bool endAttempts;
        const char* verbs;
    };
    const Case cases[] = {
        {"greeting refused", testsupport::SmtpTls::Off, "CONNECT:554", true, false,
         engine::kSmtpErrRefused, "554 5.0.0 Scripted refusal at CONNECT", false, false, ""},
        {"HELO refused", testsupport::SmtpTls::Off, "HELO:550", true, false,
         engine::kSmtpErrRefused, "Failed to say HELO - host reply 550", false, true, "HELO"},
        {"certificate of no trusted issuer", testsupport::SmtpTls::Offer, "", false, true,
         engine::kSmtpErrTransport,
         "TLS with the SMTP server failed: the server's certificate is not accepted: "
         "self-signed certificate",
         true, true, "EHLO STARTTLS"},
        {"STARTTLS required, not offered", testsupport::SmtpTls::Off, "", true, true,
         engine::kSmtpErrTransport,
         "The SMTP server does not offer STARTTLS, which the account requires", false, true,
         "EHLO"},
        {"STARTTLS refused", testsupport::SmtpTls::Offer, "STARTTLS:454", true, true,
         engine::kSmtpErrTransport, "STARTTLS refused - host reply 454", false, true,
         "EHLO STARTTLS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempEnv env;
        PeersOptions options{.smtp = true, .smtpTls = c.mode};
        if (!c.refusal.empty())
            options.smtpRefusals = {c.refusal};
        Peers peers(options);
        TrustFile trust(c.trusted ? peers.smtpCertFile() : std::string());
        EmailAccount a = account(peers);
        a.smtpSsl = c.tlsFlag ? "1" : "0";
        RecordingHost host;
        engine::EngineConnection conn;
        SmtpClient client(conn, a, host, 10);
        engine::SmtpLoginEnd end;
        try {
            client.login(peers.smtpPort(), end);
            ADD_FAILURE() << "the login did not fail";
        } catch (const SMTPErrorPacket& e) {
            EXPECT_EQ(e.code, c.code);
            EXPECT_EQ(e.text, c.text);
        }
        EXPECT_EQ(end.endAttempts, c.endAttempts);
        EXPECT_FALSE(end.unreachable);
        EXPECT_EQ(host.statusLines,
                  c.statusLine ? std::vector<std::string>{c.text} : std::vector<std::string>{});
        EXPECT_TRUE(host.troubles.empty());
        EXPECT_EQ(smtpVerbs(peers), c.verbs);
    }
}

TEST(SmtpClientPeer, AServerThatCannotBeFoundIsUnreachable) {
    testsupport::TempEnv env;
    EmailAccount a;
    a.smtpServer = "no-such-host.invalid";
    RecordingHost host;
    engine::EngineConnection conn;
    SmtpClient client(conn, a, host, 1);
    engine::SmtpLoginEnd end;
    try {
        client.login(25, end);
        ADD_FAILURE() << "the login did not fail";
    } catch (const SMTPErrorPacket& e) {
        EXPECT_EQ(e.code, engine::kSmtpErrLookup);
        EXPECT_EQ(e.text, "Failed to lookup host address");
    }
    EXPECT_TRUE(end.unreachable);
    EXPECT_TRUE(end.endAttempts);
    EXPECT_EQ(host.troubles, std::vector<engine::SmtpTrouble>{engine::SmtpTrouble::NotFound});
}

} // namespace
