// The quarantine window's commit: its files found by account, the dispositions applied to the
// files as they stand, the challenge file pruned, the delete queue merged, the blocked counter,
// and files a run rewrote, damaged or locked meanwhile.
#include "engine/session/quarantine_commit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "engine/session/message_store.h"
#include "platform/named_mutex.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/datafiles.h"
#include "ruvutils/datapaths.h"
#include "session_support.h"
#include "support/tempenv.h"

using namespace ruvutils;
using engine::QuarantineDecision;
using D = ruvutils::MessageRecord::Disposition;

namespace {

MessageRecord record(const std::string& uid, const std::string& sender, D disposition,
                     time_t seen = 1700000000) {
    MessageRecord r(uid.c_str(), sender.c_str(), ("Subject of " + uid).c_str());
    r.disposition(disposition);
    r.firstSeen = seen;
    r.messageFile = toCi("whatever/" + uid);
    r.headers.add(toCi("From"), toCi(sender));
    r.recipients.add(toCi("alice@example.test"));
    return r;
}

QuarantineSet setOf(std::initializer_list<MessageRecord> records) {
    QuarantineSet s;
    for (const MessageRecord& r : records)
        s.add(r);
    return s;
}

class QuarantineCommitTest : public ::testing::Test {
protected:
    QuarantineCommitTest() : account(sessiontest::makeAccount("Al", "al")) {
        qdb = accountDataFile(account.accountName, ".QDB");
        rfa = accountDataFile(account.accountName, ".RFA");
        del = engine::delFileName(account);
    }
    void write(const std::string& path, const QuarantineSet& set) {
        ASSERT_TRUE(saveQuarantineSet(path, set));
    }
    void writeRfa(std::initializer_list<const char*> senders) {
        RFAMap m;
        for (const char* s : senders)
            m.add(toCi(s), RFARecord(1600000000, 1));
        ASSERT_TRUE(saveRFAMap(rfa, m));
    }
    QuarantineSet read(const std::string& path) {
        QuarantineSet s;
        EXPECT_EQ(loadQuarantineSet(path, s), LoadStatus::Loaded) << path;
        return s;
    }
    QuarantineDecision decide(const std::string& uid, const std::string& sender, D d,
                              const std::string& file = "") {
        return QuarantineDecision{file.empty() ? qdb : file, csstring(uid), toCi(sender), d};
    }
    engine::QuarantineCommit commit(const std::vector<QuarantineDecision>& decisions) {
        return engine::commitQuarantineDecisions(account, decisions, &db);
    }
    long blocked() {
        long n = 0;
        (void)db.getTotalBlocked(n);
        return n;
    }

