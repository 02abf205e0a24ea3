// The mail session: command dispatch, login paths, local replies and the named mutexes.
#include "engine/session/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/outward.h"
#include "engine/run/run_launch.h"
#include "engine/session/message_store.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/named_mutex.h"
#include "platform/registry.h"
#include "platform/secret.h"
#include "platform/ui.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/settings_catalog.h"
#include "session_support.h"
#include "support/outward_doors.h"
#include "support/scripted_ui.h"
#include "support/tempenv.h"

using namespace ruvutils;
using namespace ruvadb;

namespace {

using engine::SENTRELCONTEXT;
using platform::NamedMutex;
using sessiontest::Driver;
using sessiontest::loopback;
namespace reply = engine::reply;

const std::string kMsg1 = "Subject: one\r\n\r\nbody one\r\n";
const std::string kMsg2 = "Subject: two\r\nX-Long: h\r\n\r\n.dot line\r\nmiddle\r\nend\r\n";

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* home = std::getenv("HOME");
        oldHome_ = home ? home : "";
        ::setenv("HOME", env.root().c_str(), 1); // no mail program settings but ours
        engine::Timings t = engine::timings();
        t.refusedCloseDelay = std::chrono::milliseconds(0);
        engine::setTimings(t);
        auto scripted = std::make_unique<testsupport::ScriptedUi>();
        ui = scripted.get();
        platform::setUi(std::move(scripted));
        account = sessiontest::makeAccount("acct", "alice");
        account.pop3Password = "stored-pw";
        sessiontest::saveAccounts({account});
    }
    void TearDown() override {
        platform::setUi(nullptr);
        engine::installOutward(nullptr);
        ::setenv("HOME", oldHome_.c_str(), 1);
    }

    std::string mutexName(const char* suffix) const {
        return engine::sessionMutexBase(account) + suffix;
    }
    // Holds a mutex of the account as a filtering run (or another session) would.
    std::optional<NamedMutex> hold(const char* suffix) {
        auto m = NamedMutex::create(mutexName(suffix));
        EXPECT_TRUE(m && m->wait(0) == NamedMutex::WaitResult::Acquired);
        return m;
    }
    bool busy(const char* suffix) const { return NamedMutex::exists(mutexName(suffix)); }
    void approveTwo() {
        sessiontest::approve(account, "uid-1", kMsg1);
        sessiontest::approve(account, "uid-2", kMsg2);
    }
    static std::string stat(size_t count, uint64_t total) {
        return "+OK " + std::to_string(count) + " " + std::to_string(total) + "\r\n";
    }

    testsupport::TempEnv env;
    EmailAccount account;
    testsupport::ScriptedUi* ui = nullptr;

private:
    std::string oldHome_;
};

// --- Dispatch -------------------------------------------------------------------------

struct DispatchCase {
    const char* name;
    std::vector<std::string> sends;
    bool loggedIn;
    int lastResult;
    std::string reply;    // what the mail program receives
    std::string toServer; // what reaches the server after the login
};

TEST_F(SessionTest, DispatchTable) {
    approveTwo();
    const std::string s1 = std::to_string(sessiontest::cachedReply(kMsg1).size());
    const std::string s2 = std::to_string(sessiontest::cachedReply(kMsg2).size());
    const std::string statReply =
        stat(2, sessiontest::cachedReply(kMsg1).size() + sessiontest::cachedReply(kMsg2).size());
    const std::string uidl =
        std::string(reply::kUidlHead) + "1 uid-1\r\n2 uid-2\r\n" + std::string(reply::kEnd);
    const std::string top = std::string(reply::kTopHead);
    const std::string nl = std::string(reply::kNotLoggedOn);
    const std::string bad = std::string(reply::kBadNumber);
    const std::string longLine(5000, 'X');

    const std::vector<DispatchCase> cases = {
        {"quit in lower case", {"quit\r\n"}, false, 1, std::string(reply::kQuit), ""},
        {"QUIT with trailing blanks", {"QUIT   \r\n"}, true, 1, std::string(reply::kQuit), ""},
        {"CAPA before the login", {"CAPA\r\n"}, false, 1, std::string(reply::kCapa), ""},
        {"STAT before the login", {"STAT\r\n"}, false, 1, nl, ""},
        {"LIST before the login", {"LIST\r\n"}, false, 1, nl, ""},
        {"UIDL before the login", {"UIDL 1\r\n"}, false, 1, nl, ""},
        {"RETR before the login", {"RETR 1\r\n"}, false, 1, nl, ""},
        {"TOP before the login", {"TOP 1 0\r\n"}, false, 1, nl, ""},
        {"DELE before the login", {"DELE 1\r\n"}, false, 1, nl, ""},
        {"RSET before the login", {"RSET\r\n"}, false, 1, nl, ""},
        {"NOOP before the login", {"NOOP\r\n"}, false, 1, nl, ""},
        {"STAT in mixed case", {"sTaT\r\n"}, true, 1, statReply, ""},
        {"STAT with a trailing blank and bare LF", {"STAT \n"}, true, 1, statReply, ""},
        {"unknown command goes on unchanged", {"XTND XMIT\r\n"}, true, 0, "", "XTND XMIT\r\n"},
        {"empty line goes on unchanged", {"\r\n"}, true, 0, "", "\r\n"},
        {"command split over two sends", {"ST", "AT\r\n"}, true, 1, statReply, ""},
        {"command split over three sends",
         {"LI", "ST 1", "\n"},
         true,
         1,
         "+OK 1 " + s1 + "\r\n",
         ""},
        {"three commands in one send",
         {"STAT\r\nUIDL\r\nNOOP\r\n"},
         true,
         1,
         statReply + uidl + std::string(reply::kNoop),
         ""},
        {"a command and half of the next", {"STAT\r\nUI", "DL\r\n"}, true, 1, statReply + uidl, ""},
        {"LIST of one message", {"LIST 2\r\n"}, true, 1, "+OK 2 " + s2 + "\r\n", ""},
        {"LIST with more words", {"LIST 2 x y\r\n"}, true, 1, "+OK 2 " + s2 + "\r\n", ""},
        {"LIST of all",
         {"LIST\r\n"},
         true,
         1,
         std::string(reply::kListHead) + "1 " + s1 + "\r\n2 " + s2 + "\r\n.\r\n",
         ""},
        {"UIDL of one message", {"UIDL 2\r\n"}, true, 1, "+OK 2 uid-2\r\n", ""},
        {"UIDL of all", {"UIDL\r\n"}, true, 1, uidl, ""},
        {"LIST 0", {"LIST 0\r\n"}, true, 1, bad, ""},
        {"LIST past the end", {"LIST 3\r\n"}, true, 1, bad, ""},
        {"LIST negative", {"LIST -1\r\n"}, true, 1, bad, ""},
        {"LIST huge", {"LIST 99999999999\r\n"}, true, 1, bad, ""},
        {"LIST just past INT_MAX", {"LIST 2147483648\r\n"}, true, 1, bad, ""},
        {"LIST not a number", {"LIST 1x\r\n"}, true, 1, bad, ""},
        {"UIDL with a sign", {"UIDL +1\r\n"}, true, 1, bad, ""},
        {"RETR without a number", {"RETR\r\n"}, true, 1, bad, ""},
        {"RETR 0", {"RETR 0\r\n"}, true, 1, bad, ""},
        {"DELE past the end", {"DELE 9\r\n"}, true, 1, bad, ""},
        {"TOP without a line count", {"TOP 1\r\n"}, true, 1, bad, ""},
        {"TOP with a negative count", {"TOP 1 -1\r\n"}, true, 1, bad, ""},
        {"RETR", {"RETR 2\r\n"}, true, 1, sessiontest::cachedReply(kMsg2), ""},
        {"TOP n 0 gives the header block",
         {"TOP 2 0\r\n"},
         true,
         1,
         top + "Subject: two\r\nX-Long: h\r\n\r\n.\r\n",
         ""},
        {"TOP n 1 keeps dot-stuffing",
         {"TOP 2 1\r\n"},
         true,
         1,
         top + "Subject: two\r\nX-Long: h\r\n\r\n..dot line\r\n.\r\n",
         ""},
        {"TOP past the body",
         {"top 2 99\r\n"},
         true,
         1,
         top + "Subject: two\r\nX-Long: h\r\n\r\n..dot line\r\nmiddle\r\nend\r\n.\r\n",
         ""},
        {"over-long line refused", {longLine + "\r\n"}, true, 1, std::string(reply::kTooLong), ""},
        {"over-long line over two sends, then STAT",
         {longLine, longLine + "\r\nSTAT\r\n"},
         true,
         1,
         std::string(reply::kTooLong) + statReply,
         ""},
    };
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        Driver d;
        if (c.loggedIn)
            d.serverLogin("alice", "stored-pw");
        d.toServer.clear();
        int result = -1;
        for (const std::string& s : c.sends)
            result = d.send(s);
        EXPECT_EQ(result, c.lastResult);
        EXPECT_EQ(d.receive(), c.reply);
        EXPECT_EQ(d.toServer, c.toServer);
    }
}

