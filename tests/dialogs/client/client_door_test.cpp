// Tests of the door a drawing-free process installs: the engine's dialogs, progress,
// notices, status lines and message boxes reach the tray program; the rest goes on to the
// door below; without a tray program nothing waits.
#include "dialogs/client/client_door.h"
#include "dialogs/client/gui_client.h"
#include "dialogs/client/request_server.h"

#include "dialogs/client/fake_handler.h"
#include "engine/session/status_window.h"
#include "platform/endpoint.h"
#include "support/outward_doors.h"
#include "support/tempenv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using testsupport::FakeHandler;

using namespace ruvutils;

namespace {

using Clock = std::chrono::steady_clock;

// The door below: records what reaches it.
class InnerDoor : public engine::Outward {
public:
    int launchFilteringRun(engine::SENTRELCONTEXT&) override {
        calls.push_back("launch");
        return 1;
    }
    bool autoSyncEnabled(const EmailAccount&) override {
        calls.push_back("autoSync");
        return true;
    }
    int identifySyncSystem(const char*, uint32_t, uint32_t, const char*) override {
        calls.push_back("identify");
        return 1;
    }
    int showSMTPConfigDialog(EmailAccount&) override {
        calls.push_back("smtp"); // never: the client asks the tray program
        return 1;
    }
    std::vector<std::string> calls;
};

class ClientDoor : public ::testing::Test {
protected:
    testsupport::TempEnv env;
};

} // namespace

TEST_F(ClientDoor, RunsProgressAndStatusLinesReachTheHost) {
    FakeHandler handler;
    auto server = ruvgui::client::RequestServer::start(handler, nullptr);
    ASSERT_TRUE(server);
    ruvgui::client::ClientOutward door(std::make_shared<engine::Outward>());

    door.progressBegin("Mailvane Progress for alice@example.org");
    door.progressStatus("Loading Quarantine Database");
    door.progressStep();
    door.progressEnd();
    door.progressStep(); // after the end: nothing
    auto calls = handler.waitFor(5);
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "1 begin tray", "1 title Mailvane Progress for alice@example.org",
                         "1 status Loading Quarantine Database", "1 step", "1 end"}));

    // Each run's thread has its own indicator.
    std::thread other([&] {
        door.progressBegin("Mailvane Progress for bob@example.org");
        door.progressEnd();
    });
    other.join();
    calls = handler.waitFor(8);
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_EQ(calls[5], "2 begin tray");
    EXPECT_EQ(calls[7], "2 end");

    engine::StatusWindow* window = door.statusLines();
    ASSERT_NE(window, nullptr);
    window->close();
    activityLog(window, "dropped while closed");
    window->show();
    activityLog(window, "Sentrel Activated.");
    activityLog(window, "PASS %s", "hunter2-secret");
    window->selectTab(1); // the run ended with blocked mail
    calls = handler.waitFor(12);
    ASSERT_EQ(calls.size(), 12u);
    EXPECT_EQ(calls[8], "status open");
    EXPECT_EQ(calls[9], "line Sentrel Activated.");
    EXPECT_EQ(calls[10], "line PASS ********");
    EXPECT_EQ(calls[11], "tab 1");
    EXPECT_EQ(window->activityLines(),
              (std::vector<std::string>{"Sentrel Activated.", "PASS ********"}));
    window->close();
    window->selectTab(1); // closed: nothing goes
    window->show();
    window->selectTab(0);
    calls = handler.waitFor(14);
    ASSERT_EQ(calls.size(), 14u);
    EXPECT_EQ(calls[12], "status open");
    EXPECT_EQ(calls[13], "tab 0");
    window->close();
}

TEST_F(ClientDoor, WithoutAHostNothingWaits) {
    const auto wait = ruvgui::client::setAnswerWait(std::chrono::minutes(5));
    ruvgui::client::ClientOutward door(nullptr);
    auto start = Clock::now();
    EmailAccount a;
    a.pop3Account = "alice";
    EXPECT_EQ(door.showEmailConfigDialog(a), 0);
    EXPECT_EQ(door.showSMTPConfigDialog(a), 0);
    door.progressBegin("Mailvane Progress for alice@example.org");
    for (int i = 0; i < 100; ++i)
        door.progressStep();
    door.progressEnd();
    door.refreshADB();
    door.refreshQDB(true);
    door.statusLines()->show();
    activityLog(door.statusLines(), "Sentrel Activated.");
    door.statusLines()->close();
    // Far below the answer wait (a sanitizer build on a busy machine is slow, not waiting).
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    ruvgui::client::setAnswerWait(wait);
}

TEST_F(ClientDoor, WhatItDoesNotProvideGoesToTheDoorBelow) {
    auto inner = std::make_shared<InnerDoor>();
    ruvgui::client::ClientOutward door(inner);
    EmailAccount a;
    EXPECT_TRUE(door.autoSyncEnabled(a));
    EXPECT_EQ(door.identifySyncSystem("acct", 1, 2, nullptr), 1);
    EXPECT_EQ(door.showSMTPConfigDialog(a), 0); // no tray program: Cancel, not the inner door's
    EXPECT_EQ(inner->calls, (std::vector<std::string>{"autoSync", "identify"}));
}

TEST_F(ClientDoor, InstalledDoorAndMessageBoxesAskTheHost) {
    FakeHandler handler;
    handler.boxAnswer = platform::Answer::Retry;
    handler.onAccount = [](EmailAccount& a, const ruvgui::client::RequestContext&) {
        a.smtpAccount = "corrected";
        return 1;
    };
    auto server = ruvgui::client::RequestServer::start(handler, nullptr);
    ASSERT_TRUE(server);
    auto window = platform::EndpointReceiver::bind(ruvgui::client::kMainWindowClass,
                                                   ruvgui::client::kMainWindowTitle);
    ASSERT_TRUE(window);

    auto inner = std::make_shared<InnerDoor>();
    testsupport::DoorGuard guard(inner);
    ruvgui::client::installGuiClient();
    struct UiBack {
        ~UiBack() { platform::setUi(nullptr); }
    } uiBack;

    EmailAccount a;
    a.pop3Account = "alice";
    EXPECT_EQ(engine::outward()->showSMTPConfigDialog(a), 1);
    EXPECT_EQ(a.smtpAccount, "corrected");
    EXPECT_EQ(
        platform::ui().messageBox({"Send again?", "Veltrane Mailvane 2005",
                                   platform::Buttons::RetryCancel, platform::Icon::Error, false}),
        platform::Answer::Retry);
    EXPECT_TRUE(engine::outward()->autoSyncEnabled(a));
    EXPECT_EQ(inner->calls, (std::vector<std::string>{"autoSync"}));

    engine::outward()->refreshQDB(true);
    auto m = window->receive(2000);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message, ruvgui::client::WM_REFRESH_QDB);
    EXPECT_EQ(m->wParam, 1u);
    EXPECT_EQ(handler.calls(),
              (std::vector<std::string>{"smtp alice", "box Veltrane Mailvane 2005: Send again?"}));
}
