// scripts/install and ruv-run --session against the real tools: an install into a temporary
// prefix as an ordinary user (files, modes, the catalogue accepted by ruv-run's trust check,
// the entries valid for desktop-file-validate, a second install changing nothing, the
// uninstall leaving nothing of ours), and the session file read back through systemd's
// environment.d generator. Then what the install may touch: only the folders it made, no
// manifest line outside the prefix, a prefix of characters the entries must quote, a root
// install beside another user's links in a shared temporary folder, every user's preload
// file naming the removed front, and the build it makes itself (Release, no tests).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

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
// status and standard output. as is "root" to run it as the test's own (root) user.
struct Ran {
    int status;
    std::string out;
};
Ran run(const std::string& home, const std::string& command, const std::string& env = "",
        const std::string& as = "") {
    std::string line;
    if (::geteuid() == 0 && as != "root")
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

// Every path below root with its kind (d folder, l link, f other), one line each, sorted.
std::string listing(const std::string& root) {
    std::set<std::string> lines;
    if (!fs::exists(root))
        return "";
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const fs::file_type t = e.symlink_status().type();
        lines.insert(e.path().string() + (t == fs::file_type::directory ? " d"
                                          : t == fs::file_type::symlink ? " l"
                                                                        : " f"));
    }
    std::string all;
    for (const std::string& l : lines)
        all += l + "\n";
    return all;
}

// snapshot() of root without the folders named in skip.
std::string snapshotWithout(const std::string& root, const std::set<std::string>& skip) {
    std::string all;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        if (skip.count(it->path().string())) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        all += it->path().string() + " " + std::to_string(st.st_mode) + " " +
               std::to_string(st.st_uid) + " " + std::to_string(st.st_size) + " " +
               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "\n";
    }
    return all;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The value of key in a desktop entry file ("" when missing).
std::string entryValue(const std::string& file, const std::string& key) {
    for (const std::string& line : linesOf(testsupport::slurp(file)))
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return "";
}

// The program and arguments of an Exec value as a desktop reads them: the escapes of a
// string value first (\s \n \t \r \\), then the Exec quoting (double quotes; inside them a
// backslash before ", `, $ or \ stands for that character), then the field code %% as %.
std::vector<std::string> execArguments(const std::string& value) {
    std::string text;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            text += value[i];
            continue;
        }
        const char c = value[++i];
        text += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
    std::vector<std::string> args;
    std::string arg;
    bool quoted = false, have = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '\\' && i + 1 < text.size() &&
                std::string("\"`$\\").find(text[i + 1]) != std::string::npos)
                arg += text[++i];
            else if (c == '"')
                quoted = false;
            else
                arg += c;
        } else if (c == '"') {
            quoted = have = true;
        } else if (c == ' ') {
            if (have)
                args.push_back(arg);
            arg.clear();
            have = false;
        } else {
            arg += c;
            have = true;
        }
    }
    if (have)
        args.push_back(arg);
    for (std::string& a : args) {
        std::string plain;
        for (size_t i = 0; i < a.size(); ++i) {
            plain += a[i];
            if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%')
                ++i;
        }
        a = plain;
    }
    return args;
}

void writeFile(const std::string& path, const std::string& text, unsigned mode = 0644) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

// Gives every path below and at root to uid (when the test runs as root).
void giveTo(const std::string& root, unsigned uid) {
    if (::geteuid() != 0)
        return;
    EXPECT_EQ(::lchown(root.c_str(), uid, uid), 0) << root;
    for (const auto& e : fs::recursive_directory_iterator(root))
        EXPECT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
}

constexpr const char* kSessionMark =
    "# Veltrane Mailvane: the socket front in the desktop session (ruv-run --session off)";

