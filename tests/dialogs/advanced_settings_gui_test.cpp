// The advanced settings sheet under the private X server: the passcode page's set-up, its
// radios and what OK, Cancel and a focus loss store; the synchronisation page's schedule in
// the SyncPoints keys, its range messages, the server switch and Sync NOW; a screenshot of
// each state a user sees.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include <wx/bookctrl.h>
#include <wx/choice.h>
#include <wx/radiobut.h>

#include "dialogs/advanced_settings.h"
#include "dialogs/mva_messages.h"
#include "platform/registry.h"
#include "platform/ui.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/datapaths.h"
#include "ruvutils/options.h"
#include "ruvutils/settings_catalog.h"
#include "support/gui/gui_harness.h"
#include "support/scripted_ui.h"
#include "support/tempenv.h"

using namespace ruvutils;
using namespace ruvadb;
using namespace ruvgui;

namespace {

using guitest::isEnabled;
using guitest::press;
using guitest::setChecked;
using guitest::shot;
using guitest::textOf;
using platform::Hive;
using platform::RegAccess;
using platform::RegKey;

bool on(wxWindow& parent, int id) {
    wxWindow* w = parent.FindWindow(id);
    if (auto* r = dynamic_cast<wxRadioButton*>(w))
        return r->GetValue();
    return guitest::isChecked(parent, id);
}

// The control loses the keyboard focus.
void leave(wxWindow& parent, int id) {
    wxWindow* w = guitest::control(parent, id);
    if (!w)
        return;
    wxFocusEvent e(wxEVT_KILL_FOCUS, id);
    e.SetEventObject(w);
    w->GetEventHandler()->ProcessEvent(e);
}

// The account's key, named as the synchronisation library names it.
std::string syncKey(const std::string& account) {
    return std::string(settings::kSyncPointsKey) + "\\" + accountFileBase(toCi(account));
}

std::optional<uint32_t> dword(const std::string& key, const char* name) {
    RegKey k;
    uint32_t v = 0;
    if (k.open(Hive::CurrentUser, key, RegAccess::Read) != platform::kRegSuccess ||
        k.getDword(name, v) != platform::kRegSuccess)
        return std::nullopt;
    return v;
}

void setDword(const std::string& key, const char* name, uint32_t v) {
    RegKey k;
    ASSERT_EQ(k.create(Hive::CurrentUser, key), platform::kRegSuccess);
    ASSERT_EQ(k.setDword(name, v), platform::kRegSuccess);
}

EmailAccount account(const std::string& user, const std::string& address) {
    EmailAccount a;
    a.accountName = ("pop.example.test[" + user + "]").c_str();
    a.displayName = user.c_str();
    a.emailAddress = address.c_str();
    a.pop3Server = "pop.example.test";
    a.pop3Account = user.c_str();
    a.smtpServer = "smtp.example.test";
    return a;
}

// A message box the page raises: its text checked, optionally shot, then closed.
void expectInfo(const std::string& text, const std::string& shotName = "") {
    guitest::expectNested<wxGenericMessageDialog>([text, shotName](wxGenericMessageDialog& box) {
        EXPECT_EQ(guitest::boxMessage(box), text);
        EXPECT_EQ(guitest::boxCaption(box), "Veltrane Mailvane 2005");
        if (!shotName.empty()) {
            EXPECT_TRUE(shot(box, shotName));
        }
        box.EndModal(wxID_OK);
    });
}

class AdvancedSettings : public ::testing::Test {
protected:
    void SetUp() override {
        auto scripted = std::make_unique<testsupport::ScriptedUi>();
        ui = scripted.get();
        old = platform::setUi(std::move(scripted));
    }
    void TearDown() override {
        platform::setUi(std::move(old));
        EXPECT_EQ(guitest::nestedLeft(), 0u);
    }
    // Runs the sheet opened on page with script; its end code.
    int run(int page, std::function<void(CAllAdvancedSet&)> script) {
        CAllAdvancedSet sheet(kAdvancedSettingsCaption, nullptr, page);
        return guitest::runScripted(sheet, [&] { script(sheet); });
    }
    // Two accounts stored, the second one current.
    void twoAccounts() {
        EmailAccountSet set;
        set.add(account("ann", "ann@example.test"));
        set.add(account("bob", "bob@example.test"));
        ASSERT_TRUE(saveAccountSet(set));
        CSentrelAdb db;
        ASSERT_EQ(db.setCurrentAccount("pop.example.test[bob]"), ADB_SUCCESS);
    }

