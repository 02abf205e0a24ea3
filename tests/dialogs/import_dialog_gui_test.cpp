// ImportDialog under the private X server: its opening by the probes, the source radios'
// table and labels, the targets and the account combo, imports with their status texts, the
// Claws Mail books by their names, a large import with the dialog answering, the list file,
// the server-list choice, and a screenshot of each source state.
#include <gtest/gtest.h>

#include <wx/choicdlg.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/listbox.h>
#include <wx/radiobut.h>
#include <wx/timer.h>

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
    db.setWalkBatch(ruvadb::kAdbMaxWalkBatch);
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

// The file change counter of an SQLite file (header bytes 24..27): one more for each
// committed transaction that changed it.
uint32_t changeCounter(const std::string& path) {
    const std::string head = testsupport::slurp(path);
    uint32_t v = 0;
    for (size_t i = 24; i < 28 && i < head.size(); ++i)
        v = (v << 8) | static_cast<unsigned char>(head[i]);
    return v;
}

// The label of a control as shown (mnemonics included).
std::string labelOf(wxWindow& d, int id) {
    wxWindow* w = d.FindWindow(id);
    return w ? w->GetLabel().utf8_string() : "";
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
    int run(std::function<void(ImportDialog&)> script, int watchdogMs = 10000) {
        ImportDialog dialog(nullptr, nullptr);
        const int code = guitest::runScripted(
            dialog, [&] { script(dialog); }, watchdogMs);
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

// The choices keep their ids and order; their labels say what each reads on this system.
TEST_F(ImportDialogTest, LabelsNameWhatEachChoiceReads) {
    installAll();
    run([&](ImportDialog& d) {
        const struct {
            int id;
            const char* label;
        } table[] = {
            {kIdOutlookExpress, "&Thunderbird Address Books"},
            {kIdOutlook, "Cla&ws Mail Address Books"},
            {kIdDefaultContacts, "&Every Book"},
            {kIdChooseFolder, "&Choose a Book"},
            {kIdGlobalAddresses, "Use &Global Addresses"},
            {kIdEudora, "mail&x Aliases"},
            {kIdNetscape, "&Mozilla / Thunderbird Profile:"},
            {kIdOpera, "O&pera Address Book"},
            {kIdListFile, "Import White / Black Lists From &File"},
            {kIdServerLists, "Import White / Black Lists from &Server"},
        };
        for (const auto& row : table)
            EXPECT_EQ(labelOf(d, row.id), row.label) << row.id;
        // Top to bottom in the order of the ids' choices.
        int y = -1;
        for (int id : {kIdOutlookExpress, kIdOutlook, kIdEudora, kIdNetscape, kIdOpera, kIdListFile,
                       kIdServerLists}) {
            const int at = d.FindWindow(id)->GetPosition().y;
            EXPECT_GT(at, y) << id;
            y = at;
        }
        guitest::clickRadio(d, kIdOutlook);
        EXPECT_TRUE(shot(d, "import-dialog-labels"));
        press(d, wxID_OK);
    });
}

// Claws Mail as a fresh install leaves it: "Common addresses" (the index's first book) is
// empty, the contact is in "Personal addresses". Every book is read; "Choose a Book" lists
// the books by their names; nothing found names the books read.
TEST_F(ImportDialogTest, ClawsMailBooksByTheirNames) {
    const std::string dir =
        makeClaws(home, {{"Common addresses", clawsBook("Common addresses", {})},
                         {"Personal addresses",
                          clawsBook("Personal addresses", {{"Pat", {"Pat@Friends.example"}}})}});
    run([&](ImportDialog& d) {
        ASSERT_TRUE(isEnabled(d, kIdOutlook));
        guitest::clickRadio(d, kIdOutlook);
        EXPECT_TRUE(radioOn(d, kIdDefaultContacts));
        press(d, kIdImport);
        EXPECT_EQ(textOf(d, kIdImportStatus), "Imported [1] new [0] duplicate address");

        // "Choose a Book": the index's names, not the files'.
        guitest::clickRadio(d, kIdChooseFolder);
        guitest::expectNested<wxSingleChoiceDialog>([](wxSingleChoiceDialog& chooser) {
            EXPECT_EQ(chooser.GetTitle(), "Choose an Address Book");
            wxListBox* list = nullptr;
            for (wxWindow* w : chooser.GetChildren())
                if (!list)
                    list = dynamic_cast<wxListBox*>(w);
            ASSERT_NE(list, nullptr);
            Strings names;
            for (unsigned i = 0; i < list->GetCount(); ++i)
                names.push_back(list->GetString(i).utf8_string());
            EXPECT_EQ(names, (Strings{"Common addresses", "Personal addresses"}));
            chooser.SetSelection(1);
            EXPECT_TRUE(shot(chooser, "import-dialog-choose-book"));
            chooser.EndModal(wxID_OK);
        });
        press(d, kIdImport);
        EXPECT_EQ(textOf(d, kIdImportStatus), "Imported [0] new [1] duplicate address");

        // Every book empty: the books read are named.
        writeFile(dir + "/addrbook-000002.xml", clawsBook("Personal addresses", {}));
        guitest::clickRadio(d, kIdDefaultContacts);
        press(d, kIdImport);
        std::string status = textOf(d, kIdImportStatus);
        std::replace(status.begin(), status.end(), '\n', ' '); // wrapped onto two lines
        EXPECT_EQ(status,
                  "No Addresses Imported from \"Common addresses\", \"Personal addresses\"");
        auto* gauge = guitest::control<wxGauge>(d, kIdImportProgress);
        EXPECT_EQ(gauge->GetValue(), gauge->GetRange()); // ended: full, though nothing was found
        EXPECT_TRUE(shot(d, "import-dialog-nothing-names-books"));
        press(d, wxID_OK);
    });
    for (const char* account : {"zed-account", "bob-account", "carol-account"})
        EXPECT_EQ(stored(account), (Strings{"pat@friends.example"})) << account;
}

// 30,000 contacts: the dialog keeps answering while they go in (its timers fire, the bar
// moves), nothing of it starts a second import or closes it meanwhile ("&OK" stays enabled
// and waits for the end: the set-up page's test presses it), each account gets its addresses
// in one transaction, exactly once, and the bar ends full.
TEST_F(ImportDialogTest, ALargeImportKeepsTheDialogAnswering) {
    constexpr int kContacts = 30000;
    std::string adr = "Opera Hotlist version 2.0\n\n";
    for (int i = 0; i < kContacts; ++i)
        adr += "#CONTACT\n\tNAME=P " + std::to_string(i) + "\n\tMAIL=p" + std::to_string(i) +
               "@big.example\n\n";
    makeDir(home + "/.opera");
    writeFile(home + "/.opera/contacts.adr", adr);
    // The Opera choice is offered beside fetchmail (probes.h).
    writeFile(home + "/.fetchmailrc", "poll pop.home.example protocol pop3 user zed\n");
    const std::vector<std::string> accounts = {"zed-account", "bob-account", "carol-account"};
    std::vector<uint32_t> before;
    for (const std::string& a : accounts) {
        ruvadb::CSentrelAdb made;
        ASSERT_EQ(ruvadb::loadAddressBook(made, a), 1);
        ruvadb::CloseAdb(made);
        before.push_back(changeCounter(ruvadb::adbPathFor(a)));
    }
    int ticks = 0, duringImport = 0, movedBetween = 0, stillOpen = 0;
    bool shotTaken = false;
    const int code = run(
        [&](ImportDialog& d) {
            guitest::clickRadio(d, kIdOpera);
            auto* gauge = guitest::control<wxGauge>(d, kIdImportProgress);
            wxTimer timer;
            timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
                ++ticks;
                if (!d.importing())
                    return;
                ++duringImport;
                if (gauge->GetValue() > 0 && gauge->GetValue() < gauge->GetRange())
                    ++movedBetween;
                // Nothing of the dialog is to be had meanwhile but "&OK", which waits.
                EXPECT_FALSE(isEnabled(d, kIdImport));
                EXPECT_TRUE(isEnabled(d, wxID_OK));
                EXPECT_FALSE(isEnabled(d, kIdOpera));
                if (duringImport == 1) {
                    // A second Import and the close box: neither is taken.
                    wxCommandEvent again(wxEVT_BUTTON, kIdImport);
                    d.FindWindow(kIdImport)->GetEventHandler()->ProcessEvent(again);
                    d.Close();
                    stillOpen += d.IsModal() ? 1 : 0;
                }
                if (!shotTaken && gauge->GetValue() > 0) {
                    shotTaken = shot(d, "import-dialog-importing");
                }
            });
            timer.Start(5);
            press(d, kIdImport);
            timer.Stop();
            EXPECT_FALSE(d.importing());
            EXPECT_EQ(textOf(d, kIdImportStatus), "Imported [30000] new [0] duplicate addresses");
            EXPECT_EQ(gauge->GetValue(), gauge->GetRange());
            EXPECT_EQ(gauge->GetRange(), kContacts);
            // Everything as it was before the import.
            EXPECT_TRUE(isEnabled(d, kIdImport));
            EXPECT_TRUE(isEnabled(d, kIdOpera));
            EXPECT_FALSE(isEnabled(d, kIdAccountCombo));
            EXPECT_FALSE(isEnabled(d, kIdBrowseFile));
            EXPECT_TRUE(d.database().isOpen());
            EXPECT_TRUE(d.IsModal());
            EXPECT_TRUE(shot(d, "import-dialog-large-done"));
            press(d, wxID_OK);
        },
        300000);
    EXPECT_EQ(code, wxID_OK);
    EXPECT_GT(ticks, 0);
    EXPECT_GT(duringImport, 0) << "the window's timers ran during the import";
    EXPECT_GT(movedBetween, 0) << "the bar moved during the import";
    EXPECT_EQ(stillOpen, 1);
    EXPECT_TRUE(shotTaken);
    for (size_t i = 0; i < accounts.size(); ++i) {
        // One transaction for each account, and every address exactly once.
        EXPECT_EQ(changeCounter(ruvadb::adbPathFor(accounts[i])), before[i] + 1) << accounts[i];
        const Strings got = stored(accounts[i]);
        EXPECT_EQ(got.size(), static_cast<size_t>(kContacts)) << accounts[i];
        EXPECT_TRUE(std::adjacent_find(got.begin(), got.end()) == got.end());
    }
}