// A command is its whole first word: a longer word that begins like one of the server's
// commands is no command of it. Such a line goes to the server as it stands (which refuses
// it) and changes nothing here: no account chosen, no mutex taken, no password kept.
TEST_F(SessionTest, ALongerWordIsNoCommand) {
    approveTwo();
    const std::vector<std::string> lines = {
        "STATUS\r\n",
        "STATS 1\r\n",
        "PASSX stored-pw\r\n",
        "PASSWORD stored-pw\r\n",
        "USERX alice\r\n",
        "USERNAME alice\r\n",
        "QUITTER\r\n",
        "DELETE 1\r\n",
        "DELE1\r\n",
        "RETRIEVE 1\r\n",
        "RETR1\r\n",
        "TOPS 1 0\r\n",
        "LISTS\r\n",
        "UIDLX\r\n",
        "CAPABILITY\r\n",
        "RSETX\r\n",
        "NOOPS\r\n",
        "AUTHX LOGIN\r\n",
        "AUTHENTICATE NTLM\r\n",
    };
    for (bool loggedIn : {false, true}) {
        for (const std::string& line : lines) {
            SCOPED_TRACE((loggedIn ? "logged in: " : "before the login: ") + line);
            Driver d;
            if (loggedIn)
                d.serverLogin("alice", "stored-pw");
            const bool proxy = busy(".pxy");
            const bool thread = busy(".thd");
            d.toServer.clear();
            EXPECT_EQ(d.send(line), 0);
            EXPECT_EQ(d.toServer, line);
            EXPECT_EQ(d.receive(), "");
            d.server("-ERR Unknown command\r\n"); // the server's answer is the mail program's
            EXPECT_EQ(d.receive(), "");
            EXPECT_EQ(d.session->loggedIn, loggedIn ? 1 : 0);
            EXPECT_EQ(d.session->authLoginPending, 0);
            EXPECT_EQ(d.session->ntlmPending, 0);
            EXPECT_EQ(d.session->steppedAside, 0);
            EXPECT_EQ(busy(".pxy"), proxy);
            EXPECT_EQ(busy(".thd"), thread);
            if (!loggedIn) {
                EXPECT_TRUE(d.session->userName.empty());
                EXPECT_TRUE(d.session->password.empty());
            }
            // The session goes on: a real command after it is answered here.
            EXPECT_EQ(d.command("STAT\r\n"), loggedIn ? stat(2, d.session->virtualTotal)
                                                      : std::string(reply::kNotLoggedOn));
        }
    }
    // The same words in any case, and a tab as the separator, are commands.
    Driver d;
    d.serverLogin("alice", "stored-pw");
    EXPECT_EQ(d.command("stat\r\n"), stat(2, d.session->virtualTotal));
    EXPECT_EQ(d.command("LiSt\t2\r\n"),
              "+OK 2 " + std::to_string(sessiontest::cachedReply(kMsg2).size()) + "\r\n");
}

// PASS is registered as a secret exactly when it is taken as PASS: a longer word is an
// unknown command, traced as it stands; the password of PASS never is.
TEST_F(SessionTest, SecretsAreRegisteredByTheWordRule) {
    platform::RegKey product;
    ASSERT_EQ(product.create(platform::Hive::LocalMachine, ruvutils::settings::kProductKey),
              platform::kRegSuccess);
    ASSERT_EQ(product.setDword(ruvutils::settings::kDebug.value, 1), platform::kRegSuccess);
    Driver d;
    EXPECT_EQ(d.send("PASSX Not-a-pw-71\r\n"), 0);
    d.server("-ERR Unknown command\r\n");
    d.serverLogin("alice", "Real-pw-Zq8");
    const std::string log = testsupport::slurp(diagnosticLogPath());
    EXPECT_NE(log.find("PASSX Not-a-pw-71"), std::string::npos);
    EXPECT_EQ(log.find("Real-pw-Zq8"), std::string::npos);
    EXPECT_EQ(platform::redact("Not-a-pw-71 Real-pw-Zq8"), "Not-a-pw-71 ********");
}

TEST_F(SessionTest, LinesAfterAForwardedOneWaitForTheServersAnswer) {
    approveTwo();
    Driver d;
    d.serverLogin("alice", "stored-pw");
    d.toServer.clear();
    EXPECT_EQ(d.send("XTND\r\nSTAT\r\n"), 1);
    EXPECT_EQ(d.toServer, "XTND\r\n");
    EXPECT_EQ(d.receive(), ""); // the server answers first
    d.server("-ERR unknown command\r\n");
    EXPECT_EQ(d.receive(), stat(2, d.session->virtualTotal));
}

