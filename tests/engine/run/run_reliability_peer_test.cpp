// run_reliability_peer_test - filtering runs under faults, against Dovecot and the SMTP test
// server behind fault relays: POP3 and SMTP connections cut at random byte offsets, POP3
// servers that stop answering, SMTP servers that refuse, and RuvProc killed at random
// points of its run. After every fault no undecided message has left the server, every
// file of the account parses, no lock stays held, and the next run completes normally.
// The seeds are fixed, so a failure replays.
#include "engine/run/filtering_run.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/outward.h"
#include "engine/run/pop3_client.h"
#include "engine/run/run_launch.h"
#include "engine/session/message_store.h"
#include "engine/session/session.h"
#include "platform/files.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "pop3_fixtures.h"
#include "run_support.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/ruvutils.h"
#include "ruvutils/settings_catalog.h"
#include "support/peers.h"
#include "support/tempenv.h"

using namespace ruvutils;
using namespace ruvadb;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Peers;
using testsupport::PeersOptions;

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "alice-pw";
constexpr const char* kFriend = "friend@friends.test";
constexpr const char* kSpammer = "spam@bad.test";
// Seconds a POP3 read waits: short, so that stalled servers end a run quickly.
constexpr int kServerTimeout = 1;

// A relay on a loopback port in front of target, one connection at a time. Unlimited it
// passes everything; with a limit, once that many bytes went through (server to client,
// or both ways when countBoth) it cuts the connection (Cut) or stops forwarding and keeps
// both ends open until the client gives up (Stall). The count runs across connections:
// once the limit was reached every later connection is cut or stalled at once.
class Relay {
public:
    enum class Mode { Cut, Stall };

    Relay(uint16_t target, Mode mode, bool countBoth = false)
        : target_(target), mode_(mode), countBoth_(countBoth) {
        listen_ = pop3test::listenLoopback(port_);
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        stop_ = true;
        thread_.join();
        if (listen_ >= 0)
            ::close(listen_);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    uint16_t port() const { return port_; }
    size_t relayed() const { return relayed_.load(); }
    // A new limit (SIZE_MAX: none); the count starts again.
    void limit(size_t bytes) {
        relayed_ = 0;
        limit_ = bytes;
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
                serve(client);
        }
    }

    // How many of n bytes may pass now.
    size_t allowance(size_t n) const {
        const size_t done = relayed_.load();
        const size_t cap = limit_.load();
        return done >= cap ? 0 : std::min(n, cap - done);
    }

    void serve(int client) {
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = pop3test::loopbackIp();
        a.sin_port = htons(target_);
        bool blocked = false;
        if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            char buf[8192];
            while (!stop_) {
                if (!blocked && relayed_.load() >= limit_.load()) {
                    if (mode_ == Mode::Cut)
                        break;
                    blocked = true;
                }
                pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
                if (::poll(p, blocked ? 1 : 2, 50) <= 0)
                    continue;
                if (blocked) {
                    // Stalled: the client's bytes are swallowed until it closes.
                    if (::recv(client, buf, sizeof buf, 0) <= 0)
                        break;
                    continue;
                }
                if (p[0].revents && !pass(client, server, countBoth_, buf, sizeof buf))
                    break;
                if (p[1].revents && !pass(server, client, true, buf, sizeof buf))
                    break;
            }
        }
        ::shutdown(client, SHUT_RDWR);
        ::close(client);
        ::close(server);
    }

    // Moves one read from one end to the other, counted when counted; false when the
    // connection is to end.
    bool pass(int from, int to, bool counted, char* buf, size_t size) {
        const ssize_t n = ::recv(from, buf, size, 0);
        if (n <= 0)
            return false;
        size_t take = static_cast<size_t>(n);
        if (counted) {
            take = allowance(take);
            relayed_ += take;
        }
        if (take > 0 && !pop3test::sendAll(to, std::string_view(buf, take)))
            return false;
        return take == static_cast<size_t>(n) || mode_ == Mode::Stall;
    }

    uint16_t target_;
    Mode mode_;
    bool countBoth_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> relayed_{0};
    std::atomic<size_t> limit_{SIZE_MAX};
    std::thread thread_;
};

