// The dialog host under the private X server: requests of another thread answered by the
// host's dialogs on the GUI thread, a request given up closing its dialog, progress and
// status lines and tabs reaching the indicators and the status window, a second host refused.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <wx/listbox.h>
#include <wx/notebook.h>

#include "dialogs/account_dialogs.h"
#include "dialogs/client/client_door.h"
#include "dialogs/client/gui_client.h"
#include "dialogs/client/sentrel_progress.h"
#include "dialogs/client/wire.h"
#include "dialogs/dialog_host.h"
#include "engine/session/status_window.h"
#include "platform/request_socket.h"
#include "support/gui/gui_harness.h"
#include "support/tempenv.h"

using namespace ruvutils;
using namespace ruvgui;
using namespace std::chrono_literals;

namespace {

EmailAccount smtpAccount() {
    EmailAccount a;
    a.accountName = "pop.example.test[jane]";
    a.displayName = "Jane Roe";
    a.emailAddress = "jane@example.test";
    a.pop3Server = "pop.example.test";
    a.pop3Account = "jane";
    a.pop3Password = "pop-secret";
    a.smtpServer = "smtp.example.test";
    a.application = "Thunderbird";
    a.smtpAccount = "jroe";
    a.smtpPassword = "wrong";
    a.smtpAuthMode = "3";
    return a;
}

// Lets the GUI thread serve until done() holds or the time is up; whether it held.
template <class F> bool serveUntil(F done, std::chrono::milliseconds limit = 8000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        guitest::settle(1);
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

template <class T> bool ready(const std::future<T>& f) {
    return f.wait_for(0ms) == std::future_status::ready;
}

class DialogHostTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(host.start(), DialogHost::StartResult::Serving); }
    void TearDown() override {
        host.stop();
        guitest::settle();
    }
    testsupport::TempEnv env;
    DialogHost host;
};

TEST_F(DialogHostTest, AClientsSmtpRequestIsAnsweredByTheDialog) {
    guitest::expectNested<SMTPConfigDialog>([](SMTPConfigDialog& d) {
        EXPECT_EQ(guitest::textOf(d, kIdSmtpServer), "smtp.example.test");
        EXPECT_EQ(guitest::textOf(d, kIdSmtpAccount), "jroe");
        guitest::enterText(d, kIdSmtpPassword, "right");
        EXPECT_TRUE(guitest::shot(d, "smtp-config-via-host"));
        guitest::press(d, wxID_OK);
    });
    struct Result {
        int code;
        std::string password;
    };
    std::future<Result> asked = std::async(std::launch::async, [] {
        EmailAccount account = smtpAccount();
        const int code = client::showSMTPConfigDialog(account);
        return Result{code, std::string(account.smtpPassword.view())};
    });
    guitest::runWithHook([&] { EXPECT_TRUE(serveUntil([&] { return ready(asked); })); });
    ASSERT_TRUE(ready(asked));
    const Result r = asked.get();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.password, "right");
    EXPECT_EQ(guitest::nestedLeft(), 0u);
}

TEST_F(DialogHostTest, ARequestGivenUpClosesItsDialog) {
    bool opened = false;
    guitest::expectNested<SMTPConfigDialog>([&](SMTPConfigDialog& d) {
        opened = true;
        EXPECT_TRUE(d.IsModal()); // left open: the asker's giving up must close it
    });
    // Long enough that a loaded machine still shows the dialog before the asker gives up.
    const auto before = client::setAnswerWait(1500ms);
    std::future<int> asked = std::async(std::launch::async, [] {
        EmailAccount account = smtpAccount();
        return client::showSMTPConfigDialog(account);
    });
    bool closed = false;
    guitest::runWithHook([&] {
        EXPECT_TRUE(serveUntil([&] { return ready(asked); }));
        closed = serveUntil([] {
            for (wxWindow* w : wxTopLevelWindows)
                if (auto* d = dynamic_cast<SMTPConfigDialog*>(w); d && d->IsModal())
                    return false;
            return true;
        });
    });
    client::setAnswerWait(before);
    EXPECT_TRUE(opened);
    EXPECT_TRUE(closed);
    ASSERT_TRUE(ready(asked));
    EXPECT_EQ(asked.get(), 0);
}

