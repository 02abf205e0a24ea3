// run_launch_test - the filtering-run launch in a thread: the "Program Type" choice, the
// mutex and event hand-over between a closing session and its run, the run's login and
// its failures, and the login hand-over to RuvProc.
#include "engine/run/run_launch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "engine/run/run_pop3.h"
#include "platform/event.h"
#include "platform/named_mutex.h"
#include "platform/registry.h"
#include "pop3_fixtures.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/ruvutils.h"
#include "ruvutils/settings_catalog.h"
#include "support/outward_doors.h"
#include "support/tempenv.h"

using namespace ruvutils;
using namespace ruvadb;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pop3test::Conn;
using pop3test::Gate;
using pop3test::ScriptServer;

enum class ProgramType { KeyMissing, ValueMissing, Zero, One, Two, EmptyValue, LongValue };

void setProgramType(ProgramType type) {
    platform::RegKey key;
    if (type == ProgramType::KeyMissing) {
        if (key.open(platform::Hive::LocalMachine, "") == platform::kRegSuccess)
            (void)key.deleteTree(ruvutils::settings::kProductKey);
        return;
    }
    ASSERT_EQ(key.create(platform::Hive::LocalMachine, ruvutils::settings::kProductKey),
              platform::kRegSuccess);
    (void)key.deleteValue(ruvutils::settings::kProgramType.value);
    const uint8_t eight[8] = {0, 0, 0, 0, 1, 0, 0, 0};
    switch (type) {
    case ProgramType::Zero:
        ASSERT_EQ(key.setDword(ruvutils::settings::kProgramType.value, 0), platform::kRegSuccess);
        break;
    case ProgramType::One:
        ASSERT_EQ(key.setDword(ruvutils::settings::kProgramType.value, 1), platform::kRegSuccess);
        break;
    case ProgramType::Two:
        ASSERT_EQ(key.setDword(ruvutils::settings::kProgramType.value, 2), platform::kRegSuccess);
        break;
    case ProgramType::EmptyValue:
        ASSERT_EQ(key.setBinary(ruvutils::settings::kProgramType.value, nullptr, 0),
                  platform::kRegSuccess);
        break;
    case ProgramType::LongValue:
        ASSERT_EQ(key.setBinary(ruvutils::settings::kProgramType.value, eight, sizeof eight),
                  platform::kRegSuccess);
        break;
    default:
        break;
    }
}

TEST(RunLaunchChoice, ProgramTypeTable) {
    testsupport::TempEnv env;
    struct Case {
        ProgramType type;
        engine::RunLauncherKind kind;
        int value;
    };
    const Case cases[] = {
        {ProgramType::KeyMissing, engine::RunLauncherKind::Thread, 1},
        {ProgramType::ValueMissing, engine::RunLauncherKind::Process, 0},
        {ProgramType::Zero, engine::RunLauncherKind::Process, 0},
        {ProgramType::One, engine::RunLauncherKind::Thread, 1},
        {ProgramType::Two, engine::RunLauncherKind::Thread, 2},
        {ProgramType::EmptyValue, engine::RunLauncherKind::Process, 0},
        {ProgramType::LongValue, engine::RunLauncherKind::Process, 0},
    };
    for (const Case& c : cases) {
        setProgramType(c.type);
        int value = -1;
        EXPECT_EQ(engine::chooseRunLauncher(&value), c.kind) << static_cast<int>(c.type);
        EXPECT_EQ(value, c.value) << static_cast<int>(c.type);
    }
}

TEST(RunLaunchSecrets, RoundTripAndRefusals) {
    platform::SecretString password;
    platform::SecretString auth;
    for (const auto& [p, a] : std::vector<std::pair<std::string, std::string>>{
             {"secret", ""},
             {"", ""},
             {"with blank 12 x", "AUTH PLAIN AGFsaWNlAHB3"},
             {std::string(engine::kMaxLoginText, 'p'), std::string(3000, 'a')}}) {
        ASSERT_TRUE(engine::decodeRunSecrets(engine::encodeRunSecrets(p, a), password, auth));
        EXPECT_EQ(password, p);
        EXPECT_EQ(auth, a);
    }
    // An AUTH line too long to hand over is left out; the password still goes.
    ASSERT_TRUE(engine::decodeRunSecrets(engine::encodeRunSecrets("pw", std::string(3001, 'a')),
                                         password, auth));
    EXPECT_EQ(password, "pw");
    EXPECT_EQ(auth, "");
    for (const std::string& bad : std::vector<std::string>{
             "", "6 secret", "6 secret0 x", "7 secret0 ", "x secret0 ", "-1 a0 ", "6 secret0 extra",
             std::to_string(engine::kMaxLoginText + 1) + " " +
                 std::string(engine::kMaxLoginText + 1, 'p') + "0 "}) {
        EXPECT_FALSE(engine::decodeRunSecrets(bad, password, auth)) << bad;
    }
}

class RunLaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        CSentrelAdb db;
        ASSERT_EQ(db.setServerTimeout(2), ADB_SUCCESS);
        oldTimings_ = testsupport::changeTimings([](engine::Timings& t) {
            t.popRetryDelay = 10ms;
            t.proxyWait = std::chrono::milliseconds(engine::kProxyWaitMs);
        });
        oldDoor_ = engine::installOutward(std::make_shared<engine::RunLaunchingOutward>());
        oldProcessor_ = engine::setMailboxProcessor(
            [this](engine::RunRecord& run, engine::SocketHandle server) {
                ++processed_;
                if (processor_)
                    return processor_(run, server);
                return 1;
            });
        setProgramType(ProgramType::One);
        account_.accountName = toCi("Home Mail");
        account_.pop3Account = toCi("alice");
        account_.pop3Server = toCi("127.0.0.1");
        account_.emailAddress = toCi("alice@example.test");
        base_ = engine::sessionMutexBase(account_);
    }
    void TearDown() override {
        EXPECT_TRUE(engine::waitForRunThreads(60s));
        engine::setMailboxProcessor(oldProcessor_);
        engine::installOutward(oldDoor_);
        engine::setTimings(oldTimings_);
    }

    // A session logged in through the server at port, holding the proxy mutex, as the
    // provider closes it.
    std::unique_ptr<engine::SENTRELCONTEXT> loggedInSession(uint16_t port) {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = pop3test::loopbackIp();
        std::unique_ptr<engine::SENTRELCONTEXT> s(
            new engine::SENTRELCONTEXT(7, engine::kSessionPop3, port, server));
        s->account = account_;
        s->userName = toCi("alice");
        s->password = "pw-of-alice";
        s->loggedIn = 1;
        EXPECT_EQ(s->lockProxySession(1), 1);
        return s;
    }

    bool proxyBusy() const { return platform::NamedMutex::exists(base_ + ".pxy"); }
    bool threadBusy() const { return platform::NamedMutex::exists(base_ + ".thd"); }
    bool eventExists() const {
        return platform::Event::openNamed(engine::proxyEventName(account_)).has_value();
    }

    // What the mail program's next session finds: 1 proxy mutex had, 2 thread mutex had.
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

    testsupport::TempEnv env_;
    EmailAccount account_;
    std::string base_;
    std::atomic<int> processed_{0};
    std::function<int(engine::RunRecord&, engine::SocketHandle)> processor_;
    engine::Timings oldTimings_;
    std::shared_ptr<engine::Outward> oldDoor_;
    engine::MailboxProcessor oldProcessor_;
};

// The close returns once USER was accepted; from then on the next session finds the proxy
// mutex busy and the thread mutex free, until the run ends.
TEST_F(RunLaunchTest, HandOverReturnsAfterUserAndKeepsTheProxyMutexToTheEnd) {
    Gate passGate{15s};
    Gate processGate{15s};
    Gate inProcess{15s};
    ScriptServer server([&](Conn& conn) {
        conn.send("+OK ready\r\n");
        conn.expect("USER");
        conn.send("+OK\r\n");
        conn.expect("PASS");
        passGate.wait();
        conn.send("+OK logged in\r\n");
        if (conn.expect("QUIT"))
            conn.send("+OK bye\r\n");
    });
    struct Seen {
        std::string user, password, stored;
        int proxyHeld = 0, threadHeld = 0, port = 0;
        bool listsEmpty = false;
    } seen;
    processor_ = [&](engine::RunRecord& run, engine::SocketHandle) {
        seen.user = toCs(run.userName);
        seen.password = run.password;
        seen.stored = run.account.pop3Password;
        seen.proxyHeld = run.proxyHeld;
        seen.threadHeld = run.threadHeld;
        seen.port = run.port;
        seen.listsEmpty = run.hostList.empty() && run.uidlMap.empty() && run.approvedList.empty();
        inProcess.open();
        processGate.wait();
        return 1;
    };
    std::unique_ptr<engine::SENTRELCONTEXT> session = loggedInSession(server.port());
    const auto start = Clock::now();
    EXPECT_EQ(session->startFilteringSession(), 1);
    EXPECT_LT(Clock::now() - start, 5s);
    session.reset(); // the provider destroys the session after the close

    // The run logs in still (PASS unanswered): the account is the run's.
    EXPECT_EQ(nextSessionFinds(), 2);
    EXPECT_TRUE(proxyBusy());
    passGate.open();
    ASSERT_TRUE(inProcess.wait());
    EXPECT_EQ(nextSessionFinds(), 2);
    processGate.open();
    ASSERT_TRUE(engine::waitForRunThreads(10s));

    EXPECT_EQ(seen.user, "alice");
    EXPECT_EQ(seen.password, "pw-of-alice");
    EXPECT_EQ(seen.stored, "pw-of-alice");
    EXPECT_EQ(seen.proxyHeld, 1);
    EXPECT_EQ(seen.threadHeld, 0);
    EXPECT_EQ(seen.port, server.port());
    EXPECT_TRUE(seen.listsEmpty);
    EXPECT_FALSE(proxyBusy());
    EXPECT_FALSE(threadBusy());
    EXPECT_FALSE(eventExists());
    EXPECT_EQ(nextSessionFinds(), 3);
    server.stop();
    const std::vector<std::string> expected = {"USER alice", "PASS pw-of-alice", "QUIT"};
    EXPECT_EQ(server.commands(), expected);
}

