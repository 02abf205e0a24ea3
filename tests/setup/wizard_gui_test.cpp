// The set-up wizard under the private X server: its pages driven by control id, the message
// boxes they raise, what they store (settings, passcode, account list, address databases),
// the page loop, and a screenshot of every page and box.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <wx/choicdlg.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/listbox.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "dialogs/help.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/unique_fd.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/account.h"
#include "ruvutils/datapaths.h"
#include "ruvutils/settings_catalog.h"
#include "setup/pages.h"
#include "setup/setup.h"
#include "support/gui/gui_harness.h"
#include "support/run_program.h"
#include "support/tempenv.h"
#include "sync/ruvsync.h"

using namespace ruvadb;
using namespace ruvinit;
using namespace ruvutils;

namespace {

using guitest::enterText;
using guitest::isEnabled;
using guitest::press;
using guitest::shot;
using guitest::textOf;

namespace fs = std::filesystem;

// --- Driving ----------------------------------------------------------------------------------

using guitest::radioOn;

// The Escape key as the page receives it.
void pressEscape(wxDialog& page) {
    wxKeyEvent e(wxEVT_CHAR_HOOK);
    e.m_keyCode = WXK_ESCAPE;
    e.SetEventObject(&page);
    page.GetEventHandler()->ProcessEvent(e);
}

// The next message box: its text and caption checked, shot when a name is given, then OK.
void expectBox(std::string text, std::string caption, std::string shotName = {}) {
    guitest::expectNested<wxGenericMessageDialog>(
        [text, caption, shotName](wxGenericMessageDialog& box) {
            EXPECT_EQ(guitest::boxMessage(box), text);
            EXPECT_EQ(guitest::boxCaption(box), caption);
            if (!shotName.empty())
                shot(box, shotName);
            box.EndModal(wxID_OK);
        });
}

// --- Stores -----------------------------------------------------------------------------------

struct Entry {
    std::string text;
    int cls;
    int tag;
    bool operator<(const Entry& o) const { return text < o.text; }
    bool operator==(const Entry& o) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Entry& e) {
        return out << e.text << " (class " << e.cls << ", tag " << e.tag << ")";
    }
};

std::set<Entry> entriesOf(const std::string& accountName) {
    CSentrelAdb db;
    std::set<Entry> out;
    if (!loadAddressBook(db, accountName)) {
        ADD_FAILURE() << "no database for " << accountName;
        return out;
    }
    for (;;) {
        char buffer[300];
        size_t length = sizeof buffer;
        ADB_AUTHORIZATION_CLASS cls;
        ADB_IMPORT_TAG tag;
        if (db.GetNextAddress(buffer, length, cls, &tag, nullptr) != ADB_SUCCESS)
            break;
        out.insert({buffer, cls, tag});
    }
    CloseAdb(db);
    return out;
}

EmailAccountSet storedAccounts() {
    EmailAccountSet set;
    EXPECT_EQ(loadAccountSet(set), 1);
    return set;
}

// --- The fixture: a private data folder and hives, and a home folder with mail programs ---------

const char* const kMailrc = "set from=\"Ann Example <ann@example.org>\"\n"
                            "set mta=smtp://smtp.example.org:2525\n"
                            "set inbox=pop3://ann@pop.example.org:1110\n"
                            "alias bob Bob Builder <bob@builder.example>\n"
                            "alias team carol@team.example, dave@team.example\n"
                            "account work {\n"
                            "  set from=me@work.example\n"
                            "  set inbox=pop3://me@pop.work.example:1995\n"
                            "  set mta=smtp://smtp.work.example:2525\n"
                            "}\n";
const char* const kFetchmailrc = "poll pop.other.example protocol pop3 user \"zed\"\n";

const char* const kAnn = "pop.example.org[ann]";
const char* const kWork = "pop.work.example[me]";
const char* const kZed = "pop.other.example[zed]";

class Wizard : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = env_.root() + "/home";
        fs::create_directories(home_);
        if (const char* h = std::getenv("HOME"))
            oldHome_ = h;
        ::setenv("HOME", home_.c_str(), 1);
        ::unsetenv("MAILRC");
        ::unsetenv("FETCHMAILHOME");
    }
    void TearDown() override {
        if (oldHome_)
            ::setenv("HOME", oldHome_->c_str(), 1);
        EXPECT_EQ(guitest::nestedLeft(), 0u);
    }
    void put(const std::string& name, const std::string& text) {
        std::ofstream(home_ + "/" + name, std::ios::binary) << text;
    }
    void mailPrograms() {
        put(".mailrc", kMailrc);
        put(".fetchmailrc", kFetchmailrc);
    }
    // The accounts the passcode page would store, stored already.
    void storeAccounts() {
        EmailAccountSet set;
        for (const char* name : {kAnn, kWork, kZed}) {
            EmailAccount a;
            a.accountName = toCi(name);
            a.emailAddress =
                name == kZed ? "" : (name == kAnn ? "ann@example.org" : "me@work.example");
            set.add(a);
        }
        ASSERT_EQ(saveAccountSet(set), 1);
    }

    testsupport::TempEnv env_;
    std::string home_;
    std::optional<std::string> oldHome_;
};

// --- Page 1 -----------------------------------------------------------------------------------

