// interception_test - mail connections through the provider: classification at connect, the
// POP3 proxy mode with its local replies, select's own readiness, and the close that hands an
// account to a filtering run. The mail server is a scripted one on loopback.
#include "provider_support.h"
#include "support/outward_doors.h"
#include "support/script_server.h"

#include "engine/session/session.h"
#include "platform/files.h"
#include "platform/named_mutex.h"
#include "platform/registry.h"
#include "ruvutils/log.h"
#include "ruvutils/ruvutils.h"
#include "ruvutils/settings_catalog.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

using namespace ruvutils;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lsptest::Started;
using testsupport::ScriptServer;

// Sets how long the mail port lists are trusted without a look at the hive, for a scope.
class LookAgain {
public:
    explicit LookAgain(int64_t nanoseconds) : before_(ruvlsp::setPortListsLookAgain(nanoseconds)) {}
    ~LookAgain() { ruvlsp::setPortListsLookAgain(before_); }

private:
    int64_t before_;
};
constexpr int64_t kHour = int64_t{3600} * 1000000000;

constexpr const char* kAccount = "Home Mail";
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "pw-Zq9!x7";
const std::string kLocalUser = "+OK Mailvane POP3 User requires password.\r\n";
const std::string kLocalPass = "+OK Mailvane POP3 User successfully logged on.\r\n";
const std::string kQuit = "+OK Mailvane POP3 User logged off.\r\n";

class InterceptionTest : public ::testing::Test {
protected:
    void SetUp() override {
        catalogue_.installOurs();
        started_.emplace();
        ASSERT_EQ(p().result, 0);
        oldDoor_ = testsupport::installLauncher([this](engine::SENTRELCONTEXT& s) {
            ++runs_;
            loggedInAtRun_ = s.loggedIn;
            s.releaseProxySession();
            return 1;
        });
        engine::Timings t = engine::timings();
        t.refusedCloseDelay = 0ms;
        oldTimings_ = engine::setTimings(t);
    }
    void TearDown() override {
        started_.reset();
        engine::installOutward(oldDoor_);
        engine::setTimings(oldTimings_);
    }

    Started& p() { return *started_; }
    const WSPPROC_TABLE& t() { return started_->table; }

    static void listPort(const char* key, uint16_t port, uint32_t value = 1) {
        platform::RegKey k;
        ASSERT_EQ(k.create(platform::Hive::CurrentUser, key), platform::kRegSuccess);
        ASSERT_EQ(k.setDword(std::to_string(port), value), platform::kRegSuccess);
    }

    static void saveAccount(bool enabled = true, const std::string& password = "") {
        EmailAccount a;
        a.accountName = toCi(kAccount);
        a.pop3Account = toCi(kUser);
        a.pop3Server = toCi("127.0.0.1");
        a.emailAddress = toCi("alice@example.test");
        a.smtpServer = toCi("127.0.0.1");
        a.application = "Other";
        a.enabled = enabled;
        a.keepDisabled = !enabled;
        a.pop3Password = password;
        EmailAccountSet set;
        set.add(a);
        ASSERT_EQ(saveAccountSet(set), 1);
    }

    SOCKET connectTo(uint16_t port) {
        SOCKET s = p().tcp();
        EXPECT_NE(s, INVALID_SOCKET);
        EXPECT_EQ(p().connect(s, port), 0);
        return s;
    }

    // Receives until a whole line (or closed: ""), one receive at a time.
    std::string line(SOCKET s) {
        std::string text, got;
        while (text.find("\r\n") == std::string::npos) {
            long n = p().recv(s, got, 1);
            if (n <= 0)
                break;
            text += got;
        }
        return text;
    }

    // The record of a socket, for looking at its state.
    struct View {
        bool proxyOn, isPop3, isSmtp, isImap, internal, hasSession;
        int loggedIn;
    };
    View view(SOCKET s) {
        int err = 0;
        ruvlsp::SocketRef r(s, &err);
        EXPECT_TRUE(r);
        if (!r)
            return {};
        std::lock_guard<std::mutex> g(r->lock);
        return {r->proxyOn,
                r->isPop3,
                r->isSmtp,
                r->isImap,
                r->internal,
                r->session != nullptr,
                r->session ? r->session->loggedIn : 0};
    }

