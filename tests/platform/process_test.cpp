// Tests of process start: the exact descriptors a child gets, its cleaned
// environment, the secret pipe, sessions, exit status, waiting and killing.
#include "platform/process.h"

#include "platform/unique_fd.h"
#include "support/tempenv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using platform::ChildProcess;
using platform::SpawnOptions;
using platform::UniqueFd;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Prints the numbers of the descriptors the shell has open, e.g. "0 1 2 3".
const char* const kListFds = "i=0; out=''; while [ $i -lt 256 ]; do "
                             "if [ -h /proc/$$/fd/$i ]; then out=\"$out $i\"; fi; "
                             "i=$((i+1)); done; echo $out";

SpawnOptions shell(const std::string& script) {
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"sh", "-c", script};
    return o;
}

// Runs the options with stdin and stderr on /dev/null and stdout captured;
// returns what the child wrote, and its exit status in *status.
std::string run(SpawnOptions o, platform::ExitStatus* status = nullptr) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return "<pipe failed>";
    UniqueFd readEnd(out[0]), writeEnd(out[1]);
    UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    o.stdinFd = devnull.get();
    o.stderrFd = devnull.get();
    o.stdoutFd = writeEnd.get();
    int err = 0;
    auto child = platform::spawnProcess(o, &err);
    if (!child)
        return "<spawn failed: " + std::to_string(err) + ">";
    writeEnd.reset();
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(readEnd.get(), buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    auto s = child->waitExit(30000);
    if (status && s)
        *status = *s;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

UniqueFd fileWith(const std::string& path, const std::string& text) {
    {
        UniqueFd w(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!w || ::write(w.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return UniqueFd();
    }
    // Deliberately without close-on-exec: it must still not leak unless listed.
    return UniqueFd(::open(path.c_str(), O_RDONLY));
}

} // namespace

TEST(Process, TheChildGetsExactlyTheListedDescriptorsInOrder) {
    testsupport::TempEnv env;
    UniqueFd alpha = fileWith(env.root() + "/alpha", "alpha");
    UniqueFd beta = fileWith(env.root() + "/beta", "beta");
    UniqueFd unlisted = fileWith(env.root() + "/unlisted", "unlisted");
    ASSERT_TRUE(alpha && beta && unlisted);

    struct Case {
        std::vector<int> fds;
        std::optional<std::string_view> secret;
        std::string want;
    };
    const Case cases[] = {
        {{}, std::nullopt, "0 1 2"},
        {{beta.get(), alpha.get()}, std::nullopt, "0 1 2 3 4 beta alpha"},
        {{alpha.get()}, "s3cret", "0 1 2 3 4 alpha"},
        {{}, "s3cret", "0 1 2 3"},
    };
    for (const auto& c : cases) {
        std::string script = std::string(kListFds);
        for (size_t i = 0; i < c.fds.size(); ++i)
            script += "; cat /proc/$$/fd/" + std::to_string(3 + i) + "; echo";
        SpawnOptions o = shell(script);
        o.inheritFds = c.fds;
        o.secret = c.secret;
        std::string got = run(o);
        // Turn the newline-separated output into one line.
        for (auto& ch : got)
            if (ch == '\n')
                ch = ' ';
        EXPECT_EQ(got, c.want);
    }
}

TEST(Process, DescriptorsThatAreEachOthersTargetsArePlacedRight) {
    testsupport::TempEnv env;
    // Two descriptors sitting exactly at child numbers 40 and 41, passed
    // crosswise: placing them in turn without copies would lose one.
    UniqueFd a = fileWith(env.root() + "/a", "A");
    UniqueFd b = fileWith(env.root() + "/b", "B");
    ASSERT_TRUE(a && b);
    for (int fd : {40, 41})
        ASSERT_EQ(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " is in use";
    ASSERT_EQ(::dup2(a.get(), 40), 40);
    ASSERT_EQ(::dup2(b.get(), 41), 41);
    UniqueFd at40(40), at41(41);
    UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    SpawnOptions o = shell("cat /proc/$$/fd/40 /proc/$$/fd/41");
    o.inheritFds.assign(37, devnull.get()); // child 3..39
    o.inheritFds.push_back(41);             // child 40 <- B
    o.inheritFds.push_back(40);             // child 41 <- A
    EXPECT_EQ(run(o), "BA");
}

TEST(Process, TheEnvironmentIsCleaned) {
    testsupport::TempEnv env;
    ::setenv("LD_PRELOAD", "/nonexistent/libnothing.so", 1);
    ::setenv("LD_LIBRARY_PATH", "/nonexistent", 1);
    ::setenv("RUV_TEST_DROP_ME", "x", 1);
    ::setenv("RUV_TEST_REPLACE_ME", "old", 1);
    ::setenv("RUV_TEST_KEEP_ME", "kept", 1);
    SpawnOptions o = shell("env");
    o.unsetEnv = {"RUV_TEST_DROP_ME"};
    o.setEnv = {{"RUV_TEST_REPLACE_ME", "new"}, {"RUV_TEST_ADDED", "a=b"}};
    std::string got = run(o);
    for (const char* v : {"LD_PRELOAD", "LD_LIBRARY_PATH", "RUV_TEST_DROP_ME", "RUV_TEST_KEEP_ME",
                          "RUV_TEST_REPLACE_ME", "RUV_TEST_ADDED"})
        ::unsetenv(v);
    std::set<std::string> lines;
    std::istringstream in(got);
    for (std::string line; std::getline(in, line);)
        lines.insert(line);
    for (const auto& line : lines) {
        EXPECT_NE(line.rfind("LD_PRELOAD=", 0), 0u) << line;
        EXPECT_NE(line.rfind("LD_LIBRARY_PATH=", 0), 0u) << line;
        EXPECT_NE(line.rfind("RUV_TEST_DROP_ME=", 0), 0u) << line;
    }
    EXPECT_TRUE(lines.count("RUV_TEST_KEEP_ME=kept"));
    EXPECT_TRUE(lines.count("RUV_TEST_REPLACE_ME=new"));
    EXPECT_FALSE(lines.count("RUV_TEST_REPLACE_ME=old"));
    EXPECT_TRUE(lines.count("RUV_TEST_ADDED=a=b"));
    EXPECT_TRUE(lines.count("RUV_RUNTIME_DIR=" + env.runtime())); // the rest passes
}

TEST(Process, TheSecretIsReadFromThePipeAndNowhereElse) {
    testsupport::TempEnv env;
    const std::string secret = "pa ss\n\"word\"$(rm -rf /)";
    SpawnOptions o = shell("cat <&3; echo; tr '\\0' ' ' </proc/$$/cmdline; echo; "
                           "tr '\\0' '\\n' </proc/$$/environ");
    o.secret = secret;
    std::string got = run(o);
    ASSERT_EQ(got.rfind(secret + "\n", 0), 0u) << got;
    EXPECT_EQ(got.find(secret, secret.size()), std::string::npos); // not in cmdline or env
    EXPECT_EQ(got.find("rm -rf", secret.size()), std::string::npos);
}

// Run only as the child of ReadInheritedSecretInTheChild.
TEST(ProcessChild, DISABLED_ReadSecret) {
    ASSERT_NE(std::getenv("RUV_KOBJ_CHILD"), nullptr);
    auto s = platform::readInheritedSecret(3);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, std::string(platform::kMaxSpawnSecret, 'k'));
    EXPECT_EQ(::fcntl(3, F_GETFD), -1); // closed after reading
}

TEST(Process, ReadInheritedSecretInTheChild) {
    testsupport::TempEnv env;
    const std::string secret(platform::kMaxSpawnSecret, 'k');
    SpawnOptions o;
    o.program = fs::read_symlink("/proc/self/exe").string();
    o.args = {o.program, "--gtest_filter=ProcessChild.DISABLED_ReadSecret",
              "--gtest_also_run_disabled_tests"};
    o.secret = secret;
    o.setEnv = {{"RUV_KOBJ_CHILD", "secret"}};
    platform::ExitStatus status;
    std::string report = run(o, &status);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0);
    // A filter that matched nothing would also exit 0.
    EXPECT_NE(report.find("[       OK ] ProcessChild.DISABLED_ReadSecret"), std::string::npos);
}

TEST(Process, ReadInheritedSecretRefusesAnOverlongSecret) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ASSERT_EQ(::write(p[1], "0123456789", 10), 10);
    ::close(p[1]);
    EXPECT_FALSE(platform::readInheritedSecret(p[0], 9));
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ::close(p[1]);
    auto empty = platform::readInheritedSecret(p[0]);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");
}