TEST_F(Wizard, EscapeOnThePasscodePageWritesOnlyTheDefaults) {
    SetupApp app;
    guitest::expectNested<PasscodePage>([](PasscodePage& page) {
        EXPECT_EQ(page.GetTitle(), kPageCaption);
        EXPECT_EQ(page.GetId(), 102);
        EXPECT_FALSE(page.HasFlag(wxCLOSE_BOX));
        EXPECT_EQ(textOf(page, kIdNext), "Next  >");
        EXPECT_EQ(textOf(page, kIdUsersGuide), "Users Guide");
        EXPECT_EQ(textOf(page, kIdPasscode), "");
        EXPECT_TRUE(radioOn(page, kIdEnabled));
        EXPECT_TRUE(radioOn(page, kIdGraphical));
        EXPECT_TRUE(guitest::isChecked(page, kIdShowProgress));
        EXPECT_EQ(wxWindow::FindFocus(), page.FindWindow(kIdPasscode));
        shot(page, "setup-passcode-page");
        // A close from the window manager is refused.
        EXPECT_FALSE(page.Close());
        EXPECT_TRUE(page.IsModal());
        pressEscape(page);
    });
    int rc = -1;
    guitest::runWithHook([&] { rc = RunSetupWizard(app); });
    EXPECT_EQ(rc, 0);

    CSentrelAdb s;
    int hold = 0;
    std::string colour, passcode;
    EXPECT_EQ(s.getHoldTime(hold), ADB_SUCCESS);
    EXPECT_EQ(hold, 7);
    EXPECT_EQ(s.getBlockedColor(colour), ADB_SUCCESS);
    EXPECT_EQ(colour, "Red");
    bool dsn = true;
    EXPECT_EQ(s.getDSNReporting(dsn), ADB_SUCCESS);
    EXPECT_FALSE(dsn);
    int compression = 0, encryption = 0;
    EXPECT_EQ(AutoSyncGetCompression(&compression), 1);
    EXPECT_EQ(compression, 1);
    EXPECT_EQ(AutoSyncGetEncryption(&encryption), 1);
    EXPECT_EQ(encryption, 1) << "sync points are encrypted unless the user turned it off";
    EXPECT_EQ(s.GetPassword(passcode), ADB_NOT_FOUND);
    bool show = false;
    EXPECT_EQ(s.getShowActivity(show), ADB_NOT_FOUND);
    EXPECT_FALSE(fs::exists(accountListPath()));

    // The next call runs the wizard again; a user who turned the cipher stage off keeps it off.
    ASSERT_EQ(AutoSyncSetEncryption(0), 1);
    bool shown = false;
    guitest::expectNested<PasscodePage>([&](PasscodePage& page) {
        shown = true;
        pressEscape(page);
    });
    guitest::runWithHook([&] { rc = RunSetupWizard(app); });
    EXPECT_TRUE(shown);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(AutoSyncGetEncryption(&encryption), 1);
    EXPECT_EQ(encryption, 0);
}

TEST_F(Wizard, NextKeepsStoredAccountsAddsProbedOnesAndApprovesOwnAddresses) {
    mailPrograms();
    // The mail program's session stored a password and the user renamed himself.
    {
        EmailAccountSet set;
        EmailAccount a;
        a.accountName = toCi(kAnn);
        a.pop3Server = "pop.example.org";
        a.pop3Account = "ann";
        a.pop3Port = "1110";
        a.pop3Password = "stored-secret";
        a.displayName = "Ann Edited";
        a.emailAddress = "ann@example.org";
        a.application = "mailx";
        set.add(a);
        ASSERT_EQ(saveAccountSet(set), 1);
    }
    SetupApp app;
    PasscodePage page(app, nullptr);
    const int rc = guitest::runScripted(page, [&] {
        enterText(page, kIdPasscode, "k7pass");
        guitest::clickRadio(page, kIdSecret);
        guitest::clickRadio(page, kIdDisabled);
        guitest::setChecked(page, kIdShowProgress, false);
        press(page, kIdNext);
    });
    EXPECT_EQ(rc, wxID_OK);
    EXPECT_FALSE(page.graphicalPasscode);
    EXPECT_FALSE(page.protectionEnabled);
    EXPECT_FALSE(page.showProgress);

    EmailAccountSet set = storedAccounts();
    ASSERT_EQ(set.accounts.size(), 3u);
    const EmailAccount* ann = set.findByAccountName(toCi(kAnn));
    ASSERT_NE(ann, nullptr);
    EXPECT_EQ(std::string(ann->pop3Password.view()), "stored-secret");
    EXPECT_EQ(ann->displayName, "Ann Edited");
    ASSERT_NE(set.findByAccountName(toCi(kWork)), nullptr);
    ASSERT_NE(set.findByAccountName(toCi(kZed)), nullptr);

    // Every database approves both own addresses; the account without "@" adds nothing.
    const std::set<Entry> own = {{"ann@example.org", ADB_APPROVED_ADDRESS, ADB_TAG_ADDRESS_BOOK},
                                 {"me@work.example", ADB_APPROVED_ADDRESS, ADB_TAG_ADDRESS_BOOK}};
    for (const char* name : {kAnn, kWork, kZed})
        EXPECT_EQ(entriesOf(name), own) << name;

    CSentrelAdb s;
    std::string passcode;
    EXPECT_EQ(s.GetPassword(passcode), ADB_SUCCESS);
    EXPECT_EQ(passcode, "k7pass");
    EXPECT_EQ(s.GetADBReceiptPassword(passcode), ADB_SUCCESS);
    EXPECT_EQ(passcode, "k7pass");
    ADB_METHOD method;
    ASSERT_EQ(s.GetAuthenticationMethod(method), ADB_SUCCESS);
    EXPECT_EQ(method, ADB_METHOD_SECRET);
    ADB_CONTROL control;
    ASSERT_EQ(s.GetAuthenticationControl(control), ADB_SUCCESS);
    EXPECT_EQ(control, ADB_PROTECTION_OFF);
    bool show = true;
    ASSERT_EQ(s.getShowActivity(show), ADB_SUCCESS);
    EXPECT_FALSE(show);

    // The ports other than 110 and 25 are listed for the provider: the stored account's and
    // the probed one's.
    for (auto [key, port] :
         {std::pair{settings::kPopPortsKey, "1110"}, std::pair{settings::kPopPortsKey, "1995"},
          std::pair{settings::kSmtpPortsKey, "2525"}}) {
        platform::RegKey k;
        ASSERT_EQ(k.open(platform::Hive::CurrentUser, key, platform::RegAccess::Read),
                  platform::kRegSuccess)
            << key;
        uint32_t on = 0;
        EXPECT_EQ(k.getDword(port, on), platform::kRegSuccess) << port;
        EXPECT_EQ(on, 1u);
    }

    // A second run keeps the stored password and the passcode shows in the edit.
    PasscodePage again(app, nullptr);
    guitest::runScripted(again, [&] {
        EXPECT_EQ(textOf(again, kIdPasscode), "k7pass");
        // The choices were this page object's; a new one starts with the defaults.
        press(again, kIdNext);
    });
    set = storedAccounts();
    EXPECT_EQ(set.accounts.size(), 3u);
    EXPECT_EQ(std::string(set.findByAccountName(toCi(kAnn))->pop3Password.view()), "stored-secret");
}

