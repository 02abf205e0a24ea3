// scripts/install and ruv-run --session against the real tools: an install into a temporary
// prefix as an ordinary user (files, modes, the catalogue accepted by ruv-run's trust check,
// the entries valid for desktop-file-validate, a second install changing nothing, the
// uninstall leaving nothing of ours), and the session file read back through systemd's
// environment.d generator.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/tempenv.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kGenerator =
    "/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator";

std::string sourceDir() {
    return std::getenv("RUV_SOURCE_DIR");
}
std::string binaryDir() {
    return std::getenv("RUV_BINARY_DIR");
}

// Runs command through sh as the test's user, with only the given environment; its exit
// status and standard output.
struct Ran {
    int status;
    std::string out;
};
Ran run(const std::string& home, const std::string& command, const std::string& env = "") {
    std::string line;
    if (::geteuid() == 0)
        line = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    line +=
        "env -i PATH=/usr/bin:/bin HOME='" + home + "' " + env + " sh -c '" + command + "' 2>&1";
    FILE* p = ::popen(line.c_str(), "r");
    Ran r{-1, {}};
    if (!p)
        return r;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), p)) > 0)
        r.out.append(buffer.data(), n);
    const int s = ::pclose(p);
    r.status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return r;
}

// Every path below root with its mode, size and text, one line each.
std::string snapshot(const std::string& root) {
    std::string all;
    if (!fs::exists(root))
        return all;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        all += e.path().string() + " " + std::to_string(st.st_mode) + " " +
               std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec) + "\n";
    }
    return all;
}

class Install : public ::testing::Test {
protected:
    Install() {
        root = env.root() + "/inst";
        home = root + "/home";
        fs::create_directories(home);
        ::chmod(env.root().c_str(), 0755);
        ::chmod(root.c_str(), 0755);
        if (::geteuid() == 0) {
            // The user's own home; the build is read by the user, as a user's own build is.
            EXPECT_EQ(::chown(home.c_str(), 65534, 65534), 0);
            const std::string manifest = binaryDir() + "/install_manifest.txt";
            FILE* f = std::fopen(manifest.c_str(), "a");
            if (f)
                std::fclose(f);
            EXPECT_EQ(::chown(manifest.c_str(), 65534, 65534), 0);
        }
        prefix = home + "/p";
    }
    testsupport::TempEnv env;
    std::string root, home, prefix;
};

TEST_F(Install, InstallsAgainWithoutChangeAndUninstallsToTheUsersData) {
    const std::string script = sourceDir() + "/scripts/install --build " + binaryDir();
    Ran r = run(home, script + " --prefix " + prefix);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string program = prefix + "/lib/veltrane-mailvane";
    struct Want {
        std::string path;
        unsigned mode;
    };
    for (const Want& w :
         {Want{prefix + "/bin/ruv-run", 0755}, Want{prefix + "/bin/CleanNyr", 0755},
          Want{program + "/libRuvLSP.so", 0644}, Want{program + "/libws2front.so", 0644},
          Want{program + "/libLayerSetup.so", 0644}, Want{program + "/RuvProc", 0755},
          Want{program + "/RuvPurge", 0755}, Want{program + "/QdbDisabled.htm", 0644},
          Want{program + "/QDBSound.wav", 0644}, Want{program + "/MVA/Standard.mhtml", 0644},
          Want{program + "/help/ruvhelp.hhp", 0644}, Want{prefix + "/etc/veltrane-mailvane", 0755},
          Want{prefix + "/etc/veltrane-mailvane/winsock.catalog", 0644}}) {
        struct stat st {};
        ASSERT_EQ(::stat(w.path.c_str(), &st), 0) << w.path;
        EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
    }
    const std::string menu = home + "/.local/share/applications/veltrane-mailvane.desktop";
    const std::string autostart = home + "/.config/autostart/veltrane-mailvane.desktop";
    r = run(home, "desktop-file-validate " + menu + " " + autostart);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(testsupport::slurp(menu).find("Exec=" + prefix + "/bin/Ruv32\n"), std::string::npos);
    EXPECT_NE(testsupport::slurp(autostart).find("Exec=" + prefix + "/bin/Ruv32 -q\n"),
              std::string::npos);
    // ruv-run refuses a catalogue its trust rules do not accept: a run means it was.
    r = run(home, prefix + "/bin/ruv-run sh -c \"echo \\$LD_PRELOAD\"");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, program + "/libws2front.so\n");
    // Nothing turned the session preload on.
    EXPECT_EQ(run(home, prefix + "/bin/ruv-run --session status").out, "off\n");

    const std::string before = snapshot(root);
    r = run(home, script + " --prefix " + prefix);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(snapshot(root), before);

    // The user's data and HKCU hive, made by a run, stay.
    const std::string data = home + "/.local/share/Veltrane";
    const std::string hkcu = home + "/.config/Veltrane";
    fs::create_directories(data);
    fs::create_directories(hkcu);
    r = run(home, script + " --prefix " + prefix + " --uninstall");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(fs::exists(prefix)) << snapshot(prefix);
    EXPECT_FALSE(fs::exists(menu));
    EXPECT_FALSE(fs::exists(autostart));
    // The entries' folders it made go too; the folders above the user's data stay.
    EXPECT_FALSE(fs::exists(home + "/.config/autostart"));
    EXPECT_FALSE(fs::exists(home + "/.local/share/applications"));
    EXPECT_TRUE(fs::exists(data));
    EXPECT_TRUE(fs::exists(hkcu));
}

