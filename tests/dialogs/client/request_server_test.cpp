// Tests of the tray program's request server: what a hostile or broken peer gets (refused,
// dropped and logged, answered Cancel; never a password in the log), the progress
// indicator's sequence in both forms, and the status window's lines.
#include "dialogs/client/request_server.h"
#include "dialogs/client/sentrel_progress.h"
#include "dialogs/client/wire.h"

#include "dialogs/client/fake_handler.h"
#include "platform/log.h"
#include "platform/request_socket.h"
#include "ruvutils/log.h"
#include "support/syslog_capture.h"
#include "support/tempenv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using platform::RequestConnection;
using ruvgui::client::RequestKind;
using testsupport::FakeHandler;

using namespace ruvutils;

namespace {

const char* const kPassword = "Hunter2-Pop-Password";
const char* const kSmtpPassword = "Hunter3-Smtp-Password";

EmailAccount sampleAccount() {
    EmailAccount a;
    a.pop3Server = "pop.example.org";
    a.pop3Account = "alice";
    a.pop3Password = kPassword;
    a.smtpPassword = kSmtpPassword;
    a.emailAddress = "alice@example.org";
    return a;
}

std::string accountBytes() {
    std::string out;
    EXPECT_TRUE(ruvgui::client::encodeAccount(sampleAccount(), out));
    return out;
}

class RequestServerTest : public ::testing::Test {
protected:
    bool logged(const std::string& text) const { return syslog.said(text); }

    testsupport::SyslogCapture syslog;

    RequestConnection connect() {
        auto c = RequestConnection::connect(ruvgui::client::kDialogHostName);
        EXPECT_TRUE(c);
        return c ? std::move(*c) : RequestConnection(platform::UniqueFd());
    }
    static void send(const RequestConnection& c, RequestKind kind, const std::string& payload) {
        ASSERT_EQ(c.send(static_cast<uint32_t>(kind), payload),
                  RequestConnection::SendResult::Sent);
    }
    // The answer's code, or -1 when none came.
    static int answerCode(const RequestConnection& c) {
        platform::RequestMessage m;
        if (c.receive(m, 5000) != RequestConnection::ReceiveStatus::Message ||
            m.kind != static_cast<uint32_t>(RequestKind::Answer))
            return -1;
        ruvgui::client::WireReader r(m.payload);
        const int code = r.i32();
        return r.ok() ? code : -1;
    }

    testsupport::TempEnv env;
};

std::string text(std::string_view t) {
    ruvgui::client::WireWriter w;
    w.text(t);
    return w.bytes();
}

} // namespace

TEST_F(RequestServerTest, AnotherUserIsRefused) {
    FakeHandler handler;
    ruvgui::client::RequestServer::Options options;
    options.expectedUid = ::geteuid() + 1; // our own connections stand for a foreign user's
    auto server = ruvgui::client::RequestServer::start(handler, nullptr, options);
    ASSERT_TRUE(server);
    RequestConnection c = connect();
    // The server may have closed the connection before the line is sent.
    const RequestConnection::SendResult sent =
        c.send(static_cast<uint32_t>(RequestKind::StatusLine), text("from elsewhere"));
    EXPECT_TRUE(sent == RequestConnection::SendResult::Sent ||
                sent == RequestConnection::SendResult::Closed);
    EXPECT_EQ(answerCode(c), -1); // closed without a word
    EXPECT_TRUE(logged("Request connection from user " + std::to_string(::geteuid())));
    EXPECT_TRUE(handler.calls().empty());
}