TEST_F(Wizard, PasscodesThePageTakesAndRefuses) {
    mailPrograms();
    struct Case {
        const char* passcode;
        bool taken;
    };
    const Case cases[] = {
        {"ab", false},
        {"abc", true},
        {"abcdefghijkl", true},
        {"ab cd", false},
        {"ab\tcd", false},
        {"\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f\xc3\xa9\xc3\xa8\xc3\xa0", false}, // 7 two-byte
    };
    const char* kText = "Your Mailvane password must be 3-12 characters in length, with no "
                        "spaces.  Please enter a valid password.";
    bool shotTaken = false;
    for (const Case& c : cases) {
        SetupApp app;
        PasscodePage page(app, nullptr);
        if (!c.taken) {
            expectBox(kText, "ERROR: Invalid password",
                      shotTaken ? std::string() : "setup-invalid-passcode");
            shotTaken = true;
        }
        const int rc = guitest::runScripted(page, [&] {
            enterText(page, kIdPasscode, c.passcode);
            press(page, kIdNext);
            if (page.IsModal())
                page.EndModal(wxID_CANCEL);
        });
        EXPECT_EQ(rc, c.taken ? wxID_OK : wxID_CANCEL) << c.passcode;
        CSentrelAdb s;
        std::string stored;
        if (c.taken) {
            EXPECT_EQ(s.GetPassword(stored), ADB_SUCCESS);
            EXPECT_EQ(stored, c.passcode);
        }
    }
}

TEST_F(Wizard, UsersGuideFindsItsBookThroughTheRegistry) {
    SetupApp app;
    PasscodePage page(app, nullptr);
    expectBox("Cannot Find location of Help File!", kCaption, "setup-no-help-location");
    guitest::runScripted(page, [&] {
        press(page, kIdUsersGuide);
        page.EndModal(wxID_CANCEL);
    });
    platform::RegKey key;
    ASSERT_EQ(key.create(settings::kUsersGuide.hive, settings::kUsersGuide.key),
              platform::kRegSuccess);
    expectBox("Cannot Read location of Help File!", kCaption);
    guitest::runScripted(page, [&] {
        press(page, kIdUsersGuide);
        page.EndModal(wxID_CANCEL);
    });

    // With the book named, the help viewer opens at the introduction. Over a modal page it
    // runs a loop of its own until it is closed, so it is read and closed from inside.
    ASSERT_EQ(key.setString(settings::kUsersGuide.value,
                            std::string(RUVGUI_HELP_SOURCE) + "/ruvhelp.hhp"),
              platform::kRegSuccess);
    std::string opened;
    guitest::runScripted(page, [&] {
        page.CallAfter([&] {
            guitest::settle();
            wxHtmlHelpController* viewer = ruvgui::helpViewer();
            if (!viewer || !viewer->GetHelpWindow() || !viewer->GetFrame()) {
                ADD_FAILURE() << "no help viewer";
                return;
            }
            opened = viewer->GetHelpWindow()->GetHtmlWindow()->GetOpenedPage().utf8_str().data();
            viewer->GetFrame()->Close();
        });
        press(page, kIdUsersGuide);
        page.EndModal(wxID_CANCEL);
    });
    EXPECT_NE(opened.find("Introduction.html"), std::string::npos) << opened;
}

TEST_F(Wizard, ADatabaseThatDoesNotOpenKeepsThePassCodePageOpen) {
    mailPrograms();
    // A folder where the work account's database would be.
    fs::create_directories(adbPathFor(kWork));
    SetupApp app;
    PasscodePage page(app, nullptr);
    expectBox("Failed loading me@work.example Email account!", kCaption,
              "setup-passcode-database-failed");
    const int rc = guitest::runScripted(page, [&] {
        enterText(page, kIdPasscode, "k7pass");
        press(page, kIdNext);
        EXPECT_TRUE(page.IsModal());
        page.EndModal(wxID_CANCEL);
    });
    EXPECT_EQ(rc, wxID_CANCEL);
    std::string passcode;
    EXPECT_EQ(app.store.GetPassword(passcode), ADB_NOT_FOUND);
    EXPECT_FALSE(app.store.isOpen());
}

// --- Page 2 -----------------------------------------------------------------------------------

TEST_F(Wizard, ImportPageOffersTheInstalledProgramsOnly) {
    mailPrograms();
    storeAccounts();
    SetupApp app;
    app.importEnabled = true;
    ImportPage page(app, nullptr);
    const int rc = guitest::runScripted(page, [&] {
        EXPECT_EQ(page.GetId(), 129);
        EXPECT_FALSE(isEnabled(page, kIdOutlookExpress));
        EXPECT_FALSE(isEnabled(page, kIdOutlook));
        EXPECT_TRUE(isEnabled(page, kIdEudora));
        EXPECT_FALSE(isEnabled(page, kIdNetscape));
        EXPECT_TRUE(isEnabled(page, kIdOpera));
        for (int id : {kIdOutlookExpress, kIdOutlook, kIdEudora, kIdNetscape, kIdOpera})
            EXPECT_FALSE(radioOn(page, id)) << id;
        EXPECT_FALSE(isEnabled(page, kIdImport));
        EXPECT_FALSE(isEnabled(page, kIdProfile));
        EXPECT_FALSE(isEnabled(page, kIdGlobalAddresses));
        EXPECT_EQ(textOf(page, kIdImport), "Import Address Book");
        shot(page, "setup-import-page");
        guitest::clickRadio(page, kIdOpera);
        EXPECT_TRUE(isEnabled(page, kIdImport));
        EXPECT_FALSE(isEnabled(page, kIdDefaultContacts));
        guitest::clickRadio(page, kIdEudora);
        EXPECT_TRUE(radioOn(page, kIdEudora));
        EXPECT_FALSE(radioOn(page, kIdOpera));
        press(page, kIdBack);
    });
    EXPECT_EQ(rc, wxID_CANCEL);
    // The next visit starts with no source chosen.
    guitest::runScripted(page, [&] {
        EXPECT_FALSE(radioOn(page, kIdEudora));
        EXPECT_FALSE(isEnabled(page, kIdImport));
        press(page, kIdNext);
    });
}