TEST_F(SessionTest, PipelinedLoginThenStat) {
    approveTwo();
    Driver d;
    EXPECT_EQ(d.send("USER alice\r\nPASS new-pw\r\nSTAT\r\n"), 1);
    EXPECT_EQ(d.toServer, "USER alice\r\n");
    d.server("+OK\r\n");
    EXPECT_EQ(d.toServer, "USER alice\r\nPASS new-pw\r\n");
    EXPECT_EQ(d.receive(), "");
    d.server("+OK Logged in.\r\n");
    EXPECT_EQ(d.session->loggedIn, 1);
    EXPECT_EQ(d.receive(), stat(2, d.session->virtualTotal));
    EXPECT_EQ(sessiontest::storedAccount("acct").pop3Password, "new-pw");
}

TEST_F(SessionTest, ServerReplySplitAcrossReceives) {
    Driver d;
    EXPECT_EQ(d.send("USER alice\r\n"), 0);
    d.server("+");
    d.server("OK\r");
    d.server("\n");
    EXPECT_EQ(d.send("PASS pw\r\n"), 0);
    d.server("+OK Log");
    EXPECT_EQ(d.session->loggedIn, 0);
    d.server("ged in.\r\n");
    EXPECT_EQ(d.session->loggedIn, 1);
}

// --- Login paths ----------------------------------------------------------------------

TEST_F(SessionTest, ForwardedPathHoldsBothMutexesThenOnlyTheProxy) {
    approveTwo();
    Driver d;
    EXPECT_EQ(d.send("USER alice\r\n"), 0);
    EXPECT_EQ(d.session->proxyHeld, 1);
    EXPECT_EQ(d.session->threadHeld, 1);
    EXPECT_TRUE(busy(".pxy"));
    EXPECT_TRUE(busy(".thd"));
    d.server("+OK\r\n");
    EXPECT_EQ(d.send("PASS stored-pw\r\n"), 0);
    EXPECT_EQ(d.session->threadHeld, 0);
    EXPECT_FALSE(busy(".thd"));
    EXPECT_EQ(d.session->loggedIn, 0);
    EXPECT_TRUE(d.session->virtualList.empty()); // nothing loaded before the server's "+OK"
    d.server("+OK Logged in.\r\n");
    EXPECT_EQ(d.session->loggedIn, 1);
    EXPECT_EQ(d.session->virtualList._size(), 2u);
    EXPECT_TRUE(busy(".pxy"));
}

TEST_F(SessionTest, LocalPathWhileARunHoldsTheProxyMutex) {
    approveTwo();
    auto run = hold(".pxy");
    Driver d;
    EXPECT_EQ(d.command("USER alice\r\n"), reply::kUser);
    EXPECT_EQ(d.session->threadHeld, 1);
    EXPECT_EQ(d.session->proxyHeld, 0);
    EXPECT_EQ(d.command("STAT\r\n"), reply::kNotLoggedOn);
    EXPECT_EQ(d.command("PASS stored-pw\r\n"), reply::kPass);
    EXPECT_EQ(d.command("STAT\r\n"), stat(2, d.session->virtualTotal));
    EXPECT_EQ(d.toServer, ""); // the server saw nothing
    // A local session starts no run and leaves nothing held.
    bool launched = false;
    testsupport::installLauncher([&](SENTRELCONTEXT&) { return launched = true, 1; });
    EXPECT_EQ(d.session->startFilteringSession(), 0);
    EXPECT_FALSE(launched);
    EXPECT_FALSE(busy(".thd"));
}

TEST_F(SessionTest, LocalPathRefusesAWrongPasswordAndReleasesTheThreadMutex) {
    approveTwo();
    auto run = hold(".pxy");
    Driver d;
    EXPECT_EQ(d.command("USER alice\r\n"), reply::kUser);
    EXPECT_EQ(d.command("PASS stored-PW\r\n"), reply::kBadPassword);
    EXPECT_EQ(d.session->loggedIn, 0);
    EXPECT_FALSE(busy(".thd"));
    EXPECT_EQ(d.command("RETR 1\r\n"), reply::kNotLoggedOn);
    EXPECT_TRUE(d.session->virtualList.empty());
    // Without a stored password the local path serves nobody.
    account.pop3Password.clear();
    sessiontest::saveAccounts({account});
    Driver e;
    EXPECT_EQ(e.command("USER alice\r\n"), reply::kUser);
    EXPECT_EQ(e.command("PASS \r\n"), reply::kBadPassword);
}

TEST_F(SessionTest, PassThroughWhenOnlyTheThreadMutexIsBusy) {
    auto other = hold(".thd");
    Driver d;
    EXPECT_EQ(d.send("USER alice\r\n"), 0);
    EXPECT_EQ(d.session->steppedAside, 1);
    EXPECT_EQ(d.session->proxyHeld, 0);
    EXPECT_FALSE(busy(".pxy"));
    // Stepped aside: everything goes on untouched, nothing is answered here.
    EXPECT_EQ(d.send("PASS x\r\nSTAT\r\n"), 0);
    EXPECT_EQ(d.session->replyMode, 0);
}

TEST_F(SessionTest, StepsAsideWhenBothMutexesAreBusy) {
    auto a = hold(".pxy");
    auto b = hold(".thd");
    Driver d;
    EXPECT_EQ(d.send("USER alice\r\n"), 0);
    EXPECT_EQ(d.session->steppedAside, 1);
    EXPECT_EQ(d.session->proxyHeld + d.session->threadHeld, 0);
}

std::mutex gSyslogLock;
std::vector<std::string> gSyslog;

void keepSyslogLine(std::string_view line) {
    std::lock_guard<std::mutex> g(gSyslogLock);
    gSyslog.emplace_back(line);
}

// Whether a syslog line holds every one of the texts.
bool syslogSaid(const std::vector<std::string>& texts) {
    std::lock_guard<std::mutex> g(gSyslogLock);
    for (const std::string& line : gSyslog) {
        bool all = true;
        for (const std::string& t : texts)
            all = all && line.find(t) != std::string::npos;
        if (all)
            return true;
    }
    return false;
}