// Each bad request is dropped (or answered Cancel where an answer is awaited) with a line in
// the log; the handler never sees it; a good line after it on the same connection arrives.
TEST_F(RequestServerTest, HostilePeerTable) {
    FakeHandler handler;
    auto server = ruvgui::client::RequestServer::start(handler, nullptr);
    ASSERT_TRUE(server);

    const std::string account = accountBytes();
    ruvgui::client::WireWriter badBox;
    badBox.text("text");
    badBox.text("caption");
    badBox.u8(9); // no such buttons
    badBox.u8(0);
    badBox.u8(0);
    struct Case {
        const char* what;
        RequestKind kind;
        std::string payload;
        int answer; // the code answered, or -1 for none
        const char* logLine;
    };
    const std::vector<Case> cases = {
        {"unknown kind", static_cast<RequestKind>(999), "abc", -1,
         "request of kind 999 (3 bytes) dropped: unknown kind"},
        {"account cut short", RequestKind::EmailConfig, account.substr(0, account.size() / 2), 0,
         "the account of a request does not decode"},
        {"account with bytes after it", RequestKind::SmtpConfig, account + "xyz", 0,
         "the account of a request does not decode"},
        {"not an account", RequestKind::SmtpConfig, "garbage", 0,
         "the account of a request does not decode"},
        {"message box with unknown buttons", RequestKind::MessageBox, badBox.bytes(),
         static_cast<int>(platform::Answer::Cancel), "request of kind 4 (22 bytes) dropped"},
        {"error detail cut short", RequestKind::SmtpError, std::string("\x10\0\0\0abc", 7), 2,
         "request of kind 3 (7 bytes) dropped"},
        {"progress step without a begin", RequestKind::ProgressStep, "", -1,
         "no indicator was begun on the connection"},
        {"progress begin with odd flags", RequestKind::ProgressBegin, std::string("\x05\x00", 2),
         -1, "request of kind 10 (2 bytes) dropped: its fields do not decode"},
        {"status line with bytes after it", RequestKind::StatusLine, text("x") + "!", -1,
         "request of kind 21 (6 bytes) dropped"},
        {"status tab without its index", RequestKind::StatusTab, "", -1,
         "request of kind 22 (0 bytes) dropped: its fields do not decode"},
        {"status tab that does not exist", RequestKind::StatusTab, "\x02", -1,
         "request of kind 22 (1 bytes) dropped: its fields do not decode"},
        {"status tab with bytes after it", RequestKind::StatusTab, std::string("\x01\x00", 2), -1,
         "request of kind 22 (2 bytes) dropped: its fields do not decode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = handler.calls().size();
        RequestConnection link = connect();
        send(link, c.kind, c.payload);
        if (c.answer >= 0) {
            EXPECT_EQ(answerCode(link), c.answer);
        }
        send(link, RequestKind::StatusLine, text(std::string("after ") + c.what));
        const auto calls = handler.waitFor(before + 1);
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls[before], std::string("line after ") + c.what);
        EXPECT_TRUE(logged(c.logLine));
    }

    // Oversize and cut-short messages stop in the socket layer, logged there.
    RequestConnection link = connect();
    const std::string oversize(platform::kMaxRequestPayload, 'o');
    EXPECT_EQ(link.send(static_cast<uint32_t>(RequestKind::StatusLine), oversize + "x"),
              RequestConnection::SendResult::TooLarge);

    // A second request on a connection whose dialog is open is dropped.
    handler.onAccount = [](EmailAccount&, const ruvgui::client::RequestContext&) { return 0; };
    RequestConnection asking = connect();
    send(asking, RequestKind::SmtpError, text("first"));
    EXPECT_EQ(answerCode(asking), 2);
    send(asking, RequestKind::SmtpError, text("second"));
    send(asking, RequestKind::StatusLine, text("done"));
    const size_t before = cases.size();
    const auto calls = handler.waitFor(before + 2);
    ASSERT_EQ(calls.size(), before + 2);
    EXPECT_EQ(calls[before], "error first");
    EXPECT_EQ(calls[before + 1], "line done");
    EXPECT_TRUE(logged("a request is open on the connection already"));

    // No password reached a log line, here or in the diagnostic log.
    for (const std::string& line : syslog.lines()) {
        EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
        EXPECT_EQ(line.find(kSmtpPassword), std::string::npos) << line;
    }
    const std::string diagnostic = testsupport::slurp(diagnosticLogPath());
    EXPECT_EQ(diagnostic.find(kPassword), std::string::npos);
    EXPECT_EQ(diagnostic.find(kSmtpPassword), std::string::npos);
}

// Texts longer than their bounds reach the handler cut, never in the middle of a character.
TEST_F(RequestServerTest, TextsAreCutAtCharacterBoundaries) {
    FakeHandler handler;
    auto server = ruvgui::client::RequestServer::start(handler, nullptr);
    ASSERT_TRUE(server);
    RequestConnection link = connect();
    // 127 bytes and a two-byte character: the character would end past 128.
    send(link, RequestKind::StatusLine, text(std::string(127, 'a') + "\xC3\xA9" + "tail"));
    send(link, RequestKind::ProgressBegin, std::string("\x00\x00", 2));
    send(link, RequestKind::ProgressStatus, text(std::string(258, 's') + "\xE2\x82\xAC"));
    const auto calls = handler.waitFor(3);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "line " + std::string(127, 'a'));
    EXPECT_EQ(calls[2], "1 status " + std::string(258, 's'));
}

TEST_F(RequestServerTest, TrayProgressSequence) {
    FakeHandler handler;
    auto server = ruvgui::client::RequestServer::start(handler, nullptr);
    ASSERT_TRUE(server);
    {
        ruvgui::client::SentrelProgress p(false);
        EXPECT_TRUE(p.connected());
        EXPECT_FALSE(p.dialogMode());
        p.setTitle("Mailvane Progress for alice@example.org");
        p.setMax(40); // the tray form has no bar
        p.statusMessage("Loading Quarantine Database");
        p.statusMessage("Downloading message %d of %d", 1, 2);
        p.increment();
        p.increment();
        p.approved(5);
    }
    const auto calls = handler.waitFor(7);
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "1 begin tray", "1 title Mailvane Progress for alice@example.org",
                         "1 status Loading Quarantine Database",
                         "1 status Downloading message 1 of 2", "1 step", "1 step", "1 end"}));
}