TEST_F(Wizard, ImportOfTheMailxAliasesIntoEveryAccount) {
    mailPrograms();
    storeAccounts();
    SetupApp app;
    app.importEnabled = true;
    ImportPage page(app, nullptr);
    const std::string counted = "Successfully imported 3 new addresses";
    guitest::runScripted(page, [&] {
        guitest::clickRadio(page, kIdEudora);
        press(page, kIdImport);
        EXPECT_EQ(textOf(page, kIdImportStatus), counted);
        shot(page, "setup-import-after");
        // Again: nothing new, and the same count.
        press(page, kIdImport);
        EXPECT_EQ(textOf(page, kIdImportStatus), counted);
        // Another source chosen empties the status.
        guitest::clickRadio(page, kIdOpera);
        EXPECT_EQ(textOf(page, kIdImportStatus), "");
        press(page, kIdNext);
    });
    const std::set<Entry> own = {
        {"bob@builder.example", ADB_APPROVED_ADDRESS, ADB_TAG_ADDRESS_BOOK},
        {"carol@team.example", ADB_APPROVED_ADDRESS, ADB_TAG_ADDRESS_BOOK},
        {"dave@team.example", ADB_APPROVED_ADDRESS, ADB_TAG_ADDRESS_BOOK}};
    for (const char* name : {kAnn, kWork, kZed})
        EXPECT_EQ(entriesOf(name), own) << name;
}

TEST_F(Wizard, ImportStatusTexts) {
    storeAccounts();
    SetupApp app;
    app.importEnabled = true;
    // Eudora's file holds no alias: the import counts nothing.
    put(".mailrc", "set from=ann@example.org\n");
    {
        ImportPage page(app, nullptr);
        guitest::runScripted(page, [&] {
            guitest::clickRadio(page, kIdEudora);
            press(page, kIdImport);
            EXPECT_EQ(textOf(page, kIdImportStatus), "No Addresses Imported from \"~/.mailrc\"");
            page.EndModal(wxID_OK);
        });
    }
    // An empty file is no address book.
    put(".mailrc", "");
    {
        ImportPage page(app, nullptr);
        guitest::runScripted(page, [&] {
            guitest::clickRadio(page, kIdEudora);
            press(page, kIdImport);
            EXPECT_EQ(textOf(page, kIdImportStatus), "No Addresses Found");
            page.EndModal(wxID_OK);
        });
    }
    // The first account's database does not open: its status, and the import ends.
    put(".mailrc", kMailrc);
    fs::remove(adbPathFor(kAnn));
    fs::create_directories(adbPathFor(kAnn));
    {
        ImportPage page(app, nullptr);
        guitest::runScripted(page, [&] {
            guitest::clickRadio(page, kIdEudora);
            press(page, kIdImport);
            EXPECT_EQ(textOf(page, kIdImportStatus),
                      "Failed loading ann@example.org Email account!");
            page.EndModal(wxID_OK);
        });
    }
    EXPECT_TRUE(entriesOf(kWork).empty());
}

// Claws Mail: every book of its index, with no notice before (nothing asks the user to
// allow access to plain files); "Choose a book" lists the books by their names.
TEST_F(Wizard, ClawsMailImportsEveryBookWithoutANotice) {
    storeAccounts();
    fs::create_directories(home_ + "/.claws-mail/addrbook");
    SetupApp app;
    app.importEnabled = true;
    ImportPage page(app, nullptr);
    guitest::runScripted(page, [&] {
        guitest::clickRadio(page, kIdOutlook);
        EXPECT_TRUE(isEnabled(page, kIdDefaultContacts));
        EXPECT_TRUE(isEnabled(page, kIdChooseFolder));
        EXPECT_FALSE(isEnabled(page, kIdGlobalAddresses));
        EXPECT_TRUE(radioOn(page, kIdDefaultContacts));
        press(page, kIdImport);
        // Claws Mail keeps no address-book index yet.
        EXPECT_EQ(textOf(page, kIdImportStatus), "Cannot Find the Claws Mail Address Book Index");

        // A fresh Claws Mail: "Common addresses" empty, the contact in "Personal addresses".
        put(".claws-mail/addrbook/addrbook--index.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<addressbook>\n  <book_list>\n"
            "    <book name=\"Common addresses\" file=\"addrbook-000001.xml\" />\n"
            "    <book name=\"Personal addresses\" file=\"addrbook-000002.xml\" />\n"
            "  </book_list>\n</addressbook>\n");
        put(".claws-mail/addrbook/addrbook-000001.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
            "<address-book name=\"Common addresses\" >\n</address-book>\n");
        put(".claws-mail/addrbook/addrbook-000002.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
            "<address-book name=\"Personal addresses\" >\n"
            "  <person uid=\"1\" cn=\"Pat\" >\n    <address-list>\n"
            "      <address uid=\"2\" alias=\"\" email=\"Pat@Friends.example\" remarks=\"\" />\n"
            "    </address-list>\n  </person>\n</address-book>\n");
        press(page, kIdImport);
        EXPECT_EQ(textOf(page, kIdImportStatus), "Successfully imported 1 new address");
        shot(page, "setup-import-claws");

        // "Choose a book": the books by their names; a cancelled choice ends without a status.
        guitest::clickRadio(page, kIdChooseFolder);
        guitest::clickRadio(page, kIdOutlook);
        EXPECT_TRUE(radioOn(page, kIdChooseFolder));
        guitest::expectNested<wxSingleChoiceDialog>([](wxSingleChoiceDialog& chooser) {
            std::vector<std::string> names;
            for (wxWindow* w : chooser.GetChildren())
                if (auto* list = dynamic_cast<wxListBox*>(w))
                    for (unsigned i = 0; i < list->GetCount(); ++i)
                        names.push_back(list->GetString(i).utf8_string());
            EXPECT_EQ(names, (std::vector<std::string>{"Common addresses", "Personal addresses"}));
            shot(chooser, "setup-import-choose-book");
            chooser.EndModal(wxID_CANCEL);
        });
        press(page, kIdImport);
        EXPECT_EQ(textOf(page, kIdImportStatus), "");
        page.EndModal(wxID_OK);
    });
    const std::set<Entry> pat = {
        {"pat@friends.example", ADB_APPROVED_ADDRESS, ADB_TAG_ADDRESS_BOOK}};
    for (const char* name : {kAnn, kWork, kZed})
        EXPECT_EQ(entriesOf(name), pat) << name;
}

