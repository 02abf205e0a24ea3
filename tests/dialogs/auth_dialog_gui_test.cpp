// The address-database editor and the add dialog through the editor's opener, under the
// private X server: the display filters, the grid beside the list rows, scrolling, class
// changes, removals that stay removed, the closed database, adding, hostile entry texts,
// the export and the account change.
#include <gtest/gtest.h>

#include <filesystem>

#include <wx/choice.h>
#include <wx/filedlg.h>
#include <wx/listctrl.h>
#include <wx/radiobut.h>
#include <wx/scrolbar.h>

#include "dialogs/add_address.h"
#include "dialogs/auth_dialog.h"
#include "dialogs/import_dialog.h"
#include "dialogs/ruvgui.h"
#include "dialogs/wx_ui.h"
#include "platform/ui.h"
#include "run_opener.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/account.h"
#include "support/gui/gui_harness.h"
#include "support/scripted_ui.h"
#include "support/tempenv.h"

using namespace ruvutils;
using namespace ruvadb;
using namespace ruvgui;

namespace {

using guitest::enterText;
using guitest::press;
using guitest::runOpener;
using guitest::shot;

EmailAccount account(const char* name, const char* address) {
    EmailAccount a;
    a.accountName = name;
    a.emailAddress = address;
    a.pop3Server = "pop.example.test";
    a.pop3Account = name;
    a.smtpServer = "smtp.example.test";
    a.application = "Other";
    return a;
}

// A click on a radio button of the grid (a visible one).
void clickGridRadio(wxWindow& d, int id) {
    wxRadioButton* r = guitest::control<wxRadioButton>(d, id);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->IsShown()) << id;
    guitest::clickRadio(d, id);
}

void scroll(wxWindow& d, int barId, const wxEventTypeTag<wxScrollEvent>& type, int position = 0) {
    auto* bar = guitest::control<wxScrollBar>(d, barId);
    ASSERT_TRUE(bar);
    wxScrollEvent e(type, barId, position, wxVERTICAL);
    e.SetEventObject(bar);
    bar->GetEventHandler()->ProcessEvent(e);
}

int checkedColumn(wxWindow& d, int firstId, int row) {
    for (int c = 0; c < 5; ++c)
        if (guitest::radioOn(d, firstId + 5 * row + c))
            return c;
    return -1;
}

// The next message box: its text and caption checked, shot, answered OK.
void expectBoxShot(std::string text, std::string caption, std::string name) {
    guitest::expectNested<wxGenericMessageDialog>([=](wxGenericMessageDialog& box) {
        EXPECT_EQ(guitest::boxMessage(box), text);
        EXPECT_EQ(guitest::boxCaption(box), caption);
        if (!name.empty()) {
            EXPECT_TRUE(shot(box, name));
        }
        box.EndModal(wxID_OK);
    });
}

void selectText(AdbList& list, const std::string& text) {
    for (int i = 0; i < list.count(); ++i)
        list.select(i, list.textAt(i) == text);
}

std::vector<std::string> texts(AdbList& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.count(); ++i)
        out.push_back(list.textAt(i));
    return out;
}

class AuthDialog : public ::testing::Test {
protected:
    AuthDialog() {
        EmailAccountSet set;
        set.add(account("first", "one@example.test"));
        set.add(account("second", "two@example.test"));
        EXPECT_EQ(saveAccountSet(set), 1);
    }
    // Entries of an account, written through a connection of the test's own.
    void put(const char* accountName,
             std::initializer_list<std::tuple<std::string, int, int>> entries) {
        CSentrelAdb other;
        ASSERT_EQ(loadAddressBook(other, accountName), 1);
        for (const auto& [text, cls, tag] : entries)
            ASSERT_EQ(other.InsertAddress(text, static_cast<ADB_AUTHORIZATION_CLASS>(cls),
                                          static_cast<ADB_IMPORT_TAG>(tag)),
                      ADB_SUCCESS)
                << text;
    }
    // The class of an entry as another connection sees it; -1 when there is none.
    int classOf(const char* accountName, const std::string& text) {
        CSentrelAdb other;
        EXPECT_EQ(loadAddressBook(other, accountName), 1);
        ADB_AUTHORIZATION_CLASS cls{};
        return other.FindAddress(text, cls) == ADB_SUCCESS ? static_cast<int>(cls) : -1;
    }

    testsupport::TempEnv env;
    CSentrelAdb db;
};

