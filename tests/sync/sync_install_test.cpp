// Installing received sync points: which are new, replace and merge of every data file, and
// the registry record of what was installed.
#include "sync/sync_install.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sync/sync_crypto.h"
#include "synctest.h"

using namespace ruvutils;
using namespace ruvadb;

namespace {

using namespace synctest;

// The file change counter of an SQLite file (bytes 24 to 27, big-endian): one more per
// committed write transaction in the rollback journal mode.
uint32_t changeCounter(const std::string& path) {
    std::string head = testsupport::slurp(path).substr(0, 100);
    if (head.size() < 28)
        return 0;
    return (static_cast<uint32_t>(static_cast<unsigned char>(head[24])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(head[25])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(head[26])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(head[27]));
}

class SyncInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const Computer* c : {&desk, &laptop}) {
            c->use();
            saveAccounts({account("Home"), account("Home2")});
            ASSERT_EQ(SetAutoSyncAccountEnabled("Home", 1), 1);
            ASSERT_EQ(AutoSyncSetCompression(1), 1);
        }
    }
    void TearDown() override { ruvsync::setSyncClockForTests(0); }

    // Makes a sync point on a computer; its name.
    std::string make(const Computer& on, int reuse = 0, const char* password = kPassword) {
        on.use();
        ruvsync::setSyncClockForTests(clock += 60);
        EmailAccount a = account("Home", password);
        char name[260] = {};
        EXPECT_EQ(CreateAutoSync("Home", name, sizeof name, reuse, a), 1);
        return name;
    }
    // Puts a copy of a sync point into a computer's AutoSync folder, as the pick-up decodes it;
    // its path there.
    std::string deliver(const Computer& from, const std::string& name, const Computer& to) {
        ::mkdir(to.autoSync().c_str(), 0700);
        std::string path = to.autoSync() + "/" + name;
        EXPECT_TRUE(
            platform::writeFileAtomic(path, testsupport::slurp(from.autoSync() + "/" + name)));
        to.use();
        return path;
    }

    testsupport::TempEnv env;
    Computer desk{env, "DESK"};
    Computer laptop{env, "LAPTOP"};
    time_t clock = 1105106709;
};

TEST_F(SyncInstallTest, WhichSyncPointsAreNew) {
    desk.use();
    addEntries("Home", {"a@example.org"});
    std::string first = make(desk);
    std::string second = make(desk);
    std::string third = make(desk);

    // A first sync point from a computer never seen is new whatever its count.
    std::string p3 = deliver(desk, third, laptop);
    EXPECT_EQ(CheckAutoSync("Home", p3.c_str()), 1);
    ASSERT_EQ(InstallAutoSync("Home", p3.c_str(), 0), 1);
    EXPECT_FALSE(platform::fileExists(p3));
    // The same file again: its name is that computer's last check point.
    p3 = deliver(desk, third, laptop);
    EXPECT_EQ(CheckAutoSync("Home", p3.c_str()), 0);
    EXPECT_EQ(InstallAutoSync("Home", p3.c_str(), 0), 0);
    EXPECT_TRUE(platform::fileExists(p3));
    // An older one from that computer is not new.
    std::string p1 = deliver(desk, first, laptop);
    EXPECT_EQ(CheckAutoSync("Home", p1.c_str()), 0);
    // Not for another account.
    EXPECT_EQ(InstallAutoSync("Home2", p1.c_str(), 0), 0);

    // Own sync points: new only with a count above the account's Count.
    desk.use();
    std::string own = desk.autoSync() + "/" + second;
    EXPECT_EQ(CheckAutoSync("Home", own.c_str()), 0);
    ASSERT_EQ(SetAutoSyncCount("Home", 1), 1);
    EXPECT_EQ(CheckAutoSync("Home", own.c_str()), 1);
}

