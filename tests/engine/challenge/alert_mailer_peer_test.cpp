// alert_mailer_peer_test - the engine's SMTP sender against the real SMTP test
// server: single and combined sends, AUTH LOGIN, refusals and dropped
// connections, the learnt recipient cap, STARTTLS with the server's own
// certificate, and the logs kept free of credentials.
#include "engine/challenge/alert_mailer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/outward.h"
#include "mailer_fixture.h"
#include "net/tls_channel.h"
#include "platform/log.h"
#include "platform/ui.h"
#include "ruvutils/account.h"
#include "ruvutils/log.h"
#include "ruvutils/text.h"
#include "support/peers.h"
#include "support/scripted_ui.h"
#include "support/smtp_peer.h"
#include "support/tempenv.h"

using namespace ruvutils;

namespace {

using engine::AlertMailer;
using testsupport::Peers;
using testsupport::PeersOptions;
using testsupport::smtpVerbs;
using testsupport::TrustFile;

// One message of the server's journal: its connection and envelope recipients.
struct Envelope {
    long long session = 0;
    bool accepted = false;
    std::vector<std::string> rcpts;
};

std::vector<Envelope> envelopes(const Peers& peers) {
    std::vector<Envelope> out;
    std::string journal = peers.smtpJournal();
    size_t start = 0;
    while (start < journal.size()) {
        size_t end = journal.find('\n', start);
        if (end == std::string::npos)
            end = journal.size();
        std::string line = journal.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        Envelope e;
        EXPECT_TRUE(testsupport::jsonInt(line, "session", e.session)) << line;
        e.accepted = line.find("\"accepted\": true") != std::string::npos;
        size_t list = line.find("\"rcpt_tos\"");
        size_t open = line.find('[', list);
        size_t close = line.find(']', open);
        if (list == std::string::npos || open == std::string::npos || close == std::string::npos) {
            ADD_FAILURE() << "no recipients in " << line;
            continue;
        }
        std::string items = line.substr(open + 1, close - open - 1);
        for (size_t q = items.find('"'); q != std::string::npos; q = items.find('"', q)) {
            size_t qe = items.find('"', q + 1);
            e.rcpts.push_back(items.substr(q + 1, qe - q - 1));
            q = qe + 1;
        }
        out.push_back(std::move(e));
    }
    return out;
}

class MailerPeerTest : public mailertest::MailerFixture {
protected:
    static EmailAccount account(const Peers& peers) {
        EmailAccount a;
        a.accountName = "Home";
        a.pop3Server = toCi(peers.host());
        a.pop3Account = "owner";
        a.pop3Password = "pop-password";
        a.emailAddress = "owner@example.test";
        a.smtpServer = toCi(peers.host());
        a.smtpPort = toCi(std::to_string(peers.smtpPort()));
        return a;
    }
    static void queueMany(AlertMailer& m, int type, int count) {
        for (int i = 0; i < count; ++i) {
            char a[64];
            std::snprintf(a, sizeof a, "r%03d@example.test", i);
            m.recipients(type)->add(a, MessageRecord(a));
        }
    }
    static void compose(AlertMailer& m) {
        m.setSubject("Mailvane Alert");
        m.setHeaders("X-Veltrane-MailvaneRFA:uid-1\r\nFrom: owner@example.test\r\n"
                     "To: sender@example.test");
        m.setBody("MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nPlease reply.\r\n"
                  ".a line that starts with a dot\r\n.\r\nend\r\n");
    }
    std::string logs() const {
        return testsupport::slurp(diagnosticLogPath()) + testsupport::slurp(userLogPath());
    }
};

TEST_F(MailerPeerTest, SingleSendArrivesWhole) {
    Peers peers(PeersOptions{.smtp = true});
    AlertMailer m(account(peers));
    m.recipients(1)->add("sender@example.test", MessageRecord("uid-1"));
    compose(m);
    ASSERT_EQ(m.sendQueuedMail(peers.smtpPort(), false, 1), 1) << m.smtpStatus();
    EXPECT_EQ(m.recipients(1)->locate("sender@example.test")->Resend(), 1);

    auto received = peers.smtpReceived();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].accepted);
    EXPECT_EQ(received[0].mailFrom, "owner@example.test");
    EXPECT_EQ(received[0].data,
              "Subject: Mailvane Alert\r\nX-Veltrane-MailvaneRFA:uid-1\r\n"
              "From: owner@example.test\r\nTo: sender@example.test\r\n"
              "MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nPlease reply.\r\n"
              ".a line that starts with a dot\r\n.\r\nend\r\n");
    auto env = envelopes(peers);
    ASSERT_EQ(env.size(), 1u);
    EXPECT_EQ(env[0].rcpts, std::vector<std::string>{"sender@example.test"});
    auto commands = peers.smtpCommands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands[0].rfind("HELO ", 0), 0u); // no SMTP user name: HELO alone
    EXPECT_EQ(commands.back(), "QUIT");
}

