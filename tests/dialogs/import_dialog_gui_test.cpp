// ImportDialog under the private X server: its opening by the probes, the source radios'
// table, the targets and the account combo, imports with their status texts, the list file,
// the server-list choice, and a screenshot of each source state.
#include <gtest/gtest.h>

#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/radiobut.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "dialogs/import_dialog.h"
#include "dialogs/lists/address_book_fixtures.h"
#include "dialogs/ruvgui.h"
#include "ruvadb/ruvadb.h"
#include "support/gui/gui_harness.h"
#include "support/scripted_ui.h"
#include "support/tempenv.h"

using namespace ruvgui;
using namespace abfixtures;
using guitest::isEnabled;
using guitest::press;
using guitest::radioOn;
using guitest::shot;
using guitest::textOf;
using Strings = std::vector<std::string>;

namespace {

Strings entries(wxWindow& d, int id) {
    Strings out;
    if (auto* c = guitest::control<wxChoice>(d, id))
        for (unsigned i = 0; i < c->GetCount(); ++i)
            out.push_back(c->GetString(i).utf8_string());
    return out;
}

std::string selected(wxWindow& d, int id) {
    auto* c = guitest::control<wxChoice>(d, id);
    return c && c->GetSelection() != wxNOT_FOUND ? c->GetStringSelection().utf8_string() : "";
}

Strings stored(const std::string& account) {
    ruvadb::CSentrelAdb db;
    Strings out;
    if (!ruvadb::loadAddressBook(db, account))
        return out;
    db.Rewind();
    for (;;) {
        char buffer[512];
        size_t length = sizeof buffer;
        ruvadb::ADB_AUTHORIZATION_CLASS cls{};
        ruvadb::ADB_IMPORT_TAG tag{};
        uint32_t ip = 0;
        if (db.GetNextAddress(buffer, length, cls, &tag, &ip) != ruvadb::ADB_SUCCESS)
            break;
        out.emplace_back(buffer, length);
    }
    ruvadb::CloseAdb(db);
    std::sort(out.begin(), out.end());
    return out;
}

class ImportDialogTest : public ::testing::Test {
protected:
    testsupport::TempEnv env;
    std::string home;
    std::string oldHome;
    testsupport::ScriptedUi* ui = nullptr;
    std::unique_ptr<platform::UiServices> oldUi;

    void SetUp() override {
        home = env.root() + "/home";
        makeDir(home);
        if (const char* h = std::getenv("HOME"))
            oldHome = h;
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("MAILRC");
        ::unsetenv("FETCHMAILHOME");
        auto scripted = std::make_unique<testsupport::ScriptedUi>();
        ui = scripted.get();
        oldUi = platform::setUi(std::move(scripted));
        // Three accounts whose sorted entries put "carol" first.
        ruvutils::EmailAccountSet set;
        for (auto [name, address] : {std::pair{"zed-account", "zed@home.example"},
                                     std::pair{"bob-account", "bob@home.example"},
                                     std::pair{"carol-account", "carol@home.example"}}) {
            ruvutils::EmailAccount a;
            a.accountName = name;
            a.emailAddress = address;
            a.pop3Server = "pop.home.example";
            a.pop3Account = name;
            set.add(a);
        }
        ASSERT_TRUE(ruvutils::saveAccountSet(set));
    }
    void TearDown() override {
        platform::setUi(std::move(oldUi));
        ImportDialog::setServerListOpener(nullptr);
        if (!oldHome.empty())
            ::setenv("HOME", oldHome.c_str(), 1);
    }
    // Every mail program present, each with a small address book.
    void installAll() {
        const auto folders = makeThunderbird(home, {{"default", true}, {"Work", false}});
        makeAbook(folders[0] + "/abook.sqlite",
                  {{"Ann@Thunder.example", ""}, {"ben@thunder.example", ""}}, {"Team"});
        makeAbook(folders[1] + "/abook.sqlite", {{"w@work.example", ""}});
        makeClaws(home, {{"Address book",
                          clawsBook("Address book", {{"Cy", {"Cy@Claws.example"}}}, {"G"})}});
        writeFile(home + "/.mailrc", "alias team a1@x.example a2@x.example, a3@x.example\n"
                                     "alias more a4@x.example;a5@x.example\n");
        writeFile(home + "/.fetchmailrc", "poll pop.home.example protocol pop3 user zed\n");
        makeDir(home + "/.opera");
        writeFile(home + "/.opera/contacts.adr", "#CONTACT\n\tMAIL=op@opera.example\n");
        makeDir(home + "/.mozilla");
        writeFile(home + "/.mozilla/appreg", registry({{folders[1], "Legacy"}}));
    }
    int run(std::function<void(ImportDialog&)> script) {
        ImportDialog dialog(nullptr, nullptr);
        const int code = guitest::runScripted(dialog, [&] { script(dialog); });
        EXPECT_EQ(guitest::nestedLeft(), 0u);
        return code;
    }
};

struct RadioState {
    int radio;
    const char* shotName;
    bool import, browse, select, contacts, profiles;
};

} // namespace