TEST_F(DialogHostTest, ProgressReachesAnIndicator) {
    auto progress = std::make_unique<client::SentrelProgress>(false);
    ASSERT_TRUE(progress->connected());
    ASSERT_TRUE(serveUntil([&] { return host.indicators().count() == 1; }));
    progress->setTitle("Mailvane Progress for jane@example.test");
    progress->statusMessage("Loading Quarantine Database");
    ASSERT_TRUE(serveUntil([&] {
        for (uint64_t id = 0; id < 64; ++id)
            if (TrayIcon* icon = host.indicators().icon(id))
                return icon->tip(0) == "Loading Quarantine Database" ||
                       !host.indicators().view(id)->balloons().empty();
        return false;
    }));
    uint64_t run = 0;
    for (uint64_t id = 0; id < 64; ++id)
        if (host.indicators().icon(id))
            run = id;
    TrayIcon* icon = host.indicators().icon(run);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->balloonTitle(), "Mailvane Progress for jane@example.test");
    const int frame = icon->currentFrame(0);
    progress->increment();
    EXPECT_TRUE(serveUntil([&] { return icon->currentFrame(0) != frame; }));
    progress.reset();
    EXPECT_TRUE(serveUntil([&] { return host.indicators().count() == 0; }));
}

TEST_F(DialogHostTest, ProgressWindowFormFollowsTheRun) {
    auto progress = std::make_unique<client::SentrelProgress>(true);
    ASSERT_TRUE(progress->connected());
    progress->setMax(4);
    progress->statusMessage("Checking message %d", 1);
    progress->increment();
    ProgressDialog* window = nullptr;
    ASSERT_TRUE(serveUntil([&] {
        for (uint64_t id = 0; id < 64 && !window; ++id)
            window = host.progressDialog(id);
        return window && window->position() == 1;
    }));
    EXPECT_EQ(window->maximum(), 4);
    EXPECT_EQ(window->text(kIdProgressStatus), "Checking message 1");
    EXPECT_EQ(window->GetTitle(), "Veltrane Mailvane Tessary 2005 Progress");
    EXPECT_TRUE(guitest::shot(*window, "progress-via-host"));
    progress.reset();
    EXPECT_TRUE(serveUntil([&] {
        for (wxWindow* w : wxTopLevelWindows)
            if (dynamic_cast<ProgressDialog*>(w) && !w->IsBeingDeleted())
                return false;
        return true;
    }));
}

// A title is the tray form's balloon title: the window form keeps its caption, also when a
// peer sends one (our indicator does not).
TEST_F(DialogHostTest, ATitleLeavesTheProgressWindowsCaption) {
    auto c = platform::RequestConnection::connect(client::kDialogHostName);
    ASSERT_TRUE(c);
    client::WireWriter begin;
    begin.u8(1); // the window form
    begin.u8(0);
    client::WireWriter title;
    title.text("Mailvane Progress for jane@example.test");
    client::WireWriter status;
    status.text("Loading Quarantine Database");
    ASSERT_EQ(c->send(static_cast<uint32_t>(client::RequestKind::ProgressBegin), begin.bytes()),
              platform::RequestConnection::SendResult::Sent);
    ASSERT_EQ(c->send(static_cast<uint32_t>(client::RequestKind::ProgressTitle), title.bytes()),
              platform::RequestConnection::SendResult::Sent);
    ASSERT_EQ(c->send(static_cast<uint32_t>(client::RequestKind::ProgressStatus), status.bytes()),
              platform::RequestConnection::SendResult::Sent);
    ProgressDialog* window = nullptr;
    ASSERT_TRUE(serveUntil([&] {
        for (uint64_t id = 0; id < 64 && !window; ++id)
            window = host.progressDialog(id);
        return window && window->text(kIdProgressStatus) == "Loading Quarantine Database";
    }));
    EXPECT_EQ(window->GetTitle(), "Veltrane Mailvane Tessary 2005 Progress");
    EXPECT_EQ(host.indicators().count(), 0u);

    client::SentrelProgress ours(true);
    ours.setTitle("Mailvane Progress for jane@example.test");
    EXPECT_STREQ(ours.title(), "") << "the window form keeps no title";
}