TEST_F(SyncInstallTest, OwnNewerSyncPointReplacesEveryFile) {
    desk.use();
    addEntries("Home", {"kept@example.org"});
    QuarantineSet q;
    q.add(record("uid-1", "x@example.net", MessageRecord::Pending));
    ASSERT_TRUE(saveQuarantineSet(accountDataFile(toCi("Home"), ".QDB"), q));
    std::string name = make(desk);
    std::string path = desk.autoSync() + "/" + name;

    // Later changes here, and the Count lost: the sync point is newer than the account.
    addEntries("Home", {"later@example.org"});
    QuarantineSet changed;
    changed.add(record("uid-2", "y@example.net", MessageRecord::Approved));
    ASSERT_TRUE(saveQuarantineSet(accountDataFile(toCi("Home"), ".QDB"), changed));
    ASSERT_EQ(SetAutoSyncCount("Home", 0), 1);
    CSentrelAdb held; // a connection open through the replace
    ASSERT_EQ(loadAddressBook(held, "Home"), 1);
    ASSERT_EQ(entries("Home").size(), 2u);

    ASSERT_EQ(InstallAutoSync("Home", path.c_str(), 0), 1);
    EXPECT_EQ(entries("Home"), (std::map<std::string, int>{{"kept@example.org", 0}}));
    char text[256];
    size_t length = sizeof text;
    ADB_AUTHORIZATION_CLASS cls{};
    ASSERT_EQ(held.GetNextAddress(text, length, cls, nullptr, nullptr), ADB_SUCCESS);
    EXPECT_STREQ(text, "kept@example.org");
    length = sizeof text;
    EXPECT_EQ(held.GetNextAddress(text, length, cls, nullptr, nullptr), ADB_NO_MORE_ENTRIES);
    QuarantineSet now;
    ASSERT_EQ(loadQuarantineSet(accountDataFile(toCi("Home"), ".QDB"), now), LoadStatus::Loaded);
    ASSERT_NE(now.locate("uid-1"), nullptr);
    EXPECT_EQ(now.locate("uid-2"), nullptr);
    EXPECT_EQ(view(now.locate("uid-1")->messageFile), cacheFilePath(toCi("Home"), "uid-1"));
    EXPECT_EQ(GetAutoSyncCount("Home"), 1ul);
    unsigned long ownCount = 0;
    EXPECT_EQ(GetAutoSyncLastSystemCheckPointCount("Home", "DESK", &ownCount), 1);
    EXPECT_EQ(ownCount, 1ul);
}

TEST_F(SyncInstallTest, ReplaceCutAtAFileLeavesEachFileOldOrNew) {
    desk.use();
    addEntries("Home", {"kept@example.org"});
    QuarantineSet q;
    q.add(record("uid-1", "x@example.net", MessageRecord::Pending));
    ASSERT_TRUE(saveQuarantineSet(accountDataFile(toCi("Home"), ".QDB"), q));
    RFAMap rfa;
    rfa.add(toCi("x@example.net"), RFARecord(1000, 1));
    ASSERT_TRUE(saveRFAMap(accountDataFile(toCi("Home"), ".RFA"), rfa));
    std::string name = make(desk);
    std::string point = testsupport::slurp(desk.autoSync() + "/" + name);

    // Local files that differ from the sync point's.
    auto localChange = [&] {
        addEntries("Home", {"later@example.org"});
        QuarantineSet changed;
        changed.add(record("uid-2", "y@example.net", MessageRecord::Approved));
        ASSERT_TRUE(saveQuarantineSet(accountDataFile(toCi("Home"), ".QDB"), changed));
    };
    std::string qdbPath = accountDataFile(toCi("Home"), ".QDB");
    std::string rfaPath = accountDataFile(toCi("Home"), ".RFA");
    std::string adbPath = adbPathFor("Home");

    // Cut at the address database: a local file that is not ours is never written, and it is
    // checked before any file changes.
    localChange();
    std::string qdbBefore = testsupport::slurp(qdbPath);
    std::string adbBefore = testsupport::slurp(adbPath);
    ASSERT_TRUE(platform::writeFileAtomic(adbPath, "not a database at all"));
    EXPECT_EQ(InstallAutoSync("Home", (desk.autoSync() + "/" + name).c_str(), 1), 0);
    EXPECT_EQ(testsupport::slurp(qdbPath), qdbBefore);
    EXPECT_EQ(testsupport::slurp(adbPath), "not a database at all");
    ASSERT_TRUE(platform::writeFileAtomic(adbPath, adbBefore));

    // Cut at the quarantine file (a folder stands in its place): every file whole and old.
    std::string rfaBefore = testsupport::slurp(rfaPath);
    ASSERT_TRUE(platform::removeFile(qdbPath));
    ASSERT_EQ(::mkdir(qdbPath.c_str(), 0700), 0);
    EXPECT_EQ(InstallAutoSync("Home", (desk.autoSync() + "/" + name).c_str(), 1), 0);
    EXPECT_EQ(testsupport::slurp(rfaPath), rfaBefore);
    EXPECT_EQ(testsupport::slurp(adbPath), adbBefore);
    ASSERT_EQ(::rmdir(qdbPath.c_str()), 0);
    ASSERT_TRUE(platform::writeFileAtomic(qdbPath, qdbBefore));

    // Cut at the challenge file (a folder stands in its place): the quarantine file is whole
    // and new, the address database whole and old.
    ASSERT_TRUE(platform::removeFile(rfaPath));
    ASSERT_EQ(::mkdir(rfaPath.c_str(), 0700), 0);
    EXPECT_EQ(InstallAutoSync("Home", (desk.autoSync() + "/" + name).c_str(), 1), 0);
    QuarantineSet now;
    ASSERT_EQ(loadQuarantineSet(qdbPath, now), LoadStatus::Loaded);
    EXPECT_NE(now.locate("uid-1"), nullptr);
    EXPECT_EQ(now.locate("uid-2"), nullptr);
    EXPECT_EQ(entries("Home").size(), 2u);
    int status = -1;
    EXPECT_EQ(GetAutoSyncLastCheckPointStatus("Home", &status), 1);
    EXPECT_EQ(status, kAutoSyncReplaceFailed);
    ASSERT_EQ(::rmdir(rfaPath.c_str()), 0);
    // The file given was kept.
    EXPECT_EQ(testsupport::slurp(desk.autoSync() + "/" + name), point);
}

