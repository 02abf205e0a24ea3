// pop3_client_peer_test - the filtering run's POP3 client against Dovecot: the login and
// every command, RETR of messages from empty to 5 MB with lines that begin with ".", DELE
// carried out at QUIT, and connections cut part-way through a RETR by a fault relay.
#include "engine/run/pop3_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/files.h"
#include "pop3_fixtures.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/ruvutils.h"
#include "support/peers.h"
#include "support/tempenv.h"

using namespace ruvutils;
using namespace ruvadb;

namespace {

using engine::kPopClosed;
using engine::kPopFailed;
using engine::kPopOk;
using pop3test::Client;
using testsupport::Peers;
using testsupport::PeersOptions;

const char* const kUser = "alice";
const char* const kPassword = "alice-Dovecot-pw";

// A message of exactly size bytes (CR LF lines) whose lines include ones that begin with
// "." and a line that is "." alone; empty for size 0.
std::string makeMessage(size_t size, int index) {
    if (size == 0)
        return std::string();
    std::string m = "Subject: message " + std::to_string(index) +
                    "\r\nX-Size: " + std::to_string(size) +
                    "\r\n\r\n.\r\n..two dots\r\n.one dot\r\n";
    const std::string line = "The quick brown fox jumps over the lazy dog 0123456789.\r\n";
    while (m.size() + line.size() <= size)
        m += m.size() % 3 == 0 ? "." + line.substr(1) : line;
    if (m.size() > size)
        return std::string(size, 'x'); // too small for the header: one unterminated line
    while (m.size() + 2 < size)
        m += 'y';
    if (m.size() < size)
        m += m.size() + 2 == size ? "\r\n" : "z";
    return m;
}

// The message a cached RETR reply carries: after the status line, dot-stuffing undone, up
// to the line ".".
std::string messageOfReply(const std::string& reply) {
    size_t pos = reply.find("\r\n");
    if (pos == std::string::npos)
        return "<no status line>";
    pos += 2;
    std::string out;
    while (pos < reply.size()) {
        size_t end = reply.find("\r\n", pos);
        if (end == std::string::npos)
            return "<no terminator>";
        std::string_view line(reply.data() + pos, end - pos);
        pos = end + 2;
        if (line == ".")
            return pos == reply.size() ? out : "<bytes after the terminator>";
        if (!line.empty() && line[0] == '.')
            line.remove_prefix(1);
        out.append(line);
        out += "\r\n";
    }
    return "<no terminator>";
}

class Pop3ClientPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        CSentrelAdb db;
        ASSERT_EQ(db.setServerTimeout(10), ADB_SUCCESS);
        peers_ = std::make_unique<Peers>(PeersOptions{.popUsers = {{kUser, kPassword}}});
        EmailAccount a;
        a.accountName = toCi("dovecot account");
        a.pop3Account = toCi(kUser);
        a.pop3Server = toCi("127.0.0.1");
        run_.reset(
            new engine::SENTRELCONTEXT(0, engine::kSessionPop3, peers_->pop3Port(), sockaddr_in{}));
        run_->account = a;
    }

    // Greeting, USER and PASS on a connection.
    void login(engine::SocketHandle s, const std::string& password = kPassword) {
        std::string greeting;
        ASSERT_EQ(engine::readGreeting(s, greeting), kPopOk);
        EXPECT_EQ(greeting.compare(0, 3, "+OK"), 0);
        ASSERT_EQ(engine::popUser(s, kUser), kPopOk);
        ASSERT_EQ(engine::popPass(s, password), kPopOk);
    }

    testsupport::TempEnv env_;
    std::unique_ptr<Peers> peers_;
    std::unique_ptr<engine::SENTRELCONTEXT> run_;
};