// The page's choices keep their ids and order; their labels say what each reads here.
TEST_F(Wizard, ImportPageLabelsNameWhatEachChoiceReads) {
    SetupApp app;
    app.importEnabled = true;
    ImportPage page(app, nullptr);
    guitest::runScripted(page, [&] {
        const struct {
            int id;
            const char* label;
        } table[] = {
            {kIdOutlookExpress, "&Thunderbird"},
            {kIdOutlook, "&Claws Mail"},
            {kIdDefaultContacts, "Every book"},
            {kIdChooseFolder, "Choose a book"},
            {kIdGlobalAddresses, "Use Global Addresses"},
            {kIdEudora, "mail&x aliases"},
            {kIdNetscape, "&Mozilla / Thunderbird profile:"},
            {kIdOpera, "O&pera"},
        };
        for (const auto& row : table)
            EXPECT_EQ(page.FindWindow(row.id)->GetLabel().utf8_string(), row.label) << row.id;
        int y = -1;
        for (int id : {kIdOutlookExpress, kIdOutlook, kIdEudora, kIdNetscape, kIdOpera}) {
            const int at = page.FindWindow(id)->GetPosition().y;
            EXPECT_GT(at, y) << id;
            y = at;
        }
        page.EndModal(wxID_OK);
    });
}

// 30,000 aliases: the page keeps answering while they go in (its timers fire, the bar moves),
// Next pressed meanwhile takes effect once they are in, every account gets its addresses in
// one transaction, and the bar ends full.
TEST_F(Wizard, ALargeImportKeepsThePageAnswering) {
    constexpr int kAliases = 30000;
    std::string mailrc;
    for (int i = 0; i < kAliases; ++i)
        mailrc += "alias p" + std::to_string(i) + " p" + std::to_string(i) + "@big.example\n";
    put(".mailrc", mailrc);
    storeAccounts();
    std::vector<uint32_t> before;
    for (const char* name : {kAnn, kWork, kZed}) {
        CSentrelAdb made;
        ASSERT_EQ(loadAddressBook(made, name), 1);
        CloseAdb(made);
        const std::string head = testsupport::slurp(adbPathFor(name));
        uint32_t v = 0;
        for (size_t i = 24; i < 28 && i < head.size(); ++i)
            v = (v << 8) | static_cast<unsigned char>(head[i]);
        before.push_back(v);
    }
    SetupApp app;
    app.importEnabled = true;
    ImportPage page(app, nullptr);
    int ticks = 0, duringImport = 0, movedBetween = 0;
    const int rc = guitest::runScripted(
        page,
        [&] {
            guitest::clickRadio(page, kIdEudora);
            wxGauge* gauge = page.progress();
            wxTimer timer;
            timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
                ++ticks;
                if (isEnabled(page, kIdEudora))
                    return; // not importing
                ++duringImport;
                if (gauge->GetValue() > 0 && gauge->GetValue() < gauge->GetRange())
                    ++movedBetween;
                EXPECT_FALSE(isEnabled(page, kIdImport));
                if (duringImport == 1) {
                    // Next waits for the end of the import; Escape after it is not taken.
                    press(page, kIdNext);
                    pressEscape(page);
                    EXPECT_TRUE(page.IsModal());
                    shot(page, "setup-import-importing");
                }
            });
            timer.Start(5);
            press(page, kIdImport);
            timer.Stop();
            EXPECT_EQ(textOf(page, kIdImportStatus), "Successfully imported 30000 new addresses");
            EXPECT_EQ(gauge->GetValue(), gauge->GetRange());
            EXPECT_TRUE(isEnabled(page, kIdImport));
            EXPECT_TRUE(isEnabled(page, kIdEudora));
            EXPECT_FALSE(isEnabled(page, kIdProfile));
            EXPECT_TRUE(page.IsModal());
            // The Next pressed during the import ends the page now (a shot here would let it).
        },
        300000);
    EXPECT_EQ(rc, wxID_OK);
    EXPECT_GT(ticks, 0);
    EXPECT_GT(duringImport, 0) << "the page's timers ran during the import";
    EXPECT_GT(movedBetween, 0) << "the bar moved during the import";
    size_t n = 0;
    for (const char* name : {kAnn, kWork, kZed}) {
        const std::string head = testsupport::slurp(adbPathFor(name));
        uint32_t v = 0;
        for (size_t i = 24; i < 28 && i < head.size(); ++i)
            v = (v << 8) | static_cast<unsigned char>(head[i]);
        EXPECT_EQ(v, before[n++] + 1) << name;
        CSentrelAdb db;
        ASSERT_EQ(loadAddressBook(db, name), 1);
        int64_t most = 0;
        ASSERT_EQ(db.EntriesAtMost(most), ADB_SUCCESS);
        // Nothing else was in the database: every alias once (the largest row number).
        EXPECT_EQ(most, kAliases) << name;
        ADB_AUTHORIZATION_CLASS cls{};
        EXPECT_EQ(db.FindAddress("p29999@big.example", cls), ADB_SUCCESS);
    }
}

