// Address databases received from another computer: what is accepted, what is refused, and
// the merge of an accepted copy into the local database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

#include "ruvadb/ruvadb.h"
#include "ruvutils/log.h"
#include "shared/adbtest.h"
#include "support/tempenv.h"

using namespace ruvutils;
using namespace ruvadb;

using adbtest::Entry;
using adbtest::walkAll;

namespace {

class AdbReceived : public ::testing::Test {
protected:
    testsupport::TempEnv env;
    std::string source;

    void SetUp() override {
        source = env.root() + "/source.adb";
        CSentrelAdb db;
        ASSERT_EQ(db.Initialize(source, true), ADB_SUCCESS);
        // Enough entries for several pages, so that truncation cuts real data.
        for (int i = 0; i < 300; ++i) {
            std::string text =
                "sender" + std::to_string(i) + "@domain" + std::to_string(i % 7) + ".example.com";
            ASSERT_EQ(db.InsertAddress(text, ADB_APPROVED_ADDRESS, ADB_TAG_ALLOW_LIST),
                      ADB_SUCCESS);
        }
        ASSERT_EQ(db.InsertAddress("Same@Both.com", ADB_BLOCKED_ADDRESS, ADB_TAG_BLOCK_LIST),
                  ADB_SUCCESS);
        ASSERT_EQ(db.InsertIPAddress("10.20.30.40", ADB_BLOCKED_ADDRESS, ADB_TAG_MANUAL, 0),
                  ADB_SUCCESS);
        db.Close();
    }

