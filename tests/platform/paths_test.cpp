// The folder check: folders that another user made or may write are refused, with a
// syslog line; relative overrides are refused; no fallback lands under /tmp.
#include "platform/log.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/syslog_capture.h"
#include "support/tempenv.h"

namespace {

constexpr uid_t kNobody = 65534;

class FolderCheck : public ::testing::Test {
protected:
    void TearDown() override {
        for (const char* v : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "RUV_COMPUTER_NAME"})
            ::unsetenv(v);
    }
    static bool root() { return ::geteuid() == 0; }
    // Whether a syslog line holding text was sent since the test began.
    bool syslogSaid(const std::string& text) const { return syslog.said(text); }

    testsupport::SyslogCapture syslog;
    testsupport::TempEnv env;
};

struct Folder {
    const char* variable;
    std::function<std::string(std::string*)> get;
};

const std::vector<Folder>& folders() {
    static const std::vector<Folder> all = {
        {"RUV_DATA_DIR", [](std::string* why) { return platform::dataDir(why); }},
        {"RUV_HIVE_DIR", [](std::string* why) { return platform::hiveDir(why); }},
        {"RUV_HKLM_DIR", [](std::string* why) { return platform::hklmDir(why); }},
        {"RUV_RUNTIME_DIR", [](std::string* why) { return platform::runtimeDir(why); }},
        {"RUV_PROGRAM_DIR", [](std::string* why) { return platform::programDir(why); }},
    };
    return all;
}