    static bool busy(const char* which) {
        return platform::NamedMutex::exists(std::string(kAccount) + ".pop3." + which);
    }

    // Holds the account as a filtering run does, so sessions take the local path.
    static std::optional<platform::NamedMutex> holdAccount() {
        auto m = platform::NamedMutex::create(std::string(kAccount) + ".pop3.pxy");
        EXPECT_TRUE(m);
        if (m) {
            EXPECT_EQ(m->wait(0), platform::NamedMutex::WaitResult::Acquired);
        }
        return m;
    }

    int select(WSFDSET* r, WSFDSET* w, WSFDSET* e, long seconds, int* err) {
        timeval tv{seconds, 0};
        return t().lpWSPSelect(0, r, w, e, &tv, err);
    }

    testsupport::TempEnv env_;
    lsptest::Catalogue catalogue_{env_};
    std::optional<Started> started_;
    std::shared_ptr<engine::Outward> oldDoor_;
    engine::Timings oldTimings_;
    std::atomic<int> runs_{0};
    std::atomic<int> loggedInAtRun_{-1};
};

TEST_F(InterceptionTest, PortsAreClassifiedByTheBuiltInOnesAndTheRegistryLists) {
    listPort(ruvutils::settings::kPopPortsKey, 1110);
    listPort(ruvutils::settings::kPopPortsKey, 1111, 0);
    listPort(ruvutils::settings::kSmtpPortsKey, 2525);
    listPort(ruvutils::settings::kImapPortsKey, 1143);
    struct Case {
        uint16_t port;
        int pop, smtp, imap;
    };
    const Case cases[] = {
        {110, 1, 0, 0},  {25, 0, 1, 0},   {143, 0, 0, 1},  {1110, 1, 0, 0},
        {1111, 0, 0, 0}, {2525, 0, 1, 0}, {1143, 0, 0, 1}, {80, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(ruvlsp::IsPopPort(c.port), c.pop);
        EXPECT_EQ(ruvlsp::IsSmtpPort(c.port), c.smtp);
        EXPECT_EQ(ruvlsp::IsImapPort(c.port), c.imap);
    }
}

// The lists are read again after every change of the registry, however quick the change.
TEST_F(InterceptionTest, AChangedPortListCountsAtTheNextClassification) {
    platform::RegKey k;
    ASSERT_EQ(k.create(platform::Hive::CurrentUser, ruvutils::settings::kPopPortsKey),
              platform::kRegSuccess);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(k.setDword("2110", i % 2), platform::kRegSuccess);
        EXPECT_EQ(ruvlsp::IsPopPort(2110), i % 2) << i;
    }
    ASSERT_EQ(k.setDword("02111", 1), platform::kRegSuccess); // not a port's decimal name
    EXPECT_EQ(ruvlsp::IsPopPort(2111), 0);
    ASSERT_EQ(k.setDword("2110", 1), platform::kRegSuccess);
    EXPECT_EQ(ruvlsp::IsPopPort(2110), 1);
    platform::RegKey accounts;
    ASSERT_EQ(accounts.open(platform::Hive::CurrentUser, ruvutils::settings::kAccountsKey),
              platform::kRegSuccess);
    ASSERT_EQ(accounts.deleteTree("PopPorts"), platform::kRegSuccess);
    EXPECT_EQ(ruvlsp::IsPopPort(2110), 0);
    EXPECT_EQ(ruvlsp::IsPopPort(110), 1);
}