// Where the session cannot take its mutexes because of an error (not because a run or
// session holds them), or its data folder is refused, it never steps aside: the login is
// refused here with a reason in the log, and the server sees nothing.
TEST_F(SessionTest, FoldersOrLocksInErrorRefuseTheLoginNeverStepAside) {
    constexpr uid_t kNobody = 65534;
    const std::string run = env.runtime();
    const std::string data = env.data();
    const std::string guard = run + "/" + mutexName(".pxy") + ".g";
    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::function<void()> mend;
        std::string reason;
        bool needsRoot;
    };
    const std::vector<Case> cases = {
        {"runtime folder made by another user",
         [&] { ASSERT_EQ(::chown(run.c_str(), kNobody, kNobody), 0); },
         [&] { ASSERT_EQ(::chown(run.c_str(), 0, 0), 0); },
         "runtime folder refused: folder owned by another user: " + run, true},
        {"runtime folder mode 0777", [&] { ASSERT_EQ(::chmod(run.c_str(), 0777), 0); },
         [&] { ASSERT_EQ(::chmod(run.c_str(), 0700), 0); },
         "runtime folder refused: folder writable by other users: " + run, false},
        {"relative runtime folder", [&] { ::setenv("RUV_RUNTIME_DIR", "run", 1); },
         [&] { ::setenv("RUV_RUNTIME_DIR", run.c_str(), 1); },
         "RUV_RUNTIME_DIR is not an absolute path: run", false},
        {"a lock file that cannot be made",
         [&] {
             ::unlink(guard.c_str()); // guard files stay once made
             ASSERT_EQ(::mkdir(guard.c_str(), 0700), 0);
         },
         [&] { ASSERT_EQ(::rmdir(guard.c_str()), 0); }, "the lock files cannot be made", false},
        {"a lock file of another user",
         [&] {
             ASSERT_TRUE(platform::writeFileAtomic(guard, ""));
             ASSERT_EQ(::chown(guard.c_str(), kNobody, kNobody), 0);
         },
         [&] { ASSERT_EQ(::unlink(guard.c_str()), 0); }, "the lock files cannot be made", true},
        {"data folder mode 0777", [&] { ASSERT_EQ(::chmod(data.c_str(), 0777), 0); },
         [&] { ASSERT_EQ(::chmod(data.c_str(), 0700), 0); },
         "data folder refused: folder writable by other users: " + data, false},
        {"data folder made by another user",
         [&] { ASSERT_EQ(::chown(data.c_str(), kNobody, kNobody), 0); },
         [&] { ASSERT_EQ(::chown(data.c_str(), 0, 0), 0); },
         "data folder refused: folder owned by another user: " + data, true},
    };
    platform::setSyslogObserverForTest(&keepSyslogLine);
    approveTwo();
    for (const Case& c : cases) {
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        c.spoil();
        {
            Driver d;
            EXPECT_EQ(d.command("USER alice\r\n"), reply::kNotProtected) << c.what;
            EXPECT_EQ(d.session->steppedAside, 0) << c.what;
            EXPECT_EQ(d.session->proxyHeld + d.session->threadHeld, 0) << c.what;
            EXPECT_EQ(d.command("PASS stored-pw\r\n").rfind("-ERR", 0), 0u) << c.what;
            EXPECT_EQ(d.command("RETR 1\r\n").rfind("-ERR", 0), 0u) << c.what;
            EXPECT_EQ(d.session->loggedIn, 0) << c.what;
            EXPECT_EQ(d.toServer, "") << c.what << ": the server never saw the login";
            EXPECT_TRUE(syslogSaid({"event 0xC0000102", "Login refused", c.reason}))
                << c.what << ": " << c.reason;
        }
        c.mend();
        Driver e; // mended: the forwarded path as ever
        EXPECT_EQ(e.send("USER alice\r\n"), 0) << c.what;
        EXPECT_EQ(e.session->proxyHeld + e.session->threadHeld, 2) << c.what;
        EXPECT_EQ(e.toServer, "USER alice\r\n") << c.what;
    }
    platform::setSyslogObserverForTest(nullptr);
    // The refusals whose data folder stood reached the user's log too.
    const std::string userLog = testsupport::slurp(userLogPath());
    EXPECT_NE(userLog.find("Login refused for account acct: its mutexes cannot be taken"),
              std::string::npos)
        << userLog;
}

TEST_F(SessionTest, DisabledAccountStepsAside) {
    account.enabled = false;
    account.keepDisabled = true;
    sessiontest::saveAccounts({account});
    Driver d;
    EXPECT_EQ(d.send("USER alice\r\n"), 0);
    EXPECT_EQ(d.session->steppedAside, 1);
    EXPECT_FALSE(busy(".pxy"));
    EXPECT_TRUE(ui->calls().empty());
}

TEST_F(SessionTest, DisabledAccountAsksToStayDisabled) {
    account.enabled = false;
    sessiontest::saveAccounts({account});
    {
        ui->queueAnswer(platform::Answer::No);
        Driver d;
        EXPECT_EQ(d.send("USER alice\r\n"), 0);
        EXPECT_EQ(d.session->steppedAside, 1); // this session keeps the flags it found
        ASSERT_EQ(ui->messageBoxes().size(), 1u);
        EXPECT_EQ(ui->messageBoxes()[0].text,
                  "Veltrane Mailvane 2005 is disabled for acct\nKeep Account Disabled?");
        EXPECT_EQ(ui->messageBoxes()[0].caption, "Veltrane Mailvane Disabled Notice");
        EXPECT_TRUE(ui->messageBoxes()[0].systemModal);
        EXPECT_TRUE(sessiontest::storedAccount("acct").enabled);
    }
    account.enabled = false;
    sessiontest::saveAccounts({account});
    ui->queueAnswer(platform::Answer::Yes);
    Driver d;
    EXPECT_EQ(d.send("USER alice\r\n"), 0);
    EXPECT_TRUE(sessiontest::storedAccount("acct").keepDisabled);
    EXPECT_FALSE(sessiontest::storedAccount("acct").enabled);
}

TEST_F(SessionTest, AccountFoundByEveryAddressOfTheServerName) {
    account.pop3Server = "localhost";
    sessiontest::saveAccounts({account});
    Driver d;
    EXPECT_EQ(d.send("USER alice\r\n"), 0);
    EXPECT_EQ(d.session->account.accountName, "acct");
    EXPECT_EQ(d.session->proxyHeld, 1);
}

TEST_F(SessionTest, UnknownUserGetsUserInvalidAndPassAfterItGetsErr) {
    Driver d;
    EXPECT_EQ(d.command("USER mallory\r\n"), reply::kUserInvalid);
    EXPECT_EQ(d.command("PASS guess\r\n"), reply::kUserInvalid);
    EXPECT_EQ(d.session->loggedIn, 0);
    EXPECT_EQ(d.toServer, "");
    // The account dialog was asked for and cancelled (no tray program).
    EXPECT_FALSE(ui->messageBoxes().empty());
    EXPECT_EQ(ui->messageBoxes().back().caption, "Warning");
    EXPECT_FALSE(busy(".pxy"));
}

TEST_F(SessionTest, RefusedPasswordIsNotStoredAndReleasesEverything) {
    Driver d;
    EXPECT_EQ(d.send("USER alice\r\n"), 0);
    d.server("+OK\r\n");
    EXPECT_EQ(d.send("PASS typo\r\n"), 0);
    d.server("-ERR [AUTH] Authentication failed.\r\n");
    EXPECT_EQ(d.session->loggedIn, 0);
    EXPECT_EQ(sessiontest::storedAccount("acct").pop3Password, "stored-pw");
    EXPECT_FALSE(busy(".pxy"));
    EXPECT_FALSE(busy(".thd"));
    EXPECT_EQ(d.command("STAT\r\n"), reply::kNotLoggedOn);
    // The client tries again: the forwarded path again, and the good password is kept.
    d.toServer.clear();
    d.serverLogin("alice", "right-pw");
    EXPECT_EQ(sessiontest::storedAccount("acct").pop3Password, "right-pw");
}

