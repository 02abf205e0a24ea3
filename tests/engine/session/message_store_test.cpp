// The local message store: cache file names and checks, the virtual list, the message list
// and the delete queue, with missing, truncated and altered files.
#include "engine/session/message_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>

#include "platform/files.h"
#include "ruvadb/ruvadb.h"
#include "session_support.h"
#include "support/tempenv.h"

using namespace ruvutils;

namespace {

using engine::SENTRELCONTEXT;

class MessageStoreTest : public ::testing::Test {
protected:
    MessageStoreTest() : session(0, engine::kSessionPop3, 110, sessiontest::loopback()) {
        account = sessiontest::makeAccount("store", "alice");
        session.account = account;
    }
    std::string cache(const std::string& uid) const { return session.getCacheFileName(uid); }

    testsupport::TempEnv env;
    EmailAccount account;
    SENTRELCONTEXT session;
};

TEST_F(MessageStoreTest, CacheFileNames) {
    // Plain UIDs keep their text in the name.
    EXPECT_NE(cache("1a2b3c.mbox-4").find("1a2b3c.mbox-4.mhtml"), std::string::npos);
    // UIDs that differ only in punctuation, blanks or control bytes never share a file,
    // and none of them leaves the data folder.
    const std::vector<std::string> uids = {"a/b",
                                           "ab",
                                           "a+b",
                                           "a b",
                                           "a\tb",
                                           "a\x01"
                                           "b",
                                           "../../etc/x",
                                           "a%2Fb",
                                           "a%2fb",
                                           std::string(600, 'z'),
                                           std::string(600, 'z') + "1"};
    std::set<std::string> names;
    std::string dir;
    ASSERT_EQ(getSentrelPath(dir), 1);
    for (const std::string& uid : uids) {
        const std::string name = cache(uid);
        ASSERT_FALSE(name.empty()) << uid;
        EXPECT_EQ(name.rfind(dir + "/", 0), 0u);
        EXPECT_EQ(name.find('/', dir.size() + 1), std::string::npos) << name;
        EXPECT_LE(name.size() - dir.size() - 1, 255u);
        names.insert(name);
    }
    EXPECT_EQ(names.size(), uids.size());
    EXPECT_EQ(cache(""), "");
    SENTRELCONTEXT noAccount(0, engine::kSessionPop3, 110, sessiontest::loopback());
    EXPECT_EQ(noAccount.getCacheFileName("x"), "");
    EXPECT_EQ(noAccount.getDelFileName(), "");
    // The per-identity files end as their kinds say.
    EXPECT_NE(session.getMsgsFileName().find(".msgs"), std::string::npos);
    EXPECT_NE(session.getUidlFileName().find(".uidl"), std::string::npos);
    EXPECT_NE(session.getDelFileName().find(".del"), std::string::npos);
}

TEST_F(MessageStoreTest, CheckCacheFile) {
    struct Case {
        const char* name;
        std::string bytes;
        bool whole;
    };
    const std::vector<Case> cases = {
        {"whole", "+OK 5 octets\r\nhi\r\n.\r\n", true},
        {"empty message", "+OK 0 octets\r\n.\r\n", true},
        {"truncated", "+OK 5 octets\r\nhi\r\n", false},
        {"cut inside the terminator", "+OK 5 octets\r\nhi\r\n.\r", false},
        {"bytes after the terminator", "+OK 5 octets\r\nhi\r\n.\r\nmore", false},
        {"not a reply", "Subject: x\r\n\r\n.\r\n", false},
        {"a refusal", "-ERR no\r\n\r\n.\r\n", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = cache("u1");
        ASSERT_TRUE(platform::writeFileAtomic(path, c.bytes));
        EXPECT_EQ(engine::checkCacheFile(path), c.whole ? c.bytes.size() : 0u);
        EXPECT_EQ(platform::fileExists(path), c.whole);
    }
    EXPECT_EQ(engine::checkCacheFile(cache("never-written")), 0u);
    EXPECT_EQ(engine::checkCacheFile(""), 0u);
}

TEST_F(MessageStoreTest, VirtualListFromTheQuarantine) {
    sessiontest::approve(account, "b", "Subject: b\r\n\r\nb\r\n");
    sessiontest::approve(account, "a", "Subject: a\r\n\r\na\r\n");
    sessiontest::approve(account, "c-held", "Subject: c\r\n\r\nc\r\n", MessageRecord::Pending);
    sessiontest::approve(account, "d-gone", "Subject: d\r\n\r\nd\r\n");
    ASSERT_TRUE(platform::removeFile(cache("d-gone")));
    sessiontest::approve(account, "e-queued", "Subject: e\r\n\r\ne\r\n");
    session.deletedSet.add(MessageRecord(csstring("e-queued")));
    EXPECT_EQ(session.loadVirtualMessageList(), 1);
    ASSERT_EQ(session.virtualList._size(), 2u);
    EXPECT_EQ(session.virtualList.locate(1)->uid, "a"); // in the quarantine's (UID) order
    EXPECT_EQ(session.virtualList.locate(2)->uid, "b");
    EXPECT_EQ(session.virtualList.locate(1)->size,
              sessiontest::cachedReply("Subject: a\r\n\r\na\r\n").size());
    EXPECT_EQ(session.virtualTotal,
              session.virtualList.locate(1)->size + session.virtualList.locate(2)->size);
}

TEST_F(MessageStoreTest, DamagedOrMissingQuarantineGivesAnEmptyListAndIsKept) {
    EXPECT_EQ(session.loadVirtualMessageList(), 0);
    EXPECT_TRUE(session.virtualList.empty());
    sessiontest::approve(account, "a", "Subject: a\r\n\r\na\r\n");
    const std::string qdb = accountDataFile(account.accountName, ".QDB");
    std::string bytes = testsupport::slurp(qdb);
    for (std::string damaged : {bytes.substr(0, bytes.size() / 2), bytes + "x",
                                std::string(bytes).replace(bytes.size() / 2, 1, "\xff")}) {
        ASSERT_TRUE(platform::writeFileAtomic(qdb, damaged));
        EXPECT_EQ(session.loadVirtualMessageList(), 0);
        EXPECT_TRUE(session.virtualList.empty());
        EXPECT_EQ(session.virtualTotal, 0u);
        EXPECT_EQ(testsupport::slurp(qdb), damaged); // left as it was
        EXPECT_TRUE(platform::fileExists(cache("a")));
    }
}

TEST_F(MessageStoreTest, DeleteQueue) {
    const std::string del = session.getDelFileName();
    EXPECT_EQ(session.loadDeletedList(), 0); // none yet
    session.deletedSet.add(MessageRecord(csstring("one")));
    EXPECT_EQ(session.recordClientDeletion(), 1);
    SENTRELCONTEXT other(0, engine::kSessionPop3, 110, sessiontest::loopback());
    other.account = account;
    other.deletedSet.add(MessageRecord(csstring("two")));
    other.deletedSet.add(MessageRecord(csstring("one")));
    EXPECT_EQ(other.recordClientDeletion(), 1); // merged, not replaced
    EXPECT_EQ(session.loadDeletedList(), 1);
    EXPECT_EQ(session.deletedSet._size(), 2u);
    EXPECT_TRUE(session.deletedSet.locate("one") && session.deletedSet.locate("two"));
    for (const MessageRecord& r : session.deletedSet) {
        EXPECT_TRUE(r.sender().empty());
        EXPECT_TRUE(r.subject().empty());
    }

    // A damaged queue reads as empty, is never written over, and says so.
    const std::string good = testsupport::slurp(del);
    const std::string damaged = good.substr(0, good.size() - 3);
    ASSERT_TRUE(platform::writeFileAtomic(del, damaged));
    EXPECT_EQ(session.loadDeletedList(), 0);
    EXPECT_TRUE(session.deletedSet.empty());
    other.deletedSet.add(MessageRecord(csstring("three")));
    EXPECT_EQ(other.recordClientDeletion(), 0);
    EXPECT_EQ(testsupport::slurp(del), damaged);
    EXPECT_NE(testsupport::slurp(diagnosticLogPath()).find("could not be read"), std::string::npos);
}

TEST_F(MessageStoreTest, DeleteQueueMergesFromManyWritersLoseNothing) {
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 10; ++i) {
                SENTRELCONTEXT s(0, engine::kSessionPop3, 110, sessiontest::loopback());
                s.account = account;
                s.deletedSet.add(
                    MessageRecord(csstring("w" + std::to_string(w) + "-" + std::to_string(i))));
                EXPECT_EQ(s.recordClientDeletion(), 1);
            }
        });
    for (auto& t : writers)
        t.join();
    EXPECT_EQ(session.loadDeletedList(), 1);
    EXPECT_EQ(session.deletedSet._size(), 40u);
}