TEST(Process, BadOptionsAreRefused) {
    struct Case {
        const char* what;
        SpawnOptions o;
        int want;
    };
    std::vector<Case> cases;
    cases.push_back({"no program", shell("true"), EINVAL});
    cases.back().o.program.clear();
    cases.push_back({"no argv", shell("true"), EINVAL});
    cases.back().o.args.clear();
    cases.push_back({"long secret", shell("true"), EINVAL});
    std::string big(platform::kMaxSpawnSecret + 1, 's');
    cases.back().o.secret = big;
    cases.push_back({"NUL in argument", shell(std::string("true\0x", 6)), EINVAL});
    cases.push_back({"bad variable name", shell("true"), EINVAL});
    cases.back().o.setEnv = {{"A=B", "c"}};
    cases.push_back({"too many fds", shell("true"), EINVAL});
    cases.back().o.inheritFds.assign(platform::kMaxInheritedFds + 1, 0);
    cases.push_back({"closed fd", shell("true"), EBADF});
    cases.back().o.inheritFds = {1000};
    cases.push_back({"missing program", shell("true"), ENOENT});
    cases.back().o.program = "/nonexistent/RuvProc";
    for (const auto& c : cases) {
        int err = 0;
        EXPECT_FALSE(platform::spawnProcess(c.o, &err)) << c.what;
        EXPECT_EQ(err, c.want) << c.what;
    }
}