// A run body that ends the dialogue itself gets no second QUIT.
TEST_F(RunLaunchTest, NoSecondQuitAfterTheBodyEndedTheDialogue) {
    ScriptServer server([](Conn& conn) {
        conn.login();
        while (std::optional<std::string> line = conn.readLine(3000))
            conn.send("+OK\r\n");
    });
    processor_ = [](engine::RunRecord& run, engine::SocketHandle s) {
        return engine::popQuit(run, s) == engine::kPopOk ? 1 : 0;
    };
    std::unique_ptr<engine::SENTRELCONTEXT> session = loggedInSession(server.port());
    EXPECT_EQ(session->startFilteringSession(), 1);
    ASSERT_TRUE(engine::waitForRunThreads(10s));
    server.stop();
    const std::vector<std::string> expected = {"USER alice", "PASS pw-of-alice", "QUIT"};
    EXPECT_EQ(server.commands(), expected);
}

// Runs that end before the mailbox: what the close returns, and that nothing stays held.
TEST_F(RunLaunchTest, EarlyEndsReleaseEveryMutex) {
    struct Case {
        const char* what;
        std::function<void(Conn&)> script;
        int closeResult;
        std::vector<std::string> commands;
    };
    const std::vector<Case> cases = {
        {"USER refused",
         [](Conn& conn) {
             conn.send("+OK ready\r\n");
             conn.expect("USER");
             conn.send("-ERR unknown user\r\n");
             conn.readLine(3000);
         },
         1, // the run signals when USER fails: the close need not wait
         {"USER alice"}},
        {"PASS refused",
         [](Conn& conn) {
             conn.send("+OK ready\r\n");
             conn.expect("USER");
             conn.send("+OK\r\n");
             conn.expect("PASS");
             conn.send("-ERR [AUTH] wrong password\r\n");
             conn.readLine(3000);
         },
         1,
         {"USER alice", "PASS pw-of-alice"}},
        {"greeting refused",
         [](Conn& conn) {
             conn.send("-ERR too many connections\r\n");
             conn.readLine(3000);
         },
         1,
         {}},
        {"closed at once", [](Conn&) {}, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        processed_ = 0;
        ScriptServer server(c.script);
        std::unique_ptr<engine::SENTRELCONTEXT> session = loggedInSession(server.port());
        EXPECT_EQ(session->startFilteringSession(), c.closeResult);
        session.reset();
        ASSERT_TRUE(engine::waitForRunThreads(10s));
        EXPECT_EQ(processed_.load(), 0);
        EXPECT_FALSE(proxyBusy());
        EXPECT_FALSE(threadBusy());
        server.stop();
        EXPECT_EQ(server.commands(), c.commands);
    }
}

// Nobody listening: the run cannot connect, signals nothing; the close waits its full wait.
TEST_F(RunLaunchTest, NoServerMeansTheFullWaitAndNothingHeld) {
    testsupport::changeTimings([](engine::Timings& t) { t.proxyWait = 1500ms; });
    uint16_t port = 0;
    int fd = pop3test::listenLoopback(port);
    ::close(fd); // the port is free again: connections are refused
    std::unique_ptr<engine::SENTRELCONTEXT> session = loggedInSession(port);
    const auto start = Clock::now();
    EXPECT_EQ(session->startFilteringSession(), 0);
    EXPECT_GE(Clock::now() - start, 1400ms);
    ASSERT_TRUE(engine::waitForRunThreads(10s));
    EXPECT_FALSE(proxyBusy());
    EXPECT_FALSE(threadBusy());
}

// A server that never greets: the close lasts at most the 20-second wait and returns 0;
// the run gives up at its server time-out and leaves no mutex held.
TEST_F(RunLaunchTest, ServerThatNeverGreetsBoundsTheCloseAndLeavesNothingHeld) {
    CSentrelAdb db;
    ASSERT_EQ(db.setServerTimeout(22), ADB_SUCCESS);
    ScriptServer server([](Conn& conn) { conn.readLine(30000); });
    std::unique_ptr<engine::SENTRELCONTEXT> session = loggedInSession(server.port());
    const auto start = Clock::now();
    EXPECT_EQ(session->startFilteringSession(), 0);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 19900ms);
    EXPECT_LT(took, 21s);
    session.reset();
    EXPECT_EQ(nextSessionFinds(), 0); // the run still waits for the greeting
    ASSERT_TRUE(engine::waitForRunThreads(10s));
    EXPECT_FALSE(proxyBusy());
    EXPECT_FALSE(threadBusy());
    EXPECT_EQ(processed_.load(), 0);
}