TEST_F(SessionTest, PasswordStoredAlsoAsSmtpPasswordWhereSmtpLogsInAsPop3) {
    EmailAccount other = sessiontest::makeAccount("other", "bob");
    account.smtpAccount = "alice";
    sessiontest::saveAccounts({account, other});
    Driver d;
    d.serverLogin("alice", "fresh");
    EXPECT_EQ(sessiontest::storedAccount("acct").pop3Password, "fresh");
    EXPECT_EQ(sessiontest::storedAccount("acct").smtpPassword, "fresh");
    EXPECT_EQ(sessiontest::storedAccount("other").pop3Password, "");
}

TEST_F(SessionTest, UserTwiceDecidesAfresh) {
    Driver d;
    EXPECT_EQ(d.send("USER alice\r\n"), 0);
    d.server("+OK\r\n");
    EXPECT_EQ(d.send("USER alice\r\n"), 0);
    EXPECT_EQ(d.session->steppedAside, 0);
    EXPECT_EQ(d.session->proxyHeld, 1);
    EXPECT_EQ(d.session->threadHeld, 1);
    d.server("+OK\r\n");
    EXPECT_EQ(d.send("PASS stored-pw\r\n"), 0);
    d.server("+OK\r\n");
    EXPECT_EQ(d.session->loggedIn, 1);
    EXPECT_EQ(d.command("USER alice\r\n"), reply::kLoggedOn);
    EXPECT_EQ(d.command("PASS x\r\n"), reply::kLoggedOn);
}

TEST_F(SessionTest, CloseWithoutLoginLeavesNothingHeld) {
    Driver d;
    EXPECT_EQ(d.send("USER alice\r\n"), 0);
    EXPECT_TRUE(busy(".pxy"));
    EXPECT_EQ(d.session->startFilteringSession(), 0);
    EXPECT_FALSE(busy(".pxy"));
    EXPECT_FALSE(busy(".thd"));
}

TEST_F(SessionTest, DestroyedSessionLeavesNothingHeld) {
    {
        Driver d;
        EXPECT_EQ(d.send("USER alice\r\n"), 0);
        EXPECT_TRUE(busy(".pxy"));
    }
    EXPECT_FALSE(busy(".pxy"));
    EXPECT_FALSE(busy(".thd"));
}

TEST_F(SessionTest, CloseHandsTheAccountToARun) {
    Driver d;
    d.serverLogin("alice", "stored-pw");
    int calls = 0;
    testsupport::installLauncher([&](SENTRELCONTEXT& s) {
        ++calls;
        EXPECT_EQ(s.proxyHeld, 1);
        EXPECT_EQ(s.threadHeld, 0);
        EXPECT_EQ(s.password, "stored-pw");
        EXPECT_EQ(s.userName, "alice");
        s.releaseProxySession();
        // The run takes both, as its thread would.
        SENTRELCONTEXT run(0, engine::kSessionPop3, 110, s.serverAddress);
        run.account = s.account;
        EXPECT_EQ(run.lockThreadSession(1), 1);
        EXPECT_EQ(run.lockProxySession(1), 1);
        return 1;
    });
    EXPECT_EQ(d.session->startFilteringSession(), 1);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(busy(".pxy"));
}

TEST_F(SessionTest, LauncherThatKeepsTheMutexStillLeavesNothingHeld) {
    Driver d;
    d.serverLogin("alice", "stored-pw");
    testsupport::installLauncher([](SENTRELCONTEXT&) { return 0; });
    EXPECT_EQ(d.session->startFilteringSession(), 0);
    EXPECT_FALSE(busy(".pxy"));
}

TEST_F(SessionTest, MutexCalls) {
    SENTRELCONTEXT s(0, engine::kSessionPop3, 110, loopback());
    EXPECT_EQ(s.lockProxySession(1), 0); // no account: no name
    s.account = account;
    EXPECT_EQ(s.lockProxySession(1), 1);
    EXPECT_EQ(s.lockProxySession(1), 0); // already have it
    SENTRELCONTEXT t(0, engine::kSessionPop3, 110, loopback());
    t.account = account;
    EXPECT_EQ(t.lockProxySession(1), 0); // busy
    EXPECT_EQ(t.releaseProxySession(), 0);
    EXPECT_EQ(s.releaseProxySession(), 1);
    EXPECT_EQ(s.releaseProxySession(), 0);
    EXPECT_EQ(t.lockProxySession(1), 1);
    // Busy even while the holder no longer owns it, only has it open.
    ASSERT_TRUE(t.proxyMutex);
    EXPECT_TRUE(t.proxyMutex->release());
    EXPECT_EQ(s.lockProxySession(1), 0);
    EXPECT_EQ(t.releaseProxySession(), 0); // closed, not owned
    EXPECT_EQ(s.lockProxySession(1), 1);
    EXPECT_EQ(engine::sessionMutexBase(account), "acct.pop3");
    EmailAccount noUser = account;
    noUser.pop3Account.clear();
    EXPECT_EQ(engine::sessionMutexBase(noUser), "");
    EXPECT_EQ(engine::proxyEventName(account), "acctVeltraneMailvaneProxy");
    account.accountName = toCi(std::string(300, 'n'));
    SENTRELCONTEXT u(0, engine::kSessionPop3, 110, loopback());
    u.account = account;
    EXPECT_EQ(u.lockThreadSession(1), 0); // the name would be over 259 characters
}

TEST_F(SessionTest, TwoSessionsOfOneAccountAtOnce) {
    approveTwo();
    Driver first;
    first.serverLogin("alice", "stored-pw");
    Driver second;
    EXPECT_EQ(second.command("USER alice\r\n"), reply::kUser);
    EXPECT_EQ(second.command("PASS stored-pw\r\n"), reply::kPass);
    EXPECT_EQ(second.command("UIDL 1\r\n"), "+OK 1 uid-1\r\n");
    EXPECT_EQ(first.command("UIDL 1\r\n"), "+OK 1 uid-1\r\n");
}

TEST_F(SessionTest, UserWithoutANameChoosesByTheServerAddress) {
    Driver d;
    EXPECT_EQ(d.send("USER\r\n"), 0);
    EXPECT_EQ(d.session->account.accountName, "acct");
    Driver e;
    std::string longName(400, 'u');
    EXPECT_EQ(e.command("USER " + longName + "\r\n"), reply::kUserInvalid);
    EXPECT_EQ(e.session->userName.size(), engine::kMaxLoginText);
}