TEST(Process, ExitCodesAndSignalsAreReported) {
    platform::ExitStatus s;
    run(shell("exit 7"), &s);
    EXPECT_TRUE(s.exited);
    EXPECT_EQ(s.code, 7);
    run(shell("kill -TERM $$"), &s);
    EXPECT_FALSE(s.exited);
    EXPECT_EQ(s.signal, SIGTERM);
}

TEST(Process, WaitTimesOutThenKillEndsTheChild) {
    auto child = platform::spawnProcess(shell("exec sleep 30"));
    ASSERT_TRUE(child);
    const pid_t pid = child->pid();
    auto start = Clock::now();
    EXPECT_FALSE(child->waitExit(100));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_GE(took.count(), 100);
    EXPECT_LT(took.count(), 2000);
    EXPECT_EQ(child->pid(), pid); // still running
    ASSERT_TRUE(child->kill(SIGKILL));
    auto s = child->waitExit(5000);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->signal, SIGKILL);
    EXPECT_FALSE(child->kill(SIGKILL)); // reaped: its pid is no longer ours
    EXPECT_FALSE(child->waitExit(0));
}

TEST(Process, ANewSessionDetachesTheChild) {
    for (bool newSession : {false, true}) {
        SpawnOptions o = shell("exec sleep 30");
        o.newSession = newSession;
        auto child = platform::spawnProcess(o);
        ASSERT_TRUE(child);
        pid_t sid = -1;
        // posix_spawn returns once the child has exec'd, so its session is set.
        sid = ::getsid(child->pid());
        if (newSession)
            EXPECT_EQ(sid, child->pid());
        else
            EXPECT_EQ(sid, ::getsid(0));
        child->kill(SIGKILL);
        EXPECT_TRUE(child->waitExit(5000));
    }
}

TEST(Process, NiceIncrementLowersThePriority) {
    errno = 0;
    int base = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    if (base + 5 > 19)
        GTEST_SKIP() << "already at the lowest priority";
    SpawnOptions o = shell("exec sleep 30");
    o.niceIncrement = 5;
    auto child = platform::spawnProcess(o);
    ASSERT_TRUE(child);
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(child->pid())), base + 5);
    child->kill(SIGKILL);
    EXPECT_TRUE(child->waitExit(5000));
}

TEST(Process, ADetachedChildRunsOnAndIsReaped) {
    testsupport::TempEnv env;
    const std::string mark = env.root() + "/done";
    pid_t pid = -1;
    {
        auto child = platform::spawnProcess(shell("sleep 0.2; echo done > '" + mark + "'"));
        ASSERT_TRUE(child);
        pid = child->pid();
    } // destroyed without a wait: detached, not killed
    auto deadline = Clock::now() + std::chrono::seconds(10);
    bool gone = false;
    while (Clock::now() < deadline) {
        // A zombie still answers kill(0); a reaped child does not.
        if (::kill(pid, 0) != 0 && errno == ESRCH) {
            gone = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
    EXPECT_TRUE(fs::exists(mark));
}
