// filtering_run_test - the filtering run against a scripted POP3 server: what it does when
// the server refuses or breaks off, what it deletes and when, and what it leaves on disk.
#include "engine/run/filtering_run.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/session/message_store.h"
#include "engine/session/quarantine_commit.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "pop3_fixtures.h"
#include "run_support.h"
#include "support/tempenv.h"

using namespace ruvutils;
using namespace ruvadb;

namespace {

using namespace std::chrono_literals;
using runtest::FakePop3;
using runtest::RecordingServices;

// --- Predicates ---------------------------------------------------------------------------

MessageRecord withHeaders(const std::string& sender,
                          std::vector<std::pair<std::string, std::string>> headers) {
    MessageRecord r("uid-1");
    r.sender(toCi(sender));
    for (const auto& [name, value] : headers)
        r.headers.add(toCi(name), toCi(value));
    return r;
}

TEST(IsAutomaticMail, Table) {
    struct Case {
        const char* what;
        std::string sender;
        std::vector<std::pair<std::string, std::string>> headers;
        bool automatic;
    };
    const std::vector<Case> cases = {
        {"plain mail", "bob@outside.test", {{"Subject", " hi"}}, false},
        {"Auto-Submitted: no", "bob@outside.test", {{"Auto-Submitted", " no"}}, false},
        {"Auto-Submitted: No (any case)", "bob@outside.test", {{"Auto-Submitted", " No"}}, false},
        {"auto-replied", "bob@outside.test", {{"Auto-Submitted", " auto-replied"}}, true},
        {"auto-generated with a comment",
         "bob@outside.test",
         {{"Auto-Submitted", " auto-generated (vacation)"}},
         true},
        {"empty Auto-Submitted", "bob@outside.test", {{"Auto-Submitted", ""}}, true},
        {"Precedence bulk", "bob@outside.test", {{"Precedence", " bulk"}}, true},
        {"Precedence JUNK", "bob@outside.test", {{"Precedence", " JUNK"}}, true},
        {"Precedence list", "bob@outside.test", {{"Precedence", " list"}}, true},
        {"Precedence first-class", "bob@outside.test", {{"Precedence", " first-class"}}, false},
        {"List-Id", "bob@outside.test", {{"List-Id", " <users.lists.test>"}}, true},
        {"Return-Path <>", "bob@outside.test", {{"Return-Path", " <>"}}, true},
        {"Return-Path of the sender",
         "bob@outside.test",
         {{"Return-Path", " <bob@outside.test>"}},
         false},
        {"no sender", "", {}, true},
        {"mailer daemon", "MAILER-DAEMON@mx.outside.test", {}, true},
        {"postmaster", "postmaster@outside.test", {}, true},
        {"a name that begins like postmaster", "postmaster-spam@outside.test", {}, false},
        {"our challenge marker", "bob@outside.test", {{"X-Veltrane-MailvaneRFA", "uid"}}, true},
        {"our delivery-failure marker", "bob@outside.test", {{"X-Veltrane-DSNR", " x"}}, true},
        {"synchronisation marker", "bob@outside.test", {{"X-RUV-Syncronization", " 1"}}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(engine::isAutomaticMail(withHeaders(c.sender, c.headers)), c.automatic) << c.what;
}

TEST(IsBounceSender, Table) {
    EXPECT_TRUE(engine::isBounceSender(""));
    EXPECT_TRUE(engine::isBounceSender("postmaster@x.test"));
    EXPECT_TRUE(engine::isBounceSender("PostMaster@x.test"));
    EXPECT_TRUE(engine::isBounceSender("mailer-daemon@x.test"));
    EXPECT_FALSE(engine::isBounceSender("post@x.test"));
    EXPECT_FALSE(engine::isBounceSender("bob.postmaster@x.test"));
    EXPECT_TRUE(engine::isBounceSender("MAILER-DAEMON@mx.x.test"));
    EXPECT_FALSE(engine::isBounceSender("postmaster-spam@x.test"));
    EXPECT_FALSE(engine::isBounceSender("postmasters@x.test"));
    EXPECT_FALSE(engine::isBounceSender("MAILER-DAEMON-2@x.test"));
}

TEST(ApplyAppDeletions, MarksOnlyQueuedRecords) {
    QuarantineSet q;
    for (const char* uid : {"a", "b", "c"}) {
        MessageRecord r{csstring(uid)};
        r.disposition(MessageRecord::Approved);
        q.add(r);
    }
    QuarantineSet queue;
    queue.add(MessageRecord("b", "", ""));
    queue.add(MessageRecord("zz", "", "")); // not held: ignored
    EXPECT_TRUE(engine::applyAppDeletions(queue, q));
    EXPECT_EQ(q.locate("a")->disposition(), MessageRecord::Approved);
    EXPECT_EQ(q.locate("b")->disposition(), MessageRecord::ToDelete);
    EXPECT_FALSE(engine::applyAppDeletions(queue, q)) << "nothing changes a second time";
}

// --- Runs against the scripted server -------------------------------------------------------

class FilteringRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        account = runtest::makeAccount("Alice", "alice", pop.port(), 1);
        runtest::prepareAdb(account);
        auto db = runtest::openAdb(account);
        // No outgoing mail in these tests: alerts are off unless a test turns them on.
        ASSERT_EQ(db->setMvaEnable(false), ADB_SUCCESS);
        adbInsert(*db, "friend@friends.test", ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL, 0);
        adbInsert(*db, "spam@bad.test", ADB_BLOCKED_ADDRESS, ADB_TAG_MANUAL, 0);
    }

    int run(const engine::FilteringRunOptions& options = {}) {
        const int r = runtest::runOnce(account, "secret", options);
        runtest::expectFilesParse(account);
        return r;
    }

    void holdRecord(const std::string& uid, const std::string& sender, MessageRecord::Disposition d,
                    const std::string& text) {
        QuarantineSet q = runtest::quarantine(account);
        MessageRecord r{csstring(uid)};
        r.sender(toCi(sender));
        r.disposition(d);
        q.remove(uid);
        q.add(r);
        ASSERT_TRUE(saveQuarantineSet(runtest::qdbPath(account), q));
        ASSERT_TRUE(platform::writeFileAtomic(cacheFilePath(account.accountName, uid),
                                              "+OK\r\n" + text + ".\r\n"));
    }

    void queueDeletion(const std::string& uid) {
        std::optional<platform::NamedMutex> lock = engine::lockDeleteQueue(account);
        ASSERT_TRUE(lock);
        QuarantineSet queue;
        ASSERT_NE(loadQuarantineSet(runtest::delPath(account), queue), LoadStatus::Damaged);
        queue.add(MessageRecord(uid.c_str(), "", ""));
        ASSERT_TRUE(saveQuarantineSet(runtest::delPath(account), queue));
    }

    void expectFailedListingTouchesNothing(bool list);
    void expectOversizedMessageStaysOnTheServer(size_t padBytes);

    std::string cache(const std::string& uid) const {
        return cacheFilePath(account.accountName, uid);
    }

    testsupport::TempEnv env;
    FakePop3 pop;
    EmailAccount account;
};

// A refused LIST or UIDL: QUIT, and every file of the account exactly as it was.
void FilteringRunTest::expectFailedListingTouchesNothing(bool list) {
    const std::string text =
        runtest::mail("friend@friends.test", "alice@example.test", "hi", "hello\r\n");
    pop.add("k1", text);
    pop.add("n1", text);
    holdRecord("k1", "bob@outside.test", MessageRecord::Pending, text);
    RFAMap rfa;
    rfa.add("bob@outside.test", RFARecord(1000, 1));
    ASSERT_TRUE(saveRFAMap(runtest::rfaPath(account), rfa));
    queueDeletion("k1");
    ASSERT_TRUE(platform::writeFileAtomic(runtest::msgsPath(account), "1 10 old\n"));
    const std::vector<std::string> paths = {runtest::qdbPath(account), runtest::rfaPath(account),
                                            runtest::delPath(account), runtest::msgsPath(account),
                                            cache("k1")};
    std::vector<std::string> before;
    for (const std::string& p : paths)
        before.push_back(testsupport::slurp(p));

    pop.failList = list;
    pop.failUidl = !list;
    EXPECT_EQ(runtest::runOnce(account, "secret"), 0);
    for (size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(testsupport::slurp(paths[i]), before[i]) << paths[i];
    EXPECT_FALSE(platform::fileExists(cache("n1")));
    EXPECT_EQ(pop.commands().back(), "QUIT");
    EXPECT_EQ(pop.count("RETR") + pop.count("TOP") + pop.count("DELE"), 0);
    EXPECT_EQ(pop.uids().size(), 2u);

    // The next run with a willing server goes on as usual.
    pop.failList = false;
    pop.failUidl = false;
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(pop.uids(), std::vector<std::string>{"n1"});
}

TEST_F(FilteringRunTest, RefusedListTouchesNoFile) {
    expectFailedListingTouchesNothing(true);
}

TEST_F(FilteringRunTest, RefusedUidlTouchesNoFile) {
    expectFailedListingTouchesNothing(false);
}

TEST_F(FilteringRunTest, DeletionsAreForgottenOnlyAfterQuitIsConfirmed) {
    const std::string text = runtest::mail("friend@friends.test", "alice@example.test", "a", "x");
    pop.add("d1", text);
    pop.add("k2", text);
    holdRecord("d1", "friend@friends.test", MessageRecord::Approved, text);
    holdRecord("k2", "friend@friends.test", MessageRecord::Approved, text);
    queueDeletion("d1");

    pop.refuseQuit = true;
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(pop.count("DELE"), 1);
    // The server did not confirm: the message is still there and so is its record.
    EXPECT_EQ(pop.uids(), (std::vector<std::string>{"d1", "k2"}));
    QuarantineSet q = runtest::quarantine(account);
    ASSERT_TRUE(q.locate("d1"));
    EXPECT_EQ(q.locate("d1")->disposition(), MessageRecord::ToDelete);
    EXPECT_EQ(runtest::listedUids(account), std::vector<std::string>{"k2"});

    pop.refuseQuit = false;
    pop.clearCommands();
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(pop.count("DELE"), 1);
    EXPECT_EQ(pop.uids(), std::vector<std::string>{"k2"});
    q = runtest::quarantine(account);
    EXPECT_FALSE(q.locate("d1"));
    EXPECT_TRUE(q.locate("k2"));
    EXPECT_FALSE(platform::fileExists(runtest::delPath(account)));
    EXPECT_FALSE(platform::fileExists(cache("d1")));
}

TEST_F(FilteringRunTest, RefusedDeleteKeepsTheRecordForTheNextRun) {
    const std::string text = runtest::mail("friend@friends.test", "alice@example.test", "a", "x");
    pop.add("d1", text);
    holdRecord("d1", "friend@friends.test", MessageRecord::Approved, text);
    queueDeletion("d1");
    pop.refuseDele = true;
    EXPECT_EQ(run(), 1);
    QuarantineSet q = runtest::quarantine(account);
    ASSERT_TRUE(q.locate("d1"));
    EXPECT_EQ(q.locate("d1")->disposition(), MessageRecord::ToDelete);
    pop.refuseDele = false;
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(pop.uids().empty());
    EXPECT_TRUE(runtest::quarantine(account).empty());
}

TEST_F(FilteringRunTest, ConnectionLostMidWalkCarriesUnvisitedRecordsForward) {
    const std::string friendMail =
        runtest::mail("friend@friends.test", "alice@example.test", "hi", "hello\r\n");
    const std::string bobMail =
        runtest::mail("bob@outside.test", "alice@example.test", "buy", std::string(3000, 'b'));
    pop.add("u1", friendMail);
    pop.add("u2", bobMail);
    pop.add("u3", bobMail);
    holdRecord("u3", "bob@outside.test", MessageRecord::Pending, bobMail);
    holdRecord("u9", "bob@outside.test", MessageRecord::Pending, bobMail); // gone from server
    pop.closeOnRetr = 2;

    EXPECT_EQ(run(), 1);
    EXPECT_EQ(pop.count("QUIT"), 0) << "the connection was gone";
    QuarantineSet q = runtest::quarantine(account);
    ASSERT_TRUE(q.locate("u1"));
    EXPECT_EQ(q.locate("u1")->disposition(), MessageRecord::Approved);
    EXPECT_FALSE(q.locate("u2")) << "not downloaded: new again next time";
    ASSERT_TRUE(q.locate("u3")) << "not reached: carried forward";
    EXPECT_EQ(q.locate("u3")->disposition(), MessageRecord::Pending);
    EXPECT_GT(engine::checkCacheFile(cache("u3")), 0u);
    EXPECT_FALSE(platform::fileExists(cache("u2")));
    EXPECT_FALSE(platform::fileExists(cache("u2") + ".part"));
    EXPECT_FALSE(q.locate("u9")) << "its message is not on the server";
    EXPECT_FALSE(platform::fileExists(cache("u9")));
    EXPECT_EQ(runtest::listedUids(account), std::vector<std::string>{"u1"});

    pop.closeOnRetr = 0;
    EXPECT_EQ(run(), 1);
    q = runtest::quarantine(account);
    ASSERT_TRUE(q.locate("u2"));
    EXPECT_EQ(q.locate("u2")->disposition(), MessageRecord::Pending);
    EXPECT_EQ(pop.uids().size(), 3u) << "nothing deleted";
}

TEST_F(FilteringRunTest, IncompleteUidlDropsNoRecord) {
    // A message the UIDL cannot name (an over-long UID) leaves the UIDL incomplete: a
    // record not seen must not be dropped as if its message had gone.
    const std::string text = runtest::mail("friend@friends.test", "alice@example.test", "a", "x");
    pop.add("u1", text);
    pop.add(std::string(600, 'x'), text);
    holdRecord("gone", "friend@friends.test", MessageRecord::Approved, text);
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(runtest::quarantine(account).locate("gone"));
    EXPECT_GT(engine::checkCacheFile(cache("gone")), 0u);
}

TEST_F(FilteringRunTest, DeletionsQueuedDuringTheRunAreKept) {
    const std::string text = runtest::mail("friend@friends.test", "alice@example.test", "a", "x");
    pop.add("k1", text);
    pop.add("k2", text);
    holdRecord("k1", "friend@friends.test", MessageRecord::Approved, text);
    holdRecord("k2", "friend@friends.test", MessageRecord::Approved, text);
    queueDeletion("k1");
    RecordingServices* services = nullptr;
    runtest::ServicesGuard guard(services);
    // The mail program's session deletes k2 while the run is busy.
    services->onRefreshAdb = [this] { queueDeletion("k2"); };

    EXPECT_EQ(run(), 1);
    QuarantineSet q = runtest::quarantine(account);
    EXPECT_FALSE(q.locate("k1"));
    ASSERT_TRUE(q.locate("k2"));
    EXPECT_EQ(q.locate("k2")->disposition(), MessageRecord::ToDelete);
    EXPECT_TRUE(runtest::listedUids(account).empty());
    EXPECT_FALSE(platform::fileExists(runtest::delPath(account)));

    services->onRefreshAdb = nullptr;
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(pop.uids().empty());
}

// The quarantine window commits the user's deletion of bob's held mail while the run waits
// for the server's answer to QUIT: the run read the challenge file before and saves it
// after, and bob's entry, which the commit dropped, stays dropped; carol's stays, and the
// deletion reaches the quarantine file and the server at the next run.
TEST_F(FilteringRunTest, ChallengeDroppedByACommitDuringTheRunStaysDropped) {
    const std::string bobText =
        runtest::mail("bob@outside.test", "alice@example.test", "hello", "x\r\n");
    const std::string carolText =
        runtest::mail("carol@outside.test", "alice@example.test", "hi", "y\r\n");
    pop.add("k1", bobText);
    pop.add("c1", carolText);
    holdRecord("k1", "bob@outside.test", MessageRecord::Pending, bobText);
    holdRecord("c1", "carol@outside.test", MessageRecord::Pending, carolText);
    RFAMap rfa;
    const time_t sent = ::time(nullptr);
    rfa.add("bob@outside.test", RFARecord(sent, 1));
    rfa.add("carol@outside.test", RFARecord(sent, 1));
    ASSERT_TRUE(saveRFAMap(runtest::rfaPath(account), rfa));

    const std::vector<std::string> files = engine::quarantineFilesOf(account.accountName);
    ASSERT_EQ(files.size(), 1u);
    std::atomic<int> commits{0};
    std::atomic<int> dropped{0};
    pop.onCommand = [&](const std::string& line) {
        if (line != "QUIT" || commits++ != 0)
            return;
        engine::QuarantineDecision d{files.front(), "k1", "bob@outside.test",
                                     MessageRecord::ToDelete};
        dropped = engine::commitQuarantineDecisions(account, {d}, nullptr).challengesDropped;
    };

    EXPECT_EQ(run(), 1);
    ASSERT_EQ(commits, 1);
    EXPECT_EQ(dropped, 1) << "the commit saw bob's entry";
    RFAMap after;
    ASSERT_EQ(loadRFAMap(runtest::rfaPath(account), after), LoadStatus::Loaded);
    EXPECT_FALSE(after.locate("bob@outside.test")) << "the run wrote back what the commit dropped";
    EXPECT_TRUE(after.locate("carol@outside.test"));
    QuarantineSet q = runtest::quarantine(account);
    ASSERT_TRUE(q.locate("k1"));
    EXPECT_EQ(q.locate("k1")->disposition(), MessageRecord::ToDelete);

    pop.onCommand = nullptr;
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(pop.uids(), std::vector<std::string>{"c1"});
}

TEST_F(FilteringRunTest, BlockedMailIsDeletedByTheNextRunNeverAfterQuit) {
    pop.add("s1", runtest::mail("spam@bad.test", "alice@example.test", "win", "x"));
    EXPECT_EQ(run(), 1);
    const std::vector<std::string> commands = pop.commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), "QUIT") << "nothing after QUIT";
    EXPECT_EQ(pop.count("DELE"), 0);
    QuarantineSet q = runtest::quarantine(account);
    ASSERT_TRUE(q.locate("s1"));
    EXPECT_EQ(q.locate("s1")->disposition(), MessageRecord::ToDelete);
    EXPECT_FALSE(platform::fileExists(cache("s1")));
    long blocked = 0;
    EXPECT_EQ(runtest::openAdb(account)->getTotalBlocked(blocked), ADB_SUCCESS);
    EXPECT_EQ(blocked, 1);

    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(pop.uids().empty());
    EXPECT_TRUE(runtest::quarantine(account).empty());
    EXPECT_FALSE(platform::fileExists(runtest::qdbPath(account)));
}