TEST_F(MessageStoreTest, MessageList) {
    const std::string msgs = session.getMsgsFileName();
    ASSERT_TRUE(platform::writeFileAtomic(msgs, "old\n"));
    EXPECT_EQ(session.writeMsgsFile(), 1);
    EXPECT_FALSE(platform::fileExists(msgs)); // nothing approved: no list

    sessiontest::approve(account, "u7", "Subject: 7\r\n\r\n7\r\n");
    sessiontest::approve(account, "u9", "Subject: 9\r\n\r\n9\r\n");
    session.approvedList.add({7, 1234, "u7"});
    session.approvedList.add({8, 55, "u8-not-cached"});
    session.approvedList.add({9, 99, "u9"});
    EXPECT_EQ(session.writeMsgsFile(), 1);
    EXPECT_EQ(testsupport::slurp(msgs), "1 1234 u7\n2 99 u9\n");

    SENTRELCONTEXT noAccount(0, engine::kSessionPop3, 110, sessiontest::loopback());
    EXPECT_EQ(noAccount.writeMsgsFile(), 0);
}

// The cache files a run found whole are read again only when they changed since: what a
// crash or a hand can do to a file (cut it short, replace it, remove it) makes it count as
// changed, and a list that does not parse counts as none.
TEST_F(MessageStoreTest, CheckedCacheFilesReadOnlyWhatChanged) {
    const std::string whole = "+OK 20 octets\r\nSubject: x\r\n\r\nbody\r\n.\r\n";
    const std::vector<std::string> uids = {"a1", "b2", "c3", "e5", "f6"};
    for (const std::string& uid : uids)
        ASSERT_TRUE(platform::writeFileAtomic(cache(uid), whole));
    const std::string msgs = session.getMsgsFileName();
    const std::string list = msgs.substr(0, msgs.size() - 5) + ".checked.msgs";
    {
        // No settling time: every file counts as settled at once.
        engine::CheckedCacheFiles first(0);
        first.load(session.account);
        for (const std::string& uid : uids)
            EXPECT_EQ(first.check(uid, cache(uid)), whole.size()) << uid;
        first.forget("f6"); // removed in that run: not listed
        ASSERT_TRUE(first.save(session.account));
    }
    const std::string listed = testsupport::slurp(list);
    ASSERT_EQ(listed.rfind("RuvCacheCheck 1\n", 0), 0u);
    EXPECT_EQ(listed.find("f6"), std::string::npos);
    // Between the runs: a1 is left alone; b2 is cut short; c3 keeps its size but another
    // file was renamed over it; e5 is removed; f6 was never listed and is broken.
    ASSERT_EQ(::truncate(cache("b2").c_str(), 10), 0);
    ASSERT_TRUE(
        platform::writeFileAtomic(cache("c3"), whole.substr(0, whole.size() - 5) + "\r\nX\r\n"));
    ASSERT_TRUE(platform::removeFile(cache("e5")));
    ASSERT_TRUE(platform::writeFileAtomic(cache("f6"), "+OK broken"));

    engine::CheckedCacheFiles second(0);
    second.load(session.account);
    EXPECT_EQ(second.check("a1", cache("a1")), whole.size());
    EXPECT_TRUE(second.found("a1"));
    for (const char* uid : {"b2", "c3", "e5", "f6"}) {
        EXPECT_EQ(second.check(uid, cache(uid)), 0u) << uid;
        EXPECT_FALSE(second.found(uid)) << uid;
        EXPECT_FALSE(platform::fileExists(cache(uid))) << uid; // removed as not whole
    }
    ASSERT_TRUE(second.save(session.account));
    EXPECT_EQ(testsupport::slurp(list).find("b2"), std::string::npos);

    // A list that does not parse whole is no list: every file is read again (a1, cut
    // short meanwhile, is found broken).
    const std::string good = testsupport::slurp(list);
    for (const std::string& damaged :
         {good.substr(0, good.size() - 1), "RuvCacheCheck 2\n" + good.substr(16),
          good + "12 x 0 0 0 1 z9\n", std::string("garbage")}) {
        ASSERT_TRUE(platform::writeFileAtomic(list, damaged));
        ASSERT_EQ(::truncate(cache("a1").c_str(), 10), 0);
        engine::CheckedCacheFiles third(0);
        third.load(session.account);
        EXPECT_EQ(third.check("a1", cache("a1")), 0u);
        ASSERT_TRUE(platform::writeFileAtomic(cache("a1"), whole));
    }
}

