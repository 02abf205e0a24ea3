// The mail programs' menu entries started through ruv-run: the Exec rules both ways, the copy
// of an entry, the entries a copy is refused for, and RuvInstall entries-on / entries-off on
// a fake mail program whose menu entry, parsed back by the rules and run, starts it with the
// socket front mapped (as root for the system-wide folders and as an ordinary user for his
// own); then the tray program's quiet start for a mail program installed later, and
// RuvInstall layer-on refusing a layer another user could have written.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_program.h"
#include "support/tempenv.h"
#include "tools/ruvinstall/mail_entries.h"

namespace {

namespace fs = std::filesystem;
using mailentries::execArgument;
using mailentries::execArguments;
using Args = std::vector<std::string>;

std::string binaryDir() {
    const char* b = std::getenv("RUV_BINARY_DIR");
    return b ? b : ".";
}

void write(const std::string& path, const std::string& text, unsigned mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// What a launcher does with the arguments of an Exec line when it has no file to give:
// field codes dropped, "%%" made "%".
Args launched(const Args& args) {
    Args out;
    for (const std::string& a : args) {
        if (a.size() == 2 && a[0] == '%' && a[1] != '%')
            continue;
        std::string b;
        for (size_t i = 0; i < a.size(); ++i) {
            b += a[i];
            if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%')
                ++i;
        }
        out.push_back(b);
    }
    return out;
}

// The value of key in group of a desktop file's text, as written ("" when absent).
std::string valueOf(const std::string& text, const std::string& group, const std::string& key) {
    std::string current;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line[0] == '[')
            current = line.substr(1, line.size() - 2);
        else if (current == group && line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    }
    return "";
}

TEST(ExecLine, ArgumentsByTheRules) {
    struct Case {
        const char* value;
        std::optional<Args> want;
    };
    const std::vector<Case> cases = {
        {"claws-mail %u", Args{"claws-mail", "%u"}},
        {"  /usr/bin/thunderbird   -P  %u ", Args{"/usr/bin/thunderbird", "-P", "%u"}},
        {R"("/opt/my mail/bin/mail" --x)", Args{"/opt/my mail/bin/mail", "--x"}},
        // The string escapes come first: "\\\\" in the file is one backslash quoted.
        {R"(sh "a \\$b \\\\ \\" c")", Args{"sh", "a $b \\ \" c"}},
        // "\s" is a blank once the string escapes are undone: it parts arguments.
        {R"(prog a\sb)", Args{"prog", "a", "b"}},
        {R"(prog "")", Args{"prog", ""}},
        {R"(prog "unterminated)", std::nullopt},
        {R"(prog a"b")", std::nullopt},
        {R"(prog "a"b)", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"%u", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(execArguments(c.value), c.want) << c.value;
}

TEST(ExecLine, AnyPathSurvivesQuotingAndComesBackWhole) {
    for (const std::string path :
         {"/usr/bin/ruv-run", "/opt/my mail/bin/ruv-run", "/o/$HOME/`x`/\"q\"/a\\b/ruv-run",
          "/o/100%/ruv-run", "/o/it's;(here)&#/ruv-run"}) {
        const auto args = execArguments(execArgument(path) + " claws-mail %u");
        ASSERT_TRUE(args) << path;
        EXPECT_EQ(launched(*args), (Args{path, "claws-mail"})) << execArgument(path);
    }
    EXPECT_EQ(execArgument("/usr/bin/ruv-run"), "/usr/bin/ruv-run");
}

const std::string kClaws = R"(# A mail program's entry, as a package puts it down.
[Desktop Entry]
Type=Application
Name=Claws Mail
Name[de]=Claws Mail (de)
GenericName=Mail client
Comment = Fast and light
Icon=claws-mail
TryExec=claws-mail
Exec = claws-mail %u
DBusActivatable=true
Categories=Network;Email;
MimeType=x-scheme-handler/mailto;
Actions=Compose;Receive;

# The actions.
[Desktop Action Compose]
Name=Compose a message
Exec=claws-mail --compose %u

[Desktop Action Receive]
Name=Receive
Exec=claws-mail --receive-all
)";

