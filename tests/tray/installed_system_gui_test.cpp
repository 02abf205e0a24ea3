// The system as scripts/install leaves it for an ordinary user, with no variable of ours in
// any program's environment and no registry edit by the test: the user's data is set up
// (passcode, one account) as after an earlier first run; the layer is taken out of the
// catalogue through LayerSetup; the autostart entry's Exec line (read from the installed
// file and run as it says) puts the layer back on top, shows no wizard and keeps its window
// hidden past the 2 s of the quiet start. Then --uninstall leaves nothing of ours in the
// prefix and the XDG folders but the data folder and the HKCU hive, and a program started
// with the old preload line still runs (the loader skips a library that is gone).
//
// As root the user is nobody (setpriv), as in the install test.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "dialogs/ruvgui.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "platform/winsock/catalog.h"
#include "platform/winsock/provider_ids.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/account.h"
#include "setup/setup.h"
#include "support/gui/gui_harness.h"
#include "support/run_program.h"
#include "support/tempenv.h"

#include "x_session.h" // last: Xlib

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

std::string sourceDir() {
    return std::getenv("RUV_SOURCE_DIR");
}
std::string binaryDir() {
    return std::getenv("RUV_BINARY_DIR");
}

bool asRoot() {
    return ::geteuid() == 0;
}

// The argument vector that runs args as the user, with only the variables given.
std::vector<std::string> asUser(const std::vector<std::string>& env,
                                const std::vector<std::string>& args) {
    std::vector<std::string> all;
    if (asRoot())
        all = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    all.push_back("/usr/bin/env");
    all.push_back("-i");
    all.insert(all.end(), env.begin(), env.end());
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

using Ran = testsupport::ProgramRun;

// Runs argv to its end (20 s at most); its standard output and error.
Ran runArgs(const std::vector<std::string>& argv) {
    return testsupport::runProgram(argv[0], argv, true);
}

// The Exec line of a desktop file, split at blanks (ours hold no quoting).
std::vector<std::string> execLine(const std::string& desktopFile) {
    std::istringstream in(testsupport::slurp(desktopFile));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Exec=", 0) == 0) {
            std::vector<std::string> words;
            std::istringstream w(line.substr(5));
            for (std::string word; w >> word;)
                words.push_back(word);
            return words;
        }
    return {};
}

// Every path below root (relative), folders with a trailing slash.
std::set<std::string> walk(const std::string& root) {
    std::set<std::string> all;
    if (!fs::exists(root))
        return all;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        if (e.is_directory() && !e.is_symlink())
            rel += "/";
        all.insert(rel);
    }
    return all;
}

std::string listed(const std::set<std::string>& paths) {
    std::string text;
    for (const std::string& p : paths)
        text += "  " + p + "\n";
    return text;
}

void chownTree(const std::string& root) {
    EXPECT_EQ(::lchown(root.c_str(), kNobody, kNobody), 0) << root;
    for (const auto& e : fs::recursive_directory_iterator(root))
        EXPECT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
}

class InstalledSystem : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string top = env.root() + "/inst";
        home = top + "/home";
        runtime = top + "/run";
        prefix = home + "/p";
        program = prefix + "/lib/veltrane-mailvane";
        data = home + "/.local/share/Veltrane/Veltrane Mailvane";
        hkcu = home + "/.config/Veltrane";
        fs::create_directories(home);
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        ::chmod(env.root().c_str(), 0755);
        ::chmod(top.c_str(), 0755);
        if (asRoot()) {
            ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
            ASSERT_EQ(::chown(runtime.c_str(), kNobody, kNobody), 0);
            // The build is the user's own build, as in the install test.
            const std::string manifest = binaryDir() + "/install_manifest.txt";
            if (FILE* f = std::fopen(manifest.c_str(), "a"))
                std::fclose(f);
            ASSERT_EQ(::chown(manifest.c_str(), kNobody, kNobody), 0);
        }
    }
    void TearDown() override {
        if (ruv32) {
            ruv32->kill(SIGKILL);
            (void)ruv32->waitExit(5000);
        }
    }

    // What the user's session gives every program: no variable of ours.
    std::vector<std::string> session() const {
        return {"HOME=" + home,
                "PATH=/usr/bin:/bin",
                "XDG_RUNTIME_DIR=" + runtime,
                std::string("DISPLAY=") + std::getenv("DISPLAY"),
                "NO_AT_BRIDGE=1",
                "ASAN_OPTIONS=detect_leaks=0"};
    }
    Ran install(const std::string& more = "") {
        std::vector<std::string> args{sourceDir() + "/scripts/install", "--build", binaryDir(),
                                      "--prefix", prefix};
        if (!more.empty())
            args.push_back(more);
        return runArgs(asUser(session(), args));
    }

    // The user's data of an earlier first run: the passcode, protection on, one account.
    void userData() {
        // Made in the test's own data folder, then copied where the installed system keeps it.
        {
            ruvadb::CSentrelAdb store;
            EXPECT_EQ(store.SetPassword("k7pass"), ruvadb::ADB_SUCCESS);
            EXPECT_EQ(store.SetAuthenticationControl(ruvadb::ADB_PROTECTION_ON),
                      ruvadb::ADB_SUCCESS);
        }
        ruvutils::EmailAccountSet accounts;
        ruvutils::EmailAccount a;
        a.accountName = "alice";
        a.pop3Server = "127.0.0.1";
        a.pop3Account = "alice";
        a.emailAddress = "alice@example.test";
        a.smtpServer = "127.0.0.1";
        accounts.accounts.push_back(a);
        EXPECT_EQ(ruvutils::saveAccountSet(accounts), 1);
        fs::create_directories(data);
        ::chmod(data.c_str(), 0700);
        for (const auto& e : fs::directory_iterator(env.data()))
            if (e.is_regular_file() && e.path().filename() != "Mailvane.log")
                fs::copy_file(e.path(), data + "/" + e.path().filename().string());
        EXPECT_TRUE(fs::exists(data + "/settings.db"));
        if (asRoot())
            chownTree(home);
    }

    // Whether our layer is on top of TCP/IPv4 in the installed catalogue (read from a copy
    // in the test's own folder, which the catalogue's trust rules accept for this process).
    bool layerOnTop() {
        const std::string copy = env.root() + "/catalog-copy";
        fs::create_directories(copy);
        ::chmod(copy.c_str(), 0700);
        std::error_code e;
        fs::copy_file(prefix + "/etc/veltrane-mailvane/winsock.catalog", copy + "/winsock.catalog",
                      fs::copy_options::overwrite_existing, e);
        if (e)
            return false;
        ::chmod((copy + "/winsock.catalog").c_str(), 0600);
        ::setenv("RUV_CATALOG_DIR", copy.c_str(), 1);
        winsock::Catalog c;
        const bool loaded = winsock::loadCatalog(c) == winsock::CatalogStatus::Ok;
        ::unsetenv("RUV_CATALOG_DIR");
        const winsock::CatalogEntry* top =
            loaded ? c.findTop(AF_INET, SOCK_STREAM, IPPROTO_TCP) : nullptr;
        return top && top->info.ProviderId == winsock::kLayerChainGuid;
    }

    testsupport::TempEnv env;
    std::string home, runtime, prefix, program, data, hkcu;
    std::optional<platform::ChildProcess> ruv32;
};

