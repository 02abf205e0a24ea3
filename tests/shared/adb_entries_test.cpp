// Address database entries: insert, duplicates, class and tag changes, delete, the walk in
// each order, two instances on one file, local files that are not ours, the library functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "platform/paths.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/log.h"
#include "shared/adbtest.h"
#include "support/tempenv.h"

using namespace ruvutils;
using namespace ruvadb;

using adbtest::Entry;
using adbtest::walkAll;
using adbtest::walkTexts;

namespace {

class AdbEntries : public ::testing::Test {
protected:
    testsupport::TempEnv env;
    CSentrelAdb db;
    void SetUp() override { ASSERT_EQ(loadAddressBook(db, "Work"), 1); }
};

TEST_F(AdbEntries, InsertThenSameTextInAnyCaseIsAlreadyPresentAndKeepsClassAndTag) {
    EXPECT_EQ(db.InsertAddress("Bob@Example.com", ADB_APPROVED_ADDRESS, ADB_TAG_ADDRESS_BOOK, 0),
              ADB_SUCCESS);
    EXPECT_EQ(db.InsertAddress("bob@example.COM", ADB_BLOCKED_ADDRESS, ADB_TAG_MANUAL, 0),
              ADB_ALREADY_PRESENT);
    EXPECT_EQ(db.InsertIPAddress("BOB@EXAMPLE.COM", ADB_BLOCKED_DOMAIN, ADB_TAG_BLOCK_LIST, 0),
              ADB_ALREADY_PRESENT);
    std::vector<Entry> want = {{"Bob@Example.com", 0, 3, 0}};
    EXPECT_EQ(walkAll(db), want);
}

TEST_F(AdbEntries, ClassChangeTagChangeAndDeleteFindTheEntryWithoutCase) {
    ASSERT_EQ(db.InsertAddress("ann@host.org", ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL), ADB_SUCCESS);
    EXPECT_EQ(db.SetAuthorizationFlags("ANN@host.org", ADB_BLOCKED_ADDRESS), ADB_SUCCESS);
    EXPECT_EQ(db.SetImportTag("Ann@Host.org", ADB_TAG_BLOCK_LIST), ADB_SUCCESS);
    ADB_IMPORT_TAG tag = ADB_TAG_MANUAL;
    EXPECT_EQ(db.GetImportTag("ann@HOST.org", tag), ADB_SUCCESS);
    EXPECT_EQ(tag, ADB_TAG_BLOCK_LIST);
    std::vector<Entry> want = {{"ann@host.org", 3, 2, 0}};
    EXPECT_EQ(walkAll(db), want);

    EXPECT_EQ(db.SetAuthorizationFlags("nobody@host.org", ADB_BLOCKED_ADDRESS), ADB_NOT_FOUND);
    EXPECT_EQ(db.SetImportTag("nobody@host.org", ADB_TAG_MANUAL), ADB_NOT_FOUND);
    EXPECT_EQ(db.GetImportTag("nobody@host.org", tag), ADB_NOT_FOUND);
    EXPECT_EQ(db.SetAuthorizationFlags("ann@host.org", static_cast<ADB_AUTHORIZATION_CLASS>(5)),
              ADB_INVALID_ARGUMENT);
    EXPECT_EQ(db.SetImportTag("ann@host.org", static_cast<ADB_IMPORT_TAG>(4)),
              ADB_INVALID_ARGUMENT);

    EXPECT_EQ(db.DeleteAddress("ANN@HOST.ORG"), ADB_SUCCESS);
    EXPECT_EQ(db.DeleteAddress("ann@host.org"), ADB_NOT_FOUND);
    EXPECT_TRUE(walkAll(db).empty());
}

TEST_F(AdbEntries, InsertRefusesOutOfRangeClassTagAndUnstorableText) {
    struct Case {
        std::string text;
        int cls, tag;
    };
    const Case cases[] = {
        {"", 0, 0},
        {std::string(kAdbMaxTextBytes + 1, 'a'), 0, 0},
        {"line\r\nbreak@a.com", 0, 0},
        {std::string("nul\0byte@a.com", 14), 0, 0},
        {"tab\tx@a.com", 0, 0},
        {"ok@a.com", -1, 0},
        {"ok@a.com", 5, 0},
        {"ok@a.com", 0, -1},
        {"ok@a.com", 0, 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(db.InsertAddress(c.text, static_cast<ADB_AUTHORIZATION_CLASS>(c.cls),
                                   static_cast<ADB_IMPORT_TAG>(c.tag)),
                  ADB_INVALID_ARGUMENT)
            << c.text.size() << " " << c.cls << " " << c.tag;
    }
    EXPECT_TRUE(walkAll(db).empty());
    std::string longest(kAdbMaxTextBytes - 6, 'b');
    longest += "@a.com";
    EXPECT_EQ(db.InsertAddress(longest, ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL), ADB_SUCCESS);
    // The longest entry fits the smallest buffer any caller uses (256 bytes).
    char buffer[256];
    size_t length = sizeof buffer;
    ADB_AUTHORIZATION_CLASS cls{};
    EXPECT_EQ(db.GetNextAddress(buffer, length, cls, nullptr, nullptr), ADB_SUCCESS);
    EXPECT_EQ(std::string(buffer), longest);
}

TEST_F(AdbEntries, SqlLookingTextIsOnlyText) {
    const std::string evil = "x'); DROP TABLE address; --@a.com";
    ASSERT_EQ(db.InsertAddress(evil, ADB_BLOCKED_ADDRESS, ADB_TAG_MANUAL), ADB_SUCCESS);
    ASSERT_EQ(db.InsertAddress("plain@a.com", ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL), ADB_SUCCESS);
    EXPECT_EQ(db.InsertAddress(evil, ADB_BLOCKED_ADDRESS, ADB_TAG_MANUAL), ADB_ALREADY_PRESENT);
    // Pattern characters match nothing but themselves.
    EXPECT_EQ(db.DeleteAddress("%"), ADB_NOT_FOUND);
    EXPECT_EQ(db.DeleteAddress("_lain@a.com"), ADB_NOT_FOUND);
    EXPECT_EQ(db.SetAuthorizationFlags("' OR 1=1 --", ADB_BLOCKED_DOMAIN), ADB_NOT_FOUND);
    std::vector<std::string> want = {"plain@a.com", evil};
    EXPECT_EQ(walkTexts(db), want);
    EXPECT_EQ(db.SetAuthorizationFlags(evil, ADB_BLOCKED_DOMAIN), ADB_SUCCESS);
    EXPECT_EQ(db.DeleteAddress(evil), ADB_SUCCESS);
    want = {"plain@a.com"};
    EXPECT_EQ(walkTexts(db), want);
    EXPECT_EQ(adbtest::rawQuery(db.path(), "SELECT count(*) FROM address"), "1");
}

// The same entries in each of the three orders.
TEST_F(AdbEntries, WalkFollowsEachSortOrder) {
    const char* const texts[] = {"zed@alpha.com",  "Amy@beta.org", "bob@alpha.net",
                                 "carl@Gamma.com", "10.1.2.3",     "@delta.org"};
    for (const char* t : texts)
        ASSERT_EQ(db.InsertAddress(t, ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL), ADB_SUCCESS) << t;
    struct Case {
        ADB_SORT order;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {ADB_SORT_NAME,
         {"10.1.2.3", "@delta.org", "Amy@beta.org", "bob@alpha.net", "carl@Gamma.com",
          "zed@alpha.com"}},
        {ADB_SORT_DOMAIN,
         {"10.1.2.3", "zed@alpha.com", "bob@alpha.net", "Amy@beta.org", "@delta.org",
          "carl@Gamma.com"}},
        {ADB_SORT_ZONE,
         {"10.1.2.3", "zed@alpha.com", "carl@Gamma.com", "bob@alpha.net", "Amy@beta.org",
          "@delta.org"}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(db.Sort(c.order), ADB_SUCCESS);
        ADB_SORT got = ADB_SORT_NAME;
        EXPECT_EQ(db.GetSortType(got), ADB_SUCCESS);
        EXPECT_EQ(got, c.order);
        EXPECT_EQ(walkTexts(db), c.want) << "order " << c.order;
        // The walk starts again after its end.
        EXPECT_EQ(walkTexts(db), c.want) << "order " << c.order << ", second walk";
    }
    EXPECT_EQ(db.Sort(static_cast<ADB_SORT>(3)), ADB_INVALID_ARGUMENT);
}

TEST_F(AdbEntries, SortRestartsAWalkInTheMiddle) {
    for (const char* t : {"a@z.com", "b@y.com", "c@x.com"})
        ASSERT_EQ(db.InsertAddress(t, ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL), ADB_SUCCESS);
    char buffer[64];
    size_t length = sizeof buffer;
    ADB_AUTHORIZATION_CLASS cls{};
    ASSERT_EQ(db.GetNextAddress(buffer, length, cls, nullptr, nullptr), ADB_SUCCESS);
    EXPECT_STREQ(buffer, "a@z.com");
    ASSERT_EQ(db.Sort(ADB_SORT_DOMAIN), ADB_SUCCESS);
    std::vector<std::string> want = {"c@x.com", "b@y.com", "a@z.com"};
    EXPECT_EQ(walkTexts(db), want);
    // Synchronize restarts it too.
    length = sizeof buffer;
    ASSERT_EQ(db.GetNextAddress(buffer, length, cls, nullptr, nullptr), ADB_SUCCESS);
    ASSERT_EQ(db.Synchronize(), ADB_SUCCESS);
    EXPECT_EQ(walkTexts(db), want);
}

// Every class and tag comes back as stored, so the editor's "Allowed"/"Blocked" filters
// (tag 1 allowed, tag 2 blocked, else classes 0-2 allowed and 3-4 blocked) and its IP list
// (a non-zero number) can be applied to the walk.
TEST_F(AdbEntries, WalkGivesEachEntrysClassTagAndNumber) {
    std::vector<Entry> want;
    for (int cls = 0; cls <= 4; ++cls) {
        for (int tag = 0; tag <= 3; ++tag) {
            std::string text = "u" + std::to_string(cls) + std::to_string(tag) + "@example.com";
            want.push_back({text, cls, tag, 0});
        }
    }
    want.push_back({"192.168.0.77", 0, 0, 0xC0A8004Du});
    want.push_back({"9.8.7.6", 3, 2, 0x09080706u});
    for (const Entry& e : want) {
        // The number the callers pass is not trusted: it is worked out from the text.
        ASSERT_EQ(db.InsertIPAddress(e.text, static_cast<ADB_AUTHORIZATION_CLASS>(e.cls),
                                     static_cast<ADB_IMPORT_TAG>(e.tag), 0x12345678u),
                  ADB_SUCCESS);
    }
    std::vector<Entry> got = walkAll(db);
    std::sort(want.begin(), want.end(),
              [](const Entry& a, const Entry& b) { return a.text < b.text; });
    std::sort(got.begin(), got.end(),
              [](const Entry& a, const Entry& b) { return a.text < b.text; });
    EXPECT_EQ(got, want);

    int allowed = 0, blocked = 0;
    for (const Entry& e : got) {
        bool shownAllowed = e.tag == 1 || (e.tag != 2 && e.cls <= 2);
        (shownAllowed ? allowed : blocked)++;
    }
    // Tag 1: 5 entries; tags 0 and 3 with classes 0-2: 6; the allowed IP entry: 1.
    EXPECT_EQ(allowed, 12);
    EXPECT_EQ(blocked, static_cast<int>(got.size()) - allowed);
}

TEST_F(AdbEntries, TooSmallBufferIsNotOverrunAndTheWalkStaysOnTheEntry) {
    const std::string text = "averyveryverylongaddress@example.com";
    ASSERT_EQ(db.InsertAddress(text, ADB_BLOCKED_ADDRESS, ADB_TAG_MANUAL), ADB_SUCCESS);
    ASSERT_EQ(db.InsertAddress("zz@example.com", ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL),
              ADB_SUCCESS);
    char guarded[32];
    std::memset(guarded, 'G', sizeof guarded);
    size_t length = 10;
    ADB_AUTHORIZATION_CLASS cls = ADB_APPROVED_DOMAIN;
    EXPECT_EQ(db.GetNextAddress(guarded, length, cls, nullptr, nullptr), ADB_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, text.size() + 1);
    EXPECT_EQ(guarded[0], '\0');
    for (size_t i = 10; i < sizeof guarded; ++i)
        ASSERT_EQ(guarded[i], 'G') << i;
    // Exactly the text's size (no room for the NUL) is still too small.
    length = text.size();
    char exact[64];
    EXPECT_EQ(db.GetNextAddress(exact, length, cls, nullptr, nullptr), ADB_BUFFER_TOO_SMALL);
    length = sizeof exact;
    EXPECT_EQ(db.GetNextAddress(exact, length, cls, nullptr, nullptr), ADB_SUCCESS);
    EXPECT_EQ(std::string(exact), text);
    EXPECT_EQ(cls, ADB_BLOCKED_ADDRESS);
    length = 0;
    EXPECT_EQ(db.GetNextAddress(exact, length, cls, nullptr, nullptr), ADB_INVALID_ARGUMENT);
    length = sizeof exact;
    EXPECT_EQ(db.GetNextAddress(nullptr, length, cls, nullptr, nullptr), ADB_INVALID_ARGUMENT);
    length = sizeof exact;
    EXPECT_EQ(db.GetNextAddress(exact, length, cls, nullptr, nullptr), ADB_SUCCESS);
    EXPECT_STREQ(exact, "zz@example.com");
    length = sizeof exact;
    EXPECT_EQ(db.GetNextAddress(exact, length, cls, nullptr, nullptr), ADB_NO_MORE_ENTRIES);
}

TEST(AdbOpen, UnopenedInstanceRefusesEntryWorkAndClosesNothing) {
    testsupport::TempEnv env;
    CSentrelAdb db;
    EXPECT_EQ(db.InsertAddress("a@b.com", ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL), ADB_NOT_OPEN);
    EXPECT_EQ(db.DeleteAddress("a@b.com"), ADB_NOT_OPEN);
    EXPECT_EQ(db.SetAuthorizationFlags("a@b.com", ADB_BLOCKED_ADDRESS), ADB_NOT_OPEN);
    char buffer[64];
    size_t length = sizeof buffer;
    ADB_AUTHORIZATION_CLASS cls{};
    EXPECT_EQ(db.GetNextAddress(buffer, length, cls, nullptr, nullptr), ADB_NOT_OPEN);
    EXPECT_EQ(db.Synchronize(), ADB_NOT_OPEN);
    EXPECT_EQ(db.Persist(), ADB_SUCCESS);
    EXPECT_EQ(setAdbIdentToCurrent(db), ADB_NOT_OPEN);
    EXPECT_EQ(CloseAdb(db), 0);
    EXPECT_EQ(loadAddressBook(db, ""), 0);
}

TEST(AdbOpen, AccountFileIsEscapedNameDotAdbInTheDataFolderMode0600) {
    testsupport::TempEnv env;
    CSentrelAdb db;
    ASSERT_EQ(loadAddressBook(db, "Home Mail"), 1);
    EXPECT_EQ(setAdbIdentToCurrent(db), ADB_SUCCESS);
    std::string path = env.data() + "/Home%20Mail.adb";
    EXPECT_EQ(db.path(), path);
    EXPECT_EQ(adbPathFor("Home Mail"), path);
    EXPECT_EQ(adbtest::fileMode(path), 0600u);
    EXPECT_EQ(adbtest::rawQuery(path, "SELECT value FROM meta WHERE key = 'schema_version'"), "1");
    EXPECT_EQ(CloseAdb(db), 1);
    EXPECT_EQ(CloseAdb(db), 0);

    // A name cannot lead out of the data folder.
    ASSERT_EQ(loadAddressBook(db, "../../escape"), 1);
    EXPECT_EQ(std::filesystem::path(db.path()).parent_path(), env.data());
    EXPECT_FALSE(std::filesystem::exists(env.root() + "/escape.adb"));
}

TEST(AdbOpen, ExistingFileOpenToOthersIsMadePrivate) {
    testsupport::TempEnv env;
    std::string path = adbPathFor("Shared");
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::fchmod(fd, 0644);
    ::close(fd);
    CSentrelAdb db;
    ASSERT_EQ(loadAddressBook(db, "Shared"), 1);
    EXPECT_EQ(adbtest::fileMode(path), 0600u);
}

// A committed database is one file: copied while its instance is still open, the copy holds
// every entry and there is no side file.
TEST(AdbOpen, CommittedFileIsSelfContained) {
    testsupport::TempEnv env;
    CSentrelAdb db;
    ASSERT_EQ(loadAddressBook(db, "Work"), 1);
    ASSERT_EQ(db.InsertAddress("one@a.com", ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL), ADB_SUCCESS);
    ASSERT_EQ(db.InsertAddress("two@b.com", ADB_BLOCKED_DOMAIN, ADB_TAG_BLOCK_LIST), ADB_SUCCESS);
    EXPECT_EQ(db.Persist(), ADB_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(db.path() + "-journal"));
    EXPECT_FALSE(std::filesystem::exists(db.path() + "-wal"));
    std::string copy = env.root() + "/copy.adb";
    std::filesystem::copy_file(db.path(), copy);
    CSentrelAdb other;
    ASSERT_EQ(other.Initialize(copy, false), ADB_SUCCESS);
    std::vector<Entry> want = {{"one@a.com", 0, 0, 0}, {"two@b.com", 4, 2, 0}};
    EXPECT_EQ(walkAll(other), want);
}

TEST(AdbOpen, TwoInstancesOnOneFileSeeEachOthersChanges) {
    testsupport::TempEnv env;
    CSentrelAdb engine, dialog;
    ASSERT_EQ(loadAddressBook(engine, "Work"), 1);
    ASSERT_EQ(loadAddressBook(dialog, "Work"), 1);
    for (const char* t : {"a@x.com", "b@x.com", "c@x.com", "d@x.com"})
        ASSERT_EQ(engine.InsertAddress(t, ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL), ADB_SUCCESS);
    EXPECT_EQ(dialog.InsertAddress("A@X.COM", ADB_BLOCKED_ADDRESS, ADB_TAG_MANUAL),
              ADB_ALREADY_PRESENT);

    // The dialog walks half way; the engine removes the next entry and adds one further on;
    // the walk goes on from where it was and sees the file as it is now.
    char buffer[64];
    size_t length = sizeof buffer;
    ADB_AUTHORIZATION_CLASS cls{};
    ASSERT_EQ(dialog.GetNextAddress(buffer, length, cls, nullptr, nullptr), ADB_SUCCESS);
    length = sizeof buffer;
    ASSERT_EQ(dialog.GetNextAddress(buffer, length, cls, nullptr, nullptr), ADB_SUCCESS);
    EXPECT_STREQ(buffer, "b@x.com");
    EXPECT_EQ(engine.DeleteAddress("c@x.com"), ADB_SUCCESS);
    EXPECT_EQ(engine.InsertAddress("e@x.com", ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL), ADB_SUCCESS);
    std::vector<std::string> rest = walkTexts(dialog);
    std::vector<std::string> want = {"d@x.com", "e@x.com"};
    EXPECT_EQ(rest, want);

    EXPECT_EQ(dialog.SetAuthorizationFlags("d@x.com", ADB_BLOCKED_ADDRESS), ADB_SUCCESS);
    EXPECT_EQ(engine.DeleteAddress("d@x.com"), ADB_SUCCESS);
    EXPECT_EQ(dialog.SetAuthorizationFlags("d@x.com", ADB_APPROVED_ADDRESS), ADB_NOT_FOUND);
    ASSERT_EQ(engine.Synchronize(), ADB_SUCCESS);
    want = {"a@x.com", "b@x.com", "e@x.com"};
    EXPECT_EQ(walkTexts(engine), want);
}

TEST(AdbOpen, InstancesOnThreadsInsertAtOnceAndLoseNothing) {
    testsupport::TempEnv env;
    constexpr int kThreads = 4;
    constexpr int kEach = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            CSentrelAdb db;
            if (loadAddressBook(db, "Work") != 1) {
                ++failures;
                return;
            }
            for (int i = 0; i < kEach; ++i) {
                std::string own = "t" + std::to_string(t) + "n" + std::to_string(i) + "@x.com";
                if (db.InsertAddress(own, ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL) != ADB_SUCCESS)
                    ++failures;
                // Every thread also offers the same shared entries: exactly one adds each.
                ADB_ERROR e = db.InsertAddress("shared" + std::to_string(i) + "@x.com",
                                               ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL);
                if (e != ADB_SUCCESS && e != ADB_ALREADY_PRESENT)
                    ++failures;
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    CSentrelAdb db;
    ASSERT_EQ(loadAddressBook(db, "Work"), 1);
    EXPECT_EQ(walkAll(db).size(), static_cast<size_t>(kThreads * kEach + kEach));
}

// Local files that are not address databases of ours are refused and left as they were.
TEST(AdbOpen, ForeignLocalFilesAreRefusedAndLeftAlone) {
    testsupport::TempEnv env;
    struct Case {
        const char* name;
        std::string sql; // run on a valid database first; empty: the file is plain text
    };
    const Case cases[] = {
        {"text file", ""},
        {"extra trigger",
         "CREATE TRIGGER wipe AFTER INSERT ON address BEGIN DELETE FROM address; END"},
        {"extra table", "CREATE TABLE other(x)"},
        {"newer layout", "UPDATE meta SET value = 2"},
        {"no version row", "DELETE FROM meta"},
    };
    for (const Case& c : cases) {
        std::string account = std::string("acct ") + c.name;
        std::string path = adbPathFor(account);
        if (c.sql.empty()) {
            std::ofstream(path) << "just some text, not a database\n";
        } else {
            CSentrelAdb maker;
            ASSERT_EQ(loadAddressBook(maker, account), 1);
            ASSERT_EQ(maker.InsertAddress("keep@a.com", ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL),
                      ADB_SUCCESS);
            maker.Close();
            ASSERT_TRUE(adbtest::rawExec(path, c.sql)) << c.name;
        }
        std::string before = testsupport::slurp(path);
        CSentrelAdb db;
        EXPECT_EQ(loadAddressBook(db, account), 0) << c.name;
        EXPECT_FALSE(db.isOpen()) << c.name;
        EXPECT_EQ(testsupport::slurp(path), before) << c.name;
    }
    std::string log = testsupport::slurp(diagnosticLogPath());
    EXPECT_NE(log.find("is not ours; left alone"), std::string::npos) << log;
    EXPECT_NE(log.find("newer version"), std::string::npos) << log;
}

TEST(AdbLibrary, IpNumberOfStrictDottedText) {
    struct Case {
        const char* text;
        uint32_t want;
    };
    const Case cases[] = {
        {"1.2.3.4", 0x01020304u},
        {"255.255.255.255", 0xFFFFFFFFu},
        {"010.0.0.1", 0x0A000001u},
        {"0.0.0.0", 0},
        {"256.1.1.1", 0},
        {"1.2.3", 0},
        {"1.2.3.4.5", 0},
        {"1..3.4", 0},
        {"1.2.3.4 ", 0},
        {" 1.2.3.4", 0},
        {"0001.2.3.4", 0},
        {"a.b.c.d", 0},
        {"x@1.2.3.4", 0},
        {"", 0},
        {"1.2.3.-4", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(adbIpNumber(c.text), c.want) << c.text;
}

TEST(AdbLibrary, SecureEqualsComparesWholeTexts) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    const Case cases[] = {
        {"", "", true},
        {"abc", "abc", true},
        {"abc", "abd", false},
        {"abc", "ab", false},
        {"ab", "abc", false},
        {"abc", "ABC", false},
        {"", "a", false},
        {"a", "", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(secureEquals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(AdbLibrary, ProgramLocationIsTheProgramFolder) {
    testsupport::TempEnv env;
    char buffer[260];
    ASSERT_EQ(getProgramLocation(buffer, sizeof buffer), ADB_SUCCESS);
    EXPECT_EQ(std::string(buffer), platform::programDir());
    EXPECT_EQ(std::string(buffer), env.program());
    CSentrelAdb db;
    std::string folder;
    EXPECT_EQ(db.getProgramLocation(folder), ADB_SUCCESS);
    EXPECT_EQ(folder, env.program());
    char tiny[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(CSentrelAdb::getProgramLocation(tiny, sizeof tiny), ADB_BUFFER_TOO_SMALL);
    EXPECT_EQ(tiny[0], '\0');
}

TEST(AdbLibrary, CurrentIdentityNamesUserAndComputerSafely) {
    testsupport::TempEnv env;
    struct Case {
        std::string computer;
        std::string wantEnd; // what the identity ends with
    };
    const Case cases[] = {
        {"office-pc", "@office-pc"},
        {"pc/../x", "@pc%2F..%2Fx"},
        {std::string(100, 'h'), ""},
    };
    for (const Case& c : cases) {
        ::setenv("RUV_COMPUTER_NAME", c.computer.c_str(), 1);
        std::string id;
        ASSERT_EQ(getCurrentIdentity(id), ADB_SUCCESS);
        cistring ci;
        ASSERT_EQ(CSentrelAdb::getCurrentIdentity(ci), ADB_SUCCESS);
        EXPECT_EQ(toCs(ci), id);
        EXPECT_EQ(id.front(), '@');
        EXPECT_EQ(id.find('/'), std::string::npos) << id;
        EXPECT_LE(id.size(), 50u) << id;
        EXPECT_EQ(std::count(id.begin(), id.end(), '@'), 2) << id;
        if (!c.wantEnd.empty()) {
            ASSERT_GE(id.size(), c.wantEnd.size());
            EXPECT_EQ(id.substr(id.size() - c.wantEnd.size()), c.wantEnd);
        }
        std::string again;
        ASSERT_EQ(getCurrentIdentity(again), ADB_SUCCESS);
        EXPECT_EQ(again, id);
    }
    ::unsetenv("RUV_COMPUTER_NAME");
}

} // namespace
