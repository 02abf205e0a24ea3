// dialog_host_run_gui_test - a filtering run meets the tray program's dialog host as a user
// sees it: fetchmail under ruv-run against Dovecot starts a run in RuvProc, the SMTP server
// refuses the stored password (535), and this test program, which owns the wx application and
// serves the run's requests with the real DialogHost under its private X server, shows the
// SMTP dialog; the user's corrected password is entered there, and the challenge goes out with
// it. The run's progress indicator and, with "Debug" on, its status lines reach the same host,
// whose status window turns to the Blocked tab when the run ends with the stranger's mail
// blocked.
#include "challenge_env.h"
#include "dialogs/account_dialogs.h"
#include "dialogs/dialog_host.h"
#include "ruvutils/settings_catalog.h"
#include "support/gui/gui_harness.h"

#include <future>

using namespace ruvutils;
using namespace ruvadb;
using namespace cycletest;
using lsptest::MailEnv;

namespace {

constexpr const char* kUser = "hosted";
constexpr const char* kPassword = "pw-hosted-Qv8!";
constexpr const char* kEmail = "hosted@example.test";
constexpr const char* kBob = "bob@outside.test";
constexpr const char* kWrong = "wrong-Pw-7";
constexpr const char* kRight = "right-Pw-7";

// What the host's indicators showed over the run, sampled between the host's tasks.
struct IndicatorSeen {
    size_t most = 0;                                        // indicators at once
    std::string title;                                      // the balloons' title
    std::vector<std::pair<std::string, std::string>> shown; // the balloons, in order
    std::set<int> frames;                                   // pictures shown
    bool removed = false;                                   // one was there and went

