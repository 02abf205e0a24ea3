// pop3_retr_blocks_test - a RETR reply however the server's writes split it: the terminating
// line found across reads of any size, nothing after it kept, a dot-stuffed "." line no end.
#include "engine/run/pop3_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "pop3_fixtures.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/ruvutils.h"
#include "support/outward_doors.h"
#include "support/tempenv.h"

using namespace ruvutils;
using namespace ruvadb;

namespace {

using namespace std::chrono_literals;
using engine::kPopOk;
using pop3test::Client;
using pop3test::Conn;
using pop3test::ScriptServer;

class RetrBlocks : public ::testing::Test {
protected:
    void SetUp() override {
        CSentrelAdb db;
        ASSERT_EQ(db.setServerTimeout(2), ADB_SUCCESS);
        oldTimings_ =
            testsupport::changeTimings([](engine::Timings& t) { t.popRetryDelay = 10ms; });
        EmailAccount a;
        a.accountName = toCi("acct");
        a.pop3Account = toCi("alice");
        run_.reset(new engine::SENTRELCONTEXT(0, engine::kSessionPop3, 110, sockaddr_in{}));
        run_->account = a;
        HostMsgRecord r;
        r.number = 1;
        r.size = 100;
        r.uid = "m1";
        run_->hostList.add(r);
        run_->uidlMap.add("m1", 1);
    }
    void TearDown() override { engine::setTimings(oldTimings_); }

    // Serves RETR as the given writes (each its own read at the client), then "after" at once
    // behind the last one; returns the cache file and the first bytes the client kept.
    void retrieve(const std::vector<std::string>& writes, const std::string& after,
                  std::string& cached, std::string& first) {
        ScriptServer server([&](Conn& conn) {
            conn.expect("RETR");
            for (size_t i = 0; i < writes.size(); ++i) {
                conn.send(i + 1 == writes.size() ? writes[i] + after : writes[i]);
                std::this_thread::sleep_for(15ms);
            }
            conn.readLine(3000);
        });
        Client client(server.port());
        ASSERT_TRUE(client.ok());
        ASSERT_EQ(engine::retrieveMessageToCache(*run_, client.get(), "m1", first), kPopOk);
        cached = testsupport::slurp(run_->getCacheFileName("m1"));
        EXPECT_FALSE(platform::fileExists(run_->getCacheFileName("m1") + ".part"));
    }

    testsupport::TempEnv env_;
    engine::Timings oldTimings_;
    std::unique_ptr<engine::SENTRELCONTEXT> run_;
};

// The terminator split at every place between two writes, and spread over three writes with
// a middle write of one to three bytes.
TEST_F(RetrBlocks, TerminatorFoundWhereverTheWritesSplitIt) {
    const std::string reply = pop3test::retrReply("Subject: x\r\n\r\nline\r\n.\r\nlast\r\n");
    ASSERT_NE(reply.find("\r\n..\r\n"), std::string::npos) << "the stuffed line is in it";
    for (size_t cut = reply.size() - 8; cut < reply.size(); ++cut) {
        std::string cached, first;
        retrieve({reply.substr(0, cut), reply.substr(cut)}, "", cached, first);
        EXPECT_EQ(cached, reply) << "cut at " << cut;
        EXPECT_EQ(first, reply) << "cut at " << cut;
    }
    for (size_t middle = 1; middle <= 3; ++middle)
        for (size_t cut = reply.size() - 5; cut + middle < reply.size(); ++cut) {
            std::string cached, first;
            retrieve({reply.substr(0, cut), reply.substr(cut, middle), reply.substr(cut + middle)},
                     "", cached, first);
            EXPECT_EQ(cached, reply) << "cut at " << cut << ", middle " << middle;
        }
}

// A large message in writes of odd sizes; bytes behind the terminator are not the message's.
TEST_F(RetrBlocks, LargeMessageInOddWritesKeepsNothingAfterTheTerminator) {
    std::string message;
    for (int i = 0; message.size() < 300000; ++i)
        message += (i % 97 == 0 ? "." : "") + std::string("line ") + std::to_string(i) + "\r\n";
    const std::string reply = pop3test::retrReply(message);
    run_->hostList.locate(1)->size = message.size(); // as LIST announces it
    std::vector<std::string> writes;
    for (size_t at = 0, size = 1; at < reply.size(); at += size, size = size * 7 % 70001 + 1)
        writes.push_back(reply.substr(at, size));
    std::string cached, first;
    retrieve(writes, "+OK a reply to nothing\r\n", cached, first);
    EXPECT_EQ(cached, reply);
    EXPECT_EQ(first, reply.substr(0, engine::kPopBlockBytes));
}

} // namespace
