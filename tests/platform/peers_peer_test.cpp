// peers_peer_test - the test peers as C++ tests see them: real Dovecot and SMTP on loopback.
#include "support/peers.h"

#include "platform/unique_fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using testsupport::Peers;
using testsupport::PeersOptions;

const std::string kMessage = "From: sender@example.test\r\nTo: alice@example.test\r\n"
                             "Subject: test\r\n\r\nHello.\r\n";

// A plain line-based client on a loopback port; every read has a deadline.
class LineClient {
public:
    explicit LineClient(std::uint16_t port)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (!fd_)
            throw std::runtime_error("socket");
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
    }

    // One line without CRLF; "" on time-out or end of stream.
    std::string line(int timeoutMs = 10000) {
        for (;;) {
            if (auto nl = buf_.find("\r\n"); nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 2);
                return l;
            }
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                return "";
            char b[4096];
            ssize_t n = ::read(fd_.get(), b, sizeof b);
            if (n <= 0)
                return "";
            buf_.append(b, static_cast<size_t>(n));
        }
    }

    // The last line of a reply, skipping "250-" continuation lines.
    std::string reply() {
        std::string l;
        do
            l = line();
        while (l.size() > 3 && l[3] == '-');
        return l;
    }

    void send(const std::string& text) {
        std::string data = text + "\r\n";
        ASSERT_EQ(::write(fd_.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }

    std::string ask(const std::string& command) {
        send(command);
        return reply();
    }

private:
    platform::UniqueFd fd_;
    std::string buf_;
};

bool portAccepts(std::uint16_t port) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

TEST(PeersPeer, Pop3GreetsOnItsPort) {
    Peers peers({.popUsers = {{"alice", "secret"}}});
    ASSERT_NE(peers.pop3Port(), 0);
    EXPECT_EQ(peers.smtpPort(), 0);
    EXPECT_EQ(peers.host(), "127.0.0.1");
    LineClient pop(peers.pop3Port());
    EXPECT_EQ(pop.line().substr(0, 3), "+OK");
}

TEST(PeersPeer, AddedMessageIsServedOverPop3) {
    Peers peers({.popUsers = {{"alice", "secret"}, {"bob", "pw"}}});
    std::string path = peers.addMessage("alice", kMessage);
    EXPECT_NE(path.find("/new/"), std::string::npos);

    LineClient pop(peers.pop3Port());
    ASSERT_EQ(pop.line().substr(0, 3), "+OK");
    EXPECT_EQ(pop.ask("USER alice").substr(0, 3), "+OK");
    EXPECT_EQ(pop.ask("PASS secret").substr(0, 3), "+OK");
    EXPECT_EQ(pop.ask("STAT"), "+OK 1 " + std::to_string(kMessage.size()));
    ASSERT_EQ(pop.ask("RETR 1").substr(0, 3), "+OK");
    std::string got;
    for (std::string l = pop.line(); l != "."; l = pop.line())
        got += l + "\r\n";
    EXPECT_EQ(got, kMessage);
    EXPECT_EQ(pop.ask("QUIT").substr(0, 3), "+OK");

    EXPECT_EQ(peers.messages("alice"), std::vector<std::string>{kMessage});
    EXPECT_TRUE(peers.messages("bob").empty());
}

TEST(PeersPeer, WrongPasswordIsRefused) {
    Peers peers({.popUsers = {{"alice", "secret"}}});
    LineClient pop(peers.pop3Port());
    ASSERT_EQ(pop.line().substr(0, 3), "+OK");
    EXPECT_EQ(pop.ask("USER alice").substr(0, 3), "+OK");
    EXPECT_EQ(pop.ask("PASS wrong").substr(0, 4), "-ERR");
}

TEST(PeersPeer, SmtpDeliversIntoDovecotAndRecords) {
    Peers peers({.popUsers = {{"alice", "secret"}}, .smtp = true, .deliver = true});
    ASSERT_NE(peers.smtpPort(), 0);
    LineClient smtp(peers.smtpPort());
    ASSERT_EQ(smtp.reply().substr(0, 3), "220");
    EXPECT_EQ(smtp.ask("EHLO client.test").substr(0, 3), "250");
    EXPECT_EQ(smtp.ask("MAIL FROM:<sender@example.test>").substr(0, 3), "250");
    EXPECT_EQ(smtp.ask("RCPT TO:<alice@example.test>").substr(0, 3), "250");
    EXPECT_EQ(smtp.ask("DATA").substr(0, 3), "354");
    smtp.send(kMessage + ".");
    EXPECT_EQ(smtp.reply().substr(0, 3), "250");
    EXPECT_EQ(smtp.ask("QUIT").substr(0, 3), "221");

    // The reply came after the message was stored.
    EXPECT_EQ(peers.messages("alice"), std::vector<std::string>{kMessage});
    EXPECT_EQ(peers.smtpMessages(), std::vector<std::string>{kMessage});
    auto received = peers.smtpReceived();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].mailFrom, "sender@example.test");
    EXPECT_TRUE(received[0].accepted);
    EXPECT_EQ(peers.smtpCommands(),
              (std::vector<std::string>{"EHLO client.test", "MAIL FROM:<sender@example.test>",
                                        "RCPT TO:<alice@example.test>", "DATA", "QUIT"}));
}

