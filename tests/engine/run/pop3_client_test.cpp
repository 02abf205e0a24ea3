// pop3_client_test - the filtering run's POP3 client against scripted loopback servers:
// reply framing, caps, time-outs, RETR into the cache, the message lists, secrets.
#include "engine/run/pop3_client.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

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
using engine::kPopClosed;
using engine::kPopFailed;
using engine::kPopOk;
using pop3test::Client;
using pop3test::Conn;
using pop3test::ScriptServer;

class Pop3ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        CSentrelAdb db;
        ASSERT_EQ(db.setServerTimeout(2), ADB_SUCCESS);
        oldTimings_ =
            testsupport::changeTimings([](engine::Timings& t) { t.popRetryDelay = 10ms; });
        EmailAccount a;
        a.accountName = toCi("acct");
        a.pop3Account = toCi("alice");
        a.pop3Server = toCi("127.0.0.1");
        run_.reset(new engine::SENTRELCONTEXT(0, engine::kSessionPop3, 110, sockaddr_in{}));
        run_->account = a;
    }
    void TearDown() override { engine::setTimings(oldTimings_); }

    // Fills the run's lists as LIST and UIDL would.
    void listMessages(const std::vector<std::pair<std::string, uint64_t>>& uidsAndSizes) {
        int n = 0;
        for (const auto& [uid, size] : uidsAndSizes) {
            HostMsgRecord r;
            r.number = ++n;
            r.size = size;
            r.uid = uid;
            run_->hostList.add(r);
            run_->uidlMap.add(uid, n);
        }
    }

    testsupport::TempEnv env_;
    engine::Timings oldTimings_;
    std::unique_ptr<engine::SENTRELCONTEXT> run_;
};

// A reply line delivered in pieces, with pauses, arrives whole.
TEST_F(Pop3ClientTest, OneLineReplyIsReadToItsLineEnd) {
    struct Case {
        std::vector<std::string> pieces;
        int result;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {{"+OK 2 320\r\n"}, kPopOk, "+OK 2 320"},
        {{"+", "OK 2 ", "320", "\r", "\n"}, kPopOk, "+OK 2 320"},
        {{"-ERR no", " such\r\n"}, kPopFailed, "-ERR no such"},
        {{"\r\n* junk ", "+OK after junk\r\n"}, kPopOk, "+OK after junk"},
    };
    for (const Case& c : cases) {
        ScriptServer server([&](Conn& conn) {
            conn.readLine();
            for (const std::string& p : c.pieces) {
                conn.send(p);
                std::this_thread::sleep_for(30ms);
            }
            conn.readLine(3000);
        });
        Client client(server.port());
        ASSERT_TRUE(client.ok());
        std::string reply;
        EXPECT_EQ(engine::executePOPCommand(client.get(), "NOOP\r\n", reply, true), c.result);
        EXPECT_EQ(reply, c.reply);
    }
}

TEST_F(Pop3ClientTest, StatusLineWithoutEndFails) {
    ScriptServer server([](Conn& conn) {
        conn.readLine();
        conn.send("+OK " + std::string(engine::kMaxPopStatusLine + 10, 'x'));
        conn.readLine(3000);
    });
    Client client(server.port());
    std::string reply;
    EXPECT_EQ(engine::executePOPCommand(client.get(), "NOOP\r\n", reply, true), kPopFailed);
}

TEST_F(Pop3ClientTest, ServerThatNeverAnswersTimesOutAfterFourReads) {
    ScriptServer server([](Conn& conn) {
        conn.readLine();
        conn.readLine(15000); // silent until the client gives up
    });
    Client client(server.port());
    std::string reply;
    const auto start = std::chrono::steady_clock::now();
    // A server that stopped answering leaves the connection out of step: it counts as closed.
    EXPECT_EQ(engine::executePOPCommand(client.get(), "STAT\r\n", reply, true), kPopClosed);
    const auto took = std::chrono::steady_clock::now() - start;
    // Four reads of the 2-second server time-out.
    EXPECT_GE(took, 7s);
    EXPECT_LT(took, 12s);
}

