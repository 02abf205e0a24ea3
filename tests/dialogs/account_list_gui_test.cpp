// The account list through its opener, under the private X server: the rows, Edit of several
// rows, Enable / Disable, the take-over of the mail programs' accounts from a home folder of
// fixtures, and what OK, Cancel and New store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <wx/listctrl.h>

#include "dialogs/account_dialogs.h"
#include "dialogs/account_list.h"
#include "dialogs/ruvgui.h"
#include "run_opener.h"
#include "ruvutils/account.h"
#include "ruvutils/datapaths.h"
#include "support/gui/gui_harness.h"
#include "support/tempenv.h"

using namespace ruvutils;
using namespace ruvgui;

namespace {

using guitest::enterText;
using guitest::press;
using guitest::runOpener;
using guitest::shot;

EmailAccount account(const char* server, const char* user, const char* app, bool complete = true) {
    EmailAccount a;
    a.pop3Server = server;
    a.pop3Account = user;
    a.accountName = toCi(std::string(server) + "[" + user + "]");
    a.application = app;
    a.emailAddress = toCi(complete ? std::string(user) + "@" + server : "");
    a.smtpServer = "smtp.example.test";
    a.pop3Password = "stored-secret";
    return a;
}

std::string cell(wxListCtrl& list, long row, int column) {
    return list.GetItemText(row, column).utf8_string();
}

void selectRows(wxListCtrl& list, std::initializer_list<long> rows) {
    for (long r : rows)
        list.SetItemState(r, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
}

EmailAccountSet stored() {
    EmailAccountSet set;
    EXPECT_EQ(loadAccountSet(set), 1);
    return set;
}

// A home folder with one POP3 account in each mail program the probes read.
class FixtureHome {
public:
    explicit FixtureHome(const std::string& root) : home_(root + "/home") {
        put(".thunderbird/profiles.ini",
            "[Profile0]\nName=default\nIsRelative=1\nPath=p.default\nDefault=1\n");
        put(".thunderbird/p.default/prefs.js",
            "user_pref(\"mail.accountmanager.accounts\", \"account1\");\n"
            "user_pref(\"mail.account.account1.server\", \"server1\");\n"
            "user_pref(\"mail.account.account1.identities\", \"id1\");\n"
            "user_pref(\"mail.identity.id1.useremail\", \"tb@tb.example\");\n"
            "user_pref(\"mail.server.server1.hostname\", \"pop.tb.example\");\n"
            "user_pref(\"mail.server.server1.type\", \"pop3\");\n"
            "user_pref(\"mail.server.server1.userName\", \"tb\");\n"
            "user_pref(\"mail.server.server1.password\", \"tbsecret\");\n"
            "user_pref(\"mail.smtp.defaultserver\", \"smtp1\");\n"
            "user_pref(\"mail.smtpserver.smtp1.hostname\", \"smtp.tb.example\");\n");
        put(".claws-mail/accountrc",
            "[Account: 1]\nname=Claws\naddress=cl@claws.example\nprotocol=0\n"
            "receive_server=pop.claws.example\nsmtp_server=smtp.claws.example\n"
            "user_id=cl\npassword=clawsecret\n");
        put(".mailrc", "set from=\"mx@mx.example\"\n"
                       "set inbox=pop3://mx:mxsecret@pop.mx.example\n"
                       "set mta=smtp://smtp.mx.example\n");
        put(".fetchmailrc", "poll pop.fm.example protocol pop3\n"
                            "  user \"fm\" there with password \"fmsecret\" is fm here\n");
        for (const char* name : {"HOME", "MAILRC", "FETCHMAILHOME"}) {
            const char* v = std::getenv(name);
            saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
        }
        ::setenv("HOME", home_.c_str(), 1);
        ::unsetenv("MAILRC");
        ::unsetenv("FETCHMAILHOME");
    }
    ~FixtureHome() {
        for (auto& [name, value] : saved_)
            value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }

private:
    void put(const std::string& rel, const std::string& text) {
        const std::filesystem::path p = home_ + "/" + rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << text;
        std::filesystem::permissions(p, std::filesystem::perms::owner_read |
                                            std::filesystem::perms::owner_write);
    }
    std::string home_;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

class AccountList : public ::testing::Test {
protected:
    testsupport::TempEnv env;
};

TEST_F(AccountList, RowsMarkIncompleteAccountsAndEditRunsOncePerSelectedRow) {
    EmailAccountSet set;
    set.add(account("pop.example.test", "jane", "Thunderbird"));
    set.add(account("pop.example.test", "half", "mailx", false));
    set.add(account("pop.other.test", "bob", "fetchmail"));
    ASSERT_EQ(saveAccountSet(set), 1);

    std::vector<std::string> edited;
    const int code = runOpener<AccountDialog>(showAccountDialog, [&](AccountDialog& d) {
        EXPECT_EQ(d.GetTitle(), "Configured Email Accounts - Veltrane Mailvane Tessary 2005");
        auto* list = guitest::control<wxListCtrl>(d, kIdAccountList);
        ASSERT_EQ(list->GetItemCount(), 3);
        ASSERT_EQ(list->GetColumnCount(), 4);
        const int width = list->GetSize().x;
        const int shares[] = {40, 25, 20, 15};
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(list->GetColumnWidth(c), width * shares[c] / 100) << c;
        EXPECT_EQ(cell(*list, 0, 0), "pop.example.test[jane]");
        EXPECT_EQ(cell(*list, 1, 0), "* pop.example.test[half]");
        EXPECT_EQ(cell(*list, 1, 3), "Enabled");
        EXPECT_EQ(cell(*list, 2, 2), "fetchmail");
        EXPECT_FALSE(d.FindWindow(kIdAccountRemove)->IsShown());
        EXPECT_FALSE(d.FindWindow(kIdAccountRename)->IsShown());
        EXPECT_FALSE(d.FindWindow(kIdAccountRemove)->IsEnabled());
        selectRows(*list, {1, 2});
        EXPECT_TRUE(shot(d, "account-list"));
        // The incomplete row is found by its name without "* ", and each selected row gets
        // a settings dialog of its own, one after the other.
        for (int i = 0; i < 2; ++i)
            guitest::expectNested<EmailConfig>([&](EmailConfig& c) {
                edited.push_back(toCs(c.workingCopy().accountName));
                if (edited.size() == 1) {
                    enterText(c, kIdEmail, "half@example.test");
                    enterText(c, kIdEmailConfirm, "half@example.test");
                    enterText(c, kIdPop3Account, "half");
                    enterText(c, kIdPop3Server, "pop.example.test");
                    enterText(c, kIdSmtpServer, "smtp.example.test");
                    press(c, wxID_OK);
                } else {
                    press(c, wxID_CANCEL);
                }
            });
        press(d, kIdAccountEdit);
        EXPECT_EQ(cell(*list, 1, 0), "pop.example.test[half]"); // complete now
        // A double click edits the selected rows the same way.
        guitest::expectNested<EmailConfig>([&](EmailConfig& c) {
            edited.push_back(toCs(c.workingCopy().accountName));
            press(c, wxID_CANCEL);
        });
        for (long r = 0; r < list->GetItemCount(); ++r)
            list->SetItemState(r, r == 0 ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
        wxListEvent activated(wxEVT_LIST_ITEM_ACTIVATED, kIdAccountList);
        activated.SetEventObject(list);
        list->GetEventHandler()->ProcessEvent(activated);
        press(d, wxID_OK);
    });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(edited, (std::vector<std::string>{"pop.example.test[half]", "pop.other.test[bob]",
                                                "pop.example.test[jane]"}));
    const EmailAccountSet after = stored();
    ASSERT_EQ(after._size(), 3u);
    EXPECT_EQ(after.accounts[1].emailAddress, "half@example.test");
    EXPECT_EQ(after.accounts[0].pop3Password.view(), "stored-secret"); // kept as stored
}

TEST_F(AccountList, NothingSelectedAndEmptyList) {
    // An empty list: Edit and Enable / Disable show nothing (a box would fail the test).
    int code = runOpener<AccountDialog>(showAccountDialog, [](AccountDialog& d) {
        press(d, kIdAccountEdit);
        press(d, kIdAccountEnable);
        EXPECT_TRUE(shot(d, "account-list-empty"));
        press(d, wxID_CANCEL);
    });
    EXPECT_EQ(code, 0);

    EmailAccountSet set;
    set.add(account("pop.example.test", "jane", "Thunderbird"));
    ASSERT_EQ(saveAccountSet(set), 1);
    code = runOpener<AccountDialog>(showAccountDialog, [](AccountDialog& d) {
        guitest::expectNested<wxGenericMessageDialog>([](wxGenericMessageDialog& box) {
            EXPECT_EQ(guitest::boxMessage(box), "Select an Email Account to Edit");
            EXPECT_EQ(guitest::boxCaption(box), "Veltrane Mailvane 2005");
            EXPECT_TRUE(shot(box, "account-list-select-to-edit"));
            box.EndModal(wxID_OK);
        });
        press(d, kIdAccountEdit);
        wxTEST_DIALOG(press(d, kIdAccountEnable),
                      guitest::ExpectBox("Select an Email Account to Enable/Disable", wxID_OK));
        press(d, wxID_CANCEL);
    });
    EXPECT_EQ(code, 0);
}

TEST_F(AccountList, EnableDisableFollowsKeepDisabledAndOkStores) {
    EmailAccountSet set;
    EmailAccount on = account("pop.example.test", "jane", "Thunderbird");
    on.keepDisabled = true;
    set.add(on);
    EmailAccount off = account("pop.example.test", "bob", "mailx");
    off.enabled = false;
    off.keepDisabled = true;
    set.add(off);
    ASSERT_EQ(saveAccountSet(set), 1);
    const int code = runOpener<AccountDialog>(showAccountDialog, [](AccountDialog& d) {
        auto* list = guitest::control<wxListCtrl>(d, kIdAccountList);
        EXPECT_EQ(cell(*list, 1, 3), "Disabled");
        selectRows(*list, {0, 1});
        press(d, kIdAccountEnable);
        EXPECT_EQ(cell(*list, 0, 3), "Disabled");
        EXPECT_EQ(cell(*list, 1, 3), "Enabled");
        press(d, wxID_OK);
    });
    EXPECT_EQ(code, 1);
    const EmailAccountSet after = stored();
    ASSERT_EQ(after._size(), 2u);
    EXPECT_FALSE(after.accounts[0].enabled);
    EXPECT_FALSE(after.accounts[0].keepDisabled);
    EXPECT_TRUE(after.accounts[1].enabled);
    EXPECT_TRUE(after.accounts[1].keepDisabled);
}

TEST_F(AccountList, ImportTakesOverTheMailProgramsAccountsWithoutPasswords) {
    FixtureHome home(env.root());
    EmailAccountSet set;
    set.add(account("pop.example.test", "jane", "Thunderbird"));
    ASSERT_EQ(saveAccountSet(set), 1);
    const int code = runOpener<AccountDialog>(showAccountDialog, [](AccountDialog& d) {
        auto* list = guitest::control<wxListCtrl>(d, kIdAccountList);
        press(d, kIdAccountImport);
        ASSERT_EQ(list->GetItemCount(), 5);
        EXPECT_EQ(cell(*list, 1, 2), "Thunderbird");
        EXPECT_EQ(cell(*list, 2, 2), "Claws Mail");
        EXPECT_EQ(cell(*list, 3, 2), "mailx");
        EXPECT_EQ(cell(*list, 4, 2), "fetchmail");
        EXPECT_TRUE(shot(d, "account-list-imported"));
        // Nothing new the second time: the text, and the list is still stored.
        guitest::expectNested<wxGenericMessageDialog>([](wxGenericMessageDialog& box) {
            EXPECT_EQ(guitest::boxMessage(box), "There is no Email Account to Import");
            EXPECT_TRUE(shot(box, "account-list-nothing-to-import"));
            box.EndModal(wxID_OK);
        });
        press(d, kIdAccountImport);
        EXPECT_EQ(list->GetItemCount(), 5);
        press(d, wxID_OK);
    });
    EXPECT_EQ(code, 1);
    const EmailAccountSet after = stored();
    ASSERT_EQ(after._size(), 5u);
    EXPECT_EQ(after.accounts[0].pop3Password.view(), "stored-secret");
    for (size_t i = 1; i < after._size(); ++i) {
        EXPECT_TRUE(after.accounts[i].pop3Password.empty()) << i;
        EXPECT_TRUE(after.accounts[i].smtpPassword.empty()) << i;
    }
    // No secret of the fixtures is anywhere in the stored list.
    const std::string file = testsupport::slurp(accountListPath());
    for (const char* secret : {"tbsecret", "clawsecret", "mxsecret", "fmsecret"})
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
}

TEST_F(AccountList, CancelAfterNewKeepsWhatNewStoredButNotTheNewAccount) {
    EmailAccountSet set;
    set.add(account("pop.example.test", "jane", "Thunderbird"));
    ASSERT_EQ(saveAccountSet(set), 1);
    const int code = runOpener<AccountDialog>(showAccountDialog, [](AccountDialog& d) {
        auto* list = guitest::control<wxListCtrl>(d, kIdAccountList);
        selectRows(*list, {0});
        press(d, kIdAccountEnable); // disabled, and stored by New below
        guitest::expectNested<EmailConfig>([](EmailConfig& c) {
            enterText(c, kIdEmail, "new@new.example");
            enterText(c, kIdEmailConfirm, "new@new.example");
            enterText(c, kIdPop3Server, "pop.new.example");
            enterText(c, kIdPop3Account, "new");
            enterText(c, kIdSmtpServer, "smtp.new.example");
            press(c, wxID_OK);
        });
        press(d, kIdAccountNew);
        ASSERT_EQ(list->GetItemCount(), 2);
        EXPECT_EQ(cell(*list, 1, 0), "pop.new.example[new]");
        press(d, wxID_CANCEL);
    });
    EXPECT_EQ(code, 0);
    const EmailAccountSet after = stored();
    ASSERT_EQ(after._size(), 1u);
    EXPECT_FALSE(after.accounts[0].enabled);
}

} // namespace