// Between the session's release and the run's take another holder took the account: the
// run ends at once, signals, and takes nothing.
TEST_F(RunLaunchTest, AccountTakenBeforeTheRunStartsNoLogin) {
    ScriptServer server([](Conn& conn) { conn.login(); });
    std::optional<platform::NamedMutex> other = platform::NamedMutex::create(base_ + ".thd");
    ASSERT_TRUE(other);
    std::unique_ptr<engine::SENTRELCONTEXT> session = loggedInSession(server.port());
    const auto start = Clock::now();
    EXPECT_EQ(session->startFilteringSession(), 1);
    EXPECT_LT(Clock::now() - start, 5s);
    ASSERT_TRUE(engine::waitForRunThreads(10s));
    EXPECT_EQ(server.connections(), 0);
    EXPECT_FALSE(proxyBusy());
    other.reset();
    EXPECT_FALSE(threadBusy());
}

TEST_F(RunLaunchTest, NtlmSessionStartsNoRun) {
    ScriptServer server([](Conn& conn) { conn.login(); });
    std::unique_ptr<engine::SENTRELCONTEXT> session = loggedInSession(server.port());
    session->ntlmLogin = 1;
    const auto start = Clock::now();
    EXPECT_EQ(session->startFilteringSession(), 0);
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_FALSE(proxyBusy());
    EXPECT_FALSE(threadBusy());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.connections(), 0);
}

// "Program Type" 0 without RuvProc in the program folder: no run, nothing held, no wait.
TEST_F(RunLaunchTest, MissingEngineProgramStartsNoRunAndHoldsNothing) {
    setProgramType(ProgramType::Zero);
    ScriptServer server([](Conn& conn) { conn.login(); });
    std::unique_ptr<engine::SENTRELCONTEXT> session = loggedInSession(server.port());
    const auto start = Clock::now();
    EXPECT_EQ(session->startFilteringSession(), 0);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_FALSE(proxyBusy());
    EXPECT_FALSE(threadBusy());
    EXPECT_FALSE(eventExists());
    EXPECT_EQ(server.connections(), 0);
}

// The record a run gets: what it needs of the session, and empty server-side lists.
TEST_F(RunLaunchTest, RunRecordTakesTheLoginAndEmptiesTheLists) {
    std::unique_ptr<engine::SENTRELCONTEXT> session = loggedInSession(110);
    session->authLine = "AUTH LOGIN";
    session->authSeen = 1;
    HostMsgRecord r;
    r.number = 1;
    r.uid = "u";
    session->hostList.add(r);
    session->uidlMap.add("u", 1);
    session->approvedList.add(r);
    session->approvedUidls.add("u");
    session->approvedTotal = 5;
    std::unique_ptr<engine::RunRecord> copy(engine::makeRunRecord(*session));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->port, 110);
    EXPECT_EQ(copy->serverAddress.sin_addr.s_addr, session->serverAddress.sin_addr.s_addr);
    EXPECT_EQ(copy->userName, session->userName);
    EXPECT_EQ(copy->password, session->password);
    EXPECT_EQ(copy->authLine, session->authLine);
    EXPECT_EQ(copy->authSeen, 1);
    EXPECT_EQ(copy->account.accountName, account_.accountName);
    EXPECT_EQ(copy->programType, 1);
    EXPECT_TRUE(copy->hostList.empty());
    EXPECT_TRUE(copy->uidlMap.empty());
    EXPECT_TRUE(copy->approvedList.empty());
    EXPECT_TRUE(copy->approvedUidls.empty());
    EXPECT_EQ(copy->approvedTotal, 0u);
    EXPECT_FALSE(copy->proxyMutex.has_value());
    EXPECT_FALSE(copy->threadMutex.has_value());
}

} // namespace
