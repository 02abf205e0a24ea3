// filtering_run_test - the filtering run against a scripted POP3 server: what it does when
// the server refuses or breaks off, what it deletes and when, and what it leaves on disk.
#include "engine/run/filtering_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/session/message_store.h"
#include "platform/files.h"
#include "run_support.h"
#include "support/tempenv.h"

namespace {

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

TEST_F(FilteringRunTest, MarkersCountOnlyInTheHeaderBlock) {
    RFAMap rfa;
    rfa.add("bob@outside.test", RFARecord(1000, 1));
    ASSERT_TRUE(saveRFAMap(runtest::rfaPath(account), rfa));
    // A challenged sender's ordinary mail that quotes the marker in its body.
    pop.add("m1", runtest::mail("bob@outside.test", "alice@example.test", "lunch?",
                                "see below\r\n> X-Veltrane-MailvaneRFA (alice@example.test)\r\n"));
    // A stranger's mail with the alert subject: no reply of a challenged sender.
    pop.add("m2", runtest::mail("carol@outside.test", "alice@example.test",
                                "Re: Mailvane Alert from Alice", "blue42\r\n"));
    // Synchronisation and authentication markers in a body.
    pop.add("m3", runtest::mail("dan@outside.test", "alice@example.test", "notes",
                                "X-RUV-Syncronization: 1\r\nX-RUV-Authentication: 1\r\n"
                                "X-Veltrane-DSNR\r\n"));
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(pop.count("DELE"), 0);
    EXPECT_EQ(pop.uids().size(), 3u);
    QuarantineSet q = runtest::quarantine(account);
    for (const char* uid : {"m1", "m2", "m3"}) {
        ASSERT_TRUE(q.locate(uid)) << uid;
        EXPECT_EQ(q.locate(uid)->disposition(), MessageRecord::Pending) << uid;
    }
    // Bob's count did not move: his mail was no reply.
    EXPECT_EQ(runtest::challenges(account).locate("bob@outside.test")->count, 1);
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

} // namespace
