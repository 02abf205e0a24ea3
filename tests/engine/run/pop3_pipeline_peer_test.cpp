// The run's POP3 commands sent ahead (PopPipeline): against Dovecot, which offers
// PIPELINING, every message arrives as one command at a time would fetch it, also when a
// DELE comes between; against a server that does not offer it nothing is sent ahead; and a
// connection cut while replies are due deletes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/run/run_pop3.h"
#include "engine/session/session.h"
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
using engine::kPopOk;
using pop3test::Client;
using pop3test::Conn;
using pop3test::ScriptServer;

const char* const kUser = "alice";
const char* const kPassword = "alice-Dovecot-pw";

class Pop3PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        CSentrelAdb db;
        ASSERT_EQ(db.setServerTimeout(10), ADB_SUCCESS);
        EmailAccount a;
        a.accountName = toCi("pipelined account");
        a.pop3Account = toCi(kUser);
        a.pop3Server = toCi("127.0.0.1");
        run_.reset(new engine::RunRecord(110, sockaddr_in{}));
        run_->account = a;
    }

    void login(engine::SocketHandle s, const std::string& password) {
        std::string greeting;
        ASSERT_EQ(engine::readGreeting(s, greeting), kPopOk);
        ASSERT_EQ(engine::popUser(s, kUser), kPopOk);
        ASSERT_EQ(engine::popPass(s, password), kPopOk);
    }

    // Messages u1 .. u<count> of 60 bytes, as LIST and UIDL would give them.
    void listMessages(int count) {
        for (int n = 1; n <= count; ++n) {
            HostMsgRecord r;
            r.number = n;
            r.size = 60;
            r.uid = "u" + std::to_string(n);
            run_->hostList.add(r);
            run_->uidlMap.add(r.uid, n);
        }
    }

    std::vector<csstring> uidsFrom(size_t index) const {
        std::vector<csstring> out;
        size_t i = 0;
        for (const auto& entry : run_->uidlMap)
            if (i++ >= index)
                out.push_back(entry.first);
        return out;
    }

    std::string cached(const csstring& uid) const {
        return platform::readFile(run_->getCacheFileName(uid)).value_or("");
    }

    testsupport::TempEnv env_;
    std::unique_ptr<engine::RunRecord> run_;
};

// Every message fetched with its TOP and RETR sent ahead is what a second connection fetches
// one command at a time; a DELE with replies due waits for them and is carried out.
TEST_F(Pop3PipelineTest, DovecotOffersPipeliningAndEveryMessageArrivesWhole) {
    testsupport::Peers peers(testsupport::PeersOptions{.popUsers = {{kUser, kPassword}}});
    for (int i = 0; i < 7; ++i) {
        std::string m = "From: sender" + std::to_string(i) + "@outside.test\r\nSubject: m" +
                        std::to_string(i) + "\r\n\r\n";
        for (int line = 0; line < 400 * i; ++line)
            m += (line % 5 == 0 ? "." : "") + std::string("body line ") + std::to_string(line) +
                 "\r\n";
        peers.addMessage(kUser, m);
    }
    Client client(peers.pop3Port());
    ASSERT_TRUE(client.ok());
    login(client.get(), kPassword);
    ASSERT_EQ(engine::getMessageList(*run_, client.get()), 1);
    ASSERT_EQ(engine::getUIDL(*run_, client.get()), 1);
    const std::vector<csstring> uids = uidsFrom(0);
    ASSERT_EQ(uids.size(), 7u);

    std::vector<std::string> pipelined, firsts;
    std::vector<std::string> subjects;
    {
        engine::PopPipeline pipeline(*run_, client.get());
        for (size_t i = 0; i < uids.size(); ++i) {
            pipeline.sendAhead(uidsFrom(i));
            HeaderMap headers;
            ASSERT_EQ(engine::retrieveHeader(*run_, client.get(), uids[i], headers), kPopOk);
            subjects.push_back(toCs(headers.value(toCi("Subject"))));
            std::string first;
            ASSERT_EQ(engine::retrieveMessageToCache(*run_, client.get(), uids[i], first), kPopOk);
            pipelined.push_back(cached(uids[i]));
            firsts.push_back(first);
            if (i == 2) { // replies of the next messages are due now
                EXPECT_EQ(engine::deleteMessage(*run_, client.get(), uids[0]), 1);
            }
        }
        EXPECT_EQ(pipeline.offered(), 1) << "Dovecot names PIPELINING in its CAPA reply";
    }
    EXPECT_EQ(engine::popQuit(*run_, client.get()), kPopOk);

    // The same messages, one command at a time, on a fresh connection (the first deleted).
    Client again(peers.pop3Port());
    login(again.get(), kPassword);
    run_->ended = 0;
    ASSERT_EQ(engine::getMessageList(*run_, again.get()), 1);
    ASSERT_EQ(engine::getUIDL(*run_, again.get()), 1);
    ASSERT_EQ(run_->uidlMap._size(), 6u);
    for (size_t i = 1; i < uids.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(subjects[i], " m" + std::to_string(i));
        std::string first;
        ASSERT_EQ(engine::retrieveMessageToCache(*run_, again.get(), uids[i], first), kPopOk);
        EXPECT_EQ(pipelined[i], cached(uids[i]));
        EXPECT_EQ(firsts[i], first);
        EXPECT_GT(engine::checkCacheFile(run_->getCacheFileName(uids[i])), 0u);
    }
    EXPECT_EQ(engine::popQuit(*run_, again.get()), kPopOk);
}

