// run_launch_peer_test - filtering runs started by a closing session for real: RuvProc
// (no password on its command line or in its environment, no LD_PRELOAD, the proxy mutex
// held while it runs and freed when it is killed) and runs logging into Dovecot.
#include "engine/run/run_launch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/run/run_pop3.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "pop3_fixtures.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/ruvutils.h"
#include "ruvutils/settings_catalog.h"
#include "support/outward_doors.h"
#include "support/peers.h"
#include "support/tempenv.h"

using namespace ruvutils;
using namespace ruvadb;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pop3test::Conn;
using pop3test::Gate;
using pop3test::ScriptServer;

const char* const kSecret = "Zq7-run-password-never-shown";

// <build>/lib/veltrane-mailvane/RuvProc, from this test's own <build>/bin.
std::string builtRuvProc() {
    char self[PATH_MAX] = {};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string exe(self, n > 0 ? static_cast<size_t>(n) : 0);
    std::string bin = exe.substr(0, exe.rfind('/'));
    return bin.substr(0, bin.rfind('/')) + "/lib/veltrane-mailvane/RuvProc";
}

std::string readProc(pid_t pid, const char* what) {
    return testsupport::slurp("/proc/" + std::to_string(pid) + "/" + what);
}

// The RuvProc this process started (its parent stays this process: it reaps it).
pid_t findRuvProc(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    const std::string me = std::to_string(::getpid());
    while (Clock::now() < deadline) {
        if (DIR* d = ::opendir("/proc")) {
            while (dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
                    continue;
                const pid_t pid = static_cast<pid_t>(std::stol(name));
                if (readProc(pid, "comm") != "RuvProc\n")
                    continue;
                // "pid (comm) state ppid ..."
                const std::string stat = readProc(pid, "stat");
                const size_t close = stat.rfind(')');
                if (close == std::string::npos)
                    continue;
                std::vector<std::string> fields;
                size_t pos = close + 2;
                while (fields.size() < 2 && pos < stat.size()) {
                    size_t end = stat.find(' ', pos);
                    fields.push_back(stat.substr(pos, end - pos));
                    pos = end == std::string::npos ? stat.size() : end + 1;
                }
                if (fields.size() == 2 && fields[1] == me && fields[0] != "Z") {
                    ::closedir(d);
                    return pid;
                }
            }
            ::closedir(d);
        }
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

// Waits until pid has ended (it may linger as a zombie until reaped).
bool waitGone(pid_t pid, std::chrono::milliseconds timeout = 60s) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        const std::string stat = readProc(pid, "stat");
        const size_t close = stat.rfind(')');
        if (stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0))
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::vector<std::string> nulSeparated(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\0', pos);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// Whether this thread may attach to pid with ptrace once it has given up CAP_SYS_PTRACE
// (root keeps its uid and loses the right to trace anyone; the capability comes back
// after): 1 yes (pid is then traced until it ends), 0 refused, -1 the check failed.
int attachableWithoutPtraceCapability(pid_t pid) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, saved) != 0)
        return -1;
    __user_cap_data_struct reduced[_LINUX_CAPABILITY_U32S_3];
    std::copy(std::begin(saved), std::end(saved), std::begin(reduced));
    reduced[CAP_TO_INDEX(CAP_SYS_PTRACE)].effective &= ~CAP_TO_MASK(CAP_SYS_PTRACE);
    if (::syscall(SYS_capset, &header, reduced) != 0)
        return -1;
    const long attached = ::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr);
    const int error = errno;
    if (::syscall(SYS_capset, &header, saved) != 0)
        ADD_FAILURE() << "CAP_SYS_PTRACE could not be restored";
    if (attached == 0)
        return 1;
    return error == EPERM ? 0 : -1;
}

class RunLaunchPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        CSentrelAdb db;
        ASSERT_EQ(db.setServerTimeout(10), ADB_SUCCESS);
        oldDoor_ = engine::installOutward(std::make_shared<engine::RunLaunchingOutward>());
        ASSERT_TRUE(platform::makeDirs(env_.program()));
        ASSERT_EQ(::symlink(builtRuvProc().c_str(), (env_.program() + "/RuvProc").c_str()), 0)
            << builtRuvProc();
        platform::RegKey key;
        ASSERT_EQ(key.create(platform::Hive::LocalMachine, ruvutils::settings::kProductKey),
                  platform::kRegSuccess);
        account_.accountName = toCi("Home Mail");
        account_.pop3Account = toCi("alice");
        account_.pop3Server = toCi("127.0.0.1");
        account_.emailAddress = toCi("alice@example.test");
        account_.smtpServer = toCi("127.0.0.1");
        account_.application = "Other";
        base_ = engine::sessionMutexBase(account_);
    }
    void TearDown() override {
        EXPECT_TRUE(engine::waitForRunThreads(60s));
        if (pid_ > 0 && !waitGone(pid_, 30s))
            ::kill(pid_, SIGKILL);
        engine::installOutward(oldDoor_);
    }

    void saveAccount(uint16_t port) {
        EmailAccount a = account_;
        a.pop3Port = toCi(std::to_string(port));
        EmailAccountSet set;
        set.add(a);
        ASSERT_EQ(saveAccountSet(set), 1);
    }

    void setProgramType(std::optional<uint32_t> value) {
        platform::RegKey key;
        ASSERT_EQ(key.open(platform::Hive::LocalMachine, ruvutils::settings::kProductKey),
                  platform::kRegSuccess);
        (void)key.deleteValue(ruvutils::settings::kProgramType.value);
        if (value) {
            ASSERT_EQ(key.setDword(ruvutils::settings::kProgramType.value, *value),
                      platform::kRegSuccess);
        }
    }

    std::unique_ptr<engine::SENTRELCONTEXT> loggedInSession(uint16_t port) {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = pop3test::loopbackIp();
        std::unique_ptr<engine::SENTRELCONTEXT> s(
            new engine::SENTRELCONTEXT(7, engine::kSessionPop3, port, server));
        s->account = account_;
        s->userName = toCi("alice");
        s->password = kSecret;
        s->loggedIn = 1;
        EXPECT_EQ(s->lockProxySession(1), 1);
        return s;
    }

    bool proxyBusy() const { return platform::NamedMutex::exists(base_ + ".pxy"); }
    bool threadBusy() const { return platform::NamedMutex::exists(base_ + ".thd"); }
    int nextSessionFinds() {
        engine::SENTRELCONTEXT next(8, engine::kSessionPop3, 110, sockaddr_in{});
        next.account = account_;
        int found = 0;
        if (next.lockProxySession(1))
            found |= 1;
        if (next.lockThreadSession(1))
            found |= 2;
        next.releaseProxySession();
        next.releaseThreadSession();
        return found;
    }

    // A POP3 server that logs RuvProc in and then keeps it waiting for the answer to its
    // next command until the gate opens; it then refuses everything but QUIT.
    std::unique_ptr<ScriptServer> stallingServer(Gate& gate) {
        return std::make_unique<ScriptServer>([&gate](Conn& conn) {
            if (!conn.login())
                return;
            std::optional<std::string> line = conn.readLine(30000);
            gate.wait();
            while (line) {
                if (line->compare(0, 4, "QUIT") == 0) {
                    conn.send("+OK bye\r\n");
                    return;
                }
                conn.send("-ERR not now\r\n");
                line = conn.readLine(10000);
            }
        });
    }

    testsupport::TempEnv env_;
    EmailAccount account_;
    std::string base_;
    pid_t pid_ = -1;
    std::shared_ptr<engine::Outward> oldDoor_;
};