TEST_F(MailerPeerTest, CombinedSendGoesOutInBatchesOfTheCap) {
    Peers peers(PeersOptions{.smtp = true});
    AlertMailer m(account(peers));
    queueMany(m, 1, 250);
    compose(m);
    ASSERT_EQ(m.sendQueuedMail(peers.smtpPort(), true, 1), 1) << m.smtpStatus();
    auto env = envelopes(peers);
    ASSERT_EQ(env.size(), 3u);
    EXPECT_EQ(env[0].rcpts.size(), 100u);
    EXPECT_EQ(env[1].rcpts.size(), 100u);
    EXPECT_EQ(env[2].rcpts.size(), 50u);
    EXPECT_EQ(env[0].session, env[2].session); // one connection
    EXPECT_EQ(env[0].rcpts.front(), "r000@example.test");
    EXPECT_EQ(env[2].rcpts.back(), "r249@example.test");
    for (auto& [addr, rec] : *m.recipients(1))
        EXPECT_EQ(rec.Resend(), 1) << view(addr);
}

TEST_F(MailerPeerTest, AuthLoginAcceptedAndNothingSecretLogged) {
    Peers peers(PeersOptions{
        .smtp = true, .smtpAuth = {{"owner", "Corr3ct-Horse"}}, .smtpAuthRequired = true});
    EmailAccount a = account(peers);
    a.smtpAccount = "owner";
    a.smtpPassword = "Corr3ct-Horse";
    AlertMailer m(a);
    m.recipients(1)->add("sender@example.test", MessageRecord("uid-1"));
    compose(m);
    ASSERT_EQ(m.sendQueuedMail(peers.smtpPort(), false, 1), 1) << m.smtpStatus();
    std::string journal = peers.smtpJournal();
    std::string login;
    ASSERT_TRUE(testsupport::jsonString(journal, "auth_login", login));
    EXPECT_EQ(login, "owner");
    std::string all = logs();
    EXPECT_NE(all.find("smtpSendCommand"), std::string::npos);
    EXPECT_EQ(all.find("Corr3ct-Horse"), std::string::npos);
    EXPECT_EQ(all.find(base64Encode("Corr3ct-Horse")), std::string::npos);
    EXPECT_EQ(all.find(base64Encode("owner")), std::string::npos);
}