    testsupport::TempEnv env;
    EmailAccount account;
    std::string qdb, rfa, del;
    ruvadb::CSentrelAdb db; // no address book: settings only
};

TEST(QuarantineCommitRule, AppliesTable) {
    // decided, as the file holds it now, applied
    const struct {
        D decided, now;
        bool applied;
    } cases[] = {
        {D::Approved, D::New, true},       {D::Approved, D::Pending, true},
        {D::Approved, D::Blocked, true},   {D::Approved, D::ToDelete, false},
        {D::Approved, D::SyncMail, false}, {D::Approved, D::Approved, false},
        {D::Blocked, D::Pending, true},    {D::Blocked, D::Approved, false},
        {D::Blocked, D::ToDelete, false},  {D::ToDelete, D::Pending, true},
        {D::ToDelete, D::Approved, true},  {D::ToDelete, D::Blocked, true},
        {D::ToDelete, D::SyncMail, false}, {D::ToDelete, D::ToDelete, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(engine::applies(c.decided, c.now), c.applied) << c.decided << " on " << c.now;
}

TEST_F(QuarantineCommitTest, AccountsWhoseNamesBeginAlikeKeepTheirFilesApart) {
    const EmailAccount alice = sessiontest::makeAccount("Alice", "alice");
    const std::string aliceQdb = accountDataFile(alice.accountName, ".QDB");
    write(qdb, setOf({record("1", "x@spam.test", D::Pending)}));
    write(aliceQdb, setOf({record("1", "x@spam.test", D::Pending)}));
    const std::string second = accountFileBase(account.accountName) + "#copy.QDB";
    std::string folder;
    ASSERT_EQ(getSentrelPath(folder), 1);
    write(folder + "/" + second, setOf({record("2", "y@spam.test", D::New)}));

    EXPECT_EQ(engine::quarantineFilesOf(account.accountName),
              (std::vector<std::string>{folder + "/" + second, qdb}));
    EXPECT_EQ(engine::quarantineFilesOf(alice.accountName), std::vector<std::string>{aliceQdb});
    EXPECT_TRUE(engine::quarantineFilesOf(toCi("")).empty());

    // A decision that names Alice's file is not written by Al's commit.
    const std::string before = testsupport::slurp(aliceQdb);
    const auto r = commit({decide("1", "x@spam.test", D::ToDelete, aliceQdb)});
    EXPECT_TRUE(r.locked);
    EXPECT_EQ(r.recordsChanged, 0);
    EXPECT_EQ(testsupport::slurp(aliceQdb), before);
}

TEST_F(QuarantineCommitTest, DispositionsAppliedByUidAndTheRestKeptByteForByte) {
    const QuarantineSet loaded =
        setOf({record("a", "Bob@Spam.test", D::Pending), record("b", "carol@x.test", D::New),
               record("c", "dave@y.test", D::Approved), record("s", "me@me.test", D::SyncMail)});
    write(qdb, loaded);
    const auto r = commit(
        {decide("a", "Bob@Spam.test", D::Approved), decide("b", "carol@x.test", D::Blocked)});
    EXPECT_TRUE(r.locked);
    EXPECT_EQ(r.recordsChanged, 2);
    QuarantineSet want = loaded;
    want.locate(csstring("a"))->disposition(D::Approved);
    want.locate(csstring("b"))->disposition(D::Blocked);
    std::string wantBytes;
    ASSERT_TRUE(encodeQuarantineSet(want, wantBytes));
    EXPECT_EQ(testsupport::slurp(qdb), wantBytes);

    // Nothing decided differently: the file is not written again.
    struct stat before {};
    ASSERT_EQ(::stat(qdb.c_str(), &before), 0);
    EXPECT_EQ(commit({decide("a", "Bob@Spam.test", D::Approved)}).recordsChanged, 0);
    struct stat after {};
    ASSERT_EQ(::stat(qdb.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(QuarantineCommitTest, ARunSavingMeanwhileKeepsItsRecords) {
    // The window loaded a and b; a run then saved: b approved on a reply, a kept, c new,
    // and the old d gone.
    write(qdb, setOf({record("a", "x@spam.test", D::Pending), record("b", "y@ok.test", D::Pending),
                      record("d", "z@old.test", D::Pending)}));
    write(qdb, setOf({record("a", "x@spam.test", D::Pending), record("b", "y@ok.test", D::Approved),
                      record("c", "new@sender.test", D::New)}));
    const auto r =
        commit({decide("a", "x@spam.test", D::ToDelete), decide("b", "y@ok.test", D::Blocked),
                decide("d", "z@old.test", D::Approved)});
    EXPECT_EQ(r.recordsChanged, 1);
    const QuarantineSet now = read(qdb);
    ASSERT_EQ(now._size(), 3u);
    EXPECT_EQ(now.locate(csstring("a"))->disposition(), D::ToDelete);
    EXPECT_EQ(now.locate(csstring("b"))->disposition(), D::Approved); // the run's decision stands
    EXPECT_EQ(now.locate(csstring("c"))->disposition(), D::New);
    EXPECT_EQ(now.locate(csstring("d")), nullptr); // not brought back
}

TEST_F(QuarantineCommitTest, ChallengeFilePruning) {
    const struct {
        const char* what;
        std::vector<const char*> senders; // in the challenge file before
        D decided;
        const char* sender;
        std::vector<std::string> left; // after; empty: the file is gone
        bool untouched;                // the file not written at all
    } cases[] = {
        {"blocked sender leaves, any case",
         {"bob@spam.test", "eve@x.test"},
         D::Blocked,
         "BOB@spam.TEST",
         {"eve@x.test"},
         false},
        {"deleted sender leaves",
         {"bob@spam.test", "eve@x.test"},
         D::ToDelete,
         "eve@x.test",
         {"bob@spam.test"},
         false},
        {"last entry: file deleted", {"bob@spam.test"}, D::Blocked, "bob@spam.test", {}, false},
        {"sender without entry: untouched",
         {"bob@spam.test"},
         D::Blocked,
         "other@x.test",
         {"bob@spam.test"},
         true},
        {"allowed sender: untouched",
         {"bob@spam.test"},
         D::Approved,
         "bob@spam.test",
         {"bob@spam.test"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write(qdb, setOf({record("1", c.sender, D::Pending)}));
        RFAMap m;
        for (const char* s : c.senders)
            m.add(toCi(s), RFARecord(1600000000, 1));
        ASSERT_TRUE(saveRFAMap(rfa, m));
        struct stat before {};
        ASSERT_EQ(::stat(rfa.c_str(), &before), 0);
        commit({decide("1", c.sender, c.decided)});
        struct stat after {};
        if (c.left.empty()) {
            EXPECT_NE(::stat(rfa.c_str(), &after), 0);
            continue;
        }
        ASSERT_EQ(::stat(rfa.c_str(), &after), 0);
        if (c.untouched) {
            EXPECT_EQ(before.st_ino, after.st_ino);
        }
        RFAMap now;
        ASSERT_EQ(loadRFAMap(rfa, now), LoadStatus::Loaded);
        std::vector<std::string> got;
        for (const auto& [sender, entry] : now)
            got.push_back(std::string(sender.data(), sender.size()));
        EXPECT_EQ(got, c.left);
    }
}

TEST_F(QuarantineCommitTest, DeleteQueueMergedWithoutDuplicatesAndCountedOnce) {
    write(qdb, setOf({record("UidA", "x@spam.test", D::Pending),
                      record("uida", "x@spam.test", D::Pending),
                      record("b", "x@spam.test", D::Pending)}));
    ASSERT_TRUE(saveQuarantineSet(del, setOf({MessageRecord(csstring("UidA"))})));
    const long before = blocked();
    const auto r = commit({decide("UidA", "x@spam.test", D::ToDelete),
                           decide("uida", "x@spam.test", D::ToDelete),
                           decide("b", "x@spam.test", D::ToDelete)});
    EXPECT_EQ(r.deleted, 3);
    EXPECT_EQ(blocked(), before + 3);
    const QuarantineSet queue = read(del);
    ASSERT_EQ(queue._size(), 3u);
    EXPECT_NE(queue.locate(csstring("uida")), nullptr); // differs in case only: added
    EXPECT_NE(queue.locate(csstring("b")), nullptr);
    // Nothing to delete: the counter stays.
    commit({decide("b", "x@spam.test", D::Approved)});
    EXPECT_EQ(blocked(), before + 3);
}

TEST_F(QuarantineCommitTest, DamagedFilesAreNeverWritten) {
    write(qdb, setOf({record("1", "x@spam.test", D::Pending)}));
    std::string bytes = testsupport::slurp(qdb);
    bytes[bytes.size() / 2] ^= 0x55;
    { std::ofstream(qdb, std::ios::binary | std::ios::trunc) << bytes; }
    { std::ofstream(rfa, std::ios::binary | std::ios::trunc) << "RRFA garbage"; }
    const auto r = commit({decide("1", "x@spam.test", D::Blocked)});
    EXPECT_EQ(r.recordsChanged, 0);
    EXPECT_EQ(r.leftAlone, (std::vector<std::string>{qdb, rfa}));
    EXPECT_EQ(testsupport::slurp(qdb), bytes);
    EXPECT_EQ(testsupport::slurp(rfa), "RRFA garbage");
}

TEST_F(QuarantineCommitTest, NothingWrittenWhileTheQueueIsHeld) {
    write(qdb, setOf({record("1", "x@spam.test", D::Pending)}));
    const std::string before = testsupport::slurp(qdb);
    std::optional<platform::NamedMutex> held = engine::lockDeleteQueue(account);
    ASSERT_TRUE(held);
    const auto r = engine::commitQuarantineDecisions(
        account, {decide("1", "x@spam.test", D::ToDelete)}, &db, 50);
    EXPECT_FALSE(r.locked);
    EXPECT_EQ(testsupport::slurp(qdb), before);
    EXPECT_EQ(blocked(), 0);
}

} // namespace
