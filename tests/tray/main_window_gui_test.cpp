// The tray program's main window under the private X server: protection off and Exit with
// the user's answers, the passcode rule, the counters, the notices from other processes
// (a flood of quarantine notices, bad datagrams), the reminder with an injected clock, and
// a settings store that cannot be read.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <wx/button.h>
#include <wx/menu.h>
#include <wx/radiobut.h>

#include "dialogs/refresh.h"
#include "dialogs/ruvgui.h"
#include "platform/endpoint.h"
#include "platform/registry.h"
#include "platform/unique_fd.h"
#include "ruvutils/account.h"
#include "ruvutils/settings_catalog.h"
#include "support/gui/gui_harness.h"
#include "support/tempenv.h"
#include "sync/ruvsync.h"
#include "tray/commands.h"
#include "tray/disable_confirm_dlg.h"
#include "tray/endpoint_watch.h"
#include "tray/main_config_dlg.h"

using namespace tray;
using namespace ruvadb;

namespace {

// A quarantine window as the quarantine opener shows it: its title, and the refresh notices
// it is handed.
class FakeQuarantine : public wxDialog {
public:
    explicit FakeQuarantine(wxWindow* parent)
        : wxDialog(parent, wxID_ANY, kQuarantineTitle, wxDefaultPosition, wxSize(300, 120)) {
        Bind(ruvgui::wxEVT_RUV_WINDOW_MESSAGE, [this](wxCommandEvent&) { ++refreshes; });
    }
    int refreshes = 0;
};

// The About box in the tests' place: counts how often it is brought to the front.
class FakeAbout : public wxDialog {
public:
    FakeAbout() : wxDialog(nullptr, wxID_ANY, kAboutTitle, wxDefaultPosition, wxSize(300, 120)) {}
    void Raise() override {
        ++raised;
        wxDialog::Raise();
    }
    int raised = 0;
};

struct Calls {
    int quarantine = 0;
    int authentication = 0;
    int accounts = 0;
    int wizard = 0;
    int exitCode = -1;
    std::vector<std::string> help;
    int quarantineRefreshes = 0;
    int about = 0;
};

class MainWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(store.SetPassword("secret1"), ADB_SUCCESS);
        ASSERT_EQ(store.SetAuthenticationControl(ADB_PROTECTION_ON), ADB_SUCCESS);
        ASSERT_EQ(store.setShowActivity(true), ADB_SUCCESS);
    }
    void TearDown() override { EXPECT_EQ(guitest::nestedLeft(), 0u); }

    TrayServices services(bool balloons = true) {
        TrayServices s = TrayServices::product();
        s.quarantine = [this](wxWindow* parent, CSentrelAdb*, const std::string&) {
            ++calls.quarantine;
            FakeQuarantine q(parent);
            q.ShowModal();
            calls.quarantineRefreshes += q.refreshes;
        };
        s.authentication = [this](wxWindow*, CSentrelAdb*) { ++calls.authentication; };
        s.about = [this] {
            ++calls.about;
            FakeAbout about;
            about.ShowModal();
        };
        s.accounts = [this](wxWindow*) { ++calls.accounts; };
        s.help = [this](const std::string& topic) { calls.help.push_back(topic); };
        s.setupWizard = [this] {
            ++calls.wizard;
            return 1;
        };
        s.exitProcess = [this](int code) { calls.exitCode = code; };
        s.clock = [this] { return now; };
        s.balloonCapable = [balloons] { return balloons; };
        s.trayIcon = false;
        s.layerSetupFolder = env.root() + "/no-layer-setup";
        return s;
    }

    std::unique_ptr<CMainConfigDlg> open(bool balloons = true) {
        auto d = std::make_unique<CMainConfigDlg>(services(balloons));
        guitest::runWithHook([&] { d->OnInitDialog(); });
        d->Show();
        guitest::settle();
        return d;
    }

    ADB_CONTROL storedControl() {
        ADB_CONTROL c = ADB_PROTECTION_ON;
        EXPECT_EQ(store.GetAuthenticationControl(c), ADB_SUCCESS);
        return c;
    }
    std::string storedPasscode() {
        std::string p;
        EXPECT_EQ(store.GetPassword(p), ADB_SUCCESS);
        return p;
    }

    testsupport::TempEnv env;
    CSentrelAdb store;
    Calls calls;
    time_t now = 1'700'000'000;
};