    testsupport::TempEnv env;
    testsupport::ScriptedUi* ui = nullptr;
    std::unique_ptr<platform::UiServices> old;
};

TEST_F(AdvancedSettings, PasscodePageWithNothingStoredShowsTheDefaults) {
    const int code = run(0, [](CAllAdvancedSet& s) {
        EXPECT_EQ(s.GetTitle(), "Veltrane Mailvane Tessary 2005 - Advanced Settings");
        EXPECT_EQ(s.GetBookCtrl()->GetSelection(), 0);
        EXPECT_EQ(s.GetBookCtrl()->GetPageText(0), "Passcode Authentication");
        EXPECT_EQ(s.GetBookCtrl()->GetPageText(1), "Server Synchronization");
        EXPECT_EQ(s.FindWindow(wxID_APPLY), nullptr);
        EXPECT_NE(s.FindWindow(wxID_HELP), nullptr);
        EXPECT_FALSE(s.syncPage().isSetUp()); // set up only when first shown
        EXPECT_TRUE(on(s, kIdDialUp));
        EXPECT_TRUE(on(s, kIdCombinedMva));
        EXPECT_TRUE(on(s, kIdReportDisable));
        EXPECT_TRUE(on(s, kIdAutoAuthorized));
        EXPECT_TRUE(on(s, kIdGraphicPasscode));
        EXPECT_FALSE(on(s, kIdPlaySound));
        EXPECT_FALSE(on(s, kIdQdbPopup));
        EXPECT_FALSE(on(s, kIdAlternateMessage));
        for (int id :
             {kIdSelectMessage, kIdSoundFile, kIdSoundFileLabel, kIdBrowseSound, kIdTestSound})
            EXPECT_FALSE(isEnabled(s, id)) << id;
        auto* attempts = guitest::control<wxChoice>(s, kIdAttempts);
        ASSERT_NE(attempts, nullptr);
        ASSERT_EQ(attempts->GetCount(), 7u);
        EXPECT_EQ(attempts->GetString(0), "No Alerts");
        EXPECT_EQ(attempts->GetString(6), "10 Attempts");
        EXPECT_EQ(attempts->GetSelection(), wxNOT_FOUND);
        EXPECT_EQ(s.FindWindow(kIdAutoAuthorized)->GetToolTipText(),
                  "Send a single Auto-Authorized message to senders initially imported to your "
                  "ADB");
        EXPECT_EQ(s.FindWindow(kIdSelectMessage)->GetToolTipText(),
                  "Customize your Mailvane Alert message");
        EXPECT_TRUE(shot(s, "advanced-passcode-defaults"));
        press(s, wxID_CANCEL);
    });
    EXPECT_EQ(code, wxID_CANCEL);
    CSentrelAdb db;
    bool v = false;
    EXPECT_EQ(db.getHighSpeedInternetConnection(v), ADB_NOT_FOUND); // Cancel stored nothing
}

TEST_F(AdvancedSettings, DialUpSetsCombinedAndNoReportsHighSpeedChangesNothingElse) {
    CSentrelAdb db;
    ASSERT_EQ(db.setHighSpeedInternetConnection(true), ADB_SUCCESS);
    ASSERT_EQ(db.setRFACombined(false), ADB_SUCCESS);
    ASSERT_EQ(db.setDSNReporting(true), ADB_SUCCESS);
    ASSERT_EQ(db.setAutoAuthorizeEnable(false), ADB_SUCCESS);
    run(0, [](CAllAdvancedSet& s) {
        EXPECT_TRUE(on(s, kIdHighSpeed));
        EXPECT_TRUE(on(s, kIdIndividualMva));
        EXPECT_TRUE(on(s, kIdReportEnable));
        EXPECT_FALSE(on(s, kIdAutoAuthorized));
        guitest::clickRadio(s, kIdDialUp);
        EXPECT_TRUE(on(s, kIdCombinedMva));
        EXPECT_TRUE(on(s, kIdReportDisable));
        EXPECT_TRUE(shot(s, "advanced-passcode-dialup"));
        guitest::clickRadio(s, kIdHighSpeed);
        EXPECT_TRUE(on(s, kIdHighSpeed));
        EXPECT_TRUE(on(s, kIdCombinedMva));
        EXPECT_TRUE(on(s, kIdReportDisable));
        guitest::clickRadio(s, kIdSecretPasscode);
        press(s, wxID_OK);
    });
    bool v = false;
    ASSERT_EQ(db.getHighSpeedInternetConnection(v), ADB_SUCCESS);
    EXPECT_TRUE(v);
    ASSERT_EQ(db.getRFACombined(v), ADB_SUCCESS);
    EXPECT_TRUE(v);
    ASSERT_EQ(db.getDSNReporting(v), ADB_SUCCESS);
    EXPECT_FALSE(v);
    ADB_METHOD m = ADB_METHOD_GRAPHIC;
    ASSERT_EQ(db.GetAuthenticationMethod(m), ADB_SUCCESS);
    EXPECT_EQ(m, ADB_METHOD_SECRET);
}

TEST_F(AdvancedSettings, AttemptsAreStoredWhenTheBoxLosesTheFocusEvenIfCancelled) {
    struct Case {
        int index, attempts;
        bool alerts;
    };
    for (const Case c : {Case{0, 0, false}, Case{3, 3, true}, Case{6, 10, true}}) {
        SCOPED_TRACE(c.index);
        run(0, [&](CAllAdvancedSet& s) {
            guitest::control<wxChoice>(s, kIdAttempts)->SetSelection(c.index);
            leave(s, kIdAttempts);
            press(s, wxID_CANCEL);
        });
        CSentrelAdb db;
        int attempts = -1;
        bool alerts = !c.alerts;
        ASSERT_EQ(db.getRFAAttempts(attempts), ADB_SUCCESS);
        EXPECT_EQ(attempts, c.attempts);
        ASSERT_EQ(db.getMvaEnable(alerts), ADB_SUCCESS);
        EXPECT_EQ(alerts, c.alerts);
    }
}

// The choice box may never report its focus loss (GTK's does not): an entry picked in it is
// stored at once, also when the sheet is then cancelled.
TEST_F(AdvancedSettings, AttemptsArePickedAndStoredWithoutAFocusLoss) {
    run(0, [&](CAllAdvancedSet& s) {
        guitest::choose(s, kIdAttempts, 4);
        press(s, wxID_CANCEL);
    });
    CSentrelAdb db;
    int attempts = -1;
    ASSERT_EQ(db.getRFAAttempts(attempts), ADB_SUCCESS);
    EXPECT_EQ(attempts, g_AttemptsList[4].value);
}

TEST_F(AdvancedSettings, AStoredAttemptsValueInNoEntryIsKeptByOk) {
    CSentrelAdb db;
    ASSERT_EQ(db.setRFAAttempts(7), ADB_SUCCESS);
    run(0, [](CAllAdvancedSet& s) {
        EXPECT_EQ(guitest::control<wxChoice>(s, kIdAttempts)->GetSelection(), wxNOT_FOUND);
        leave(s, kIdAttempts);
        press(s, wxID_OK);
    });
    int attempts = 0;
    ASSERT_EQ(db.getRFAAttempts(attempts), ADB_SUCCESS);
    EXPECT_EQ(attempts, 7);
}

TEST_F(AdvancedSettings, AlternateMessageIsRemovedOnOkOnly) {
    CSentrelAdb db;
    ASSERT_EQ(db.setMVAMessageFile("custom.txt"), ADB_SUCCESS);
    {
        RegKey k; // what an older version left
        ASSERT_EQ(k.create(Hive::CurrentUser, kProductKey), platform::kRegSuccess);
        ASSERT_EQ(k.setString(kMvaMessageValue, "custom.txt"), platform::kRegSuccess);
    }
    auto stored = [&db] {
        RegKey k;
        std::string v, file;
        const bool inHive =
            k.open(Hive::CurrentUser, kProductKey, RegAccess::Read) == platform::kRegSuccess &&
            k.getString(kMvaMessageValue, v) == platform::kRegSuccess;
        const bool inStore = db.getMVAMessageFile(file) == ADB_SUCCESS && !file.empty();
        EXPECT_EQ(inHive, inStore);
        return inHive;
    };
    ASSERT_TRUE(stored());
    for (int button : {wxID_CANCEL, wxID_OK}) {
        run(0, [button](CAllAdvancedSet& s) {
            EXPECT_TRUE(on(s, kIdAlternateMessage));
            EXPECT_TRUE(isEnabled(s, kIdSelectMessage));
            setChecked(s, kIdAlternateMessage, false);
            EXPECT_FALSE(isEnabled(s, kIdSelectMessage));
            press(s, button);
        });
        EXPECT_EQ(stored(), button == wxID_CANCEL);
    }
}

TEST_F(AdvancedSettings, PlaySoundOffersTheDefaultSoundAndTestPlaysItFromTheProgramFolder) {
    run(0, [this](CAllAdvancedSet& s) {
        setChecked(s, kIdPlaySound, true);
        EXPECT_EQ(textOf(s, kIdSoundFile), "QDBSound.wav");
        for (int id : {kIdSoundFile, kIdSoundFileLabel, kIdBrowseSound, kIdTestSound})
            EXPECT_TRUE(isEnabled(s, id)) << id;
        EXPECT_TRUE(shot(s, "advanced-passcode-sound"));
        press(s, kIdTestSound);
        ui->queueFile(env.root() + "/chimes.wav");
        press(s, kIdBrowseSound);
        EXPECT_EQ(textOf(s, kIdSoundFile), env.root() + "/chimes.wav");
        setChecked(s, kIdQdbPopup, true);
        press(s, wxID_OK);
    });
    std::string folder;
    ASSERT_EQ(CSentrelAdb::getProgramLocation(folder), ADB_SUCCESS);
    const auto calls = ui->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "playSound: " + folder + "/QDBSound.wav");
    EXPECT_EQ(calls[1], "chooseFile: open: Open New QDB Message Sound File");
    CSentrelAdb db;
    bool v = false;
    std::string name;
    ASSERT_EQ(db.getQDBNewSoundEnable(v), ADB_SUCCESS);
    EXPECT_TRUE(v);
    ASSERT_EQ(db.getQDBNewSoundFile(name), ADB_SUCCESS);
    EXPECT_EQ(name, env.root() + "/chimes.wav");
    ASSERT_EQ(db.getQDBPopup(v), ADB_SUCCESS);
    EXPECT_TRUE(v);
}