TEST_F(SessionTest, AccountFromTheMailProgramsSettings) {
    sessiontest::saveAccounts({});
    ASSERT_TRUE(platform::writeFileAtomic(
        env.root() + "/.mailrc", "set folder=pop3://carol@127.0.0.1\nset smtp=smtp://127.0.0.1\n"
                                 "set from=carol@example.test\n"));
    std::string dir;
    ASSERT_EQ(getSentrelPath(dir), 1);
    ASSERT_TRUE(platform::writeFileAtomic(dir + "/ruv.adb", "template bytes"));
    Driver d;
    EXPECT_EQ(d.send("USER carol\r\n"), 0);
    const cistring name = d.session->account.accountName;
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(sessiontest::storedAccount(toCs(name)).pop3Account, "carol");
    EXPECT_EQ(testsupport::slurp(adbPathFor(view(name))), "template bytes");
    // An address database that exists is never replaced by the template.
    ASSERT_TRUE(platform::writeFileAtomic(adbPathFor(view(name)), "mine"));
    sessiontest::saveAccounts({});
    Driver e;
    EXPECT_EQ(e.send("USER carol\r\n"), 0);
    EXPECT_EQ(testsupport::slurp(adbPathFor(view(name))), "mine");
}

TEST_F(SessionTest, IncompleteAccountAsksForTheDialog) {
    sessiontest::saveAccounts({});
    ASSERT_TRUE(
        platform::writeFileAtomic(env.root() + "/.mailrc", "set folder=pop3://dave@127.0.0.1\n"));
    struct Dialogs : engine::Outward {
        int asked = 0;
        int showEmailConfigDialog(EmailAccount& a) override {
            ++asked;
            a.emailAddress = "dave@example.test";
            a.smtpServer = "127.0.0.1";
            return 1;
        }
        int showSMTPConfigDialog(EmailAccount&) override { return 0; }
    };
    auto dialogs = std::make_shared<Dialogs>();
    Dialogs* seen = dialogs.get();
    engine::installOutward(std::move(dialogs));
    Driver d;
    EXPECT_EQ(d.send("USER dave\r\n"), 0);
    EXPECT_EQ(seen->asked, 1);
    engine::installOutward(nullptr);
    ASSERT_FALSE(ui->messageBoxes().empty());
    EXPECT_NE(ui->messageBoxes()[0].text.find("is incomplete.  Please providing the missing"),
              std::string::npos);
    EXPECT_EQ(ui->messageBoxes()[0].caption, "Veltrane Mailvane 2005");
    EXPECT_EQ(sessiontest::storedAccount(toCs(d.session->account.accountName)).emailAddress,
              "dave@example.test");
}

TEST_F(SessionTest, AuthLoginLinesCannotSmuggleCommands) {
    Driver d;
    EXPECT_EQ(d.command("AUTH LOGIN\r\n"), reply::kAuth);
    EXPECT_EQ(d.command(base64Encode("alice\r\nDELE 1") + "\r\n"), reply::kAuthRefused);
    EXPECT_EQ(d.command("AUTH LOGIN\r\n"), reply::kAuth);
    EXPECT_EQ(d.command("not base64!\r\n"), reply::kAuthRefused);
    EXPECT_EQ(d.command("AUTH LOGIN\r\n"), reply::kAuth);
    EXPECT_EQ(d.send(base64Encode("alice") + "\r\n"), 1);
    d.server("+OK\r\n");
    EXPECT_EQ(d.command(base64Encode("pw\nQUIT") + "\r\n"), reply::kAuthRefused);
    EXPECT_EQ(d.toServer, "USER alice\r\n");
    EXPECT_EQ(d.session->loggedIn, 0);
    EXPECT_EQ(d.command("STAT\r\n"), reply::kNotLoggedOn);
}

// --- Local replies --------------------------------------------------------------------

TEST_F(SessionTest, EmptyListAndCapa) {
    Driver d;
    d.serverLogin("alice", "stored-pw");
    EXPECT_EQ(d.command("STAT\r\n"), "+OK 0 0\r\n");
    EXPECT_EQ(d.command("LIST\r\n"), "+OK Mailvane virtual LIST follows\r\n0 messages (0 "
                                     "octets)\r\n.\r\n");
    EXPECT_EQ(d.command("UIDL\r\n"), "+OK Mailvane virtual UIDL follows\r\n.\r\n");
    EXPECT_EQ(d.command("CAPA\r\n"), "+OK Mailvane Capabilty List Follows\r\nTOP\r\nUSER\r\n"
                                     "UIDL\r\nIMPLEMENTATION nurvo\r\n.\r\n");
}

TEST_F(SessionTest, StatTotalIsTheSumOfTheListAndSkipsWhatCannotBeServed) {
    approveTwo();
    sessiontest::approve(account, "uid-0-pending", kMsg1, MessageRecord::Pending);
    sessiontest::approve(account, "uid-3", kMsg1);
    ASSERT_TRUE(platform::writeFileAtomic(cacheFilePath(account.accountName, "uid-3"),
                                          "+OK 3 octets\r\ncut short"));
    Driver d;
    d.serverLogin("alice", "stored-pw");
    ASSERT_EQ(d.session->virtualList._size(), 2u);
    uint64_t sum = 0;
    for (const auto& [n, e] : d.session->virtualList)
        sum += e.size;
    EXPECT_EQ(d.session->virtualTotal, sum);
    EXPECT_EQ(d.command("STAT\r\n"), stat(2, sum));
    EXPECT_FALSE(platform::fileExists(cacheFilePath(account.accountName, "uid-3")));
}

TEST_F(SessionTest, MissingCacheFileIsOneErrLine) {
    approveTwo();
    Driver d;
    d.serverLogin("alice", "stored-pw");
    ASSERT_TRUE(platform::removeFile(cacheFilePath(account.accountName, "uid-2")));
    EXPECT_EQ(d.command("RETR 2\r\n"), "-ERR Mailvane Local file is missing.\r\n");
    EXPECT_EQ(d.command("TOP 2 0\r\n"), "-ERR Mailvane Local file is missing.\r\n");
    // A file altered behind the session's back is not served either.
    ASSERT_TRUE(platform::writeFileAtomic(cacheFilePath(account.accountName, "uid-1"),
                                          "+OK 5 octets\r\nhello"));
    EXPECT_EQ(d.command("RETR 1\r\n"), "-ERR Mailvane Local file is missing.\r\n");
    EXPECT_EQ(d.command("NOOP\r\n"), reply::kNoop);
}