TEST_F(FilteringRunTest, BlockedMailStaysWhenDeleteMessageIsOff) {
    ASSERT_EQ(runtest::openAdb(account)->setDeleteMessage(false), ADB_SUCCESS);
    pop.add("s1", runtest::mail("spam@bad.test", "alice@example.test", "win", "x"));
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(pop.count("DELE"), 0);
    EXPECT_EQ(runtest::quarantine(account).locate("s1")->disposition(), MessageRecord::Blocked);
}

// A reply is known by the alert subject or by the challenge marker it quotes within the
// first 4,096 bytes; a reply of a sender nobody challenged goes from the server and changes
// nothing else, unless the address database approves its sender. Other markers count only
// in the header block.
TEST_F(FilteringRunTest, RepliesAreKnownByTheQuotedMarkerOrTheSubject) {
    const std::string quote = "\r\n> X-Veltrane-MailvaneRFA (alice@example.test)\r\n";
    struct Case {
        const char* uid;
        const char* sender;
        const char* subject;
        std::string body;
        bool challenged;                 // an entry in the challenge file before the run
        bool deleted;                    // gone from the server and the quarantine
        MessageRecord::Disposition kept; // else: the record's disposition
        int count;                       // the sender's attempt count after the run (0: no entry)
    };
    const std::vector<Case> cases = {
        {"q1", "bob@outside.test", "lunch?", "see below" + quote, true, true, MessageRecord::New,
         2},
        {"q2", "erin@outside.test", "thanks", "blue42" + quote, true, true, MessageRecord::New, 0},
        {"q3", "carol@outside.test", "Re: Mailvane Alert from Alice", "blue42\r\n", false, true,
         MessageRecord::New, 0},
        {"q4", "carl@outside.test", "my answer", "blue42" + quote, false, true, MessageRecord::New,
         0},
        {"q5", "friend@friends.test", "fwd: odd mail", "look" + quote, false, false,
         MessageRecord::Approved, 0},
        {"q6", "frank@outside.test", "long", std::string(5000, 'x') + quote, false, false,
         MessageRecord::Pending, 1},
        {"q7", "dan@outside.test", "notes",
         "X-RUV-Syncronization: 1\r\nX-RUV-Authentication: 1\r\nX-Veltrane-DSNR\r\n", false, false,
         MessageRecord::Pending, 1},
    };
    RFAMap rfa;
    for (const Case& c : cases)
        if (c.challenged)
            rfa.add(toCi(c.sender), RFARecord(1000, 1));
    ASSERT_TRUE(saveRFAMap(runtest::rfaPath(account), rfa));
    // Bob's held message keeps his entry: his wrong reply is counted.
    const std::string held = runtest::mail("bob@outside.test", "alice@example.test", "hi", "x");
    pop.add("h1", held);
    holdRecord("h1", "bob@outside.test", MessageRecord::Pending, held);
    for (const Case& c : cases)
        pop.add(c.uid, runtest::mail(c.sender, "alice@example.test", c.subject, c.body));

    EXPECT_EQ(run(), 1);
    const std::vector<std::string> left = pop.uids();
    const QuarantineSet q = runtest::quarantine(account);
    const RFAMap after = runtest::challenges(account);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        const bool onServer = std::find(left.begin(), left.end(), c.uid) != left.end();
        EXPECT_EQ(onServer, !c.deleted);
        const MessageRecord* record = q.locate(c.uid);
        EXPECT_EQ(record != nullptr, !c.deleted);
        if (record && !c.deleted) {
            EXPECT_EQ(record->disposition(), c.kept);
        }
        const RFARecord* entry = after.locate(toCi(c.sender));
        EXPECT_EQ(entry ? entry->count : 0, c.count);
    }
    ADB_IMPORT_TAG tag;
    EXPECT_EQ(runtest::openAdb(account)->GetImportTag("erin@outside.test", tag), ADB_SUCCESS)
        << "a quoted challenge with the passcode approves";
    for (const char* other : {"carol@outside.test", "carl@outside.test"})
        EXPECT_NE(runtest::openAdb(account)->GetImportTag(other, tag), ADB_SUCCESS) << other;
    EXPECT_EQ(q.locate("h1")->disposition(), MessageRecord::Pending);
}