// A file changed in the step of the file system's clock in which its stamp was taken would
// keep its change time: a file that has not settled is not listed, and the next run reads
// it, even when it was damaged in place at the same size with its times set back.
TEST_F(MessageStoreTest, CheckedCacheFilesListOnlySettledFiles) {
    const std::string whole = "+OK 20 octets\r\nSubject: x\r\n\r\nbody\r\n.\r\n";
    ASSERT_TRUE(platform::writeFileAtomic(cache("d4"), whole));
    {
        engine::CheckedCacheFiles first;
        first.load(session.account);
        EXPECT_EQ(first.check("d4", cache("d4")), whole.size());
        EXPECT_TRUE(first.found("d4")); // whole in this run all the same
        ASSERT_TRUE(first.save(session.account));
    }
    struct stat before {};
    ASSERT_EQ(::stat(cache("d4").c_str(), &before), 0);
    const int fd = ::open(cache("d4").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "XXX", 3, 0), 3);
    ::close(fd);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, cache("d4").c_str(), times, 0), 0);
    engine::CheckedCacheFiles second;
    second.load(session.account);
    EXPECT_EQ(second.check("d4", cache("d4")), 0u);
}

// A run that finds every file as the last run's list recorded it leaves the list as it is
// (the same file); a file forgotten or fetched makes it written again. A list out of order,
// or naming a UID twice (the last line holds), reads as well.
TEST_F(MessageStoreTest, CheckedCacheFilesListLeftAsItIsWhenNothingChanged) {
    const std::string whole = "+OK 20 octets\r\nSubject: x\r\n\r\nbody\r\n.\r\n";
    const std::vector<std::string> uids = {"a1", "b2", "c3"};
    for (const std::string& uid : uids)
        ASSERT_TRUE(platform::writeFileAtomic(cache(uid), whole));
    const std::string msgs = session.getMsgsFileName();
    const std::string list = msgs.substr(0, msgs.size() - 5) + ".checked.msgs";
    auto run = [&](const std::vector<std::string>& order, const char* forget) {
        engine::CheckedCacheFiles files(0);
        files.load(session.account);
        for (const std::string& uid : order)
            EXPECT_EQ(files.check(uid, cache(uid)), whole.size()) << uid;
        if (forget)
            files.forget(forget);
        EXPECT_TRUE(files.save(session.account));
    };
    auto inode = [&list]() {
        struct stat st {};
        EXPECT_EQ(::stat(list.c_str(), &st), 0);
        return st.st_ino;
    };
    run(uids, nullptr);
    const std::string first = testsupport::slurp(list);
    const ino_t written = inode();
    run(uids, nullptr);
    run({"c3", "a1", "b2"}, nullptr); // asked out of order
    EXPECT_EQ(inode(), written);
    EXPECT_EQ(testsupport::slurp(list), first);

    // Out of order, b2 twice (its first line wrong): every file found, and the list written
    // anew in order.
    const size_t b = first.find(" b2\n");
    const size_t bStart = first.rfind('\n', b) + 1;
    const std::string b2Line = first.substr(bStart, b + 4 - bStart);
    std::string shuffled = "RuvCacheCheck 1\n" + std::string("1 1 1 1 1 1 b2\n") +
                           first.substr(16, bStart - 16) + first.substr(b + 4) + b2Line;
    ASSERT_TRUE(platform::writeFileAtomic(list, shuffled));
    run(uids, nullptr);
    EXPECT_EQ(testsupport::slurp(list), first);

    run(uids, "b2"); // forgotten: the list changes
    EXPECT_EQ(testsupport::slurp(list).find("b2"), std::string::npos);
}

