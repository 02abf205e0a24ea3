// Whole address databases for the synchronisation: a consistent snapshot, replacing the live
// file from a checked received copy, and a batch of entries in one transaction.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include "platform/files.h"
#include "ruvadb/ruvadb.h"
#include "shared/adbtest.h"
#include "support/tempenv.h"

using namespace ruvutils;
using namespace ruvadb;

using adbtest::walkTexts;

namespace {

// The file change counter (bytes 24 to 27, big-endian): one more per committed write.
uint32_t changeCounter(const std::string& path) {
    std::string head = testsupport::slurp(path);
    if (head.size() < 28)
        return 0;
    uint32_t v = 0;
    for (int i = 24; i < 28; ++i)
        v = (v << 8) | static_cast<unsigned char>(head[i]);
    return v;
}

class AdbWholeFile : public ::testing::Test {
protected:
    testsupport::TempEnv env;
    std::string local;
    std::string other;

    void SetUp() override {
        local = env.root() + "/local.adb";
        other = env.root() + "/other.adb";
        make(local, {"here@example.org", "both@example.org"});
        make(other, {"there@example.org", "both@example.org"});
    }
    static void make(const std::string& path, const std::vector<std::string>& texts) {
        CSentrelAdb db;
        ASSERT_EQ(db.Initialize(path, true), ADB_SUCCESS);
        for (const std::string& t : texts)
            ASSERT_EQ(db.InsertAddress(t, ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL), ADB_SUCCESS);
    }
};

TEST_F(AdbWholeFile, SnapshotIsConsistentAndPassesTheReceivedChecks) {
    CSentrelAdb db;
    ASSERT_EQ(db.Initialize(local, true), ADB_SUCCESS);
    std::string snapshot = env.root() + "/snapshot.adb";
    ASSERT_TRUE(platform::writeFileAtomic(snapshot, "an older file in the way"));

    // Another connection is in the middle of a write: its entry is not committed yet.
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open_v2(local.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer,
                           "BEGIN IMMEDIATE; INSERT INTO address(text, class, tag, ip, "
                           "domain_key, zone_key) VALUES('half@example.org', 0, 0, 0, "
                           "'example.org', 'org')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(db.snapshotTo(snapshot), ADB_SUCCESS);
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(writer);

    EXPECT_EQ(adbtest::fileMode(snapshot), 0600u);
    CSentrelAdb copy;
    ASSERT_EQ(copy.Initialize(snapshot, false), ADB_SUCCESS);
    EXPECT_EQ(walkTexts(copy), (std::vector<std::string>{"both@example.org", "here@example.org"}));

    CSentrelAdb closed;
    EXPECT_EQ(closed.snapshotTo(snapshot), ADB_NOT_OPEN);
}

TEST_F(AdbWholeFile, ReplaceReachesConnectionsHeldOpen) {
    CSentrelAdb db, held;
    ASSERT_EQ(db.Initialize(local, true), ADB_SUCCESS);
    ASSERT_EQ(held.Initialize(local, true), ADB_SUCCESS);
    ASSERT_EQ(walkTexts(held).size(), 2u);

    ASSERT_EQ(db.replaceFrom(other), ADB_SUCCESS);
    EXPECT_EQ(walkTexts(held), (std::vector<std::string>{"both@example.org", "there@example.org"}));
    EXPECT_EQ(walkTexts(db), (std::vector<std::string>{"both@example.org", "there@example.org"}));
    // Still the same file, still writable, still ours.
    EXPECT_EQ(held.InsertAddress("after@example.org", ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL),
              ADB_SUCCESS);
    db.Close();
    ASSERT_EQ(db.Initialize(local, true), ADB_SUCCESS);
    EXPECT_EQ(walkTexts(db).size(), 3u);
}

TEST_F(AdbWholeFile, ReplaceFromARefusedCopyChangesNothing) {
    std::string bad = env.root() + "/bad.adb";
    ASSERT_TRUE(platform::writeFileAtomic(bad, "SQLite format 3" + std::string(200, 'x')));
    std::string before = testsupport::slurp(local);
    CSentrelAdb db;
    ASSERT_EQ(db.Initialize(local, true), ADB_SUCCESS);
    EXPECT_EQ(db.replaceFrom(bad), ADB_REFUSED);
    EXPECT_EQ(db.replaceFrom(env.root() + "/missing.adb"), ADB_REFUSED);
    EXPECT_EQ(testsupport::slurp(local), before);

    CSentrelAdb received;
    ASSERT_EQ(received.Initialize(other, false), ADB_SUCCESS);
    EXPECT_EQ(received.replaceFrom(local), ADB_READ_ONLY);
    CSentrelAdb closed;
    EXPECT_EQ(closed.replaceFrom(other), ADB_NOT_OPEN);
}

TEST_F(AdbWholeFile, BatchInsertIsOneTransactionAndAllOrNothing) {
    CSentrelAdb db;
    ASSERT_EQ(db.Initialize(local, true), ADB_SUCCESS);
    std::vector<CSentrelAdb::Entry> batch;
    for (int i = 0; i < 2000; ++i)
        batch.push_back(
            {"s" + std::to_string(i) + "@example.org", ADB_BLOCKED_ADDRESS, ADB_TAG_BLOCK_LIST});
    batch.push_back({"Both@Example.org", ADB_BLOCKED_DOMAIN, ADB_TAG_BLOCK_LIST});

    uint32_t before = changeCounter(local);
    size_t added = 0;
    ASSERT_EQ(db.InsertAddresses(batch, &added), ADB_SUCCESS);
    EXPECT_EQ(added, 2000u);
    EXPECT_EQ(changeCounter(local), before + 1);
    // An entry that was there keeps its class.
    ADB_IMPORT_TAG tag{};
    ASSERT_EQ(db.GetImportTag("both@example.org", tag), ADB_SUCCESS);
    EXPECT_EQ(tag, ADB_TAG_MANUAL);

    // One bad entry: nothing of the batch goes in.
    std::vector<CSentrelAdb::Entry> bad = {
        {"fine@example.org", ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL},
        {"bad\ncontrol@example.org", ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL}};
    EXPECT_EQ(db.InsertAddresses(bad, &added), ADB_INVALID_ARGUMENT);
    EXPECT_EQ(added, 0u);
    EXPECT_EQ(walkTexts(db).size(), 2002u);

    CSentrelAdb received;
    ASSERT_EQ(received.Initialize(other, false), ADB_SUCCESS);
    EXPECT_EQ(received.InsertAddresses(batch), ADB_READ_ONLY);
}

// The reporting batch: one result per entry in order, told inside the one transaction; an
// entry that cannot be stored is skipped, not a reason to refuse the rest.
TEST_F(AdbWholeFile, ReportingBatchTellsEachEntry) {
    CSentrelAdb db;
    ASSERT_EQ(db.Initialize(local, true), ADB_SUCCESS);
    ASSERT_EQ(db.InsertAddress("there@example.org", ADB_BLOCKED_ADDRESS, ADB_TAG_MANUAL),
              ADB_SUCCESS);
    const std::vector<CSentrelAdb::Entry> batch = {
        {"new@example.org", ADB_APPROVED_ADDRESS, ADB_TAG_ADDRESS_BOOK},
        {"There@Example.org", ADB_APPROVED_ADDRESS, ADB_TAG_ADDRESS_BOOK},
        {"bad\ncontrol@example.org", ADB_APPROVED_ADDRESS, ADB_TAG_ADDRESS_BOOK},
        {"NEW@example.org", ADB_APPROVED_ADDRESS, ADB_TAG_ADDRESS_BOOK},
        {std::string(300, 'x') + "@example.org", ADB_APPROVED_ADDRESS, ADB_TAG_ADDRESS_BOOK},
        {"last@example.org", ADB_APPROVED_ADDRESS, ADB_TAG_ADDRESS_BOOK}};
    std::vector<std::pair<size_t, ADB_ERROR>> told;
    const uint32_t before = changeCounter(local);
    size_t added = 0;
    ASSERT_EQ(db.InsertAddresses(
                  batch, [&](size_t i, ADB_ERROR r) { told.emplace_back(i, r); }, &added),
              ADB_SUCCESS);
    EXPECT_EQ(added, 2u);
    EXPECT_EQ(changeCounter(local), before + 1);
    const std::vector<std::pair<size_t, ADB_ERROR>> want = {
        {0, ADB_SUCCESS},         {1, ADB_ALREADY_PRESENT},  {2, ADB_INVALID_ARGUMENT},
        {3, ADB_ALREADY_PRESENT}, {4, ADB_INVALID_ARGUMENT}, {5, ADB_SUCCESS}};
    EXPECT_EQ(told, want);
    // The entry that was there keeps its class and tag.
    ADB_AUTHORIZATION_CLASS cls{};
    ASSERT_EQ(db.FindAddress("there@example.org", cls), ADB_SUCCESS);
    EXPECT_EQ(cls, ADB_BLOCKED_ADDRESS);
    EXPECT_EQ(walkTexts(db),
              (std::vector<std::string>{"both@example.org", "here@example.org", "last@example.org",
                                        "new@example.org", "there@example.org"}));

    // A copy that may not be written: nothing told, nothing added.
    CSentrelAdb received;
    ASSERT_EQ(received.Initialize(other, false), ADB_SUCCESS);
    told.clear();
    EXPECT_EQ(received.InsertAddresses(
                  batch, [&](size_t i, ADB_ERROR r) { told.emplace_back(i, r); }, &added),
              ADB_READ_ONLY);
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(added, 0u);
}

} // namespace