TEST_F(FilteringRunTest, WrongReplyCountsWithAlertsOff) {
    RFAMap rfa;
    rfa.add("bob@outside.test", RFARecord(1000, 1));
    ASSERT_TRUE(saveRFAMap(runtest::rfaPath(account), rfa));
    const std::string held = runtest::mail("bob@outside.test", "alice@example.test", "hi", "x");
    pop.add("h1", held);
    holdRecord("h1", "bob@outside.test", MessageRecord::Pending, held);
    pop.add("r1", runtest::mail("bob@outside.test", "alice@example.test",
                                "Re: Mailvane Alert from Alice", "is it red43?\r\n"));
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(pop.uids(), std::vector<std::string>{"h1"}) << "the reply is deleted";
    const RFAMap after = runtest::challenges(account);
    const RFARecord* entry = after.locate("bob@outside.test");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->count, 2);
    EXPECT_FALSE(runtest::quarantine(account).locate("r1"));
}

TEST_F(FilteringRunTest, MimeAuthenticationNeedsAChallengeEntryAndCountsFailures) {
    {
        auto db = runtest::openAdb(account);
        ASSERT_EQ(db->SetADBReceiptPassword("rcpt77"), ADB_SUCCESS);
    }
    RFAMap rfa;
    rfa.add("bob@outside.test", RFARecord(1000, 1));
    rfa.add("dave@outside.test", RFARecord(1000, 1));
    ASSERT_TRUE(saveRFAMap(runtest::rfaPath(account), rfa));
    auto reply = [](const std::string& from, const std::string& passcode) {
        return runtest::mail(from, "alice@example.test", "receipt",
                             "SourceAddress: " + from + "\r\nReceiptPasscode: " + passcode + "\r\n",
                             "X-RUV-Authentication: 1\r\n");
    };
    pop.add("a1", reply("carol@outside.test", "rcpt77")); // no challenge entry
    pop.add("a2", reply("bob@outside.test", "wrong1"));   // entry, wrong passcode
    pop.add("a3", reply("dave@outside.test", "rcpt77"));  // entry, right passcode
    EXPECT_EQ(run(), 1);
    QuarantineSet q = runtest::quarantine(account);
    EXPECT_EQ(q.locate("a1")->disposition(), MessageRecord::Pending);
    EXPECT_EQ(q.locate("a2")->disposition(), MessageRecord::Pending);
    EXPECT_EQ(q.locate("a3")->disposition(), MessageRecord::Approved);
    const RFAMap after = runtest::challenges(account);
    ASSERT_TRUE(after.locate("bob@outside.test"));
    EXPECT_EQ(after.locate("bob@outside.test")->count, 2);
    auto db = runtest::openAdb(account);
    ADB_IMPORT_TAG tag;
    EXPECT_EQ(db->GetImportTag("dave@outside.test", tag), ADB_SUCCESS) << "dave approved";
    EXPECT_NE(db->GetImportTag("carol@outside.test", tag), ADB_SUCCESS) << "carol not";
    EXPECT_EQ(runtest::listedUids(account), std::vector<std::string>{"a3"});
}