TEST_F(Install, SessionPreloadReadBackThroughTheGenerator) {
    if (::access(kGenerator, X_OK) != 0)
        GTEST_SKIP() << "no environment.d generator";
    const std::string front = binaryDir() + "/lib/libws2front.so";
    const std::string ruvRun = binaryDir() + "/bin/ruv-run";
    const std::string config = home + "/.config";
    const std::string folder = config + "/environment.d";
    EXPECT_EQ(run(home, ruvRun + " --session status").out, "off\n");
    ASSERT_EQ(run(home, ruvRun + " --session on").status, 0);
    EXPECT_EQ(run(home, ruvRun + " --session status").out, "on " + front + "\n");
    // Another file of the folder stays through on and off.
    ASSERT_EQ(run(home, "echo OTHER=1 > " + folder + "/50-other.conf").status, 0);
    auto preload = [&](const std::string& env) {
        const Ran r = run(home, kGenerator, env);
        std::string line;
        for (size_t at = 0; at < r.out.size();) {
            const size_t end = r.out.find('\n', at);
            const std::string l = r.out.substr(at, end - at);
            if (l.rfind("LD_PRELOAD=", 0) == 0)
                line = l;
            at = end == std::string::npos ? r.out.size() : end + 1;
        }
        return line;
    };
    EXPECT_EQ(preload(""), "LD_PRELOAD=" + front);
    EXPECT_EQ(preload("LD_PRELOAD=/opt/x/libmine.so"), "LD_PRELOAD=/opt/x/libmine.so:" + front);
    ASSERT_EQ(run(home, ruvRun + " --session on").status, 0); // again: the same file
    ASSERT_EQ(run(home, ruvRun + " --session off").status, 0);
    EXPECT_FALSE(fs::exists(folder + "/60-veltrane-mailvane.conf"));
    EXPECT_TRUE(fs::exists(folder + "/50-other.conf"));
    EXPECT_EQ(preload(""), "");
    EXPECT_EQ(run(home, ruvRun + " --session off").status, 0);
    // A file of our name that we did not write is left alone.
    ASSERT_EQ(run(home, "echo MINE=1 > " + folder + "/60-veltrane-mailvane.conf").status, 0);
    EXPECT_EQ(run(home, ruvRun + " --session on").status, 1);
    EXPECT_EQ(run(home, ruvRun + " --session off").status, 1);
    EXPECT_EQ(testsupport::slurp(folder + "/60-veltrane-mailvane.conf"), "MINE=1\n");
}

} // namespace
