// The animated notification-area icon's model: frames, modes, the timer step, tooltips and
// balloons, the cuts, removal.
#include "dialogs/tray_icon.h"

#include <gtest/gtest.h>

namespace {

using ruvgui::TrayIcon;
using ruvgui::TrayNotice;

struct RecordingView : ruvgui::TrayView {
    std::vector<TrayNotice> notices;
    std::vector<std::string> timers;
    bool notify(const TrayNotice& n) override {
        notices.push_back(n);
        return true;
    }
    void startTimer(int id, int ms) override {
        timers.push_back("start " + std::to_string(id) + " " + std::to_string(ms));
    }
    void stopTimer(int id) override { timers.push_back("stop " + std::to_string(id)); }
};

// Built as the progress indicator builds its icon.
void buildIndicator(TrayIcon& icon) {
    const std::vector<int>& frames = ruvgui::progressFrames();
    for (int f = 0; f < 8; ++f)
        icon.setFrame(0, f, frames[static_cast<size_t>(f)], 500);
    icon.setMode(0, 4);
    icon.setFrameTimes(0, 150);
    icon.show(0, 0);
}

TEST(TrayIcon, EightStepsShowEveryFrameAndComeBack) {
    RecordingView view;
    {
        TrayIcon icon(1, 8, view);
        buildIndicator(icon);
        ASSERT_EQ(view.notices.size(), 1u);
        EXPECT_EQ(view.notices[0].op, TrayNotice::Op::Add);
        EXPECT_EQ(view.notices[0].picture, 2030);
        EXPECT_FALSE(view.notices[0].withTip);
        EXPECT_EQ(view.timers, (std::vector<std::string>{"start 1 150"}));
        std::vector<int> shown;
        for (int i = 0; i < 8; ++i) {
            icon.nextFrame(0);
            icon.show(0, 0);
            shown.push_back(view.notices.back().picture);
            EXPECT_EQ(view.notices.back().op, TrayNotice::Op::Modify);
        }
        EXPECT_EQ(shown, (std::vector<int>{2023, 2024, 2025, 2026, 2027, 2028, 2029, 2030}));
        // The timer's step: stop, next frame, show (which starts it again).
        view.timers.clear();
        icon.onTimer(1);
        EXPECT_EQ(view.notices.back().picture, 2023);
        EXPECT_EQ(view.timers, (std::vector<std::string>{"stop 1", "start 1 150"}));
        icon.onTimer(2); // another timer: nothing
        EXPECT_EQ(view.notices.back().picture, 2023);
    }
    // Destroying the icon removes it.
    EXPECT_EQ(view.notices.back().op, TrayNotice::Op::Delete);
}

TEST(TrayIcon, TooltipOrBalloon) {
    RecordingView view;
    TrayIcon icon(1, 8, view);
    icon.setTip(0, "before it is shown"); // stored only
    EXPECT_TRUE(view.notices.empty());
    icon.setBalloonTitle("Mailvane Progress for jane@example.test");
    buildIndicator(icon);

    icon.showBalloon(0, "Loading Quarantine Database");
    const TrayNotice& b = view.notices.back();
    EXPECT_TRUE(b.balloon);
    EXPECT_TRUE(b.withTip);
    EXPECT_EQ(b.tip, "");
    EXPECT_EQ(b.infoTitle, "Mailvane Progress for jane@example.test");
    EXPECT_EQ(b.infoText, "Loading Quarantine Database");

    icon.setTip(0, "Loading Quarantine Database");
    const TrayNotice& t = view.notices.back();
    EXPECT_FALSE(t.balloon);
    EXPECT_EQ(t.tip, "Loading Quarantine Database");
    EXPECT_EQ(t.picture, 2030);
}

TEST(TrayIcon, TextsAreCutAtCharacterBoundaries) {
    RecordingView view;
    TrayIcon icon(1, 8, view);
    buildIndicator(icon);
    const std::string text(300, 'x');
    icon.setTip(0, text);
    EXPECT_EQ(icon.tip(0), std::string(255, 'x'));
    EXPECT_EQ(view.notices.back().tip, std::string(127, 'x'));
    icon.setBalloonTitle(std::string(100, 't'));
    icon.showBalloon(0, text);
    EXPECT_EQ(view.notices.back().infoTitle, std::string(63, 't'));
    EXPECT_EQ(view.notices.back().infoText, std::string(255, 'x'));
    // A two-byte character across the cut is left out whole.
    icon.setTip(0, std::string(126, 'a') + "\xc3\xa9" + "z");
    EXPECT_EQ(view.notices.back().tip, std::string(126, 'a'));
}

TEST(TrayIcon, ModesAndFrames) {
    RecordingView view;
    TrayIcon icon(2, 1, view); // one frame per record is raised to two
    icon.setFrame(1, 0, 2030, 700);
    icon.setFrame(1, 5, 2023, 100); // beyond the record: ignored
    icon.setMode(1, 3);             // blinking: frame 1 is the blank picture
    icon.show(1, 0);
    EXPECT_EQ(icon.currentRecord(), 1);
    EXPECT_EQ(view.timers.back(), "start 1 700");
    icon.onTimer(1);
    EXPECT_EQ(view.notices.back().picture, ruvgui::kBlankFrame);
    icon.onTimer(1);
    EXPECT_EQ(view.notices.back().picture, 2030);
    icon.show(-1, 2); // hidden: removed from the area
    EXPECT_EQ(view.notices.back().op, TrayNotice::Op::Delete);
    EXPECT_FALSE(icon.shown());
    const size_t count = view.notices.size();
    icon.remove(); // not shown: nothing more
    EXPECT_EQ(view.notices.size(), count);
    icon.show(-1, 1); // static: shown again, no timer
    EXPECT_TRUE(icon.shown());
    EXPECT_EQ(view.notices.back().op, TrayNotice::Op::Add);
}

} // namespace
