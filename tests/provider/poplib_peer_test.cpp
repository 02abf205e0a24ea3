// poplib_peer_test - Python's poplib under ruv-run against Dovecot, with libRuvLSP.so as the
// layer: the first session goes to the server, its close starts a filtering run (RuvProc),
// and the next one is served from the cache; the local path while a run holds the account;
// a disabled account; a wrong password and a killed client leave no lock held.
#include "mail_env.h"
#include "support/peers_environment.h"

#include <functional>
#include <memory>
#include <set>

namespace {

using namespace lsptest;

const std::string kQuit = "+OK Mailvane POP3 User logged off.";
const std::string kLocalUser = "+OK Mailvane POP3 User requires password.";
const std::string kLocalPass = "+OK Mailvane POP3 User successfully logged on.";

std::string password(const std::string& user) {
    return "pw-" + user + "-Zk3!";
}

testsupport::Peers* gPeers = nullptr;

[[maybe_unused]] const auto* const kPeers = testsupport::sharePeers(gPeers, [] {
    testsupport::PeersOptions o;
    for (int i = 1; i <= 8; ++i)
        o.popUsers.emplace_back("u" + std::to_string(i), password("u" + std::to_string(i)));
    return o;
});

class Poplib : public ::testing::Test {
protected:
    // An account for user with these messages on the server.
    void prepare(const std::string& user, const std::vector<std::string>& messages,
                 bool enabled = true) {
        user_ = user;
        account_ = "acct-" + user;
        mail_ = std::make_unique<MailEnv>(gPeers->pop3Port(), 0);
        mail_->addAccount(account_, user, user + "@example.test", enabled);
        for (const std::string& m : messages)
            gPeers->addMessage(user, m);
    }
    std::string session(std::optional<double> timeout = std::nullopt,
                        const std::string& pw = std::string()) {
        return mail_->pop3(gPeers->pop3Port(), user_, pw.empty() ? password(user_) : pw, timeout);
    }
    std::unique_ptr<HeldProgram> held(const std::string& pw) {
        auto p = std::make_unique<HeldProgram>(
            std::vector<std::string>{"/usr/bin/python3", clientScript(), "pop3",
                                     std::to_string(gPeers->pop3Port()), user_, pw, "--hold"},
            mail_->programEnv());
        return p;
    }
    // The first session of the account: forwarded, nothing cached yet; its close starts the
    // run that caches the messages.
    void firstSession(int expect, std::optional<double> timeout = std::nullopt) {
        const std::string out = session(timeout);
        EXPECT_EQ(field(out, "user"), "+OK") << out; // Dovecot's own reply
        EXPECT_EQ(field(out, "pass"), "+OK Logged in.") << out;
        EXPECT_EQ(field(out, "stat_count"), "0") << out;
        EXPECT_EQ(field(out, "list"), "+OK Mailvane virtual LIST follows") << out;
        EXPECT_EQ(field(out, "quit"), kQuit) << out;
        ASSERT_TRUE(MailEnv::waitIdle(account_)) << "the filtering run did not end";
        const std::vector<int> r = retrievals(gPeers->dovecotLog(), user_);
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.back(), expect) << gPeers->dovecotLog();
    }

    std::unique_ptr<MailEnv> mail_;
    std::string user_, account_;
};

class PoplibModes : public Poplib, public ::testing::WithParamInterface<bool> {
protected:
    // With a time-out Python waits for readiness (poll) before each receive.
    std::optional<double> timeout() const {
        return GetParam() ? std::optional<double>(20.0) : std::nullopt;
    }
};

TEST_P(PoplibModes, FirstSessionForwardedThenServedFromTheCache) {
    const std::string user = GetParam() ? "u1" : "u2";
    const std::vector<std::string> messages = {
        message("dots-" + user, {"hello", ".leading dot", "..two dots", "."}),
        message("empty-" + user, {}),
        message("medium-" + user, bigBody(70000)),
        message("large-" + user, bigBody(1u << 20)),
    };
    prepare(user, messages);
    firstSession(static_cast<int>(messages.size()), timeout());

    const size_t logFrom = gPeers->dovecotLog().size();
    const std::string out = session(timeout());
    EXPECT_EQ(field(out, "user"), "+OK") << out;
    EXPECT_EQ(field(out, "pass"), "+OK Logged in.") << out;
    EXPECT_EQ(field(out, "stat_count"), std::to_string(messages.size())) << out;
    EXPECT_EQ(field(out, "uidl"), "+OK Mailvane virtual UIDL follows") << out;
    const std::vector<std::string> got = messagesOf(out);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              std::set<std::string>(messages.begin(), messages.end()));
    EXPECT_EQ(field(out, "quit"), kQuit) << out;
    ASSERT_TRUE(MailEnv::waitIdle(account_));
    // Nothing was fetched from Dovecot after the first run: not by the session, not by the
    // run its close started (the messages are cached).
    const std::string later = gPeers->dovecotLog().substr(logFrom);
    const std::vector<int> r = retrievals(later, user_);
    EXPECT_FALSE(r.empty()) << later;
    for (int n : r)
        EXPECT_EQ(n, 0) << later;
}

INSTANTIATE_TEST_SUITE_P(Receives, PoplibModes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("WaitingForReadiness")
                                               : std::string("Blocking");
                         });