// The text of a header line of a raw message ("" when absent).
std::string subjectOf(const std::string& raw) {
    const size_t end = raw.find("\r\n\r\n");
    const std::string head = raw.substr(0, end);
    const size_t pos = head.find("Subject: ");
    if (pos == std::string::npos)
        return "";
    const size_t eol = head.find("\r\n", pos);
    return head.substr(pos + 9, eol == std::string::npos ? std::string::npos : eol - pos - 9);
}

// <build>/lib/veltrane-mailvane/RuvProc, from this test's own <build>/bin.
std::string builtRuvProc() {
    char self[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string exe(self, n > 0 ? static_cast<size_t>(n) : 0);
    const std::string bin = exe.substr(0, exe.rfind('/'));
    return bin.substr(0, bin.rfind('/')) + "/lib/veltrane-mailvane/RuvProc";
}

std::string procStat(pid_t pid) {
    return testsupport::slurp("/proc/" + std::to_string(pid) + "/stat");
}

// The live RuvProc whose parent is this process; -1 when none shows within timeout.
pid_t findRuvProc(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const std::string me = std::to_string(::getpid());
    do {
        if (DIR* d = ::opendir("/proc")) {
            pid_t found = -1;
            while (dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
                    continue;
                const pid_t pid = static_cast<pid_t>(std::stol(name));
                const std::string stat = procStat(pid);
                // "pid (comm) state ppid ..."
                const size_t close = stat.rfind(')');
                if (close == std::string::npos || stat.find("(RuvProc)") == std::string::npos)
                    continue;
                const std::string rest = stat.substr(close + 2);
                const std::string state = rest.substr(0, rest.find(' '));
                const std::string afterState = rest.substr(rest.find(' ') + 1);
                const std::string ppid = afterState.substr(0, afterState.find(' '));
                if (ppid == me && state != "Z") {
                    found = pid;
                    break;
                }
            }
            ::closedir(d);
            if (found > 0)
                return found;
        }
        std::this_thread::sleep_for(5ms);
    } while (Clock::now() < deadline);
    return -1;
}

// Waits until pid has ended (it may stay a zombie until reaped).
bool waitGone(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        const std::string stat = procStat(pid);
        const size_t close = stat.rfind(')');
        if (stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0))
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

class RunReliabilityPeerTest : public ::testing::Test {
protected:
    void SetUp() override { start(PeersOptions{}); }

    // The servers (Dovecot and SMTP, plus extra options), the account and its database.
    void start(PeersOptions options) {
        options.popUsers = {{kUser, kPassword}};
        options.smtp = true;
        peers = std::make_unique<Peers>(options);
        account = runtest::makeAccount("Alice", kUser, peers->pop3Port(), peers->smtpPort());
        runtest::prepareAdb(account);
        auto db = runtest::openAdb(account);
        adbInsert(*db, kFriend, ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL, 0);
        adbInsert(*db, kSpammer, ADB_BLOCKED_ADDRESS, ADB_TAG_MANUAL, 0);
        CSentrelAdb settings;
        ASSERT_EQ(settings.setServerTimeout(kServerTimeout), ADB_SUCCESS);
        ASSERT_EQ(engine::popServerTimeout(), kServerTimeout);
        base = engine::sessionMutexBase(account);
    }

    // An account copy that reaches POP3 (and SMTP, when given) through relays.
    EmailAccount through(uint16_t pop3, uint16_t smtp = 0) const {
        EmailAccount a = account;
        a.pop3Port = toCi(std::to_string(pop3));
        if (smtp != 0)
            a.smtpPort = toCi(std::to_string(smtp));
        return a;
    }

    // Delivers a mail and notes its subject under its sender.
    void deliver(const std::string& from, const std::string& subject, size_t bodyBytes = 40) {
        std::string body;
        const std::string line = "Some text of the message, line after line 0123456789.\r\n";
        while (body.size() + line.size() <= bodyBytes)
            body += body.size() % 7 == 0 ? "." + line : line;
        body += "end\r\n";
        peers->addMessage(kUser, runtest::mail(from, "alice@example.test", subject, body));
        sender[subject] = from;
        ++serial;
    }

    // A new mail from a friend, one from a stranger and now and then one from the blocked
    // sender; every fourth time the mail program deletes the first message it lists.
    void newMail(std::mt19937& random, const std::string& stranger) {
        std::uniform_int_distribution<size_t> size(40, 60000);
        deliver(kFriend, "note " + std::to_string(serial), size(random));
        deliver(stranger, "offer " + std::to_string(serial), size(random) / 8);
        if (serial % 3 == 0)
            deliver(kSpammer, "win " + std::to_string(serial));
        if (serial % 4 == 0)
            userDeletes();
    }

    void userDeletes() {
        const std::vector<std::string> listed = runtest::listedUids(account);
        if (listed.empty())
            return;
        std::unique_ptr<engine::SENTRELCONTEXT> s(new engine::SENTRELCONTEXT(
            0, engine::kSessionPop3, peers->pop3Port(), runtest::loopback(peers->pop3Port())));
        s->account = account;
        s->deletedSet.add(MessageRecord(listed.front().c_str(), "", ""));
        ASSERT_EQ(s->recordClientDeletion(), 1);
        // The subject of the cached message.
        const std::string cached =
            platform::readFile(cacheFilePath(account.accountName, listed.front())).value_or("");
        const std::string subject = subjectOf(cached.substr(cached.find("\r\n") + 2));
        ASSERT_FALSE(subject.empty());
        deletedByUser.insert(subject);
    }

    // The subjects in the mailbox, once two readings agree (Dovecot may still be moving
    // files of a connection that was just cut).
    std::multiset<std::string> onServer() const {
        auto read = [this] {
            std::multiset<std::string> out;
            for (const std::string& m : peers->messages(kUser))
                out.insert(subjectOf(m));
            return out;
        };
        std::multiset<std::string> last = read();
        for (int i = 0; i < 40; ++i) {
            std::this_thread::sleep_for(10ms);
            std::multiset<std::string> now = read();
            if (now == last)
                return now;
            last = std::move(now);
        }
        return last;
    }

    bool lockHeld() const {
        return platform::NamedMutex::exists(base + ".pxy") ||
               platform::NamedMutex::exists(base + ".thd");
    }

    // What must hold after any fault: no undecided message left the server, the files
    // parse, the address database opens, no lock is held.
    void expectNothingLost() {
        runtest::expectFilesParse(account, false);
        CSentrelAdb db;
        EXPECT_EQ(loadAddressBook(db, view(account.accountName)), 1);
        const std::multiset<std::string> box = onServer();
        for (const auto& [subject, from] : sender) {
            if (from == kSpammer || deletedByUser.count(subject))
                continue; // decided: may be gone
            EXPECT_EQ(box.count(subject), 1u) << subject << " from " << from;
        }
        EXPECT_FALSE(lockHeld());
        EXPECT_TRUE(engine::lockDeleteQueue(account, 200)) << "the delete queue's lock is free";
    }

    // What must hold after a run that completed: everything above, every message on the
    // server has its record, the user's deletions are carried out, friends are approved and
    // listed, strangers are held, the delete queue is gone.
    void expectSettled() {
        runtest::expectFilesParse(account, true);
        const std::multiset<std::string> box = onServer();
        for (const auto& [subject, from] : sender) {
            if (deletedByUser.count(subject)) {
                EXPECT_EQ(box.count(subject), 0u) << subject << " was deleted by the user";
            } else if (from != kSpammer) {
                EXPECT_EQ(box.count(subject), 1u) << subject << " from " << from;
            }
        }
        const QuarantineSet q = runtest::quarantine(account);
        EXPECT_EQ(q._size(), box.size()) << "every message on the server has its record";
        size_t approved = 0;
        for (const MessageRecord& r : q) {
            const std::string from = toCs(r.sender());
            if (from == kFriend) {
                EXPECT_EQ(r.disposition(), MessageRecord::Approved) << r.UID();
                ++approved;
            } else if (from == kSpammer) {
                EXPECT_EQ(r.disposition(), MessageRecord::ToDelete) << r.UID();
            } else {
                // Held: challenged, or still to be challenged when the mail was refused.
                EXPECT_TRUE(r.disposition() == MessageRecord::Pending ||
                            r.disposition() == MessageRecord::New)
                    << r.UID() << " " << from << " " << r.disposition();
                EXPECT_TRUE(r.disposition() == MessageRecord::Pending || smtpFaults)
                    << r.UID() << " " << from;
            }
        }
        EXPECT_EQ(runtest::listedUids(account).size(), approved);
        EXPECT_FALSE(platform::fileExists(runtest::delPath(account)));
        EXPECT_FALSE(lockHeld());
    }

    // A run straight to the servers that must complete.
    void recover() {
        ASSERT_EQ(runtest::runOnce(account, kPassword), 1);
        expectSettled();
    }

    testsupport::TempEnv env;
    std::unique_ptr<Peers> peers;
    EmailAccount account;
    std::string base;
    std::map<std::string, std::string> sender; // subject -> sender
    std::set<std::string> deletedByUser;       // subjects
    int serial = 0;
    bool smtpFaults = false; // the last run may have failed to send its challenges
};

// The POP3 connection cut at random offsets of the server's bytes: greeting, login, LIST,
// UIDL, TOP and RETR of messages up to 60 KB, DELE and QUIT.
TEST_F(RunReliabilityPeerTest, PopConnectionCutAtRandomOffsets) {
    std::mt19937 random(7);
    newMail(random, "bob@outside.test");
    // A complete run through an uncut relay gives the size of a run's dialogue.
    size_t length = 0;
    {
        pop3test::FaultProxy relay(peers->pop3Port(), SIZE_MAX);
        ASSERT_EQ(runtest::runOnce(through(relay.port()), kPassword), 1);
        length = relay.relayed();
    }
    expectSettled();
    int cutShort = 0;
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        random.seed(seed);
        newMail(random, "stranger" + std::to_string(seed % 3) + "@outside.test");
        std::uniform_int_distribution<size_t> offset(0, length);
        const size_t cut = offset(random);
        {
            pop3test::FaultProxy relay(peers->pop3Port(), cut);
            EXPECT_LE(runtest::runOnce(through(relay.port()), kPassword), 1);
            cutShort += relay.relayed() >= cut;
        }
        expectNothingLost();
        {
            pop3test::FaultProxy relay(peers->pop3Port(), SIZE_MAX);
            ASSERT_EQ(runtest::runOnce(through(relay.port()), kPassword), 1);
            length = relay.relayed();
        }
        expectSettled();
    }
    EXPECT_GE(cutShort, 8) << "most runs were cut before their end";
}