TEST_F(ImportDialogTest, OpensWithTheProbesAndFollowsTheRadioTable) {
    installAll();
    const int code = run([&](ImportDialog& d) {
        EXPECT_EQ(d.GetTitle(), "Import Email Addresses to Authentication Database");
        for (int id : {kIdOutlookExpress, kIdOutlook, kIdEudora, kIdNetscape, kIdOpera, kIdListFile,
                       kIdServerLists})
            EXPECT_TRUE(isEnabled(d, id)) << id;
        EXPECT_TRUE(radioOn(d, kIdOutlookExpress));
        EXPECT_TRUE(radioOn(d, kIdAllAccounts));
        EXPECT_FALSE(radioOn(d, kIdSpecificAccount));
        EXPECT_FALSE(isEnabled(d, kIdAccountCombo));
        EXPECT_FALSE(isEnabled(d, kIdProfileCombo));
        EXPECT_FALSE(isEnabled(d, kIdGlobalAddresses));
        EXPECT_FALSE(isEnabled(d, kIdListPath));
        EXPECT_EQ(textOf(d, kIdImportStatus), "Status:");
        // "default" begins the template's "Default Profile"; Work from profiles.ini, Legacy
        // from the registry file; sorted.
        EXPECT_EQ(entries(d, kIdProfileCombo), (Strings{"Default Profile", "Legacy", "Work"}));
        EXPECT_EQ(entries(d, kIdAccountCombo), (Strings{"bob@home.example  -  bob-account",
                                                        "carol@home.example  -  carol-account",
                                                        "zed@home.example  -  zed-account"}));
        // The current account is the first of the list; the combo shows its entry, not the
        // sorted combo's first.
        EXPECT_EQ(d.currentAccount(), "zed-account");
        EXPECT_EQ(selected(d, kIdAccountCombo), "zed@home.example  -  zed-account");
        EXPECT_TRUE(shot(d, "import-dialog-open"));

        const RadioState table[] = {
            {kIdOutlook, "import-dialog-outlook", true, false, false, true, false},
            {kIdEudora, "import-dialog-eudora", true, false, false, false, false},
            {kIdNetscape, "import-dialog-netscape", true, false, false, false, true},
            {kIdOpera, "import-dialog-opera", true, false, false, false, false},
            {kIdListFile, "import-dialog-list-file", false, true, false, false, false},
            {kIdOutlookExpress, "import-dialog-outlook-express", true, false, false, false, false},
            {kIdNetscape, nullptr, true, false, false, false, true},
            // The server lists leave the profile combo as it was (on after Netscape).
            {kIdServerLists, "import-dialog-server-lists", false, false, true, false, true},
        };
        for (const RadioState& s : table) {
            guitest::clickRadio(d, s.radio);
            for (int id : {kIdOutlookExpress, kIdOutlook, kIdEudora, kIdNetscape, kIdOpera,
                           kIdListFile, kIdServerLists})
                EXPECT_EQ(radioOn(d, id), id == s.radio) << s.radio << " " << id;
            EXPECT_EQ(isEnabled(d, kIdImport), s.import) << s.radio;
            EXPECT_EQ(isEnabled(d, kIdBrowseFile), s.browse) << s.radio;
            EXPECT_EQ(isEnabled(d, kIdSelectLists), s.select) << s.radio;
            EXPECT_EQ(isEnabled(d, kIdDefaultContacts), s.contacts) << s.radio;
            EXPECT_EQ(isEnabled(d, kIdChooseFolder), s.contacts) << s.radio;
            EXPECT_EQ(isEnabled(d, kIdProfileCombo), s.profiles) << s.radio;
            EXPECT_FALSE(isEnabled(d, kIdListPath));
            if (s.radio == kIdOutlook) {
                EXPECT_TRUE(radioOn(d, kIdDefaultContacts));
            }
            if (s.shotName) {
                EXPECT_TRUE(shot(d, s.shotName));
            }
        }
        guitest::clickRadio(d, kIdSpecificAccount);
        EXPECT_TRUE(isEnabled(d, kIdAccountCombo));
        EXPECT_FALSE(radioOn(d, kIdAllAccounts));
        guitest::clickRadio(d, kIdAllAccounts);
        EXPECT_FALSE(isEnabled(d, kIdAccountCombo));
        EXPECT_FALSE(radioOn(d, kIdSpecificAccount));
        press(d, wxID_OK);
    });
    EXPECT_EQ(code, wxID_OK);
}