// The hive is looked at again at once after a registry write of this process or when the
// environment names another hive; a change only another process made (here: the file
// replaced behind the registry's back) waits for the next look, which the interval decides.
TEST_F(InterceptionTest, TheHiveIsLookedAtAfterOwnWritesAndOtherwiseNowAndThen) {
    const std::string hkcu = platform::hivePath(platform::Hive::CurrentUser);
    listPort(ruvutils::settings::kPopPortsKey, 3110);
    listPort(ruvutils::settings::kPopPortsKey, 3111);
    const std::string bothListed = testsupport::slurp(hkcu);
    listPort(ruvutils::settings::kPopPortsKey, 3111, 0);
    LookAgain hourly(kHour);
    EXPECT_EQ(ruvlsp::IsPopPort(3111), 0);

    ASSERT_TRUE(platform::writeFileAtomic(hkcu, bothListed));
    EXPECT_EQ(ruvlsp::IsPopPort(3111), 0) << "looked at the hive before the interval was over";
    listPort(ruvutils::settings::kSmtpPortsKey, 2526); // a write of this process
    EXPECT_EQ(ruvlsp::IsSmtpPort(2526), 1);
    EXPECT_EQ(ruvlsp::IsPopPort(3111), 1);

    ASSERT_TRUE(platform::writeFileAtomic(hkcu, bothListed));
    {
        LookAgain always(0);
        EXPECT_EQ(ruvlsp::IsSmtpPort(2526), 0);
    }

    const std::string elsewhere = env_.root() + "/other-hive";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    const std::string home = env_.hive();
    ASSERT_EQ(::setenv("RUV_HIVE_DIR", elsewhere.c_str(), 1), 0);
    EXPECT_EQ(ruvlsp::IsPopPort(3110), 0);
    ASSERT_EQ(::setenv("RUV_HIVE_DIR", home.c_str(), 1), 0);
    EXPECT_EQ(ruvlsp::IsPopPort(3110), 1);
}

// A hive that cannot be read (refused folder, damaged file) does not let a listed mail
// port through unwatched: the ports read before stay.
TEST_F(InterceptionTest, AnUnreadableRegistryKeepsThePortsListedBefore) {
    LookAgain always(0); // the spoiled hive is read at every classification
    listPort(ruvutils::settings::kPopPortsKey, 1110);
    listPort(ruvutils::settings::kSmtpPortsKey, 2525);
    ASSERT_EQ(ruvlsp::IsPopPort(1110), 1);
    const std::string hkcu = platform::hivePath(platform::Hive::CurrentUser);
    const std::string saved = testsupport::slurp(hkcu);
    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::function<void()> mend;
    };
    const std::vector<Case> cases = {
        {"hive folder others may write", [&] { ASSERT_EQ(::chmod(env_.hive().c_str(), 0777), 0); },
         [&] { ASSERT_EQ(::chmod(env_.hive().c_str(), 0700), 0); }},
        {"hive file damaged",
         [&] { ASSERT_TRUE(platform::writeFileAtomic(hkcu, std::string(8192, 'G'))); },
         [&] { ASSERT_TRUE(platform::writeFileAtomic(hkcu, saved)); }},
    };
    for (const Case& c : cases) {
        c.spoil();
        EXPECT_EQ(ruvlsp::IsPopPort(1110), 1) << c.what;
        EXPECT_EQ(ruvlsp::IsSmtpPort(2525), 1) << c.what;
        EXPECT_EQ(ruvlsp::IsPopPort(110), 1) << c.what;
        c.mend();
        EXPECT_EQ(ruvlsp::IsPopPort(1110), 1) << c.what;
    }
}

