// Tests of named mutexes: existence while held open, exclusion, time-outs,
// holders that die, inheritance by a child, and names that must stay in the
// runtime folder.
#include "platform/named_mutex.h"

#include "platform/process.h"
#include "support/tempenv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using platform::NamedMutex;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A forked child that runs body, reports one byte when ready, then waits to
// be killed.
pid_t forkHolder(void (*body)(const char*), const char* name) {
    int p[2];
    if (::pipe(p) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        body(name);
        char c = 'r';
        (void)!::write(p[1], &c, 1);
        for (;;)
            ::pause();
    }
    ::close(p[1]);
    char c = 0;
    bool ready = ::read(p[0], &c, 1) == 1;
    ::close(p[0]);
    return ready ? pid : -1;
}

void killAndReap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int st;
    ::waitpid(pid, &st, 0);
}

std::string selfExe() {
    return fs::read_symlink("/proc/self/exe").string();
}

std::set<std::string> entriesOf(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

} // namespace

TEST(NamedMutex, CreateSaysWhetherTheNameExisted) {
    testsupport::TempEnv env;
    bool existed = true;
    auto a = NamedMutex::create("acct.pop3.thd", &existed);
    ASSERT_TRUE(a);
    EXPECT_FALSE(existed);
    auto b = NamedMutex::create("acct.pop3.thd", &existed);
    ASSERT_TRUE(b);
    EXPECT_TRUE(existed);
    auto other = NamedMutex::create("acct.pop3.pxy", &existed);
    ASSERT_TRUE(other);
    EXPECT_FALSE(existed);
}

TEST(NamedMutex, OpenExistingSeesANameHeldOpenButNotOwned) {
    testsupport::TempEnv env;
    NamedMutex::Error err = NamedMutex::Error::None;
    EXPECT_FALSE(NamedMutex::openExisting("acct.pop3.pxy", &err));
    EXPECT_EQ(err, NamedMutex::Error::NotFound);
    {
        auto holder = NamedMutex::create("acct.pop3.pxy");
        ASSERT_TRUE(holder);
        ASSERT_FALSE(holder->owned());
        auto opened = NamedMutex::openExisting("acct.pop3.pxy", &err);
        EXPECT_TRUE(opened);
        EXPECT_EQ(err, NamedMutex::Error::None);
        EXPECT_TRUE(NamedMutex::exists("acct.pop3.pxy"));
    }
    // Every handle closed: the name is gone.
    EXPECT_FALSE(NamedMutex::exists("acct.pop3.pxy"));
    EXPECT_FALSE(NamedMutex::openExisting("acct.pop3.pxy", &err));
    EXPECT_EQ(err, NamedMutex::Error::NotFound);
}

TEST(NamedMutex, TwoHoldersExcludeEachOther) {
    testsupport::TempEnv env;
    auto a = NamedMutex::create("m");
    auto b = NamedMutex::create("m");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->wait(0), NamedMutex::WaitResult::Acquired);
    EXPECT_EQ(b->wait(0), NamedMutex::WaitResult::TimedOut);
    EXPECT_FALSE(b->owned());
    EXPECT_TRUE(a->release());
    EXPECT_EQ(b->wait(0), NamedMutex::WaitResult::Acquired);
    EXPECT_EQ(a->wait(0), NamedMutex::WaitResult::TimedOut);
}

TEST(NamedMutex, WaitTimeOutIsHonoured) {
    testsupport::TempEnv env;
    auto a = NamedMutex::create("m");
    auto b = NamedMutex::create("m");
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->wait(0), NamedMutex::WaitResult::Acquired);
    auto start = Clock::now();
    EXPECT_EQ(b->wait(150), NamedMutex::WaitResult::TimedOut);
    long long took = msSince(start);
    EXPECT_GE(took, 150);
    EXPECT_LT(took, 1000);
}