TEST_F(MailerPeerTest, AuthLoginRefusedGivesAuthenticationError) {
    Peers peers(
        PeersOptions{.smtp = true, .smtpAuth = {{"owner", "right-pw"}}, .smtpAuthRequired = true});
    EmailAccount a = account(peers);
    a.smtpAccount = "owner";
    a.smtpPassword = "pw"; // too short to be masked: it must never be written at all
    AlertMailer m(a);
    queueMany(m, 1, 3);
    compose(m);
    EXPECT_EQ(m.sendQueuedMail(peers.smtpPort(), true, 1), 0);
    EXPECT_EQ(m.smtpStatusCode(), engine::kSmtpErrAuth);
    EXPECT_EQ(m.smtpStatus(),
              "SMTP status: Failed to authenticate with SMTP server - host reply 535");
    EXPECT_EQ(dialogs->smtpCalls, 1);
    EXPECT_TRUE(peers.smtpReceived().empty());
    // Refused credentials end the attempts: one connection, one AUTH.
    auto commands = peers.smtpCommands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "AUTH LOGIN"), 1);
    for (auto& [addr, rec] : *m.recipients(1))
        EXPECT_EQ(rec.Resend(), 0);
    auto ev = eventLines();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_NE(ev[0].find("Combined RECIPIENTs: Detail:Failed to authenticate"), std::string::npos);
    std::string all = logs();
    EXPECT_EQ(all.find(base64Encode("pw")), std::string::npos);
    EXPECT_EQ(all.find("63 48 63 3d"), std::string::npos); // "cHc=" as dumped bytes
}

TEST_F(MailerPeerTest, CredentialsCorrectedInTheDialogAreStoredAndRetried) {
    Peers peers(PeersOptions{
        .smtp = true, .smtpAuth = {{"owner", "new-password"}}, .smtpAuthRequired = true});
    EmailAccount a = account(peers);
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
    AlertMailer m(a);
    m.recipients(1)->add("sender@example.test", MessageRecord("uid-1"));
    compose(m);
    ASSERT_EQ(m.sendQueuedMail(peers.smtpPort(), false, 1), 1) << m.smtpStatus();
    EXPECT_EQ(dialogs->smtpCalls, 1);

    EmailAccountSet reread;
    ASSERT_EQ(loadAccountSet(reread), 1);
    ASSERT_EQ(reread.accounts.size(), 1u);
    EXPECT_EQ(reread.accounts[0].smtpAccount, "owner");
    EXPECT_EQ(reread.accounts[0].smtpPassword, "new-password");
    // The user name changed: the mail program must be told too.
    auto boxes = ui->messageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text,
              "SMTP Account settings must also be changed in your email Application");
    EXPECT_EQ(boxes[0].caption, "Email SMTP Configuration Notice");
    EXPECT_EQ(boxes[0].icon, platform::Icon::Warning);
    // Both tries on one connection.
    auto commands = peers.smtpCommands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "AUTH LOGIN"), 2);
    auto env = envelopes(peers);
    ASSERT_EQ(env.size(), 1u);
    EXPECT_EQ(env[0].session, 1);
    std::string all = logs();
    EXPECT_EQ(all.find("new-password"), std::string::npos);
    EXPECT_EQ(all.find("old-password"), std::string::npos);
}

TEST_F(MailerPeerTest, CorrectedAccountMissingFromTheListIsRefused) {
    Peers peers(
        PeersOptions{.smtp = true, .smtpAuth = {{"owner", "right-pw"}}, .smtpAuthRequired = true});
    EmailAccount a = account(peers);
    a.smtpAccount = "owner";
    a.smtpPassword = "wrong-pw";
    dialogs->onSmtp = [](EmailAccount& acc) {
        acc.smtpPassword = "right-pw";
        return 1;
    };
    AlertMailer m(a);
    m.recipients(1)->add("sender@example.test", MessageRecord("uid-1"));
    compose(m);
    EXPECT_EQ(m.sendQueuedMail(peers.smtpPort(), false, 1), 0);
    EXPECT_EQ(m.smtpStatusCode(), engine::kSmtpErrAuth);
    auto boxes = ui->messageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "SMTP Account Cannot be Found");
    EXPECT_EQ(boxes[0].caption, "Email SMTP Configuration Notice");
}

