// The user-interface services drawn with wx, help, the refresh notices reaching an open
// window, and the progress dialog, under the private X server.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include <wx/gauge.h>
#include <wx/html/helpctrl.h>
#include <wx/html/helpfrm.h>
#include <wx/html/helpwnd.h>

#include "dialogs/help.h"
#include "dialogs/progress.h"
#include "dialogs/refresh.h"
#include "dialogs/ruvgui.h"
#include "dialogs/wx_ui.h"
#include "platform/endpoint.h"
#include "platform/registry.h"
#include "ruvutils/settings_catalog.h"
#include "support/gui/gui_harness.h"
#include "support/tempenv.h"

namespace {

using platform::Answer;
using platform::Buttons;
using platform::Icon;
namespace rs = ruvutils::settings;

class Ui : public ::testing::Test {
protected:
    testsupport::TempEnv env;
    ruvgui::WxUi ui;
};

TEST_F(Ui, MessageBoxAnswers) {
    const struct {
        Buttons buttons;
        int pressed;
        Answer answer;
    } cases[] = {
        {Buttons::Ok, wxID_OK, Answer::Ok},
        {Buttons::OkCancel, wxID_CANCEL, Answer::Cancel},
        {Buttons::YesNo, wxID_YES, Answer::Yes},
        {Buttons::YesNo, wxID_NO, Answer::No},
        {Buttons::YesNoCancel, wxID_CANCEL, Answer::Cancel},
        {Buttons::RetryCancel, wxID_OK, Answer::Retry},
    };
    for (const auto& c : cases) {
        Answer got = Answer::Ok;
        wxTEST_DIALOG(got = ui.messageBox(
                          {"Sure?", "Veltrane Mailvane 2005", c.buttons, Icon::Question, false}),
                      guitest::ExpectBox("Sure?", c.pressed));
        EXPECT_EQ(got, c.answer) << static_cast<int>(c.buttons) << " " << c.pressed;
    }
    // No caption given: the product's.
    wxTEST_DIALOG(ui.messageBox({"Done.", "", Buttons::Ok, Icon::Information, false}),
                  guitest::ExpectBox("Done.", wxID_OK, "Veltrane Mailvane 2005"));
}

TEST_F(Ui, AMessageBoxAsTheUserSeesIt) {
    guitest::expectNested<wxGenericMessageDialog>([](wxGenericMessageDialog& box) {
        EXPECT_TRUE(guitest::shot(box, "message-box"));
        box.EndModal(wxID_YES);
    });
    Answer got = Answer::Cancel;
    guitest::runWithHook([&] {
        got = ui.messageBox({"Add the sender \xe2\x80\x9cJos\xc3\xa9\xe2\x80\x9d to the approved "
                             "senders?",
                             "Veltrane Mailvane 2005", Buttons::YesNo, Icon::Question, false});
    });
    EXPECT_EQ(got, Answer::Yes);
    EXPECT_EQ(guitest::nestedLeft(), 0u);
}

TEST_F(Ui, HelpFindsItsBookThroughTheRegistry) {
    // No product key, then no value: a stop box each, nothing opened.
    wxTEST_DIALOG(ruvgui::nyrHelp("Managing Email Accounts.html"),
                  guitest::ExpectBox("Cannot Find location of Help File!", wxID_OK));
    platform::RegKey key;
    ASSERT_EQ(key.create(rs::kUsersGuide.hive, rs::kUsersGuide.key), platform::kRegSuccess);
    wxTEST_DIALOG(ruvgui::nyrHelp("Managing Email Accounts.html"),
                  guitest::ExpectBox("Cannot Read location of Help File!", wxID_OK));
    EXPECT_EQ(ruvgui::helpViewer(), nullptr);

    // A book that is not there shows nothing at all.
    ASSERT_EQ(key.setString(rs::kUsersGuide.value, env.root() + "/missing.hhp"),
              platform::kRegSuccess);
    ruvgui::nyrHelp("Managing Email Accounts.html");
    EXPECT_EQ(ruvgui::helpViewer(), nullptr);

    ASSERT_EQ(
        key.setString(rs::kUsersGuide.value, std::string(RUVGUI_HELP_SOURCE) + "/ruvhelp.hhp"),
        platform::kRegSuccess);
    for (const char* topic :
         {"Introduction.html", "A Quick tour of Veltrane mailvane.html", "Advanced Settings.html",
          "Using the authentication database.html", "Using the quarantine database.html",
          "QdbDisabled.htm", "downloadUpdate.html", "Managing Email Accounts.html"}) {
        ruvgui::nyrHelp(topic);
        wxHtmlHelpController* viewer = ruvgui::helpViewer();
        ASSERT_NE(viewer, nullptr);
        ASSERT_NE(viewer->GetHelpWindow(), nullptr);
        const std::string page(
            viewer->GetHelpWindow()->GetHtmlWindow()->GetOpenedPage().utf8_str().data());
        EXPECT_NE(page.find(topic), std::string::npos) << page;
    }
    wxWindow* frame = ruvgui::helpViewer()->GetFrame();
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(guitest::shot(*frame, "help"));
    frame->Close();
    guitest::settle();
}

TEST_F(Ui, RefreshNoticesReachTheOpenMainWindow) {
    ruvgui::WindowMessageBridge bridge(ruvgui::kMainWindowClass, ruvgui::kMainWindowTitle);
    ASSERT_TRUE(bridge.bound());
    // Without the window open, a notice is dropped.
    ASSERT_TRUE(platform::postMessage(ruvgui::kMainWindowClass, ruvgui::kMainWindowTitle,
                                      ruvgui::kWmRefreshAdb, 0, 0));
    bridge.pump();

    wxDialog main(nullptr, wxID_ANY, ruvgui::kMainWindowTitle);
    std::vector<std::pair<int, long>> seen;
    main.Bind(ruvgui::wxEVT_RUV_WINDOW_MESSAGE,
              [&](wxCommandEvent& e) { seen.emplace_back(e.GetInt(), e.GetExtraLong()); });
    main.Show();
    ASSERT_TRUE(platform::postMessage(ruvgui::kMainWindowClass, ruvgui::kMainWindowTitle,
                                      ruvgui::kWmRefreshQdb, 1, 0));
    ASSERT_TRUE(platform::postMessage(ruvgui::kMainWindowClass, ruvgui::kMainWindowTitle,
                                      ruvgui::kWmRefreshAdb, 0, 0));
    for (int i = 0; i < 200 && seen.size() < 2; ++i) {
        bridge.pump();
        guitest::settle(1);
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::pair<int, long>{0x52C, 1}));
    EXPECT_EQ(seen[1], (std::pair<int, long>{0x4C8, 0}));
    EXPECT_FALSE(ruvgui::deliverWindowMessage("No Such Window", ruvgui::kWmRefreshAdb, 0, 0));
}