TEST_F(Pop3ClientTest, ClosedConnectionIsReportedAtOnce) {
    ScriptServer server([](Conn& conn) { conn.readLine(); });
    Client client(server.port());
    std::string reply;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(engine::executePOPCommand(client.get(), "STAT\r\n", reply, true), kPopClosed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// The terminator may arrive split over blocks, down to a last block of one byte.
TEST_F(Pop3ClientTest, MultiLineReplyEndsAtTheTerminatorWhereverItIsSplit) {
    const std::string whole = "+OK 3 messages\r\n1 100\r\n2 200\r\n3 300\r\n.\r\n";
    for (size_t cut = whole.size() - 6; cut < whole.size(); ++cut) {
        ScriptServer server([&](Conn& conn) {
            conn.readLine();
            conn.send(whole.substr(0, cut));
            std::this_thread::sleep_for(50ms);
            conn.send(whole.substr(cut));
            conn.readLine(3000);
        });
        Client client(server.port());
        std::string reply;
        ASSERT_EQ(engine::executePOPCommand(client.get(), "LIST\r\n", reply, false), kPopOk)
            << "cut at " << cut;
        EXPECT_EQ(reply, whole);
    }
}

TEST_F(Pop3ClientTest, EmptyMultiLineReplyEndsRightAfterTheStatusLine) {
    ScriptServer server([](Conn& conn) {
        conn.readLine();
        conn.send("+OK 0 messages\r\n.\r\n");
        conn.readLine(3000);
    });
    Client client(server.port());
    ASSERT_EQ(engine::getMessageList(*run_, client.get()), 1);
    EXPECT_TRUE(run_->hostList.empty());
}

TEST_F(Pop3ClientTest, MultiLineReplyIsCapped) {
    ScriptServer server([](Conn& conn) {
        conn.readLine();
        conn.send("+OK\r\n");
        const std::string lines(64 * 1024, 'a');
        for (size_t sent = 0; sent <= engine::kMaxPopReplyBytes + lines.size();
             sent += lines.size())
            if (!conn.send(lines))
                break;
        conn.readLine(3000);
    });
    Client client(server.port());
    std::string reply;
    EXPECT_EQ(engine::executePOPCommand(client.get(), "UIDL\r\n", reply, false), kPopFailed);
    EXPECT_TRUE(reply.empty());
}

TEST_F(Pop3ClientTest, MultiLineReplyCutShortIsAFailureWithNothingKept) {
    ScriptServer server([](Conn& conn) {
        conn.readLine();
        conn.send("+OK\r\n1 abc\r\n2 de");
    });
    Client client(server.port());
    EXPECT_EQ(engine::getUIDL(*run_, client.get()), 0);
    EXPECT_TRUE(run_->uidlMap.empty());
}

TEST_F(Pop3ClientTest, ListAndUidlTakeWellFormedLinesOnly) {
    ScriptServer server([](Conn& conn) {
        conn.expect("LIST");
        conn.send("+OK 1 2 listing\r\n" // the status line is no entry
                  "1 120\r\n"
                  "2 4000 extra words\r\n"
                  "x 5\r\n"                       // not a number
                  "3\r\n"                         // no size
                  "-4 10\r\n"                     // negative
                  "5 99999999999999999999999\r\n" // too large
                  "6 60\r\n"
                  "6 61\r\n" // a number twice: the first stays
                  "0 10\r\n"
                  ".\r\n");
        conn.expect("UIDL");
        conn.send("+OK\r\n"
                  "1 uid-one\r\n"
                  "2 uid/two+\r\n"
                  "6 uid-one\r\n"   // UID twice
                  "9 uid-nine\r\n"  // not listed
                  "2 uid-again\r\n" // number twice
                  "6 " +
                  std::string(engine::kMaxPopUidBytes + 1, 'u') +
                  "\r\n" // too long
                  "6 two words\r\n"
                  ".\r\n");
        conn.readLine(3000);
    });
    Client client(server.port());
    ASSERT_EQ(engine::getMessageList(*run_, client.get()), 1);
    ASSERT_EQ(run_->hostList._size(), 3u);
    EXPECT_EQ(run_->hostList.locate(1)->size, 120u);
    EXPECT_EQ(run_->hostList.locate(2)->size, 4000u);
    EXPECT_EQ(run_->hostList.locate(6)->size, 60u);
    ASSERT_EQ(engine::getUIDL(*run_, client.get()), 1);
    EXPECT_EQ(run_->uidlMap._size(), 2u);
    EXPECT_EQ(*run_->uidlMap.locate("uid-one"), 1);
    EXPECT_EQ(*run_->uidlMap.locate("uid/two+"), 2);
    EXPECT_EQ(run_->hostList.locate(2)->uid, "uid/two+");
    EXPECT_TRUE(run_->hostList.locate(6)->uid.empty());
}

TEST_F(Pop3ClientTest, RefusedListLeavesEmptyListsAndReportsFailure) {
    ScriptServer server([](Conn& conn) {
        conn.readLine();
        conn.send("-ERR not now\r\n");
        conn.readLine(3000);
    });
    listMessages({{"old", 1}});
    engine::MessageApprove(*run_, "old");
    Client client(server.port());
    EXPECT_EQ(engine::getMessageList(*run_, client.get()), 0);
    EXPECT_TRUE(run_->hostList.empty());
    EXPECT_TRUE(run_->approvedList.empty());
}

// --- RETR --------------------------------------------------------------------------------

TEST_F(Pop3ClientTest, RetrStoresTheWholeReplyWhateverTheLastBlock) {
    std::string message = "Subject: test\r\n\r\n.starts with a dot\r\n";
    while (message.size() < 10000)
        message += "line of text\r\n";
    const std::string reply = pop3test::retrReply(message);
    listMessages({{"m1", message.size()}});
    const std::string path = run_->getCacheFileName("m1");
    // Last blocks of 1, 2, 3, 5 and 6 bytes.
    for (size_t last : {1u, 2u, 3u, 5u, 6u}) {
        ScriptServer server([&](Conn& conn) {
            conn.expect("RETR 1");
            conn.send(reply.substr(0, reply.size() - last));
            std::this_thread::sleep_for(50ms);
            conn.send(reply.substr(reply.size() - last));
            conn.readLine(3000);
        });
        Client client(server.port());
        std::string first;
        ASSERT_EQ(engine::retrieveMessageToCache(*run_, client.get(), "m1", first), kPopOk);
        EXPECT_EQ(platform::readFile(path).value_or(""), reply) << "last block " << last;
        EXPECT_EQ(first, reply.substr(0, engine::kPopBlockBytes));
        EXPECT_EQ(engine::checkCacheFile(path), reply.size());
        EXPECT_FALSE(platform::fileExists(path + ".part"));
    }
}

TEST_F(Pop3ClientTest, RetrOfAnEmptyMessage) {
    listMessages({{"empty", 0}});
    ScriptServer server([](Conn& conn) {
        conn.expect("RETR 1");
        conn.send("+OK 0 octets\r\n.\r\n");
        conn.readLine(3000);
    });
    Client client(server.port());
    std::string first;
    ASSERT_EQ(engine::retrieveMessageToCache(*run_, client.get(), "empty", first), kPopOk);
    EXPECT_EQ(platform::readFile(run_->getCacheFileName("empty")).value_or(""),
              "+OK 0 octets\r\n.\r\n");
}

TEST_F(Pop3ClientTest, RetrFirstBytesShowNulAsBlanksWhileTheFileKeepsThem) {
    const std::string message = std::string("A: b\0c\r\n", 8);
    const std::string reply = pop3test::retrReply(message);
    listMessages({{"nul", message.size()}});
    ScriptServer server([&](Conn& conn) {
        conn.expect("RETR 1");
        conn.send(reply);
        conn.readLine(3000);
    });
    Client client(server.port());
    std::string first;
    ASSERT_EQ(engine::retrieveMessageToCache(*run_, client.get(), "nul", first), kPopOk);
    EXPECT_EQ(first.find('\0'), std::string::npos);
    EXPECT_NE(first.find("A: b c"), std::string::npos);
    EXPECT_EQ(platform::readFile(run_->getCacheFileName("nul")).value_or(""), reply);
}

// A transfer that breaks off leaves no cache file and no temporary file; an older cache
// file of the name stays as it was.
TEST_F(Pop3ClientTest, RetrThatBreaksOffLeavesNoCacheFile) {
    const std::string reply = pop3test::retrReply(std::string(20000, 'x') + "\r\n");
    listMessages({{"cut", 20002}, {"old", 5}});
    struct Case {
        std::string uid;
        size_t sent;
        bool closes; // else the server stalls
        int result;
    };
    const std::vector<Case> cases = {
        {"cut", 0, true, kPopClosed},                 // closed before the status line
        {"cut", 10, true, kPopClosed},                // within the status line
        {"cut", 5000, true, kPopClosed},              // within the message
        {"cut", reply.size() - 2, true, kPopClosed},  // all but the last CR LF
        {"cut", reply.size() - 2, false, kPopClosed}, // stalls before the end: out of step
        {"old", 5000, true, kPopClosed},
    };
    const std::string oldPath = run_->getCacheFileName("old");
    ASSERT_TRUE(platform::writeFileAtomic(oldPath, "+OK\r\nolder\r\n.\r\n"));
    for (const Case& c : cases) {
        ScriptServer server([&](Conn& conn) {
            conn.expect("RETR");
            conn.send(reply.substr(0, c.sent));
            if (!c.closes)
                conn.readLine(8000);
        });
        Client client(server.port());
        std::string first;
        EXPECT_EQ(engine::retrieveMessageToCache(*run_, client.get(), c.uid, first), c.result)
            << c.uid << " " << c.sent;
        const std::string path = run_->getCacheFileName(c.uid);
        EXPECT_FALSE(platform::fileExists(path + ".part"));
        if (c.uid == "old")
            EXPECT_EQ(platform::readFile(oldPath).value_or(""), "+OK\r\nolder\r\n.\r\n");
        else
            EXPECT_FALSE(platform::fileExists(path));
    }
}

TEST_F(Pop3ClientTest, RefusedRetrLeavesNoFile) {
    listMessages({{"gone", 10}});
    ScriptServer server([](Conn& conn) {
        conn.expect("RETR");
        conn.send("-ERR no such message\r\n");
        conn.readLine(3000);
    });
    Client client(server.port());
    std::string first;
    EXPECT_EQ(engine::retrieveMessageToCache(*run_, client.get(), "gone", first), kPopFailed);
    EXPECT_FALSE(platform::fileExists(run_->getCacheFileName("gone")));
    EXPECT_FALSE(platform::fileExists(run_->getCacheFileName("gone") + ".part"));
}

// Without a file to write into, nothing is sent (the connection stays in step).
TEST_F(Pop3ClientTest, RetrWithoutAWritableFileSendsNothing) {
    ScriptServer server([](Conn& conn) { conn.readLine(1000); });
    Client client(server.port());
    std::string first;
    EXPECT_EQ(engine::executeRETRCommand(client.get(), "RETR 1\r\n", first, ""), kPopFailed);
    EXPECT_EQ(engine::executeRETRCommand(client.get(), "RETR 1\r\n", first,
                                         env_.root() + "/no/such/folder/x.mhtml"),
              kPopFailed);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(server.commands().empty());
}

// --- Bounds against a broken or hostile server ---------------------------------------------

TEST_F(Pop3ClientTest, ByteLimitAndAllowancesFollowTheLimits) {
    const engine::PopTransferLimits limits; // the defaults
    EXPECT_EQ(engine::retrByteLimit(0, limits), 65536u);
    EXPECT_EQ(engine::retrByteLimit(133, limits), 133u + 13u + 65536u);
    EXPECT_EQ(engine::retrByteLimit(10000000, limits), 11000000u + 65536u);
    EXPECT_EQ(engine::retrByteLimit(UINT64_MAX, limits), UINT64_MAX);

    struct Case {
        std::chrono::milliseconds base;
        uint64_t bytes;
        std::chrono::milliseconds allowed;
    };
    const std::vector<Case> cases = {
        {2min, 0, 2min},
        {2min, 4096 * 10, 2min + 10s},
        {0ms, 2048, 500ms},
        {-5s, 4096, 1s},
        {1s, UINT64_MAX, engine::kMaxPopAllowance},
        {engine::kMaxPopAllowance + 1s, 0, engine::kMaxPopAllowance},
    };
    for (const Case& c : cases)
        EXPECT_EQ(engine::transferAllowance(c.base, c.bytes, limits), c.allowed)
            << c.base.count() << " ms, " << c.bytes << " bytes";

    // The run: its base, two seconds a message, and every byte at the minimum rate.
    listMessages({{"a", 4096 * 30}, {"b", 4096 * 20}, {"c", 0}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(engine::popRunDeadline(*run_, start) - start, 10min + 3 * 2s + 50s);
    const auto before = std::chrono::steady_clock::now();
    const auto message = engine::popMessageDeadline(*run_, "a");
    EXPECT_GE(message - before, 2min + 30s);
    EXPECT_LE(message - std::chrono::steady_clock::now(), 2min + 30s);
}

TEST_F(Pop3ClientTest, DeadlineHoldsWhileItLivesAndTheOneBeforeComesBack) {
    EXPECT_FALSE(engine::popDeadlinePassed());
    {
        const engine::PopDeadline passed(std::chrono::steady_clock::now() - 1ms);
        EXPECT_TRUE(engine::popDeadlinePassed());
        {
            const engine::PopDeadline later(std::chrono::steady_clock::now() + 1h);
            EXPECT_FALSE(engine::popDeadlinePassed());
        }
        EXPECT_TRUE(engine::popDeadlinePassed());
    }
    EXPECT_FALSE(engine::popDeadlinePassed());
}

// A server that sends more than LIST announced: the download is dropped as soon as it
// passes its limit (the temporary file goes at once), the rest of the reply is read and
// thrown away, and the connection stays in step. One that never ends its reply (600 MB for
// a message of 133 bytes) is given up after the allowed size once more. An older cache file
// of the name stays as it was.
TEST_F(Pop3ClientTest, RetrPastItsListSizeIsDropped) {
    listMessages({{"big", 133}});
    const std::string path = run_->getCacheFileName("big");
    const std::string part = path + ".part";
    ASSERT_TRUE(platform::writeFileAtomic(path, "+OK\r\nolder\r\n.\r\n"));
    const uint64_t limit = engine::retrByteLimit(133, engine::popTransferLimits());
    struct Case {
        const char* what;
        bool ends; // the reply ends (else it goes on as long as the client reads)
        int result;
    };
    const std::vector<Case> cases = {
        {"ends a little past the limit", true, engine::kPopTooLarge},
        {"never ends", false, kPopClosed},
    };
    const std::string line = std::string(78, 'z') + "\r\n";
    std::string chunk;
    while (chunk.size() < 16384)
        chunk += line;
    // The reply that ends does so before the allowed size is read once more.
    ASSERT_LT(limit + 2 * chunk.size(), 2 * limit);
    for (const Case& c : cases) {
        std::atomic<uint64_t> largestPart{0};
        std::atomic<bool> partWhileDraining{true};
        ScriptServer server([&](Conn& conn) {
            conn.expect("RETR 1");
            if (!conn.send("+OK 133 octets\r\n"))
                return;
            // 600 MB at most: the client stops reading long before.
            for (uint64_t sent = 0; sent < (600u << 20); sent += chunk.size()) {
                struct stat st {};
                if (::stat(part.c_str(), &st) == 0)
                    largestPart = std::max<uint64_t>(largestPart, st.st_size);
                if (c.ends && sent > limit) {
                    // The reply has not ended: only the passed limit takes the file away.
                    for (int i = 0; i < 300 && platform::fileExists(part); ++i)
                        std::this_thread::sleep_for(10ms);
                    partWhileDraining = platform::fileExists(part);
                    conn.send(".\r\n");
                    break;
                }
                if (!conn.send(chunk))
                    return;
            }
            conn.expect("NOOP");
            conn.send("+OK still in step\r\n");
            conn.readLine(3000);
        });
        Client client(server.port());
        std::string first;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(engine::retrieveMessageToCache(*run_, client.get(), "big", first), c.result)
            << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.what;
        EXPECT_FALSE(platform::fileExists(part)) << c.what;
        EXPECT_EQ(platform::readFile(path).value_or(""), "+OK\r\nolder\r\n.\r\n") << c.what;
        EXPECT_LE(largestPart.load(), limit) << c.what;
        EXPECT_TRUE(engine::popRetrOverran()) << c.what;
        if (c.ends) {
            EXPECT_FALSE(partWhileDraining.load()) << "removed when the limit was passed";
            std::string reply;
            EXPECT_EQ(engine::executePOPCommand(client.get(), "NOOP\r\n", reply, true), kPopOk);
            EXPECT_EQ(reply, "+OK still in step");
            EXPECT_FALSE(engine::popRetrOverran()) << "said of the last command only";
        }
    }
}

// A reply within its margin is taken whole.
TEST_F(Pop3ClientTest, RetrWithinItsMarginIsKept) {
    const std::string message = std::string(100000, 'm') + "\r\n";
    const std::string reply = pop3test::retrReply(message);
    listMessages({{"fit", 50000}}); // half the size: within 10% + 64 KiB of it
    ASSERT_LE(reply.size(), engine::retrByteLimit(50000, engine::popTransferLimits()));
    ScriptServer server([&](Conn& conn) {
        conn.expect("RETR 1");
        conn.send(reply);
        conn.readLine(3000);
    });
    Client client(server.port());
    std::string first;
    ASSERT_EQ(engine::retrieveMessageToCache(*run_, client.get(), "fit", first), kPopOk);
    EXPECT_EQ(platform::readFile(run_->getCacheFileName("fit")).value_or(""), reply);
}

// A server that trickles a reply, a byte at a time, is cut off at the message's deadline:
// the reply is given up (the connection is out of step), nothing is kept, and no later
// command is sent under the passed deadline.
TEST_F(Pop3ClientTest, TrickledReplyEndsAtTheDeadline) {
    engine::PopTransferLimits limits;
    limits.messageBase = 1500ms;
    const pop3test::LimitsGuard guard(limits);
    listMessages({{"slow", 133}});
    const std::string path = run_->getCacheFileName("slow");
    for (const std::string verb : {"RETR", "TOP"}) {
        ScriptServer server([&](Conn& conn) {
            conn.expect(verb);
            conn.send("+OK here it comes\r\n");
            for (int i = 0; i < 400 && conn.send("x"); ++i)
                std::this_thread::sleep_for(50ms);
        });
        Client client(server.port());
        const auto start = std::chrono::steady_clock::now();
        const engine::PopDeadline deadline(engine::popMessageDeadline(*run_, "slow"));
        std::string first;
        HeaderMap headers;
        const int rc = verb == "RETR"
                           ? engine::retrieveMessageToCache(*run_, client.get(), "slow", first)
                           : engine::retrieveHeader(*run_, client.get(), "slow", headers);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(rc, kPopClosed) << verb;
        EXPECT_TRUE(engine::popDeadlinePassed());
        EXPECT_GE(took, 1400ms) << verb;
        EXPECT_LT(took, 3s) << verb;
        EXPECT_FALSE(platform::fileExists(path)) << verb;
        EXPECT_FALSE(platform::fileExists(path + ".part")) << verb;
        std::string reply;
        EXPECT_EQ(engine::executePOPCommand(client.get(), "NOOP\r\n", reply, true), kPopFailed);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(server.commands().size(), 1u) << "no NOOP sent after the deadline";
    }
}

// A login text can never smuggle a second command onto the line.
TEST_F(Pop3ClientTest, LoginTextWithALineBreakIsNotSent) {
    ScriptServer server([](Conn& conn) { conn.readLine(1000); });
    Client client(server.port());
    EXPECT_EQ(engine::popUser(client.get(), "alice\r\nDELE 1"), kPopFailed);
    EXPECT_EQ(engine::popUser(client.get(), std::string_view("al\0ice", 6)), kPopFailed);
    EXPECT_EQ(engine::popPass(client.get(), "pw\nDELE 1"), kPopFailed);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(server.commands().empty());
}

TEST_F(Pop3ClientTest, UnknownUidSendsNothing) {
    ScriptServer server([](Conn& conn) { conn.readLine(1000); });
    Client client(server.port());
    std::string first;
    HeaderMap headers;
    headers.add(toCi("X"), toCi("y"));
    EXPECT_EQ(engine::retrieveMessageToCache(*run_, client.get(), "nope", first), kPopOk);
    EXPECT_EQ(engine::retrieveHeader(*run_, client.get(), "nope", headers), kPopOk);
    EXPECT_TRUE(headers.empty());
    EXPECT_EQ(engine::deleteMessage(*run_, client.get(), "nope"), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(server.commands().empty());
}

TEST_F(Pop3ClientTest, TopIsParsedIntoHeadersWithoutItsStatusLine) {
    listMessages({{"a", 10}, {"b", 20}});
    ScriptServer server([](Conn& conn) {
        conn.expect("TOP 2 0");
        conn.send("+OK: top of message follows\r\nFrom: x@example.test\r\nSubject: hi\r\n"
                  "\r\n.\r\n");
        conn.readLine(3000);
    });
    Client client(server.port());
    HeaderMap headers;
    ASSERT_EQ(engine::retrieveHeader(*run_, client.get(), "b", headers), kPopOk);
    EXPECT_EQ(headers._size(), 2u);
    EXPECT_EQ(headers.value(toCi("subject")), toCi(" hi"));
    EXPECT_EQ(headers.locate(toCi("+OK")), nullptr);
}

TEST_F(Pop3ClientTest, DeleteIsSentUntilQuitAndNeverAfter) {
    listMessages({{"a", 10}, {"b", 20}, {"c", 30}});
    ScriptServer server([](Conn& conn) {
        conn.expect("DELE 2");
        conn.send("+OK deleted\r\n");
        conn.expect("DELE 3");
        conn.send("-ERR already deleted\r\n");
        conn.expect("QUIT");
        conn.send("+OK bye\r\n");
        conn.readLine(1000);
    });
    Client client(server.port());
    EXPECT_EQ(engine::deleteMessage(*run_, client.get(), "b"), 1);
    EXPECT_EQ(engine::deleteMessage(*run_, client.get(), "c"), 0);
    EXPECT_EQ(engine::popQuit(*run_, client.get()), kPopOk);
    EXPECT_EQ(run_->ended, 1);
    EXPECT_EQ(engine::deleteMessage(*run_, client.get(), "a"), 0);
    std::this_thread::sleep_for(200ms);
    const std::vector<std::string> expected = {"DELE 2", "DELE 3", "QUIT"};
    EXPECT_EQ(server.commands(), expected);
}

TEST_F(Pop3ClientTest, ApprovalCountsEachMessageOnce) {
    listMessages({{"a", 10}, {"b", 20}});
    EXPECT_EQ(engine::MessageApprove(*run_, "b"), 1);
    EXPECT_EQ(engine::MessageApprove(*run_, "b"), 1);
    EXPECT_EQ(engine::MessageApprove(*run_, "a"), 1);
    EXPECT_EQ(engine::MessageApprove(*run_, "zz"), 0);
    run_->uidlMap.add("orphan", 9); // in UIDL, not in LIST
    EXPECT_EQ(engine::MessageApprove(*run_, "orphan"), 0);
    EXPECT_EQ(run_->approvedTotal, 30u);
    ASSERT_EQ(run_->approvedUidls._size(), 2u);
    EXPECT_EQ(run_->approvedUidls[0], "b");
    EXPECT_EQ(run_->approvedUidls[1], "a");
    EXPECT_EQ(run_->approvedList._size(), 2u);

    engine::resetMessageLists(*run_);
    EXPECT_TRUE(run_->uidlMap.empty());
    EXPECT_TRUE(run_->hostList.empty());
    EXPECT_TRUE(run_->approvedUidls.empty());
    EXPECT_EQ(run_->approvedTotal, 0u);
}

TEST_F(Pop3ClientTest, StatAndGreeting) {
    ScriptServer server([](Conn& conn) {
        conn.send("+OK hello there\r\n");
        conn.expect("STAT");
        conn.send("+OK 3 4500\r\n");
        conn.expect("STAT");
        conn.send("+OK three\r\n");
        conn.readLine(3000);
    });
    Client client(server.port());
    std::string greeting;
    ASSERT_EQ(engine::readGreeting(client.get(), greeting), kPopOk);
    EXPECT_EQ(greeting, "+OK hello there");
    int count = 0;
    uint64_t octets = 0;
    ASSERT_EQ(engine::popStat(client.get(), count, octets), kPopOk);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(octets, 4500u);
    EXPECT_EQ(engine::popStat(client.get(), count, octets), kPopFailed);
}

TEST_F(Pop3ClientTest, GreetingThatNeverComesOrRefusesFails) {
    {
        ScriptServer server([](Conn& conn) { conn.readLine(6000); });
        Client client(server.port());
        std::string greeting;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(engine::readGreeting(client.get(), greeting), kPopClosed);
        // One read of the 2-second time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    }
    {
        ScriptServer server([](Conn& conn) {
            conn.send("-ERR too busy\r\n");
            conn.readLine(3000);
        });
        Client client(server.port());
        std::string greeting;
        EXPECT_EQ(engine::readGreeting(client.get(), greeting), kPopFailed);
        EXPECT_EQ(greeting, "-ERR too busy");
    }
}

TEST_F(Pop3ClientTest, ServerTimeoutOutsideItsRangeFallsBackToSixty) {
    CSentrelAdb db;
    for (int bad : {0, -5, engine::kMaxServerTimeout + 1}) {
        ASSERT_EQ(db.setServerTimeout(bad), ADB_SUCCESS);
        EXPECT_EQ(engine::popServerTimeout(), engine::kDefaultServerTimeout) << bad;
    }
    ASSERT_EQ(db.setServerTimeout(17), ADB_SUCCESS);
    EXPECT_EQ(engine::popServerTimeout(), 17);
}

// Passwords and AUTH answers never reach the diagnostic log, in text or in dumps.
TEST_F(Pop3ClientTest, SecretsNeverReachTheLog) {
    const std::string password = "Pa55-never-logged";
    const std::string answer = "QUlMSUNFLWF1dGgtc2VjcmV0";
    ScriptServer server([](Conn& conn) {
        conn.expect("USER");
        conn.send("+OK\r\n");
        conn.expect("PASS");
        conn.send("+OK\r\n");
        conn.expect("AUTH");
        conn.send("-ERR no\r\n");
        conn.readLine(3000);
    });
    Client client(server.port());
    EXPECT_EQ(engine::popUser(client.get(), "alice"), kPopOk);
    EXPECT_EQ(engine::popPass(client.get(), password), kPopOk);
    std::string reply;
    EXPECT_EQ(engine::executePOPCommand(client.get(), "AUTH PLAIN " + answer + "\r\n", reply, true),
              kPopFailed);
    const std::string log = testsupport::slurp(diagnosticLogPath());
    ASSERT_NE(log.find("Sending POP command USER alice"), std::string::npos);
    EXPECT_NE(log.find("Sending POP command PASS"), std::string::npos);
    EXPECT_EQ(log.find(password), std::string::npos);
    EXPECT_EQ(log.find(answer), std::string::npos);
    // Not in a hex dump either (the first bytes of the password, 16 to a dump line).
    EXPECT_EQ(log.find("50 61 35 35 2d 6e"), std::string::npos);
}

TEST_F(Pop3ClientTest, ProgressAdvancesOncePerBlock) {
    static int steps = 0;
    steps = 0;
    struct Stepping : engine::Outward {
        void progressStep() override { ++steps; }
    };
    testsupport::DoorGuard door(std::make_shared<Stepping>());
    const std::string reply = pop3test::retrReply(std::string(3 * 4096, 'y') + "\r\n");
    listMessages({{"p", 3 * 4096 + 2}});
    ScriptServer server([&](Conn& conn) {
        conn.expect("RETR");
        for (size_t at = 0; at < reply.size(); at += 4096) {
            conn.send(reply.substr(at, 4096));
            std::this_thread::sleep_for(20ms);
        }
        conn.readLine(3000);
    });
    Client client(server.port());
    std::string first;
    run_->progress = true;
    EXPECT_EQ(engine::retrieveMessageToCache(*run_, client.get(), "p", first), kPopOk);
    run_->progress = false;
    EXPECT_GE(steps, 3);
}

} // namespace
