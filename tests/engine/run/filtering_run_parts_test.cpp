// filtering_run_parts_test - downloads left unfinished by a run that was ended during a RETR:
// the next run removes them, and only them.
#include "engine/run/filtering_run.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "run_support.h"
#include "support/tempenv.h"

using namespace ruvutils;
using namespace ruvadb;

namespace {

using runtest::FakePop3;

class StaleDownloads : public ::testing::Test {
protected:
    void SetUp() override {
        account = runtest::makeAccount("Alice", "alice", pop.port(), 1);
        runtest::prepareAdb(account);
        auto db = runtest::openAdb(account);
        ASSERT_EQ(db->setMvaEnable(false), ADB_SUCCESS);
        adbInsert(*db, "friend@friends.test", ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL, 0);
    }

    std::string cache(const std::string& uid, const char* accountName = "Alice") const {
        return cacheFilePath(toCi(accountName), uid);
    }

    static void put(const std::string& path, const std::string& text) {
        ASSERT_FALSE(path.empty());
        ASSERT_TRUE(platform::writeFileAtomic(path, text)) << path;
    }

    testsupport::TempEnv env;
    FakePop3 pop;
    EmailAccount account;
};

TEST_F(StaleDownloads, OnlyTheAccountsUnfinishedDownloadsAreRemoved) {
    struct Case {
        const char* what;
        std::string path;
        bool removed;
    };
    std::string identity;
    getCurrentIdentity(identity);
    const std::vector<Case> cases = {
        {"a download of a message on the server", cache("k1") + ".part", true},
        {"a download of a message gone from the server", cache("gone") + ".part", true},
        {"a download of a UID that needs escaping", cache("a/b c") + ".part", true},
        {"a whole cache file", cache("k1"), false},
        {"another account's download", cache("k1", "Alice2") + ".part", false},
        {"the download of an account whose name holds a #", cache("k1", "Alice#x") + ".part",
         false},
        {"the quarantine file", runtest::qdbPath(account), false},
        {"the delete queue", runtest::delPath(account), false},
        {"a file of another ending", cache("k1") + ".part.keep", false},
        {"a file named as the account's part files begin",
         accountDataFile(account.accountName, ".part"), false},
    };
    for (const Case& c : cases)
        put(c.path, "+OK\r\nhalf a mess");
    const std::string folder = cache("dir") + ".part";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);

    EXPECT_EQ(engine::removeStaleDownloads(account), 3);
    for (const Case& c : cases)
        EXPECT_EQ(platform::fileExists(c.path), !c.removed) << c.what;
    struct stat st {};
    EXPECT_EQ(::stat(folder.c_str(), &st), 0) << "a folder is never removed";

    EXPECT_EQ(engine::removeStaleDownloads(account), 0) << "nothing left to remove";
    EmailAccount nameless = account;
    nameless.accountName = toCi("");
    EXPECT_EQ(engine::removeStaleDownloads(nameless), 0);
}

// A run ended during a RETR left its download behind; the next run removes it before it
// downloads anything, takes the message whole, and leaves no part file of any UID.
TEST_F(StaleDownloads, TheNextRunStartsWithoutTheLeftovers) {
    const std::string text =
        runtest::mail("friend@friends.test", "alice@example.test", "hi", "hello\r\n");
    pop.add("n1", text);
    put(cache("n1") + ".part", "+OK\r\nFrom: friend@fri");
    put(cache("old") + ".part", "+OK\r\nFrom: someone");
    put(cache("n1", "Bob") + ".part", "+OK\r\nBob's own");

    EXPECT_EQ(runtest::runOnce(account, "secret"), 1);
    EXPECT_FALSE(platform::fileExists(cache("n1") + ".part"));
    EXPECT_FALSE(platform::fileExists(cache("old") + ".part"));
    EXPECT_TRUE(platform::fileExists(cache("n1", "Bob") + ".part")) << "another account's";
    EXPECT_EQ(pop.count("RETR"), 1);
    const std::string cached = testsupport::slurp(cache("n1"));
    EXPECT_EQ(cached.rfind("+OK", 0), 0u);
    EXPECT_NE(cached.find("hello\r\n.\r\n"), std::string::npos) << "the message whole";
    const QuarantineSet q = runtest::quarantine(account);
    ASSERT_TRUE(q.locate(csstring("n1")));
    EXPECT_EQ(q.locate(csstring("n1"))->disposition(), MessageRecord::Approved);
}

} // namespace