TEST_F(MailerPeerTest, AuthNotOfferedSendsUnauthenticated) {
    Peers peers(PeersOptions{.smtp = true, .smtpRefusals = {"AUTH:502"}});
    EmailAccount a = account(peers);
    a.smtpAccount = "owner";
    a.smtpPassword = "some-password";
    AlertMailer m(a);
    m.recipients(1)->add("sender@example.test", MessageRecord("uid-1"));
    compose(m);
    EXPECT_EQ(m.sendQueuedMail(peers.smtpPort(), false, 1), 1) << m.smtpStatus();
    EXPECT_EQ(peers.smtpMessages().size(), 1u);
}

TEST_F(MailerPeerTest, RefusedRecipientIsMarkedRefused) {
    Peers peers(PeersOptions{.smtp = true, .smtpRefusals = {"RCPT:550"}});
    AlertMailer m(account(peers));
    m.recipients(1)->add("sender@example.test", MessageRecord("uid-1"));
    compose(m);
    EXPECT_EQ(m.sendQueuedMail(peers.smtpPort(), false, 1), 0);
    const MessageRecord* r = m.recipients(1)->locate("sender@example.test");
    EXPECT_EQ(r->Resend(), 2);
    EXPECT_EQ(m.smtpStatusCode(), engine::kSmtpErrTransport);
    EXPECT_EQ(m.smtpStatus(), "SMTP status: Failed to send RCPT - host reply 550");
    auto ev = eventLines();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_NE(ev[0].find("event 0xC0000100: Recipient: sender@example.test "
                         "Detail:Failed to send RCPT - host reply 550"),
              std::string::npos);
    EXPECT_TRUE(peers.smtpReceived().empty());
}

TEST_F(MailerPeerTest, RecipientCapLearntFrom452IsStored) {
    Peers peers(PeersOptions{.smtp = true, .smtpMaxRecipients = 59});
    AlertMailer m(account(peers));
    queueMany(m, 1, 250);
    compose(m);
    ASSERT_EQ(m.sendQueuedMail(peers.smtpPort(), true, 1), 1) << m.smtpStatus();
    EXPECT_EQ(engine::getSmtpMaxRcpt(), 59);
    auto env = envelopes(peers);
    ASSERT_EQ(env.size(), 5u);
    std::vector<size_t> sizes;
    for (const Envelope& e : env) {
        sizes.push_back(e.rcpts.size());
        EXPECT_EQ(e.session, 2); // the first connection was cut at the 60th
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{59, 59, 59, 59, 14}));
    for (auto& [addr, rec] : *m.recipients(1))
        EXPECT_EQ(rec.Resend(), 1) << view(addr);
}

TEST_F(MailerPeerTest, FirstRecipientRefusedInACombinedBatchIsThrownOut) {
    Peers peers(PeersOptions{.smtp = true, .smtpRefusals = {"RCPT:550:rcpt=r000@example.test"}});
    AlertMailer m(account(peers));
    queueMany(m, 1, 5);
    compose(m);
    ASSERT_EQ(m.sendQueuedMail(peers.smtpPort(), true, 1), 1) << m.smtpStatus();
    EXPECT_EQ(m.recipients(1)->locate("r000@example.test")->Resend(), 2);
    for (int i = 1; i < 5; ++i) {
        char a[32];
        std::snprintf(a, sizeof a, "r%03d@example.test", i);
        EXPECT_EQ(m.recipients(1)->locate(a)->Resend(), 1) << a;
    }
    auto env = envelopes(peers);
    ASSERT_EQ(env.size(), 1u);
    EXPECT_EQ(env[0].rcpts.size(), 4u);
    EXPECT_EQ(env[0].session, 2); // the rest went on a new connection
    auto ev = eventLines();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_NE(ev[0].find("Combined (single) RFA Failed: r000@example.test, will throw this one "
                         "out, result: 550"),
              std::string::npos);
}