TEST(NamedMutex, WaiterGetsTheMutexWhenTheOwnerReleasesIt) {
    testsupport::TempEnv env;
    auto a = NamedMutex::create("m");
    auto b = NamedMutex::create("m");
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->wait(0), NamedMutex::WaitResult::Acquired);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        a->release();
    });
    auto start = Clock::now();
    EXPECT_EQ(b->wait(5000), NamedMutex::WaitResult::Acquired);
    EXPECT_LT(msSince(start), 4000);
    releaser.join();
}

TEST(NamedMutex, OwnershipIsRecursiveAndReleaseNeedsOwnership) {
    testsupport::TempEnv env;
    auto a = NamedMutex::create("m");
    auto b = NamedMutex::create("m");
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->release()); // not owned
    ASSERT_EQ(a->wait(0), NamedMutex::WaitResult::Acquired);
    ASSERT_EQ(a->wait(0), NamedMutex::WaitResult::Acquired);
    EXPECT_TRUE(a->release());
    EXPECT_EQ(b->wait(0), NamedMutex::WaitResult::TimedOut); // one level still held
    EXPECT_TRUE(a->release());
    EXPECT_FALSE(a->release());
    EXPECT_EQ(b->wait(0), NamedMutex::WaitResult::Acquired);
}

TEST(NamedMutex, ClosingAnOwnedHandleFreesTheMutex) {
    testsupport::TempEnv env;
    auto b = NamedMutex::create("m");
    ASSERT_TRUE(b);
    {
        auto a = NamedMutex::create("m");
        ASSERT_TRUE(a);
        ASSERT_EQ(a->wait(0), NamedMutex::WaitResult::Acquired);
        EXPECT_EQ(b->wait(0), NamedMutex::WaitResult::TimedOut);
    }
    EXPECT_EQ(b->wait(0), NamedMutex::WaitResult::Acquired);
}

TEST(NamedMutex, MovedHandleKeepsOwnership) {
    testsupport::TempEnv env;
    auto a = NamedMutex::create("m");
    auto b = NamedMutex::create("m");
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->wait(0), NamedMutex::WaitResult::Acquired);
    NamedMutex moved = std::move(*a);
    a.reset(); // the moved-from handle closes nothing
    EXPECT_TRUE(moved.owned());
    EXPECT_EQ(b->wait(0), NamedMutex::WaitResult::TimedOut);
    EXPECT_TRUE(moved.release());
    EXPECT_EQ(b->wait(0), NamedMutex::WaitResult::Acquired);
}

void holdOwned(const char* name) {
    static std::optional<NamedMutex> m;
    m = NamedMutex::create(name);
    if (!m || m->wait(0) != NamedMutex::WaitResult::Acquired)
        ::_exit(3);
}

void holdOpen(const char* name) {
    static std::optional<NamedMutex> m;
    m = NamedMutex::create(name);
    if (!m)
        ::_exit(3);
}

TEST(NamedMutex, AHolderKilledWithSigkillFreesOwnershipAndExistence) {
    testsupport::TempEnv env;
    pid_t child = forkHolder(holdOwned, "acct.pop3.pxy");
    ASSERT_GT(child, 0);
    {
        auto seen = NamedMutex::openExisting("acct.pop3.pxy");
        ASSERT_TRUE(seen);
        bool existed = false;
        auto m = NamedMutex::create("acct.pop3.pxy", &existed);
        ASSERT_TRUE(m);
        EXPECT_TRUE(existed);
        EXPECT_EQ(m->wait(50), NamedMutex::WaitResult::TimedOut);
    }
    killAndReap(child);
    EXPECT_FALSE(NamedMutex::openExisting("acct.pop3.pxy"));
    bool existed = true;
    auto m = NamedMutex::create("acct.pop3.pxy", &existed);
    ASSERT_TRUE(m);
    EXPECT_FALSE(existed);
    EXPECT_EQ(m->wait(0), NamedMutex::WaitResult::Acquired);
}