// A session preload file as ruv-run --session on writes it for front.
std::string sessionFileFor(const std::string& front) {
    return std::string(kSessionMark) + "\nLD_PRELOAD=${LD_PRELOAD:+$LD_PRELOAD:}" + front + "\n";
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
          Want{prefix + "/etc/veltrane-mailvane/winsock.catalog", 0644},
          Want{prefix + "/etc/veltrane-mailvane/hklm.db", 0644}}) {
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

TEST_F(Install, UninstallRemovesOnlyWhatTheInstallMade) {
    const std::string script = sourceDir() + "/scripts/install --build " + binaryDir();
    const std::string program = prefix + "/lib/veltrane-mailvane";
    // Other programs' folders in the prefix, empty; files of the user's own beside it.
    fs::create_directories(prefix + "/share/keyrings");
    fs::create_directories(prefix + "/lib/python3/site-packages");
    fs::create_directories(home + "/linked/sub");
    writeFile(home + "/keep", "keep\n");
    writeFile(home + "/linked/keep", "keep\n");
    giveTo(home, 65534);
    const std::string before = listing(home);

    Ran r = run(home, script + " --prefix " + prefix);
    ASSERT_EQ(r.status, 0) << r.out;
    // The folders it made, and only those, are on its list.
    const std::string made = testsupport::slurp(program + "/install-folders");
    for (const std::string& d :
         {prefix + "/bin", prefix + "/etc", prefix + "/etc/veltrane-mailvane", program,
          program + "/help", program + "/MVA", prefix + "/share/veltrane-mailvane",
          home + "/.local", home + "/.local/share/applications", home + "/.config",
          home + "/.config/autostart"})
        EXPECT_NE(made.find(d + "\n"), std::string::npos) << d << "\n" << made;
    for (const std::string& d : {prefix, prefix + "/share", prefix + "/lib", home})
        EXPECT_EQ(made.find(d + "\n"), std::string::npos) << d << "\n" << made;

    // A folder it made that holds something of the user's by now stays, with it.
    writeFile(prefix + "/bin/mine", "mine\n");
    // Lines of the lists that name what the install did not put down: outside the prefix,
    // through "..", relative, through a link on the way.
    fs::create_symlink(home + "/linked", prefix + "/share/link");
    giveTo(prefix + "/bin", 65534);
    giveTo(prefix + "/share", 65534);
    const std::vector<std::string> files = {home + "/keep", prefix + "/../keep", "keep",
                                            prefix + "/share/link/keep", prefix + "/bin/./mine"};
    const std::vector<std::string> folders = {prefix + "/../linked/sub", "linked/sub",
                                              prefix + "/share/link/sub", prefix + "/share/link"};
    {
        std::ofstream m(program + "/install-manifest", std::ios::app);
        for (const std::string& f : files)
            m << f << "\n";
        std::ofstream f(program + "/install-folders", std::ios::app);
        for (const std::string& d : folders)
            f << d << "\n";
    }
    r = run(home, script + " --prefix " + prefix + " --uninstall");
    ASSERT_EQ(r.status, 0) << r.out;
    for (const std::string& f : files)
        EXPECT_NE(r.out.find("install: " + f + " is not a plain path inside"), std::string::npos)
            << f << "\n" << r.out;
    for (const std::string& d : folders)
        EXPECT_NE(r.out.find("install: " + d + " is not a plain folder path"), std::string::npos)
            << d << "\n" << r.out;
    EXPECT_EQ(testsupport::slurp(prefix + "/bin/mine"), "mine\n");
    EXPECT_TRUE(fs::is_symlink(prefix + "/share/link"));
    fs::remove(prefix + "/share/link");
    fs::remove(prefix + "/bin/mine");
    fs::remove(prefix + "/bin");
    // Then the home is as it was: the other programs' empty folders, the user's files.
    EXPECT_EQ(listing(home), before);
}

TEST_F(Install, EntriesQuoteThePrefixAndAPrefixTheyCannotHoldIsRefused) {
    const std::string script = sourceDir() + "/scripts/install --build " + binaryDir();
    // The prefix reaches the script through the environment, unquoted by any shell.
    const std::string menu = home + "/.local/share/applications/veltrane-mailvane.desktop";
    const std::string autostart = home + "/.config/autostart/veltrane-mailvane.desktop";
    struct Refused {
        std::string prefix, says;
    };
    for (const Refused& c : {Refused{home + "/a\\b", "a prefix with a backslash"},
                             Refused{home + "/a b", "a prefix with a blank or a colon"},
                             Refused{home + "/a:b", "a prefix with a blank or a colon"},
                             Refused{home + "/a\tb", "a prefix with a blank or a colon"},
                             Refused{home + "/a\x01" "b", "a prefix with a control character"},
                             Refused{home + "/a\xff" "b", "not UTF-8 text"}}) {
        ::setenv("RUVP", c.prefix.c_str(), 1);
        const Ran r = run(home, script + " --prefix \"$RUVP\"", "RUVP=\"$RUVP\"");
        EXPECT_EQ(r.status, 1) << c.prefix << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.prefix << "\n" << r.out;
        EXPECT_FALSE(fs::exists(c.prefix)) << c.prefix;
    }
    EXPECT_FALSE(fs::exists(menu));

    // A blank is refused above; without it every reserved character and a field code.
    const std::string prefix2 = home + "/p%u\"'`$;#(x)%%&|<>~*?";
    ::setenv("RUVP", prefix2.c_str(), 1);
    Ran r = run(home, script + " --prefix \"$RUVP\"", "RUVP=\"$RUVP\"");
    ASSERT_EQ(r.status, 0) << r.out;
    r = run(home, "desktop-file-validate " + menu + " " + autostart);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(execArguments(entryValue(menu, "Exec")),
              std::vector<std::string>{prefix2 + "/bin/Ruv32"})
        << entryValue(menu, "Exec");
    EXPECT_EQ(execArguments(entryValue(autostart, "Exec")),
              (std::vector<std::string>{prefix2 + "/bin/Ruv32", "-q"}))
        << entryValue(autostart, "Exec");
    // The front from there is preloaded by its whole name.
    r = run(home, "\"$RUVP/bin/ruv-run\" printenv LD_PRELOAD", "RUVP=\"$RUVP\"");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, prefix2 + "/lib/veltrane-mailvane/libws2front.so\n");
    r = run(home, script + " --prefix \"$RUVP\" --uninstall", "RUVP=\"$RUVP\"");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(fs::exists(prefix2)) << listing(prefix2);
    EXPECT_FALSE(fs::exists(menu));
    EXPECT_FALSE(fs::exists(autostart));
    ::unsetenv("RUVP");
}