TEST_F(MailerPeerTest, RefusedGreeting) {
    Peers peers(PeersOptions{.smtp = true, .smtpRefusals = {"CONNECT:554"}});
    AlertMailer m(account(peers));
    m.recipients(1)->add("sender@example.test", MessageRecord("uid-1"));
    compose(m);
    EXPECT_EQ(m.sendQueuedMail(peers.smtpPort(), false, 1), 0);
    EXPECT_EQ(m.smtpStatusCode(), engine::kSmtpErrRefused);
    EXPECT_EQ(m.smtpStatus(), "SMTP status: 554 5.0.0 Scripted refusal at CONNECT");
    EXPECT_TRUE(ui->messageBoxes().empty()); // a refusal is no reason to ask the user
    EXPECT_EQ(m.recipients(1)->locate("sender@example.test")->Resend(), 0);
}

TEST_F(MailerPeerTest, ServerClosingAtTheEndOfDataLeavesTheMailUnsent) {
    Peers peers(PeersOptions{.smtp = true, .smtpRefusals = {"EOD:421"}});
    AlertMailer m(account(peers));
    queueMany(m, 1, 3);
    compose(m);
    EXPECT_EQ(m.sendQueuedMail(peers.smtpPort(), true, 1), 0);
    EXPECT_EQ(m.smtpStatus(), "SMTP status: Final response from DATA - host reply 421");
    for (auto& [addr, rec] : *m.recipients(1)) {
        EXPECT_EQ(rec.Resend(), 0) << view(addr);
        EXPECT_EQ(rec.ResendCount(), 1) << view(addr);
    }
    auto received = peers.smtpReceived();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_FALSE(received[0].accepted);
}

TEST_F(MailerPeerTest, DataRefusedIsNotSent) {
    Peers peers(PeersOptions{.smtp = true, .smtpRefusals = {"DATA:451"}});
    AlertMailer m(account(peers));
    m.recipients(1)->add("sender@example.test", MessageRecord("uid-1"));
    compose(m);
    EXPECT_EQ(m.sendQueuedMail(peers.smtpPort(), false, 1), 0);
    EXPECT_EQ(m.smtpStatus(), "SMTP status: Failed to say DATA - host reply 451");
    EXPECT_EQ(m.recipients(1)->locate("sender@example.test")->Resend(), 0);
    EXPECT_TRUE(peers.smtpReceived().empty());
}

// --- Dialogues the server cuts short or refuses ----------------------------------------

TEST_F(MailerPeerTest, RefusedPasswordCorrectedInTheDialogIsRetriedOnTheConnection) {
    Peers peers(
        PeersOptions{.smtp = true, .smtpAuth = {{"owner", "fixed-pw"}}, .smtpAuthRequired = true});
    EmailAccount a = account(peers);
    a.smtpAccount = "owner";
    a.smtpPassword = "typo-pw";
    a.smtpAuthMode = "1";
    EmailAccountSet stored;
    stored.add(a);
    ASSERT_EQ(saveAccountSet(stored), 1);
    dialogs->onSmtp = [](EmailAccount& acc) {
        acc.smtpPassword = "fixed-pw";
        return 1;
    };
    AlertMailer m(a);
    m.recipients(1)->add("sender@example.test", MessageRecord("uid-1"));
    compose(m);
    ASSERT_EQ(m.sendQueuedMail(peers.smtpPort(), false, 1), 1) << m.smtpStatus();
    EXPECT_EQ(dialogs->smtpCalls, 1);
    EXPECT_TRUE(ui->messageBoxes().empty()); // the user name stayed: nothing to tell
    // Both tries on one connection.
    EXPECT_EQ(smtpVerbs(peers), "EHLO AUTH * * AUTH * * MAIL RCPT DATA QUIT");
    EmailAccountSet reread;
    ASSERT_EQ(loadAccountSet(reread), 1);
    ASSERT_EQ(reread.accounts.size(), 1u);
    EXPECT_EQ(reread.accounts[0].smtpPassword, "fixed-pw");
    EXPECT_EQ(m.recipients(1)->locate("sender@example.test")->Resend(), 1);
    std::string all = logs();
    EXPECT_EQ(all.find("fixed-pw"), std::string::npos);
    EXPECT_EQ(all.find("typo-pw"), std::string::npos);
}

