// The SMTP watch: recipients of mail sent from an account's own address become approved
// addresses; the system's own mail teaches nothing; the server gets every byte as sent.
#include "engine/session/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ruvadb/ruvadb.h"
#include "session_support.h"
#include "support/tempenv.h"

namespace {

using sessiontest::Driver;

class SmtpWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        account = sessiontest::makeAccount("sender", "alice");
        EmailAccount other = sessiontest::makeAccount("other", "bob");
        sessiontest::saveAccounts({account, other});
    }

    // One SMTP transaction through the watch; what reached the server is checked whole.
    void transaction(const std::vector<std::string>& commands, const std::vector<std::string>& data,
                     bool dataAccepted = true) {
        Driver d(engine::kSessionSmtp, sessiontest::loopback(25));
        std::string sent;
        d.server("220 ready\r\n");
        for (const std::string& c : commands) {
            EXPECT_EQ(d.send(c), 0);
            sent += c;
            // One reply for each line of the send, in order.
            for (size_t pos = c.find('\n'); pos != std::string::npos; pos = c.find('\n', pos + 1)) {
                const bool isData = c.compare(c.rfind('\n', pos - 1) == std::string::npos
                                                  ? 0
                                                  : c.rfind('\n', pos - 1) + 1,
                                              4, "DATA") == 0;
                d.server(isData ? (dataAccepted ? "354 go ahead\r\n" : "503 no\r\n")
                                : "250-first\r\n250 ok\r\n");
            }
        }
        for (const std::string& chunk : data) {
            EXPECT_EQ(d.send(chunk), 0);
            sent += chunk;
        }
        d.server("250 queued\r\n");
        EXPECT_EQ(d.session->smtpDataMode, 0);
        EXPECT_EQ(d.toServer, sent);
    }

    std::vector<std::string> approved(const std::string& accountName) {
        CSentrelAdb db;
        std::vector<std::string> out;
        if (!loadAddressBook(db, accountName))
            return out;
        char buf[300];
        for (;;) {
            size_t len = sizeof buf;
            ADB_AUTHORIZATION_CLASS cls;
            if (db.GetNextAddress(buf, len, cls, nullptr, nullptr) != ADB_SUCCESS)
                break;
            EXPECT_EQ(cls, ADB_APPROVED_ADDRESS);
            out.emplace_back(buf, len);
        }
        CloseAdb(db);
        return out;
    }

    testsupport::TempEnv env;
    EmailAccount account;
};

const std::string kMail = "From: alice@example.test\r\nTo: x@example.org\r\nSubject: hello\r\n"
                          "\r\nbody\r\n.\r\n";

TEST_F(SmtpWatchTest, OwnSenderApprovesEveryRecipient) {
    transaction({"EHLO me\r\n", "MAIL FROM:<alice@example.test> SIZE=100\r\n",
                 "RCPT TO:<carol@example.org>\r\n",
                 "RCPT TO:<dave@example.net> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;eve@evil.test\r\n",
                 "rcpt to: <Frank.Jones+tag@Example.COM>\r\n", "DATA\r\n"},
                {kMail});
    std::vector<std::string> got = approved("sender");
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = {"carol@example.org", "dave@example.net",
                                     "Frank.Jones+tag@Example.COM"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(approved("other").empty());
}

TEST_F(SmtpWatchTest, PipelinedCommandsAndSplitLines) {
    transaction({"MAIL FROM:<alice@example.test>\r\nRCPT TO:<carol@example.org>\r\nDATA\r\n"},
                {kMail.substr(0, 10), kMail.substr(10)});
    EXPECT_EQ(approved("sender"), std::vector<std::string>{"carol@example.org"});
    transaction(
        {"MAIL FROM:<alice@exa", "mple.test>\r\nRC", "PT TO:<g@example.org>\r\n", "DATA\r\n"},
        {kMail});
    EXPECT_EQ(approved("sender").size(), 2u);
}

TEST_F(SmtpWatchTest, OtherSendersApproveNobody) {
    for (const char* from :
         {"ALICE@example.test", "mallory@example.test", "", "alice@example.test.evil"}) {
        SCOPED_TRACE(from);
        transaction({std::string("MAIL FROM:<") + from + ">\r\n", "RCPT TO:<carol@example.org>\r\n",
                     "DATA\r\n"},
                    {kMail});
    }
    EXPECT_TRUE(approved("sender").empty());
}

TEST_F(SmtpWatchTest, TheSystemsOwnMailApprovesNobody) {
    for (const char* subject : {"Mailvane Synchronization - acct", "Mailvane Alert from Alice",
                                "Mailvane Alert DSN Reply"}) {
        SCOPED_TRACE(subject);
        transaction(
            {"MAIL FROM:<alice@example.test>\r\n", "RCPT TO:<carol@example.org>\r\n", "DATA\r\n"},
            {std::string("From: alice@example.test\r\nSubject: ") + subject +
             "\r\n\r\nx\r\n.\r\n"});
    }
    EXPECT_TRUE(approved("sender").empty());
    // Only the first data buffer counts: the learning happened before this subject line.
    transaction(
        {"MAIL FROM:<alice@example.test>\r\n", "RCPT TO:<carol@example.org>\r\n", "DATA\r\n"},
        {"From: alice@example.test\r\n", "Subject: Mailvane Alert\r\n\r\nx\r\n.\r\n"});
    EXPECT_EQ(approved("sender"), std::vector<std::string>{"carol@example.org"});
}

TEST_F(SmtpWatchTest, RefusedDataLearnsNothingAndCommandLinesInTheBodyAreNotCommands) {
    transaction(
        {"MAIL FROM:<alice@example.test>\r\n", "RCPT TO:<carol@example.org>\r\n", "DATA\r\n"}, {},
        false);
    EXPECT_TRUE(approved("sender").empty());
    transaction({"MAIL FROM:<bob@example.test>\r\n", "RCPT TO:<carol@example.org>\r\n", "DATA\r\n"},
                {"Subject: x\r\n\r\n",
                 "MAIL FROM:<alice@example.test>\r\nRCPT TO:<z@example.org>\r\n"
                 ".\r\n"});
    EXPECT_TRUE(approved("sender").empty());
}

TEST_F(SmtpWatchTest, IncompleteAccountStopsTheWalk) {
    EmailAccount incomplete = sessiontest::makeAccount("first", "alice");
    incomplete.smtpServer.clear();
    EmailAccount second = sessiontest::makeAccount("second", "alice");
    sessiontest::saveAccounts({incomplete, second});
    transaction(
        {"MAIL FROM:<alice@example.test>\r\n", "RCPT TO:<carol@example.org>\r\n", "DATA\r\n"},
        {kMail});
    EXPECT_TRUE(approved("second").empty());
}

TEST_F(SmtpWatchTest, EveryAccountOfTheSenderLearns) {
    EmailAccount twin = sessiontest::makeAccount("twin", "alice");
    sessiontest::saveAccounts({account, twin});
    transaction(
        {"MAIL FROM:<alice@example.test>\r\n", "RCPT TO:<carol@example.org>\r\n", "DATA\r\n"},
        {kMail});
    EXPECT_EQ(approved("sender"), std::vector<std::string>{"carol@example.org"});
    EXPECT_EQ(approved("twin"), std::vector<std::string>{"carol@example.org"});
}

} // namespace
