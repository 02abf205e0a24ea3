// The SMTP watch: recipients of mail sent from an account's own address become approved
// addresses where the server accepted them and the message; the system's own mail teaches
// nothing; the server gets every byte as sent.
#include "engine/session/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/files.h"
#include "ruvadb/ruvadb.h"
#include "session_support.h"
#include "support/tempenv.h"

using namespace ruvutils;
using namespace ruvadb;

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

    // One step of a conversation: what the mail program sends, or what the server answers.
    struct Step {
        bool client;
        std::string bytes;
    };
    static Step C(std::string bytes) { return {true, std::move(bytes)}; }
    static Step S(std::string bytes) { return {false, std::move(bytes)}; }

    // Plays a conversation through the watch, after the server's greeting; every byte the
    // mail program sent must reach the server as it was.
    void converse(const std::vector<Step>& steps) {
        Driver d(engine::kSessionSmtp, sessiontest::loopback(25));
        std::string sent;
        d.server("220 ready\r\n");
        for (const Step& step : steps) {
            if (step.client) {
                EXPECT_EQ(d.send(step.bytes), 0);
                sent += step.bytes;
            } else {
                d.server(step.bytes);
            }
        }
        EXPECT_EQ(d.toServer, sent);
    }

    std::vector<std::string> approvedSorted(const std::string& accountName) {
        std::vector<std::string> got = approved(accountName);
        std::sort(got.begin(), got.end());
        return got;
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

// --- What the server took -------------------------------------------------------------

struct ReplyCase {
    const char* name;
    std::vector<std::string> client; // sends and receives alternate: client, server, ...
    std::vector<std::string> approved;
};

TEST_F(SmtpWatchTest, OnlyRecipientsAndMessagesTheServerAcceptedAreLearnt) {
    const std::string mail = "MAIL FROM:<alice@example.test>\r\n";
    const std::string bob = "MAIL FROM:<bob@example.test>\r\n";
    const std::string rcptA = "RCPT TO:<a@example.org>\r\n";
    const std::string rcptB = "RCPT TO:<b@example.org>\r\n";
    const std::string rcptC = "RCPT TO:<c@example.org>\r\n";
    const std::string data = "DATA\r\n";
    const std::string ok = "250 2.1.5 ok\r\n";
    const std::string go = "354 go ahead\r\n";
    const std::string queued = "250 2.0.0 queued\r\n";
    const std::string refused = "550 5.1.1 no such user\r\n";
    const std::string body = "Subject: hello\r\n\r\nbody\r\n";
    const std::string end = body + ".\r\n";
    const std::vector<ReplyCase> cases = {
        {"one command a send, one recipient refused",
         {mail, ok, rcptA, ok, rcptB, refused, rcptC, "251 2.1.5 will forward\r\n", data, go, end,
          queued},
         {"a@example.org", "c@example.org"}},
        {"every recipient refused", {mail, ok, rcptA, refused, rcptB, "450 busy\r\n"}, {}},
        {"pipelined, the replies in one receive",
         {mail + rcptA + rcptB + rcptC + data, ok + ok + refused + ok + go, end, queued},
         {"a@example.org", "c@example.org"}},
        {"pipelined, the replies split anywhere",
         {mail + rcptA + rcptB + data, "250 ok\r\n25", "", "0-one\r\n250 two\r\n5", "",
          "52 5.2.2 full\r\n354 go\r\n", end, queued},
         {"a@example.org"}},
        {"pipelined over several sends",
         {mail + rcptA, "", rcptB + data, ok + refused + ok + go, end, queued},
         {"b@example.org"}},
        {"too many recipients (452)",
         {mail + rcptA + rcptB + data, ok + ok + "452 4.5.3 too many\r\n" + go, end, queued},
         {"a@example.org"}},
        {"DATA refused", {mail + rcptA + data, ok + ok + "554 5.5.1 no valid\r\n"}, {}},
        {"the message refused at its end",
         {mail + rcptA + data, ok + ok + go, end, "552 5.3.4 too big\r\n"},
         {}},
        {"the message refused at its end in a multi-line reply",
         {mail + rcptA + data, ok + ok + go, end, "550-5.7.1 rejected\r\n550 5.7.1 spam\r\n"},
         {}},
        {"the message put off at its end (451)",
         {mail + rcptA + data, ok + ok + go, end, "451 4.3.0 try later\r\n"},
         {}},
        {"a reply before the message ended",
         {mail + rcptA + data, ok + ok + go, body, "421 4.4.2 timeout\r\n", ".\r\n", ""},
         {}},
        {"MAIL refused (a server that takes RCPT all the same)",
         {mail + rcptA + data, "550 5.7.1 not you\r\n" + ok + go, end, queued},
         {}},
        {"RSET between two transactions",
         {mail + rcptA, ok + ok, "RSET\r\n", ok, mail + rcptB + data, ok + ok + go, end, queued},
         {"b@example.org"}},
        {"EHLO resets the transaction",
         {mail + rcptA, ok + ok, "EHLO me\r\n", "250-me\r\n250 PIPELINING\r\n", data,
          "503 5.5.1 no recipients\r\n"},
         {}},
        {"the message's end split over sends",
         {mail + rcptA + data, ok + ok + go, body + "\r", "", "\n.", "", "\r\n", queued},
         {"a@example.org"}},
        {"a dot-stuffed line is no end",
         {mail + rcptA + data, ok + ok + go, "Subject: x\r\n\r\n..\r\n.x\r\n", "", "y\r\n.\r\n",
          queued},
         {"a@example.org"}},
        {"an empty message",
         {mail + rcptA + data, ok + ok + go, ".\r\n", queued},
         {"a@example.org"}},
        {"the next transaction pipelined after the message's end",
         {mail + rcptA + data, ok + ok + go, end + bob + rcptB + data, queued + ok + ok + go, end,
          queued},
         {"a@example.org"}},
        {"own sender after another's message",
         {bob + rcptB + data, ok + ok + go, end + mail + rcptA + rcptC + data,
          queued + ok + refused + ok + go, end, queued},
         {"c@example.org"}},
        {"longer words are no commands",
         {"MAILX FROM:<alice@example.test>\r\n" + rcptA + data,
          "500 5.5.2 unknown\r\n503 5.5.1 MAIL first\r\n503 5.5.1 RCPT first\r\n"},
         {}},
        {"longer words among commands",
         {mail + "RCPTX TO:<b@example.org>\r\n" + rcptA + "DATAX\r\n" + data,
          ok + "500 5.5.2 unknown\r\n" + ok + "500 5.5.2 unknown\r\n" + go, end, queued},
         {"a@example.org"}},
        {"STARTTLS accepted: nothing after it is read",
         {"EHLO me\r\n", "250-me\r\n250 STARTTLS\r\n", "STARTTLS\r\n", "220 go\r\n",
          mail + rcptA + data, ok + ok + go, end, queued},
         {}},
        {"STARTTLS refused: the watch goes on",
         {"STARTTLS\r\n", "454 4.7.0 not now\r\n", mail + rcptA + data, ok + ok + go, end, queued},
         {"a@example.org"}},
        {"BDAT: nothing after it is read",
         {mail + rcptA, ok + ok, "BDAT 6 LAST\r\nx\r\n.\r\n", queued, mail + rcptB + data,
          ok + ok + go, end, queued},
         {}},
        {"a line from the server that is no reply",
         {mail + rcptA, ok + "hello there\r\n", data, go, end, queued},
         {}},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(platform::removeFile(adbPathFor("sender")));
        ASSERT_TRUE(platform::removeFile(adbPathFor("other")));
        std::vector<Step> steps;
        for (size_t i = 0; i < c.client.size(); ++i)
            steps.push_back(i % 2 == 0 ? C(c.client[i]) : S(c.client[i]));
        converse(steps);
        EXPECT_EQ(approvedSorted("sender"), c.approved);
    }
}

// What the watch keeps is bounded: the hundred recipients every server must take (RFC 5321,
// 4.5.3.1.8) are learnt; a flood of command lines the server has not answered makes it
// stop following the connection, and nothing more is learnt on it.
TEST_F(SmtpWatchTest, WhatTheWatchKeepsIsBounded) {
    std::string rcpts, oks;
    for (int i = 0; i < 100; ++i) {
        rcpts += "RCPT TO:<r" + std::to_string(i) + "@example.org>\r\n";
        oks += "250 ok\r\n";
    }
    converse({C("MAIL FROM:<alice@example.test>\r\n" + rcpts + "DATA\r\n"),
              S("250 ok\r\n" + oks + "354 go\r\n"), C(kMail), S("250 queued\r\n")});
    EXPECT_EQ(approved("sender").size(), 100u);

    ASSERT_TRUE(platform::removeFile(adbPathFor("sender")));
    std::string flood, noops;
    for (int i = 0; i < 5000; ++i) {
        flood += "NOOP\r\n";
        noops += "250 ok\r\n";
    }
    converse({C(flood), C("MAIL FROM:<alice@example.test>\r\nRCPT TO:<z@example.org>\r\n"),
              C("DATA\r\n"), S(noops + "250 ok\r\n250 ok\r\n354 go\r\n"), C(kMail),
              S("250 queued\r\n")});
    EXPECT_TRUE(approved("sender").empty());
}

} // namespace
