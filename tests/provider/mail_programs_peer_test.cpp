// mail_programs_peer_test - fetchmail and s-nail (POP3 and SMTP) and Python's smtplib under
// ruv-run with libRuvLSP.so as the layer, against Dovecot and the SMTP fixture; and a layer
// whose next provider cannot serve, which leaves the program working without it.
#include "mail_env.h"
#include "ruvutils/settings_catalog.h"
#include "support/peers_environment.h"

#include <atomic>
#include <memory>
#include <set>

using namespace ruvadb;

namespace {

using namespace lsptest;

constexpr GUID kFakeLayer = {0x0fa4e101, 3, 3, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr GUID kFakeChain = {0x0fa4e102, 3, 3, {1, 1, 1, 1, 1, 1, 1, 1}};

std::string password(const std::string& user) {
    return "pw-" + user + "-Zk3!";
}

testsupport::Peers* gPeers = nullptr;

[[maybe_unused]] const auto* const kPeers = testsupport::sharePeers(gPeers, [] {
    testsupport::PeersOptions o;
    for (const char* u : {"f1", "s1", "x1"})
        o.popUsers.emplace_back(u, password(u));
    o.smtp = true;
    return o;
});

class MailPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        mail_ = std::make_unique<MailEnv>(gPeers->pop3Port(), gPeers->smtpPort());
    }
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = mail_->env().root() + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        ::chmod(path.c_str(), 0600);
        return path;
    }
    // A shell command line under ruv-run (for programs that read their standard input).
    wstest::Outcome shell(const std::string& command) {
        return mail_->run({"/bin/sh", "-c", command});
    }

    std::unique_ptr<MailEnv> mail_;
};

TEST_F(MailPrograms, FetchmailIsServedFromTheCacheAndItsDeletionsReachTheServer) {
    const std::string user = "f1", account = "acct-f1";
    mail_->addAccount(account, user, "f1@example.test");
    const std::vector<std::string> messages = {message("fm-dots", {"hi", ".dot", ".."}),
                                               message("fm-medium", bigBody(40000))};
    for (const std::string& m : messages)
        gPeers->addMessage(user, m);
    const std::string out = mail_->env().root() + "/delivered";
    auto fetch = [&](bool keep) {
        const std::string rc =
            write("fetchmailrc",
                  "set no syslog\npoll 127.0.0.1 service " + std::to_string(gPeers->pop3Port()) +
                      " protocol pop3 auth password user \"" + user + "\" password \"" +
                      password(user) + "\" is \"root\" here " + (keep ? "keep" : "nokeep") +
                      " sslproto \"\" mda \"/bin/sh -c 'cat >> " + out + "; echo ===== >> " + out +
                      "'\"\n");
        return mail_->run(
            {"fetchmail", "-f", rc, "-v", "--pidfile", mail_->env().root() + "/fetchmail.pid"});
    };

    wstest::Outcome first = fetch(true);
    EXPECT_EQ(first.code, 1) << first.out << first.err; // forwarded: nothing cached yet
    EXPECT_NE((first.out + first.err).find("POP3< +OK Logged in."), std::string::npos);
    ASSERT_TRUE(MailEnv::waitIdle(account));

    const size_t logFrom = gPeers->dovecotLog().size();
    wstest::Outcome second = fetch(false);
    const std::string log = second.out + second.err;
    EXPECT_EQ(second.code, 0) << log;
    EXPECT_NE(log.find("POP3< +OK Mailvane virtual UIDL follows"), std::string::npos) << log;
    EXPECT_NE(log.find("POP3< +OK Mailvane file deleted"), std::string::npos) << log;
    EXPECT_NE(log.find("POP3< +OK Mailvane POP3 User logged off."), std::string::npos) << log;
    const std::string delivered = testsupport::slurp(out);
    for (const std::string& m : messages) {
        std::string unix = m;
        for (size_t at; (at = unix.find("\r\n")) != std::string::npos;)
            unix.replace(at, 2, "\n");
        EXPECT_NE(delivered.find(unix), std::string::npos) << m.substr(0, 60);
    }
    // The run after the session deletes on the server what the program deleted.
    ASSERT_TRUE(MailEnv::waitIdle(account));
    EXPECT_TRUE(gPeers->messages(user).empty());
    for (int n : retrievals(gPeers->dovecotLog().substr(logFrom), user))
        EXPECT_EQ(n, 0); // the program's RETRs were answered from the cache
}