using guitest::radioOn;

// Queues the answer to the next protection-off question, checking its two lines.
void answerConfirm(const std::string& first, const std::string& second, int answer,
                   const std::string& shot = "") {
    guitest::expectNested<CDisableConfirmDlg>([=](CDisableConfirmDlg& d) {
        EXPECT_EQ(guitest::textOf(d, kIdConfirmLine1), first);
        EXPECT_EQ(guitest::textOf(d, kIdConfirmLine2), second);
        EXPECT_EQ(d.GetTitle(), "Veltrane Mailvane 2005");
        EXPECT_EQ(d.FindWindow(wxID_CANCEL)->GetLabel(), "&No");
        auto* no = dynamic_cast<wxButton*>(d.FindWindow(wxID_CANCEL));
        EXPECT_TRUE(no && d.GetDefaultItem() == no) << "No is the default";
        if (!shot.empty()) {
            EXPECT_TRUE(guitest::shot(d, shot));
        }
        d.EndModal(answer);
    });
}

TEST_F(MainWindow, ControlsAndScreenshots) {
    auto d = open(true);
    EXPECT_EQ(d->GetTitle(), kMainTitle);
    EXPECT_EQ(d->GetId(), 2000);
    EXPECT_TRUE(radioOn(*d, kIdEnabled));
    EXPECT_EQ(guitest::textOf(*d, kIdPasscode), "secret1");
    EXPECT_TRUE(guitest::isChecked(*d, kIdShowProgress));
    EXPECT_TRUE(guitest::isEnabled(*d, kIdCaptioned));
    EXPECT_TRUE(guitest::isEnabled(*d, kIdSpinning));
    EXPECT_FALSE(guitest::isEnabled(*d, kIdSyncNow)) << "synchronisation is off";
    for (int id : {kIdAbout, kIdAdvanced, kIdCheckUpdates, kIdQuarantine, kIdAuthentication,
                   kIdAccounts, kIdBanner, kIdProcessed, kIdEliminated})
        EXPECT_NE(d->FindWindow(id), nullptr) << id;
    EXPECT_EQ(d->menuVariant(), 1);
    EXPECT_TRUE(guitest::shot(*d, "tray-main-window-on"));

    guitest::press(*d, kIdAccounts);
    guitest::press(*d, kIdAuthentication);
    guitest::press(*d, wxIdOf(kCmdHelp));
    EXPECT_EQ(calls.accounts, 1);
    EXPECT_EQ(calls.authentication, 1);
    EXPECT_EQ(calls.help, std::vector<std::string>{"A Quick tour of Veltrane mailvane.html"});

    // The captioned style is stored at once.
    guitest::clickRadio(*d, kIdCaptioned);
    bool captioned = false;
    ASSERT_EQ(store.getProgressType(captioned), ADB_SUCCESS);
    EXPECT_TRUE(captioned);
    // An unchecked show-progress box disables both styles.
    guitest::setChecked(*d, kIdShowProgress, false);
    EXPECT_FALSE(guitest::isEnabled(*d, kIdSpinning));
    EXPECT_FALSE(guitest::isEnabled(*d, kIdCaptioned));
    guitest::setChecked(*d, kIdShowProgress, true);
    EXPECT_TRUE(guitest::isEnabled(*d, kIdCaptioned));

    // Cancel and OK hide the window; it stays.
    guitest::press(*d, wxID_CANCEL);
    EXPECT_FALSE(d->IsShown());
    d->onCommand(kCmdConfigure);
    EXPECT_TRUE(d->IsShown());
    guitest::press(*d, wxID_OK);
    EXPECT_FALSE(d->IsShown());
    EXPECT_FALSE(d->ended());
}

TEST_F(MainWindow, CaptionedRadioStaysDisabledWithoutBalloons) {
    auto d = open(false);
    EXPECT_FALSE(d->balloonCapable());
    EXPECT_FALSE(guitest::isEnabled(*d, kIdCaptioned));
    guitest::setChecked(*d, kIdShowProgress, false);
    guitest::setChecked(*d, kIdShowProgress, true);
    EXPECT_FALSE(guitest::isEnabled(*d, kIdCaptioned));
    EXPECT_TRUE(guitest::isEnabled(*d, kIdSpinning));
    guitest::runWithHook([&] { d->onCommand(kCmdEnable); });
    EXPECT_FALSE(guitest::isEnabled(*d, kIdCaptioned));
    EXPECT_TRUE(guitest::shot(*d, "tray-main-window-captioned-disabled"));
}