// Once the allowed attempts are used, neither a passcode reply nor a MIME authentication
// reply is checked; the used attempts outlast the held mail and go only once the user
// approves the sender.
TEST_F(FilteringRunTest, UsedAttemptsStayUntilTheUserApproves) {
    {
        auto db = runtest::openAdb(account);
        ASSERT_EQ(db->SetADBReceiptPassword("rcpt77"), ADB_SUCCESS);
        adbInsert(*db, "erin@outside.test", ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL, 0);
    }
    // Three attempts allowed: a count of 4 means three wrong replies.
    RFAMap rfa;
    for (const char* sender : {"bob@outside.test", "dave@outside.test", "erin@outside.test"})
        rfa.add(toCi(sender), RFARecord(1000, 4));
    rfa.add("frank@outside.test", RFARecord(1000, 3)); // one attempt left
    ASSERT_TRUE(saveRFAMap(runtest::rfaPath(account), rfa));
    pop.add("r1", runtest::mail("bob@outside.test", "alice@example.test",
                                "Re: Mailvane Alert from Alice", "blue42\r\n"));
    pop.add("r2", runtest::mail("dave@outside.test", "alice@example.test", "receipt",
                                "SourceAddress: dave@outside.test\r\nReceiptPasscode: rcpt77\r\n",
                                "X-RUV-Authentication: 1\r\n"));
    pop.add("r3", runtest::mail("frank@outside.test", "alice@example.test",
                                "Re: Mailvane Alert from Alice", "blue42\r\n"));
    EXPECT_EQ(run(), 1);
    ADB_IMPORT_TAG tag;
    for (const char* sender : {"bob@outside.test", "dave@outside.test"})
        EXPECT_NE(runtest::openAdb(account)->GetImportTag(sender, tag), ADB_SUCCESS) << sender;
    EXPECT_EQ(runtest::openAdb(account)->GetImportTag("frank@outside.test", tag), ADB_SUCCESS)
        << "the last allowed attempt is checked";
    QuarantineSet q = runtest::quarantine(account);
    EXPECT_FALSE(q.locate("r1"));
    ASSERT_TRUE(q.locate("r2"));
    EXPECT_EQ(q.locate("r2")->disposition(), MessageRecord::ToDelete);
    RFAMap after = runtest::challenges(account);
    ASSERT_TRUE(after.locate("bob@outside.test"));
    EXPECT_EQ(after.locate("bob@outside.test")->count, 5);
    ASSERT_TRUE(after.locate("dave@outside.test"));
    EXPECT_EQ(after.locate("dave@outside.test")->count, 5);
    EXPECT_FALSE(after.locate("erin@outside.test")) << "approved by the user";
    EXPECT_FALSE(after.locate("frank@outside.test")) << "approved by his reply";

    // The user approves Bob: his mail goes through and his used attempts are forgotten.
    adbInsert(*runtest::openAdb(account), "bob@outside.test", ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL,
              0);
    pop.add("n1", runtest::mail("bob@outside.test", "alice@example.test", "hello", "x"));
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(runtest::quarantine(account).locate("n1")->disposition(), MessageRecord::Approved);
    after = runtest::challenges(account);
    EXPECT_FALSE(after.locate("bob@outside.test"));
    EXPECT_TRUE(after.locate("dave@outside.test"));
}

