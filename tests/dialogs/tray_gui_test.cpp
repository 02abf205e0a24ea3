// The host's progress indicators on the notification area, and the debug status window,
// under the private X server.
#include <gtest/gtest.h>

#include <wx/listbox.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "dialogs/status_window.h"
#include "dialogs/tray_icon.h"
#include "support/gui/gui_harness.h"

namespace {

using namespace ruvgui;

TEST(Tray, AnIndicatorPerRunFromFirstStatusToRemoval) {
    ProgressIndicators indicators;
    indicators.begin(7, "Mailvane Progress for jane@example.test", true);
    indicators.begin(8, "Mailvane Progress for bob@example.test", false);
    ASSERT_EQ(indicators.count(), 2u);
    WxTrayView* balloons = indicators.view(7);
    WxTrayView* tips = indicators.view(8);
    ASSERT_TRUE(balloons && tips);
    EXPECT_TRUE(balloons->installed());
    EXPECT_EQ(balloons->picture(), 2030);

    indicators.status(7, "Loading Quarantine Database");
    indicators.status(8, "Loading Quarantine Database");
    ASSERT_EQ(balloons->balloons().size(), 1u);
    EXPECT_EQ(balloons->balloons()[0],
              (std::pair<std::string, std::string>{"Mailvane Progress for jane@example.test",
                                                   "Loading Quarantine Database"}));
    EXPECT_EQ(balloons->tooltip(), "");
    EXPECT_TRUE(tips->balloons().empty());
    EXPECT_EQ(tips->tooltip(), "Loading Quarantine Database");

    // One frame per step, whatever time passes (the animation timer does not run).
    std::vector<int> pictures{balloons->picture()};
    for (int i = 0; i < 8; ++i) {
        indicators.step(7);
        guitest::settle();
        pictures.push_back(balloons->picture());
    }
    EXPECT_EQ(pictures, (std::vector<int>{2030, 2023, 2024, 2025, 2026, 2027, 2028, 2029, 2030}));

    // The eight frames as the indicator shows them, at the sizes the desktop asks for.
    wxDialog sheet(nullptr, wxID_ANY, "Mailvane progress frames");
    auto* rows = new wxBoxSizer(wxVERTICAL);
    for (int size : {16, 24, 32, 48}) {
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        row->Add(new wxStaticText(&sheet, wxID_ANY, std::to_string(size) + " px"), 0,
                 wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
        for (size_t i = 0; i + 1 < pictures.size(); ++i) {
            wxBitmap b;
            ASSERT_TRUE(b.LoadFile(wxString::FromUTF8(artFolder() + "/frame-" +
                                                      std::to_string(pictures[i]) + "-" +
                                                      std::to_string(size) + ".png"),
                                   wxBITMAP_TYPE_PNG));
            row->Add(new wxStaticBitmap(&sheet, wxID_ANY, b), 0, wxALL, 4);
        }
        rows->Add(row, 0, wxALL, 4);
    }
    sheet.SetSizerAndFit(rows);
    sheet.Show();
    EXPECT_TRUE(guitest::shot(sheet, "tray-frames"));
    sheet.Hide();

    indicators.end(7);
    EXPECT_EQ(indicators.count(), 1u);
    EXPECT_EQ(indicators.view(7), nullptr);
    indicators.end(8);
    indicators.end(8); // twice: nothing
    EXPECT_EQ(indicators.count(), 0u);
}

TEST(StatusWindow, LinesTabsAndClose) {
    StatusWindowHost host;
    host.activityLog("before the window: dropped");
    EXPECT_EQ(host.window(), nullptr);
    host.show();
    host.selectTab(0);
    StatusWindow* w = host.window();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->GetTitle(), "Veltrane Mailvane Tessary 2005 - Sentrel Control Interface");
    host.activityLog("Sentrel Activated.");
    host.activityLog("Fetching message list from server");
    host.activityLog("Message 1 of 2: from alice@example.test, approved sender");
    host.activityLog("Message 2 of 2: from stranger@example.test, challenge sent");
    EXPECT_TRUE(guitest::shot(*w, "status-activity"));
    host.activityLog(std::string(200, 'x'));
    host.activityLog(std::string(127, 'a') + "\xc3\xa9");
    std::vector<std::string> lines = w->lines(0);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "Sentrel Activated.");
    EXPECT_EQ(lines[4], std::string(128, 'x'));
    EXPECT_EQ(lines[5], std::string(127, 'a'));
    w->selectTab(1);
    EXPECT_EQ(w->selectedTab(), 1);
    EXPECT_TRUE(w->lines(1).empty());
    EXPECT_TRUE(guitest::shot(*w, "status-blocked"));

    for (int i = 0; i < 1000; ++i)
        host.activityLog("line " + std::to_string(i));
    lines = w->lines(0);
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(lines.front(), "line 0");
    EXPECT_EQ(lines.back(), "line 999");

    guitest::press(*w, kIdStatusClose);
    guitest::settle();
    EXPECT_EQ(host.window(), nullptr);
    host.activityLog("after Close: dropped");
    host.show(); // the next run with "Debug" on
    ASSERT_NE(host.window(), nullptr);
    EXPECT_TRUE(host.window()->lines(0).empty());
}

} // namespace