// While a filtering run holds the account (here: the test holds its proxy mutex) the session
// is answered locally, from the cache, without the server ever seeing the login.
TEST_F(Poplib, ASessionDuringARunTakesTheLocalPath) {
    const std::string m = message("local", {"served while a run works"});
    prepare("u3", {m});
    firstSession(1);
    auto proxy = platform::NamedMutex::create(account_ + ".pop3.pxy");
    ASSERT_TRUE(proxy);
    ASSERT_EQ(proxy->wait(0), platform::NamedMutex::WaitResult::Acquired);
    const size_t logFrom = gPeers->dovecotLog().size();
    const std::string out = session(20.0);
    EXPECT_EQ(field(out, "user"), kLocalUser) << out;
    EXPECT_EQ(field(out, "pass"), kLocalPass) << out;
    EXPECT_EQ(field(out, "stat_count"), "1") << out;
    EXPECT_EQ(messagesOf(out), std::vector<std::string>{m});
    EXPECT_EQ(field(out, "quit"), kQuit) << out;
    const std::string later = gPeers->dovecotLog().substr(logFrom);
    EXPECT_EQ(later.find("user=<u3>"), std::string::npos) << later;
    proxy->release();
}

TEST_F(Poplib, ADisabledAccountStepsAside) {
    const std::vector<std::string> messages = {message("aside-1", {"one"}),
                                               message("aside-2", {"two"})};
    prepare("u4", messages, false);
    const std::string out = session();
    EXPECT_EQ(field(out, "user"), "+OK") << out;
    EXPECT_EQ(field(out, "pass"), "+OK Logged in.") << out;
    EXPECT_EQ(field(out, "stat_count"), "2") << out; // the server's own mailbox
    EXPECT_EQ(field(out, "list").rfind("+OK", 0), 0u) << out;
    EXPECT_EQ(field(out, "list").find("Mailvane"), std::string::npos) << out;
    EXPECT_EQ(messagesOf(out).size(), 2u);
    EXPECT_EQ(field(out, "quit").find("Mailvane"), std::string::npos) << out;
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(MailEnv::busy(account_, "pxy"));
    // One login only: the program's own, no filtering run after it.
    EXPECT_EQ(retrievals(gPeers->dovecotLog(), "u4"), std::vector<int>{2});
}

TEST_F(Poplib, AWrongPasswordLeavesNoLockHeld) {
    prepare("u5", {});
    auto client = held("wrong-" + password("u5"));
    const std::string out = client->line();
    EXPECT_EQ(field(out, "user"), "+OK") << out;
    EXPECT_EQ(field(out, "error").rfind("-ERR", 0), 0u) << out;
    EXPECT_FALSE(MailEnv::busy(account_, "pxy"));
    EXPECT_FALSE(MailEnv::busy(account_, "thd"));
    client->closeInput();
    EXPECT_EQ(client->wait(), 0);
    // The right password afterwards: forwarded, as a first session.
    firstSession(0);
}

// A runtime or data folder that another user made or may write: the login is refused with
// -ERR, the server never sees it, and the mail stays on the server for a protected session.
TEST_F(Poplib, FoldersAnotherUserCanReachServeNothingUnfiltered) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    prepare("u7", {message("unfiltered", {"spam"})});
    const std::string run = mail_->env().runtime();
    const std::string data = mail_->env().data();
    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::function<void()> mend;
    };
    const std::vector<Case> cases = {
        {"runtime folder made by another user",
         [&] { ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0); },
         [&] { ASSERT_EQ(::chown(run.c_str(), 0, 0), 0); }},
        {"data folder mode 0777", [&] { ASSERT_EQ(::chmod(data.c_str(), 0777), 0); },
         [&] { ASSERT_EQ(::chmod(data.c_str(), 0700), 0); }},
    };
    for (const Case& c : cases) {
        c.spoil();
        const size_t logFrom = gPeers->dovecotLog().size();
        const std::string out = session();
        EXPECT_EQ(field(out, "error"),
                  "-ERR Mailvane POP3 cannot lock this account; login refused (see the log).")
            << c.what << ": " << out;
        EXPECT_EQ(field(out, "stat_count"), "") << c.what << ": " << out;
        const std::string later = gPeers->dovecotLog().substr(logFrom);
        EXPECT_EQ(later.find("user=<u7>"), std::string::npos) << c.what << ": " << later;
        c.mend();
    }
    firstSession(1); // mended: forwarded, and the run finds the message still there
}

TEST_F(Poplib, AClientKilledMidSessionLeavesNoLockHeld) {
    prepare("u6", {message("killed", {"x"})});
    auto client = held(password("u6"));
    const std::string out = client->line();
    EXPECT_EQ(field(out, "pass"), "+OK Logged in.") << out;
    EXPECT_TRUE(MailEnv::busy(account_, "pxy")); // the forwarded login holds the account
    // The layer is in the mail program's process, and no GUI toolkit came with it.
    const std::string maps = testsupport::slurp("/proc/" + std::to_string(client->pid()) + "/maps");
    EXPECT_NE(maps.find("/libRuvLSP.so"), std::string::npos);
    EXPECT_NE(maps.find("/libws2front.so"), std::string::npos);
    for (const char* toolkit : {"libwx_", "libgtk", "libgdk", "libX11"})
        EXPECT_EQ(maps.find(toolkit), std::string::npos) << toolkit;
    client->kill();
    EXPECT_TRUE(MailEnv::waitIdle(account_, 10s));
    firstSession(1); // nothing was handed over: the next session is forwarded again
}

} // namespace