TEST_F(InstalledSystem, TheQuietStartPutsTheLayerBackAndTheUninstallLeavesOnlyTheUsersData) {
    // The fixture's home before the install: only the user's data.
    userData();
    const std::set<std::string> before = walk(home);

    Ran r = install();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(layerOnTop()) << "the install puts the layer in";

    // Taken out through LayerSetup, as the tray program's provider check does.
    r = runArgs(asUser(session(), {program + "/RuvInstall", "layer-off"}));
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_FALSE(layerOnTop());

    // The login's autostart entry, run as its Exec line says.
    const std::vector<std::string> exec =
        execLine(home + "/.config/autostart/veltrane-mailvane.desktop");
    ASSERT_EQ(exec, (std::vector<std::string>{prefix + "/bin/Ruv32", "-q"}));
    const std::string out = env.root() + "/ruv32.out";
    platform::UniqueFd log(::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    platform::SpawnOptions o;
    o.args = asUser(session(), exec);
    o.program = o.args[0];
    o.stdoutFd = log.get();
    o.stderrFd = log.get();
    const auto started = std::chrono::steady_clock::now();
    ruv32 = platform::spawnProcess(o);
    ASSERT_TRUE(ruv32);

    // Its quiet start's timer (2 s) runs the environment check, then the silent update
    // check, which with no update base logs that it fetched nothing: the wizard would have
    // come first and waited for the user. Meanwhile no wizard page and no main window.
    const std::string diagnostics = data + "/Mailvane.log";
    bool wizardSeen = false, windowSeen = false;
    const bool checked = xsession::waitFor(
        [&] {
            wizardSeen = wizardSeen || !xsession::searchTitle(ruvinit::kPageCaption).empty();
            windowSeen = windowSeen || !xsession::searchTitle(ruvgui::kMainWindowTitle).empty();
            return testsupport::slurp(diagnostics).find("no https update base configured") !=
                   std::string::npos;
        },
        40000ms);
    const auto after = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(checked) << testsupport::slurp(diagnostics) << testsupport::slurp(out);
    EXPECT_GE(after, 1900ms);
    EXPECT_TRUE(layerOnTop()) << "the quiet start puts the layer back on top";
    EXPECT_FALSE(wizardSeen);
    EXPECT_FALSE(windowSeen);
    EXPECT_TRUE(xsession::searchTitle(ruvinit::kPageCaption).empty());
    EXPECT_TRUE(xsession::searchTitle(ruvgui::kMainWindowTitle).empty())
        << "the window stays hidden";
    EXPECT_FALSE(ruv32->waitExit(0)) << "it runs on: " << testsupport::slurp(out);
    ASSERT_TRUE(ruv32->kill(SIGTERM));
    ASSERT_TRUE(ruv32->waitExit(10000));
    ruv32.reset();

    r = install("--uninstall");
    ASSERT_EQ(r.status, 0) << r.out;
    // Left: what the home held before, the data folder and the HKCU hive; nothing else of
    // the install, the entries or the session preload.
    std::set<std::string> unexpected;
    const std::string dataRel = ".local/share/Veltrane/";
    const std::string hkcuRel = ".config/Veltrane/";
    for (const std::string& p : walk(home)) {
        if (before.count(p) || p.rfind(dataRel, 0) == 0 || p.rfind(hkcuRel, 0) == 0)
            continue;
        // The folders above them.
        if (p == ".config/" || p == ".local/" || p == ".local/share/")
            continue;
        unexpected.insert(p);
    }
    EXPECT_TRUE(unexpected.empty()) << "left after the uninstall:\n" << listed(unexpected);
    EXPECT_FALSE(fs::exists(prefix));
    EXPECT_TRUE(fs::exists(data + "/settings.db"));
    EXPECT_TRUE(fs::exists(hkcu + "/hkcu.db"));

    // A program still started with the old preload line runs; the loader only warns.
    r = runArgs(asUser(session(), {"LD_PRELOAD=" + program + "/libws2front.so", "/bin/sh", "-c",
                                   "echo still runs"}));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("still runs\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("libws2front.so"), std::string::npos) << "the loader's warning: " << r.out;
}

} // namespace
