// The upgrade of an older installation's data: old accounts, sync keys and files built in a
// private hive and data folder, upgraded, and what moved (and what must not) checked.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "dialogs/lists/data_upgrade.h"
#include "dialogs/lists/old_layout.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/datafiles.h"
#include "ruvutils/datapaths.h"
#include "ruvutils/records.h"
#include "ruvutils/settings_catalog.h"
#include "support/as_nobody.h"
#include "support/tempenv.h"

using namespace ruvutils;
using namespace ruvlists;
using platform::Hive;
using platform::RegAccess;
using platform::RegKey;
using namespace oldlayout;

namespace {

class DataUpgrade : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(getSentrelPath(folder));
        ruvadb::CSentrelAdb db;
        ASSERT_EQ(db.setCurrentAccount("pop.example.testjane"), ruvadb::ADB_SUCCESS);
    }
    std::string data(const std::string& name) const { return folder + "/" + name; }
    // An old quarantine of one record whose message file is path (made when made).
    void oldQuarantine(const std::string& prefix, const std::string& uid, const std::string& path,
                       bool made = true) {
        writeOldQuarantine(folder, data(prefix + ".QDB"),
                           {{.uid = uid,
                             .messageFile = path,
                             .text = made ? "message " + uid : "",
                             .disposition = MessageRecord::New}});
    }
    EmailAccountSet stored() {
        EmailAccountSet s;
        EXPECT_EQ(loadAccountSet(s), 1);
        return s;
    }

    testsupport::TempEnv env;
    std::string folder;
};

TEST_F(DataUpgrade, TwoAccountsOfOneMailboxUnderTwoProgramsGetDistinctNamesAndEmptyPasswords) {
    writeOldAccount({});
    writeOldAccount({.program = "Evolution"});
    ASSERT_EQ(UpgradeDataLayout(0), 1);
    const EmailAccountSet s = stored();
    ASSERT_EQ(s.accounts.size(), 2u);
    EXPECT_EQ(std::string(view(s.accounts[0].accountName)), "pop.example.test[jane]");
    EXPECT_NE(s.accounts[1].accountName, s.accounts[0].accountName);
    for (const EmailAccount& a : s) {
        EXPECT_TRUE(a.pop3Password.empty());
        EXPECT_EQ(std::string(view(a.emailAddress)), "jane@example.test");
        EXPECT_EQ(std::string(view(a.displayName)), "Veltrane Mailvane 2005 User");
    }
    // The old entries are gone; the accounts key stays.
    RegKey k;
    ASSERT_EQ(k.open(Hive::CurrentUser, settings::kAccountsKey, RegAccess::Read),
              platform::kRegSuccess);
    std::vector<std::string> left;
    ASSERT_EQ(k.subkeyNames(left), platform::kRegSuccess);
    EXPECT_TRUE(left.empty());
    ruvadb::CSentrelAdb db;
    std::string current;
    ASSERT_EQ(db.getCurrentAccount(current), ruvadb::ADB_SUCCESS);
    EXPECT_EQ(current, "pop.example.test[jane]");
}

