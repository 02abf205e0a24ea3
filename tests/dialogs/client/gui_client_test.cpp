// Tests of what the engine's processes ask of the tray program: the refresh notices as the
// main window receives them, the dialog openers' end codes, and Cancel when nobody answers
// (no tray program, a silent one, one that goes away, one whose answer does not parse).
#include "dialogs/client/gui_client.h"
#include "dialogs/client/request_server.h"
#include "dialogs/client/wire.h"

#include "dialogs/client/fake_handler.h"
#include "platform/endpoint.h"
#include "platform/request_socket.h"
#include "support/tempenv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using testsupport::FakeHandler;

using namespace ruvutils;

namespace {

using Clock = std::chrono::steady_clock;

EmailAccount sampleAccount() {
    EmailAccount a;
    a.pop3Server = "pop.example.org";
    a.pop3Account = "alice";
    a.pop3Password = "pop-Secret-1";
    a.smtpServer = "smtp.example.org";
    a.emailAddress = "alice@example.org";
    a.accountName = "pop.example.org[alice]";
    return a;
}

// The answer wait for one test.
class AnswerWait {
public:
    explicit AnswerWait(std::chrono::milliseconds wait)
        : before_(ruvgui::client::setAnswerWait(wait)) {}
    ~AnswerWait() { ruvgui::client::setAnswerWait(before_); }

private:
    std::chrono::milliseconds before_;
};

class GuiClient : public ::testing::Test {
protected:
    testsupport::TempEnv env;
};

} // namespace

TEST_F(GuiClient, RefreshNoticesReachTheMainWindow) {
    // Nobody listening: nothing happens, at once.
    auto start = Clock::now();
    ruvgui::client::refreshADB();
    ruvgui::client::refreshQDB(true);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));

    auto window = platform::EndpointReceiver::bind(ruvgui::client::kMainWindowClass,
                                                   ruvgui::client::kMainWindowTitle);
    ASSERT_TRUE(window);
    struct Case {
        std::function<void()> call;
        uint32_t message;
        uint64_t wParam;
    };
    const Case cases[] = {
        {[] { ruvgui::client::refreshADB(); }, 0x4C8, 0},
        {[] { ruvgui::client::refreshQDB(true); }, 0x52C, 1},
        {[] { ruvgui::client::refreshQDB(false); }, 0x52C, 0},
    };
    for (const Case& c : cases) {
        c.call();
        auto m = window->receive(2000);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->message, c.message);
        EXPECT_EQ(m->wParam, c.wParam);
        EXPECT_EQ(m->lParam, 0);
    }
    EXPECT_FALSE(window->receive(0));
}