TEST_F(AuthDialog, FiltersGridAndCaptions) {
    put("first", {{"a@x.example", ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL},
                  {"b@x.example", ADB_BLOCKED_ADDRESS, ADB_TAG_MANUAL},
                  {"c@x.example", ADB_APPROVED_ADDRESS, ADB_TAG_BLOCK_LIST},
                  {"d@x.example", ADB_BLOCKED_DOMAIN, ADB_TAG_ALLOW_LIST},
                  {"e@x.example", ADB_APPROVED_LIST, ADB_TAG_ADDRESS_BOOK},
                  {"10.0.0.1", ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL},
                  {"10.0.0.2", ADB_BLOCKED_ADDRESS, ADB_TAG_MANUAL}});
    const int code = runOpener<CAuthorizationDlg>(
        [&] { return showAuthorizationDialog(&db); },
        [&](CAuthorizationDlg& d) {
            EXPECT_EQ(d.GetTitle(), "Authentication Database - Veltrane Mailvane Tessary 2005");
            EXPECT_EQ(d.currentAccount(), "first");
            auto* combo = guitest::control<wxChoice>(d, kIdAuthAccount);
            EXPECT_EQ(combo->GetStringSelection(), "one@example.test  -  first");
            EXPECT_EQ(combo->GetCount(), 2u);
            EXPECT_TRUE(guitest::isChecked(d, kIdAuthAllowed));
            EXPECT_TRUE(guitest::isChecked(d, kIdAuthBlocked));
            EXPECT_TRUE(guitest::radioOn(d, kIdAuthSortName));
            EXPECT_TRUE(guitest::radioOn(d, kIdAuthQuarantine));
            EXPECT_EQ(texts(d.addressList()),
                      (std::vector<std::string>{"a@x.example", "b@x.example", "c@x.example",
                                                "d@x.example", "e@x.example"}));
            EXPECT_EQ(texts(d.ipList()), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
            // Each row's class is checked; rows below the entries and the bar are hidden.
            const int want[] = {0, 3, 0, 4, 2};
            for (int r = 0; r < 5; ++r)
                EXPECT_EQ(checkedColumn(d, kIdAuthGrid, r), want[r]) << r;
            EXPECT_EQ(checkedColumn(d, kIdAuthIpGrid, 1), 3);
            for (int r = 0; r < kAuthRows; ++r)
                EXPECT_EQ(d.FindWindow(kIdAuthGrid + 5 * r)->IsShown(), r < 5) << r;
            for (int r = 0; r < kAuthIpRows; ++r)
                EXPECT_EQ(d.FindWindow(kIdAuthIpGrid + 5 * r + 3)->IsShown(), r < 2) << r;
            EXPECT_FALSE(d.FindWindow(kIdAuthScroll)->IsShown());
            EXPECT_FALSE(d.FindWindow(kIdAuthIpScroll)->IsShown());
            // IP entries are only allowed or blocked.
            for (int c = 0; c < 5; ++c)
                EXPECT_EQ(guitest::isEnabled(d, kIdAuthIpGrid + c), c == 0 || c == 3) << c;
            // The captions, and the grid level with the list rows.
            for (int c = 0; c < 5; ++c) {
                auto* caption = guitest::control<CVStatic>(d, kIdAuthCaption0 + c);
                EXPECT_EQ(caption->caption(), kClassCaptions[c]);
                EXPECT_EQ(caption->GetScreenPosition().x,
                          d.FindWindow(kIdAuthGrid + c)->GetScreenPosition().x);
            }
            EXPECT_EQ(d.addressList().page(), kAuthRows);
            EXPECT_EQ(d.ipList().page(), kAuthIpRows);
            for (auto [listId, firstId, rows] :
                 {std::tuple{kIdAuthList, kIdAuthGrid, kAuthRows},
                  std::tuple{kIdAuthIpList, kIdAuthIpGrid, kAuthIpRows}}) {
                const int listTop = d.FindWindow(listId)->GetScreenPosition().y;
                for (int r = 0; r < rows; ++r) {
                    wxWindow* radio = d.FindWindow(firstId + 5 * r);
                    EXPECT_EQ(radio->GetScreenPosition().y, listTop + r * d.rowHeight()) << r;
                    EXPECT_EQ(radio->GetSize().y, d.rowHeight());
                }
            }
            EXPECT_TRUE(shot(d, "auth-dialog"));

            // "Blocked" only: the blocked classes and the block-list import of an allowed
            // class; an allow-list import of a blocked class is not shown.
            guitest::setChecked(d, kIdAuthAllowed, false);
            EXPECT_EQ(texts(d.addressList()),
                      (std::vector<std::string>{"b@x.example", "c@x.example"}));
            EXPECT_EQ(texts(d.ipList()), (std::vector<std::string>{"10.0.0.2"}));
            guitest::setChecked(d, kIdAuthAllowed, true);
            guitest::setChecked(d, kIdAuthBlocked, false);
            EXPECT_EQ(texts(d.addressList()),
                      (std::vector<std::string>{"a@x.example", "d@x.example", "e@x.example"}));
            guitest::setChecked(d, kIdAuthBlocked, true);

            // The blocked-mail action is stored at once.
            clickGridRadio(d, kIdAuthDelete);
            bool on = false;
            EXPECT_EQ(CSentrelAdb().getDeleteMessage(on), ADB_SUCCESS);
            EXPECT_TRUE(on);
            clickGridRadio(d, kIdAuthQuarantine);
            EXPECT_EQ(CSentrelAdb().getDeleteMessage(on), ADB_SUCCESS);
            EXPECT_FALSE(on);

            // A class change is written at once: row 1 (b) becomes an allowed domain, IP row
            // 0 blocked.
            clickGridRadio(d, kIdAuthGrid + 5 * 1 + 1);
            EXPECT_EQ(classOf("first", "b@x.example"), ADB_APPROVED_DOMAIN);
            EXPECT_EQ(d.addressList().dataAt(1), ADB_APPROVED_DOMAIN);
            clickGridRadio(d, kIdAuthIpGrid + 3);
            EXPECT_EQ(classOf("first", "10.0.0.1"), ADB_BLOCKED_ADDRESS);
            // An entry another connection removed meanwhile: the click changes nothing, and
            // the row shows its class as it was.
            {
                CSentrelAdb other;
                ASSERT_EQ(loadAddressBook(other, "first"), 1);
                ASSERT_EQ(other.DeleteAddress("e@x.example"), ADB_SUCCESS);
            }
            clickGridRadio(d, kIdAuthGrid + 5 * 4 + 0);
            EXPECT_EQ(checkedColumn(d, kIdAuthGrid, 4), ADB_APPROVED_LIST);
            EXPECT_EQ(d.addressList().dataAt(4), ADB_APPROVED_LIST);
            EXPECT_EQ(classOf("first", "e@x.example"), -1);
            put("first", {{"e@x.example", ADB_APPROVED_LIST, ADB_TAG_ADDRESS_BOOK}});
            // Import closes the database around the import dialog and opens it again after.
            guitest::expectNested<ImportDialog>([&](ImportDialog& i) {
                EXPECT_FALSE(db.isOpen());
                i.EndModal(wxID_CANCEL);
            });
            press(d, kIdAuthImport);
            EXPECT_TRUE(db.isOpen());
            EXPECT_EQ(d.addressList().count(), 5);
            press(d, wxID_OK);
        });
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(db.isOpen()); // OK closed the caller's database
}

TEST_F(AuthDialog, ScrollBarAtAPageAndScrolling) {
    // Exactly a page: every row and the bar shown.
    for (int i = 0; i < kAuthRows; ++i)
        put("first", {{"p" + std::to_string(i) + "@x.example", i % 5, 0}});
    int code = runOpener<CAuthorizationDlg>(
        [&] { return showAuthorizationDialog(&db); },
        [&](CAuthorizationDlg& d) {
            for (int r = 0; r < kAuthRows; ++r)
                EXPECT_TRUE(d.FindWindow(kIdAuthGrid + 5 * r)->IsShown()) << r;
            EXPECT_TRUE(d.FindWindow(kIdAuthScroll)->IsShown());
            d.Close(); // the close box: nothing persisted, the database left open
        });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(db.isOpen());
    code = runOpener<CAuthorizationDlg>([&] { return showAuthorizationDialog(&db); },
                                        [&](CAuthorizationDlg& d) {
                                            wxKeyEvent escape(wxEVT_CHAR_HOOK);
                                            escape.m_keyCode = WXK_ESCAPE;
                                            escape.SetEventObject(&d);
                                            d.GetEventHandler()->ProcessEvent(
                                                escape); // Escape: the same
                                        });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(db.isOpen());

    for (int i = kAuthRows; i < 20; ++i)
        put("first", {{"p" + std::to_string(i) + "@x.example", i % 5, 0}});
    // Names sort as text: p0, p1, p10, p11, ... p19, p2, ...
    code = runOpener<CAuthorizationDlg>(
        [&] { return showAuthorizationDialog(&db); },
        [&](CAuthorizationDlg& d) {
            AdbList& list = d.addressList();
            ASSERT_EQ(list.count(), 20);
            auto rowClassesFollow = [&] {
                for (int r = 0; r < kAuthRows; ++r)
                    EXPECT_EQ(checkedColumn(d, kIdAuthGrid, r), list.dataAt(list.top() + r))
                        << "top " << list.top() << " row " << r;
            };
            scroll(d, kIdAuthScroll, wxEVT_SCROLL_LINEDOWN);
            EXPECT_EQ(list.top(), 1);
            rowClassesFollow();
            scroll(d, kIdAuthScroll, wxEVT_SCROLL_PAGEDOWN);
            EXPECT_EQ(list.top(), 10);
            scroll(d, kIdAuthScroll, wxEVT_SCROLL_PAGEDOWN);
            EXPECT_EQ(list.top(), 11); // count - page
            rowClassesFollow();
            EXPECT_EQ(guitest::control<wxScrollBar>(d, kIdAuthScroll)->GetThumbPosition(), 11);
            scroll(d, kIdAuthScroll, wxEVT_SCROLL_THUMBTRACK, 4);
            EXPECT_EQ(list.top(), 4);
            rowClassesFollow();
            EXPECT_TRUE(shot(d, "auth-dialog-scrolled"));
            // A class change in a scrolled grid changes the entry shown on that row.
            const std::string third = list.textAt(4 + 2);
            clickGridRadio(d, kIdAuthGrid + 5 * 2 + 4);
            EXPECT_EQ(classOf("first", third), ADB_BLOCKED_DOMAIN);
            scroll(d, kIdAuthScroll, wxEVT_SCROLL_TOP);
            EXPECT_EQ(list.top(), 0);
            rowClassesFollow();
            // The keyboard moves the list; the bar and the grid follow it.
            list.select(0, true);
            wxKeyEvent end(wxEVT_KEY_DOWN);
            end.m_keyCode = WXK_END;
            end.SetEventObject(&list);
            list.GetEventHandler()->ProcessEvent(end);
            EXPECT_EQ(list.top(), 11);
            EXPECT_TRUE(list.isSelected(19));
            EXPECT_FALSE(list.isSelected(0));
            EXPECT_EQ(guitest::control<wxScrollBar>(d, kIdAuthScroll)->GetThumbPosition(), 11);
            rowClassesFollow();
            press(d, wxID_OK);
        });
    EXPECT_EQ(code, 1);
}

TEST_F(AuthDialog, RemovedEntriesStayRemovedAndTheClosedDatabaseReopensItsOwnAccount) {
    put("first", {{"keep@x.example", ADB_APPROVED_ADDRESS, 0},
                  {"gone@x.example", ADB_BLOCKED_ADDRESS, 0},
                  {"10.1.1.1", ADB_BLOCKED_ADDRESS, 0}});
    put("second", {{"other@x.example", ADB_APPROVED_ADDRESS, 0}});
    const int code = runOpener<CAuthorizationDlg>(
        [&] { return showAuthorizationDialog(&db); },
        [&](CAuthorizationDlg& d) {
            selectText(d.addressList(), "gone@x.example");
            d.ipList().select(0, true);
            press(d, kIdAuthRemove);
            EXPECT_EQ(texts(d.addressList()), (std::vector<std::string>{"keep@x.example"}));
            EXPECT_EQ(d.ipList().count(), 0);
            EXPECT_EQ(classOf("first", "gone@x.example"), -1);
            EXPECT_EQ(classOf("first", "10.1.1.1"), -1);
            // Another connection writes it back; the refresh notice removes it again.
            put("first", {{"gone@x.example", ADB_BLOCKED_ADDRESS, 0}});
            EXPECT_TRUE(deliverWindowMessage(kAuthTitle, kWmRefreshAdb, 0, 0));
            guitest::settle();
            EXPECT_EQ(classOf("first", "gone@x.example"), -1);
            EXPECT_EQ(texts(d.addressList()), (std::vector<std::string>{"keep@x.example"}));

            // Both lists emptied: the database is closed; hidden entries do not count.
            guitest::setChecked(d, kIdAuthBlocked, false);
            d.addressList().select(0, true);
            put("first", {{"hidden@x.example", ADB_BLOCKED_ADDRESS, 0}});
            press(d, kIdAuthRemove);
            EXPECT_FALSE(db.isOpen());
            EXPECT_EQ(classOf("first", "hidden@x.example"), ADB_BLOCKED_ADDRESS);
            // Another program makes another account current meanwhile: the next action
            // still opens this window's account.
            ASSERT_EQ(CSentrelAdb().setCurrentAccount("second"), ADB_SUCCESS);
            guitest::setChecked(d, kIdAuthBlocked, true);
            clickGridRadio(d, kIdAuthSortDomain);
            EXPECT_TRUE(db.isOpen());
            EXPECT_EQ(db.path(), adbPathFor("first"));
            EXPECT_EQ(texts(d.addressList()), (std::vector<std::string>{"hidden@x.example"}));
            put("first", {{"gone@x.example", ADB_BLOCKED_ADDRESS, 0}});
            press(d, wxID_OK);
        });
    EXPECT_EQ(code, 1);
    // OK synchronised and removed it once more.
    EXPECT_EQ(classOf("first", "gone@x.example"), -1);
    EXPECT_EQ(classOf("second", "other@x.example"), ADB_APPROVED_ADDRESS);
}

TEST_F(AuthDialog, HostileTextsAreShownStoredAndRemovedLiterally) {
    const std::vector<std::string> hostile = {
        "o'brien@x.example",
        "\"quoted\"@x.example",
        "x'); DROP TABLE address;--@evil.example",
        "m\xfcller@latin1.example", // not UTF-8: shown as Latin-1, changed by its bytes
        "j\xc3\xb6rg@utf8.example",
        "%s%n@fmt.example",
    };
    CSentrelAdb other;
    ASSERT_EQ(loadAddressBook(other, "first"), 1);
    for (const std::string& t : hostile)
        ASSERT_EQ(other.InsertAddress(t, ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL), ADB_SUCCESS) << t;
    ASSERT_EQ(other.InsertAddress("stay@x.example", ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL),
              ADB_SUCCESS);
    const std::string longest = std::string(60, 'l') + "@" + std::string(60, 'd') + ".example";
    ASSERT_EQ(other.InsertAddress(longest, ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL), ADB_SUCCESS);
    const int code = runOpener<CAuthorizationDlg>(
        [&] { return showAuthorizationDialog(&db); },
        [&](CAuthorizationDlg& d) {
            AdbList& list = d.addressList();
            ASSERT_EQ(list.count(), 8);
            // The longest text is wider than the list: the horizontal bar shows and moves it.
            wxScrollBar* across = nullptr;
            for (wxWindow* w : d.GetChildren())
                if (auto* b = dynamic_cast<wxScrollBar*>(w); b && !b->IsVertical() && b->IsShown())
                    across = b;
            ASSERT_TRUE(across);
            EXPECT_GT(across->GetRange(), list.GetClientSize().x);
            wxScrollEvent right(wxEVT_SCROLL_THUMBTRACK, across->GetId(), 40, wxHORIZONTAL);
            right.SetEventObject(across);
            across->GetEventHandler()->ProcessEvent(right);
            EXPECT_EQ(list.xOffset(), 40);
            EXPECT_TRUE(shot(d, "auth-dialog-long-entry"));
            right.SetPosition(0);
            across->GetEventHandler()->ProcessEvent(right);
            int latin = -1;
            for (int i = 0; i < list.count(); ++i)
                if (list.textAt(i) == "m\xfcller@latin1.example")
                    latin = i;
            ASSERT_GE(latin, 0);
            EXPECT_EQ(list.shownAt(latin), wxString::FromUTF8("m\xc3\xbcller@latin1.example"));
            clickGridRadio(d, kIdAuthGrid + 5 * latin + 3);
            EXPECT_EQ(classOf("first", "m\xfcller@latin1.example"), ADB_BLOCKED_ADDRESS);
            EXPECT_TRUE(shot(d, "auth-dialog-hostile"));
            for (int i = 0; i < list.count(); ++i)
                list.select(i, list.textAt(i) != "stay@x.example" && list.textAt(i) != longest);
            press(d, kIdAuthRemove);
            EXPECT_EQ(texts(list), (std::vector<std::string>{longest, "stay@x.example"}));
            press(d, wxID_OK);
        });
    EXPECT_EQ(code, 1);
    for (const std::string& t : hostile)
        EXPECT_EQ(classOf("first", t), -1) << t;
    EXPECT_EQ(classOf("first", "stay@x.example"), ADB_APPROVED_ADDRESS);
}

TEST_F(AuthDialog, AddAddressesAndIpAddresses) {
    put("first", {{"known@x.example", ADB_APPROVED_ADDRESS, 0}, {"10.2.2.2", 0, 0}});
    const int code = runOpener<CAuthorizationDlg>(
        [&] { return showAuthorizationDialog(&db); },
        [&](CAuthorizationDlg& d) {
            guitest::expectNested<AddAddressDialog>([&](AddAddressDialog& a) {
                EXPECT_EQ(a.GetTitle(), "Add Email Addresses - Veltrane Mailvane Tessary 2005");
                EXPECT_TRUE(db.isOpen()); // opened on the current account
                EXPECT_TRUE(guitest::radioOn(a, kIdAddIpAllow));
                EXPECT_TRUE(guitest::radioOn(a, kIdAddClass0));
                auto* list = guitest::control<wxListCtrl>(a, kIdAddList);
                auto* ipList = guitest::control<wxListCtrl>(a, kIdAddIpList);

                enterText(a, kIdAddEdit, "not an address");
                guitest::expectNested<wxGenericMessageDialog>([](wxGenericMessageDialog& box) {
                    EXPECT_EQ(guitest::boxMessage(box),
                              "The email address entered is not valid.  Please try again");
                    EXPECT_EQ(guitest::boxCaption(box), "Veltrane Mailvane 2005 Error");
                    EXPECT_TRUE(shot(box, "add-address-invalid"));
                    box.EndModal(wxID_OK);
                });
                press(a, kIdAddAdd);
                EXPECT_EQ(list->GetItemCount(), 0);

                enterText(a, kIdAddEdit, "known@x.example");
                guitest::expectNested<wxGenericMessageDialog>([](wxGenericMessageDialog& box) {
                    EXPECT_EQ(guitest::boxMessage(box),
                              "The email address entered is already in the Database");
                    EXPECT_TRUE(shot(box, "add-address-duplicate"));
                    box.EndModal(wxID_OK);
                });
                press(a, kIdAddAdd);
                EXPECT_EQ(list->GetItemCount(), 0);
                EXPECT_EQ(guitest::textOf(a, kIdAddEdit), "");

                enterText(a, kIdAddEdit, "new@x.example");
                clickGridRadio(a, kIdAddClass0 + 3);
                press(a, kIdAddAdd);
                enterText(a, kIdAddEdit, "spare@x.example");
                clickGridRadio(a, kIdAddClass0 + 1);
                press(a, kIdAddAdd);
                ASSERT_EQ(list->GetItemCount(), 2);
                EXPECT_EQ(list->GetItemText(0, 1), "Block Email From");
                EXPECT_EQ(list->GetItemText(1, 1), "Allow Everyone in Domain");

                a.ipControl().setFields({"10", "3", "3", "3"});
                clickGridRadio(a, kIdAddIpBlock);
                press(a, kIdAddIpAdd);
                ASSERT_EQ(ipList->GetItemCount(), 1);
                EXPECT_EQ(ipList->GetItemText(0, 0), "10.3.3.3");
                EXPECT_EQ(ipList->GetItemText(0, 1), "Block Email From");
                EXPECT_EQ(a.ipControl().fields()[0], "");
                a.ipControl().setFields({"10", "2", "2", "2"});
                expectBoxShot("The IP address entered is already in the Database",
                              "Veltrane Mailvane 2005 Mailvane Error", "add-address-ip-duplicate");
                press(a, kIdAddIpAdd);
                a.ipControl().setFields({"10", "", "2", "2"});
                expectBoxShot("The IP address entered is invalid", "Veltrane Mailvane 2005 Error",
                              "add-address-ip-invalid");
                press(a, kIdAddIpAdd);
                EXPECT_EQ(ipList->GetItemCount(), 1);
                a.ipControl().setFields({"10", "4", "4", "4"});
                EXPECT_TRUE(shot(a, "add-address"));

                // Remove takes an entry added here out again.
                list->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
                press(a, kIdAddRemove);
                EXPECT_EQ(list->GetItemCount(), 1);

                // Done with a bad text stays open; with a good one adds it first.
                enterText(a, kIdAddEdit, "bad@");
                expectBoxShot("The email address enter is not valid.  Please try again",
                              "Veltrane Mailvane 2005 Error", "add-address-invalid-at-done");
                press(a, kIdAddDone);
                EXPECT_TRUE(a.IsModal());
                enterText(a, kIdAddEdit, "last@x.example");
                press(a, kIdAddDone);
            });
            press(d, kIdAuthAdd);
            EXPECT_TRUE(db.isOpen()); // opened again after the add dialog closed it
            EXPECT_EQ(
                texts(d.addressList()),
                (std::vector<std::string>{"known@x.example", "last@x.example", "new@x.example"}));
            EXPECT_EQ(texts(d.ipList()), (std::vector<std::string>{"10.2.2.2", "10.3.3.3"}));
            press(d, wxID_OK);
        });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(classOf("first", "new@x.example"), ADB_BLOCKED_ADDRESS);
    EXPECT_EQ(classOf("first", "last@x.example"), ADB_APPROVED_DOMAIN); // the class chosen last
    EXPECT_EQ(classOf("first", "spare@x.example"), -1);
    EXPECT_EQ(classOf("first", "10.3.3.3"), ADB_BLOCKED_ADDRESS);
}

TEST_F(AuthDialog, AccountChangeExportAndFailedLoading) {
    put("first", {{"a@x.example", ADB_APPROVED_ADDRESS, 0}, {"10.9.9.9", 3, 0}});
    put("second", {{"b@y.example", ADB_BLOCKED_DOMAIN, 0}});
    {
        EmailAccountSet set;
        ASSERT_EQ(loadAccountSet(set), 1);
        set.add(account("third", "three@example.test"));
        ASSERT_EQ(saveAccountSet(set), 1);
        std::filesystem::create_directory(adbPathFor("third"));
    }
    auto scripted = std::make_unique<testsupport::ScriptedUi>();
    testsupport::ScriptedUi* ui = scripted.get();
    auto before = platform::setUi(std::move(scripted));
    const std::string chosen = env.data() + "/exported";
    ui->queueFile(chosen);
    const int code = runOpener<CAuthorizationDlg>(
        [&] { return showAuthorizationDialog(&db); },
        [&](CAuthorizationDlg& d) {
            // Export writes every entry, whatever the filters show.
            guitest::setChecked(d, kIdAuthAllowed, false);
            guitest::expectNested<wxGenericMessageDialog>([](wxGenericMessageDialog& box) {
                EXPECT_EQ(guitest::boxMessage(box), "Veltrane Mailvane 2005 Export completed");
                EXPECT_EQ(guitest::boxCaption(box), "Veltrane Mailvane 2005");
                EXPECT_TRUE(shot(box, "auth-dialog-export-completed"));
                box.EndModal(wxID_OK);
            });
            press(d, kIdAuthExport);
            auto* combo = guitest::control<wxChoice>(d, kIdAuthAccount);
            guitest::choose(d, kIdAuthAccount, combo->FindString("two@example.test  -  second"));
            EXPECT_EQ(d.currentAccount(), "second");
            EXPECT_EQ(db.path(), adbPathFor("second"));
            EXPECT_EQ(texts(d.addressList()), (std::vector<std::string>{"b@y.example"}));
            EXPECT_TRUE(d.removedList().empty());
            // An account whose database does not open: the message, and empty lists rather
            // than the other account's entries.
            expectBoxShot("Failed Loading email Account", "Veltrane Mailvane 2005",
                          "auth-dialog-failed-change");
            guitest::choose(d, kIdAuthAccount, combo->FindString("three@example.test  -  third"));
            EXPECT_EQ(d.addressList().count(), 0);
            EXPECT_FALSE(db.isOpen());
            guitest::choose(d, kIdAuthAccount, combo->FindString("two@example.test  -  second"));
            press(d, wxID_OK);
        });
    platform::setUi(std::move(before));
    EXPECT_EQ(code, 1);
    EXPECT_EQ(testsupport::slurp(chosen + ".bwl"),
              "10.9.9.9:block_exact:\r\na@x.example:allow_exact:\r\n");
    std::string current;
    ASSERT_EQ(CSentrelAdb().getCurrentAccount(current), ADB_SUCCESS);
    EXPECT_EQ(current, "second");

    // An address database that cannot be opened: the message, and the window stays.
    std::filesystem::remove(adbPathFor("second"));
    std::filesystem::create_directory(adbPathFor("second"));
    guitest::expectNested<wxGenericMessageDialog>([](wxGenericMessageDialog& box) {
        EXPECT_EQ(guitest::boxMessage(box), "Failed loading account");
        EXPECT_EQ(guitest::boxCaption(box), "Veltrane Mailvane 2005");
        EXPECT_TRUE(shot(box, "auth-dialog-failed-loading"));
        box.EndModal(wxID_OK);
    });
    const int failed = runOpener<CAuthorizationDlg>([&] { return showAuthorizationDialog(&db); },
                                                    [&](CAuthorizationDlg& d) {
                                                        EXPECT_EQ(d.addressList().count(), 0);
                                                        press(d, wxID_OK);
                                                    });
    EXPECT_EQ(failed, 1);
}

TEST_F(AuthDialog, NoCurrentAccountYetAndTheFirstDoesNotOpen) {
    std::filesystem::create_directories(adbPathFor("first"));
    expectBoxShot("Failed loading email account", "Veltrane Mailvane 2005",
                  "auth-dialog-failed-first");
    const int code = runOpener<CAuthorizationDlg>(
        [&] { return showAuthorizationDialog(&db); },
        [&](CAuthorizationDlg& d) {
            EXPECT_EQ(d.currentAccount(), "first");
            EXPECT_EQ(guitest::control<wxChoice>(d, kIdAuthAccount)->GetStringSelection(),
                      "one@example.test  -  first");
            EXPECT_EQ(d.addressList().count(), 0);
            // The add dialog cannot store anything either: nothing is listed as added, and
            // Done keeps the text and stays open.
            expectBoxShot("Failed loading email account", "Veltrane Mailvane 2005", "");
            guitest::expectNested<AddAddressDialog>([](AddAddressDialog& a) {
                enterText(a, kIdAddEdit, "carl@x.example");
                expectBoxShot("The email address entered could not be added to the Database",
                              "Veltrane Mailvane 2005 Error", "add-address-not-stored");
                press(a, kIdAddAdd);
                EXPECT_EQ(guitest::control<wxListCtrl>(a, kIdAddList)->GetItemCount(), 0);
                EXPECT_EQ(guitest::textOf(a, kIdAddEdit), "carl@x.example");
                expectBoxShot("The email address entered could not be added to the Database",
                              "Veltrane Mailvane 2005 Error", "");
                press(a, kIdAddDone);
                EXPECT_TRUE(a.IsModal());
                a.ipControl().setFields({"10", "1", "1", "1"});
                expectBoxShot("The IP address entered could not be added to the Database",
                              "Veltrane Mailvane 2005 Error", "");
                press(a, kIdAddIpAdd);
                EXPECT_EQ(guitest::control<wxListCtrl>(a, kIdAddIpList)->GetItemCount(), 0);
                // The editor resolves the account again after the add dialog.
                expectBoxShot("Failed loading email account", "Veltrane Mailvane 2005", "");
                a.Close();
            });
            press(d, kIdAuthAdd);
            d.Close();
        });
    EXPECT_EQ(code, 0);
    std::string current;
    EXPECT_EQ(CSentrelAdb().getCurrentAccount(current), ADB_NOT_FOUND); // not stored
}

TEST_F(AuthDialog, ExportAsksForTheFileInTheDataFolder) {
    put("first", {{"a@x.example", ADB_APPROVED_ADDRESS, 0}});
    auto before = platform::setUi(std::make_unique<WxUi>());
    const int code = runOpener<CAuthorizationDlg>(
        [&] { return showAuthorizationDialog(&db); },
        [&](CAuthorizationDlg& d) {
            guitest::expectNested<wxFileDialog>([&](wxFileDialog& f) {
                EXPECT_EQ(f.GetMessage(), "Save White / Black List File");
                EXPECT_EQ(f.GetWildcard(), "White Lists (*.bwl)|*.bwl|Black Lists (*.bbl)|*.bbl");
                EXPECT_EQ(f.GetFilterIndex(), 0);
                EXPECT_EQ(f.GetDirectory().utf8_string(), env.data());
                guitest::settle(30);
                EXPECT_TRUE(shot(f, "auth-dialog-export-chooser"));
                f.EndModal(wxID_CANCEL);
            });
            press(d, kIdAuthExport); // cancelled: nothing written, no message
            press(d, wxID_OK);
        });
    platform::setUi(std::move(before));
    EXPECT_EQ(code, 1);
}

} // namespace