// What happens to the recipients and the status when the server refuses or
// goes away at one step of the dialogue.
struct DialogueCase {
    const char* name;
    std::vector<std::string> refusals;
    bool withUser; // the account has an SMTP user name (EHLO and AUTH LOGIN)
    bool combined; // three recipients in a combined mail, else one single mail
    int result;    // of sendQueuedMail
    const char* status;
    int resend;      // every recipient's resend state afterwards
    int resendCount; // and its failed-send count
    size_t accepted; // messages the server accepted
    const char* verbs;
    size_t events = 1; // events reported
};

const DialogueCase kDialogues[] = {
    {"EHLO refused: HELO, and AUTH without EHLO is refused: unauthenticated",
     {"EHLO:500"},
     true,
     false,
     1,
     "SMTP status: OK",
     1,
     0,
     1,
     "EHLO HELO AUTH MAIL RCPT DATA QUIT",
     0},
    {"AUTH answered 502: unauthenticated",
     {"AUTH:502"},
     true,
     false,
     1,
     "SMTP status: OK",
     1,
     0,
     1,
     "EHLO AUTH MAIL RCPT DATA QUIT",
     0},
    // A combined call tries three connections when the greeting is refused.
    {"greeting 554",
     {"CONNECT:554"},
     false,
     true,
     0,
     "SMTP status: 554 5.0.0 Scripted refusal at CONNECT",
     0,
     0,
     0,
     "",
     3},
    {"dropped after RCPT",
     {"RCPT:421:drop"},
     false,
     false,
     0,
     "SMTP status: Connection lost at RCPT",
     0,
     0,
     0,
     "HELO MAIL RCPT"},
    {"421 at RCPT",
     {"RCPT:421"},
     false,
     false,
     0,
     "SMTP status: Server closing the connection at RCPT - host reply 421",
     0,
     0,
     0,
     "HELO MAIL RCPT"},
    {"dropped after the second RCPT of a batch",
     {"RCPT:421:drop:nth=2"},
     false,
     true,
     0,
     "SMTP status: Connection lost at RCPT",
     0,
     0,
     0,
     "HELO MAIL RCPT RCPT"},
    {"DATA answered 451",
     {"DATA:451"},
     false,
     true,
     0,
     "SMTP status: Failed to say DATA - host reply 451",
     0,
     1,
     0,
     "HELO MAIL RCPT RCPT RCPT DATA"},
    {"end of data answered 451",
     {"EOD:451"},
     false,
     false,
     0,
     "SMTP status: Final response from DATA - host reply 451",
     0,
     1,
     0,
     "HELO MAIL RCPT DATA"},
};

class Dialogues : public MailerPeerTest, public ::testing::WithParamInterface<DialogueCase> {};

// Failures name the case instead of dumping its bytes.
void PrintTo(const DialogueCase& c, std::ostream* os) {
    *os << c.name;
}

TEST_P(Dialogues, RecipientsAndStatus) {
    const DialogueCase& c = GetParam();
    PeersOptions options{.smtp = true, .smtpRefusals = c.refusals};
    Peers peers(options);
    EmailAccount a = account(peers);
    if (c.withUser) {
        a.smtpAccount = "owner";
        a.smtpPassword = "some-password";
    }
    AlertMailer m(a);
    if (c.combined)
        queueMany(m, 1, 3);
    else
        m.recipients(1)->add("sender@example.test", MessageRecord("uid-1"));
    compose(m);
    EXPECT_EQ(m.sendQueuedMail(peers.smtpPort(), c.combined, 1), c.result);
    EXPECT_EQ(m.smtpStatus(), c.status);
    for (auto& [addr, rec] : *m.recipients(1)) {
        EXPECT_EQ(rec.Resend(), c.resend) << view(addr);
        EXPECT_EQ(rec.ResendCount(), c.resendCount) << view(addr);
    }
    EXPECT_EQ(peers.smtpMessages().size(), c.accepted);
    EXPECT_EQ(smtpVerbs(peers), c.verbs);
    EXPECT_TRUE(ui->messageBoxes().empty());
    EXPECT_EQ(eventLines().size(), c.events);
}