TEST_F(Install, AsRootBesideAnotherUsersLinksAndEveryUsersSessionPreload) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "an install as root needs root; this test runs as uid " << ::geteuid();
    const std::string script = sourceDir() + "/scripts/install --build " + binaryDir();
    const std::string shared = root + "/tmp"; // a shared temporary folder, as /tmp is
    const std::string xdg = root + "/xdg";
    const std::string sys = root + "/sys";
    const std::string victim = root + "/victim";
    const std::string stop = root + "/stop";
    const std::string rootHome = root + "/roothome";
    for (const std::string& d : {shared, xdg, rootHome})
        fs::create_directories(d);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    writeFile(victim, "victim\n");
    const std::string env = "TMPDIR=" + shared + " XDG_CONFIG_DIRS=" + xdg;

    // Another user puts a link to the victim at every name a file beside each new entry of
    // the shared folder might take, until told to stop; then says how many.
    const std::string planter =
        "setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin T=" +
        shared + " S=" + stop + " V=" + victim +
        " sh -c 'cd \"$T\" || exit 1; n=0; while [ ! -e \"$S\" ]; do for e in *; do "
        "case \"$e\" in *.manifest|*.new|*.log|\\*) continue ;; esac; "
        "for x in .manifest .new .log; do [ -L \"$e$x\" ] || "
        "{ ln -s \"$V\" \"$e$x\" 2>/dev/null && n=$((n+1)); }; done; done; sleep 0.01; done; "
        "echo $n'";
    FILE* planting = ::popen(planter.c_str(), "r");
    ASSERT_NE(planting, nullptr);
    const std::set<std::string> ours = {sys, xdg, shared, stop};
    const std::string outside = snapshotWithout(root, ours);

    Ran r = run(rootHome, script + " --prefix " + sys, env, "root");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::exists(sys + "/lib/veltrane-mailvane/libws2front.so"));
    EXPECT_TRUE(fs::exists(xdg + "/autostart/veltrane-mailvane.desktop"));
    EXPECT_EQ(snapshotWithout(root, ours), outside);
    // Every user reads the product key.
    r = run(home, "head -c 16 " + sys + "/etc/veltrane-mailvane/hklm.db");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, std::string("SQLite format 3") + '\0');

    // Every user's preload file: ours naming this front goes; one naming another install's
    // front, one without our mark and a link stay.
    const std::string front = sys + "/lib/veltrane-mailvane/libws2front.so";
    struct User {
        std::string name;
        unsigned uid;
        std::string text; // of the file; "" for a link to a file of this text
        bool removed;
    };
    const std::vector<User> users = {
        {"alice", 65534, sessionFileFor(front), true},
        {"bob", 65533, sessionFileFor(root + "/other/lib/veltrane-mailvane/libws2front.so"),
         false},
        {"carol", 65532, "LD_PRELOAD=" + front + "\n", false},
        {"dave", 65531, "", false},
    };
    std::string passwd, group;
    for (const User& u : users) {
        const std::string h = root + "/users/" + u.name;
        fs::create_directories(h + "/.config/environment.d");
        const std::string file = h + "/.config/environment.d/60-veltrane-mailvane.conf";
        if (u.text.empty()) {
            writeFile(h + "/elsewhere.conf", sessionFileFor(front));
            fs::create_symlink(h + "/elsewhere.conf", file);
        } else {
            writeFile(file, u.text);
        }
        giveTo(h, u.uid);
        const std::string id = std::to_string(u.uid);
        passwd += u.name + ":x:" + id + ":" + id + "::" + h + ":/bin/sh\n";
        group += u.name + ":x:" + id + ":\n";
    }
    // The password database of these users alone, for getent (nss_wrapper).
    const std::string fakebin = root + "/fakebin";
    fs::create_directories(fakebin);
    writeFile(root + "/passwd", passwd);
    writeFile(root + "/group", group);
    writeFile(fakebin + "/getent",
              "#!/bin/sh\nexec env LD_PRELOAD=libnss_wrapper.so NSS_WRAPPER_PASSWD=" + root +
                  "/passwd NSS_WRAPPER_GROUP=" + root + "/group /usr/bin/getent \"$@\"\n",
              0755);
    r = run(rootHome, fakebin + "/getent passwd", "", "root");
    ASSERT_EQ(r.out, passwd) << "nss_wrapper does not reach getent";

    r = run(rootHome, script + " --prefix " + sys + " --uninstall",
            env + " PATH=" + fakebin + ":/usr/bin:/bin", "root");
    EXPECT_EQ(r.status, 0) << r.out;
    for (const User& u : users) {
        const std::string h = root + "/users/" + u.name;
        const std::string file = h + "/.config/environment.d/60-veltrane-mailvane.conf";
        const bool said = r.out.find("removed the session preload of " + u.name + " (" + file +
                                     ")") != std::string::npos;
        EXPECT_EQ(said, u.removed) << u.name << "\n" << r.out;
        if (u.removed) {
            EXPECT_FALSE(fs::exists(file)) << u.name;
            EXPECT_TRUE(fs::exists(h + "/.config/environment.d")) << u.name;
        } else if (u.text.empty()) {
            EXPECT_TRUE(fs::is_symlink(file)) << u.name;
            EXPECT_EQ(testsupport::slurp(h + "/elsewhere.conf"), sessionFileFor(front));
            EXPECT_NE(r.out.find(file + " of " + u.name + " is a link or not a regular file"),
                      std::string::npos)
                << r.out;
        } else {
            EXPECT_EQ(testsupport::slurp(file), u.text) << u.name;
        }
    }
    EXPECT_FALSE(fs::exists(sys)) << listing(sys);
    EXPECT_FALSE(fs::exists(xdg + "/autostart"));

    writeFile(stop, "");
    std::string planted;
    std::array<char, 256> buffer;
    for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), planting)) > 0;)
        planted.append(buffer.data(), n);
    ::pclose(planting);
    EXPECT_EQ(testsupport::slurp(victim), "victim\n");
    // Nothing of the install's is left in the shared folder: only the other user's links.
    for (const auto& e : fs::directory_iterator(shared)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        EXPECT_TRUE(S_ISLNK(st.st_mode) && st.st_uid == 65534) << e.path();
    }
    std::printf("links planted in the shared temporary folder: %s", planted.c_str());
}