TEST_F(InterceptionTest, ConnectGivesMailPortsASessionAndOnlyIPv4PeersAreClassified) {
    ScriptServer pop("+OK ready\r\n", testsupport::pop3Answers(kUser, kPassword));
    ScriptServer smtp("220 ready\r\n", [](const std::string&) { return "250 ok\r\n"; });
    ScriptServer other("hello\r\n", [](const std::string&) { return ""; });
    listPort(ruvutils::settings::kPopPortsKey, pop.port());
    listPort(ruvutils::settings::kSmtpPortsKey, smtp.port());

    SOCKET a = connectTo(pop.port());
    View v = view(a);
    EXPECT_TRUE(v.isPop3 && v.hasSession && !v.proxyOn);
    SOCKET b = connectTo(smtp.port());
    v = view(b);
    EXPECT_TRUE(v.isSmtp && v.hasSession);
    SOCKET c = connectTo(other.port());
    v = view(c);
    EXPECT_FALSE(v.isPop3 || v.isSmtp || v.isImap || v.hasSession);

    // An address that is not a whole IPv4 one is never classified (the connect itself is
    // the next provider's to refuse).
    SOCKET d = p().tcp();
    sockaddr_in short4 = lsptest::loopback(pop.port());
    int err = 0;
    EXPECT_EQ(t().lpWSPConnect(d, reinterpret_cast<const sockaddr*>(&short4), 8, nullptr, nullptr,
                               nullptr, nullptr, &err),
              SOCKET_ERROR);
    v = view(d);
    EXPECT_FALSE(v.isPop3 || v.hasSession);
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(pop.port());
    six.sin6_addr = in6addr_loopback;
    t().lpWSPConnect(d, reinterpret_cast<const sockaddr*>(&six), sizeof six, nullptr, nullptr,
                     nullptr, nullptr, &err);
    v = view(d);
    EXPECT_FALSE(v.isPop3 || v.hasSession);

    // An internal socket never gets one.
    SOCKET e = p().tcp();
    {
        ruvlsp::SocketRef r(e, &err);
        std::lock_guard<std::mutex> g(r->lock);
        r->internal = true;
    }
    EXPECT_EQ(p().connect(e, pop.port()), 0);
    v = view(e);
    EXPECT_FALSE(v.isPop3 || v.hasSession);

    for (SOCKET s : {a, b, c, d, e})
        EXPECT_EQ(p().close(s), 0);
    EXPECT_EQ(runs_.load(), 0);
}

TEST_F(InterceptionTest, ARepeatedConnectOnAConnectionUnderWayKeepsItsSession) {
    ScriptServer pop("+OK ready\r\n", testsupport::pop3Answers(kUser, kPassword));
    listPort(ruvutils::settings::kPopPortsKey, pop.port());
    SOCKET s = p().tcp();
    ULONG on = 1;
    DWORD returned = 0;
    int err = 0;
    ASSERT_EQ(t().lpWSPIoctl(s, WSA_FIONBIO, &on, sizeof on, nullptr, 0, &returned, nullptr,
                             nullptr, nullptr, &err),
              0);
    const int first = p().connect(s, pop.port());
    EXPECT_TRUE(first == 0 || first == WSAEWOULDBLOCK) << first;
    engine::SENTRELCONTEXT* session;
    {
        ruvlsp::SocketRef r(s, &err);
        session = r->session;
    }
    ASSERT_NE(session, nullptr);
    for (int i = 0; i < 3; ++i) {
        const int again = p().connect(s, pop.port());
        EXPECT_TRUE(again == WSAEALREADY || again == WSAEISCONN) << again;
        ruvlsp::SocketRef r(s, &err);
        EXPECT_EQ(r->session, session);
    }
    EXPECT_EQ(p().close(s), 0);
}

// The first session of an account: USER and PASS reach the server, what follows is answered
// locally, QUIT ends it (the next receive reads as closed) and the close hands the account
// to a filtering run.
TEST_F(InterceptionTest, AForwardedLoginThenLocalRepliesAndARunAtTheClose) {
    saveAccount();
    ScriptServer pop("+OK ready\r\n", testsupport::pop3Answers(kUser, kPassword));
    listPort(ruvutils::settings::kPopPortsKey, pop.port());
    SOCKET s = connectTo(pop.port());
    EXPECT_EQ(line(s), "+OK ready\r\n");
    EXPECT_EQ(p().send(s, "user alice\r\n"), 12);
    EXPECT_TRUE(view(s).proxyOn);
    EXPECT_EQ(line(s), "+OK\r\n");
    const std::string pass = std::string("PASS ") + kPassword + "\r\n";
    EXPECT_EQ(p().send(s, pass), static_cast<long>(pass.size()));
    EXPECT_EQ(line(s), "+OK Logged in.\r\n");
    EXPECT_EQ(view(s).loggedIn, 1);
    EXPECT_TRUE(busy("pxy"));

    EXPECT_EQ(p().send(s, "STAT\r\n"), 6); // the whole length, though nothing went out
    EXPECT_EQ(line(s), "+OK 0 0\r\n");
    EXPECT_EQ(p().send(s, "QUIT\r\n"), 6);
    EXPECT_EQ(line(s), kQuit);
    std::string got;
    EXPECT_EQ(p().recv(s, got), 0); // closed, never a wait on the server
    EXPECT_EQ(p().recv(s, got), 0);
    EXPECT_EQ(pop.lines(),
              (std::vector<std::string>{"user alice", pass.substr(0, pass.size() - 2)}));

    EXPECT_EQ(p().close(s), 0);
    EXPECT_EQ(runs_.load(), 1);
    EXPECT_EQ(loggedInAtRun_.load(), 1);
    EXPECT_FALSE(busy("pxy"));
    EXPECT_FALSE(busy("thd"));
    EXPECT_EQ(testsupport::slurp(diagnosticLogPath()).find(kPassword), std::string::npos);
}