TEST_F(SyncInstallTest, MergeTakesWhatIsMissingAndKeepsWhatIsHere) {
    desk.use();
    addEntries("Home", {"shared@example.org", "new@example.org"}, ADB_BLOCKED_ADDRESS);
    QuarantineSet theirs;
    theirs.add(record("pending-there", "p@example.net", MessageRecord::Pending));
    theirs.add(record("approved-there", "a@example.net", MessageRecord::Approved));
    theirs.add(record("deleted-here", "d@example.net", MessageRecord::Approved));
    theirs.add(record("decided-there", "e@example.net", MessageRecord::Approved));
    ASSERT_TRUE(saveQuarantineSet(accountDataFile(toCi("Home"), ".QDB"), theirs));
    RFAMap theirRfa;
    theirRfa.add(toCi("new-sender@example.net"), RFARecord(2000, 1));
    theirRfa.add(toCi("known@example.net"), RFARecord(3000, 3));
    ASSERT_TRUE(saveRFAMap(accountDataFile(toCi("Home"), ".RFA"), theirRfa));
    {
        CSentrelAdb store;
        ASSERT_EQ(store.SetPassword("fromdesk"), ADB_SUCCESS);
        ASSERT_EQ(store.setTotalBlocked(5), ADB_SUCCESS);
    }
    std::string name = make(desk);

    laptop.use();
    addEntries("Home", {"shared@example.org", "mine@example.org"}, ADB_APPROVED_ADDRESS);
    QuarantineSet ours;
    ours.add(record("deleted-here", "d@example.net", MessageRecord::ToDelete));
    ours.add(record("decided-there", "e@example.net", MessageRecord::Pending));
    ASSERT_TRUE(saveQuarantineSet(accountDataFile(toCi("Home"), ".QDB"), ours));
    RFAMap ourRfa;
    ourRfa.add(toCi("known@example.net"), RFARecord(1000, 1));
    ASSERT_TRUE(saveRFAMap(accountDataFile(toCi("Home"), ".RFA"), ourRfa));
    {
        CSentrelAdb store;
        ASSERT_EQ(store.setTotalBlocked(9), ADB_SUCCESS);
    }

    std::string path = deliver(desk, name, laptop);
    ASSERT_EQ(InstallAutoSync("Home", path.c_str(), 0), 1);

    // Address database: added what was missing; an address approved here stays approved.
    EXPECT_EQ(entries("Home"),
              (std::map<std::string, int>{
                  {"mine@example.org", 0}, {"new@example.org", 3}, {"shared@example.org", 0}}));
    // Quarantine.
    QuarantineSet q;
    ASSERT_EQ(loadQuarantineSet(accountDataFile(toCi("Home"), ".QDB"), q), LoadStatus::Loaded);
    ASSERT_NE(q.locate("pending-there"), nullptr);
    EXPECT_EQ(view(q.locate("pending-there")->messageFile),
              cacheFilePath(toCi("Home"), "pending-there"));
    EXPECT_EQ(q.locate("approved-there"), nullptr);
    EXPECT_EQ(q.locate("deleted-here")->disposition(), MessageRecord::ToDelete);
    EXPECT_EQ(q.locate("decided-there")->disposition(), MessageRecord::Approved);
    // Challenge file.
    RFAMap rfa;
    ASSERT_EQ(loadRFAMap(accountDataFile(toCi("Home"), ".RFA"), rfa), LoadStatus::Loaded);
    ASSERT_NE(rfa.locate(toCi("new-sender@example.net")), nullptr);
    EXPECT_EQ(rfa.locate(toCi("known@example.net"))->count, 1);
    // Passcode taken; a lower blocked total leaves ours.
    CSentrelAdb store;
    std::string passcode;
    ASSERT_EQ(store.GetPassword(passcode), ADB_SUCCESS);
    EXPECT_EQ(passcode, "fromdesk");
    long blocked = 0;
    ASSERT_EQ(store.getTotalBlocked(blocked), ADB_SUCCESS);
    EXPECT_EQ(blocked, 9);
    // Nothing extracted stays behind; the received file is gone.
    for (const auto& [file, bytes] : tree(laptop.autoSync()))
        ADD_FAILURE() << "left in AutoSync: " << file;
}