TEST_F(FilteringRunTest, SyncMailIsHeldAndLeftOnTheServer) {
    pop.add("y1", runtest::mail("alice@example.test", "alice@example.test",
                                "Mailvane Synchronization - HOST", "data\r\n"));
    pop.add("y2", runtest::mail("alice@example.test", "alice@example.test", "sync", "data\r\n",
                                "X-RUV-Syncronization: 1\r\n"));
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(pop.count("DELE"), 0);
    QuarantineSet q = runtest::quarantine(account);
    EXPECT_EQ(runtest::countDisposition(q, MessageRecord::SyncMail), 2);
    EXPECT_TRUE(runtest::listedUids(account).empty());
}

TEST_F(FilteringRunTest, RepeatedPassAfterAnInstallSkipsWhatWasDeleted) {
    const std::string text = runtest::mail("friend@friends.test", "alice@example.test", "a", "x");
    pop.add("d1", text);
    holdRecord("d1", "friend@friends.test", MessageRecord::Approved, text);
    queueDeletion("d1");
    pop.add("y1", runtest::mail("alice@example.test", "alice@example.test",
                                "Mailvane Synchronization - HOST", "data\r\n"));
    RecordingServices* services = nullptr;
    runtest::ServicesGuard guard(services);
    services->syncOn = true;
    services->installs = 1;

    EXPECT_EQ(run(), 1);
    EXPECT_EQ(services->count("pickup"), 2) << "one pass, then the repeated one";
    EXPECT_EQ(pop.count("DELE"), 1) << "d1 is deleted once";
    EXPECT_EQ(services->count("schedule"), 0) << "an installed point is not echoed back";
    EXPECT_EQ(pop.uids(), std::vector<std::string>{"y1"});
    EXPECT_FALSE(runtest::quarantine(account).locate("d1"));
}

// The synchronisation tells the account's own points from look-alikes: only the former stay
// held and count for the purge, the oldest by their time stamp going first (also with
// synchronisation off here); a look-alike is decided like any mail.
TEST_F(FilteringRunTest, HeldSyncMailsFollowTheSynchronisationsVerdict) {
    RecordingServices* services = nullptr;
    runtest::ServicesGuard guard(services);
    const char* stamps[] = {"20260105", "20260102", "20260107", "20260101",
                            "20260106", "20260103", "20260104"};
    for (int i = 0; i < 7; ++i) {
        const std::string uid = "point" + std::to_string(i);
        pop.add(uid, runtest::mail("alice@example.test", "alice@example.test",
                                   "Mailvane Synchronization - (" + uid + ")", "data\r\n"));
        services->verdicts[uid] = {engine::SyncMailVerdict::Authentic,
                                   std::string(stamps[i]) + "120000", 1};
    }
    // A stranger's mail under the subject, and one no verdict was given for.
    pop.add("lookalike", runtest::mail("stranger@outside.test", "alice@example.test",
                                       "Mailvane Synchronization - (x)", "buy\r\n"));
    services->verdicts["lookalike"] = {engine::SyncMailVerdict::NotAuthentic, "", 0};
    pop.add("untold", runtest::mail("alice@example.test", "alice@example.test", "sync", "data\r\n",
                                    "X-RUV-Syncronization: u\r\n"));

    EXPECT_EQ(run(), 1);
    EXPECT_EQ(services->count("check "), 9) << "synchronisation is off here: checked only";
    EXPECT_EQ(services->count("pickup "), 0);
    EXPECT_EQ(services->count("purge"), 0);
    // Seven points, six kept: the one with the oldest time stamp leaves the server.
    EXPECT_EQ(pop.count("DELE"), 1);
    const std::vector<std::string> left = pop.uids();
    EXPECT_EQ(std::count(left.begin(), left.end(), "point3"), 0) << "the oldest";
    EXPECT_EQ(left.size(), 8u);
    QuarantineSet q = runtest::quarantine(account);
    EXPECT_EQ(runtest::countDisposition(q, MessageRecord::SyncMail), 7);
    ASSERT_TRUE(q.locate("lookalike"));
    EXPECT_EQ(q.locate("lookalike")->disposition(), MessageRecord::Pending)
        << "decided as the stranger's mail";
    ASSERT_TRUE(q.locate("untold"));
    EXPECT_EQ(q.locate("untold")->disposition(), MessageRecord::SyncMail);

    // With synchronisation on, the same mails are handed over for install; nothing more goes.
    services->syncOn = true;
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(services->count("pickup "), 7) << "the six points and the untold one";
    EXPECT_EQ(services->count("purge"), 1);
    EXPECT_EQ(pop.count("DELE"), 1);
}

TEST_F(FilteringRunTest, NoticesAndSoundForNewPendingMail) {
    {
        auto db = runtest::openAdb(account);
        ASSERT_EQ(db->setQDBNewSoundEnable(true), ADB_SUCCESS);
        ASSERT_EQ(db->setQDBNewSoundFile("new.wav"), ADB_SUCCESS);
    }
    RecordingServices* services = nullptr;
    runtest::ServicesGuard guard(services);
    pop.add("n1", runtest::mail("stranger@outside.test", "alice@example.test", "hello", "x"));
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(services->count("refreshADB"), 1);
    EXPECT_EQ(services->count("refreshQDB 1"), 1);
    ASSERT_EQ(services->count("sound "), 1);
    for (const std::string& c : services->calls) {
        if (c.rfind("sound ", 0) == 0) {
            EXPECT_EQ(c, "sound " + env.program() + "/new.wav");
        }
    }
    EXPECT_EQ(services->count("begin Mailvane Progress for alice@example.test"), 1);
    EXPECT_EQ(services->count("end"), 1);
    EXPECT_EQ(services->count("schedule"), 0) << "synchronisation is off";

    // Nothing new: no sound.
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(services->count("sound "), 1);
    EXPECT_EQ(services->count("refreshQDB 0"), 1);
}

TEST_F(FilteringRunTest, DamagedFilesAreMovedAsideNotWrittenOver) {
    const std::string garbage = "RQDB this is not a quarantine file";
    ASSERT_TRUE(platform::writeFileAtomic(runtest::qdbPath(account), garbage));
    ASSERT_TRUE(platform::writeFileAtomic(runtest::rfaPath(account), garbage));
    pop.add("n1", runtest::mail("friend@friends.test", "alice@example.test", "hi", "x"));
    // A message the mail program deleted, which the lost quarantine knew as approved.
    pop.add("n0", runtest::mail("friend@friends.test", "alice@example.test", "old", "x"));
    queueDeletion("n0");
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(pop.uids(), std::vector<std::string>{"n1"}) << "the user's deletion stands";
    EXPECT_EQ(testsupport::slurp(runtest::qdbPath(account) + ".damaged"), garbage);
    EXPECT_EQ(testsupport::slurp(runtest::rfaPath(account) + ".damaged"), garbage);
    EXPECT_EQ(runtest::quarantine(account).locate("n1")->disposition(), MessageRecord::Approved);
}