    std::string copyOf(const std::string& name) {
        std::string path = env.root() + "/" + name;
        std::filesystem::copy_file(source, path, std::filesystem::copy_options::overwrite_existing);
        return path;
    }
};

TEST_F(AdbReceived, AValidCopyOpensReadOnlyAndIsNeverWritten) {
    std::string path = copyOf("in #1 ?x=%41.adb"); // characters that mean something in a URI
    std::string before = testsupport::slurp(path);
    // A journal left beside the copy must not be played into it.
    std::ofstream(path + "-journal") << "not a journal of this file";
    CSentrelAdb db;
    ASSERT_EQ(db.Initialize(path, false), ADB_SUCCESS);
    EXPECT_EQ(setAdbIdentToCurrent(db), ADB_SUCCESS);
    EXPECT_TRUE(db.isReadOnly());
    std::vector<Entry> all = walkAll(db);
    EXPECT_EQ(all.size(), 302u);
    bool sawIp = false;
    for (const Entry& e : all)
        if (e.text == "10.20.30.40")
            sawIp = e.ip == 0x0A141E28u && e.cls == 3;
    EXPECT_TRUE(sawIp);
    ADB_IMPORT_TAG tag{};
    EXPECT_EQ(db.GetImportTag("same@both.com", tag), ADB_SUCCESS);
    EXPECT_EQ(tag, ADB_TAG_BLOCK_LIST);

    EXPECT_EQ(db.InsertAddress("new@a.com", ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL), ADB_READ_ONLY);
    EXPECT_EQ(db.DeleteAddress("Same@Both.com"), ADB_READ_ONLY);
    EXPECT_EQ(db.SetAuthorizationFlags("Same@Both.com", ADB_APPROVED_ADDRESS), ADB_READ_ONLY);
    EXPECT_EQ(db.SetImportTag("Same@Both.com", ADB_TAG_MANUAL), ADB_READ_ONLY);
    EXPECT_EQ(db.Synchronize(), ADB_SUCCESS);
    EXPECT_EQ(db.Persist(), ADB_SUCCESS);
    EXPECT_EQ(CloseAdb(db), 1);
    EXPECT_EQ(testsupport::slurp(path), before);
}

// Each damaged or foreign copy is refused: the instance stays closed and the copy unchanged.
TEST_F(AdbReceived, CopiesThatFailAnyCheckAreRefused) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> damage;
    };
    auto sql = [](std::string statement) {
        return [statement](const std::string& path) {
            ASSERT_TRUE(adbtest::rawExec(path, statement)) << statement;
        };
    };
    auto truncateTo = [](std::function<off_t(off_t)> size) {
        return [size](const std::string& path) {
            off_t now = static_cast<off_t>(std::filesystem::file_size(path));
            ASSERT_EQ(::truncate(path.c_str(), size(now)), 0);
        };
    };
    const Case cases[] = {
        {"extra trigger",
         sql("CREATE TRIGGER t AFTER INSERT ON address BEGIN DELETE FROM address; END")},
        {"extra table", sql("CREATE TABLE evil(x)")},
        {"extra column", sql("ALTER TABLE address ADD COLUMN extra TEXT")},
        {"dropped index", sql("DROP INDEX address_by_zone")},
        {"extra index", sql("CREATE INDEX by_tag ON address(tag)")},
        {"renamed table", sql("ALTER TABLE address RENAME TO address_old;"
                              "CREATE TABLE address(text, class, tag, ip, domain_key, zone_key)")},
        {"view", sql("CREATE VIEW v AS SELECT * FROM address")},
        {"newer layout version", sql("UPDATE meta SET value = 2")},
        {"no layout version", sql("DELETE FROM meta")},
        {"extra meta row", sql("INSERT INTO meta VALUES('other', 1)")},
        {"class out of range",
         sql("PRAGMA ignore_check_constraints = ON; UPDATE address SET class = 9 WHERE rowid = 5")},
        {"class as text", sql("PRAGMA ignore_check_constraints = ON;"
                              "UPDATE address SET class = 'x' WHERE rowid = 5")},
        {"control character in an entry",
         sql("UPDATE address SET text = 'a' || char(10) || 'b@c.com' WHERE rowid = 3")},
        {"over-long entry", sql("UPDATE address SET text = printf('%.300c@a.com', 'x')"
                                " WHERE rowid = 3")},
        {"empty entry", sql("UPDATE address SET text = '' WHERE rowid = 3")},
        {"entry not text", sql("UPDATE address SET text = x'41424344' WHERE rowid = 3")},
        {"domain key not of its text",
         sql("UPDATE address SET domain_key = 'elsewhere.org' WHERE rowid = 3")},
        {"zone key not of its text", sql("UPDATE address SET zone_key = 'zz' WHERE rowid = 3")},
        {"number not of its text", sql("UPDATE address SET ip = 7 WHERE rowid = 3")},
        {"write-ahead log format", sql("PRAGMA journal_mode = WAL")},
        {"truncated to half", truncateTo([](off_t n) { return n / 2; })},
        {"truncated by a page", truncateTo([](off_t n) { return n - 4096; })},
        {"truncated inside a page", truncateTo([](off_t n) { return n - 100; })},
        {"truncated to its header", truncateTo([](off_t) { return 100; })},
        {"empty file", truncateTo([](off_t) { return 0; })},
        {"oversize",
         truncateTo([](off_t) { return static_cast<off_t>(kAdbReceivedMaxBytes + 4096); })},
        {"not a database",
         [](const std::string& path) {
             std::ofstream(path, std::ios::trunc) << std::string(8192, 'x');
         }},
        {"damaged page",
         [](const std::string& path) {
             std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(2 * 4096 + 8);
             std::string junk(2000, '\xA5');
             f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
         }},
        {"a settings store",
         [this](const std::string& path) {
             CSentrelAdb s;
             ASSERT_EQ(s.setHoldTime(1), ADB_SUCCESS);
             std::filesystem::copy_file(env.data() + "/settings.db", path,
                                        std::filesystem::copy_options::overwrite_existing);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string path = copyOf("copy" + std::to_string(n++) + ".adb");
        c.damage(path);
        std::string before = testsupport::slurp(path);
        CSentrelAdb db;
        ADB_ERROR e = db.Initialize(path, false);
        EXPECT_EQ(e, ADB_REFUSED) << c.name;
        EXPECT_FALSE(db.isOpen()) << c.name;
        EXPECT_EQ(testsupport::slurp(path), before) << c.name;
    }
    CSentrelAdb db;
    EXPECT_EQ(db.Initialize(env.root() + "/missing.adb", false), ADB_REFUSED);
    EXPECT_FALSE(std::filesystem::exists(env.root() + "/missing.adb"));
    EXPECT_EQ(db.Initialize(env.root(), false), ADB_REFUSED);
    std::string log = testsupport::slurp(diagnosticLogPath());
    EXPECT_NE(log.find("refused"), std::string::npos);
}

// The synchronisation merge: walk the received copy, insert every entry into the local
// database; present entries keep their local class and tag, nothing local is removed.
TEST_F(AdbReceived, MergeAddsWhatIsMissingAndKeepsLocalDecisions) {
    CSentrelAdb local;
    ASSERT_EQ(loadAddressBook(local, "Work"), 1);
    ASSERT_EQ(local.InsertAddress("same@both.com", ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL),
              ADB_SUCCESS);
    ASSERT_EQ(local.InsertAddress("only@here.com", ADB_BLOCKED_DOMAIN, ADB_TAG_MANUAL),
              ADB_SUCCESS);

    CSentrelAdb received;
    ASSERT_EQ(received.Initialize(copyOf("merge.adb"), false), ADB_SUCCESS);
    char buffer[1024];
    int added = 0, present = 0;
    for (;;) {
        size_t length = sizeof buffer;
        ADB_AUTHORIZATION_CLASS cls{};
        ADB_IMPORT_TAG tag{};
        uint32_t ip = 0;
        if (received.GetNextAddress(buffer, length, cls, &tag, &ip) != ADB_SUCCESS)
            break;
        ADB_ERROR e = local.InsertIPAddress(buffer, cls, tag, ip);
        ASSERT_TRUE(e == ADB_SUCCESS || e == ADB_ALREADY_PRESENT) << buffer;
        (e == ADB_SUCCESS ? added : present)++;
    }
    EXPECT_EQ(added, 301);
    EXPECT_EQ(present, 1);
    EXPECT_EQ(local.Synchronize(), ADB_SUCCESS);
    EXPECT_EQ(local.Persist(), ADB_SUCCESS);
    std::vector<Entry> all = walkAll(local);
    EXPECT_EQ(all.size(), 303u);
    for (const Entry& e : all) {
        if (e.text == "same@both.com") {
            EXPECT_EQ(e, (Entry{"same@both.com", 0, 0, 0}));
        }
        if (e.text == "10.20.30.40") {
            EXPECT_EQ(e, (Entry{"10.20.30.40", 3, 0, 0x0A141E28u}));
        }
    }
    ADB_IMPORT_TAG tag{};
    EXPECT_EQ(local.GetImportTag("only@here.com", tag), ADB_SUCCESS);
}

} // namespace