TEST_F(DataUpgrade, RequiredValuesDecideWhichOldAccountsAreTaken) {
    struct Case {
        const char* what;
        OldAccount old;
        bool taken;
    };
    const Case cases[] = {
        {"authenticate 0 needs no auth type", {.pop3Authenticate = "0"}, true},
        {"authenticate 1 without auth type", {.pop3Authenticate = "1"}, false},
        {"no SMTP server", {.withSmtpServer = false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempEnv own;
        ruvadb::CSentrelAdb db;
        ASSERT_EQ(db.setCurrentAccount("x"), ruvadb::ADB_SUCCESS);
        writeOldAccount(c.old);
        ASSERT_EQ(UpgradeDataLayout(0), 1);
        EmailAccountSet s;
        loadAccountSet(s);
        EXPECT_EQ(s.accounts.size(), c.taken ? 1u : 0u);
        // An account not taken keeps its old entry.
        RegKey k;
        EXPECT_EQ(k.open(Hive::CurrentUser,
                         std::string(settings::kAccountsKey) + "\\jane\\Thunderbird",
                         RegAccess::Read) == platform::kRegSuccess,
                  !c.taken);
    }
}

TEST_F(DataUpgrade, FilesAndQuarantineMessagesMoveToTheAccountsNames) {
    writeOldAccount({});
    const std::string prefix = "pop.example.testjane";
    writeFile(data(prefix + ".adb"), "adb bytes");
    writeFile(data(prefix + ".RFA"), "rfa bytes");
    oldQuarantine(prefix, "uid-1", prefix + "uid-1.mhtml"); // no folder part
    ASSERT_EQ(UpgradeDataLayout(0), 1);

    const cistring name = "pop.example.test[jane]";
    EXPECT_EQ(platform::readFile(accountDataFile(name, ".adb")), "adb bytes");
    EXPECT_EQ(platform::readFile(accountDataFile(name, ".RFA")), "rfa bytes");
    EXPECT_FALSE(platform::fileExists(data(prefix + ".adb")));
    EXPECT_FALSE(platform::fileExists(data(prefix + ".QDB")));
    QuarantineSet q;
    ASSERT_EQ(loadQuarantineSet(accountDataFile(name, ".QDB"), q), LoadStatus::Loaded);
    const MessageRecord* r = q.locate(csstring("uid-1"));
    ASSERT_NE(r, nullptr);
    const std::string moved = cacheFilePath(name, csstring("uid-1"));
    EXPECT_EQ(std::string(view(r->messageFile)), moved);
    EXPECT_EQ(platform::readFile(moved), "message uid-1");
    EXPECT_FALSE(platform::fileExists(data(prefix + "uid-1.mhtml")));
}

TEST_F(DataUpgrade, ADamagedQuarantineLeavesEveryFileOfTheAccountAsItWas) {
    writeOldAccount({});
    const std::string prefix = "pop.example.testjane";
    writeFile(data(prefix + ".adb"), "adb bytes");
    writeFile(data(prefix + ".QDB"), "not a quarantine file");
    ASSERT_EQ(UpgradeDataLayout(0), 1);
    EXPECT_EQ(platform::readFile(data(prefix + ".QDB")), "not a quarantine file");
    EXPECT_EQ(platform::readFile(data(prefix + ".adb")), "adb bytes");
    EXPECT_FALSE(platform::fileExists(accountDataFile("pop.example.test[jane]", ".adb")));
}

TEST_F(DataUpgrade, ARecordPathOutsideTheDataFolderIsNotFollowed) {
    writeOldAccount({});
    const std::string prefix = "pop.example.testjane";
    const std::string outside = env.root() + "/" + prefix + "uid-2.mhtml";
    oldQuarantine(prefix, "uid-2", outside);
    ASSERT_EQ(UpgradeDataLayout(0), 1);
    EXPECT_EQ(platform::readFile(outside), "message uid-2");
    QuarantineSet q;
    ASSERT_EQ(loadQuarantineSet(accountDataFile("pop.example.test[jane]", ".QDB"), q),
              LoadStatus::Loaded);
    EXPECT_EQ(std::string(view(q.locate(csstring("uid-2"))->messageFile)), outside);
}

TEST_F(DataUpgrade, AnExistingTargetIsNeverReplaced) {
    writeOldAccount({});
    const std::string prefix = "pop.example.testjane";
    writeFile(data(prefix + ".adb"), "old adb");
    writeFile(accountDataFile("pop.example.test[jane]", ".adb"), "new adb");
    ASSERT_EQ(UpgradeDataLayout(0), 1);
    EXPECT_EQ(platform::readFile(data(prefix + ".adb")), "old adb");
    EXPECT_EQ(platform::readFile(accountDataFile("pop.example.test[jane]", ".adb")), "new adb");
}

TEST_F(DataUpgrade, SyncValuesMoveAndKeysOfNoAccountAreRemoved) {
    writeOldAccount({});
    RegKey product = created(settings::kProductKey);
    ASSERT_EQ(product.setDword("RUV ADB Sync", 1), platform::kRegSuccess);
    ASSERT_EQ(product.setDword("Sync Now", 0), platform::kRegSuccess);
    RegKey old = created(std::string(settings::kProductKey) + "\\pop.example.testjane");
    ASSERT_EQ(old.setDword("Period", 2), platform::kRegSuccess);
    ASSERT_EQ(old.setString("Last Sync System", "desk"), platform::kRegSuccess);
    RegKey computer = created(std::string(settings::kProductKey) + "\\pop.example.testjane\\desk");
    ASSERT_EQ(computer.setDword("Count", 7), platform::kRegSuccess);
    RegKey orphan = created(std::string(settings::kProductKey) + "\\gone.example.testbob");
    ASSERT_EQ(orphan.setDword("Period", 1), platform::kRegSuccess);
    RegKey foreign = created(std::string(settings::kProductKey) + "\\Something Else");
    ASSERT_EQ(foreign.setString("Colour", "red"), platform::kRegSuccess);

    ASSERT_EQ(UpgradeDataLayout(0), 1);
    const std::string to =
        std::string(settings::kSyncPointsKey) + "\\" + accountFileBase("pop.example.test[jane]");
    RegKey k;
    uint32_t v = 0;
    ASSERT_EQ(k.open(Hive::CurrentUser, to, RegAccess::Read), platform::kRegSuccess);
    ASSERT_EQ(k.getDword("Period", v), platform::kRegSuccess);
    EXPECT_EQ(v, 2u);
    ASSERT_EQ(k.open(Hive::CurrentUser, to + "\\desk", RegAccess::Read), platform::kRegSuccess);
    ASSERT_EQ(k.getDword("Count", v), platform::kRegSuccess);
    EXPECT_EQ(v, 7u);
    ASSERT_EQ(k.open(Hive::CurrentUser, settings::kSyncPointsKey, RegAccess::Read),
              platform::kRegSuccess);
    ASSERT_EQ(k.getDword("RUV ADB Sync", v), platform::kRegSuccess);
    EXPECT_EQ(v, 1u);
    for (const char* gone : {"\\pop.example.testjane", "\\gone.example.testbob"})
        EXPECT_EQ(
            k.open(Hive::CurrentUser, std::string(settings::kProductKey) + gone, RegAccess::Read),
            platform::kRegNotFound)
            << gone;
    EXPECT_EQ(k.open(Hive::CurrentUser, std::string(settings::kProductKey) + "\\Something Else",
                     RegAccess::Read),
              platform::kRegSuccess);
    uint32_t dummy = 0;
    ASSERT_EQ(product.open(Hive::CurrentUser, settings::kProductKey, RegAccess::Read),
              platform::kRegSuccess);
    EXPECT_EQ(product.getDword("RUV ADB Sync", dummy), platform::kRegNotFound);
}

TEST_F(DataUpgrade, WithoutOldDataNothingChangesAndASecondRunDoesNothing) {
    EmailAccountSet set;
    EmailAccount a;
    a.accountName = "imap.example.test[kim]";
    a.pop3Server = "imap.example.test";
    a.pop3Account = "kim";
    set.add(a);
    ASSERT_EQ(saveAccountSet(set), 1);
    const auto before = platform::readFile(accountListPath());
    ASSERT_TRUE(before);
    EXPECT_EQ(upgradeOnQuietStart(), UpgradeOutcome::Upgraded);
    EXPECT_EQ(platform::readFile(accountListPath()), before);
    ruvadb::CSentrelAdb db;
    int version = 0;
    ASSERT_EQ(db.getNyrArchitectureVersion(version), ruvadb::ADB_SUCCESS);
    EXPECT_EQ(version, 1);

    writeOldAccount({}); // arrives later: version 1 is never upgraded again
    EXPECT_EQ(upgradeOnQuietStart(), UpgradeOutcome::NothingToDo);
    EXPECT_EQ(platform::readFile(accountListPath()), before);
}

TEST_F(DataUpgrade, AReadOnlyHiveLeavesTheOldEntriesInPlace) {
    if (::geteuid() == 0) {
        // Root writes anyway: the test runs as nobody.
        std::string output;
        const testsupport::Rerun r = testsupport::rerunCurrentTestAsNobody(output);
        if (r == testsupport::Rerun::Unavailable)
            GTEST_SKIP() << "root writes anyway, and nobody cannot run the test: " << output;
        EXPECT_EQ(r, testsupport::Rerun::Passed) << output;
        return;
    }
    writeOldAccount({});
    // The account list cannot be written: nothing of the old entries may go.
    ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
    const int result = UpgradeDataLayout(0);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    EXPECT_EQ(result, 0);
    RegKey k;
    EXPECT_EQ(k.open(Hive::CurrentUser, std::string(settings::kAccountsKey) + "\\jane\\Thunderbird",
                     RegAccess::Read),
              platform::kRegSuccess);
}

} // namespace