TEST(PeersPeer, ScriptedRefusalsAndRecipientCap) {
    Peers peers({.smtp = true,
                 .smtpRefusals = {"RCPT:550:rcpt=bad@x.test", "EOD:451:text=4.3.0 Later"},
                 .smtpMaxRecipients = 2});
    LineClient smtp(peers.smtpPort());
    ASSERT_EQ(smtp.reply().substr(0, 3), "220");
    EXPECT_EQ(smtp.ask("EHLO client.test").substr(0, 3), "250");
    EXPECT_EQ(smtp.ask("MAIL FROM:<s@x.test>").substr(0, 3), "250");
    EXPECT_EQ(smtp.ask("RCPT TO:<bad@x.test>").substr(0, 3), "550");
    EXPECT_EQ(smtp.ask("RCPT TO:<a@x.test>").substr(0, 3), "250");
    EXPECT_EQ(smtp.ask("RCPT TO:<b@x.test>").substr(0, 3), "250");
    EXPECT_EQ(smtp.ask("RCPT TO:<c@x.test>").substr(0, 3), "452");
    EXPECT_EQ(smtp.ask("DATA").substr(0, 3), "354");
    smtp.send(kMessage + ".");
    EXPECT_EQ(smtp.reply(), "451 4.3.0 Later");

    auto received = peers.smtpReceived();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_FALSE(received[0].accepted);
    EXPECT_EQ(received[0].reply, "451 4.3.0 Later");
    EXPECT_TRUE(peers.smtpMessages().empty());
}

TEST(PeersPeer, SmtpAuthChecksCredentials) {
    Peers peers({.smtp = true, .smtpAuth = {{"user1", "pw1"}}, .smtpAuthRequired = true});
    LineClient smtp(peers.smtpPort());
    ASSERT_EQ(smtp.reply().substr(0, 3), "220");
    EXPECT_EQ(smtp.ask("EHLO client.test").substr(0, 3), "250");
    EXPECT_EQ(smtp.ask("MAIL FROM:<s@x.test>").substr(0, 3), "530");
    // "\0user1\0wrong" and "\0user1\0pw1" in base64.
    EXPECT_EQ(smtp.ask("AUTH PLAIN AHVzZXIxAHdyb25n").substr(0, 3), "535");
    EXPECT_EQ(smtp.ask("AUTH PLAIN AHVzZXIxAHB3MQ==").substr(0, 3), "235");
    EXPECT_EQ(smtp.ask("MAIL FROM:<s@x.test>").substr(0, 3), "250");
}

TEST(PeersPeer, StopClosesPortsAndRemovesFolders) {
    std::uint16_t pop3 = 0, smtp = 0;
    std::string box;
    {
        Peers peers({.popUsers = {{"alice", "secret"}}, .smtp = true});
        pop3 = peers.pop3Port();
        smtp = peers.smtpPort();
        box = peers.maildir("alice");
        EXPECT_TRUE(std::filesystem::is_directory(box + "/new"));
        EXPECT_TRUE(portAccepts(pop3));
        EXPECT_TRUE(portAccepts(smtp));
        peers.stop();
        peers.stop(); // twice is harmless
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(box).parent_path()));
    EXPECT_FALSE(portAccepts(pop3));
    EXPECT_FALSE(portAccepts(smtp));
}

TEST(PeersPeer, KilledServerIsStillCleanedUp) {
    Peers peers({.popUsers = {{"alice", "secret"}}, .smtp = true});
    const std::uint16_t pop3 = peers.pop3Port();
    const auto root = std::filesystem::path(peers.maildir("alice")).parent_path();
    ASSERT_EQ(::kill(peers.pid(), SIGKILL), 0);
    peers.stop();
    EXPECT_FALSE(std::filesystem::exists(root));
    // Dovecot's processes go with their master; the listener closes once they are gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (portAccepts(pop3) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(portAccepts(pop3));
}

TEST(PeersPeer, TwoInstancesAreSeparate) {
    Peers a({.popUsers = {{"alice", "one"}}});
    Peers b({.popUsers = {{"alice", "two"}}});
    EXPECT_NE(a.pop3Port(), b.pop3Port());
    EXPECT_NE(a.maildir("alice"), b.maildir("alice"));
    (void)a.addMessage("alice", kMessage);
    EXPECT_EQ(a.messages("alice").size(), 1u);
    EXPECT_TRUE(b.messages("alice").empty());
}

TEST(PeersPeer, StartFailureCarriesTheReason) {
    try {
        Peers peers({.smtp = true, .smtpRefusals = {"QUIT:550"}});
        FAIL() << "a bad refusal was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("QUIT"), std::string::npos) << e.what();
    }
}

TEST(PeersPeer, BadArgumentsAreRefusedBeforeStarting) {
    EXPECT_THROW(Peers(PeersOptions{}), std::invalid_argument);
    EXPECT_THROW(Peers({.popUsers = {{"../etc", "x"}}}), std::invalid_argument);
    EXPECT_THROW(Peers({.popUsers = {{"alice", "a,b"}}}), std::invalid_argument);
    Peers peers({.popUsers = {{"alice", "secret"}}});
    EXPECT_THROW((void)peers.maildir("../alice"), std::invalid_argument);
    EXPECT_THROW((void)peers.smtpCommands(), std::logic_error);
}

} // namespace