TEST_F(MailPrograms, SnailReadsACachedMessage) {
    const std::string user = "s1", account = "acct-s1";
    mail_->addAccount(account, user, "s1@example.test");
    gPeers->addMessage(user, message("snail", {"hello from the cache", ".dot"}));
    const std::string input = write("snail-input", "print 1\nquit\n");
    const std::string command = "s-nail -# -:/ -Sv15-compat -Spassword='" + password(user) +
                                "' -Spop3-no-apop -Shold -f pop3://" + user +
                                "@127.0.0.1:" + std::to_string(gPeers->pop3Port()) + " < " + input;
    wstest::Outcome first = shell(command);
    EXPECT_NE((first.out + first.err).find("No applicable messages"), std::string::npos)
        << first.out << first.err;
    ASSERT_TRUE(MailEnv::waitIdle(account));
    wstest::Outcome second = shell(command);
    const std::string shown = second.out + second.err;
    EXPECT_NE(shown.find("Subject: snail"), std::string::npos) << shown;
    EXPECT_NE(shown.find("hello from the cache\n.dot"), std::string::npos) << shown;
    ASSERT_TRUE(MailEnv::waitIdle(account));
}

// Mail sent from an account's own address approves its recipients; the server gets the
// message unchanged.
TEST_F(MailPrograms, SmtpFromSmtplibAndSnail) {
    mail_->addAccount("sender", "alice", "alice@example.test");
    mail_->addAccount("bystander", "bob", "bob@example.test");
    const std::string raw = "From: alice@example.test\r\nTo: carol@example.org\r\n"
                            "Subject: hi\r\n\r\nhello\r\n.a line with a dot\r\n..two\r\n";
    const std::string file = write("message.eml", raw);
    const size_t before = gPeers->smtpMessages().size();
    wstest::Outcome o =
        mail_->run({"/usr/bin/python3", clientScript(), "smtp", std::to_string(gPeers->smtpPort()),
                    "alice@example.test", "carol@example.org,Dan+tag@example.net", file});
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_EQ(field(o.out, "refused"), "");
    o = mail_->run({"/usr/bin/python3", clientScript(), "smtp", std::to_string(gPeers->smtpPort()),
                    "mallory@example.test", "grace@example.org", file, "--timeout", "20"});
    EXPECT_EQ(o.code, 0) << o.out << o.err;

    const std::string body = write("body", "Hello Judy.\n.a dotted line\n");
    o = shell(
        "s-nail -:/ -Sv15-compat -Smta=smtp://127.0.0.1:" + std::to_string(gPeers->smtpPort()) +
        " -Sfrom=alice@example.test -Ssmtp-auth=none -Sttycharset=utf-8 -s greeting "
        "judy@example.org 'Karl <karl@example.net>' < " +
        body);
    EXPECT_EQ(o.code, 0) << o.out << o.err;

    const std::vector<std::string> got = gPeers->smtpMessages();
    ASSERT_EQ(got.size(), before + 3);
    EXPECT_EQ(got[before], raw); // byte for byte, dot-stuffing undone by the server
    EXPECT_EQ(got[before + 1], raw);
    EXPECT_NE(got[before + 2].find("Hello Judy.\r\n.a dotted line\r\n"), std::string::npos);

    auto approved = [](const std::string& account) {
        std::set<std::string> out;
        CSentrelAdb db;
        if (!loadAddressBook(db, account))
            return out;
        char buf[300];
        for (;;) {
            size_t len = sizeof buf;
            ADB_AUTHORIZATION_CLASS cls;
            if (db.GetNextAddress(buf, len, cls, nullptr, nullptr) != ADB_SUCCESS)
                break;
            if (cls == ADB_APPROVED_ADDRESS)
                out.emplace(buf, len);
        }
        CloseAdb(db);
        return out;
    };
    const std::set<std::string> sender = approved("sender");
    for (const char* r :
         {"carol@example.org", "Dan+tag@example.net", "judy@example.org", "karl@example.net"})
        EXPECT_EQ(sender.count(r), 1u) << r;
    EXPECT_EQ(sender.count("grace@example.org"), 0u); // not sent from an account's address
    EXPECT_TRUE(approved("bystander").empty());
}