// The stamps a run takes ahead of its walk (while the server lists its messages, on threads
// of their own, a part each) stand for the files: a file that stood as recorded then is taken
// as whole, one that did not is read as before, and a check of another path than the one
// stamped asks for that file itself.
TEST_F(MessageStoreTest, CheckedCacheFilesStampedAheadInParts) {
    const std::string whole = "+OK 20 octets\r\nSubject: x\r\n\r\nbody\r\n.\r\n";
    const std::vector<std::string> uids = {"a1", "b2", "c3", "d4", "e5"};
    for (const std::string& uid : uids)
        ASSERT_TRUE(platform::writeFileAtomic(cache(uid), whole));
    {
        engine::CheckedCacheFiles first(0);
        first.load(session.account);
        for (const std::string& uid : uids)
            EXPECT_EQ(first.check(uid, cache(uid)), whole.size()) << uid;
        ASSERT_TRUE(first.save(session.account));
    }
    // Before the stamps: b2 is cut short, d4 removed.
    ASSERT_EQ(::truncate(cache("b2").c_str(), 10), 0);
    ASSERT_TRUE(platform::removeFile(cache("d4")));

    engine::CheckedCacheFiles second(0);
    second.load(session.account);
    const CacheFileNames names(session.account.accountName);
    std::thread other([&] { second.stampRecorded(names, 1, 3); });
    second.stampRecorded(names, 0, 3);
    second.stampRecorded(names, 2, 3);
    other.join();
    // After them: a1 is cut short too. The walk takes the stamp, as it would have taken a
    // stamp asked for a moment later; the next run finds it.
    ASSERT_EQ(::truncate(cache("a1").c_str(), 10), 0);
    EXPECT_EQ(second.check("a1", cache("a1")), whole.size());
    EXPECT_EQ(second.check("b2", cache("b2")), 0u);
    EXPECT_FALSE(platform::fileExists(cache("b2"))); // read, and removed as not whole
    EXPECT_EQ(second.check("c3", cache("c3")), whole.size());
    EXPECT_EQ(second.check("d4", cache("d4")), 0u);
    // e5's entry asked with the path of a file that is not there: that file is asked for.
    EXPECT_EQ(second.check("e5", cache("e5") + ".elsewhere"), 0u);
    EXPECT_TRUE(second.found("a1"));
    EXPECT_TRUE(second.found("c3"));
    EXPECT_FALSE(second.found("e5"));

    engine::CheckedCacheFiles third(0);
    third.load(session.account);
    third.stampRecorded(names);
    EXPECT_EQ(third.check("a1", cache("a1")), 0u);
    EXPECT_EQ(third.check("c3", cache("c3")), whole.size());
}

