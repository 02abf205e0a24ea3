// The headless and scripted user-interface services.
#include "platform/ui.h"
#include "support/scripted_ui.h"

#include <gtest/gtest.h>

namespace {

TEST(Ui, HeadlessAnswersNoAndCancel) {
    platform::HeadlessUi ui;
    using platform::Answer;
    using platform::Buttons;
    EXPECT_EQ(ui.messageBox({"t", "c", Buttons::YesNo}), Answer::No);
    EXPECT_EQ(ui.messageBox({"t", "c", Buttons::OkCancel}), Answer::Cancel);
    EXPECT_EQ(ui.messageBox({"t", "c", Buttons::Ok}), Answer::Ok);
    EXPECT_FALSE(ui.confirm("Exit?", "Veltrane Mailvane 2005"));
    EXPECT_FALSE(ui.chooseFile({}).has_value());
    EXPECT_FALSE(ui.openUrl("http://example.invalid/"));
}

TEST(Ui, ScriptedAnswersInOrderAndRecords) {
    auto scripted = std::make_unique<testsupport::ScriptedUi>();
    testsupport::ScriptedUi* s = scripted.get();
    s->queueAnswer(platform::Answer::Yes);
    s->queueFile(std::string("/tmp/list.bwl"));
    auto old = platform::setUi(std::move(scripted));
    EXPECT_TRUE(platform::ui().confirm("Keep Account Disabled?", "Veltrane Mailvane Disabled Notice"));
    EXPECT_FALSE(platform::ui().confirm("again", "c")); // queue empty: as headless
    EXPECT_EQ(platform::ui().chooseFile({"Import", false, "*.bwl", "", ""}), "/tmp/list.bwl");
    platform::ui().progress({platform::ProgressUpdate::Kind::Begin, "Run", 5, ""});
    auto calls = s->calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], "messageBox: Veltrane Mailvane Disabled Notice: Keep Account Disabled?");
    EXPECT_EQ(calls[3], "progress: begin: Run: 5");
    EXPECT_EQ(s->messageBoxes()[0].buttons, platform::Buttons::YesNo);
    platform::setUi(nullptr);
}

} // namespace
