// Address database reads and writes for many entries at once: the walk that reads ahead, the
// change stamp, and the totals added in one write.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "ruvadb/ruvadb.h"
#include "shared/adbtest.h"
#include "support/tempenv.h"

using namespace ruvadb;

using adbtest::Entry;
using adbtest::walkAll;
using adbtest::walkTexts;

namespace {

class AdbBulk : public ::testing::Test {
protected:
    testsupport::TempEnv env;
    CSentrelAdb db;
    void SetUp() override { ASSERT_EQ(loadAddressBook(db, "Work"), 1); }

    void fill(int count) {
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(db.InsertAddress("a" + std::to_string(1000 + i) + "@z" +
                                           std::to_string(i % 7) + ".test",
                                       i % 3 == 0 ? ADB_BLOCKED_ADDRESS : ADB_APPROVED_ADDRESS,
                                       i % 2 == 0 ? ADB_TAG_MANUAL : ADB_TAG_ADDRESS_BOOK, 0),
                      ADB_SUCCESS);
    }
};

// Every batch size and sort order gives exactly the walk of one entry a read, across batch
// edges and with the end falling on one.
TEST_F(AdbBulk, ReadAheadWalkGivesTheSameEntriesInEveryOrder) {
    fill(23);
    for (ADB_SORT order : {ADB_SORT_NAME, ADB_SORT_DOMAIN, ADB_SORT_ZONE}) {
        ASSERT_EQ(db.Sort(order), ADB_SUCCESS);
        db.setWalkBatch(1);
        ADB_ERROR end1 = ADB_SUCCESS;
        const std::vector<Entry> single = walkAll(db, &end1);
        ASSERT_EQ(single.size(), 23u);
        EXPECT_EQ(end1, ADB_NO_MORE_ENTRIES);
        for (size_t batch : {size_t{2}, size_t{5}, size_t{23}, size_t{24}, size_t{1000}}) {
            db.setWalkBatch(batch);
            ADB_ERROR end = ADB_SUCCESS;
            EXPECT_EQ(walkAll(db, &end), single) << "order " << order << ", batch " << batch;
            EXPECT_EQ(end, ADB_NO_MORE_ENTRIES);
            // After the end the walk starts again from the first entry.
            EXPECT_EQ(walkAll(db), single) << "order " << order << ", batch " << batch;
        }
    }
}

// A change through the same instance during a read-ahead walk is seen as the walk of one
// entry a read sees it: the entries read ahead are dropped.
TEST_F(AdbBulk, ChangesThroughTheInstanceDropTheEntriesReadAhead) {
    for (const char* text : {"a@x.test", "b@x.test", "c@x.test", "d@x.test"})
        ASSERT_EQ(db.InsertAddress(text, ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL, 0), ADB_SUCCESS);
    db.setWalkBatch(100);
    char buffer[256];
    size_t length = sizeof buffer;
    ADB_AUTHORIZATION_CLASS cls{};
    ADB_IMPORT_TAG tag{};
    ASSERT_EQ(db.GetNextAddress(buffer, length, cls, &tag, nullptr), ADB_SUCCESS);
    EXPECT_STREQ(buffer, "a@x.test");
    ASSERT_EQ(db.DeleteAddress("b@x.test"), ADB_SUCCESS);
    ASSERT_EQ(db.SetAuthorizationFlags("c@x.test", ADB_BLOCKED_ADDRESS), ADB_SUCCESS);
    ASSERT_EQ(db.SetImportTag("c@x.test", ADB_TAG_ADDRESS_BOOK), ADB_SUCCESS);
    ASSERT_EQ(db.InsertAddress("bb@x.test", ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL, 0), ADB_SUCCESS);
    std::vector<Entry> rest = walkAll(db);
    std::vector<Entry> want = {{"bb@x.test", ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL, 0},
                               {"c@x.test", ADB_BLOCKED_ADDRESS, ADB_TAG_ADDRESS_BOOK, 0},
                               {"d@x.test", ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL, 0}};
    EXPECT_EQ(rest, want);
}

// A buffer too small keeps the walk on its entry, read ahead or not.
TEST_F(AdbBulk, SmallBufferKeepsTheReadAheadWalkOnItsEntry) {
    for (const char* text : {"a@x.test", "b-much-longer-address@x.test", "z@x.test"})
        ASSERT_EQ(db.InsertAddress(text, ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL, 0), ADB_SUCCESS);
    db.setWalkBatch(64);
    char small[10];
    size_t length = sizeof small;
    ADB_AUTHORIZATION_CLASS cls{};
    ASSERT_EQ(db.GetNextAddress(small, length, cls, nullptr, nullptr), ADB_SUCCESS);
    length = sizeof small;
    ASSERT_EQ(db.GetNextAddress(small, length, cls, nullptr, nullptr), ADB_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, std::string("b-much-longer-address@x.test").size() + 1);
    EXPECT_EQ(walkTexts(db),
              (std::vector<std::string>{"b-much-longer-address@x.test", "z@x.test"}));
}

// The stamp moves with changes through this instance and with commits of other connections,
// and stands still otherwise.
TEST_F(AdbBulk, ChangeStampFollowsOwnAndOthersChanges) {
    std::pair<int64_t, int64_t> first{};
    std::pair<int64_t, int64_t> now{};
    ASSERT_EQ(db.changeStamp(first), ADB_SUCCESS);
    (void)walkAll(db);
    ASSERT_EQ(db.changeStamp(now), ADB_SUCCESS);
    EXPECT_EQ(now, first) << "reading changes nothing";

    ASSERT_EQ(db.InsertAddress("a@x.test", ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL, 0), ADB_SUCCESS);
    ASSERT_EQ(db.changeStamp(now), ADB_SUCCESS);
    EXPECT_NE(now, first) << "an insert through this instance";
    first = now;
    EXPECT_EQ(db.InsertAddress("a@x.test", ADB_BLOCKED_ADDRESS, ADB_TAG_MANUAL, 0),
              ADB_ALREADY_PRESENT);
    ASSERT_EQ(db.changeStamp(now), ADB_SUCCESS);
    EXPECT_EQ(now, first) << "an insert that changed nothing";

    CSentrelAdb other;
    ASSERT_EQ(loadAddressBook(other, "Work"), 1);
    ASSERT_EQ(other.SetAuthorizationFlags("a@x.test", ADB_BLOCKED_ADDRESS), ADB_SUCCESS);
    ASSERT_EQ(db.changeStamp(now), ADB_SUCCESS);
    EXPECT_NE(now, first) << "a commit of another connection";

    CSentrelAdb closed;
    EXPECT_EQ(closed.changeStamp(now), ADB_NOT_OPEN);
}

// The totals added in one write are the totals of as many increments, and a counter at its
// top stays there.
TEST_F(AdbBulk, AddToTotalsCountsAsIncrementsDo) {
    long processed = -1;
    long blocked = -1;
    EXPECT_EQ(db.getTotalProcessed(processed), ADB_NOT_FOUND);
    ASSERT_EQ(db.addToTotals(5, 0), ADB_SUCCESS);
    EXPECT_EQ(db.getTotalProcessed(processed), ADB_SUCCESS);
    EXPECT_EQ(processed, 5);
    EXPECT_EQ(db.getTotalBlocked(blocked), ADB_NOT_FOUND) << "nothing written for zero";
    ASSERT_EQ(db.incrementTotalProcessed(), ADB_SUCCESS);
    ASSERT_EQ(db.addToTotals(4, 3), ADB_SUCCESS);
    ASSERT_EQ(db.getTotalProcessed(processed), ADB_SUCCESS);
    ASSERT_EQ(db.getTotalBlocked(blocked), ADB_SUCCESS);
    EXPECT_EQ(processed, 10);
    EXPECT_EQ(blocked, 3);

    EXPECT_EQ(db.addToTotals(-1, 2), ADB_INVALID_ARGUMENT);
    ASSERT_EQ(db.getTotalBlocked(blocked), ADB_SUCCESS);
    EXPECT_EQ(blocked, 3) << "a refused call adds nothing";

    ASSERT_EQ(db.setTotalBlocked(LONG_MAX - 1), ADB_SUCCESS);
    ASSERT_EQ(db.addToTotals(0, 5), ADB_SUCCESS);
    ASSERT_EQ(db.getTotalBlocked(blocked), ADB_SUCCESS);
    EXPECT_EQ(blocked, LONG_MAX);
}

} // namespace