TEST_F(MainWindow, ProtectionOffAsksAndYesPurgesKeepingTheDeleteQueues) {
    std::ofstream(env.data() + "/home.QDB") << "x";
    std::ofstream(env.data() + "/home@jane@pc.del") << "x";
    std::ofstream(env.data() + "/home.adb") << "x";
    auto d = open();
    d->Hide(); // from the tray, the window hidden
    answerConfirm(kConfirmDefault1, kConfirmDefault2, wxID_OK, "tray-confirm-disable");
    guitest::runWithHook([&] { d->onCommand(kCmdDisable); });
    EXPECT_FALSE(d->protectionOn());
    EXPECT_EQ(storedControl(), ADB_PROTECTION_OFF);
    EXPECT_EQ(d->menuVariant(), 0);
    EXPECT_FALSE(std::ifstream(env.data() + "/home.QDB").good());
    EXPECT_TRUE(std::ifstream(env.data() + "/home@jane@pc.del").good());
    EXPECT_TRUE(std::ifstream(env.data() + "/home.adb").good());
    d->Show();
    EXPECT_TRUE(radioOn(*d, kIdDisabled));
    for (int id : {kIdShowProgress, kIdSpinning, kIdCaptioned, kIdSyncNow})
        EXPECT_FALSE(guitest::isEnabled(*d, id)) << id;
    EXPECT_TRUE(guitest::shot(*d, "tray-main-window-off"));

    // On again needs no question; off again, answered No, stays on.
    guitest::clickRadio(*d, kIdEnabled);
    EXPECT_EQ(storedControl(), ADB_PROTECTION_ON);
    answerConfirm(kConfirmDefault1, kConfirmDefault2, wxID_CANCEL);
    guitest::runWithHook([&] { guitest::clickRadio(*d, kIdDisabled); });
    EXPECT_TRUE(d->protectionOn());
    EXPECT_TRUE(radioOn(*d, kIdEnabled));
    EXPECT_EQ(storedControl(), ADB_PROTECTION_ON);
    EXPECT_EQ(d->menuVariant(), 1);
}

TEST_F(MainWindow, ExitWithTheUsersAnswers) {
    auto d = open();
    answerConfirm(kConfirmExit1, kConfirmExit2, wxID_CANCEL, "tray-confirm-exit");
    guitest::runWithHook([&] { d->onCommand(kCmdExit); });
    EXPECT_FALSE(d->ended()) << "No keeps the program";
    EXPECT_TRUE(radioOn(*d, kIdEnabled));
    EXPECT_EQ(storedControl(), ADB_PROTECTION_ON);

    answerConfirm(kConfirmExit1, kConfirmExit2, wxID_OK);
    guitest::runWithHook([&] { d->onCommand(kCmdExit); });
    EXPECT_TRUE(d->ended());
    EXPECT_EQ(storedControl(), ADB_PROTECTION_OFF);

    // Protection off: Exit ends at once, asking nothing.
    auto e = open();
    guitest::runWithHook([&] { e->onCommand(kCmdExit); });
    EXPECT_TRUE(e->ended());
}