    void sample(ruvgui::ProgressIndicators& indicators) {
        const size_t n = indicators.count();
        if (n == 0 && most > 0)
            removed = true;
        most = std::max(most, n);
        for (uint64_t id = 0; id < 64; ++id) {
            ruvgui::TrayIcon* icon = indicators.icon(id);
            ruvgui::WxTrayView* view = indicators.view(id);
            if (!icon || !view)
                continue;
            title = icon->balloonTitle();
            if (view->balloons().size() >= shown.size())
                shown = view->balloons();
            frames.insert(view->picturesShown().begin(), view->picturesShown().end());
        }
    }
};

TEST(DialogHostRun, TheHostsSmtpDialogCorrectsARefusedPasswordAndShowsTheRun) {
    testsupport::PeersOptions o;
    o.popUsers = {{kUser, kPassword}};
    o.smtp = true;
    o.smtpAuth = {{"owner", kRight}};
    o.smtpAuthRequired = true;
    testsupport::Peers peers(o);
    MailEnv mail(peers.pop3Port(), peers.smtpPort());
    Fetchmail fetch(mail, kUser, "127.0.0.1", peers.pop3Port(), kUser, kPassword);
    const std::string accountName = std::string("acct-") + kUser;
    addProtectedAccount({accountName, kUser, kEmail, "127.0.0.1", peers.smtpPort()},
                        {"friend@friends.test"});
    {
        EmailAccountSet set;
        ASSERT_EQ(loadAccountSet(set), 1);
        ASSERT_EQ(set.accounts.size(), 1u);
        set.accounts[0].smtpAccount = "owner";
        set.accounts[0].smtpPassword = kWrong;
        set.accounts[0].smtpAuthMode = "3";
        ASSERT_EQ(saveAccountSet(set), 1);
    }
    {
        platform::RegKey key;
        ASSERT_EQ(key.open(platform::Hive::LocalMachine, settings::kProductKey),
                  platform::kRegSuccess);
        ASSERT_EQ(key.setDword(settings::kDebug.value, 1), platform::kRegSuccess);
        CSentrelAdb db; // the settings every account shares
        ASSERT_EQ(db.setShowActivity(true), ADB_SUCCESS);
        ASSERT_EQ(db.setProgressType(true), ADB_SUCCESS); // every status kept as a balloon
    }
    peers.addMessage(kUser, runtest::mail(kBob, kEmail, "stranger", "text\r\n"));

    ruvgui::DialogHost host;
    ASSERT_EQ(host.start(), ruvgui::DialogHost::StartResult::Serving);

    IndicatorSeen seen;
    bool asked = false;
    guitest::expectNested<ruvgui::SMTPConfigDialog>([&](ruvgui::SMTPConfigDialog& d) {
        asked = true;
        EXPECT_EQ(guitest::textOf(d, ruvgui::kIdSmtpServer), "127.0.0.1");
        EXPECT_EQ(guitest::textOf(d, ruvgui::kIdSmtpAccount), "owner");
        EXPECT_TRUE(guitest::shot(d, "run-smtp-config-asked"));
        // The run waits for the user here with its indicator up: what it showed so far is
        // taken now (a run with little to do may end soon after the dialog).
        for (const auto end = Clock::now() + 5s; seen.frames.size() < 2 && Clock::now() < end;) {
            guitest::settle(1);
            seen.sample(host.indicators());
            std::this_thread::sleep_for(5ms);
        }
        guitest::enterText(d, ruvgui::kIdSmtpPassword, kRight);
        EXPECT_TRUE(guitest::shot(d, "run-smtp-config-answered"));
        guitest::press(d, wxID_OK);
    });

    std::future<FetchResult> session = std::async(std::launch::async, [&] { return fetch.run(); });
    std::vector<std::string> lines;
    bool statusShot = false;
    int tab = -1;
    guitest::runWithHook(
        [&] {
            const auto end = Clock::now() + 120s;
            while (session.wait_for(0ms) != std::future_status::ready ||
                   !MailEnv::waitIdle(accountName, 1ms) || host.indicators().count() > 0) {
                if (Clock::now() > end) {
                    ADD_FAILURE() << "the run did not end";
                    break;
                }
                guitest::settle(1);
                seen.sample(host.indicators());
                if (ruvgui::StatusWindow* w = host.statusWindow().window())
                    lines = w->lines(0);
                std::this_thread::sleep_for(5ms);
            }
            guitest::settle();
            ruvgui::StatusWindow* w = host.statusWindow().window();
            ASSERT_NE(w, nullptr) << "the debug run opened the status window";
            // The run blocked the stranger's mail: its window turns to Blocked at the end (the
            // notice comes on the window's own connection, so it may follow the run's end).
            for (const auto until = Clock::now() + 10s;
                 w->selectedTab() != 1 && Clock::now() < until;) {
                guitest::settle(1);
                std::this_thread::sleep_for(5ms);
            }
            tab = w->selectedTab();
            lines = w->lines(0);
            statusShot = guitest::shot(*w, "run-status-window-blocked");
            w->Destroy();
            guitest::settle();
        },
        150000);
    ASSERT_EQ(session.wait_for(0ms), std::future_status::ready);
    const FetchResult r = session.get();
    EXPECT_TRUE(r.outcome.exited && !r.outcome.timedOut) << r.outcome.ending();
    host.stop();

    // The dialog was the host's, and what the user entered there reached the run.
    EXPECT_TRUE(asked);
    EXPECT_EQ(guitest::nestedLeft(), 0u);
    const std::vector<std::string> commands = peers.smtpCommands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "AUTH LOGIN"), 2);
    const std::vector<Envelope> sent = sentBy(peers, kEmail);
    ASSERT_EQ(sent.size(), 1u) << testsupport::slurp(diagnosticLogPath());
    EXPECT_EQ(sent[0].rcpts, std::vector<std::string>{kBob});
    EmailAccountSet set;
    ASSERT_EQ(loadAccountSet(set), 1);
    EXPECT_EQ(std::string_view(set.accounts.at(0).smtpPassword), kRight);

    // The indicator: one for the run, titled with the address, the quarantine loaded first,
    // the animation stepped, removed at the end.
    EXPECT_EQ(seen.most, 1u);
    EXPECT_EQ(seen.title, std::string("Mailvane Progress for ") + kEmail);
    ASSERT_FALSE(seen.shown.empty());
    EXPECT_EQ(seen.shown[0].first, std::string("Mailvane Progress for ") + kEmail);
    EXPECT_EQ(seen.shown[0].second, "Loading Quarantine Database");
    EXPECT_GE(seen.frames.size(), 2u) << "the animation stepped";
    EXPECT_TRUE(seen.removed);

    // The status window: the run's lines from its start, and the Blocked tab shown since the
    // run blocked mail.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Sentrel Activated.");
    EXPECT_EQ(tab, 1);
    EXPECT_TRUE(statusShot);

    for (const char* secret : {kWrong, kRight, kPassword}) {
        EXPECT_EQ(logsHolding(mail.env().data(), secret), std::vector<std::string>{});
        for (const std::string& line : lines)
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

} // namespace