// While a filtering run holds the account the session answers the login itself, the socket
// is readable at once although the server sent nothing, and the close starts no run.
TEST_F(InterceptionTest, TheLocalPathIsReadyWithoutTheServer) {
    saveAccount(true, kPassword);
    auto held = holdAccount();
    ScriptServer pop("+OK ready\r\n", testsupport::pop3Answers(kUser, kPassword));
    listPort(ruvutils::settings::kPopPortsKey, pop.port());
    SOCKET s = connectTo(pop.port());
    EXPECT_EQ(line(s), "+OK ready\r\n");
    EXPECT_EQ(p().send(s, "USER alice\r\n"), 12);

    auto set = std::make_unique<WSFDSET>();
    wsFdZero(set.get());
    wsFdSet(s, set.get());
    int err = 0;
    const auto start = Clock::now();
    EXPECT_EQ(select(set.get(), nullptr, nullptr, 5, &err), 1);
    EXPECT_LT(Clock::now() - start, 1s); // cut to 61 microseconds, not the caller's 5 s
    EXPECT_TRUE(wsFdIsSet(s, set.get()));
    // The reply counts as readable bytes too.
    ULONG readable = 0;
    DWORD returned = 0;
    ASSERT_EQ(t().lpWSPIoctl(s, WSA_FIONREAD, nullptr, 0, &readable, sizeof readable, &returned,
                             nullptr, nullptr, nullptr, &err),
              0);
    EXPECT_EQ(readable, kLocalUser.size());

    EXPECT_EQ(line(s), kLocalUser);
    EXPECT_EQ(p().send(s, std::string("PASS ") + kPassword + "\r\n"),
              static_cast<long>(7 + std::strlen(kPassword)));
    EXPECT_EQ(line(s), kLocalPass);
    EXPECT_EQ(p().send(s, "STAT\r\n"), 6);
    EXPECT_EQ(line(s), "+OK 0 0\r\n");
    EXPECT_TRUE(pop.lines().empty()); // nothing of the dialogue reached the server
    EXPECT_EQ(p().close(s), 0);
    EXPECT_EQ(runs_.load(), 0);
}