// --- Page 3 -----------------------------------------------------------------------------------

TEST_F(Wizard, ListAddressesAreCheckedAndApprovedInEveryAccount) {
    storeAccounts();
    SetupApp app;
    DistListPage page(app, nullptr);
    const std::string head = "Not a valid email address (user@example.com), ";
    const std::string tail = "  Please enter a valid Address.";
    const std::pair<const char*, const char*> errors[] = {
        {"listab.cd", "There was no @ symbol found."},
        {"@ab.cd", "There was no name found in the address."},
        {"list@abcd", "There was no . (dot) symbol found."},
        {"list@a.cd", "The domain must be at least 2 characters."},
        {"list@ab.c", "The zone must be at least 2 characters."},
    };
    const char* shots[] = {"setup-address-no-at", "setup-address-no-name", "setup-address-no-dot",
                           "setup-address-domain", "setup-address-zone"};
    for (size_t i = 0; i < std::size(errors); ++i)
        expectBox(head + errors[i].second + tail, kAddressErrorTitle, shots[i]);
    const int rc = guitest::runScripted(page, [&] {
        EXPECT_EQ(page.GetId(), 130);
        EXPECT_EQ(wxWindow::FindFocus(), page.FindWindow(kIdListAddress));
        for (auto [address, why] : errors) {
            enterText(page, kIdListAddress, address);
            press(page, kIdAddAddress);
        }
        EXPECT_TRUE(page.entries().empty());
        enterText(page, kIdListAddress, "  news@lists.example.org ");
        press(page, kIdAddAddress);
        EXPECT_EQ(textOf(page, kIdListAddress), "");
        enterText(page, kIdListAddress, "list@ab.cd");
        press(page, kIdAddAddress);
        enterText(page, kIdListAddress, "zz@gone.example");
        press(page, kIdAddAddress);
        auto* list = guitest::control<wxListBox>(page, kIdListAddresses);
        list->SetSelection(2);
        press(page, kIdRemoveAddress);
        EXPECT_EQ(page.entries(),
                  (std::vector<std::string>{"list@ab.cd", "news@lists.example.org"}));
        shot(page, "setup-list-two-entries");
        press(page, kIdNext);
    });
    EXPECT_EQ(rc, wxID_OK);
    const std::set<Entry> lists = {{"list@ab.cd", ADB_APPROVED_LIST, ADB_TAG_MANUAL},
                                   {"news@lists.example.org", ADB_APPROVED_LIST, ADB_TAG_MANUAL}};
    for (const char* name : {kAnn, kWork, kZed})
        EXPECT_EQ(entriesOf(name), lists) << name;
}

TEST_F(Wizard, ListPageSkipsAnAccountWhoseDatabaseDoesNotOpen) {
    storeAccounts();
    fs::create_directories(adbPathFor(kAnn)); // the first account's
    SetupApp app;
    DistListPage page(app, nullptr);
    expectBox("Failed loading email Account!", kCaption, "setup-list-database-failed");
    expectBox("Failed loading ann@example.org Email account!", kCaption);
    const int rc = guitest::runScripted(page, [&] {
        enterText(page, kIdListAddress, "list@ab.cd");
        press(page, kIdAddAddress);
        press(page, kIdNext);
    });
    EXPECT_EQ(rc, wxID_OK);
    for (const char* name : {kWork, kZed})
        EXPECT_EQ(entriesOf(name),
                  (std::set<Entry>{{"list@ab.cd", ADB_APPROVED_LIST, ADB_TAG_MANUAL}}))
            << name;
}

// --- Page 4 and the page loop -----------------------------------------------------------------

TEST_F(Wizard, ThePagesInTurnWithBackAndEscape) {
    mailPrograms();
    // A template the user keeps: Finish leaves it byte for byte.
    std::ofstream(env_.data() + "/ruv.adb", std::ios::binary) << "kept template";
    SetupApp app;
    std::vector<std::string> seen;
    guitest::expectNested<PasscodePage>([&](PasscodePage& p) {
        seen.push_back("passcode");
        enterText(p, kIdPasscode, "first");
        guitest::clickRadio(p, kIdSecret);
        press(p, kIdNext);
    });
    guitest::expectNested<ImportPage>([&](ImportPage& p) {
        seen.push_back("import");
        press(p, kIdBack);
    });
    guitest::expectNested<PasscodePage>([&](PasscodePage& p) {
        seen.push_back("passcode");
        // The choice survives; the edit is filled from the store.
        EXPECT_TRUE(radioOn(p, kIdSecret));
        EXPECT_EQ(textOf(p, kIdPasscode), "first");
        enterText(p, kIdPasscode, "second");
        press(p, kIdNext);
    });
    guitest::expectNested<ImportPage>([&](ImportPage& p) {
        seen.push_back("import");
        press(p, kIdNext);
    });
    guitest::expectNested<DistListPage>([&](DistListPage& p) {
        seen.push_back("lists");
        enterText(p, kIdListAddress, "list@ab.cd");
        press(p, kIdAddAddress);
        press(p, kIdNext);
    });
    guitest::expectNested<FinishPage>([&](FinishPage& p) {
        seen.push_back("finish");
        EXPECT_EQ(p.GetTitle(), "Veltrane Mailvane Tessary 2005 ... Thank You");
        EXPECT_EQ(p.GetId(), 131);
        EXPECT_FALSE(isEnabled(p, kIdBack));
        EXPECT_EQ(textOf(p, kIdFinish), "Finish");
        shot(p, "setup-finish-page");
        pressEscape(p);
    });
    guitest::expectNested<DistListPage>([&](DistListPage& p) {
        seen.push_back("lists");
        EXPECT_TRUE(p.entries().empty()); // every visit starts with an empty list
        press(p, kIdNext);
    });
    guitest::expectNested<FinishPage>([&](FinishPage& p) {
        seen.push_back("finish");
        press(p, kIdFinish);
    });
    int rc = -1;
    guitest::runWithHook([&] { rc = RunSetupWizard(app); }, 30000);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"passcode", "import", "passcode", "import", "lists",
                                              "finish", "lists", "finish"}));
    CSentrelAdb s;
    std::string passcode;
    EXPECT_EQ(s.GetPassword(passcode), ADB_SUCCESS);
    EXPECT_EQ(passcode, "second");
    EXPECT_EQ(testsupport::slurp(env_.data() + "/ruv.adb"), "kept template");
    EXPECT_EQ(entriesOf(kAnn).count({"list@ab.cd", ADB_APPROVED_LIST, ADB_TAG_MANUAL}), 1u);
}

