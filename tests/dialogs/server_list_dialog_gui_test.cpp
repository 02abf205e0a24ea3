// The server-list dialog through its opener against an update site on loopback HTTPS: the
// index in the two views, the timer, Import into every account, nothing chosen, an index that
// is not there and an address that is not https.
#include <gtest/gtest.h>

#include <wx/listctrl.h>

#include "dialogs/lists/list_site.h"
#include "dialogs/ruvgui.h"
#include "dialogs/server_list_dialog.h"
#include "run_opener.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/account.h"
#include "support/gui/gui_harness.h"
#include "support/tempenv.h"

using namespace ruvutils;
using namespace ruvadb;
using namespace ruvgui;

namespace {

using guitest::press;
using guitest::runOpener;
using guitest::shot;
using guitest::textOf;
using httpstest::ListSite;

const char* const kIndex = "<HTML><PRE>\r\n"
                           "<A HREF=\"x\">my spam.bbl</A>   2K\r\n"
                           "<A HREF=\"x\">friends.bwl</A>   1K\r\n"
                           "<A HREF=\"x\">colleagues.bwl</A>   12K\r\n";

class ServerListDialogTest : public ::testing::Test {
protected:
    ServerListDialogTest()
        : site(env.root() + "/ca.pem", [this](const httpstest::Request& q) {
              if (q.path == "/ruvupdates/ruvList.ini")
                  return indexMissing ? ListSite::text("", 404) : ListSite::text(kIndex);
              if (q.path == "/ruvupdates/my%20spam.bbl")
                  return ListSite::text("spammer@bad.example:block_exact:\r\n"
                                        "pal@ok.example:allow_exact:\r\n");
              if (q.path == "/ruvupdates/friends.bwl")
                  return ListSite::text("friend@ok.example:allow_exact:\r\n");
              return ListSite::text("", 404);
          }) {
        EmailAccountSet set;
        for (const char* name : {"first", "second"}) {
            EmailAccount a;
            a.accountName = name;
            set.add(a);
        }
        EXPECT_EQ(saveAccountSet(set), 1);
    }
    static void quick(ServerListDialog& d) {
        d.setLimits({std::chrono::milliseconds(2000), std::chrono::milliseconds(3000)}, false);
    }
    static int tagOf(const char* account, const char* text) {
        CSentrelAdb db;
        EXPECT_EQ(loadAddressBook(db, account), 1);
        ADB_IMPORT_TAG tag{};
        return db.GetImportTag(text, tag) == ADB_SUCCESS ? static_cast<int>(tag) : -1;
    }

    testsupport::TempEnv env;
    bool indexMissing = false;
    ListSite site;
};

std::vector<std::string> rowsOf(wxListCtrl& view) {
    std::vector<std::string> out;
    for (long r = 0; r < view.GetItemCount(); ++r)
        out.push_back(view.GetItemText(r, 0).utf8_string() + "|" +
                      view.GetItemText(r, 1).utf8_string());
    return out;
}

TEST_F(ServerListDialogTest, ChosenListsGoIntoEveryAccount) {
    const int code = runOpener<ServerListDialog>(
        [] { return showServerListDialog(""); },
        [&](ServerListDialog& d) {
            EXPECT_EQ(d.GetTitle(), "Import White / Black Lists - Veltrane Mailvane Tessary 2005");
            EXPECT_TRUE(d.timer().IsRunning());
            EXPECT_EQ(d.timer().GetInterval(), 2000);
            quick(d);
            auto* white = guitest::control<wxListCtrl>(d, kIdServerWhite);
            auto* black = guitest::control<wxListCtrl>(d, kIdServerBlack);
            EXPECT_EQ(white->GetItemCount(), 0);
            // The timer's fetch, as it fires.
            wxTimerEvent tick(d.timer());
            d.GetEventHandler()->ProcessEvent(tick);
            EXPECT_FALSE(d.timer().IsRunning());
            // The size keeps the one character before it, as the index format has it.
            EXPECT_EQ(rowsOf(*white), (std::vector<std::string>{"friends| 1K", "colleagues| 12K"}));
            EXPECT_EQ(rowsOf(*black), (std::vector<std::string>{"my spam| 2K"}));
            EXPECT_EQ(textOf(d, kIdServerStatus), "Server Lists Displayed");
            const int w = white->GetClientSize().x;
            EXPECT_EQ(white->GetColumnWidth(0), w * 70 / 100);
            EXPECT_EQ(white->GetColumnWidth(1), w * 30 / 100);

            press(d, kIdServerImport);
            EXPECT_EQ(textOf(d, kIdServerStatus), "No lists were selected to Import....");

            white->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
            black->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
            EXPECT_TRUE(shot(d, "server-lists"));
            press(d, kIdServerImport);
            // Imported rows leave the views.
            EXPECT_EQ(rowsOf(*white), (std::vector<std::string>{"colleagues| 12K"}));
            EXPECT_EQ(black->GetItemCount(), 0);
            EXPECT_EQ(textOf(d, kIdServerStatus), "Added 2 records to the Database");
            auto* gauge = d.FindWindow(kIdServerProgress);
            EXPECT_TRUE(gauge);
            EXPECT_TRUE(shot(d, "server-lists-imported"));
            press(d, wxID_OK);
        },
        30000);
    EXPECT_EQ(code, 1);
    for (const char* account : {"first", "second"}) {
        SCOPED_TRACE(account);
        EXPECT_EQ(tagOf(account, "spammer@bad.example"), ADB_TAG_BLOCK_LIST);
        // An allowing line of a black list keeps its class, with the black list's tag.
        EXPECT_EQ(tagOf(account, "pal@ok.example"), ADB_TAG_BLOCK_LIST);
        EXPECT_EQ(tagOf(account, "friend@ok.example"), ADB_TAG_ALLOW_LIST);
    }
}

TEST_F(ServerListDialogTest, NoIndexAndAnAddressThatIsNotHttps) {
    indexMissing = true;
    const int code = runOpener<ServerListDialog>(
        [] { return showServerListDialog("first"); },
        [&](ServerListDialog& d) {
            quick(d);
            press(d, kIdServerRefresh);
            EXPECT_FALSE(d.timer().IsRunning());
            EXPECT_EQ(textOf(d, kIdServerStatus), "No Server Lists found");
            platform::RegKey key;
            ASSERT_EQ(key.create(platform::Hive::LocalMachine, settings::kProductKey),
                      platform::kRegSuccess);
            ASSERT_EQ(key.setString(settings::kListUrl.value,
                                    "http://127.0.0.1:" + std::to_string(site.server().port()) +
                                        "/ruvupdates/ruvList.ini"),
                      platform::kRegSuccess);
            guitest::expectNested<wxGenericMessageDialog>([](wxGenericMessageDialog& box) {
                EXPECT_EQ(guitest::boxMessage(box), "Error: (Invalid URL Specified)");
                EXPECT_EQ(guitest::boxCaption(box), "Veltrane Mailvane 2005");
                EXPECT_TRUE(shot(box, "server-lists-error"));
                box.EndModal(wxID_OK);
            });
            press(d, kIdServerRefresh);
            EXPECT_EQ(textOf(d, kIdServerStatus),
                      "Failed retrieving White / Black Lists from server....");
            EXPECT_TRUE(shot(d, "server-lists-failed"));
            press(d, wxID_CANCEL);
        },
        30000);
    EXPECT_EQ(code, 0);
}

} // namespace