TEST(EntryCopy, OnlyTheExecLinesChangeAndOurLinesAreAdded) {
    std::string why, name;
    const auto copy = mailentries::wrappedEntry(kClaws, "/p/bin/ruv-run",
                                                "/usr/share/applications/x", &why, &name);
    ASSERT_TRUE(copy) << why;
    EXPECT_EQ(name, "Claws Mail");
    std::string want = kClaws;
    auto replace = [&](const std::string& from, const std::string& to) {
        const size_t at = want.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        want.replace(at, from.size(), to);
    };
    replace("Exec = claws-mail %u\n", "Exec=/p/bin/ruv-run claws-mail %u\n");
    replace("DBusActivatable=true\n", "DBusActivatable=false\n");
    replace("MimeType=x-scheme-handler/mailto;\nActions=Compose;Receive;\n",
            "MimeType=x-scheme-handler/mailto;\nActions=Compose;Receive;\n"
            "# Veltrane Mailvane: a copy whose programs start through ruv-run, removed when the "
            "system is\n# uninstalled (then the entry it was made from is used again).\n"
            "X-Veltrane-Mailvane-Installed=true\n"
            "X-Veltrane-Mailvane-Wraps=/usr/share/applications/x\n");
    replace("Exec=claws-mail --compose", "Exec=/p/bin/ruv-run claws-mail --compose");
    replace("Exec=claws-mail --receive-all", "Exec=/p/bin/ruv-run claws-mail --receive-all");
    EXPECT_EQ(*copy, want);
    testsupport::TempEnv env;
    const std::string file = env.root() + "/claws-mail.desktop";
    write(file, *copy);
    const testsupport::ProgramRun valid = testsupport::runProgram(
        "/usr/bin/desktop-file-validate", {"desktop-file-validate", file}, true);
    EXPECT_EQ(valid.status, 0) << valid.out;

    // Lines ended the Windows way keep their ends; a path that needs quoting is quoted.
    std::string crlf;
    for (char c : kClaws)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const auto copied = mailentries::wrappedEntry(crlf, "/my p/ruv-run", "/s", &why);
    ASSERT_TRUE(copied) << why;
    EXPECT_NE(copied->find("\r\nExec=\"/my p/ruv-run\" claws-mail %u\r\n"), std::string::npos);
    // A copy is never made of a copy.
    EXPECT_FALSE(mailentries::wrappedEntry(*copy, "/p/bin/ruv-run", "/s", &why));
}

TEST(EntryCopy, EntriesThatCannotBeCopiedAreLeftAloneWithTheReason) {
    const std::string head = "[Desktop Entry]\nType=Application\nName=M\n";
    struct Case {
        const char* what;
        std::string text;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"not UTF-8", head + "Exec=m\nComment=\xff\xfe\n", "UTF-8"},
        {"a key before any group", "Exec=m\n" + head, "outside any group"},
        {"another group first", "[Other]\n" + head + "Exec=m\n", "first group"},
        {"a key twice", head + "Exec=m\nExec=n\n", "twice"},
        {"a group twice", head + "Exec=m\n[Desktop Entry]\n", "twice"},
        {"a line that is nothing", head + "Exec=m\njust words\n", "line 5"},
        {"a broken group line", head + "Exec=m\n[Desktop Action A\n", "line 5"},
        {"a bad key", head + "Ex ec=m\n", "line 4"},
        {"a quote left open", head + "Exec=\"m %u\n", "Exec"},
        {"a broken action's Exec", head + "Exec=m\n[Desktop Action A]\nExec=a\"b\"\n",
         "Desktop Action A"},
        {"no Exec", head, "no Exec"},
        {"a link", "[Desktop Entry]\nType=Link\nName=M\nURL=x\n", "not an application"},
        {"hidden", head + "Exec=m\nHidden=true\n", "hidden"},
        {"Flatpak", head + "Exec=/usr/bin/flatpak run org.x.M\n", "sandbox"},
        {"Flatpak's key", head + "Exec=m\nX-Flatpak=org.x.M\n", "sandbox"},
        {"Snap", head + "Exec=/snap/bin/m %u\n", "sandbox"},
        {"nothing at all", "", "no [Desktop Entry]"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(mailentries::wrappedEntry(c.text, "/p/bin/ruv-run", "/s", &why)) << c.what;
        EXPECT_NE(why.find(c.says), std::string::npos) << c.what << ": " << why;
    }
}

// --- RuvInstall entries-on / entries-off ----------------------------------------------------