TEST_F(AdvancedSettings, SyncPageGivesANewAccountEnableAndDailyEveryThirtyMinutes) {
    twoAccounts();
    const int code = run(1, [](CAllAdvancedSet& s) {
        EXPECT_EQ(s.GetBookCtrl()->GetSelection(), 1);
        EXPECT_TRUE(s.syncPage().isSetUp());
        EXPECT_EQ(s.syncPage().currentAccountName(), "pop.example.test[bob]");
        auto* box = guitest::control<wxChoice>(s, kIdSyncAccount);
        ASSERT_EQ(box->GetCount(), 2u);
        EXPECT_EQ(box->GetStringSelection(), "bob@example.test  -  pop.example.test[bob]");
        EXPECT_TRUE(on(s, kIdDaily));
        EXPECT_TRUE(on(s, kIdMinutes));
        EXPECT_EQ(textOf(s, kIdRepeatValue), "30");
        EXPECT_EQ(textOf(s, kIdSyncCount), "0");
        EXPECT_EQ(textOf(s, kIdFromComputer), " ");
        EXPECT_EQ(textOf(s, kIdSyncStatus), "0");
        EXPECT_FALSE(on(s, kIdServerSync));
        EXPECT_FALSE(isEnabled(s, kIdSyncNow));
        EXPECT_FALSE(s.FindWindow(kIdAccountEnable)->IsShown());
        EXPECT_TRUE(shot(s, "advanced-sync-daily-30-minutes"));
        press(s, wxID_CANCEL);
    });
    EXPECT_EQ(code, wxID_CANCEL);
    EXPECT_EQ(dword(syncKey("pop.example.test[bob]"), "Enable"), 1u);
    EXPECT_EQ(dword(syncKey("pop.example.test[bob]"), "Period"), std::nullopt);
}