TEST_F(GuiClient, NoHostAnswersCancelAtOnce) {
    AnswerWait wait(std::chrono::minutes(5));
    auto start = Clock::now();
    EmailAccount a = sampleAccount();
    EXPECT_EQ(ruvgui::client::showEmailConfigDialog(a), 0);
    EXPECT_EQ(ruvgui::client::showSMTPConfigDialog(a), 0);
    EXPECT_EQ(a, sampleAccount());
    EXPECT_EQ(ruvgui::client::showSMTPErrorDialog("535 refused"), 2);
    EXPECT_EQ(
        ruvgui::client::messageBox({"Go on?", "Veltrane Mailvane 2005", platform::Buttons::YesNo,
                                    platform::Icon::Question, false}),
        platform::Answer::No);
    EXPECT_EQ(
        ruvgui::client::messageBox({"Retry?", "Veltrane Mailvane 2005", platform::Buttons::OkCancel,
                                    platform::Icon::None, false}),
        platform::Answer::Cancel);
    // Far below the answer wait (a sanitizer build on a busy machine is slow, not waiting).
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

TEST_F(GuiClient, OpenersReturnTheHostsEndCodes) {
    FakeHandler handler;
    auto server = ruvgui::client::RequestServer::start(handler, nullptr);
    ASSERT_TRUE(server);

    struct Case {
        const char* what;
        int handlerAnswer;
        bool smtp;
        int expected;
        bool changed;
    };
    const Case cases[] = {
        {"account OK", 1, false, 1, true},      {"account Cancel", 0, false, 0, false},
        {"SMTP OK", 1, true, 1, true},          {"SMTP Cancel", 0, true, 0, false},
        {"SMTP odd answer", 7, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        handler.onAccount = [&c](EmailAccount& a, const ruvgui::client::RequestContext&) {
            a.smtpAccount = "alice-smtp";
            a.smtpPassword = "new-Secret-2";
            a.smtpAuthMode = "3";
            return c.handlerAnswer;
        };
        EmailAccount a = sampleAccount();
        const int result = c.smtp ? ruvgui::client::showSMTPConfigDialog(a)
                                  : ruvgui::client::showEmailConfigDialog(a);
        EXPECT_EQ(result, c.expected);
        if (c.changed) {
            EXPECT_EQ(a.smtpAccount, "alice-smtp");
            EXPECT_EQ(std::string_view(a.smtpPassword), "new-Secret-2");
            EXPECT_EQ(std::string_view(a.pop3Password), "pop-Secret-1");
            EXPECT_EQ(a.smtpAuthMode, "3");
        } else {
            EXPECT_EQ(a, sampleAccount());
        }
    }

    handler.errorAnswer = 1;
    EXPECT_EQ(ruvgui::client::showSMTPErrorDialog("535 5.7.8 refused"), 1);
    handler.errorAnswer = 2;
    EXPECT_EQ(ruvgui::client::showSMTPErrorDialog("535 5.7.8 refused"), 2);
    handler.boxAnswer = platform::Answer::Yes;
    EXPECT_EQ(
        ruvgui::client::messageBox({"Use it?", "Veltrane Mailvane 2005", platform::Buttons::YesNo,
                                    platform::Icon::Question, false}),
        platform::Answer::Yes);

    const auto calls = handler.calls();
    ASSERT_GE(calls.size(), 8u);
    EXPECT_EQ(calls[0], "email alice");
    EXPECT_EQ(calls[2], "smtp alice");
    EXPECT_EQ(calls[5], "error 535 5.7.8 refused");
    EXPECT_EQ(calls.back(), "box Veltrane Mailvane 2005: Use it?");
}

// The host takes the request and says nothing: Cancel when the bound passes, and the
// host's dialog learns that its asker has gone.
TEST_F(GuiClient, SilentHostGivesCancelAtTheBound) {
    AnswerWait wait(std::chrono::milliseconds(300));
    testsupport::TaskThread gui;
    FakeHandler handler;
    std::promise<bool> closed;
    handler.onAccount = [&closed](EmailAccount&, const ruvgui::client::RequestContext& context) {
        // A dialog that stays open until its asker goes, then closes as the host would.
        std::promise<void> gone;
        context.onAbandoned([&gone] { gone.set_value(); });
        closed.set_value(gone.get_future().wait_for(std::chrono::seconds(10)) ==
                         std::future_status::ready);
        return 1;
    };
    auto server = ruvgui::client::RequestServer::start(handler, gui.dispatch());
    ASSERT_TRUE(server);

    EmailAccount a = sampleAccount();
    auto start = Clock::now();
    EXPECT_EQ(ruvgui::client::showSMTPConfigDialog(a), 0);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(a, sampleAccount());
    auto f = closed.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(f.get());
}

// A host that goes away mid-dialog: Cancel at once, not at the bound.
TEST_F(GuiClient, HostThatGoesAwayMeansCancel) {
    AnswerWait wait(std::chrono::minutes(5));
    auto listener = platform::RequestListener::listen(ruvgui::client::kDialogHostName);
    ASSERT_TRUE(listener);
    std::thread host([&] {
        for (int i = 0; i < 500; ++i) {
            if (auto c = listener->accept()) {
                platform::RequestMessage m;
                c->receive(m, 5000);
                return; // dies with the request open
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    EmailAccount a = sampleAccount();
    auto start = Clock::now();
    EXPECT_EQ(ruvgui::client::showEmailConfigDialog(a), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    host.join();
}

// Answers that do not parse count as Cancel, and the caller's account stays as it was.
TEST_F(GuiClient, AnswerThatDoesNotParseMeansCancel) {
    AnswerWait wait(std::chrono::seconds(10));
    auto listener = platform::RequestListener::listen(ruvgui::client::kDialogHostName);
    ASSERT_TRUE(listener);
    const std::vector<std::string> answers = {
        [] {
            ruvgui::client::WireWriter w;
            w.i32(1);
            w.raw("not an account");
            return w.bytes();
        }(),
        std::string("\x01", 1), // code cut short
    };
    std::thread host([&] {
        size_t served = 0;
        for (int i = 0; i < 1000 && served < answers.size(); ++i) {
            if (auto c = listener->accept()) {
                platform::RequestMessage m;
                if (c->receive(m, 5000) == platform::RequestConnection::ReceiveStatus::Message)
                    c->send(static_cast<uint32_t>(ruvgui::client::RequestKind::Answer),
                            answers[served]);
                ++served;
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    for (size_t i = 0; i < answers.size(); ++i) {
        EmailAccount a = sampleAccount();
        EXPECT_EQ(ruvgui::client::showEmailConfigDialog(a), 0) << i;
        EXPECT_EQ(a, sampleAccount()) << i;
    }
    host.join();
}

TEST(GuiClientWire, CutsKeepWholeCharacters) {
    struct Case {
        std::string text;
        size_t max;
        std::string expected;
    };
    const Case cases[] = {
        {"abc", 5, "abc"},
        {"abcdef", 3, "abc"},
        {"ab\xC3\xA9", 3, "ab"}, // é would be split
        {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
        {"a\xE2\x82\xAC", 3, "a"},      // € would be split after two of its bytes
        {"a\xF0\x9F\x98\x80z", 4, "a"}, // a four-byte character
        {"a\xF0\x9F\x98\x80z", 5, "a\xF0\x9F\x98\x80"},
        {"\xE9\xE9\xE9\xE9", 2, "\xE9\xE9"},       // Latin-1 text: cut at the bound
        {"a\x80\x80\x80\x80\x80", 3, "a\x80\x80"}, // no character start near: at the bound
    };
    for (const Case& c : cases)
        EXPECT_EQ(ruvgui::client::cutUtf8(c.text, c.max), c.expected) << c.text << " " << c.max;
}