// A POP3 server that stops answering at a point of the dialogue: the run gives up within
// its time-outs and loses nothing.
TEST_F(RunReliabilityPeerTest, StalledPopServerTimesOut) {
    std::mt19937 random(11);
    newMail(random, "bob@outside.test");
    recover();
    size_t greeting = 0;
    {
        Relay relay(peers->pop3Port(), Relay::Mode::Stall);
        pop3test::Client client(relay.port());
        ASSERT_TRUE(client.ok());
        std::string text;
        ASSERT_EQ(engine::readGreeting(client.get(), text), engine::kPopOk);
        greeting = relay.relayed();
    }
    // Where the server stops, given the bytes of a run with nothing new (quiet): in the
    // greeting, in the login, late in the listing, half-way through a new message's RETR.
    struct Case {
        const char* where;
        std::function<size_t(size_t quiet)> at;
    };
    const std::vector<Case> cases = {
        {"greeting", [&](size_t) { return greeting / 2; }},
        {"login", [&](size_t) { return greeting + 8; }},
        {"listing", [&](size_t quiet) { return quiet - 20; }},
        {"retr", [&](size_t quiet) { return quiet + 25000; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        size_t quiet = 0;
        {
            Relay relay(peers->pop3Port(), Relay::Mode::Stall);
            ASSERT_EQ(runtest::runOnce(through(relay.port()), kPassword), 1);
            quiet = relay.relayed();
        }
        deliver(kFriend, std::string("big ") + c.where, 50000);
        Relay relay(peers->pop3Port(), Relay::Mode::Stall);
        relay.limit(c.at(quiet));
        const auto t0 = Clock::now();
        const int result = runtest::runOnce(through(relay.port()), kPassword);
        const auto took = Clock::now() - t0;
        EXPECT_LE(result, 1);
        EXPECT_EQ(relay.relayed(), c.at(quiet)) << "the server stopped";
        // The stalled command waits four reads, and so does each command after it (here
        // at most QUIT); nothing waits past that.
        EXPECT_LT(took, std::chrono::seconds(3 * 4 * kServerTimeout) + 3s);
        expectNothingLost();
        recover();
    }
}

// The SMTP connection cut at random offsets (both ways: greeting, EHLO, the challenge's
// data, the final reply): the POP3 side completes, nothing is lost, and every stranger is
// challenged by a later run.
TEST_F(RunReliabilityPeerTest, SmtpConnectionCutAtRandomOffsets) {
    Relay smtp(peers->smtpPort(), Relay::Mode::Cut, true);
    const EmailAccount relayed = through(peers->pop3Port(), smtp.port());
    {
        EmailAccountSet set;
        set.add(relayed);
        ASSERT_EQ(saveAccountSet(set), 1);
    }
    std::mt19937 random(5);
    deliver("first@outside.test", "offer first");
    ASSERT_EQ(runtest::runOnce(relayed, kPassword), 1);
    const size_t length = smtp.relayed();
    ASSERT_GT(length, 0u) << "a challenge went out";
    std::set<std::string> strangers = {"first@outside.test"};
    for (unsigned seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        random.seed(seed);
        const std::string stranger = "dave" + std::to_string(seed) + "@outside.test";
        strangers.insert(stranger);
        deliver(stranger, "offer " + std::to_string(seed));
        deliver(kFriend, "note " + std::to_string(seed));
        std::uniform_int_distribution<size_t> offset(0, length);
        smtp.limit(offset(random));
        EXPECT_EQ(runtest::runOnce(relayed, kPassword), 1) << "the POP3 side completes";
        expectNothingLost();
        smtpFaults = true;
        expectSettled();
        smtpFaults = false;
        smtp.limit(SIZE_MAX);
        ASSERT_EQ(runtest::runOnce(relayed, kPassword), 1);
        expectSettled();
    }
    // Every stranger got its challenge in the end.
    std::set<std::string> challenged;
    for (const std::string& m : peers->smtpMessages())
        for (const std::string& s : strangers)
            if (m.find("To: " + s) != std::string::npos)
                challenged.insert(s);
    EXPECT_EQ(challenged, strangers);
    const RFAMap rfa = runtest::challenges(account);
    for (const std::string& s : strangers)
        EXPECT_TRUE(rfa.locate(s.c_str())) << s;
}

// An SMTP server that refuses the challenge once, at each step of the dialogue: the run
// completes, nothing is lost, the sender's mail stays held, and the next run challenges.
TEST_F(RunReliabilityPeerTest, SmtpRefusalsLoseNothing) {
    const std::vector<std::vector<std::string>> refusals = {
        {"CONNECT:421:nth=1"}, {"EHLO:554:nth=1", "HELO:554:nth=1"},
        {"MAIL:451:nth=1"},    {"RCPT:451:nth=1"},
        {"DATA:554:nth=1"},    {"EOD:451:nth=1"},
        {"EOD:451:nth=1:drop"}};
    for (const std::vector<std::string>& refusal : refusals) {
        SCOPED_TRACE(refusal.front());
        peers.reset();
        sender.clear();
        deletedByUser.clear();
        testsupport::TempEnv fresh;
        PeersOptions options;
        options.smtpRefusals = refusal;
        start(options);
        deliver("erin@outside.test", "offer 1");
        deliver(kFriend, "note 1");
        ASSERT_EQ(runtest::runOnce(account, kPassword), 1);
        expectNothingLost();
        smtpFaults = true;
        expectSettled();
        smtpFaults = false;
        EXPECT_TRUE(peers->smtpMessages().empty()) << "refused";
        ASSERT_EQ(runtest::runOnce(account, kPassword), 1);
        expectSettled();
        const std::vector<std::string> sent = peers->smtpMessages();
        ASSERT_EQ(sent.size(), 1u) << "the challenge goes out on the next run";
        EXPECT_NE(sent[0].find("To: erin@outside.test"), std::string::npos);
        EXPECT_TRUE(runtest::challenges(account).locate("erin@outside.test"));
    }
}

// RuvProc, started as a closing session starts it, killed with SIGKILL at random points of
// its run.
TEST_F(RunReliabilityPeerTest, RuvProcKilledAtRandomPoints) {
    ASSERT_TRUE(platform::makeDirs(env.program()));
    ASSERT_EQ(::symlink(builtRuvProc().c_str(), (env.program() + "/RuvProc").c_str()), 0);
    {
        platform::RegKey key;
        ASSERT_EQ(key.create(platform::Hive::LocalMachine, ruvutils::settings::kProductKey),
                  platform::kRegSuccess);
        ASSERT_EQ(key.setDword(ruvutils::settings::kProgramType.value, 0), platform::kRegSuccess);
        EmailAccountSet set;
        set.add(account);
        ASSERT_EQ(saveAccountSet(set), 1);
    }
    ASSERT_EQ(engine::chooseRunLauncher(), engine::RunLauncherKind::Process);
    const std::shared_ptr<engine::Outward> old =
        engine::installOutward(std::make_shared<engine::RunLaunchingOutward>());

    // Starts a run as a mail program's closing session does; the pid of its RuvProc (-1
    // when it ended before it was seen).
    auto launch = [this]() -> pid_t {
        sockaddr_in server = runtest::loopback(peers->pop3Port());
        std::unique_ptr<engine::SENTRELCONTEXT> s(
            new engine::SENTRELCONTEXT(7, engine::kSessionPop3, peers->pop3Port(), server));
        s->account = account;
        s->userName = toCi(kUser);
        s->password = kPassword;
        s->loggedIn = 1;
        EXPECT_EQ(s->lockProxySession(1), 1) << "the account's proxy lock is free";
        EXPECT_EQ(s->startFilteringSession(), 1) << "the run took control";
        return findRuvProc(100ms);
    };
    auto waitEnd = [this](pid_t pid) {
        if (pid > 0) {
            EXPECT_TRUE(waitGone(pid, 30s));
        }
        const auto deadline = Clock::now() + 30s;
        while (lockHeld() && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
    };
    // A complete run gives the run's length.
    auto completeRun = [&] {
        const auto t0 = Clock::now();
        waitEnd(launch());
        const auto took = Clock::now() - t0;
        expectSettled();
        return std::chrono::duration_cast<std::chrono::microseconds>(took);
    };

    std::mt19937 random(3);
    newMail(random, "bob@outside.test");
    auto length = completeRun();
    int killed = 0;
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        random.seed(seed);
        newMail(random, "stranger" + std::to_string(seed % 4) + "@outside.test");
        std::uniform_int_distribution<long> delay(0, length.count() * 6 / 5);
        const auto t0 = Clock::now();
        const pid_t pid = launch();
        const auto at = t0 + std::chrono::microseconds(delay(random));
        std::this_thread::sleep_until(at);
        if (pid > 0 && ::kill(pid, SIGKILL) == 0 && waitGone(pid, 10s)) {
            // A kill of a process that had just ended counts too; most land mid-run.
            ++killed;
        }
        waitEnd(-1);
        expectNothingLost();
        length = completeRun();
    }
    EXPECT_GE(killed, 12) << "most runs were killed before their end";
    engine::installOutward(old);
}

} // namespace