TEST_F(Pop3ClientPeerTest, EveryCommandAndRetrOfEverySize) {
    const std::vector<size_t> sizes = {0,    1,    2,    100,   4094,     4095,
                                       4096, 4097, 8191, 65539, 1u << 20, 5u << 20};
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::string m = makeMessage(sizes[i], static_cast<int>(i));
        ASSERT_EQ(m.size(), sizes[i]);
        peers_->addMessage(kUser, m);
    }
    Client client(peers_->pop3Port());
    ASSERT_TRUE(client.ok());
    login(client.get());

    int count = 0;
    uint64_t octets = 0;
    ASSERT_EQ(engine::popStat(client.get(), count, octets), kPopOk);
    EXPECT_EQ(count, static_cast<int>(sizes.size()));
    ASSERT_EQ(engine::getMessageList(*run_, client.get()), 1);
    ASSERT_EQ(engine::getUIDL(*run_, client.get()), 1);
    ASSERT_EQ(run_->hostList._size(), sizes.size());
    ASSERT_EQ(run_->uidlMap._size(), sizes.size());

    std::vector<std::string> messages = peers_->messages(kUser);
    ASSERT_EQ(messages.size(), sizes.size());
    for (const auto& [uid, number] : run_->uidlMap) {
        const HostMsgRecord* listed = run_->hostList.locate(number);
        ASSERT_NE(listed, nullptr);
        ASSERT_EQ(std::count(sizes.begin(), sizes.end(), listed->size), 1); // size names it

        HeaderMap headers;
        ASSERT_EQ(engine::retrieveHeader(*run_, client.get(), uid, headers), kPopOk);
        if (listed->size > 100) {
            EXPECT_EQ(headers.value(toCi("X-Size")), toCi(" " + std::to_string(listed->size)));
        }

        std::string first;
        ASSERT_EQ(engine::retrieveMessageToCache(*run_, client.get(), uid, first), kPopOk)
            << listed->size;
        const std::string path = run_->getCacheFileName(uid);
        const std::string cached = platform::readFile(path).value_or("");
        EXPECT_GT(engine::checkCacheFile(path), 0u);
        EXPECT_EQ(first, cached.substr(0, engine::kPopBlockBytes));
        std::string want;
        for (const std::string& m : messages)
            if (m.size() == listed->size)
                want = m;
        if (want.empty() || want.back() != '\n')
            want += "\r\n"; // the server ends the last line (Dovecot: an empty one too)
        EXPECT_EQ(messageOfReply(cached), want) << listed->size;
        EXPECT_FALSE(platform::fileExists(path + ".part"));
        EXPECT_EQ(engine::MessageApprove(*run_, uid), 1);
    }
    uint64_t total = 0;
    for (size_t s : sizes)
        total += s;
    EXPECT_EQ(run_->approvedTotal, total);

    // DELE takes effect at QUIT; none is sent after it.
    const csstring first = run_->uidlMap.begin()->first;
    const csstring second = std::next(run_->uidlMap.begin())->first;
    EXPECT_EQ(engine::deleteMessage(*run_, client.get(), first), 1);
    EXPECT_EQ(engine::deleteMessage(*run_, client.get(), first), 0); // already deleted
    EXPECT_EQ(engine::popQuit(*run_, client.get()), kPopOk);
    EXPECT_EQ(engine::deleteMessage(*run_, client.get(), second), 0);

    Client again(peers_->pop3Port());
    login(again.get());
    ASSERT_EQ(engine::popStat(again.get(), count, octets), kPopOk);
    EXPECT_EQ(count, static_cast<int>(sizes.size()) - 1);
    engine::SENTRELCONTEXT& run = *run_;
    run.ended = 0;
    ASSERT_EQ(engine::getMessageList(run, again.get()), 1);
    ASSERT_EQ(engine::getUIDL(run, again.get()), 1);
    EXPECT_EQ(run.uidlMap.locate(first), nullptr);
    EXPECT_NE(run.uidlMap.locate(second), nullptr);
    EXPECT_EQ(engine::popQuit(run, again.get()), kPopOk);
}

TEST_F(Pop3ClientPeerTest, WrongPasswordIsRefused) {
    Client client(peers_->pop3Port());
    std::string greeting;
    ASSERT_EQ(engine::readGreeting(client.get(), greeting), kPopOk);
    ASSERT_EQ(engine::popUser(client.get(), kUser), kPopOk);
    EXPECT_EQ(engine::popPass(client.get(), "not-the-password"), kPopFailed);
}

// A connection cut anywhere in a RETR leaves no cache file (nor a temporary one).
TEST_F(Pop3ClientPeerTest, ConnectionCutDuringRetrLeavesNoCacheFile) {
    const std::string message = makeMessage(300000, 1);
    peers_->addMessage(kUser, message);

    // How many bytes the server sends before the RETR reply, through a relay that cuts
    // nothing.
    size_t before = 0;
    {
        pop3test::FaultProxy relay(peers_->pop3Port(), SIZE_MAX);
        Client client(relay.port());
        login(client.get());
        ASSERT_EQ(engine::getMessageList(*run_, client.get()), 1);
        ASSERT_EQ(engine::getUIDL(*run_, client.get()), 1);
        before = relay.relayed();
        ASSERT_EQ(engine::popQuit(*run_, client.get()), kPopOk);
    }
    const csstring uid = run_->uidlMap.begin()->first;
    const std::string path = run_->getCacheFileName(uid);
    for (size_t into :
         {size_t{0}, size_t{3}, size_t{100}, size_t{4096}, size_t{150000}, message.size() + 10}) {
        SCOPED_TRACE(into);
        pop3test::FaultProxy relay(peers_->pop3Port(), before + into);
        Client client(relay.port());
        run_->ended = 0;
        login(client.get());
        ASSERT_EQ(engine::getMessageList(*run_, client.get()), 1);
        ASSERT_EQ(engine::getUIDL(*run_, client.get()), 1);
        std::string first;
        EXPECT_EQ(engine::retrieveMessageToCache(*run_, client.get(), uid, first), kPopClosed);
        EXPECT_FALSE(platform::fileExists(path));
        EXPECT_FALSE(platform::fileExists(path + ".part"));
    }
    // The message is still there and downloads whole.
    Client client(peers_->pop3Port());
    run_->ended = 0;
    login(client.get());
    ASSERT_EQ(engine::getMessageList(*run_, client.get()), 1);
    ASSERT_EQ(engine::getUIDL(*run_, client.get()), 1);
    std::string first;
    ASSERT_EQ(engine::retrieveMessageToCache(*run_, client.get(), uid, first), kPopOk);
    EXPECT_EQ(messageOfReply(platform::readFile(path).value_or("")), message);
}

} // namespace