// How far the centre of a page's frame (the window manager's frame and caption included)
// stands from the screen's centre, in pixels; waited for until it is within tolerance (the
// page may be centred again once its frame is known) or five seconds have passed.
std::optional<wxPoint> offCentre(wxWindow& page, int tolerance) {
    const wxSize screen = wxGetDisplaySize();
    std::optional<wxPoint> off;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        if (const std::optional<wxRect> frame = guitest::placedFrame(page))
            off = wxPoint(frame->x + frame->width / 2 - screen.x / 2,
                          frame->y + frame->height / 2 - screen.y / 2);
        if (off && std::abs(off->x) <= tolerance && std::abs(off->y) <= tolerance)
            break;
    } while (std::chrono::steady_clock::now() < until);
    return off;
}

// Every page opens in the middle of the screen, on its first visit and when it comes back,
// whichever page was shown before it: without an owner, and owned by a window that is not
// shown (the tray program's main window when the wizard runs at its start).
TEST_F(Wizard, EveryPageOpensCentred) {
    mailPrograms();
    for (const bool owned : {false, true}) {
        SCOPED_TRACE(owned ? "owned by a hidden window" : "without an owner");
        const std::string suffix = owned ? "-owned" : "";
        wxDialog owner(nullptr, wxID_ANY, "Owner", wxPoint(20, 20), wxSize(300, 200));
        SetupApp app;
        std::vector<std::string> seen;
        auto check = [&](wxDialog& page, const std::string& name) {
            seen.push_back(name);
            constexpr int kTolerance = 3;
            const std::optional<wxPoint> off = offCentre(page, kTolerance);
            ASSERT_TRUE(off) << name << " was not placed";
            EXPECT_LE(std::abs(off->x), kTolerance) << name << " stands " << off->x << " px across";
            EXPECT_LE(std::abs(off->y), kTolerance) << name << " stands " << off->y << " px down";
            if (name.find('-') != std::string::npos)
                return; // pictures of the first visits only
            shot(page, "setup-centred-" + name + suffix);
            // And the whole screen, where the page stands on it.
            testsupport::runProgram("/usr/bin/import",
                                    {"import", "-window", "root",
                                     guitest::shotFolder() + "/setup-screen-" + name + suffix +
                                         ".png"});
        };
        guitest::expectNested<PasscodePage>([&](PasscodePage& p) {
            check(p, "passcode");
            enterText(p, kIdPasscode, "first");
            press(p, kIdNext);
        });
        guitest::expectNested<ImportPage>([&](ImportPage& p) {
            check(p, "import");
            press(p, kIdNext);
        });
        guitest::expectNested<DistListPage>([&](DistListPage& p) {
            check(p, "lists");
            press(p, kIdNext);
        });
        guitest::expectNested<FinishPage>([&](FinishPage& p) {
            check(p, "finish");
            pressEscape(p);
        });
        guitest::expectNested<DistListPage>([&](DistListPage& p) {
            check(p, "lists-again");
            press(p, kIdBack);
        });
        guitest::expectNested<ImportPage>([&](ImportPage& p) {
            check(p, "import-again");
            press(p, kIdNext);
        });
        guitest::expectNested<DistListPage>([&](DistListPage& p) {
            check(p, "lists-once-more");
            press(p, kIdNext);
        });
        guitest::expectNested<FinishPage>([&](FinishPage& p) {
            check(p, "finish-again");
            press(p, kIdFinish);
        });
        int rc = -1;
        guitest::runWithHook([&] { rc = RunSetupWizard(app, owned ? &owner : nullptr); }, 90000);
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(seen, (std::vector<std::string>{"passcode", "import", "lists", "finish",
                                                  "lists-again", "import-again",
                                                  "lists-once-more", "finish-again"}));
        EXPECT_EQ(guitest::nestedLeft(), 0u);
    }
}

TEST_F(Wizard, FinishMakesTheTemplateFromTheFirstAccount) {
    storeAccounts();
    SetupApp app;
    ASSERT_EQ(loadAddressBook(app.store, kAnn), 1);
    ASSERT_EQ(
        app.store.InsertAddress("ann@example.org", ADB_APPROVED_ADDRESS, ADB_TAG_ADDRESS_BOOK),
        ADB_SUCCESS);
    CloseAdb(app.store);
    FinishPage page(app, nullptr);
    EXPECT_EQ(guitest::runScripted(page, [&] { press(page, kIdFinish); }), wxID_OK);
    CSentrelAdb copy;
    ASSERT_EQ(copy.Initialize(env_.data() + "/ruv.adb", true), ADB_SUCCESS);
    ADB_AUTHORIZATION_CLASS cls;
    EXPECT_EQ(copy.FindAddress("ann@example.org", cls), ADB_SUCCESS);
}

// --- The library in a host program ------------------------------------------------------------

std::string binaryDir() {
    const char* b = std::getenv("RUV_BINARY_DIR");
    return b ? b : ".";
}