INSTANTIATE_TEST_SUITE_P(Table, Dialogues, ::testing::ValuesIn(kDialogues),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// --- STARTTLS ------------------------------------------------------------------------

struct TlsCase {
    const char* name;
    testsupport::SmtpTls mode;
    bool withUser;
    const char* ssl; // the account's SMTP SSL flag
    bool tls;        // the mail went inside TLS
    const char* verbs;
};

const TlsCase kTlsSends[] = {
    {"offered: used before AUTH", testsupport::SmtpTls::Offer, true, "0", true,
     "EHLO STARTTLS EHLO AUTH * * MAIL RCPT DATA QUIT"},
    {"required by both", testsupport::SmtpTls::Require, true, "1", true,
     "EHLO STARTTLS EHLO AUTH * * MAIL RCPT DATA QUIT"},
    {"required by the account, no user name", testsupport::SmtpTls::Offer, false, "1", true,
     "EHLO STARTTLS EHLO MAIL RCPT DATA QUIT"},
    {"no user name, no flag: HELO alone, as before", testsupport::SmtpTls::Offer, false, "0", false,
     "HELO MAIL RCPT DATA QUIT"},
};

class TlsSends : public MailerPeerTest, public ::testing::WithParamInterface<TlsCase> {};

void PrintTo(const TlsCase& c, std::ostream* os) {
    *os << c.name;
}

TEST_P(TlsSends, TheMailArrivesWhole) {
    const TlsCase& c = GetParam();
    PeersOptions options{.smtp = true, .smtpTls = c.mode};
    if (c.withUser) {
        options.smtpAuth = {{"owner", "Tls-Secret-9"}};
        options.smtpAuthRequired = true;
    }
    Peers peers(options);
    TrustFile trust(peers.smtpCertFile());
    EmailAccount a = account(peers);
    a.smtpSsl = c.ssl;
    if (c.withUser) {
        a.smtpAccount = "owner";
        a.smtpPassword = "Tls-Secret-9";
    }
    AlertMailer m(a);
    m.recipients(1)->add("sender@example.test", MessageRecord("uid-1"));
    compose(m);
    // Larger than a TLS record many times over, with lines that begin with dots.
    std::string body = "MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n";
    for (int i = 0; i < 1500; ++i)
        body += (i % 7 == 0 ? "." : "") + std::string("line ") + std::to_string(i) +
                std::string(60, 'x') + "\r\n";
    m.setBody(toCi(body));
    ASSERT_EQ(m.sendQueuedMail(peers.smtpPort(), false, 1), 1) << m.smtpStatus();
    auto received = peers.smtpReceived();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].tls, c.tls);
    EXPECT_EQ(received[0].data, "Subject: Mailvane Alert\r\nX-Veltrane-MailvaneRFA:uid-1\r\n"
                                "From: owner@example.test\r\nTo: sender@example.test\r\n" +
                                    body);
    EXPECT_EQ(smtpVerbs(peers), c.verbs);
    std::string all = logs();
    EXPECT_EQ(all.find("Tls-Secret-9"), std::string::npos);
    EXPECT_EQ(all.find(base64Encode("Tls-Secret-9")), std::string::npos);
    EXPECT_EQ(all.find(base64Encode("owner")), std::string::npos);
    EXPECT_EQ(all.find("is encrypted (TLSv1.") != std::string::npos, c.tls);
}