// Replies of a server that does not name PIPELINING: CAPA is asked once, then every command
// waits for the reply before it.
TEST_F(Pop3PipelineTest, WithoutPipeliningEveryCommandWaitsForItsReply) {
    ScriptServer server([](Conn& conn) {
        conn.login();
        for (;;) {
            std::optional<std::string> line = conn.readLine(5000);
            if (!line || *line == "QUIT")
                break;
            if (*line == "CAPA") {
                conn.send("+OK\r\nTOP\r\nUIDL\r\n.\r\n");
            } else if (line->rfind("TOP ", 0) == 0) {
                conn.send("+OK\r\nFrom: a@outside.test\r\n\r\n.\r\n");
            } else if (line->rfind("RETR ", 0) == 0) {
                conn.send("+OK\r\nFrom: a@outside.test\r\n\r\nbody " + line->substr(5) +
                          "\r\n.\r\n");
            } else {
                conn.send("-ERR\r\n");
            }
        }
        conn.send("+OK bye\r\n");
    });
    listMessages(3);
    Client client(server.port());
    login(client.get(), "pw");
    {
        engine::PopPipeline pipeline(*run_, client.get());
        for (size_t i = 0; i < 3; ++i) {
            const csstring uid = uidsFrom(i).front();
            pipeline.sendAhead(uidsFrom(i));
            HeaderMap headers;
            ASSERT_EQ(engine::retrieveHeader(*run_, client.get(), uid, headers), kPopOk);
            std::string first;
            ASSERT_EQ(engine::retrieveMessageToCache(*run_, client.get(), uid, first), kPopOk);
            EXPECT_NE(cached(uid).find("body " + std::to_string(i + 1)), std::string::npos);
        }
        EXPECT_EQ(pipeline.offered(), 0);
    }
    EXPECT_EQ(engine::popQuit(*run_, client.get()), kPopOk);
    const std::vector<std::string> expected = {"USER alice", "PASS pw", "CAPA",   "TOP 1 0",
                                               "RETR 1",     "TOP 2 0", "RETR 2", "TOP 3 0",
                                               "RETR 3",     "QUIT"};
    EXPECT_EQ(server.commands(), expected);
}

// The connection cut in the middle of a download read ahead: the DELE that waited for it is
// never sent, nor QUIT; the message cut off leaves no cache file, and the one before it is
// whole.
TEST_F(Pop3PipelineTest, ConnectionCutWhileRepliesAreDueDeletesNothing) {
    ScriptServer server([](Conn& conn) {
        conn.login();
        if (conn.readLine() != "CAPA")
            return;
        conn.send("+OK\r\nPIPELINING\r\nUIDL\r\n.\r\n");
        for (int i = 0; i < 4; ++i) // TOP 1 0, RETR 1, TOP 2 0, RETR 2
            if (!conn.readLine())
                return;
        conn.send("+OK\r\nFrom: a@outside.test\r\n\r\n.\r\n"
                  "+OK\r\nFrom: a@outside.test\r\n\r\nfirst\r\n.\r\n"
                  "+OK\r\nFrom: b@outside.test\r\n\r\n.\r\n"
                  "+OK\r\nFrom: b@outside.test\r\n\r\nsecond, cut");
        conn.readLine(1000); // what else comes (nothing should)
    });
    listMessages(2);
    Client client(server.port());
    login(client.get(), "pw");
    {
        engine::PopPipeline pipeline(*run_, client.get());
        pipeline.sendAhead(uidsFrom(0));
        HeaderMap headers;
        std::string first;
        ASSERT_EQ(engine::retrieveHeader(*run_, client.get(), "u1", headers), kPopOk);
        ASSERT_EQ(engine::retrieveMessageToCache(*run_, client.get(), "u1", first), kPopOk);
        EXPECT_NE(cached("u1").find("first"), std::string::npos);
        EXPECT_EQ(engine::deleteMessage(*run_, client.get(), "u1"), 0)
            << "no DELE on a connection out of step";
        EXPECT_TRUE(pipeline.outOfStep());
        EXPECT_EQ(engine::retrieveHeader(*run_, client.get(), "u2", headers), kPopOk);
        EXPECT_EQ(engine::retrieveMessageToCache(*run_, client.get(), "u2", first), kPopClosed);
        EXPECT_FALSE(platform::fileExists(run_->getCacheFileName("u2")));
        EXPECT_FALSE(platform::fileExists(run_->getCacheFileName("u2") + ".part"));
    }
    EXPECT_EQ(engine::popQuit(*run_, client.get()), kPopClosed) << "QUIT is not sent";
    for (const std::string& c : server.commands()) {
        EXPECT_NE(c.rfind("DELE", 0), 0u) << c;
        EXPECT_NE(c, "QUIT");
    }
}

} // namespace
