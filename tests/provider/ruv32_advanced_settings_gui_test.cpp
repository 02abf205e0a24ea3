// ruv32_advanced_settings_gui_test - the advanced settings sheet in the real Ruv32, driven by
// keys as a user drives it (xdotool on the private X server), with Dovecot and the SMTP
// server behind two accounts: the passcode page's choices and the sound file picked in the
// file chooser are stored on OK; server synchronisation on with no account set up for it
// brings the message and the sheet again on its synchronisation page; a schedule changed for
// one account is kept when the account is switched and the sheet cancelled; "Sync NOW!" mails
// a sync point through the SMTP server and says so; a repeat value out of range, typed and
// left, brings its message and the value the radio allows.
#include "challenge_env.h"
#include "ruvutils/datapaths.h"
#include "ruvutils/options.h"

// Last: Xlib defines names (None, Status) that the headers above use.
#include "tray/ruv32_support.h"

using namespace ruvutils;
using namespace ruvadb;
using namespace std::chrono_literals;

namespace {

using cycletest::addProtectedAccount;
using lsptest::MailEnv;
using platform::Hive;
using platform::RegAccess;
using platform::RegKey;
using ruv32test::run;
using ruv32test::searchTitle;
using ruv32test::waitFor;

constexpr const char* kSheet = "Veltrane Mailvane Tessary 2005 - Advanced Settings";
constexpr const char* kBoxCaption = "Veltrane Mailvane 2005";
constexpr const char* kChooser = "Open New QDB Message Sound File";
constexpr const char* kHome = "Home";
constexpr const char* kWork = "Work";

// Keys to the window with that X id (activated first).
void keys(const std::string& window, std::vector<std::string> names) {
    std::vector<std::string> args{"xdotool", "windowactivate",   "--sync",  window,
                                  "key",     "--clearmodifiers", "--delay", "60"};
    args.insert(args.end(), names.begin(), names.end());
    run(args);
}

// The one window with that title, once it is shown and has settled ("" when none came).
std::string awaitWindow(const std::string& title) {
    std::vector<std::string> found;
    if (!waitFor([&] { return !(found = searchTitle(title)).empty(); }, 30s))
        return std::string();
    ruv32test::settle(std::stoul(found.front()));
    return found.front();
}

bool gone(const std::string& title) {
    return waitFor([&] { return searchTitle(title).empty(); }, 20s);
}

void shot(const std::string& window, const std::string& name) {
    run({"import", "-window", window, guitest::shotFolder() + "/" + name + ".png"});
}

uint32_t syncValue(const std::string& account, const char* name) {
    RegKey k;
    uint32_t v = 0xffffffff;
    if (k.open(Hive::CurrentUser,
               std::string(settings::kSyncPointsKey) + "\\" + accountFileBase(toCi(account)),
               RegAccess::Read) == platform::kRegSuccess)
        (void)k.getDword(name, v);
    return v;
}

class Ruv32Advanced : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::PeersOptions o;
        o.popUsers = {{"alice", "pw-alice-Zx7!"}, {"bob", "pw-bob-Qr5?"}};
        o.smtp = true;
        peers = std::make_unique<testsupport::Peers>(o);
        mail = std::make_unique<MailEnv>(peers->pop3Port(), peers->smtpPort());
        addProtectedAccount({kHome, "alice", "alice@example.test", "127.0.0.1", peers->smtpPort()});
        addProtectedAccount({kWork, "bob", "bob@example.test", "127.0.0.1", peers->smtpPort()});
        // Both have logged in once: their passwords are stored.
        EmailAccountSet set;
        ASSERT_EQ(loadAccountSet(set), 1);
        for (EmailAccount& a : set)
            a.pop3Password = view(a.accountName) == kHome ? "pw-alice-Zx7!" : "pw-bob-Qr5?";
        ASSERT_EQ(saveAccountSet(set), 1);

        CSentrelAdb store;
        ASSERT_EQ(store.SetPassword("secret1"), ADB_SUCCESS);
        ASSERT_EQ(store.SetAuthenticationControl(ADB_PROTECTION_OFF), ADB_SUCCESS);
        ASSERT_EQ(store.setCurrentAccount(kHome), ADB_SUCCESS);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    void TearDown() override {
        if (ruv32) {
            ruv32->kill(SIGKILL);
            (void)ruv32->waitExit(5000);
        }
    }