TEST_F(Ui, ProgressDialogFollowsTheUpdates) {
    using Kind = platform::ProgressUpdate::Kind;
    ui.progress({Kind::Begin, "Mailvane Progress for jane@example.test", 4, ""});
    ui.progress({Kind::Status, "", 0, "Loading Quarantine Database"});
    ui.progress({Kind::Step, "", 0, ""});
    ui.progress({Kind::Step, "", 0, ""});
    ruvgui::ProgressDialog* dialog = nullptr;
    for (wxWindow* w : wxTopLevelWindows)
        if (auto* d = dynamic_cast<ruvgui::ProgressDialog*>(w))
            dialog = d;
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->GetTitle(), "Veltrane Mailvane Tessary 2005 Progress");
    EXPECT_EQ(guitest::textOf(*dialog, ruvgui::kIdProgressStatus), "Loading Quarantine Database");
    EXPECT_EQ(dialog->position(), 2);
    EXPECT_EQ(dialog->maximum(), 4);
    EXPECT_NE(dialog->FindWindow(2027), nullptr);
    EXPECT_TRUE(guitest::shot(*dialog, "progress"));
    ui.progress({Kind::End, "", 0, ""});
    guitest::settle();
    for (wxWindow* w : wxTopLevelWindows)
        EXPECT_FALSE(dynamic_cast<ruvgui::ProgressDialog*>(w) && !w->IsBeingDeleted());
}

TEST_F(Ui, OpenUrlStartsTheOpenerWithTheAddressAlone) {
    const std::string out = env.root() + "/opened";
    const std::string opener = env.root() + "/opener";
    {
        std::ofstream f(opener);
        f << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << out << ".tmp && mv "
          << out << ".tmp " << out << "\n";
    }
    ::chmod(opener.c_str(), 0700);
    ::setenv("RUV_XDG_OPEN", opener.c_str(), 1);
    EXPECT_FALSE(ui.openUrl("--help"));
    EXPECT_FALSE(ui.openUrl("file:///etc/passwd"));
    EXPECT_FALSE(ui.openUrl("/usr/bin/xterm"));
    ASSERT_TRUE(ui.openUrl("https://example.test/a b;$(touch x)"));
    std::string got;
    for (int i = 0; i < 500 && got.empty(); ++i) {
        got = testsupport::slurp(out);
        if (got.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::unsetenv("RUV_XDG_OPEN");
    EXPECT_EQ(got, "https://example.test/a b;$(touch x)\n");
}

} // namespace