// A temporary desktop: two system data folders, a home, an HKLM folder, and a fake mail
// program that says whether the socket front is mapped into it.
class Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = env_.root();
        ::chmod(root_.c_str(), 0755);
        sys1_ = root_ + "/sys1/share";
        sys2_ = root_ + "/sys2/share";
        home_ = root_ + "/home";
        hklm_ = root_ + "/hklm";
        program_ = root_ + "/bin/fake-claws";
        fs::create_directories(sys1_ + "/applications");
        fs::create_directories(sys2_ + "/applications");
        fs::create_directories(home_);
        fs::create_directories(hklm_);
        ::chmod(hklm_.c_str(), 0700);
        write(program_,
              "#!/bin/sh\nif grep -q libws2front.so /proc/$$/maps; then echo \"front mapped $*\"; "
              "else echo \"front absent $*\"; fi\n",
              0755);
        write(sys2_ + "/applications/claws-mail.desktop", clawsEntry("Claws Mail"));
    }

    std::string clawsEntry(const std::string& name) const {
        return "# The package's entry.\n[Desktop Entry]\nType=Application\nName=" + name +
               "\nName[fr]=Claws Mail (fr)\nTryExec=" + program_ + "\nExec=" + program_ +
               " %u\nCategories=Network;Email;\nActions=Compose;\n\n[Desktop Action Compose]\n"
               "Name=Compose\nExec=" +
               program_ + " --compose %u\n";
    }

    // The program run as the user asked for (nobody: an ordinary user), in this desktop's
    // environment and nothing else.
    testsupport::ProgramRun run(const Args& args) const {
        Args argv;
        if (asNobody_)
            argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        argv.insert(argv.end(), {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home_,
                                 "XDG_DATA_DIRS=" + sys1_ + ":" + sys2_, "RUV_HKLM_DIR=" + hklm_,
                                 "RUV_HIVE_DIR=" + home_ + "/hive"});
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::runProgram(asNobody_ ? "/usr/bin/setpriv" : "/usr/bin/env", argv, true);
    }

    testsupport::ProgramRun ruvInstall(const std::string& command) const {
        return run({binaryDir() + "/lib/veltrane-mailvane/RuvInstall", command});
    }

    // The Exec line of group in the entry at path, parsed by the rules and run as a launcher
    // runs it (field codes dropped).
    testsupport::ProgramRun launch(const std::string& path, const std::string& group) const {
        const std::string text = testsupport::slurp(path);
        const auto args = execArguments(valueOf(text, group, "Exec"));
        EXPECT_TRUE(args) << path << ":\n" << text;
        return args ? run(launched(*args)) : testsupport::ProgramRun{};
    }

    // The folder our copies go to, and where the user's (or the administrator's) own copy
    // is met: his applications folder, or as root the first system folder.
    std::string target() const {
        return asNobody_ || ::geteuid() != 0 ? home_ + "/.local/share/applications"
                                             : sys1_ + "/applications";
    }

    void userMode() {
        asNobody_ = ::geteuid() == 0;
        if (asNobody_) {
            for (const std::string& d : {home_, hklm_})
                ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
        }
    }

    void installUninstall();

    testsupport::TempEnv env_;
    std::string root_, sys1_, sys2_, home_, hklm_, program_;
    bool asNobody_ = false;
};