TEST_F(AdvancedSettings, SyncPageWithoutAccountsShowsTheDefaultsWithoutAMessage) {
    run(1, [](CAllAdvancedSet& s) {
        EXPECT_EQ(guitest::control<wxChoice>(s, kIdSyncAccount)->GetCount(), 0u);
        EXPECT_TRUE(on(s, kIdDaily));
        EXPECT_EQ(textOf(s, kIdRepeatValue), "30");
        press(s, wxID_OK);
    });
    RegKey k;
    std::vector<std::string> keys;
    if (k.open(Hive::CurrentUser, settings::kSyncPointsKey, RegAccess::Read) ==
        platform::kRegSuccess) {
        ASSERT_EQ(k.subkeyNames(keys), platform::kRegSuccess);
    }
    EXPECT_TRUE(keys.empty());
}

TEST_F(AdvancedSettings, StoredOnceIsShownAndSavedAgain) {
    twoAccounts();
    const std::string key = syncKey("pop.example.test[bob]");
    setDword(key, "Enable", 1);
    setDword(key, "Period", 4);
    setDword(key, "Interval", 5);
    setDword(key, "Last Sync Count", 12);
    setDword(key, "Last Sync Status", 1);
    run(1, [](CAllAdvancedSet& s) {
        EXPECT_TRUE(on(s, kIdOnce));
        for (int id : {kIdHours, kIdMinutes, kIdNoRepeat, kIdRepeatValue, kIdRepeatSpin})
            EXPECT_FALSE(isEnabled(s, id)) << id;
        EXPECT_EQ(textOf(s, kIdSyncCount), "12");
        EXPECT_EQ(textOf(s, kIdSyncStatus), "1");
        EXPECT_TRUE(shot(s, "advanced-sync-once"));
        press(s, wxID_OK);
    });
    EXPECT_EQ(dword(key, "Period"), 4u);
}