// A tool's standard output (xdotool, import), or "" when it fails.
std::string runTool(std::vector<std::string> args) {
    testsupport::ProgramRun r = testsupport::runProgram("/usr/bin/" + args[0], args);
    if (r.status != 0)
        return {};
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' '))
        r.out.pop_back();
    return r.out;
}

// The visible window of that title (a regular expression) other than those in `not`, waited
// for; "" when none comes.
std::string waitForWindow(const std::string& title, const std::set<std::string>& other = {}) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        std::string ids = runTool({"xdotool", "search", "--onlyvisible", "--name", title});
        size_t at = 0;
        while (at < ids.size()) {
            size_t end = ids.find('\n', at);
            if (end == std::string::npos)
                end = ids.size();
            std::string id = ids.substr(at, end - at);
            if (!id.empty() && !other.count(id))
                return id;
            at = end + 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

// Brings another process's window to the front with the focus, then types keys into it
// through the X server.
void keys(const std::string& window, std::vector<std::string> what) {
    runTool({"xdotool", "windowactivate", "--sync", window});
    std::vector<std::string> args = {"xdotool", "key", "--delay", "60"};
    args.insert(args.end(), what.begin(), what.end());
    runTool(args);
}
void typeText(const std::string& window, const std::string& text) {
    runTool({"xdotool", "windowactivate", "--sync", window});
    runTool({"xdotool", "type", "--delay", "40", text});
}

struct Host {
    std::optional<platform::ChildProcess> child;
    bool start() {
        platform::SpawnOptions o;
        o.program = binaryDir() + "/bin/ruvinit_host";
        o.args = {"ruvinit_host", binaryDir() + "/lib/veltrane-mailvane/libRuvInit.so"};
        // The toolkit's own allocations at exit are not this test's concern.
        o.setEnv = {{"ASAN_OPTIONS", "detect_leaks=0"}};
        child = platform::spawnProcess(o);
        return child.has_value();
    }
    std::optional<platform::ExitStatus> wait() {
        auto st = child->waitExit(30000);
        if (!st) {
            child->kill(SIGKILL);
            (void)child->waitExit(5000);
        }
        return st;
    }
};

TEST_F(Wizard, HostWithoutMailAccountsShowsTheBoxAndEndsWithCode1) {
    Host host;
    ASSERT_TRUE(host.start());
    const std::string page = waitForWindow("^Veltrane Mailvane Tessary 2005 Initialization$");
    ASSERT_FALSE(page.empty());
    keys(page, {"Return"}); // Next, with the focus in the passcode edit
    const std::string box = waitForWindow("^Veltrane Mailvane 2005$");
    ASSERT_FALSE(box.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    runTool({"import", "-frame", "-window", box, guitest::shotFolder() + "/setup-no-accounts.png"});
    keys(box, {"Return"});
    auto st = host.wait();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 1);
    EXPECT_FALSE(fs::exists(accountListPath()));
}

// What a user does with the keyboard alone, in the tray program's place: the passcode,
// "mail&x aliases", the import, one list address, Finish.
TEST_F(Wizard, HostRunsTheWizardByKeyboardAlone) {
    put(".mailrc", "set from=\"Ann Example <ann@example.org>\"\n"
                   "set mta=smtp://smtp.example.org\n"
                   "set inbox=pop3://ann@pop.example.org\n"
                   "alias bob Bob Builder <bob@builder.example>\n"
                   "alias team carol@team.example, dave@team.example\n");
    put(".fetchmailrc", kFetchmailrc);
    Host host;
    ASSERT_TRUE(host.start());
    std::set<std::string> seen;
    auto next = [&](const std::string& title) {
        const std::string id = waitForWindow(title, seen);
        seen.insert(id);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return id;
    };
    const std::string kInit = "^Veltrane Mailvane Tessary 2005 Initialization$";
    const std::string passcode = next(kInit);
    ASSERT_FALSE(passcode.empty());
    typeText(passcode, "k7pass");
    keys(passcode, {"Return"});
    const std::string import = next(kInit);
    ASSERT_FALSE(import.empty());
    keys(import, {"alt+x", "alt+i"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    runTool({"import", "-frame", "-window", import,
             guitest::shotFolder() + "/setup-keyboard-after-import.png"});
    keys(import, {"alt+n"});
    const std::string lists = next(kInit);
    ASSERT_FALSE(lists.empty());
    typeText(lists, "list@ab.cd");
    keys(lists, {"Return"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    runTool(
        {"import", "-frame", "-window", lists, guitest::shotFolder() + "/setup-keyboard-list.png"});
    keys(lists, {"alt+n"});
    const std::string done = next("^Veltrane Mailvane Tessary 2005 \\.\\.\\. Thank You$");
    ASSERT_FALSE(done.empty());
    keys(done, {"Return"});
    auto st = host.wait();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 0);

    EmailAccountSet set = storedAccounts();
    ASSERT_EQ(set.accounts.size(), 2u);
    CSentrelAdb s;
    std::string stored;
    EXPECT_EQ(s.GetPassword(stored), ADB_SUCCESS);
    EXPECT_EQ(stored, "k7pass");
    const std::set<Entry> want = {
        {"ann@example.org", ADB_APPROVED_ADDRESS, ADB_TAG_ADDRESS_BOOK},
        {"bob@builder.example", ADB_APPROVED_ADDRESS, ADB_TAG_ADDRESS_BOOK},
        {"carol@team.example", ADB_APPROVED_ADDRESS, ADB_TAG_ADDRESS_BOOK},
        {"dave@team.example", ADB_APPROVED_ADDRESS, ADB_TAG_ADDRESS_BOOK},
        {"list@ab.cd", ADB_APPROVED_LIST, ADB_TAG_MANUAL}};
    for (const EmailAccount& a : set)
        EXPECT_EQ(entriesOf(toCs(a.accountName)), want) << toCs(a.accountName);
    EXPECT_TRUE(fs::is_regular_file(env_.data() + "/ruv.adb"));
}

} // namespace