// A delivery report of the given type from sender, with extra header lines and the status
// part's recipient fields; the readable part is padded to readable bytes.
std::string bounce(const std::string& sender, const std::string& extra, const std::string& type,
                   const std::string& fields, size_t readable = 100) {
    return runtest::mail(sender, "alice@example.test", "Undelivered Mail Returned to Sender",
                         "--R\r\nContent-Type: text/plain\r\n\r\n"
                         "<friend@friends.test>: host mx.friends.test said: 550 no such user\r\n" +
                             std::string(readable, 'x') +
                             "\r\n--R\r\nContent-Type: message/delivery-status\r\n\r\n"
                             "Reporting-MTA: dns; mx.example.test\r\n\r\n" +
                             fields + "Action: failed\r\nStatus: 5.1.1\r\n--R--\r\n",
                         extra + "MIME-Version: 1.0\r\nContent-Type: " + type + "\r\n");
}

// A postmaster's message is approved only as a real delivery report (null return path,
// multipart/report of delivery status naming an approved address); every forgery is held
// like other mail.
TEST_F(FilteringRunTest, OnlyARealDeliveryReportAboutAnApprovedAddressIsApproved) {
    const std::string report = "multipart/report; report-type=delivery-status; boundary=R";
    const std::string friendField = "Final-Recipient: rfc822; friend@friends.test\r\n";
    const std::string nullPath = "Return-Path: <>\r\n";
    struct Case {
        const char* uid;
        std::string text;
        MessageRecord::Disposition want;
    };
    const std::vector<Case> cases = {
        {"real", bounce("MAILER-DAEMON@mx.example.test", nullPath, report, friendField),
         MessageRecord::Approved},
        {"real-long", bounce("postmaster@mx.example.test", nullPath, report, friendField, 9000),
         MessageRecord::Approved},
        {"spam-name", bounce("postmaster-spam@evil.test", nullPath, report, friendField),
         MessageRecord::Pending},
        {"no-report",
         runtest::mail("MAILER-DAEMON@evil.test", "alice@example.test", "failure",
                       "Delivery to friend@friends.test failed\r\n", nullPath),
         MessageRecord::Pending},
        {"return-path",
         bounce("MAILER-DAEMON@evil.test", "Return-Path: <spam@evil.test>\r\n", report,
                friendField),
         MessageRecord::Pending},
        {"other-recipient",
         bounce("MAILER-DAEMON@evil.test", nullPath, report,
                "Final-Recipient: rfc822; stranger@outside.test\r\n"),
         MessageRecord::Pending},
        {"plain-text",
         runtest::mail("postmaster@evil.test", "alice@example.test", "failure",
                       "friend@friends.test\r\nbuy now\r\n"),
         MessageRecord::Pending},
        {"own-address",
         bounce("MAILER-DAEMON@evil.test", nullPath, report,
                "Final-Recipient: rfc822; alice@example.test\r\n"),
         MessageRecord::Pending},
    };
    for (const Case& c : cases)
        pop.add(c.uid, c.text);
    EXPECT_EQ(run(), 1);
    const QuarantineSet q = runtest::quarantine(account);
    std::vector<std::string> approved;
    for (const Case& c : cases) {
        ASSERT_TRUE(q.locate(c.uid)) << c.uid;
        EXPECT_EQ(q.locate(c.uid)->disposition(), c.want) << c.uid;
        if (c.want == MessageRecord::Approved)
            approved.push_back(c.uid);
    }
    std::vector<std::string> listed = runtest::listedUids(account);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, approved);
    EXPECT_EQ(pop.count("DELE"), 0);
}

std::mutex gSyslogLock;
std::vector<std::string> gSyslog;

void keepSyslogLine(std::string_view line) {
    std::lock_guard<std::mutex> g(gSyslogLock);
    gSyslog.emplace_back(line);
}

bool syslogSaid(const std::string& a, const std::string& b) {
    std::lock_guard<std::mutex> g(gSyslogLock);
    for (const std::string& line : gSyslog)
        if (line.find(a) != std::string::npos && line.find(b) != std::string::npos)
            return true;
    return false;
}

