// Ruv32 run as processes on the private X server: one instance per user (quiet and ordinary
// starts, the "-q" flag compared whole, a start after the first was killed), the icon in a
// real tray host (trayer) with the four variants of its menu picked by a real right click
// and a key, a settings store that cannot be read, and the windows its main window opens.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <list>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "dialogs/client/gui_client.h"
#include "dialogs/client/sentrel_progress.h"
#include "dialogs/ruvgui.h"
#include "platform/endpoint.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/unique_fd.h"
#include "platform/winsock/build_paths.h"
#include "platform/winsock/catalog.h"
#include "platform/winsock/front_support.h"
#include "platform/winsock/provider_ids.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/settings_catalog.h"
#include "support/gui/gui_harness.h"
#include "support/peers.h"
#include "support/tempenv.h"

// Last: Xlib defines names (None, Status) that the headers above use.
#include "tray/ruv32_support.h"
#include "tray/x_session.h"

using namespace std::chrono_literals;
using ruvadb::ADB_SUCCESS;
namespace fs = std::filesystem;
using namespace ruv32test;

namespace {

class Ruv32 : public ::testing::Test {
protected:
    void SetUp() override {
        ruvadb::CSentrelAdb store;
        ASSERT_EQ(store.SetPassword("secret1"), ADB_SUCCESS);
        ASSERT_EQ(store.SetAuthenticationControl(ruvadb::ADB_PROTECTION_ON), ADB_SUCCESS);
        // No session bus for the programs: the captioned style is not offered, nothing waits.
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    void TearDown() override {
        for (auto& c : running)
            if (c) {
                c->kill(SIGKILL);
                (void)c->waitExit(5000);
            }
    }

    platform::ChildProcess& start(std::vector<std::string> args) {
        platform::SpawnOptions o;
        o.program = binary("bin/Ruv32");
        args.insert(args.begin(), "Ruv32");
        o.args = args;
        o.setEnv = {{"ASAN_OPTIONS", "detect_leaks=0"}, {"NO_AT_BRIDGE", "1"}};
        // Its output to a file: a program left running must not hold the test's output open.
        platform::UniqueFd log(::open((env.root() + "/ruv32.out").c_str(),
                                      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        o.stdoutFd = log.get();
        o.stderrFd = log.get();
        auto c = platform::spawnProcess(o);
        EXPECT_TRUE(c);
        running.push_back(std::move(c));
        return *running.back();
    }
    // Starts one that must end at once; its exit code.
    int startEnding(std::vector<std::string> args) {
        auto& c = start(std::move(args));
        auto status = c.waitExit(20000);
        EXPECT_TRUE(status && status->exited);
        return status ? status->code : -1;
    }
    bool endpointUp() {
        return platform::windowExists(ruvgui::kMainWindowClass, ruvgui::kMainWindowTitle);
    }
    // Hides the main window as the user does (Escape is Cancel).
    void hideMainWindow() {
        for (::Window w : windowsTitled(ruvgui::kMainWindowTitle))
            run({"xdotool", "windowactivate", "--sync", std::to_string(w), "key",
                 "--clearmodifiers", "Escape"});
        EXPECT_TRUE(waitFor([] { return !mainWindowShown(); }));
    }

    // A tray host (trayer) across the top right of the screen, for the icon.
    bool startTrayHost() {
        platform::SpawnOptions t = trayHost();
        platform::UniqueFd quiet(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        t.stdoutFd = quiet.get();
        t.stderrFd = quiet.get();
        running.push_back(platform::spawnProcess(t));
        return running.back().has_value();
    }

    testsupport::TempEnv env;
    std::list<std::optional<platform::ChildProcess>> running; // references stay valid
};

TEST_F(Ruv32, OneInstancePerUser) {
    auto& first = start({"-q"});
    ASSERT_TRUE(waitFor([&] { return endpointUp(); }));
    EXPECT_EQ(startEnding({"-q"}), 0) << "quiet after quiet ends silently";
    EXPECT_FALSE(mainWindowShown()) << "a quiet start keeps the window hidden";

    EXPECT_EQ(startEnding({}), 0) << "an ordinary start after a quiet one ends";
    ASSERT_TRUE(waitFor(mainWindowShown)) << "and brings the first one's window up";

    for (std::string flag : {"-Q", "/q", "-q x", "-qx"}) {
        SCOPED_TRACE(flag);
        hideMainWindow();
        EXPECT_EQ(startEnding({flag}), 0);
        EXPECT_TRUE(waitFor(mainWindowShown)) << "not a quiet start";
    }
    hideMainWindow();
    EXPECT_EQ(startEnding({"-q", "x"}), 0);
    EXPECT_FALSE(waitFor(mainWindowShown, 1500ms)) << "the first argument is -q: quiet";
    EXPECT_FALSE(first.waitExit(0)) << "the first one runs on";

    // After the first one is killed, a new start is the first.
    ASSERT_TRUE(first.kill(SIGKILL));
    ASSERT_TRUE(first.waitExit(5000));
    auto& next = start({});
    ASSERT_TRUE(waitFor(mainWindowShown));
    EXPECT_TRUE(endpointUp());
    EXPECT_FALSE(next.waitExit(0));
    EXPECT_EQ(startEnding({"-q"}), 0);
}

TEST_F(Ruv32, AnUnreadableStoreEndsWithMessage105AndNoWizard) {
    fs::copy_file(binary("lib/libfake_ruvinit.so"), env.program() + "/libRuvInit.so");
    std::ofstream(env.data() + "/settings.db", std::ios::trunc)
        << "this is not a settings store" << std::string(1000, 'x');
    auto& c = start({});
    std::vector<::Window> box;
    ASSERT_TRUE(waitFor([&] { return !(box = windowsTitled("Veltrane Mailvane 2005")).empty(); }));
    run({"import", "-window", std::to_string(box[0]),
         guitest::shotFolder() + "/tray-ruv32-message-105.png"});
    run({"xdotool", "windowactivate", "--sync", std::to_string(box[0]), "key", "Return"});
    auto status = c.waitExit(15000);
    ASSERT_TRUE(status && status->exited);
    EXPECT_EQ(status->code, 1);
    EXPECT_FALSE(fs::exists(env.data() + "/wizard-ran"));

    // With no passcode stored, the wizard runs; its failure is the same message and code.
    fs::remove(env.data() + "/settings.db");
    auto& d = start({});
    ASSERT_TRUE(waitFor([&] { return !(box = windowsTitled("Veltrane Mailvane 2005")).empty(); }));
    run({"xdotool", "windowactivate", "--sync", std::to_string(box[0]), "key", "Return"});
    status = d.waitExit(15000);
    ASSERT_TRUE(status && status->exited);
    EXPECT_EQ(status->code, 1);
    EXPECT_TRUE(fs::exists(env.data() + "/wizard-ran"));
}

TEST_F(Ruv32, TheIconInATrayHostAndItsFourMenus) {
    ASSERT_TRUE(startTrayHost());

    struct Variant {
        bool protection, sync;
        const char* name;
    };
    const Variant variants[] = {{false, false, "tray-menu-0-off"},
                                {true, false, "tray-menu-1-on"},
                                {false, true, "tray-menu-2-off-sync"},
                                {true, true, "tray-menu-3-on-sync"}};
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        {
            ruvadb::CSentrelAdb store;
            ASSERT_EQ(store.SetAuthenticationControl(v.protection ? ruvadb::ADB_PROTECTION_ON
                                                                  : ruvadb::ADB_PROTECTION_OFF),
                      ADB_SUCCESS);
            ASSERT_EQ(store.setAdbSync(v.sync), ADB_SUCCESS);
        }
        auto& program = start({"-q"});
        std::vector<::Window> icons;
        ASSERT_TRUE(waitFor([&] { return !(icons = trayIcons()).empty(); }))
            << "no icon in the tray host";
        const Box icon = boxOf(icons.front());
        if (&v == &variants[1]) {
            const Box host{std::max(0, icon.x - 100), 0, 160, 40};
            shotOfScreen(host, "tray-icon-in-host");
        }
        const std::string cx = std::to_string(icon.x + icon.w / 2);
        const std::string cy = std::to_string(icon.y + icon.h / 2);
        run({"xdotool", "mousemove", cx, cy, "click", "3"});
        std::vector<::Window> menu;
        ASSERT_TRUE(waitFor([&] { return !(menu = popups()).empty(); })) << "no menu";
        settle(menu.front());
        shotOfScreen(boxOf(menu.front()), v.name);
        EXPECT_FALSE(mainWindowShown());
        if (!v.protection) {
            // A key picks an item: Exit, with protection off, ends the program at once.
            run({"xdotool", "key", "x"});
            auto status = program.waitExit(15000);
            ASSERT_TRUE(status && status->exited) << "Exit was not picked";
            EXPECT_EQ(status->code, 0);
        } else {
            // Configure shows the hidden window.
            run({"xdotool", "key", "c"});
            EXPECT_TRUE(waitFor(mainWindowShown)) << "Configure was not picked";
            ASSERT_TRUE(program.kill(SIGTERM));
            ASSERT_TRUE(program.waitExit(10000));
        }
        ASSERT_TRUE(waitFor([] { return trayIcons().empty() && !mainWindowShown(); }));
    }
}

TEST_F(Ruv32, AQuietStartInstallsTheLayer) {
    const std::string catalog = env.root() + "/catalog";
    ASSERT_EQ(::mkdir(catalog.c_str(), 0700), 0);
    ::setenv("RUV_CATALOG_DIR", catalog.c_str(), 1);
    fs::copy_file(wstest::layerSetupPath(), env.program() + "/libLayerSetup.so");
    fs::copy_file(wstest::stubProviderPath(), env.program() + "/libRuvLSP.so");
    ASSERT_EQ(::chmod((env.program() + "/libRuvLSP.so").c_str(), 0755), 0);
    auto installed = [] {
        winsock::Catalog c;
        if (winsock::loadCatalog(c) != winsock::CatalogStatus::Ok)
            return false;
        const winsock::CatalogEntry* top = c.findTop(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        return top && top->info.ProviderId == winsock::kLayerChainGuid;
    };
    EXPECT_FALSE(installed());
    start({"-q"});
    EXPECT_TRUE(waitFor(installed)) << "the layer is not on top after a quiet start";
    // The marker key is written after the install returns: polled as well.
    EXPECT_TRUE(waitFor([] {
        platform::RegKey marker;
        return marker.open(platform::Hive::LocalMachine, ruvutils::settings::kLayerMarkerKey,
                           platform::RegAccess::Read) == platform::kRegSuccess;
    })) << "no marker key after the install";
    ::unsetenv("RUV_CATALOG_DIR");
}

// Another layer put over ours after ours was installed: the quiet start puts ours back on
// top of the chain, over the other, and a program's plain TCP connection through the front
// still goes through the other layer to the server and back.
TEST_F(Ruv32, AQuietStartPutsOursBackOnTopAndTheOtherLayersSocketsStillConnect) {
    wstest::TestCatalogue catalogue(env);
    ::setenv("RUV_CATALOG_DIR", catalogue.dir().c_str(), 1);
    // The program folder as installed: the installer and the real layer side by side.
    fs::copy_file(wstest::layerSetupPath(), env.program() + "/libLayerSetup.so");
    fs::copy_file(wstest::builtLibrary("libRuvLSP.so"), env.program() + "/libRuvLSP.so");
    ASSERT_EQ(::chmod((env.program() + "/libRuvLSP.so").c_str(), 0755), 0);
    auto top = []() -> std::pair<GUID, int> {
        winsock::Catalog c;
        if (winsock::loadCatalog(c) != winsock::CatalogStatus::Ok)
            return {};
        const winsock::CatalogEntry* e = c.findTop(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        return e ? std::pair<GUID, int>{e->info.ProviderId, e->chainLength()}
                 : std::pair<GUID, int>{};
    };
    // A first session's quiet start installs ours; the other layer comes over it later.
    auto& first = start({"-q"});
    ASSERT_TRUE(waitFor([&] { return top().first == winsock::kLayerChainGuid; }))
        << "the first quiet start installed nothing";
    ASSERT_TRUE(waitFor([] {
        platform::RegKey marker; // written after the catalogue
        return marker.open(platform::Hive::LocalMachine, ruvutils::settings::kLayerMarkerKey,
                           platform::RegAccess::Read) == platform::kRegSuccess;
    }));
    ASSERT_TRUE(first.kill(SIGTERM));
    ASSERT_TRUE(first.waitExit(10000));
    catalogue.layered(); // the pass-through layer over ours
    ASSERT_FALSE(top().first == winsock::kLayerChainGuid);
    ASSERT_EQ(top().second, 3) << "the other layer over ours over the base";

    start({"-q"});
    EXPECT_TRUE(waitFor([&] { return top().first == winsock::kLayerChainGuid; }))
        << "ours is not back on top";
    EXPECT_EQ(top().second, 3) << "ours over the other layer over the base";

    wstest::LoopbackServer echo(wstest::LoopbackServer::Kind::Echo);
    (void)catalogue.takeLog();
    const wstest::Outcome o = wstest::runFronted(
        catalogue, {"/usr/bin/python3", "-c",
                    "import socket, sys\n"
                    "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)\n"
                    "s.sendall(b'ping')\n"
                    "print(s.recv(4).decode())\n",
                    std::to_string(echo.port())});
    EXPECT_TRUE(o.exited && o.code == 0) << o.out << o.err;
    EXPECT_EQ(o.out, "ping\n");
    const std::vector<std::string> log = catalogue.takeLog();
    EXPECT_EQ(wstest::countPrefix(log, "connect " + std::to_string(echo.port())), 1u)
        << "the connection did not go through the other layer";
    ::unsetenv("RUV_CATALOG_DIR");
}

TEST_F(Ruv32, ServesTheEnginesRequestsAndNotices) {
    {
        ruvadb::CSentrelAdb store;
        ASSERT_EQ(store.setQDBPopup(true), ADB_SUCCESS);
    }
    auto& program = start({"-q"});
    ASSERT_TRUE(waitFor([&] { return endpointUp(); }));
    ruvgui::client::setAnswerWait(20s); // a box left unanswered fails the test soon
    // A box a filtering run asks for is shown by the tray program and answered there.
    std::future<platform::Answer> answer;
    ASSERT_TRUE(waitFor([&] {
        answer = std::async(std::launch::async, [] {
            return ruvgui::client::messageBox({"A question from a filtering run",
                                               "Veltrane Mailvane 2005", platform::Buttons::YesNo,
                                               platform::Icon::Question, false});
        });
        std::vector<::Window> box;
        if (!waitFor([&] { return !(box = windowsTitled("Veltrane Mailvane 2005")).empty(); },
                     3000ms))
            return false; // the host was not serving yet: asked again
        run({"xdotool", "windowactivate", "--sync", std::to_string(box[0]), "key", "Return"});
        return true;
    }));
    ASSERT_EQ(answer.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(answer.get(), platform::Answer::Yes);

    // New entries in the quarantine with the pop-up setting on bring the window up.
    EXPECT_FALSE(mainWindowShown());
    ruvgui::client::refreshQDB(true);
    EXPECT_TRUE(waitFor(mainWindowShown));
    EXPECT_FALSE(program.waitExit(0));
}

// A filtering run's progress in the captioned style: its status texts reach the desktop's
// notification service (the fake one, on a private session bus) as notifications with the
// run's title as summary and the text as body; in the spinning style they do not.
TEST_F(Ruv32, CaptionedProgressTextsReachTheNotificationService) {
    xsession::Session desktop;
    ASSERT_EQ(::mkdir((env.root() + "/services").c_str(), 0700), 0);
    ASSERT_TRUE(desktop.startBus(env.root(), env.root() + "/services"));
    const std::string record = env.root() + "/notes.jsonl";
    ASSERT_TRUE(desktop.startNotifications(record, env.root() + "/notes.err"))
        << testsupport::slurp(env.root() + "/notes.err");
    {
        ruvadb::CSentrelAdb store;
        ASSERT_EQ(store.setProgressType(true), ADB_SUCCESS);
    }
    auto& program = start({"-q"});
    ASSERT_TRUE(waitFor([&] { return endpointUp(); }));

    // A run's indicator, as RuvProc makes it; asked again until the host serves it.
    const std::string title = "Veltrane Mailvane - alice@example.test";
    int n = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            ruvgui::client::SentrelProgress progress(false);
            EXPECT_TRUE(progress.balloons()) << "the captioned style is stored";
            progress.setTitle(title.c_str());
            progress.statusMessage("Downloading message %d of %d", ++n, 9);
            return waitFor(
                [&] {
                    return testsupport::slurp(record).find("Downloading message") !=
                           std::string::npos;
                },
                2000ms);
        },
        20000ms))
        << "no notification came";
    const std::string notes = testsupport::slurp(record);
    std::istringstream lines(notes);
    std::string first;
    std::getline(lines, first);
    std::string summary, body;
    EXPECT_TRUE(testsupport::jsonString(first, "summary", summary)) << first;
    EXPECT_TRUE(testsupport::jsonString(first, "body", body)) << first;
    EXPECT_EQ(summary, title);
    EXPECT_EQ(body.rfind("Downloading message ", 0), 0u) << body;
    EXPECT_NE(body.find(" of 9"), std::string::npos) << body;

    // The spinning style: the text goes to the icon's tooltip, not to the desktop.
    {
        ruvadb::CSentrelAdb store;
        ASSERT_EQ(store.setProgressType(false), ADB_SUCCESS);
    }
    {
        ruvgui::client::SentrelProgress progress(false);
        EXPECT_FALSE(progress.balloons());
        progress.setTitle(title.c_str());
        progress.statusMessage("Checking the quarantine");
    }
    EXPECT_FALSE(waitFor(
        [&] {
            return testsupport::slurp(record).find("Checking the quarantine") != std::string::npos;
        },
        1500ms))
        << "a spinning-style text became a notification";
    EXPECT_FALSE(program.waitExit(0));
}

// About from the tray menu while the About box is open, with another window in front of it:
// the box comes to the front, and there is still one.
TEST_F(Ruv32, AboutPickedAgainFromTheTrayComesToTheFront) {
    ASSERT_TRUE(startTrayHost());
    auto& program = start({"-q"});
    const std::string kAbout = "About Veltrane Mailvane Tessary 2005";
    ASSERT_TRUE(xsession::openTrayMenu()) << "no tray menu";
    run({"xdotool", "key", "v"});
    std::vector<std::string> about;
    ASSERT_TRUE(waitFor([&] { return !(about = searchTitle(kAbout)).empty(); }))
        << "About did not open";
    settle(std::stoul(about.front()));
    auto active = [] {
        std::string id = run({"xdotool", "getactivewindow"});
        while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
            id.pop_back();
        return id;
    };
    // The main window in front: a second start brings it up, and it takes the focus.
    EXPECT_EQ(startEnding({}), 0);
    std::vector<std::string> main;
    ASSERT_TRUE(waitFor([&] { return !(main = searchTitle(ruvgui::kMainWindowTitle)).empty(); }));
    run({"xdotool", "windowactivate", main.front()});
    ASSERT_TRUE(waitFor([&] { return active() == main.front(); }))
        << "the main window is not in front";

    ASSERT_TRUE(xsession::openTrayMenu()) << "no tray menu with About open";
    run({"xdotool", "key", "v"});
    EXPECT_TRUE(waitFor([&] { return active() == about.front(); }))
        << "About did not come to the front";
    EXPECT_EQ(searchTitle(kAbout), about) << "a second About box";
    run({"xdotool", "windowactivate", "--sync", about.front(), "key", "--clearmodifiers",
         "Escape"});
    EXPECT_TRUE(waitFor([&] { return searchTitle(kAbout).empty(); }));
    EXPECT_FALSE(program.waitExit(0));
}

// The real program opens the real windows: from its main window, by the buttons' keys, the
// advanced settings sheet, the About box, the quarantine and the account list; Escape closes
// each, and Exit from the tray menu ends the program.
TEST_F(Ruv32, TheMainWindowsButtonsOpenTheRealWindows) {
    {
        ruvadb::CSentrelAdb store; // off: Exit ends at once, no passcode asked
        ASSERT_EQ(store.SetAuthenticationControl(ruvadb::ADB_PROTECTION_OFF), ADB_SUCCESS);
    }
    ASSERT_TRUE(startTrayHost());
    auto& program = start({});
    ASSERT_TRUE(waitFor(mainWindowShown));
    std::vector<std::string> main;
    ASSERT_TRUE(waitFor([&] { return !(main = searchTitle(ruvgui::kMainWindowTitle)).empty(); }));

    struct Opened {
        const char* key;
        const char* title;
        const char* shot;
    };
    const Opened windows[] = {
        {"alt+v", "Veltrane Mailvane Tessary 2005 - Advanced Settings", "tray-ruv32-advanced"},
        {"alt+b", "About Veltrane Mailvane Tessary 2005", "tray-ruv32-about"},
        {"alt+q", "Quarantine Database - Veltrane Mailvane Tessary 2005", "tray-ruv32-quarantine"},
        {"alt+m", "Configured Email Accounts - Veltrane Mailvane Tessary 2005",
         "tray-ruv32-accounts"},
    };
    for (const Opened& o : windows) {
        SCOPED_TRACE(o.title);
        run({"xdotool", "windowactivate", "--sync", main.front(), "key", "--clearmodifiers",
             o.key});
        std::vector<std::string> found;
        ASSERT_TRUE(waitFor([&] { return !(found = searchTitle(o.title)).empty(); }))
            << "the window did not open";
        const ::Window w = std::stoul(found.front());
        settle(w);
        run({"import", "-window", found.front(), guitest::shotFolder() + "/" + o.shot + ".png"});
        run({"xdotool", "windowactivate", "--sync", found.front(), "key", "--clearmodifiers",
             "Escape"});
        EXPECT_TRUE(waitFor([&] { return searchTitle(o.title).empty(); })) << "Escape left it open";
        EXPECT_TRUE(mainWindowShown());
        EXPECT_FALSE(program.waitExit(0));
    }

    hideMainWindow();
    std::vector<::Window> icons;
    ASSERT_TRUE(waitFor([&] { return !(icons = trayIcons()).empty(); })) << "no icon";
    const Box icon = boxOf(icons.front());
    run({"xdotool", "mousemove", std::to_string(icon.x + icon.w / 2),
         std::to_string(icon.y + icon.h / 2), "click", "3"});
    ASSERT_TRUE(waitFor([] { return !popups().empty(); })) << "no menu";
    run({"xdotool", "key", "x"});
    auto status = program.waitExit(15000);
    ASSERT_TRUE(status && status->exited) << "Exit did not end the program";
    EXPECT_EQ(status->code, 0);
}

} // namespace
