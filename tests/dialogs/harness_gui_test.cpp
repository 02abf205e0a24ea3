// The GUI test harness itself: scripted modal runs, nested dialogs by type, message boxes
// caught, an unexpected dialog answered Cancel and failed, the watchdog, wx assertions.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <wx/button.h>
#include <wx/textctrl.h>

#include "dialogs/wx_ui.h"
#include "support/gui/gui_harness.h"

namespace {

class Asking : public wxDialog {
public:
    Asking() : wxDialog(nullptr, wxID_ANY, "Asking") {
        new wxButton(this, 2011, "Ask", wxPoint(5, 5));
        new wxButton(this, wxID_OK, "OK", wxPoint(5, 45));
        Bind(
            wxEVT_BUTTON,
            [this](wxCommandEvent&) {
                answer = ruvgui::messageBox(
                    this, {"Sure?", "", platform::Buttons::YesNo, platform::Icon::Question, false});
            },
            2011);
    }
    platform::Answer answer = platform::Answer::Ok;
};

class Inner : public wxDialog {
public:
    Inner() : wxDialog(nullptr, wxID_ANY, "Inner") {
        new wxTextCtrl(this, 2069, "110", wxPoint(5, 5));
        new wxButton(this, wxID_OK, "OK", wxPoint(5, 45));
    }
};

class Outer : public wxDialog {
public:
    Outer() : wxDialog(nullptr, wxID_ANY, "Outer") {
        new wxButton(this, 2011, "Inner", wxPoint(5, 5));
        new wxButton(this, wxID_OK, "OK", wxPoint(5, 45));
        Bind(
            wxEVT_BUTTON,
            [this](wxCommandEvent&) {
                Inner in;
                if (in.ShowModal() == wxID_OK)
                    port = guitest::textOf(in, 2069);
            },
            2011);
    }
    std::string port;
};

TEST(Harness, MessageBoxCaughtAndAnswered) {
    Asking d;
    const int rc = guitest::runScripted(d, [&] {
        wxTEST_DIALOG(guitest::press(d, 2011), guitest::ExpectBox("Sure?", wxID_YES));
        guitest::press(d, wxID_OK);
    });
    EXPECT_EQ(rc, wxID_OK);
    EXPECT_EQ(d.answer, platform::Answer::Yes);
}

TEST(Harness, AnUnexpectedDialogIsCancelledAndFails) {
    Asking d;
    EXPECT_NONFATAL_FAILURE(
        {
            const int rc = guitest::runScripted(d, [&] {
                guitest::press(d, 2011);
                guitest::press(d, wxID_OK);
            });
            EXPECT_EQ(rc, wxID_OK);
        },
        "unexpected modal dialog: Veltrane Mailvane 2005: Sure?");
    EXPECT_EQ(d.answer, platform::Answer::No); // the box's Cancel: No for Yes/No
}

TEST(Harness, NestedDialogRunsItsScript) {
    Outer o;
    guitest::expectNested<Inner>([](Inner& in) {
        guitest::enterText(in, 2069, "995");
        guitest::press(in, wxID_OK);
    });
    EXPECT_EQ(guitest::runScripted(o,
                                   [&] {
                                       guitest::press(o, 2011);
                                       guitest::press(o, wxID_OK);
                                   }),
              wxID_OK);
    EXPECT_EQ(o.port, "995");
    EXPECT_EQ(guitest::nestedLeft(), 0u);
}

TEST(Harness, WatchdogEndsADialogLeftOpen) {
    Outer o;
    int rc = 0;
    EXPECT_NONFATAL_FAILURE(rc = guitest::runScripted(
                                o, [] {}, 300),
                            "still open after 300 ms");
    EXPECT_EQ(rc, -1);
}

// Serves the toolkit for ms (the watchdog's timer among its events), as a script that takes
// screenshots on a loaded machine does.
void driveFor(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        guitest::settle(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A script that runs longer than the watchdog's time is not cut short: the dialogs it drives
// stay open until it ends them, and it ends them itself.
TEST(Harness, WatchdogLeavesTheDialogsAScriptStillDrives) {
    Outer o;
    EXPECT_EQ(guitest::runScripted(
                  o,
                  [&] {
                      driveFor(1000);
                      EXPECT_TRUE(o.IsModal());
                      guitest::press(o, wxID_OK);
                  },
                  300),
              wxID_OK);

    // A nested dialog's script likewise, inside the run of an opener.
    guitest::expectNested<Outer>([](Outer& d) {
        guitest::press(d, 2011);
        guitest::press(d, wxID_OK);
    });
    guitest::expectNested<Inner>([](Inner& in) {
        driveFor(1000);
        EXPECT_TRUE(in.IsModal());
        guitest::enterText(in, 2069, "995");
        guitest::press(in, wxID_OK);
    });
    int rc = 0;
    std::string port;
    guitest::runWithHook(
        [&] {
            Outer again;
            rc = again.ShowModal();
            port = again.port;
        },
        300);
    EXPECT_EQ(port, "995");
    EXPECT_EQ(rc, wxID_OK);
    EXPECT_EQ(guitest::nestedLeft(), 0u);
}

TEST(Harness, WxAssertionsFailTheTest) {
    EXPECT_NONFATAL_FAILURE(wxFAIL_MSG("deliberate"), "deliberate");
}

} // namespace