// A program that exits without closing its socket: the kernel still delivers every byte it
// was given (nothing of the layer aborts sockets at exit).
TEST_F(MailPrograms, AnExitingProgramLosesNoUnsentData) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    MailEnv::listPort(ruvutils::settings::kSmtpPortsKey, ntohs(a.sin_port)); // a watched connection
    // Little enough to be queued whole in the kernel while the sink reads nothing.
    constexpr size_t kBytes = 2u << 20;
    std::atomic<size_t> received{0};
    std::atomic<bool> exited{false};
    std::thread sink([&] {
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        while (!exited) // the program ends with its data still queued
            std::this_thread::sleep_for(10ms);
        char buf[65536];
        for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
            received += static_cast<size_t>(n);
        ::close(c);
    });
    wstest::Outcome o = mail_->run(
        {"/usr/bin/python3", "-c",
         // The C library's exit: atexit handlers and library destructors run, the socket
         // is still open (Python's own clean-up, which would close it, does not run).
         "import ctypes,socket,sys\ns=socket.create_connection(('127.0.0.1'," +
             std::to_string(ntohs(a.sin_port)) + "))\ns.sendall(b'x'*" + std::to_string(kBytes) +
             ")\nsys.stdout.write('sent')\nsys.stdout.flush()\nctypes.CDLL(None).exit(0)\n"});
    exited = true;
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "sent");
    sink.join();
    ::close(listener);
    EXPECT_EQ(received.load(), kBytes);
}

// A layer whose next provider cannot serve fails to start: the program runs without it.
TEST_F(MailPrograms, ALayerThatCannotStartLeavesTheProgramWorking) {
    struct Case {
        const char* what;
        std::string library;
    };
    const std::string libs = mail_->env().root() + "/libs";
    std::filesystem::create_directories(libs);
    ::chmod(libs.c_str(), 0700);
    const std::string text = libs + "/libtext.so";
    std::ofstream(text) << "not a library\n";
    ::chmod(text.c_str(), 0755);
    const std::string bad = libs + "/libbad.so";
    std::filesystem::copy_file(wstest::builtLibrary("libruv_bad_table_provider.so"), bad);
    ::chmod(bad.c_str(), 0755);
    const std::string user = "x1";
    mail_->addAccount("acct-x1", user, "x1@example.test");
    gPeers->addMessage(user, message("direct", {"straight from the server"}));
    const Case cases[] = {{"unloadable library", text}, {"incomplete procedure table", bad}};
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = mail_->env().root() + "/catalog-" + std::to_string(index++);
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        const char* saved = std::getenv("RUV_CATALOG_DIR");
        const std::string keep = saved ? saved : "";
        ::setenv("RUV_CATALOG_DIR", dir.c_str(), 1);
        installLayer(kFakeLayer, kFakeChain, "Fake", c.library);
        installLayer(winsock::kLayerProviderGuid, winsock::kLayerChainGuid,
                     winsock::kLayerProviderName, lspLibraryPath());
        ::setenv("RUV_CATALOG_DIR", keep.c_str(), 1);
        wstest::Outcome o = mail_->run({"/usr/bin/python3", clientScript(), "pop3",
                                        std::to_string(gPeers->pop3Port()), user, password(user),
                                        "--timeout", "20"},
                                       {{"RUV_CATALOG_DIR", dir}});
        EXPECT_EQ(o.code, 0) << o.out << o.err;
        EXPECT_EQ(field(o.out, "pass"), "+OK Logged in.") << o.out;
        EXPECT_EQ(field(o.out, "stat_count"), "1") << o.out; // Dovecot's own answer
        EXPECT_EQ(field(o.out, "list").find("Mailvane"), std::string::npos) << o.out;
    }
    EXPECT_FALSE(MailEnv::busy("acct-x1", "pxy"));
}

} // namespace