TEST_F(RequestServerTest, DialogProgressSequenceAndCuts) {
    FakeHandler handler;
    auto server = ruvgui::client::RequestServer::start(handler, nullptr);
    ASSERT_TRUE(server);
    {
        ruvgui::client::SentrelProgress p(true);
        p.setTitle("ignored by the dialog form");
        p.setMax(3);
        p.statusMessage("%s", std::string(300, 'x').c_str());
        EXPECT_EQ(std::string(p.message()), std::string(259, 'x'));
        EXPECT_EQ(std::string(p.title()), "");
        p.increment();
    }
    const auto calls = handler.waitFor(5);
    EXPECT_EQ(calls,
              (std::vector<std::string>{"1 begin dialog", "1 max 3",
                                        "1 status " + std::string(259, 'x'), "1 step", "1 end"}));
}

// An indicator whose run goes away without its end is removed all the same; each run has
// its own indicator.
TEST_F(RequestServerTest, IndicatorEndsWithItsConnection) {
    FakeHandler handler;
    auto server = ruvgui::client::RequestServer::start(handler, nullptr);
    ASSERT_TRUE(server);
    {
        RequestConnection first = connect();
        RequestConnection second = connect();
        send(first, RequestKind::ProgressBegin, std::string("\x00\x01", 2));
        handler.waitFor(1);
        send(second, RequestKind::ProgressBegin, std::string("\x00\x00", 2));
        handler.waitFor(2);
        send(second, RequestKind::ProgressStep, "");
        handler.waitFor(3);
    }
    const auto calls = handler.waitFor(5);
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0], "1 begin tray balloons");
    EXPECT_EQ(calls[1], "2 begin tray");
    EXPECT_EQ(calls[2], "2 step");
    EXPECT_TRUE((calls[3] == "1 end" && calls[4] == "2 end") ||
                (calls[3] == "2 end" && calls[4] == "1 end"));
}

TEST_F(RequestServerTest, ProgressWithoutAHostDoesNothing) {
    ruvgui::client::SentrelProgress p(false);
    EXPECT_FALSE(p.connected());
    p.setTitle("Mailvane Progress for alice@example.org");
    p.statusMessage("Loading Quarantine Database");
    p.increment();
    EXPECT_EQ(std::string(p.message()), "Loading Quarantine Database");
}

// A window thread that lags loses notices, not memory: the queue of notices waiting for it
// is bounded, and the indicator still begins and ends.
TEST_F(RequestServerTest, NoticesForALaggingWindowThreadAreBounded) {
    struct SlowHandler : FakeHandler {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        void progressBegin(uint64_t id, const ruvgui::client::ProgressStart& s) override {
            released.wait();
            FakeHandler::progressBegin(id, s);
        }
    } handler;
    testsupport::TaskThread gui;
    auto server = ruvgui::client::RequestServer::start(handler, gui.dispatch());
    ASSERT_TRUE(server);
    {
        RequestConnection link = connect();
        send(link, RequestKind::ProgressBegin, std::string("\x00\x00", 2));
        // A peer that insists: every step sent, waiting whenever the socket is full.
        for (int sent = 0; sent < 2000;) {
            const auto r = link.send(static_cast<uint32_t>(RequestKind::ProgressStep), "");
            ASSERT_NE(r, RequestConnection::SendResult::Closed);
            if (r == RequestConnection::SendResult::Sent)
                ++sent;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The last line waits for room like the steps did: the socket may still be full.
        for (;;) {
            const auto r = link.send(static_cast<uint32_t>(RequestKind::StatusLine), text("last"));
            ASSERT_NE(r, RequestConnection::SendResult::Closed);
            if (r == RequestConnection::SendResult::Sent)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the server reads the rest
    handler.release.set_value();
    std::vector<std::string> all;
    for (int i = 0; i < 100; ++i) {
        all = handler.calls();
        if (!all.empty() && all.back() == "1 end")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), "1 begin tray");
    EXPECT_EQ(all.back(), "1 end");
    const auto steps = std::count(all.begin(), all.end(), "1 step");
    // At most the queue's bound, and what the socket still held when the peer stopped (the
    // peer could send only as fast as the server read).
    EXPECT_GE(steps, 1);
    EXPECT_LT(steps, 1000);
    EXPECT_NE(testsupport::slurp(diagnosticLogPath()).find("notices are dropped"),
              std::string::npos);
}