TEST_F(SyncInstallTest, AMergeOfTenThousandEntriesCommitsOnce) {
    desk.use();
    std::vector<CSentrelAdb::Entry> many;
    for (int i = 0; i < 10000; ++i)
        many.push_back(
            {"sender" + std::to_string(i) + "@example.org", ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL});
    {
        CSentrelAdb db;
        ASSERT_EQ(loadAddressBook(db, "Home"), 1);
        ASSERT_EQ(db.InsertAddresses(many), ADB_SUCCESS);
    }
    std::string name = make(desk);
    laptop.use();
    addEntries("Home", {"mine@example.org"});
    std::string path = deliver(desk, name, laptop);
    uint32_t before = changeCounter(adbPathFor("Home"));
    ASSERT_EQ(InstallAutoSync("Home", path.c_str(), 0), 1);
    EXPECT_EQ(changeCounter(adbPathFor("Home")), before + 1);
    EXPECT_EQ(entries("Home").size(), 10001u);
}

// A merge writes a file only when its content changes: a point that brings nothing new
// leaves every data file as it was, its bytes and its time, so that the next schedule
// decision here sees no change.
TEST_F(SyncInstallTest, AMergeThatBringsNothingNewWritesNothing) {
    desk.use();
    addEntries("Home", {"friend@example.org"});
    QuarantineSet q;
    q.add(record("held", "stranger@example.net", MessageRecord::Pending));
    ASSERT_TRUE(saveQuarantineSet(accountDataFile(toCi("Home"), ".QDB"), q));
    RFAMap rfa;
    rfa.add(toCi("stranger@example.net"), RFARecord(2000, 1));
    ASSERT_TRUE(saveRFAMap(accountDataFile(toCi("Home"), ".RFA"), rfa));
    const std::string first = make(desk);
    const std::string second = make(desk); // the same data again

    laptop.use();
    ASSERT_EQ(InstallAutoSync("Home", deliver(desk, first, laptop).c_str(), 0), 1);
    struct Stamp {
        std::string bytes;
        int64_t mtimeNs = -1;
        bool operator==(const Stamp&) const = default;
    };
    auto stamps = [] {
        std::map<std::string, Stamp> out;
        for (const char* ext : {".adb", ".QDB", ".RFA"}) {
            const std::string path = accountDataFile(toCi("Home"), ext);
            struct stat st;
            Stamp s;
            if (::stat(path.c_str(), &st) == 0)
                s.mtimeNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
            s.bytes = testsupport::slurp(path);
            out[ext] = s;
        }
        return out;
    };
    const auto before = stamps();
    for (const auto& [ext, stamp] : before)
        ASSERT_GE(stamp.mtimeNs, 0) << ext << " was merged in";
    const uint32_t counter = changeCounter(adbPathFor("Home"));
    ::usleep(20000); // a write now would show in the times
    const std::string path = deliver(desk, second, laptop);
    ASSERT_EQ(InstallAutoSync("Home", path.c_str(), 0), 1);
    const auto after = stamps();
    for (const auto& [ext, stamp] : before)
        EXPECT_TRUE(after.at(ext) == stamp) << ext << " written again";
    EXPECT_EQ(changeCounter(adbPathFor("Home")), counter);
}