TEST_F(InterceptionTest, SelectReportsEveryProxiedSocketThatIsReallyReady) {
    saveAccount(true, kPassword);
    auto held = holdAccount();
    ScriptServer pop("+OK ready\r\n", testsupport::pop3Answers(kUser, kPassword));
    listPort(ruvutils::settings::kPopPortsKey, pop.port());
    SOCKET a = connectTo(pop.port());
    SOCKET b = connectTo(pop.port());
    SOCKET quiet = connectTo(pop.port()); // not proxied
    for (SOCKET s : {a, b, quiet})
        EXPECT_EQ(line(s), "+OK ready\r\n");
    EXPECT_EQ(p().send(a, "USER alice\r\n"), 12);
    EXPECT_EQ(p().send(b, "USER alice\r\n"), 12);

    auto r = std::make_unique<WSFDSET>();
    auto w = std::make_unique<WSFDSET>();
    auto e = std::make_unique<WSFDSET>();
    auto fill = [&](WSFDSET* set, std::initializer_list<SOCKET> sockets) {
        wsFdZero(set);
        for (SOCKET s : sockets)
            set->fd_array[set->fd_count++] = s;
    };
    int err = 0;
    // a takes the local path and so holds the account's thread mutex: b's session steps
    // aside and its USER goes to the server. b is ready once the server's answer is in,
    // which a select naming a does not wait for (a's reply is ready at once), so wait for
    // b alone first.
    EXPECT_TRUE(view(a).proxyOn);
    EXPECT_FALSE(view(b).proxyOn);
    fill(r.get(), {b});
    ASSERT_EQ(select(r.get(), nullptr, nullptr, 5, &err), 1) << "the server's answer to b";

    // a holds the session's reply, b the server's: both are readable; the quiet one is not.
    // A reply to read is no exception.
    fill(r.get(), {a, quiet, b});
    fill(e.get(), {a, quiet, b});
    EXPECT_EQ(select(r.get(), nullptr, e.get(), 5, &err), 2);
    EXPECT_TRUE(wsFdIsSet(a, r.get()) && wsFdIsSet(b, r.get()));
    EXPECT_FALSE(wsFdIsSet(quiet, r.get()));
    EXPECT_EQ(e->fd_count, 0u);

    // The lower select fails (a handle no provider knows): only the proxied sockets that
    // are ready are reported, not the sets as they were passed.
    fill(r.get(), {a, quiet, SOCKET{0x4444}});
    fill(w.get(), {quiet});
    EXPECT_EQ(select(r.get(), w.get(), nullptr, 5, &err), 1);
    EXPECT_EQ(r->fd_count, 1u);
    EXPECT_EQ(r->fd_array[0], a);
    EXPECT_EQ(w->fd_count, 0u);

    // Limits: one socket a thousand times is one lower entry; more than 1024 entries fail.
    wsFdZero(r.get());
    for (UINT i = 0; i < WS_FD_SETSIZE; ++i)
        r->fd_array[r->fd_count++] = a;
    EXPECT_EQ(select(r.get(), nullptr, nullptr, 0, &err), 1);
    EXPECT_EQ(r->fd_count, 1u);
    r->fd_count = WS_FD_SETSIZE + 1;
    EXPECT_EQ(select(r.get(), nullptr, nullptr, 0, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAENOBUFS);
    EXPECT_EQ(select(nullptr, nullptr, nullptr, 0, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAEINVAL);
    fill(r.get(), {SOCKET{0x4444}});
    EXPECT_EQ(select(r.get(), nullptr, nullptr, 0, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAEINVAL); // no socket of the layer named

    // Once QUIT is answered and read, a's next receive reads as closed: readable, and an
    // exception for the except set.
    EXPECT_EQ(line(a), kLocalUser);
    EXPECT_EQ(p().send(a, "QUIT\r\n"), 6);
    EXPECT_EQ(line(a), kQuit);
    fill(r.get(), {a});
    fill(e.get(), {a});
    EXPECT_EQ(select(r.get(), nullptr, e.get(), 5, &err), 2);
    std::string got;
    EXPECT_EQ(p().recv(a, got), 0);

    for (SOCKET s : {a, b, quiet})
        EXPECT_EQ(p().close(s), 0);
}

TEST_F(InterceptionTest, ADisabledAccountStepsAsideAndStartsNoRun) {
    saveAccount(false);
    ScriptServer pop("+OK ready\r\n", testsupport::pop3Answers(kUser, kPassword));
    listPort(ruvutils::settings::kPopPortsKey, pop.port());
    SOCKET s = connectTo(pop.port());
    EXPECT_EQ(line(s), "+OK ready\r\n");
    EXPECT_EQ(p().send(s, "USER alice\r\n"), 12);
    View v = view(s);
    EXPECT_FALSE(v.proxyOn);
    EXPECT_FALSE(v.isPop3);
    EXPECT_EQ(line(s), "+OK\r\n");
    EXPECT_EQ(p().send(s, "STAT\r\n"), 6);
    EXPECT_EQ(line(s), "+OK 7 700\r\n"); // the server's own answer
    EXPECT_EQ(p().close(s), 0);
    EXPECT_EQ(runs_.load(), 0);
    EXPECT_FALSE(busy("pxy"));
}

TEST_F(InterceptionTest, AuthNtlmPassesThroughUntouched) {
    saveAccount();
    ScriptServer pop("+OK ready\r\n", [](const std::string& l) -> std::string {
        return l == "AUTH NTLM" ? "+ \r\n" : "+OK\r\n";
    });
    listPort(ruvutils::settings::kPopPortsKey, pop.port());
    SOCKET s = connectTo(pop.port());
    EXPECT_EQ(line(s), "+OK ready\r\n");
    EXPECT_EQ(p().send(s, "AUTH NTLM\r\n"), 11);
    EXPECT_EQ(line(s), "+ \r\n");
    EXPECT_EQ(p().send(s, "TlRMTVNTUAABAAAAB4IIAAAAAAAAAAAAAAAAAAAAAAA=\r\n"), 46);
    EXPECT_EQ(line(s), "+OK\r\n");
    EXPECT_FALSE(view(s).proxyOn);
    EXPECT_EQ(p().close(s), 0);
    EXPECT_EQ(runs_.load(), 0);
    EXPECT_EQ(pop.lines().size(), 2u);
}

// A program that peeks at the server's reply before reading it: the session reads each reply
// once, so a refused password is never taken for an accepted one.
TEST_F(InterceptionTest, APeekDoesNotFeedTheSessionTwice) {
    saveAccount();
    ScriptServer pop("+OK ready\r\n", testsupport::pop3Answers(kUser, kPassword));
    listPort(ruvutils::settings::kPopPortsKey, pop.port());
    SOCKET s = connectTo(pop.port());
    EXPECT_EQ(line(s), "+OK ready\r\n");
    EXPECT_EQ(p().send(s, "USER alice\r\nPASS wrong-one\r\n"), 28);
    std::string got, all;
    const auto deadline = Clock::now() + 10s;
    while (all.find("Authentication failed.\r\n") == std::string::npos && Clock::now() < deadline) {
        ASSERT_GT(p().recv(s, got, 4096, MSG_PEEK), 0);
        ASSERT_GT(p().recv(s, got, got.size()), 0);
        all += got;
    }
    EXPECT_EQ(all, "+OK\r\n-ERR [AUTH] Authentication failed.\r\n");
    EXPECT_EQ(view(s).loggedIn, 0);
    EXPECT_FALSE(busy("pxy"));
    EXPECT_FALSE(busy("thd"));
    EXPECT_EQ(p().close(s), 0);
    EXPECT_EQ(runs_.load(), 0);
}

TEST_F(InterceptionTest, SmtpDataReachesTheServerByteForByte) {
    ScriptServer smtp("220 ready\r\n", [](const std::string& l) -> std::string {
        if (l == "DATA")
            return "354 go on\r\n";
        if (l == "QUIT")
            return "221 bye\r\n";
        if (l == "." || l.rfind("EHLO", 0) == 0 || l.rfind("MAIL", 0) == 0 ||
            l.rfind("RCPT", 0) == 0)
            return "250 ok\r\n";
        return ""; // a line of the message
    });
    listPort(ruvutils::settings::kSmtpPortsKey, smtp.port());
    SOCKET s = connectTo(smtp.port());
    EXPECT_TRUE(view(s).isSmtp);
    EXPECT_EQ(line(s), "220 ready\r\n");
    const std::string dialogue[] = {
        "EHLO client.test\r\n",
        "MAIL FROM:<alice@example.test>\r\n",
        "RCPT TO:<carol@example.org>\r\n",
        "DATA\r\n",
        "Subject: hi\r\n\r\n..a dotted line\r\nbody\r\n.\r\n",
        "QUIT\r\n",
    };
    std::string sent;
    for (const std::string& d : dialogue) {
        EXPECT_EQ(p().send(s, d), static_cast<long>(d.size()));
        sent += d;
        line(s);
    }
    EXPECT_EQ(smtp.bytes(), sent);
    EXPECT_EQ(p().close(s), 0);
    EXPECT_EQ(runs_.load(), 0);
}

} // namespace
