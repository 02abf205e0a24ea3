// mva_messages_test - the alert-template preview without a window: its one pass over the four
// tokens, the account it shows, the passcode picture.
#include "dialogs/mva_messages.h"

#include <gtest/gtest.h>

#include <string>

#include "ruvadb/ruvadb.h"
#include "ruvutils/account.h"
#include "ruvutils/text.h"
#include "support/tempenv.h"

using namespace ruvutils;

namespace {

TEST(PreviewTokens, OnePassInTheirOrder) {
    const ruvgui::PreviewValues v{"Ann", "ann@example.com", "R0lG"};
    const struct {
        const char* text;
        const char* want;
    } cases[] = {
        {"Hi %%USERNAME%% (%%USEREMAIL%%).", "Hi Ann (ann@example.com)."},
        // A token right after a replaced one: replaced only when it comes later in the order.
        {"%%USERNAME%%%%USEREMAIL%% more", "Annann@example.com more"},
        {"%%USEREMAIL%%%%USERNAME%% more", "ann@example.com%%USERNAME%% more"},
        {"%%USERNAME%%%%USEREMAIL%%%%SENTRELTOKEN%%%%PASSCODE_IMAGE_DATA%%!",
         "Annann@example.comX-Veltrane-MailvaneRFAR0lG!"},
        {"%%PASSCODE_IMAGE_DATA%%%%SENTRELTOKEN%%!", "R0lG%%SENTRELTOKEN%%!"},
        // A token that ends the template stays.
        {"marker %%SENTRELTOKEN%%", "marker %%SENTRELTOKEN%%"},
        {"%%USERNAME%%", "%%USERNAME%%"},
        {"%%SENTRELTOKEN%%\r\n", "X-Veltrane-MailvaneRFA\r\n"},
        // Exactly, with case; other tokens of the engine stay for the preview.
        {"%%username%% %%SENDERSUBJECT%% x", "%%username%% %%SENDERSUBJECT%% x"},
        {"%%USERNAME%", "%%USERNAME%"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ruvgui::fillPreviewTokens(c.text, v), c.want) << c.text;

    // An empty passcode leaves the picture's data empty; a value is never searched again.
    EXPECT_EQ(ruvgui::fillPreviewTokens("[%%PASSCODE_IMAGE_DATA%%]", {"%%USEREMAIL%%", "e", ""}),
              "[]");
    EXPECT_EQ(ruvgui::fillPreviewTokens("%%USERNAME%% x", {"%%USEREMAIL%%", "e", ""}),
              "%%USEREMAIL%% x");
}

EmailAccount account(const char* name, const char* display, const char* address) {
    EmailAccount a;
    a.accountName = name;
    a.displayName = display;
    a.emailAddress = address;
    return a;
}

TEST(PreviewAccount, CurrentAccountElseTheFirst) {
    testsupport::TempEnv env;
    EXPECT_EQ(ruvgui::previewAccount().userName, "") << "no account list";

    EmailAccountSet set;
    set.add(account("first", "First Owner", "first@example.com"));
    set.add(account("Work", "Work Owner", "work@example.com"));
    set.add(account("blank", "", "blank@example.com"));
    ASSERT_TRUE(saveAccountSet(set));
    const struct {
        const char* current;
        const char* name;
        const char* email;
    } cases[] = {
        {"Work", "Work Owner", "work@example.com"},
        {"work", "First Owner", "first@example.com"},  // exact comparison
        {"blank", "First Owner", "first@example.com"}, // no display name: the first account
        {"", "First Owner", "first@example.com"},
    };
    ruvadb::CSentrelAdb adb;
    for (const auto& c : cases) {
        ASSERT_EQ(adb.setCurrentAccount(c.current), ruvadb::ADB_SUCCESS);
        const ruvgui::PreviewValues v = ruvgui::previewAccount();
        EXPECT_EQ(v.userName, c.name) << c.current;
        EXPECT_EQ(v.userEmail, c.email) << c.current;
    }
}

TEST(PreviewPasscodeImage, WhiteAndBlueGifOrNothing) {
    EXPECT_EQ(ruvgui::previewPasscodeImage(""), "");
    const std::optional<std::string> gif = base64Decode(ruvgui::previewPasscodeImage("k7Qx2"));
    ASSERT_TRUE(gif);
    ASSERT_GT(gif->size(), 13u + 24u);
    EXPECT_EQ(gif->substr(0, 6), "GIF89a");
    // The colour table after the 13-byte header: 0 white, 1 blue.
    EXPECT_EQ(gif->substr(13, 6), std::string("\xFF\xFF\xFF\x00\x00\xFF", 6));
}

} // namespace