TEST_F(RunLaunchPeerTest, RuvProcGetsNoSecretOnItsCommandLineOrEnvironmentAndHoldsTheAccount) {
    Gate gate;
    std::unique_ptr<ScriptServer> server = stallingServer(gate);
    saveAccount(server->port());
    setProgramType(0);
    // What the mail program runs with: the socket front preloaded.
    ASSERT_EQ(::setenv("LD_PRELOAD", "/nonexistent/libws2front.so", 1), 0);
    ASSERT_EQ(::setenv("RUV_TEST_MARK", "present", 1), 0);
    std::unique_ptr<engine::SENTRELCONTEXT> session = loggedInSession(server->port());
    const auto start = Clock::now();
    const int closed = session->startFilteringSession();
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("RUV_TEST_MARK");
    EXPECT_EQ(closed, 1);
    EXPECT_LT(Clock::now() - start, 15s);
    session.reset();

    pid_ = findRuvProc();
    ASSERT_GT(pid_, 0);
    // Logged in (PASS answered) and waiting: the password has been used by now.
    const auto deadline = Clock::now() + 20s;
    while (server->commands().size() < 3 && Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(server->commands().size(), 3u);
    EXPECT_EQ(server->commands()[1], std::string("PASS ") + kSecret);

    const std::string cmdline = readProc(pid_, "cmdline");
    const std::string environ = readProc(pid_, "environ");
    ASSERT_FALSE(cmdline.empty());
    ASSERT_FALSE(environ.empty());
    const std::vector<std::string> args = {"RuvProc", "alice", "127.0.0.1",
                                           std::to_string(server->port()), "Home Mail"};
    EXPECT_EQ(nulSeparated(cmdline), args);
    EXPECT_EQ(cmdline.find(kSecret), std::string::npos);
    EXPECT_EQ(environ.find(kSecret), std::string::npos);
    EXPECT_NE(environ.find("RUV_TEST_MARK=present"), std::string::npos);
    for (const std::string& var : nulSeparated(environ))
        EXPECT_NE(var.compare(0, 11, "LD_PRELOAD="), 0) << var;
    // Its own session, detached from ours.
    EXPECT_NE(::getsid(pid_), ::getsid(0));

    // It holds the proxy mutex, and the thread mutex is free: the next session logs in
    // locally.
    EXPECT_TRUE(proxyBusy());
    EXPECT_FALSE(threadBusy());
    std::optional<platform::NamedMutex> proxy = platform::NamedMutex::openExisting(base_ + ".pxy");
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->wait(0), platform::NamedMutex::WaitResult::TimedOut);
    proxy.reset();
    EXPECT_EQ(nextSessionFinds(), 2);

    gate.open();
    ASSERT_TRUE(waitGone(pid_));
    EXPECT_FALSE(proxyBusy());
    EXPECT_FALSE(threadBusy());
    EXPECT_EQ(nextSessionFinds(), 3);
    EXPECT_EQ(server->commands().back(), "QUIT");
    // Neither process logged the password.
    EXPECT_EQ(testsupport::slurp(diagnosticLogPath()).find(kSecret), std::string::npos);
}

