// The debug mode's Activity list: bounds, open/closed state, the Debug switch.
#include "engine/session/status_window.h"

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "ruvutils/settings_catalog.h"
#include "support/tempenv.h"

namespace {

TEST(StatusWindow, KeepsAtMostAThousandLinesOf128Characters) {
    engine::StatusWindow w;
    activityLog(&w, "dropped while closed");
    w.show();
    EXPECT_TRUE(w.activityLines().empty());
    activityLog(&w, "%s", std::string(200, 'x').c_str());
    EXPECT_EQ(w.activityLines()[0], std::string(128, 'x'));
    for (int i = 1; i <= 1000; ++i)
        activityLog(&w, "line %d", i);
    auto lines = w.activityLines();
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(lines.front(), "line 1");
    EXPECT_EQ(lines.back(), "line 1000");
    activityLog(&w, "Sending PASS secret");
    EXPECT_EQ(w.activityLines().back(), "Sending PASS ********");
    w.close();
    activityLog(&w, "after close");
    EXPECT_TRUE(w.activityLines().empty());
    w.show();
    EXPECT_TRUE(w.activityLines().empty());
}

TEST(StatusWindow, TabsOnlyWhileOpen) {
    engine::StatusWindow w;
    w.selectTab(1);
    EXPECT_EQ(w.selectedTab(), 0);
    w.show();
    w.selectTab(1);
    EXPECT_EQ(w.selectedTab(), 1);
    w.selectTab(7);
    EXPECT_EQ(w.selectedTab(), 1);
}

TEST(StatusWindow, DebugSwitchFromTheMachineHive) {
    testsupport::TempEnv env;
    EXPECT_FALSE(engine::debugModeOn());
    platform::RegKey key;
    ASSERT_EQ(key.create(ruvutils::settings::kDebug.hive, ruvutils::settings::kDebug.key),
              platform::kRegSuccess);
    ASSERT_EQ(key.setDword(ruvutils::settings::kDebug.value, 0), platform::kRegSuccess);
    EXPECT_FALSE(engine::debugModeOn());
    ASSERT_EQ(key.setDword(ruvutils::settings::kDebug.value, 1), platform::kRegSuccess);
    EXPECT_TRUE(engine::debugModeOn());
}

} // namespace

// What the window passes on to the process that draws it: every opening (a window the
// user closed there opens again), every line it keeps (cut and redacted), every tab
// selected, nothing while closed.
TEST(StatusWindow, PassesOnOpeningsKeptLinesAndTabs) {
    engine::StatusWindow w;
    std::vector<std::string> seen;
    w.setForward([&seen](engine::StatusWindow::Event e, std::string_view line, int tab) {
        switch (e) {
        case engine::StatusWindow::Event::Opened:
            seen.push_back("open");
            break;
        case engine::StatusWindow::Event::Line:
            seen.push_back("line " + std::string(line));
            break;
        case engine::StatusWindow::Event::Tab:
            seen.push_back("tab " + std::to_string(tab));
            break;
        }
    });
    w.append("while closed");
    w.selectTab(1); // closed: nothing
    w.show();
    w.append("Sentrel Activated.");
    w.show(); // already open here: still passed on
    activityLog(&w, "PASS %s", "secret-Pw-9");
    w.append(std::string(200, 'x'));
    w.selectTab(1);
    w.selectTab(1); // the drawn window may have been turned back meanwhile: passed on again
    w.selectTab(2); // no such tab: nothing
    w.selectTab(-1);
    w.selectTab(0);
    w.close();
    w.append("after close");
    w.selectTab(1);
    EXPECT_EQ(seen, (std::vector<std::string>{"open", "line Sentrel Activated.", "open",
                                              "line PASS ********",
                                              "line " + std::string(128, 'x'), "tab 1", "tab 1",
                                              "tab 0"}));
    w.setForward(nullptr);
    w.show();
    w.append("nowhere else");
    w.selectTab(1);
    EXPECT_EQ(seen.size(), 8u);
    EXPECT_EQ(w.selectedTab(), 1);
    EXPECT_EQ(w.activityLines(), std::vector<std::string>{"nowhere else"});
}