TEST_F(ImportDialogTest, NothingInstalled) {
    run([&](ImportDialog& d) {
        for (int id : {kIdOutlookExpress, kIdOutlook, kIdEudora, kIdNetscape, kIdOpera})
            EXPECT_FALSE(isEnabled(d, id)) << id;
        EXPECT_TRUE(isEnabled(d, kIdListFile));
        EXPECT_TRUE(isEnabled(d, kIdServerLists));
        // Outlook Express is checked though disabled: "&Import" looks for its book at once.
        EXPECT_TRUE(radioOn(d, kIdOutlookExpress));
        EXPECT_TRUE(shot(d, "import-dialog-nothing-installed"));
        guitest::expectNested<wxGenericMessageDialog>([](wxGenericMessageDialog& box) {
            EXPECT_EQ(guitest::boxMessage(box), "Cant find your default address book to import!");
            EXPECT_EQ(guitest::boxCaption(box), "Veltrane Mailvane 2005 Import Status");
            EXPECT_TRUE(shot(box, "import-dialog-no-address-book"));
            box.EndModal(wxID_OK);
        });
        press(d, kIdImport);
        press(d, wxID_OK);
    });
}

TEST_F(ImportDialogTest, ImportsIntoAllAccountsAndIntoTheChosenOne) {
    installAll();
    run([&](ImportDialog& d) {
        guitest::clickRadio(d, kIdEudora);
        press(d, kIdImport);
        EXPECT_EQ(textOf(d, kIdImportStatus), "Imported [5] new [0] duplicate addresses");
        EXPECT_TRUE(shot(d, "import-dialog-imported"));
        auto* gauge = guitest::control<wxGauge>(d, kIdImportProgress);
        EXPECT_EQ(gauge->GetValue(), gauge->GetRange());
        // Back on the current account afterwards.
        EXPECT_TRUE(d.database().isOpen());

        // Outlook Express: the default Thunderbird profile, in lower case.
        guitest::clickRadio(d, kIdOutlookExpress);
        press(d, kIdImport);
        EXPECT_EQ(textOf(d, kIdImportStatus), "Imported [2] new [0] duplicate addresses");

        // One account: chosen in the combo, stored as the current one.
        guitest::clickRadio(d, kIdSpecificAccount);
        guitest::choose(d, kIdAccountCombo, 0); // bob's entry (sorted)
        EXPECT_EQ(d.currentAccount(), "bob-account");
        guitest::clickRadio(d, kIdOutlook);
        press(d, kIdImport);
        EXPECT_EQ(textOf(d, kIdImportStatus), "Imported [1] new [0] duplicate address");
        EXPECT_EQ(selected(d, kIdAccountCombo), "bob@home.example  -  bob-account");

        guitest::clickRadio(d, kIdNetscape);
        guitest::choose(d, kIdProfileCombo, 1); // Legacy: the Work profile's folder
        press(d, kIdImport);
        EXPECT_EQ(textOf(d, kIdImportStatus), "Imported [1] new [0] duplicate address");
        guitest::clickRadio(d, kIdOpera);
        press(d, kIdImport);
        EXPECT_EQ(textOf(d, kIdImportStatus), "Imported [1] new [0] duplicate address");
        press(d, wxID_OK);
    });
    const Strings eudora{"a1@x.example", "a2@x.example", "a3@x.example", "a4@x.example",
                         "a5@x.example"};
    Strings everyone = eudora;
    everyone.insert(everyone.begin(), {"ann@thunder.example", "ben@thunder.example"});
    std::sort(everyone.begin(), everyone.end());
    EXPECT_EQ(stored("zed-account"), everyone);
    EXPECT_EQ(stored("carol-account"), everyone);
    Strings bob = everyone;
    for (const char* more : {"cy@claws.example", "w@work.example", "op@opera.example"})
        bob.push_back(more);
    std::sort(bob.begin(), bob.end());
    EXPECT_EQ(stored("bob-account"), bob);
    // The choice stays for the next dialog.
    ruvadb::CSentrelAdb settings;
    std::string current;
    ASSERT_EQ(settings.getCurrentAccount(current), ruvadb::ADB_SUCCESS);
    EXPECT_EQ(current, "bob-account");
}