TEST_F(MainWindow, AnInvalidPasscodeIsNotStoredButTheProtectionChangeIs) {
    auto d = open();
    for (const char* bad : {"ab", "abcdefghijklm", "ab cd", "ab\tcd"}) {
        SCOPED_TRACE(bad);
        guitest::enterText(*d, kIdPasscode, bad);
        guitest::expectNested<wxGenericMessageDialog>([](wxGenericMessageDialog& box) {
            EXPECT_EQ(guitest::boxMessage(box), kPasscodeRefused);
            EXPECT_EQ(guitest::boxCaption(box), "Veltrane Mailvane 2005");
            box.EndModal(wxID_OK);
        });
        guitest::runWithHook([&] { d->OnPasscodeKillFocus(); });
        EXPECT_EQ(guitest::textOf(*d, kIdPasscode), "secret1") << "the stored one back";
    }
    guitest::enterText(*d, kIdPasscode, "ab");
    answerConfirm(kConfirmDefault1, kConfirmDefault2, wxID_OK);
    guitest::runWithHook([&] { d->onCommand(kCmdDisable); });
    EXPECT_EQ(storedControl(), ADB_PROTECTION_OFF) << "the window shows what is stored";
    EXPECT_EQ(storedPasscode(), "secret1");

    guitest::enterText(*d, kIdPasscode, "new\x01pass");
    guitest::runWithHook([&] { d->onCommand(kCmdEnable); });
    EXPECT_EQ(storedControl(), ADB_PROTECTION_ON);
    EXPECT_EQ(storedPasscode(), "secret1");
    guitest::enterText(*d, kIdPasscode, "new pass!");
    guitest::press(*d, wxID_OK);
    EXPECT_EQ(storedPasscode(), "secret1");
    guitest::enterText(*d, kIdPasscode, "newpass!");
    guitest::press(*d, wxID_OK);
    EXPECT_EQ(storedPasscode(), "newpass!");
    std::string receipt;
    ASSERT_EQ(store.GetADBReceiptPassword(receipt), ADB_SUCCESS);
    EXPECT_EQ(receipt, "newpass!");
}

TEST_F(MainWindow, Counters) {
    ASSERT_EQ(store.setTotalBlocked(21), ADB_SUCCESS);
    ASSERT_EQ(store.setTotalProcessed(0), ADB_SUCCESS);
    auto d = open();
    EXPECT_EQ(guitest::textOf(*d, kIdEliminated), "21 ");
    EXPECT_EQ(guitest::textOf(*d, kIdProcessed), "42 ");
    long processed = 0;
    ASSERT_EQ(store.getTotalProcessed(processed), ADB_SUCCESS);
    EXPECT_EQ(processed, 42);
    ASSERT_EQ(store.addToTotals(8, 3), ADB_SUCCESS);
    d->onWindowMessage(ruvgui::kWmRefreshAdb, 0, 0);
    EXPECT_EQ(guitest::textOf(*d, kIdEliminated), "24 ");
    EXPECT_EQ(guitest::textOf(*d, kIdProcessed), "50 ");
}