TEST_F(Install, BuildsWhatItInstallsWhenGivenNoBuild) {
    // A checkout of the script alone; cmake that notes its arguments, and installs the
    // test's build when asked to install the checkout's.
    const std::string checkout = root + "/checkout";
    const std::string own = checkout + "/build-install";
    const std::string calls = home + "/cmake-calls";
    const std::string fakebin = root + "/fakebin";
    const std::string nopackages = root + "/nopackages";
    fs::create_directories(checkout + "/scripts");
    fs::create_directories(fakebin);
    fs::create_directories(nopackages);
    fs::copy_file(sourceDir() + "/scripts/install", checkout + "/scripts/install");
    giveTo(checkout, 65534);
    writeFile(fakebin + "/cmake",
              "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + calls +
                  "\ncase \"$1\" in\n"
                  "  -S) mkdir -p \"$4\" && : > \"$4/CMakeCache.txt\" ;;\n"
                  "  --install) shift 2; exec /usr/bin/cmake --install " +
                  binaryDir() + " \"$@\" ;;\nesac\n",
              0755);
    writeFile(nopackages + "/pkg-config", "#!/bin/sh\nexit 1\n", 0755);

    // Without what the build needs: one line naming the set-up, and nothing done.
    Ran r = run(home, checkout + "/scripts/install --prefix " + prefix,
                "PATH=" + nopackages + ":" + fakebin + ":/usr/bin:/bin");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "install: the packages to build Veltrane Mailvane are missing: run 'sudo "
                     "scripts/setup --product' first\n");
    EXPECT_FALSE(fs::exists(calls));
    EXPECT_FALSE(fs::exists(prefix));

    r = run(home, checkout + "/scripts/install --prefix " + prefix,
            "PATH=" + fakebin + ":/usr/bin:/bin");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::vector<std::string> got = linesOf(testsupport::slurp(calls));
    ASSERT_EQ(got.size(), 4u) << testsupport::slurp(calls);
    EXPECT_EQ(got[0], "-S " + checkout + " -B " + own +
                          " -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF");
    EXPECT_EQ(got[1].rfind("--build " + own + " -j", 0), 0u) << got[1];
    EXPECT_EQ(got[2], "--install " + own + " --prefix " + prefix);
    EXPECT_EQ(got[3], "--install " + own + " --prefix " + prefix);
    EXPECT_TRUE(fs::exists(prefix + "/bin/ruv-run"));
    EXPECT_TRUE(fs::exists(prefix + "/lib/veltrane-mailvane/libws2front.so"));
    // The uninstall needs no build and makes none.
    r = run(home,
            checkout + "/scripts/install --build " + binaryDir() + " --prefix " + prefix +
                " --uninstall",
            "PATH=" + fakebin + ":/usr/bin:/bin");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(linesOf(testsupport::slurp(calls)).size(), 4u);
    EXPECT_FALSE(fs::exists(prefix));
}

} // namespace