TEST_F(DialogHostTest, AStatusLineReachesTheStatusWindow) {
    auto c = platform::RequestConnection::connect(client::kDialogHostName);
    ASSERT_TRUE(c);
    client::WireWriter line;
    line.text("Sentrel Activated.");
    ASSERT_EQ(c->send(static_cast<uint32_t>(client::RequestKind::StatusOpen), ""),
              platform::RequestConnection::SendResult::Sent);
    ASSERT_EQ(c->send(static_cast<uint32_t>(client::RequestKind::StatusLine), line.bytes()),
              platform::RequestConnection::SendResult::Sent);
    ASSERT_TRUE(serveUntil([&] {
        StatusWindow* w = host.statusWindow().window();
        return w && !w->lines(0).empty();
    }));
    StatusWindow* w = host.statusWindow().window();
    EXPECT_EQ(w->lines(0), std::vector<std::string>{"Sentrel Activated."});
    EXPECT_TRUE(guitest::shot(*w, "status-window-via-host"));
    w->Destroy();
    guitest::settle();
}

// A debug run that ends with blocked mail selects the Blocked tab of its status window
// (client side, as the run does): the drawn window turns to it, also after the user turned
// it back to Activity; a tab selected while no window is open opens nothing.
TEST_F(DialogHostTest, ARunEndingWithBlockedMailTurnsTheDrawnWindowToBlocked) {
    engine::StatusWindow& run = client::forwardingStatusWindow();
    run.close();
    run.selectTab(1);
    guitest::settle();
    EXPECT_EQ(host.statusWindow().window(), nullptr);

    run.show();
    activityLog(&run, "Sentrel Activated.");
    activityLog(&run, "MVA Saving %d entries to file %s", 1, "jane.rfa");
    ASSERT_TRUE(serveUntil([&] {
        StatusWindow* w = host.statusWindow().window();
        return w && w->lines(0).size() == 2;
    }));
    StatusWindow* w = host.statusWindow().window();
    EXPECT_EQ(w->selectedTab(), 0);
    EXPECT_TRUE(guitest::shot(*w, "status-window-activity"));

    run.selectTab(1);
    ASSERT_TRUE(serveUntil([&] { return w->selectedTab() == 1; }));
    auto* tabs = wxDynamicCast(w->list(1)->GetParent()->GetParent(), wxNotebook);
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(tabs->GetSelection(), 1);
    EXPECT_EQ(tabs->GetPageText(1), "Blocked");
    EXPECT_TRUE(w->list(1)->IsShownOnScreen());
    EXPECT_FALSE(w->list(0)->IsShownOnScreen());
    EXPECT_EQ(w->lines(0).size(), 2u) << "the lines stay in the Activity list";
    EXPECT_TRUE(guitest::shot(*w, "status-window-blocked"));

    // The user looks at Activity again; the next run with blocked mail turns it back.
    tabs->SetSelection(0);
    guitest::settle();
    run.show();
    activityLog(&run, "Sentrel Activated.");
    run.selectTab(1);
    ASSERT_TRUE(serveUntil([&] { return w->selectedTab() == 1 && w->lines(0).size() == 3; }));
    EXPECT_EQ(host.statusWindow().window(), w) << "the open window is used, not a new one";
    run.close();
    w->Destroy();
    guitest::settle();
}

TEST_F(DialogHostTest, ASecondHostFindsTheFirstServing) {
    DialogHost second;
    EXPECT_EQ(second.start(), DialogHost::StartResult::OtherHost);
    EXPECT_FALSE(second.serving());
    EXPECT_TRUE(host.serving());
}

} // namespace