TEST_F(AdvancedSettings, RepeatValuesOutOfRangeAreReportedAndReset) {
    twoAccounts();
    run(1, [](CAllAdvancedSet& s) {
        guitest::clickRadio(s, kIdHours);
        EXPECT_EQ(textOf(s, kIdRepeatValue), "8");
        EXPECT_TRUE(shot(s, "advanced-sync-hours"));
        guitest::enterText(s, kIdRepeatValue, "13");
        expectInfo("Repeat hours must be between 2 and 12", "advanced-sync-hours-range");
        leave(s, kIdRepeatValue);
        EXPECT_EQ(textOf(s, kIdRepeatValue), "8");
        guitest::clickRadio(s, kIdMinutes);
        guitest::enterText(s, kIdRepeatValue, "60");
        expectInfo("Repeat minutes must be between 30 and 59", "advanced-sync-minutes-range");
        leave(s, kIdRepeatValue);
        EXPECT_EQ(textOf(s, kIdRepeatValue), "30");
        guitest::enterText(s, kIdRepeatValue, "45");
        leave(s, kIdRepeatValue); // in range: no message
        press(s, wxID_OK);
    });
    const std::string key = syncKey("pop.example.test[bob]");
    EXPECT_EQ(dword(key, "Interval"), 6u);
    EXPECT_EQ(dword(key, "Interval Value"), 45u);
}

TEST_F(AdvancedSettings, SwitchingAccountsSavesThePreviousOneEvenWhenCancelled) {
    twoAccounts();
    const std::string bob = syncKey("pop.example.test[bob]");
    setDword(bob, "Interval Value", 40);
    run(1, [](CAllAdvancedSet& s) {
        guitest::clickRadio(s, kIdWeekly);
        auto* box = guitest::control<wxChoice>(s, kIdSyncAccount);
        guitest::choose(s, kIdSyncAccount,
                        box->FindString("ann@example.test  -  pop.example.test[ann]"));
        EXPECT_EQ(s.syncPage().currentAccountName(), "pop.example.test[ann]");
        EXPECT_TRUE(on(s, kIdDaily));
        // Typed and never left: out of range, so not stored at the switch.
        guitest::enterText(s, kIdRepeatValue, "5");
        guitest::choose(s, kIdSyncAccount,
                        box->FindString("bob@example.test  -  pop.example.test[bob]"));
        EXPECT_TRUE(on(s, kIdWeekly));
        press(s, wxID_CANCEL);
    });
    EXPECT_EQ(dword(bob, "Period"), 2u);
    const std::string ann = syncKey("pop.example.test[ann]");
    EXPECT_EQ(dword(ann, "Period"), 1u);
    EXPECT_EQ(dword(ann, "Interval"), 6u);
    EXPECT_EQ(dword(ann, "Interval Value"), std::nullopt);
    CSentrelAdb db;
    std::string current;
    ASSERT_EQ(db.getCurrentAccount(current), ADB_SUCCESS);
    EXPECT_EQ(current, "pop.example.test[bob]");
}