INSTANTIATE_TEST_SUITE_P(Table, TlsSends, ::testing::ValuesIn(kTlsSends),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

struct TlsFailure {
    const char* name;
    testsupport::SmtpTls mode;
    std::string names;     // the certificate's names; "" the default
    std::string refusal;   // "" none
    const char* ssl;       // the account's SMTP SSL flag
    const char* trustFile; // "cert": the server's certificate; "" none; else that path
    const char* status;
    const char* verbs;
};

const TlsFailure kTlsFailures[] = {
    {"certificate of no trusted issuer", testsupport::SmtpTls::Offer, "", "", "0", "",
     "SMTP status: TLS with the SMTP server failed: the server's certificate is not "
     "accepted: self-signed certificate",
     "EHLO STARTTLS"},
    {"certificate for another name", testsupport::SmtpTls::Offer, "DNS:mail.elsewhere.test", "",
     "1", "cert",
     "SMTP status: TLS with the SMTP server failed: the server's certificate is not "
     "accepted: IP address mismatch",
     "EHLO STARTTLS"},
    {"trust file that cannot be read", testsupport::SmtpTls::Offer, "", "", "0",
     "/nonexistent/ruv-trust.pem",
     "SMTP status: TLS with the SMTP server failed: the trust file named by RUV_TLS_CAFILE "
     "cannot be read",
     "EHLO STARTTLS"},
    {"required, not offered", testsupport::SmtpTls::Off, "", "", "1", "cert",
     "SMTP status: The SMTP server does not offer STARTTLS, which the account requires", "EHLO"},
    {"offered, then refused", testsupport::SmtpTls::Offer, "", "STARTTLS:454", "0", "cert",
     "SMTP status: STARTTLS refused - host reply 454", "EHLO STARTTLS"},
};

class TlsFailures : public MailerPeerTest, public ::testing::WithParamInterface<TlsFailure> {};

void PrintTo(const TlsFailure& c, std::ostream* os) {
    *os << c.name;
}

// Nothing after the failure: no credentials, no mail, one connection.
TEST_P(TlsFailures, NothingGoesInTheClear) {
    const TlsFailure& c = GetParam();
    PeersOptions options{.smtp = true,
                         .smtpAuth = {{"owner", "Tls-Secret-9"}},
                         .smtpTls = c.mode,
                         .smtpTlsNames = c.names};
    if (!c.refusal.empty())
        options.smtpRefusals = {c.refusal};
    Peers peers(options);
    std::optional<TrustFile> trust;
    if (std::string(c.trustFile) == "cert")
        trust.emplace(peers.smtpCertFile());
    else if (*c.trustFile)
        trust.emplace(c.trustFile);
    else
        ::unsetenv(engine::kTlsTrustFileVariable);
    EmailAccount a = account(peers);
    a.smtpSsl = c.ssl;
    a.smtpAccount = "owner";
    a.smtpPassword = "Tls-Secret-9";
    AlertMailer m(a);
    queueMany(m, 1, 3);
    compose(m);
    EXPECT_EQ(m.sendQueuedMail(peers.smtpPort(), true, 1), 0);
    EXPECT_EQ(m.smtpStatusCode(), engine::kSmtpErrTransport);
    EXPECT_EQ(m.smtpStatus(), c.status);
    EXPECT_EQ(smtpVerbs(peers), c.verbs);
    EXPECT_TRUE(peers.smtpReceived().empty());
    for (auto& [addr, rec] : *m.recipients(1))
        EXPECT_EQ(rec.Resend(), 0) << view(addr);
    auto ev = eventLines();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_NE(ev[0].find("Combined RECIPIENTs: Detail:"), std::string::npos);
    EXPECT_TRUE(ui->messageBoxes().empty());
    std::string all = logs();
    EXPECT_EQ(all.find(base64Encode("Tls-Secret-9")), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, TlsFailures, ::testing::ValuesIn(kTlsFailures),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

} // namespace