// The files the checked list does not hold as they stand are read ahead too: one found whole
// then is taken as found, one that was not is read again by check(), which removes it; the
// read ahead itself removes nothing.
TEST_F(MessageStoreTest, CheckedCacheFilesReadAheadWhatTheListDoesNotHold) {
    const std::string whole = "+OK 20 octets\r\nSubject: x\r\n\r\nbody\r\n.\r\n";
    ASSERT_TRUE(platform::writeFileAtomic(cache("a1"), whole));
    ASSERT_TRUE(platform::writeFileAtomic(cache("b2"), whole));
    {
        engine::CheckedCacheFiles first(0);
        first.load(session.account);
        EXPECT_EQ(first.check("a1", cache("a1")), whole.size());
        EXPECT_EQ(first.check("b2", cache("b2")), whole.size());
        ASSERT_TRUE(first.save(session.account));
    }
    // Since: b2 is replaced by a longer whole message; c3 is new and whole, d4 new and cut
    // short; e5 has no file.
    const std::string longer = "+OK 30 octets\r\nSubject: y\r\n\r\nlonger body\r\n.\r\n";
    ASSERT_TRUE(platform::writeFileAtomic(cache("b2"), longer));
    ASSERT_TRUE(platform::writeFileAtomic(cache("c3"), whole));
    ASSERT_TRUE(platform::writeFileAtomic(cache("d4"), "+OK cut"));

    engine::CheckedCacheFiles second(0);
    second.load(session.account);
    const CacheFileNames names(session.account.accountName);
    second.stampRecorded(names);
    second.planReadAhead({"a1", "b2", "c3", "d4", "e5"});
    std::thread other([&] { second.readAhead(names, 1, 2); });
    second.readAhead(names, 0, 2);
    other.join();
    EXPECT_TRUE(platform::fileExists(cache("d4"))) << "reading ahead removes nothing";
    ASSERT_EQ(::truncate(cache("c3").c_str(), 10), 0); // after the read: as a stamp taken then

    EXPECT_EQ(second.check("a1", cache("a1")), whole.size());
    EXPECT_EQ(second.check("b2", cache("b2")), longer.size());
    EXPECT_EQ(second.check("c3", cache("c3")), whole.size());
    EXPECT_EQ(second.check("d4", cache("d4")), 0u);
    EXPECT_FALSE(platform::fileExists(cache("d4")));
    EXPECT_EQ(second.check("e5", cache("e5")), 0u);
    for (const char* uid : {"a1", "b2", "c3"})
        EXPECT_TRUE(second.found(uid)) << uid;
    EXPECT_FALSE(second.found("d4"));
    ASSERT_TRUE(second.save(session.account));

    // The next run reads c3, cut short meanwhile, and finds it broken.
    engine::CheckedCacheFiles third(0);
    third.load(session.account);
    third.stampRecorded(names);
    third.planReadAhead({"c3"});
    third.readAhead(names);
    EXPECT_EQ(third.check("c3", cache("c3")), 0u);
    EXPECT_EQ(third.check("b2", cache("b2")), longer.size());
}

} // namespace