    // Ruv32 with its window shown; the main window's X id.
    std::string start() {
        platform::SpawnOptions s;
        s.program = ruv32test::binary("bin/Ruv32");
        s.args = {"Ruv32"};
        s.setEnv = {{"ASAN_OPTIONS", "detect_leaks=0"}, {"NO_AT_BRIDGE", "1"}};
        for (const auto& [name, value] : mail->programEnv())
            if (name == "RUV_CATALOG_DIR")
                s.setEnv.emplace_back(name, value);
        platform::UniqueFd out(
            ::open(output().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        s.stdoutFd = out.get();
        s.stderrFd = out.get();
        ruv32 = platform::spawnProcess(s);
        EXPECT_TRUE(ruv32);
        return awaitWindow(ruvgui::kMainWindowTitle);
    }
    std::string output() const { return mail->env().root() + "/ruv32.out"; }

    std::unique_ptr<testsupport::Peers> peers;
    std::unique_ptr<MailEnv> mail;
    std::optional<platform::ChildProcess> ruv32;
};

TEST_F(Ruv32Advanced, ThePasscodePageAndTheSoundAreStored) {
    {
        CSentrelAdb store;
        ASSERT_EQ(store.setRFAAttempts(g_AttemptsList[1].value), ADB_SUCCESS);
        ASSERT_EQ(store.SetAuthenticationMethod(ADB_METHOD_GRAPHIC), ADB_SUCCESS);
    }
    const std::string sound = mail->env().program() + "/chime.wav";
    std::ofstream(sound) << "RIFF";

    const std::string main = start();
    ASSERT_FALSE(main.empty()) << testsupport::slurp(output());
    keys(main, {"alt+v"});
    std::string sheet = awaitWindow(kSheet);
    ASSERT_FALSE(sheet.empty()) << "Advanced Settings did not open the sheet";
    shot(sheet, "ruv32-advanced-passcode-defaults");

    // High Speed (after Dial Up in its group), the secret passcode (after the graphic one),
    // the next number of attempts, and a sound.
    keys(sheet, {"alt+u", "Down", "alt+g", "Down", "shift+Tab", "Down", "Tab", "alt+l"});
    keys(sheet, {"alt+b"});
    const std::string chooser = awaitWindow(kChooser);
    ASSERT_FALSE(chooser.empty()) << "Browse did not open the file chooser";
    shot(chooser, "ruv32-sound-file-chooser");
    keys(chooser, {"ctrl+l"});
    run({"xdotool", "type", "--delay", "20", sound});
    keys(chooser, {"Return"});
    ASSERT_TRUE(gone(kChooser));
    sheet = awaitWindow(kSheet);
    shot(sheet, "ruv32-advanced-passcode-set");
    keys(sheet, {"Return"});
    ASSERT_TRUE(gone(kSheet)) << "OK did not close the sheet";

    CSentrelAdb store;
    bool on = false;
    ASSERT_EQ(store.getHighSpeedInternetConnection(on), ADB_SUCCESS);
    EXPECT_TRUE(on) << "High Speed";
    ADB_METHOD method = ADB_METHOD_GRAPHIC;
    ASSERT_EQ(store.GetAuthenticationMethod(method), ADB_SUCCESS);
    EXPECT_EQ(method, ADB_METHOD_SECRET);
    int attempts = -1;
    ASSERT_EQ(store.getRFAAttempts(attempts), ADB_SUCCESS);
    EXPECT_EQ(attempts, g_AttemptsList[2].value);
    on = false;
    ASSERT_EQ(store.getQDBNewSoundEnable(on), ADB_SUCCESS);
    EXPECT_TRUE(on) << "the sound";
    std::string stored;
    ASSERT_EQ(store.getQDBNewSoundFile(stored), ADB_SUCCESS);
    EXPECT_EQ(stored, sound);
    EXPECT_FALSE(ruv32->waitExit(0));
}

TEST_F(Ruv32Advanced, ServerSynchronisationFromTheSheet) {
    {
        CSentrelAdb store;
        ASSERT_EQ(store.setAdbSync(true), ADB_SUCCESS);
        for (const char* account : {kHome, kWork}) {
            RegKey k;
            ASSERT_EQ(k.create(Hive::CurrentUser, std::string(settings::kSyncPointsKey) + "\\" +
                                                      accountFileBase(toCi(account))),
                      platform::kRegSuccess);
            ASSERT_EQ(k.setDword("Enable", 0), platform::kRegSuccess);
        }
    }
    const std::string main = start();
    ASSERT_FALSE(main.empty()) << testsupport::slurp(output());

    // Server synchronisation is on, but no account is set up for it: OK on the sheet brings
    // the message, and the sheet again on its synchronisation page.
    keys(main, {"alt+v"});
    std::string sheet = awaitWindow(kSheet);
    ASSERT_FALSE(sheet.empty());
    keys(sheet, {"Return"});
    ASSERT_TRUE(gone(kSheet));
    const std::string box = awaitWindow(kBoxCaption);
    ASSERT_FALSE(box.empty()) << "no message";
    shot(box, "ruv32-sync-setup-message");
    keys(box, {"Return"});
    sheet = awaitWindow(kSheet);
    ASSERT_FALSE(sheet.empty()) << "the sheet did not come again";
    shot(sheet, "ruv32-advanced-sync-page");

    // Weekly for Home (its key reaches the radio only on the page shown); the account box (seven
    // fields back, past Sync NOW!) switched to Work, which stores Home's schedule; Cancel.
    keys(sheet, {"alt+w"});
    keys(sheet, std::vector<std::string>(7, "shift+Tab"));
    shot(sheet, "ruv32-advanced-sync-weekly");
    keys(sheet, {"Down"});
    keys(sheet, {"Escape"});
    ASSERT_TRUE(gone(kSheet));
    EXPECT_EQ(syncValue(kHome, "Period"), 2u) << "Weekly for Home";
    std::string current;
    ASSERT_EQ(CSentrelAdb().getCurrentAccount(current), ADB_SUCCESS);
    EXPECT_EQ(current, kWork);

    // Again, on the synchronisation page: server synchronisation off and on sets every account
    // up for it; Sync NOW! mails Work's sync point through the SMTP server.
    keys(main, {"alt+v"});
    sheet = awaitWindow(kSheet);
    ASSERT_FALSE(sheet.empty());
    keys(sheet, {"ctrl+Page_Down"});
    keys(sheet, {"alt+v", "alt+v"});
    EXPECT_TRUE(waitFor([] { return syncValue(kWork, "Enable") == 1; })) << "sync on for Work";
    EXPECT_EQ(syncValue(kHome, "Enable"), 1u);
    keys(sheet, {"alt+n"});
    const std::string done = awaitWindow(kBoxCaption);
    ASSERT_FALSE(done.empty()) << "no message after Sync NOW!";
    shot(done, "ruv32-sync-now-completed");
    EXPECT_TRUE(waitFor([&] {
        for (const testsupport::SmtpRecord& m : peers->smtpReceived())
            if (m.accepted && m.data.find("bob@example.test") != std::string::npos)
                return true;
        return false;
    })) << "no sync mail through the SMTP server";
    {
        RegKey points;
        uint32_t now = 1;
        ASSERT_EQ(points.open(Hive::CurrentUser, settings::kSyncPointsKey, RegAccess::Read),
                  platform::kRegSuccess);
        ASSERT_EQ(points.getDword("Sync Now", now), platform::kRegSuccess);
        EXPECT_EQ(now, 0u) << "Sync Now is reset";
    }
    keys(done, {"Return"});
    sheet = awaitWindow(kSheet);
    ASSERT_FALSE(sheet.empty());

    // Hours (up from Minutes; its own key is Help's), 13 typed into the box before it (two
    // fields back, past the spin button) and the box left: the range message, and 8 stored.
    keys(sheet, {"alt+i", "Up", "shift+Tab", "shift+Tab", "ctrl+a", "1", "3", "Tab"});
    const std::string range = awaitWindow(kBoxCaption);
    ASSERT_FALSE(range.empty()) << "no range message";
    shot(range, "ruv32-sync-hours-range-message");
    keys(range, {"Return"});
    sheet = awaitWindow(kSheet);
    ASSERT_FALSE(sheet.empty());
    keys(sheet, {"Tab", "Return"});
    ASSERT_TRUE(gone(kSheet)) << "OK did not close the sheet";
    EXPECT_EQ(syncValue(kWork, "Interval"), 5u);
    EXPECT_EQ(syncValue(kWork, "Interval Value"), 8u);
    EXPECT_FALSE(ruv32->waitExit(0));
}

} // namespace