TEST_F(AdvancedSettings, ServerSyncSwitchWritesEveryAccountAndOkOnAnotherPageSavesNothing) {
    twoAccounts();
    CSentrelAdb db;
    ASSERT_EQ(db.setAdbSync(true), ADB_SUCCESS);
    run(0, [](CAllAdvancedSet& s) {
        s.GetBookCtrl()->SetSelection(1); // turning to the page sets it up
        guitest::settle();
        ASSERT_TRUE(s.syncPage().isSetUp());
        EXPECT_TRUE(on(s, kIdServerSync));
        EXPECT_TRUE(isEnabled(s, kIdSyncNow));
        setChecked(s, kIdServerSync, false);
        EXPECT_FALSE(isEnabled(s, kIdSyncNow));
        guitest::clickRadio(s, kIdMonthly);
        s.GetBookCtrl()->SetSelection(0);
        guitest::settle();
        press(s, wxID_OK);
    });
    for (const char* name : {"pop.example.test[ann]", "pop.example.test[bob]"})
        EXPECT_EQ(dword(syncKey(name), "Enable"), 0u) << name;
    EXPECT_EQ(dword(syncKey("pop.example.test[bob]"), "Period"), std::nullopt);
    bool v = true;
    ASSERT_EQ(db.getAdbSync(v), ADB_SUCCESS);
    EXPECT_FALSE(v);
}

TEST_F(AdvancedSettings, SyncNowOnADisabledAccountSaysSoAndAFailedSendResetsTheRequest) {
    twoAccounts();
    CSentrelAdb db;
    ASSERT_EQ(db.setAdbSync(true), ADB_SUCCESS);
    setDword(syncKey("pop.example.test[bob]"), "Enable", 0);
    run(1, [](CAllAdvancedSet& s) {
        // Sync NOW follows the server switch; the account's own switch is checked at the press.
        EXPECT_TRUE(isEnabled(s, kIdSyncNow));
        EXPECT_TRUE(on(s, kIdAccountDisable));
        expectInfo("Server Synchronization is not enabled!");
        press(s, kIdSyncNow);
        setDword(syncKey("pop.example.test[bob]"), "Enable", 1);
        // The account never logged in here: no key to sign a point with.
        guitest::expectNested<wxGenericMessageDialog>([](wxGenericMessageDialog& box) {
            EXPECT_EQ(guitest::boxMessage(box).rfind("Failed sending Mailvane Server "
                                                     "Synchronization",
                                                     0),
                      0u);
            box.EndModal(wxID_OK);
        });
        press(s, kIdSyncNow);
        press(s, wxID_CANCEL);
    });
    EXPECT_EQ(dword(settings::kSyncPointsKey, "Sync Now"), 0u);
}

// The template button opens the alert-template chooser over the sheet.
TEST_F(AdvancedSettings, SelectMessageOpensTheTemplateChooser) {
    twoAccounts();
    const std::string folder = env.program() + "/MVA";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::ofstream(folder + "/Short.mhtml") << "<html><body>%SENDER% %PASSCODE%</body></html>\n";
    bool opened = false;
    run(0, [&opened](CAllAdvancedSet& s) {
        setChecked(s, kIdAlternateMessage, true);
        ASSERT_TRUE(isEnabled(s, kIdSelectMessage));
        guitest::expectNested<ruvgui::MVAMessagesDialog>([&opened](ruvgui::MVAMessagesDialog& d) {
            opened = true;
            EXPECT_EQ(d.GetTitle().utf8_string(),
                      "Veltrane Mailvane Tessary 2005 - Select Mailvane Alert Message");
            d.EndModal(wxID_CANCEL);
        });
        press(s, kIdSelectMessage);
        press(s, wxID_CANCEL);
    });
    EXPECT_TRUE(opened);
}

} // namespace