TEST_F(SessionTest, DeleMarksAndQuitDeletes) {
    approveTwo();
    const std::string c1 = cacheFilePath(account.accountName, "uid-1");
    {
        Driver d;
        d.serverLogin("alice", "stored-pw");
        const std::string before = d.command("UIDL\r\n");
        EXPECT_EQ(d.command("DELE 1\r\n"), reply::kDele);
        EXPECT_EQ(d.command("DELE 1\r\n"), reply::kDele);
        EXPECT_EQ(d.command("UIDL\r\n"), before); // still listed in this session
        EXPECT_EQ(d.command("STAT\r\n"), stat(2, d.session->virtualTotal));
        EXPECT_EQ(d.command("RETR 1\r\n"), reply::kMissingFile);
        EXPECT_TRUE(platform::fileExists(c1));
        // The session breaks off: nothing is deleted.
    }
    EXPECT_TRUE(platform::fileExists(c1));
    std::string del;
    {
        Driver probe;
        probe.serverLogin("alice", "stored-pw");
        del = probe.session->getDelFileName();
        EXPECT_FALSE(platform::fileExists(del));
        EXPECT_EQ(probe.command("DELE 1\r\n"), reply::kDele);
        EXPECT_EQ(probe.command("RSET\r\n"), reply::kRset);
        EXPECT_EQ(probe.command("RETR 1\r\n"), sessiontest::cachedReply(kMsg1));
        EXPECT_EQ(probe.command("DELE 2\r\n"), reply::kDele);
        EXPECT_EQ(probe.command("QUIT\r\n"), reply::kQuit);
        EXPECT_EQ(probe.session->ended, 1);
        EXPECT_TRUE(platform::fileExists(c1));
        EXPECT_FALSE(platform::fileExists(cacheFilePath(account.accountName, "uid-2")));
        QuarantineSet queue;
        ASSERT_EQ(loadQuarantineSet(del, queue), LoadStatus::Loaded);
        EXPECT_EQ(queue._size(), 1u);
        EXPECT_TRUE(queue.locate("uid-2"));
    }
    // The next session no longer lists it.
    Driver next;
    next.serverLogin("alice", "stored-pw");
    EXPECT_EQ(next.command("UIDL\r\n"),
              std::string(reply::kUidlHead) + "1 uid-1\r\n" + std::string(reply::kEnd));
}

TEST_F(SessionTest, QuitKeepsTheCacheWhenTheDeleteQueueIsDamaged) {
    approveTwo();
    Driver d;
    d.serverLogin("alice", "stored-pw");
    const std::string del = d.session->getDelFileName();
    ASSERT_TRUE(platform::writeFileAtomic(del, "not a delete queue"));
    EXPECT_EQ(d.command("DELE 1\r\n"), reply::kDele);
    EXPECT_EQ(d.command("QUIT\r\n"), reply::kQuit);
    EXPECT_EQ(testsupport::slurp(del), "not a delete queue");
    EXPECT_TRUE(platform::fileExists(cacheFilePath(account.accountName, "uid-1")));
}

TEST_F(SessionTest, AfterQuitTheConnectionReadsAsClosed) {
    Driver d;
    EXPECT_EQ(d.command("QUIT\r\n"), reply::kQuit);
    char b[16];
    WSABUF w{sizeof b, b};
    DWORD got = 99, flags = 0;
    EXPECT_EQ(d.session->processPreRecv(&w, 1, &got, &flags), 1);
    EXPECT_EQ(got, 0u);
}

TEST_F(SessionTest, RetrOfEverySize) {
    std::vector<std::string> bodies = {"", ".\r\n", "..\r\n.x\r\n"};
    for (size_t size : {4095u, 4096u, 4097u, 8193u, 70000u, 5u << 20}) {
        std::string body;
        while (body.size() < size)
            body += (body.size() % 3 == 0 ? ".line beginning with a dot\r\n" : "plain line\r\n");
        bodies.push_back(body);
    }
    int i = 0;
    for (const std::string& body : bodies)
        sessiontest::approve(account, "m" + std::to_string(++i), "Subject: s\r\n\r\n" + body);
    Driver d;
    d.serverLogin("alice", "stored-pw");
    for (int n = 1; n <= i; ++n) {
        // virtual numbers follow the UIDs' order; "m1" < "m10"... so look the UID up
        const HostMsgRecord* e = d.session->virtualList.locate(n);
        ASSERT_TRUE(e);
        const std::string expected = testsupport::slurp(cacheFilePath(account.accountName, e->uid));
        SCOPED_TRACE(e->uid);
        EXPECT_EQ(d.command("RETR " + std::to_string(n) + "\r\n"), expected);
        EXPECT_EQ(d.command("LIST " + std::to_string(n) + "\r\n"),
                  "+OK " + std::to_string(n) + " " + std::to_string(expected.size()) + "\r\n");
    }
}

TEST_F(SessionTest, PeekThenReadGivesTheSameBytesForEveryReceiveSize) {
    // Small receives on a short message, large ones on a message past the read-ahead size.
    const std::vector<std::pair<int, std::vector<size_t>>> plans = {
        {40, {1, 2, 3, 7}}, {2000, {64, 100, 1000, 4096, 8192, 8193, 9000}}};
    for (const auto& [lines, sizes] : plans) {
        std::string body;
        for (int k = 0; k < lines; ++k)
            body += (k % 5 ? "line " + std::to_string(k) + "\r\n" : ".dot\r\n");
        const std::string message = "Subject: s\r\n\r\n" + body;
        sessiontest::approve(account, "uid-1", message);
        const std::string cached = sessiontest::cachedReply(message);
        const std::string expected =
            "+OK 1 " + std::to_string(cached.size()) + "\r\n" + cached + std::string(reply::kQuit);
        for (size_t size : sizes) {
            for (size_t readSize : {size, size * 2 + 1, size / 2 + 1}) {
                SCOPED_TRACE(std::to_string(size) + "/" + std::to_string(readSize));
                Driver d;
                d.serverLogin("alice", "stored-pw");
                ASSERT_EQ(d.send("LIST 1\r\nRETR 1\r\nQUIT\r\n"), 1);
                std::string got;
                std::string pbuf(size, '\0'), rbuf(readSize, '\0');
                for (int guard = 0; d.session->replyMode != 0 && guard < 100000; ++guard) {
                    WSABUF p{static_cast<ULONG>(size), pbuf.data()};
                    DWORD peeked = 0, flags = MSG_PEEK;
                    ASSERT_EQ(d.session->processPreRecv(&p, 1, &peeked, &flags), 1);
                    WSABUF r{static_cast<ULONG>(readSize), rbuf.data()};
                    DWORD read = 0, none = 0;
                    ASSERT_EQ(d.session->processPreRecv(&r, 1, &read, &none), 1);
                    ASSERT_GT(read, 0u);
                    const size_t same = std::min<size_t>(peeked, read);
                    ASSERT_EQ(std::string(pbuf.data(), same), std::string(rbuf.data(), same));
                    got.append(rbuf.data(), read);
                }
                EXPECT_EQ(got, expected);
            }
        }
    }
}