// A settings file or address database that cannot be read never reads as "protection
// off" or "approved": held mail stays held and on the server, nothing is released into
// the mail program's list. One that cannot be read at all ends the run with an error
// event and a line in the user's log, changing nothing; one that is empty or missing
// reads as never written: the defaults, protection on.
TEST_F(FilteringRunTest, UnreadableSettingsOrAddressDatabaseReleaseNothing) {
    const std::string settingsPath = platform::joinPath(env.data(), "settings.db");
    const std::string adbPath = adbPathFor(view(account.accountName));
    auto garbage = [](const std::string& path) {
        ASSERT_TRUE(platform::writeFileAtomic(path, std::string(8192, 'G')));
    };
    auto half = [](const std::string& path) {
        const std::optional<std::string> whole = platform::readFile(path);
        ASSERT_TRUE(whole && whole->size() >= 2048) << path;
        ASSERT_TRUE(platform::writeFileAtomic(path, whole->substr(0, whole->size() / 2)));
    };
    auto empty = [](const std::string& path) { ASSERT_TRUE(platform::writeFileAtomic(path, "")); };
    auto missing = [](const std::string& path) { ASSERT_TRUE(platform::removeFile(path)); };
    struct Case {
        const char* what;
        std::string path;
        std::function<void(const std::string&)> spoil;
        bool runEnds;       // the run ends early, changing nothing
        const char* reason; // in the error event and the user's log
    };
    const std::vector<Case> cases = {
        {"settings garbage", settingsPath, garbage, true, "its settings cannot be read"},
        {"settings half", settingsPath, half, true, "its settings cannot be read"},
        {"settings empty", settingsPath, empty, false, nullptr},
        {"settings missing", settingsPath, missing, false, nullptr},
        {"address database garbage", adbPath, garbage, true, "address database cannot be"},
        {"address database half", adbPath, half, true, "address database cannot be"},
        {"address database empty", adbPath, empty, false, nullptr},
        {"address database missing", adbPath, missing, false, nullptr},
    };
    platform::setSyslogObserverForTest(&keepSyslogLine);
    // A big address database, so that a half one loses entries, not only its end.
    {
        auto db = runtest::openAdb(account);
        for (int i = 0; i < 400; ++i)
            adbInsert(*db, "someone" + std::to_string(i) + "@friends.test", ADB_APPROVED_ADDRESS,
                      ADB_TAG_MANUAL, 0);
    }
    const std::string settingsCopy = *platform::readFile(settingsPath);
    const std::string adbCopy = *platform::readFile(adbPath);
    const std::string held = runtest::mail("bob@outside.test", "alice@example.test", "buy", "x");
    const std::string known = runtest::mail("friend@friends.test", "alice@example.test", "a", "x");
    for (const Case& c : cases) {
        ASSERT_TRUE(platform::writeFileAtomic(settingsPath, settingsCopy));
        ASSERT_TRUE(platform::writeFileAtomic(adbPath, adbCopy));
        ASSERT_TRUE(platform::replaceOrDelete(runtest::qdbPath(account), ""));
        ASSERT_TRUE(platform::replaceOrDelete(runtest::msgsPath(account), ""));
        for (const char* uid : {"h1", "n1"})
            ASSERT_TRUE(platform::replaceOrDelete(cache(uid), ""));
        FakePop3 server;
        account = runtest::makeAccount("Alice", "alice", server.port(), 1);
        server.add("h1", held);
        server.add("n1", known);
        holdRecord("h1", "bob@outside.test", MessageRecord::Pending, held);
        ASSERT_TRUE(platform::writeFileAtomic(runtest::msgsPath(account), "1 10 old\n"));
        const std::string qdbBefore = testsupport::slurp(runtest::qdbPath(account));
        const size_t userLogBefore = testsupport::slurp(userLogPath()).size();

        c.spoil(c.path);
        const int result = runtest::runOnce(account, "secret");
        EXPECT_EQ(result, c.runEnds ? 0 : 1) << c.what;

        // Held mail stays held and on the server; nothing reaches the mail program's list.
        const QuarantineSet q = runtest::quarantine(account);
        ASSERT_NE(q.locate("h1"), nullptr) << c.what;
        EXPECT_NE(q.locate("h1")->disposition(), MessageRecord::Approved) << c.what;
        EXPECT_EQ(server.count("DELE"), 0) << c.what;
        EXPECT_EQ(server.uids(), (std::vector<std::string>{"h1", "n1"})) << c.what;
        const std::vector<std::string> listed = runtest::listedUids(account, false);
        EXPECT_EQ(std::count(listed.begin(), listed.end(), "h1"), 0) << c.what;
        if (c.runEnds) {
            EXPECT_EQ(testsupport::slurp(runtest::qdbPath(account)), qdbBefore) << c.what;
            EXPECT_EQ(testsupport::slurp(runtest::msgsPath(account)), "1 10 old\n") << c.what;
            EXPECT_EQ(server.count("RETR"), 0) << c.what;
            EXPECT_TRUE(syslogSaid("event 0xC0000103", c.reason)) << c.what;
            const std::string userLog = testsupport::slurp(userLogPath()).substr(userLogBefore);
            EXPECT_NE(userLog.find(c.reason), std::string::npos) << c.what << ": " << userLog;
            EXPECT_NE(userLog.find("held mail stays held"), std::string::npos) << c.what;
        }
        if (HasFailure())
            break;
    }
    platform::setSyslogObserverForTest(nullptr);
}

TEST_F(FilteringRunTest, HoldTimeUsesTheInjectedClock) {
    ASSERT_EQ(runtest::openAdb(account)->setHoldTime(2), ADB_SUCCESS);
    pop.add("p1", runtest::mail("stranger@outside.test", "alice@example.test", "hello", "x"));
    const time_t start = ::time(nullptr);
    engine::FilteringRunOptions at;
    at.clock = [&] { return start; };
    EXPECT_EQ(run(at), 1);
    EXPECT_EQ(runtest::quarantine(account).locate("p1")->firstSeen, start);

    at.clock = [&] { return start + 2 * 86400; }; // exactly the hold time: not over
    EXPECT_EQ(run(at), 1);
    EXPECT_EQ(pop.uids().size(), 1u);
    at.clock = [&] { return start + 2 * 86400 + 1; };
    EXPECT_EQ(run(at), 1);
    EXPECT_TRUE(pop.uids().empty());
    EXPECT_TRUE(runtest::quarantine(account).empty());
    EXPECT_TRUE(runtest::challenges(account).empty());
}

// --- Bounds against a broken or hostile server ----------------------------------------------

// A message that comes larger than LIST announced (by more than the margin) is not kept:
// no file of it stays, it stays on the server (never deleted) and the user log says so.
// When the server ends the reply, the run goes on with the next message; when it never
// does, the run ends there (the connection out of step) and the next run takes the rest.
void FilteringRunTest::expectOversizedMessageStaysOnTheServer(size_t padBytes) {
    const std::string friendMail =
        runtest::mail("friend@friends.test", "alice@example.test", "hi", "hello\r\n");
    const std::string bobMail =
        runtest::mail("bob@outside.test", "alice@example.test", "big", "small on the list\r\n");
    pop.add("u1", friendMail);
    pop.add("u2", bobMail);
    pop.add("u3", friendMail);
    pop.padRetr = 2;
    pop.padBytes = padBytes;

    EXPECT_EQ(run(), 1);
    QuarantineSet q = runtest::quarantine(account);
    ASSERT_TRUE(q.locate("u1"));
    EXPECT_EQ(q.locate("u1")->disposition(), MessageRecord::Approved);
    EXPECT_FALSE(q.locate("u2"));
    EXPECT_FALSE(platform::fileExists(cache("u2")));
    EXPECT_FALSE(platform::fileExists(cache("u2") + ".part"));
    EXPECT_EQ(pop.count("DELE"), 0);
    EXPECT_EQ(pop.uids().size(), 3u);
    const std::string userLog = testsupport::slurp(userLogPath());
    EXPECT_NE(userLog.find("Download stopped -- Account: Alice Sender: bob@outside.test -- "
                           "larger than the server announced"),
              std::string::npos)
        << userLog;
    EXPECT_NE(testsupport::slurp(diagnosticLogPath()).find("more than its LIST size allows"),
              std::string::npos);
    if (padBytes != 0) {
        ASSERT_TRUE(q.locate("u3")) << "the connection stayed in step";
        EXPECT_EQ(q.locate("u3")->disposition(), MessageRecord::Approved);
        EXPECT_EQ(pop.count("QUIT"), 1);
    } else {
        EXPECT_FALSE(q.locate("u3")) << "not reached";
        EXPECT_EQ(pop.count("QUIT"), 0);
    }

    pop.padRetr = 0;
    EXPECT_EQ(run(), 1);
    q = runtest::quarantine(account);
    EXPECT_TRUE(q.locate("u2"));
    EXPECT_TRUE(q.locate("u3"));
    EXPECT_GT(engine::checkCacheFile(cache("u2")), 0u);
}

TEST_F(FilteringRunTest, OversizedMessageThatEndsStaysOnTheServerAndTheRunGoesOn) {
    expectOversizedMessageStaysOnTheServer(100000); // past its limit, short of twice it
}

TEST_F(FilteringRunTest, OversizedMessageThatNeverEndsStaysOnTheServerAndEndsTheRun) {
    expectOversizedMessageStaysOnTheServer(0); // 600 MB for a message of a few hundred bytes
}