void Desktop::installUninstall() {
    const std::string ruvRun = binaryDir() + "/bin/ruv-run";
    const std::string system = sys2_ + "/applications/claws-mail.desktop";
    // Sylpheed has an entry of the user's own (or the administrator's) in front of the
    // package's; Evolution's cannot be read.
    write(sys2_ + "/applications/sylpheed.desktop",
          "[Desktop Entry]\nType=Application\nName=Sylpheed\nExec=" + program_ + "\n");
    const std::string own = target() + "/sylpheed.desktop";
    const std::string ownText =
        "[Desktop Entry]\nType=Application\nName=My Sylpheed\nExec=" + program_ + " --mine\n";
    write(own, ownText);
    if (asNobody_) {
        for (const auto& e : fs::recursive_directory_iterator(home_))
            ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
    }
    write(sys2_ + "/applications/org.gnome.Evolution.desktop", "Exec=evolution\n");

    EXPECT_EQ(launch(system, "Desktop Entry").out, "front absent \n");
    testsupport::ProgramRun r = ruvInstall("entries-on");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Protected when started from the menu: Claws Mail. A mail program "
                         "started another way"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(own + " is not ours"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("org.gnome.Evolution.desktop left alone: line 1 is a key outside"),
              std::string::npos)
        << r.out;

    const std::string copy = target() + "/claws-mail.desktop";
    ASSERT_TRUE(fs::exists(copy)) << r.out;
    EXPECT_EQ(launch(copy, "Desktop Entry").out, "front mapped \n");
    EXPECT_EQ(launch(copy, "Desktop Action Compose").out, "front mapped --compose\n");
    const std::string text = testsupport::slurp(copy);
    EXPECT_EQ(valueOf(text, "Desktop Entry", "TryExec"), program_);
    EXPECT_EQ(valueOf(text, "Desktop Entry", "X-Veltrane-Mailvane-Installed"), "true");
    const testsupport::ProgramRun valid = testsupport::runProgram(
        "/usr/bin/desktop-file-validate", {"desktop-file-validate", copy}, true);
    EXPECT_EQ(valid.status, 0) << valid.out;
    EXPECT_EQ(testsupport::slurp(own), ownText);
    EXPECT_FALSE(fs::exists(target() + "/org.gnome.Evolution.desktop"));

    // Again: nothing changes. The package's entry changed: our copy follows it.
    struct stat before {
    }, after{};
    ::stat(copy.c_str(), &before);
    ASSERT_EQ(ruvInstall("entries-on").status, 0);
    ::stat(copy.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    write(system, clawsEntry("Claws Mail 4"));
    r = ruvInstall("entries-on");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("rewrote " + copy), std::string::npos) << r.out;
    EXPECT_EQ(valueOf(testsupport::slurp(copy), "Desktop Entry", "Name"), "Claws Mail 4");
    EXPECT_EQ(valueOf(testsupport::slurp(copy), "Desktop Entry", "Exec"),
              execArgument(ruvRun) + " " + program_ + " %u");

    // The uninstall: our copy goes, the user's stays, the package's entry is used again.
    r = ruvInstall("entries-off");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(fs::exists(copy)) << r.out;
    EXPECT_EQ(testsupport::slurp(own), ownText);
    EXPECT_EQ(launch(system, "Desktop Entry").out, "front absent \n");
    EXPECT_TRUE(fs::exists(system));
}

TEST_F(Desktop, InstallAndUninstallSystemWideOrForTheUser) {
    // As root the copies go to the first system folder; as a user to his own.
    installUninstall();
}

TEST_F(Desktop, InstallAndUninstallAsAnOrdinaryUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the test above ran as an ordinary user already";
    userMode();
    installUninstall();
}

TEST_F(Desktop, ACopyWhoseProgramIsGoneIsRemoved) {
    ASSERT_EQ(ruvInstall("entries-on").status, 0);
    const std::string copy = target() + "/claws-mail.desktop";
    ASSERT_TRUE(fs::exists(copy));
    fs::remove(sys2_ + "/applications/claws-mail.desktop");
    const testsupport::ProgramRun r = ruvInstall("entries-on");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(fs::exists(copy)) << r.out;
    EXPECT_NE(r.out.find("No mail program's menu entry was found"), std::string::npos) << r.out;
}