TEST_F(ImportDialogTest, TheStoredCurrentAccountIsShown) {
    {
        ruvadb::CSentrelAdb settings;
        settings.setCurrentAccount("carol-account");
    }
    run([&](ImportDialog& d) {
        EXPECT_EQ(d.currentAccount(), "carol-account");
        EXPECT_EQ(selected(d, kIdAccountCombo), "carol@home.example  -  carol-account");
        press(d, wxID_OK);
    });
    // A stored account that is gone: the first of the list, shown and stored.
    {
        ruvadb::CSentrelAdb settings;
        settings.setCurrentAccount("gone");
    }
    run([&](ImportDialog& d) {
        EXPECT_EQ(d.currentAccount(), "zed-account");
        EXPECT_EQ(selected(d, kIdAccountCombo), "zed@home.example  -  zed-account");
        press(d, wxID_OK);
    });
}

TEST_F(ImportDialogTest, ListFileThroughBrowse) {
    const std::string list = home + "/friends.bwl";
    writeFile(list, "pal@list.example:allow_exact:\r\n@list.example:block_domain:\r\n");
    ui->queueFile(std::nullopt); // the first Browse is cancelled
    ui->queueFile(list);
    run([&](ImportDialog& d) {
        guitest::clickRadio(d, kIdListFile);
        EXPECT_FALSE(isEnabled(d, kIdImport));
        press(d, kIdBrowseFile);
        EXPECT_FALSE(isEnabled(d, kIdImport));
        press(d, kIdBrowseFile);
        EXPECT_EQ(textOf(d, kIdListPath), list);
        EXPECT_EQ(d.listFilePath(), list);
        EXPECT_TRUE(isEnabled(d, kIdImport));
        EXPECT_TRUE(shot(d, "import-dialog-list-file-chosen"));
        press(d, kIdImport);
        EXPECT_EQ(textOf(d, kIdImportStatus), "Imported [2] new [0] duplicate addresses");
        press(d, wxID_OK);
    });
    const Strings calls = ui->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_NE(calls[0].find("Open White / Black List File"), std::string::npos);
    EXPECT_EQ(stored("bob-account"), (Strings{"@list.example", "pal@list.example"}));
}

TEST_F(ImportDialogTest, ServerListsGetTheAccountOrAll) {
    std::vector<std::string> asked;
    ImportDialog::setServerListOpener(
        [&](const std::string& account) { asked.push_back(account); });
    run([&](ImportDialog& d) {
        guitest::clickRadio(d, kIdServerLists);
        press(d, kIdSelectLists);
        guitest::clickRadio(d, kIdSpecificAccount);
        press(d, kIdSelectLists);
        // Back on the current account after the server lists.
        EXPECT_TRUE(d.database().isOpen());
        press(d, wxID_OK);
    });
    EXPECT_EQ(asked, (Strings{"", "zed-account"}));
}

TEST_F(ImportDialogTest, ATargetThatDoesNotOpenStopsWithItsText) {
    installAll();
    ASSERT_EQ(::mkdir(ruvadb::adbPathFor("bob-account").c_str(), 0700), 0);
    run([&](ImportDialog& d) {
        guitest::clickRadio(d, kIdEudora);
        guitest::expectNested<wxGenericMessageDialog>([](wxGenericMessageDialog& box) {
            EXPECT_EQ(guitest::boxMessage(box), "Failed loading bob@home.example Email account!");
            EXPECT_EQ(guitest::boxCaption(box), "Veltrane Mailvane 2005");
            EXPECT_TRUE(shot(box, "import-dialog-target-failed"));
            box.EndModal(wxID_OK);
        });
        press(d, kIdImport);
        // Opera with all accounts says it in the status, whole.
        guitest::clickRadio(d, kIdOpera);
        press(d, kIdImport);
        std::string status = textOf(d, kIdImportStatus);
        std::replace(status.begin(), status.end(), '\n', ' '); // wrapped onto two lines
        EXPECT_EQ(status, "Failed loading bob@home.example Email account!");
        EXPECT_TRUE(shot(d, "import-dialog-status-failed"));
        press(d, wxID_OK);
    });
    // zed (first in the list) was persisted; carol, after bob, was not reached.
    EXPECT_EQ(stored("zed-account").size(), 6u); // five aliases and the Opera contact
    EXPECT_TRUE(stored("carol-account").empty());
}

TEST_F(ImportDialogTest, TheOpener) {
    guitest::expectNested<ImportDialog>([](ImportDialog& d) { press(d, wxID_OK); });
    int code = -1;
    guitest::runWithHook([&] { code = showADBImportDialog(); });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(guitest::nestedLeft(), 0u);
}