// A server that trickles a message holds the run no longer than the message's deadline: the
// pass ends there, what was decided before is kept (the deletion goes to the next run, as
// no QUIT could confirm it), nothing of the message stays on disk and it stays on the server.
TEST_F(FilteringRunTest, TrickledMessageEndsThePassAtItsDeadline) {
    engine::PopTransferLimits limits;
    limits.messageBase = 1500ms;
    const pop3test::LimitsGuard guard(limits);
    const std::string friendMail =
        runtest::mail("friend@friends.test", "alice@example.test", "hi", "hello\r\n");
    const std::string bobMail =
        runtest::mail("bob@outside.test", "alice@example.test", "slow", "one byte at a time\r\n");
    pop.add("k0", friendMail);
    pop.add("u1", friendMail);
    pop.add("u2", bobMail);
    pop.add("u3", friendMail);
    holdRecord("k0", "friend@friends.test", MessageRecord::Approved, friendMail);
    queueDeletion("k0");
    pop.trickleRetr = 3;
    pop.trickleMs = 100;

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(), 1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 5s);
    QuarantineSet q = runtest::quarantine(account);
    ASSERT_TRUE(q.locate("k0"));
    EXPECT_EQ(q.locate("k0")->disposition(), MessageRecord::ToDelete);
    ASSERT_TRUE(q.locate("u1"));
    EXPECT_EQ(q.locate("u1")->disposition(), MessageRecord::Approved);
    EXPECT_FALSE(q.locate("u2"));
    EXPECT_FALSE(q.locate("u3")) << "the pass ended before it";
    EXPECT_FALSE(platform::fileExists(cache("u2")));
    EXPECT_FALSE(platform::fileExists(cache("u2") + ".part"));
    EXPECT_EQ(pop.count("QUIT"), 0) << "the connection was out of step";
    EXPECT_EQ(pop.uids().size(), 4u) << "nothing deleted without QUIT";
    EXPECT_NE(testsupport::slurp(userLogPath()).find("sent too slowly (time limit)"),
              std::string::npos);

    pop.trickleRetr = 0;
    EXPECT_EQ(run(), 1);
    q = runtest::quarantine(account);
    EXPECT_FALSE(q.locate("k0"));
    EXPECT_TRUE(q.locate("u2"));
    EXPECT_TRUE(q.locate("u3"));
    EXPECT_EQ(pop.uids(), (std::vector<std::string>{"u1", "u2", "u3"}));
}

// At the run's deadline the run starts no further message: the one under way ends within
// its own deadline, the dialogue ends with QUIT (the decided deletion is carried out), and
// the messages not reached wait on the server for the next run.
TEST_F(FilteringRunTest, RunDeadlineEndsTheRunCleanly) {
    engine::PopTransferLimits limits;
    limits.runBase = 1s;
    limits.perMessage = 0ms;
    const pop3test::LimitsGuard guard(limits);
    const std::string friendMail =
        runtest::mail("friend@friends.test", "alice@example.test", "hi", "hello\r\n");
    pop.add("k0", friendMail);
    holdRecord("k0", "friend@friends.test", MessageRecord::Approved, friendMail);
    queueDeletion("k0");
    const std::vector<std::string> uids = {"u1", "u2", "u3", "u4", "u5", "u6", "u7", "u8"};
    for (const std::string& uid : uids)
        pop.add(uid, friendMail);
    pop.retrDelayMs = 300;

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s + 5 * 300ms);
    EXPECT_EQ(pop.count("QUIT"), 1);
    const std::vector<std::string> left = pop.uids();
    EXPECT_EQ(std::count(left.begin(), left.end(), "k0"), 0) << "deleted at QUIT";
    QuarantineSet q = runtest::quarantine(account);
    int kept = 0;
    for (const std::string& uid : uids) {
        EXPECT_NE(std::count(left.begin(), left.end(), uid), 0) << uid << " never deleted";
        if (const MessageRecord* r = q.locate(uid)) {
            EXPECT_EQ(r->disposition(), MessageRecord::Approved) << uid;
            ++kept;
        } else {
            EXPECT_FALSE(platform::fileExists(cache(uid) + ".part")) << uid;
        }
    }
    EXPECT_GE(kept, 1);
    EXPECT_LT(kept, static_cast<int>(uids.size()));
    EXPECT_NE(testsupport::slurp(userLogPath()).find("Run stopped -- Account: Alice"),
              std::string::npos);

    const pop3test::LimitsGuard defaults{engine::PopTransferLimits{}};
    pop.retrDelayMs = 0;
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(runtest::quarantine(account)._size(), uids.size());
}

} // namespace

// A run that finds nothing new writes the quarantine file no more (same file, same time),
// and a run whose process ends after it keeps to what every run keeps.
TEST_F(FilteringRunTest, RunWithNothingNewLeavesTheQuarantineFileAsItIs) {
    pop.add("p1", runtest::mail("stranger@outside.test", "alice@example.test", "hello", "x"));
    pop.add("p2", runtest::mail("friend@friends.test", "alice@example.test", "hi", "y"));
    engine::FilteringRunOptions ends;
    ends.processEndsAfter = true;
    EXPECT_EQ(run(ends), 1);
    const QuarantineSet first = runtest::quarantine(account);
    ASSERT_EQ(first._size(), 2u);
    EXPECT_EQ(first.locate("p1")->disposition(), MessageRecord::Pending);
    EXPECT_EQ(first.locate("p2")->disposition(), MessageRecord::Approved);
    struct stat before;
    ASSERT_EQ(::stat(runtest::qdbPath(account).c_str(), &before), 0);

    EXPECT_EQ(run(), 1);
    struct stat after;
    ASSERT_EQ(::stat(runtest::qdbPath(account).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(runtest::quarantine(account), first);

    // A change (a new message) is written.
    pop.add("p3", runtest::mail("friend@friends.test", "alice@example.test", "again", "z"));
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(runtest::quarantine(account)._size(), 3u);
}

// The account's files read for a run while it logs in serve that run as its own reads would;
// reads begun for another account are not used: the run reads its own files then.
TEST_F(FilteringRunTest, FilesReadBeforeTheLoginServeTheRunOfTheirAccountOnly) {
    pop.add("p1", runtest::mail("stranger@outside.test", "alice@example.test", "hello", "x"));
    pop.add("p2", runtest::mail("friend@friends.test", "alice@example.test", "hi", "y"));
    EXPECT_EQ(run(), 1);
    const QuarantineSet first = runtest::quarantine(account);
    ASSERT_EQ(first._size(), 2u);
    const int fetched = pop.count("RETR");
    ASSERT_TRUE(platform::writeFileAtomic(cache("p2") + ".part", "+OK cut"));

    EXPECT_EQ(
        runtest::runOnce(account, "secret", {}, std::make_shared<engine::RunPreload>(account)), 1);
    EXPECT_EQ(pop.count("RETR"), fetched) << "every message was known";
    EXPECT_EQ(runtest::quarantine(account), first);
    EXPECT_FALSE(platform::fileExists(cache("p2") + ".part"));
    EXPECT_TRUE(platform::fileExists(cache("p2")));

    const EmailAccount other = runtest::makeAccount("Bob", "bob", pop.port(), 1);
    EXPECT_EQ(runtest::runOnce(account, "secret", {}, std::make_shared<engine::RunPreload>(other)),
              1);
    EXPECT_EQ(pop.count("RETR"), fetched);
    EXPECT_EQ(runtest::quarantine(account), first);
    runtest::expectFilesParse(account);
}