TEST(NamedMutex, ANameHeldOpenInAnotherProcessExistsUntilItDies) {
    testsupport::TempEnv env;
    pid_t child = forkHolder(holdOpen, "acct.pop3.thd");
    ASSERT_GT(child, 0);
    EXPECT_TRUE(NamedMutex::exists("acct.pop3.thd"));
    {
        // Open but not owned there: we can own it, yet the name is taken.
        auto m = NamedMutex::openExisting("acct.pop3.thd");
        ASSERT_TRUE(m);
        EXPECT_EQ(m->wait(0), NamedMutex::WaitResult::Acquired);
    }
    EXPECT_TRUE(NamedMutex::exists("acct.pop3.thd"));
    killAndReap(child);
    EXPECT_FALSE(NamedMutex::exists("acct.pop3.thd"));
}

TEST(NamedMutex, HandlesAreNotInheritedUnlessPassed) {
    testsupport::TempEnv env;
    const std::string name = "acct.pop3.pxy";
    int gate[2];
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    std::optional<platform::ChildProcess> passed, notPassed;
    {
        auto m = NamedMutex::create(name);
        ASSERT_TRUE(m);
        platform::SpawnOptions o;
        o.program = "/bin/sh";
        o.args = {"sh", "-c", "read x"};
        o.stdinFd = gate[0];
        notPassed = platform::spawnProcess(o);
        ASSERT_TRUE(notPassed);
        o.inheritFds = m->inheritFds();
        passed = platform::spawnProcess(o);
        ASSERT_TRUE(passed);
    }
    // Our handle is closed; only the child that was given it keeps the name.
    EXPECT_TRUE(NamedMutex::exists(name));
    ASSERT_TRUE(passed->kill(SIGKILL));
    ASSERT_TRUE(passed->waitExit(5000));
    EXPECT_FALSE(NamedMutex::exists(name));
    ::close(gate[1]);
    ::close(gate[0]);
    EXPECT_TRUE(notPassed->waitExit(5000));
}

TEST(NamedMutex, HandlesAreCloseOnExecForAnyStarter) {
    testsupport::TempEnv env;
    auto m = NamedMutex::create("acct.pop3.pxy");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->wait(0), NamedMutex::WaitResult::Acquired);
    // A plain posix_spawn closes nothing on its own: only close-on-exec keeps
    // the handle from a program some other part of the process starts.
    pid_t pid = -1;
    char sh[] = "sh", c[] = "-c", script[] = "sleep 30";
    char* argv[] = {sh, c, script, nullptr};
    ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ), 0);
    m.reset();
    EXPECT_FALSE(NamedMutex::exists("acct.pop3.pxy"));
    ::kill(pid, SIGKILL);
    int st;
    ::waitpid(pid, &st, 0);
}

// Run only as the child of AdoptedHandleWorksInAChild.
TEST(NamedMutexChild, DISABLED_AdoptInherited) {
    const char* mode = std::getenv("RUV_KOBJ_CHILD");
    ASSERT_NE(mode, nullptr);
    auto m = NamedMutex::adoptInherited(3, 4);
    ASSERT_TRUE(m);
    EXPECT_TRUE(NamedMutex::exists("acct.pop3.pxy"));
    // The parent owns it through another handle: we time out.
    EXPECT_EQ(m->wait(50), NamedMutex::WaitResult::TimedOut);
}