TEST_F(SessionTest, ReadsOfEverySizeAcrossBuffers) {
    approveTwo();
    for (size_t size : {1u, 5u, 4096u}) {
        Driver d;
        d.serverLogin("alice", "stored-pw");
        ASSERT_EQ(d.send("RETR 2\r\nSTAT\r\n"), 1);
        std::string a(size, '\0'), b(size + 3, '\0'), got;
        while (d.session->replyMode != 0) {
            WSABUF bufs[2] = {{static_cast<ULONG>(size), a.data()},
                              {static_cast<ULONG>(size + 3), b.data()}};
            DWORD n = 0, flags = 0;
            ASSERT_EQ(d.session->processPreRecv(bufs, 2, &n, &flags), 1);
            got.append(a.data(), std::min<size_t>(n, size));
            if (n > size)
                got.append(b.data(), n - size);
        }
        EXPECT_EQ(got, sessiontest::cachedReply(kMsg2) + stat(2, d.session->virtualTotal));
    }
}

// --- Secrets --------------------------------------------------------------------------

// A session's copies of the password (its own, its account's, the account list's) are
// overwritten when it ends: nothing of them is left in the memory it lets go.
TEST_F(SessionTest, AnEndedSessionLeavesNoPasswordBehind) {
    const std::string pw = "Pw-Zq9";         // short: kept in the objects themselves
    const std::string stored = "Stored-Zq9"; // the account list's
    account.pop3Password = stored;
    account.smtpPassword = stored;
    account.smtpAccount = account.pop3Account; // SMTP logs in as POP3: it takes the password
    sessiontest::saveAccounts({account});
    std::vector<std::string> released;
    static std::vector<std::string>* seen = nullptr;
    seen = &released;
    platform::setSecretReleaseObserverForTest([](const unsigned char* block, size_t bytes) {
        seen->emplace_back(reinterpret_cast<const char*>(block), bytes);
    });
    alignas(SENTRELCONTEXT) static unsigned char storage[sizeof(SENTRELCONTEXT)];
    std::fill(std::begin(storage), std::end(storage), 0);
    {
        SENTRELCONTEXT* s =
            ::new (storage) SENTRELCONTEXT(7, engine::kSessionPop3, 110, loopback());
        s->resetLoginState();
        EXPECT_EQ(s->processSendBuffer("USER alice\r\n"), 0);
        s->processPostRecv("+OK\r\n");
        EXPECT_EQ(s->processSendBuffer("PASS " + pw + "\r\n"), 0);
        s->processPostRecv("+OK Logged in.\r\n");
        ASSERT_EQ(s->loggedIn, 1);
        ASSERT_EQ(s->password, pw);
        ASSERT_EQ(s->account.pop3Password, pw);
        ASSERT_EQ(s->account.smtpPassword, pw);
        s->authLine = "AUTH PLAIN " + std::string(40, 'A');
        s->~SENTRELCONTEXT(); // what the session heap gets back
    }
    platform::setSecretReleaseObserverForTest(nullptr);
    const std::string bytes(reinterpret_cast<const char*>(storage), sizeof storage);
    EXPECT_EQ(bytes.find(pw), std::string::npos);
    EXPECT_EQ(bytes.find(stored), std::string::npos);
    EXPECT_FALSE(released.empty()); // the AUTH line's heap block
    for (const std::string& block : released)
        EXPECT_EQ(block.find_first_not_of('\0'), std::string::npos);
    EXPECT_EQ(sessiontest::storedAccount("acct").pop3Password, pw);
}

TEST_F(SessionTest, NoPasswordOrAuthArgumentReachesTheLog) {
    // Every command line and its dump is logged in the debug mode: the one to look at.
    platform::RegKey product;
    ASSERT_EQ(product.create(platform::Hive::LocalMachine, ruvutils::settings::kProductKey),
              platform::kRegSuccess);
    ASSERT_EQ(product.setDword(ruvutils::settings::kDebug.value, 1), platform::kRegSuccess);
    const std::string pw = "Zq7-secret-Pw";
    const std::string plain = base64Encode(std::string("\0alice\0", 7) + pw);
    {
        Driver d; // forwarded path
        d.serverLogin("alice", pw);
    }
    {
        auto run = hold(".pxy"); // local path
        Driver d;
        d.command("USER alice\r\n");
        d.command("PASS " + pw + "\r\n");
    }
    {
        Driver d; // AUTH LOGIN answered here, the login forwarded as USER/PASS
        EXPECT_EQ(d.command("AUTH LOGIN\r\n"), reply::kAuth);
        EXPECT_EQ(d.send(base64Encode("alice") + "\r\n"), 1);
        d.server("+OK\r\n");
        EXPECT_EQ(d.send(base64Encode(pw) + "\r\n"), 1);
        EXPECT_EQ(d.toServer, "USER alice\r\nPASS " + pw + "\r\n");
        d.server("+OK\r\n");
        EXPECT_EQ(d.session->loggedIn, 1);
    }
    {
        Driver d; // before the proxy mode: only logged
        d.session->processPreSend("AUTH PLAIN " + plain + "\r\n");
        d.session->processPostRecv("-ERR no\r\n");
        d.session->processPreSend("AUTH PLAIN\r\n");
        d.session->processPostRecv("+ \r\n");
        d.session->processPreSend(plain.substr(0, 5));
        d.session->processPreSend(plain.substr(5) + "\r\n");
        d.session->processPostRecv("+OK\r\n");
        d.session->processPreSend("APOP alice c4c9334bac560ecc979e58001b3e22fb\r\n");
        d.session->processPreSend("AUTH LOGIN\r\n");
        d.session->processPostRecv("+ VXNlcm5hbWU6\r\n");
        d.session->processPreSend(base64Encode("alice") + "\r\n");
        d.session->processPostRecv("+ UGFzc3dvcmQ6\r\n");
        d.session->processPreSend(base64Encode(pw) + "\r\n");
        d.session->processPostRecv("+OK\r\n");
    }
    {
        Driver d(engine::kSessionSmtp, loopback(25)); // SMTP AUTH
        d.send("EHLO me\r\n");
        d.server("250 ok\r\n");
        d.send("AUTH LOGIN\r\n");
        d.server("334 VXNlcm5hbWU6\r\n");
        d.send(base64Encode("alice") + "\r\n");
        d.server("334 UGFzc3dvcmQ6\r\n");
        d.send(base64Encode(pw) + "\r\n");
        d.server("235 ok\r\n");
        d.send("AUTH PLAIN " + plain + "\r\n");
    }
    const std::string log = testsupport::slurp(diagnosticLogPath());
    ASSERT_NE(log.find("processSendBuffer"), std::string::npos);
    ASSERT_NE(log.find("processPreSend"), std::string::npos);
    for (const std::string& secret : {pw, base64Encode(pw), plain, plain.substr(5),
                                      std::string("c4c9334bac560ecc979e58001b3e22fb")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    // Nor in hex dumps: the first bytes of the password as hex pairs.
    EXPECT_EQ(log.find("5a 71 37 2d 73 65 63"), std::string::npos);
}

} // namespace