// scripts/install calls entries-on after its own entries and entries-off in its uninstall.
TEST_F(Desktop, TheInstallScriptProtectsAndItsUninstallGivesTheEntryBack) {
    userMode();
    if (asNobody_) {
        // cmake --install writes its manifest into the build, as in a user's own build.
        const std::string manifest = binaryDir() + "/install_manifest.txt";
        if (FILE* f = std::fopen(manifest.c_str(), "a"))
            std::fclose(f);
        ASSERT_EQ(::chown(manifest.c_str(), 65534, 65534), 0);
    }
    const char* source = std::getenv("RUV_SOURCE_DIR");
    ASSERT_TRUE(source);
    const std::string prefix = home_ + "/p";
    const Args script = {"/bin/bash", std::string(source) + "/scripts/install",
                         "--build",   binaryDir(),
                         "--prefix",  prefix};
    testsupport::ProgramRun r = run(script);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Protected when started from the menu: Claws Mail."), std::string::npos)
        << r.out;
    const std::string applications = home_ + "/.local/share/applications";
    const std::string copy = applications + "/claws-mail.desktop";
    EXPECT_EQ(valueOf(testsupport::slurp(copy), "Desktop Entry", "Exec"),
              prefix + "/bin/ruv-run " + program_ + " %u");
    EXPECT_EQ(launch(copy, "Desktop Entry").out, "front mapped \n");

    r = run(
        {"/bin/bash", std::string(source) + "/scripts/install", "--prefix", prefix, "--uninstall"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(applications)) << "the folder the install made goes too";
    EXPECT_TRUE(fs::exists(sys2_ + "/applications/claws-mail.desktop"));
}

// What Ruv32's quiet start calls: nothing until the install asked for it; then an entry that
// appeared after the install is started through the install's ruv-run.
TEST_F(Desktop, QuietStartWrapsAnEntryThatAppearedLater) {
    const std::string prefix = root_ + "/prefix";
    const std::string folder = prefix + "/lib/veltrane-mailvane";
    fs::create_directories(folder);
    fs::create_directories(prefix + "/bin");
    fs::copy_file(binaryDir() + "/bin/ruv-run", prefix + "/bin/ruv-run");
    fs::copy_file(binaryDir() + "/lib/libws2front.so", folder + "/libws2front.so");
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("XDG_DATA_DIRS", (sys1_ + ":" + sys2_).c_str(), 1);

    EXPECT_FALSE(mailentries::keepOnQuietStart(folder));
    EXPECT_FALSE(fs::exists(target() + "/claws-mail.desktop"));

    ASSERT_TRUE(mailentries::setKeepEntries(true));
    write(sys2_ + "/applications/balsa.desktop",
          "[Desktop Entry]\nType=Application\nName=Balsa\nExec=" + program_ + " %u\n");
    auto report = mailentries::keepOnQuietStart(folder);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->ok);
    EXPECT_EQ(report->protectedPrograms, (std::vector<std::string>{"Claws Mail", "Balsa"}));
    const std::string copy = target() + "/balsa.desktop";
    EXPECT_EQ(valueOf(testsupport::slurp(copy), "Desktop Entry", "Exec"),
              prefix + "/bin/ruv-run " + program_ + " %u");
    EXPECT_EQ(launch(copy, "Desktop Entry").out, "front mapped \n");
    const testsupport::ProgramRun valid = testsupport::runProgram(
        "/usr/bin/desktop-file-validate", {"desktop-file-validate", copy}, true);
    EXPECT_EQ(valid.status, 0) << valid.out;

    // An install for every user (its folder not this user's) is left to its install.
    if (::geteuid() == 0) {
        fs::remove(copy);
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        report = mailentries::keepOnQuietStart(folder);
        ASSERT_TRUE(report);
        EXPECT_TRUE(report->protectedPrograms.empty());
        EXPECT_FALSE(fs::exists(copy));
    }
    ASSERT_TRUE(mailentries::setKeepEntries(false));
    EXPECT_FALSE(mailentries::keepOnQuietStart(folder));
}

// RuvInstall layer-on names the layer's refused folder and leaves the catalogue alone.
TEST_F(Desktop, LayerOnRefusesALayerOthersCouldHaveWritten) {
    const std::string layer = binaryDir() + "/lib/libRuvLSP.so";
    // A program folder of its own: RuvInstall and the installer beside it.
    const std::string folder = root_ + "/prefix/lib/veltrane-mailvane";
    fs::create_directories(folder);
    fs::copy_file(binaryDir() + "/lib/veltrane-mailvane/RuvInstall", folder + "/RuvInstall");
    fs::copy_file(binaryDir() + "/lib/libLayerSetup.so", folder + "/libLayerSetup.so");
    struct Case {
        const char* what;
        std::string folder;
        unsigned mode;
        std::string says;
    };
    const std::string open = root_ + "/open-layer";
    for (const Case& c :
         {Case{"group-writable folder", open, 0775, "folder writable by other users: " + open},
          Case{"world-writable folder", open, 0777, "folder writable by other users: " + open}}) {
        fs::create_directories(c.folder);
        ::chmod(c.folder.c_str(), c.mode);
        fs::copy_file(layer, c.folder + "/libRuvLSP.so", fs::copy_options::overwrite_existing);
        const testsupport::ProgramRun r = run(
            {"RUV_LSP_LIBRARY=" + c.folder + "/libRuvLSP.so", folder + "/RuvInstall", "layer-on"});
        EXPECT_EQ(r.status, 1) << c.what << ": " << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.what << ": " << r.out;
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
        EXPECT_FALSE(fs::exists(hklm_ + "/winsock.catalog")) << c.what;
    }
}

} // namespace