TEST_F(SyncInstallTest, AnotherComputerOfTheSameNameIsRefused) {
    Computer twin(env, "DESK2");
    ::setenv("RUV_COMPUTER_NAME", "DESK", 1);
    desk.use();
    addEntries("Home", {"a@example.org"});
    std::string name = make(desk);
    // A second computer that calls itself DESK too (a cloned image): another installation.
    twin.use();
    ::setenv("RUV_COMPUTER_NAME", "desk", 1);
    saveAccounts({account("Home")});
    addEntries("Home", {"twin@example.org"});
    std::string path = twin.autoSync() + "/" + name;
    ::mkdir(twin.autoSync().c_str(), 0700);
    ASSERT_TRUE(platform::writeFileAtomic(path, testsupport::slurp(desk.autoSync() + "/" + name)));
    auto before = dataFiles(twin.data());
    size_t logBefore = logText().size();
    EXPECT_EQ(CheckAutoSync("Home", path.c_str()), 0);
    EXPECT_EQ(InstallAutoSync("Home", path.c_str(), 0), 0);
    EXPECT_EQ(InstallAutoSync("Home", path.c_str(), 1), 0);
    EXPECT_NE(logText().substr(logBefore).find("give one of the two computers another name"),
              std::string::npos);
    EXPECT_EQ(dataFiles(twin.data()), before);
    EXPECT_TRUE(platform::fileExists(path));
}

// Two computers of one user, each with its own folders, hive and name.
TEST_F(SyncInstallTest, TwoComputersShareTheirApprovals) {
    desk.use();
    addEntries("Home", {"from-desk@example.org", "boss@example.org"});
    {
        CSentrelAdb store;
        ASSERT_EQ(store.setTotalBlocked(50), ADB_SUCCESS);
    }
    std::string name = make(desk);
    ruvsync::SyncPointName parsed;
    ASSERT_TRUE(ruvsync::parseSyncPointName(name, parsed));
    EXPECT_EQ(parsed.stage, "csd");

    laptop.use();
    addEntries("Home", {"from-laptop@example.org"});
    std::string path = deliver(desk, name, laptop);
    ASSERT_EQ(InstallAutoSync("Home", path.c_str(), 0), 1);
    EXPECT_EQ(entries("Home"), (std::map<std::string, int>{{"boss@example.org", 0},
                                                           {"from-desk@example.org", 0},
                                                           {"from-laptop@example.org", 0}}));
    unsigned long count = 0;
    EXPECT_EQ(GetAutoSyncLastSystemCheckPointCount("Home", "DESK", &count), 1);
    EXPECT_EQ(count, 1ul);
    char text[1024];
    EXPECT_EQ(GetAutoSyncLastCheckPoint("Home", "DESK", text, sizeof text), 1);
    EXPECT_EQ(std::string(text), path);
    EXPECT_EQ(GetAutoSyncLastCheckPointSystem("Home", text, sizeof text), 1);
    EXPECT_STREQ(text, "DESK");
    EXPECT_EQ(GetAutoSyncLastCheckPointCount("Home", &count), 1);
    EXPECT_EQ(count, 1ul);
    int status = -1;
    EXPECT_EQ(GetAutoSyncLastCheckPointStatus("Home", &status), 1);
    EXPECT_EQ(status, kAutoSyncInstalled);
    EXPECT_EQ(GetAutoSyncCount("Home"), 0ul); // the laptop made none of its own
    long blocked = 0;
    ASSERT_EQ(CSentrelAdb().getTotalBlocked(blocked), ADB_SUCCESS);
    EXPECT_EQ(blocked, 50); // a higher blocked total is taken over

    // The same file again gives 0.
    path = deliver(desk, name, laptop);
    EXPECT_EQ(InstallAutoSync("Home", path.c_str(), 0), 0);

    // A sync point signed with another password is refused.
    desk.use();
    saveAccounts({account("Home", "another-password")});
    addEntries("Home", {"after@example.org"});
    std::string other = make(desk, 0, "another-password");
    auto before = dataFiles(laptop.data());
    path = deliver(desk, other, laptop);
    size_t logBefore = logText().size();
    EXPECT_EQ(InstallAutoSync("Home", path.c_str(), 0), 0);
    EXPECT_NE(logText().substr(logBefore).find("not authentic"), std::string::npos);
    EXPECT_EQ(dataFiles(laptop.data()), before);
}

} // namespace