// RuvProc holds the password: it writes no core file and no other process of the user may
// attach to it or read its memory.
TEST_F(RunLaunchPeerTest, RuvProcKeepsItsMemoryPrivate) {
    Gate gate;
    std::unique_ptr<ScriptServer> server = stallingServer(gate);
    saveAccount(server->port());
    setProgramType(std::nullopt);
    std::unique_ptr<engine::SENTRELCONTEXT> session = loggedInSession(server->port());
    EXPECT_EQ(session->startFilteringSession(), 1);
    session.reset();
    pid_ = findRuvProc();
    ASSERT_GT(pid_, 0);
    const auto deadline = Clock::now() + 20s;
    while (server->commands().size() < 3 && Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(server->commands().size(), 3u); // logged in: the password is in its memory

    // "Max core file size  0  0  bytes"
    const std::string limits = readProc(pid_, "limits");
    const size_t line = limits.find("Max core file size");
    ASSERT_NE(line, std::string::npos) << limits;
    const std::vector<std::string> words = [&] {
        std::vector<std::string> out;
        std::string rest = limits.substr(line + 18, limits.find('\n', line) - line - 18);
        for (size_t pos = 0; pos < rest.size();) {
            const size_t start = rest.find_first_not_of(' ', pos);
            if (start == std::string::npos)
                break;
            const size_t end = rest.find(' ', start);
            out.push_back(rest.substr(start, end - start));
            pos = end == std::string::npos ? rest.size() : end;
        }
        return out;
    }();
    ASSERT_GE(words.size(), 2u) << limits;
    EXPECT_EQ(words[0], "0");
    EXPECT_EQ(words[1], "0");

    // Not dumpable: a process of the same user without the capability to trace anyone may
    // not attach to it (the kernel's check for ptrace and for reading its memory), where it
    // may attach to an ordinary child of its own.
    const pid_t ordinary = ::fork();
    if (ordinary == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(ordinary, 0);
    const int control = attachableWithoutPtraceCapability(ordinary);
    ::kill(ordinary, SIGKILL);
    ::waitpid(ordinary, nullptr, 0);
    if (control == 1) {
        const int attached = attachableWithoutPtraceCapability(pid_);
        EXPECT_EQ(attached, 0);
        if (attached == 1)
            ::kill(pid_, SIGKILL); // traced by this test now: end it
    } else {
        ADD_FAILURE() << "no ptrace attach is allowed here without the capability (Yama?); "
                         "the dumpable check could not be made";
    }

    gate.open();
    ASSERT_TRUE(waitGone(pid_));
    EXPECT_FALSE(proxyBusy());
}

TEST_F(RunLaunchPeerTest, KillingRuvProcLeavesNoMutexHeld) {
    Gate gate;
    std::unique_ptr<ScriptServer> server = stallingServer(gate);
    saveAccount(server->port());
    setProgramType(std::nullopt); // absent: RuvProc
    std::unique_ptr<engine::SENTRELCONTEXT> session = loggedInSession(server->port());
    EXPECT_EQ(session->startFilteringSession(), 1);
    session.reset();
    pid_ = findRuvProc();
    ASSERT_GT(pid_, 0);
    const auto deadline = Clock::now() + 20s;
    while (server->commands().size() < 3 && Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(proxyBusy());

    ASSERT_EQ(::kill(pid_, SIGKILL), 0);
    ASSERT_TRUE(waitGone(pid_, 10s));
    EXPECT_FALSE(proxyBusy());
    EXPECT_FALSE(threadBusy());
    EXPECT_EQ(nextSessionFinds(), 3);
    gate.open();
}

// The whole path with Dovecot: RuvProc logs in with the password it read from its pipe.
TEST_F(RunLaunchPeerTest, RuvProcLogsIntoTheRealServer) {
    testsupport::Peers peers(testsupport::PeersOptions{.popUsers = {{"alice", kSecret}}});
    peers.addMessage("alice", "From: bob@example.test\r\nSubject: hello\r\n\r\nbody\r\n");
    saveAccount(peers.pop3Port());
    setProgramType(std::nullopt);
    std::unique_ptr<engine::SENTRELCONTEXT> session = loggedInSession(peers.pop3Port());
    EXPECT_EQ(session->startFilteringSession(), 1);
    session.reset();
    pid_ = findRuvProc(2s); // may be gone already
    const auto deadline = Clock::now() + 60s;
    while (proxyBusy() && Clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(proxyBusy());
    EXPECT_FALSE(threadBusy());
    const std::string log = peers.dovecotLog();
    EXPECT_NE(log.find("Login: user=<alice>"), std::string::npos) << log;
    EXPECT_EQ(log.find("auth failed"), std::string::npos) << log;
}

// The product key missing: a run thread, which works with the server through the client.
TEST_F(RunLaunchPeerTest, ThreadRunWorksTheRealMailbox) {
    testsupport::Peers peers(testsupport::PeersOptions{.popUsers = {{"alice", kSecret}}});
    for (int i = 0; i < 3; ++i)
        peers.addMessage("alice", "Subject: m" + std::to_string(i) + "\r\n\r\n.body\r\n");
    platform::RegKey key;
    ASSERT_EQ(key.open(platform::Hive::LocalMachine, ""), platform::kRegSuccess);
    ASSERT_EQ(key.deleteTree(ruvutils::settings::kProductKey), platform::kRegSuccess);

    std::atomic<int> cached{0};
    std::atomic<int> listed{0};
    const auto old =
        engine::setMailboxProcessor([&](engine::RunRecord& run, engine::SocketHandle server) {
            if (!engine::getMessageList(run, server) || !engine::getUIDL(run, server))
                return 0;
            listed = static_cast<int>(run.uidlMap._size());
            for (const auto& [uid, number] : run.uidlMap) {
                std::string first;
                if (engine::retrieveMessageToCache(run, server, uid, first) == engine::kPopOk &&
                    engine::checkCacheFile(run.getCacheFileName(uid)) > 0)
                    ++cached;
            }
            return 1;
        });
    std::unique_ptr<engine::SENTRELCONTEXT> session = loggedInSession(peers.pop3Port());
    EXPECT_EQ(session->startFilteringSession(), 1);
    session.reset();
    ASSERT_TRUE(engine::waitForRunThreads(60s));
    engine::setMailboxProcessor(old);
    EXPECT_EQ(listed.load(), 3);
    EXPECT_EQ(cached.load(), 3);
    EXPECT_FALSE(proxyBusy());
    EXPECT_FALSE(threadBusy());
}

} // namespace