TEST(NamedMutex, AdoptedHandleWorksInAChild) {
    testsupport::TempEnv env;
    auto passedOn = NamedMutex::create("acct.pop3.pxy");
    auto owner = NamedMutex::create("acct.pop3.pxy");
    ASSERT_TRUE(passedOn && owner);
    ASSERT_EQ(owner->wait(0), NamedMutex::WaitResult::Acquired);
    platform::SpawnOptions o;
    o.program = selfExe();
    o.args = {o.program, "--gtest_filter=NamedMutexChild.DISABLED_AdoptInherited",
              "--gtest_also_run_disabled_tests"};
    o.inheritFds = passedOn->inheritFds();
    o.setEnv = {{"RUV_KOBJ_CHILD", "mutex"}};
    // The child's report goes to a file: a filter that matched nothing would
    // also exit 0, so the report must name the test as passed.
    const std::string report = env.root() + "/child.out";
    int out = ::open(report.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    o.stdoutFd = out;
    auto child = platform::spawnProcess(o);
    ::close(out);
    ASSERT_TRUE(child);
    auto status = child->waitExit(60000);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
    EXPECT_NE(
        testsupport::slurp(report).find("[       OK ] NamedMutexChild.DISABLED_AdoptInherited"),
        std::string::npos);
    EXPECT_FALSE(NamedMutex::adoptInherited(-1, 4));
}

TEST(NamedMutex, InvalidNamesAreRefused) {
    testsupport::TempEnv env;
    struct Case {
        std::string name;
        bool valid;
    };
    const Case cases[] = {
        {"", false},
        {std::string(260, 'a'), false},
        {std::string(259, 'a'), true},
        {std::string(259, '/'), true}, // escapes to 777 characters: hashed
    };
    for (const auto& c : cases) {
        NamedMutex::Error err = NamedMutex::Error::None;
        auto m = NamedMutex::create(c.name, nullptr, &err);
        EXPECT_EQ(m.has_value(), c.valid) << c.name.size();
        EXPECT_EQ(err, c.valid ? NamedMutex::Error::None : NamedMutex::Error::InvalidName);
        if (!c.valid) {
            EXPECT_FALSE(NamedMutex::openExisting(c.name));
        }
    }
}

TEST(NamedMutex, NamesStayInTheRuntimeFolderAndStayDistinct) {
    testsupport::TempEnv env;
    const auto rootBefore = entriesOf(env.root());
    const std::string names[] = {"../../escape", "..",          ".",       "/etc/passwd",
                                 "a/b",          "a%2Fb",       "a\\b",    "x\n\x01y",
                                 "..\\..\\up",   "caf\xc3\xa9", "%",       "%25",
                                 "acct.pop3",    "acct.pop3.h", "-rf ~ *", std::string(259, '.')};
    std::vector<NamedMutex> held;
    for (const auto& n : names) {
        bool existed = true;
        auto m = NamedMutex::create(n, &existed);
        ASSERT_TRUE(m) << n;
        EXPECT_FALSE(existed) << "collides with an earlier name: " << n;
        held.push_back(std::move(*m));
    }
    for (const auto& n : names)
        EXPECT_TRUE(NamedMutex::exists(n)) << n;
    // Nothing was made beside the runtime folder, and everything in it is a
    // plain file directly inside it.
    EXPECT_EQ(entriesOf(env.root()), rootBefore);
    for (const auto& e : fs::recursive_directory_iterator(env.runtime())) {
        EXPECT_TRUE(e.is_regular_file()) << e.path();
        EXPECT_EQ(e.path().parent_path(), fs::path(env.runtime()));
        EXPECT_LE(e.path().filename().string().size(), 255u);
    }
    EXPECT_FALSE(fs::exists("/etc/passwd.h"));
}

TEST(NamedMutex, LongNamesThatDifferOnlyAtTheEndAreDistinct) {
    testsupport::TempEnv env;
    std::string a(259, 'x'), b(259, 'x');
    b.back() = 'y';
    bool existed = true;
    auto ma = NamedMutex::create(a, &existed);
    ASSERT_TRUE(ma);
    EXPECT_FALSE(existed);
    auto mb = NamedMutex::create(b, &existed);
    ASSERT_TRUE(mb);
    EXPECT_FALSE(existed);
    ASSERT_EQ(ma->wait(0), NamedMutex::WaitResult::Acquired);
    EXPECT_EQ(mb->wait(0), NamedMutex::WaitResult::Acquired);
}

TEST(NamedMutex, TheLastCloseRemovesTheNameFiles) {
    testsupport::TempEnv env;
    {
        auto a = NamedMutex::create("acct.pop3.thd");
        auto b = NamedMutex::openExisting("acct.pop3.thd");
        ASSERT_TRUE(a && b);
        ASSERT_EQ(a->wait(0), NamedMutex::WaitResult::Acquired);
    }
    // Only the guard file remains.
    EXPECT_EQ(entriesOf(env.runtime()), std::set<std::string>{"acct.pop3.thd.g"});
}