TEST_F(MainWindow, NoticesThroughTheEndpoint) {
    auto d = open();
    auto receiver =
        platform::EndpointReceiver::bind(ruvgui::kMainWindowClass, ruvgui::kMainWindowTitle);
    ASSERT_TRUE(receiver);
    EndpointWatch watch(*receiver, [&](const platform::EndpointMessage& m) {
        d->onWindowMessage(m.message, m.wParam, m.lParam);
    });
    auto post = [](unsigned message, uint64_t w) {
        return platform::postMessage(ruvgui::kMainWindowClass, ruvgui::kMainWindowTitle, message, w,
                                     0);
    };

    // Bad datagrams and messages nobody asked for change nothing; the next good one counts.
    {
        const std::string path =
            platform::endpointPath(ruvgui::kMainWindowClass, ruvgui::kMainWindowTitle);
        platform::UniqueFd s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof a.sun_path);
        std::memcpy(a.sun_path, path.c_str(), path.size());
        const unsigned char junk[] = {0x52, 0x56, 0x45, 0x50, 1, 2, 3};
        unsigned char wrongMagic[24] = {1, 2, 3, 4};
        for (auto [data, size] : {std::pair<const void*, size_t>{junk, sizeof junk},
                                  {wrongMagic, sizeof wrongMagic},
                                  {junk, 0}})
            (void)::sendto(s.get(), data, size, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ASSERT_TRUE(post(kWmCommand, kCmdExit)); // only Configure is taken from outside
    ASSERT_TRUE(post(kWmCommand, kCmdDisable));
    ASSERT_TRUE(post(0x0400 + 250, 1));
    ASSERT_EQ(store.setTotalBlocked(7), ADB_SUCCESS);
    ASSERT_TRUE(post(ruvgui::kWmRefreshAdb, 0));
    guitest::settle();
    EXPECT_EQ(guitest::textOf(*d, kIdEliminated), "7 ");
    EXPECT_FALSE(d->ended());
    EXPECT_TRUE(d->protectionOn());

    // Configure from a second start shows the hidden window.
    d->Hide();
    ASSERT_TRUE(post(kWmCommand, kCmdConfigure));
    guitest::settle();
    EXPECT_TRUE(d->IsShown());

    // With the pop-up off, or a notice without new entries, nothing opens.
    ASSERT_EQ(store.setQDBPopup(false), ADB_SUCCESS);
    ASSERT_TRUE(post(ruvgui::kWmRefreshQdb, 1));
    guitest::settle();
    ASSERT_EQ(store.setQDBPopup(true), ADB_SUCCESS);
    ASSERT_TRUE(post(ruvgui::kWmRefreshQdb, 0));
    guitest::settle();
    EXPECT_EQ(calls.quarantine, 0);

    // A flood of notices with new entries opens one quarantine window, which is refreshed by
    // the rest (they arrive inside its modal loop).
    int posted = 0;
    for (int i = 0; i < 100; ++i)
        posted += post(ruvgui::kWmRefreshQdb, 1) ? 1 : 0;
    ASSERT_GT(posted, 10);
    guitest::expectNested<FakeQuarantine>([&](FakeQuarantine& q) {
        for (int i = 0; i < 20 && q.refreshes < posted - 1; ++i)
            guitest::settle();
        ASSERT_TRUE(post(ruvgui::kWmRefreshQdb, 1));
        guitest::settle();
        q.EndModal(wxID_OK);
    });
    guitest::runWithHook([&] {
        for (int i = 0; i < 50 && calls.quarantine == 0; ++i)
            guitest::settle();
    });
    EXPECT_EQ(calls.quarantine, 1);
    EXPECT_EQ(calls.quarantineRefreshes, posted) << "every other notice refreshed it";
}

TEST_F(MainWindow, ReminderWithAnInjectedClock) {
    const time_t day = 86400;
    ASSERT_EQ(store.setReminderInterval(0), ADB_SUCCESS);
    ASSERT_EQ(store.setLastReminderTime(now), ADB_SUCCESS);
    const time_t start = now;
    auto d = open();
    now = start + 364 * day; // 0 days means a year: not yet
    guitest::runWithHook([&] { d->OnTimer(kReminderTimer); });

    ASSERT_EQ(store.setReminderInterval(1), ADB_SUCCESS);
    now = start + day + 60;
    guitest::expectNested<wxGenericMessageDialog>([&](wxGenericMessageDialog& box) {
        EXPECT_EQ(box.GetTitle(), kReminderTitle);
        EXPECT_EQ(guitest::boxMessage(box),
                  "It has been 1 day since you last checked the Quarantine Database.\n\n");
        box.EndModal(wxID_OK);
    });
    guitest::runWithHook([&] { d->OnTimer(kReminderTimer); });
    time_t last = 0;
    ASSERT_EQ(store.getLastReminderTime(last), ADB_SUCCESS);
    EXPECT_EQ(last, start + day + 60);

    // Two days on, the box is left open; the next one replaces it.
    const time_t second = start + 3 * day + 120;
    now = second;
    wxGenericMessageDialog* first = nullptr;
    guitest::expectNested<wxGenericMessageDialog>([&](wxGenericMessageDialog& box) {
        first = &box;
        EXPECT_EQ(guitest::boxMessage(box),
                  "It has been 2 days since you last checked the Quarantine Database.\n\n");
        EXPECT_TRUE(guitest::shot(box, "tray-reminder"));
        now = second + 2 * day;
        d->OnTimer(kReminderTimer);
    });
    guitest::expectNested<wxGenericMessageDialog>([&](wxGenericMessageDialog& box) {
        EXPECT_NE(&box, first);
        EXPECT_FALSE(first->IsShown()) << "the old reminder is gone";
        EXPECT_EQ(guitest::boxMessage(box),
                  "It has been 2 days since you last checked the Quarantine Database.\n\n");
        box.EndModal(wxID_OK);
    });
    guitest::runWithHook([&] { d->OnTimer(kReminderTimer); });
    ASSERT_EQ(store.getLastReminderTime(last), ADB_SUCCESS);
    EXPECT_EQ(last, second + 2 * day) << "the older box's close does not set the time back";
}

TEST_F(MainWindow, AnUnreadableStoreIsAFailedSetUpNotANewUser) {
    {
        std::ofstream(env.data() + "/settings.db", std::ios::trunc)
            << "this is not a settings store, and it is long enough to be read as a header."
            << std::string(600, 'x');
    }
    auto d = std::make_unique<CMainConfigDlg>(services());
    guitest::expectNested<wxGenericMessageDialog>([](wxGenericMessageDialog& box) {
        EXPECT_EQ(guitest::boxMessage(box), kMessage105);
        EXPECT_EQ(guitest::boxCaption(box), "Veltrane Mailvane 2005");
        EXPECT_TRUE(guitest::shot(box, "tray-message-105"));
        box.EndModal(wxID_OK);
    });
    guitest::runWithHook([&] { d->OnInitDialog(); });
    EXPECT_EQ(calls.exitCode, 1);
    EXPECT_EQ(calls.wizard, 0);
}

TEST_F(MainWindow, NoPasscodeStoredRunsTheWizardOnce) {
    std::remove((env.data() + "/settings.db").c_str());
    CSentrelAdb fresh;
    int wizardRuns = 0;
    TrayServices s = services();
    s.setupWizard = [&] {
        ++wizardRuns;
        EXPECT_EQ(fresh.SetPassword("fromwiz"), ADB_SUCCESS);
        return 1;
    };
    CMainConfigDlg d(s);
    guitest::runWithHook([&] { d.OnInitDialog(); });
    EXPECT_EQ(wizardRuns, 1);
    EXPECT_EQ(calls.exitCode, -1);
    EXPECT_EQ(d.passcodeText(), "fromwiz");

    // A wizard that fails (or cannot be loaded) is message 105 and the end.
    std::remove((env.data() + "/settings.db").c_str());
    TrayServices f = services();
    f.setupWizard = [] { return 0; };
    CMainConfigDlg e(f);
    guitest::expectNested<wxGenericMessageDialog>([](wxGenericMessageDialog& box) {
        EXPECT_EQ(guitest::boxMessage(box), kMessage105);
        box.EndModal(wxID_OK);
    });
    guitest::runWithHook([&] { e.OnInitDialog(); });
    EXPECT_EQ(calls.exitCode, 1);
}

TEST_F(MainWindow, TrayMenuFollowsProtectionAndSync) {
    ASSERT_EQ(store.setAdbSync(true), ADB_SUCCESS);
    auto d = open();
    EXPECT_TRUE(d->syncOn());
    EXPECT_EQ(d->menuVariant(), 3);
    std::unique_ptr<wxMenu> menu(d->buildTrayMenu());
    EXPECT_TRUE(menu->IsEnabled(wxIdOf(kCmdSyncNow)));
    EXPECT_NE(menu->FindItem(wxIdOf(kCmdDisable)), nullptr);
    EXPECT_EQ(menu->FindItem(wxIdOf(kCmdEnable)), nullptr);
    answerConfirm(kConfirmDefault1, kConfirmDefault2, wxID_OK);
    guitest::runWithHook([&] { d->onCommand(kCmdDisable); });
    EXPECT_FALSE(d->syncOn()) << "the window's flag is cleared, the setting kept";
    bool sync = false;
    ASSERT_EQ(store.getAdbSync(sync), ADB_SUCCESS);
    EXPECT_TRUE(sync);
    menu.reset(d->buildTrayMenu());
    EXPECT_NE(menu->FindItem(wxIdOf(kCmdEnable)), nullptr);
    d->onCommand(kCmdEnable);
    EXPECT_EQ(d->menuVariant(), 1);
    menu.reset(d->buildTrayMenu());
    EXPECT_FALSE(menu->IsEnabled(wxIdOf(kCmdSyncNow)));
}

} // namespace