TEST_F(FolderCheck, OwnFoldersUnderAStickyTmpAreUsed) {
    for (const Folder& f : folders()) {
        std::string why;
        EXPECT_EQ(f.get(&why), std::getenv(f.variable)) << f.variable << ": " << why;
    }
    // A sticky parent that everybody may write is fine, as /tmp is.
    const std::string sticky = env.root() + "/sticky";
    ASSERT_EQ(::mkdir(sticky.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    ::setenv("RUV_DATA_DIR", (sticky + "/data").c_str(), 1);
    std::string why;
    EXPECT_EQ(platform::dataDir(&why), sticky + "/data") << why;
}

TEST_F(FolderCheck, FoldersOthersCanChangeAreRefusedAndLogged) {
    struct Case {
        const char* what;
        mode_t mode;         // of the folder itself
        uid_t owner;         // of the folder itself
        mode_t parentMode;   // of the folder holding it
        uid_t parentOwner;   // of the folder holding it
        const char* because; // in the reason
        bool needsRoot;
    };
    const uid_t me = ::geteuid();
    const std::vector<Case> cases = {
        {"mode 0777", 0777, me, 0700, me, "writable by other users", false},
        {"mode 0770 (group)", 0770, me, 0700, me, "writable by other users", false},
        {"mode 0702", 0702, me, 0700, me, "writable by other users", false},
        {"sticky 01777 itself", 01777, me, 0700, me, "writable by other users", false},
        {"owned by nobody", 0700, kNobody, 0700, me, "owned by another user", true},
        {"parent writable, not sticky", 0700, me, 0777, me, "writable by other users", false},
        {"parent owned by nobody", 0700, me, 0755, kNobody, "owned by another user", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        if (c.needsRoot && !root())
            continue;
        for (const Folder& f : folders()) {
            const std::string parent = env.root() + "/case" + std::to_string(++n);
            const std::string dir = parent + "/folder";
            ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
            ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
            ASSERT_EQ(::chown(dir.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
            ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
            ASSERT_EQ(::chown(parent.c_str(), c.parentOwner, static_cast<gid_t>(-1)), 0);
            ASSERT_EQ(::chmod(parent.c_str(), c.parentMode), 0);
            ::setenv(f.variable, dir.c_str(), 1);
            std::string why;
            EXPECT_EQ(f.get(&why), "") << c.what << " " << f.variable;
            EXPECT_NE(why.find(c.because), std::string::npos) << c.what << ": " << why;
            EXPECT_TRUE(syslogSaid(why)) << c.what << " " << f.variable << ": " << why;
            ::chmod(parent.c_str(), 0700);
            ::chown(parent.c_str(), me, static_cast<gid_t>(-1));
        }
    }
    ASSERT_GT(n, 0);
}

TEST_F(FolderCheck, AFolderOpenedUpAfterItsCheckIsRefusedAtTheNextUse) {
    std::string why;
    ASSERT_EQ(platform::dataDir(&why), env.data()) << why;
    ASSERT_EQ(::chmod(env.data().c_str(), 0777), 0);
    EXPECT_EQ(platform::dataDir(&why), "");
    EXPECT_NE(why.find("writable by other users"), std::string::npos) << why;
    ASSERT_EQ(::chmod(env.data().c_str(), 0700), 0);
    EXPECT_EQ(platform::dataDir(&why), env.data()) << why;
}

TEST_F(FolderCheck, RelativeOverridesAreRefusedNeverTakenFromTheWorkingFolder) {
    char here[4096];
    ASSERT_TRUE(::getcwd(here, sizeof here));
    ASSERT_EQ(::chdir(env.root().c_str()), 0);
    for (const Folder& f : folders()) {
        ::setenv(f.variable, "cat", 1);
        std::string why;
        EXPECT_EQ(f.get(&why), "") << f.variable;
        EXPECT_NE(why.find(std::string(f.variable) + " is not an absolute path: cat"),
                  std::string::npos)
            << why;
        EXPECT_TRUE(syslogSaid(why)) << why;
    }
    struct stat st;
    EXPECT_NE(::stat("cat", &st), 0) << "nothing is made relative to the working folder";
    ASSERT_EQ(::chdir(here), 0);
}

TEST_F(FolderCheck, ARuntimeFolderPreCreatedByAnotherUserTakesNoMutex) {
    if (!root())
        GTEST_SKIP() << "giving a folder to another user needs root";
    ASSERT_EQ(::chown(env.runtime().c_str(), kNobody, kNobody), 0);
    platform::NamedMutex::Error error = platform::NamedMutex::Error::None;
    EXPECT_FALSE(platform::NamedMutex::create("Alice.pop3.pxy", nullptr, &error));
    EXPECT_EQ(error, platform::NamedMutex::Error::SystemError);
    EXPECT_TRUE(
        syslogSaid("runtime folder refused: folder owned by another user: " + env.runtime()));
}

TEST_F(FolderCheck, WithoutXdgRuntimeDirTheRuntimeFolderIsInTheUsersCacheNotTmp) {
    const std::string logind = "/run/user/" + std::to_string(::geteuid());
    struct stat st;
    if (::stat(logind.c_str(), &st) == 0)
        GTEST_SKIP() << "a login session's folder is there: " << logind;
    ::unsetenv("RUV_RUNTIME_DIR");
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("XDG_CACHE_HOME", (env.root() + "/cache").c_str(), 1);
    ::setenv("RUV_COMPUTER_NAME", "office/pc", 1);
    const std::string expected = env.root() + "/cache/Veltrane/run-office%2Fpc";
    std::string why;
    EXPECT_EQ(platform::runtimeDir(&why), expected) << why;
    ASSERT_EQ(::stat(expected.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    // Another user's runtime folder in XDG_RUNTIME_DIR (su keeps it) is passed over.
    if (root()) {
        const std::string foreign = env.root() + "/foreign-run";
        ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
        ASSERT_EQ(::chown(foreign.c_str(), kNobody, kNobody), 0);
        ::setenv("XDG_RUNTIME_DIR", foreign.c_str(), 1);
        EXPECT_EQ(platform::runtimeDir(&why), expected) << why;
        EXPECT_TRUE(syslogSaid("folder owned by another user: " + foreign));
    }
}

// Without HOME the home folder comes from the password database: a child that runs as
// nobody (home /nonexistent on Debian) is refused a data folder there, never given /tmp.
TEST_F(FolderCheck, WithoutHomeTheHomeFolderComesFromThePasswordDatabase) {
    if (!root())
        GTEST_SKIP() << "running as another user needs root";
    struct passwd* pw = ::getpwuid(kNobody);
    ASSERT_TRUE(pw && pw->pw_dir);
    const std::string home = pw->pw_dir;
    struct stat st;
    if (::stat(home.c_str(), &st) == 0)
        GTEST_SKIP() << "nobody's home folder " << home << " exists here";
    const pid_t child = ::fork();
    if (child == 0) {
        for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                              "XDG_RUNTIME_DIR", "RUV_DATA_DIR", "RUV_HIVE_DIR", "RUV_RUNTIME_DIR"})
            ::unsetenv(v);
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(3);
        std::string why;
        if (!platform::dataDir(&why).empty() ||
            why.find(home + "/.local/share") == std::string::npos)
            ::_exit(4);
        if (!platform::hiveDir(&why).empty() || why.find(home + "/.config") == std::string::npos)
            ::_exit(5);
        if (!platform::runtimeDir(&why).empty() || why.find(home + "/.cache") == std::string::npos)
            ::_exit(6);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace

namespace {

// Code linked into the program itself (as Ruv32 links this layer) finds the program folder
// from the program's own file, whatever argv[0] says: a shell or the desktop starting a
// program found through PATH gives its bare name. The test runs itself again under a name
// that is no file; the copy says what it found.
TEST(ProgramFolder, FoundFromTheProgramsOwnFileNotFromArgv0) {
    if (std::getenv("RUV_PATHS_TEST_CHILD")) {
        std::string why;
        const std::string folder = platform::programDir(&why);
        std::printf("folder=%s\nwhy=%s\n", folder.c_str(), why.c_str());
        return;
    }
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    const std::string exe(self, static_cast<size_t>(n));
    const std::string bin = exe.substr(0, exe.rfind('/'));
    const std::string expected = bin.substr(0, bin.rfind('/')) + "/lib/veltrane-mailvane";

    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(p[1], 1);
        ::unsetenv("RUV_PROGRAM_DIR");
        ::setenv("RUV_PATHS_TEST_CHILD", "1", 1);
        const char* args[] = {
            "no-such-program-name",
            "--gtest_filter=ProgramFolder.FoundFromTheProgramsOwnFileNotFromArgv0", nullptr};
        ::execv(exe.c_str(), const_cast<char**>(args));
        ::_exit(127);
    }
    ::close(p[1]);
    std::string out;
    char buf[4096];
    for (ssize_t k; (k = ::read(p[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(k));
    ::close(p[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(out.find("cannot be found"), std::string::npos) << out;
    // The folder itself is there once the programs that fill it are built.
    const size_t at = out.find("folder=");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string folder = out.substr(at + 7, out.find('\n', at) - at - 7);
    if (!folder.empty())
        EXPECT_EQ(folder, expected);
    else
        EXPECT_NE(out.find(expected), std::string::npos) << out;
}

} // namespace

namespace {

// openTrustedFolder takes a folder written the canonical way without resolving it first,
// and every other way of writing it (links, "." and "..", doubled or trailing slashes) the
// long way: each gives the same folder, canonical name and verdict. Each case is asked
// twice, with the folders asked about by path and opened once, and walked one descriptor at
// a time (where the kernel cannot open without links): both give the same answer and reason.
TEST_F(FolderCheck, AFolderIsTheSameHoweverItsPathIsWritten) {
    const std::string root = env.root();
    const std::string own = root + "/own";
    const std::string open = root + "/open";
    const std::string sticky = root + "/sticky";
    const std::string theirs = root + "/theirs";
    ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((open + "/inner").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(sticky.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((sticky + "/own").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(::symlink(own.c_str(), (root + "/to-own").c_str()), 0);
    ASSERT_EQ(::symlink(open.c_str(), (root + "/to-open").c_str()), 0);
    ASSERT_EQ(::symlink(root.c_str(), (root + "/to-root").c_str()), 0);
    { std::ofstream file(root + "/file"); }
    if (FolderCheck::root()) {
        ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((theirs + "/mine").c_str(), 0700), 0);
        ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
    }
    struct Case {
        std::string path;
        platform::FolderTrust verdict;
        std::string canonical; // when trusted
        std::string because;   // in the reason when not
        bool needsRoot = false;
    };
    const std::vector<Case> cases = {
        {own, platform::FolderTrust::Trusted, own, ""},
        {root + "/to-own", platform::FolderTrust::Trusted, own, ""},
        {root + "/to-root/own", platform::FolderTrust::Trusted, own, ""},
        {root + "/./own", platform::FolderTrust::Trusted, own, ""},
        {root + "/open/../own", platform::FolderTrust::Trusted, own, ""},
        {root + "//own/", platform::FolderTrust::Trusted, own, ""},
        {sticky + "/own", platform::FolderTrust::Trusted, sticky + "/own", ""},
        {open, platform::FolderTrust::Refused, "", "folder writable by other users: " + open},
        {open + "/inner", platform::FolderTrust::Refused, "",
         "folder writable by other users: " + open},
        {root + "/to-open", platform::FolderTrust::Refused, "",
         "folder writable by other users: " + open},
        {sticky, platform::FolderTrust::Refused, "", "folder writable by other users: " + sticky},
        {theirs, platform::FolderTrust::Refused, "", "folder owned by another user: " + theirs,
         true},
        {theirs + "/mine", platform::FolderTrust::Refused, "",
         "folder owned by another user: " + theirs, true},
        {root + "/file", platform::FolderTrust::Refused, "", root + "/file"},
        {root + "/file/below", platform::FolderTrust::Refused, "", root + "/file"},
        {root + "/missing", platform::FolderTrust::Missing, "", "no such folder"},
        {root + "/missing/../own", platform::FolderTrust::Missing, "", "no such folder"},
        {"own", platform::FolderTrust::Refused, "", "not an absolute path"},
    };
    // Where the kernel or a sandbox offers no open without links, every walk goes by
    // descriptors.
    const int probe = platform::openWithoutLinks("/", O_PATH | O_CLOEXEC);
    const bool byPath = probe >= 0;
    if (byPath)
        ::close(probe);
    for (const Case& c : cases) {
        if (c.needsRoot && !FolderCheck::root())
            continue;
        SCOPED_TRACE(c.path);
        std::string answers[2];
        for (const bool folderByFolder : {false, true}) {
            SCOPED_TRACE(folderByFolder ? "folder by folder" : "by path");
            platform::walkFolderByFolderForTest(folderByFolder);
            const unsigned walks = platform::folderByFolderWalksForTest();
            platform::UniqueFd fd;
            std::string canonical = "unset", why;
            const platform::FolderTrust verdict =
                platform::openTrustedFolder(c.path, false, fd, &canonical, &why);
            platform::walkFolderByFolderForTest(false);
            EXPECT_EQ(verdict, c.verdict) << why;
            // A trusted folder written the canonical way needs no walk by descriptors.
            if (byPath && !folderByFolder && c.path == c.canonical) {
                EXPECT_EQ(platform::folderByFolderWalksForTest(), walks);
            }
            answers[folderByFolder] = canonical + " | " + why;
            if (c.verdict == platform::FolderTrust::Trusted) {
                EXPECT_EQ(canonical, c.canonical);
                struct stat a {
                }, b{};
                ASSERT_TRUE(fd);
                ASSERT_EQ(::fstat(fd.get(), &a), 0);
                ASSERT_EQ(::stat(c.canonical.c_str(), &b), 0);
                EXPECT_EQ(a.st_ino, b.st_ino);
            } else {
                EXPECT_FALSE(fd);
                EXPECT_EQ(canonical, "unset");
                EXPECT_NE(why.find(c.because), std::string::npos) << why;
            }
        }
        EXPECT_EQ(answers[0], answers[1]);
    }
}

// Under a SharedFolderWalk (the launcher checks the catalogue's folder, then the front's) the
// folders above one that passed are not asked about again; the folders below them, and the
// folder asked about itself, are.
TEST_F(FolderCheck, ASharedWalkChecksOnlyBelowWhatItPassed) {
    const std::string top = env.root() + "/prefix";
    for (const char* d : {"", "/etc", "/etc/x", "/lib", "/lib/x", "/open", "/open/x", "/own"})
        ASSERT_EQ(::mkdir((top + d).c_str(), 0700), 0) << d;
    ASSERT_EQ(::chmod((top + "/open").c_str(), 0777), 0);
    auto check = [](const std::string& path, std::string& why) {
        platform::UniqueFd fd;
        std::string canonical;
        const platform::FolderTrust t =
            platform::openTrustedFolder(path, true, fd, &canonical, &why);
        if (t == platform::FolderTrust::Trusted) {
            struct stat a {
            }, b{};
            EXPECT_EQ(::fstat(fd.get(), &a), 0);
            EXPECT_EQ(::stat(path.c_str(), &b), 0);
            EXPECT_EQ(a.st_ino, b.st_ino) << path;
            EXPECT_EQ(canonical, path);
        }
        return t;
    };
    std::string why;
    platform::SharedFolderWalk walk;
    ASSERT_EQ(check(top + "/etc/x", why), platform::FolderTrust::Trusted) << why;
    EXPECT_EQ(check(top + "/lib/x", why), platform::FolderTrust::Trusted) << why;
    EXPECT_EQ(check(top, why), platform::FolderTrust::Trusted) << why;
    // Below what passed: each folder asked about.
    EXPECT_EQ(check(top + "/open/x", why), platform::FolderTrust::Refused);
    EXPECT_NE(why.find("folder writable by other users: " + top + "/open"), std::string::npos)
        << why;
    // The folder itself, though it passed before.
    ASSERT_EQ(::chmod((top + "/lib/x").c_str(), 0770), 0);
    EXPECT_EQ(check(top + "/lib/x", why), platform::FolderTrust::Refused);
    EXPECT_NE(why.find(top + "/lib/x"), std::string::npos) << why;
    // A folder above that passed is taken as passed while the walk lives (only its owner
    // can have changed it), and asked about again without one.
    ASSERT_EQ(check(top + "/etc/x", why), platform::FolderTrust::Trusted) << why;
    ASSERT_EQ(::chmod(top.c_str(), 0770), 0);
    EXPECT_EQ(check(top + "/own", why), platform::FolderTrust::Trusted) << why;
    {
        // A walk of its own (nested) starts from "/".
        platform::SharedFolderWalk inner;
        EXPECT_EQ(check(top + "/own", why), platform::FolderTrust::Refused);
        EXPECT_NE(why.find("folder writable by other users: " + top), std::string::npos) << why;
    }
    ASSERT_EQ(::chmod(top.c_str(), 0700), 0);
}

// A path is opened without links only when none lies anywhere on it.
TEST_F(FolderCheck, OpeningWithoutLinksRefusesALinkAnywhereOnThePath) {
    const std::string root = env.root();
    ASSERT_EQ(::mkdir((root + "/folder").c_str(), 0700), 0);
    { std::ofstream file(root + "/folder/file"); }
    ASSERT_EQ(::symlink((root + "/folder").c_str(), (root + "/to-folder").c_str()), 0);
    ASSERT_EQ(::symlink((root + "/folder/file").c_str(), (root + "/folder/to-file").c_str()), 0);
    const int plain = platform::openWithoutLinks(root + "/folder/file", O_RDONLY | O_CLOEXEC);
    if (plain < 0 && (errno == ENOSYS || errno == EPERM))
        GTEST_SKIP() << "the kernel or a sandbox offers no open without links here";
    ASSERT_GE(plain, 0) << std::strerror(errno);
    ::close(plain);
    struct Case {
        std::string path;
        int error;
    };
    for (const Case& c :
         {Case{root + "/to-folder/file", ELOOP}, Case{root + "/folder/to-file", ELOOP},
          Case{root + "/folder/missing", ENOENT}, Case{root + "/missing/file", ENOENT}}) {
        errno = 0;
        EXPECT_EQ(platform::openWithoutLinks(c.path, O_RDONLY | O_CLOEXEC), -1) << c.path;
        EXPECT_EQ(errno, c.error) << c.path;
    }
}

} // namespace