namespace {

TEST_F(MainWindow, SynchronizeNowAndTheAdvancedSettings) {
    auto d = open();
    auto expectBox = [](std::string text) {
        guitest::expectNested<wxGenericMessageDialog>([text](wxGenericMessageDialog& box) {
            EXPECT_EQ(guitest::boxMessage(box), text);
            EXPECT_EQ(guitest::boxCaption(box), "Veltrane Mailvane 2005");
            box.EndModal(wxID_OK);
        });
    };
    // Synchronisation off: said so, nothing else.
    expectBox("Server Synchronization is not enabled!");
    guitest::runWithHook([&] { d->onCommand(kCmdSyncNow); });

    // On, with one account enabled for it: each enabled account is tried, the request flag
    // reset afterwards.
    {
        platform::RegKey created; // the synchronisation library writes into an existing key
        ASSERT_EQ(created.create(platform::Hive::CurrentUser, ruvutils::settings::kSyncPointsKey),
                  platform::kRegSuccess);
    }
    ASSERT_EQ(SetAutoSyncEnabled(1), 1);
    ruvutils::EmailAccountSet set;
    ruvutils::EmailAccount a;
    a.accountName = "pop.example.test[jane]";
    a.emailAddress = "jane@example.test";
    a.pop3Server = "pop.example.test";
    a.pop3Account = "jane";
    set.add(a);
    a.accountName = "pop.example.test[bob]";
    a.emailAddress = "bob@example.test";
    a.pop3Account = "bob";
    set.add(a);
    ASSERT_EQ(ruvutils::saveAccountSet(set), 1);
    ASSERT_EQ(SetAutoSyncAccountEnabled("pop.example.test[jane]", 1), 1);
    // The account has no data files here, so its schedule fails (with the library's error
    // number when it gives one).
    guitest::expectNested<wxGenericMessageDialog>([](wxGenericMessageDialog& box) {
        EXPECT_EQ(guitest::boxMessage(box).rfind(
                      "Failed Server Synchronization on account [jane@example.test]", 0),
                  0u)
            << guitest::boxMessage(box);
        box.EndModal(wxID_OK);
    });
    expectBox("Server Synchronization completed on all accounts");
    guitest::runWithHook([&] { d->onCommand(kCmdSyncNow); });
    platform::RegKey points;
    ASSERT_EQ(points.open(platform::Hive::CurrentUser, ruvutils::settings::kSyncPointsKey),
              platform::kRegSuccess);
    uint32_t now = 9;
    ASSERT_EQ(points.getDword(ruvutils::settings::kSyncNow.value, now), platform::kRegSuccess);
    EXPECT_EQ(now, 0u);

    // The advanced settings turned synchronisation on with no account enabled for it: told,
    // and the sheet opened again on its second page.
    ASSERT_EQ(SetAutoSyncAccountEnabled("pop.example.test[jane]", 0), 1);
    ASSERT_EQ(store.setAdbSync(true), ADB_SUCCESS);
    EXPECT_FALSE(d->IsAnyAccountSyncEnabled());
    std::vector<int> pages;
    TrayServices s = services();
    s.advancedSettings = [&](int page) { pages.push_back(page); };
    CMainConfigDlg e(s);
    guitest::runWithHook([&] { e.OnInitDialog(); });
    expectBox("In order to use Server Synchronization, you must set up each account for "
              "Synchronization");
    guitest::runWithHook([&] { e.OnAdvancedSettings(); });
    EXPECT_EQ(pages, (std::vector<int>{0, 1}));
    EXPECT_TRUE(e.syncOn());
    EXPECT_EQ(e.menuVariant(), 3);
    ASSERT_EQ(SetAutoSyncAccountEnabled("pop.example.test[bob]", 1), 1);
    EXPECT_TRUE(e.IsAnyAccountSyncEnabled());
}

} // namespace

namespace {

// About picked from the tray menu while the About box is open brings that box to the front;
// no second one opens over it. Closed, the next pick opens it again.
TEST_F(MainWindow, AboutPickedAgainComesToTheFront) {
    auto d = open();
    d->Hide();
    guitest::expectNested<FakeAbout>([&](FakeAbout& about) {
        EXPECT_TRUE(d->onCommand(kCmdAbout)); // the tray menu, with the box open
        EXPECT_TRUE(d->onCommand(kCmdAbout));
        EXPECT_EQ(calls.about, 1) << "a second About box opened";
        EXPECT_EQ(about.raised, 2);
        about.EndModal(wxID_OK);
    });
    guitest::runWithHook([&] { EXPECT_TRUE(d->onCommand(kCmdAbout)); });
    EXPECT_EQ(calls.about, 1);
    guitest::expectNested<FakeAbout>([&](FakeAbout& about) { about.EndModal(wxID_OK); });
    guitest::runWithHook([&] { EXPECT_TRUE(d->onCommand(kCmdAbout)); });
    EXPECT_EQ(calls.about, 2);
}

} // namespace
