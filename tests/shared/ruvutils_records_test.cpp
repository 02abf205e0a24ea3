// The shared containers' rules (keys, case, order, first value kept) and the option tables.
#include "ruvutils/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "ruvutils/options.h"

using namespace ruvutils;

namespace {

TEST(QuarantineSet, OrderedByCaseSensitiveUidAndFirstRecordKept) {
    QuarantineSet s;
    EXPECT_TRUE(s.add(MessageRecord("b", "first@example.com", "")));
    EXPECT_TRUE(s.add(MessageRecord("B", "", "")));
    EXPECT_TRUE(s.add(MessageRecord("a", "", "")));
    EXPECT_FALSE(s.add(MessageRecord("b", "second@example.com", "")));
    EXPECT_EQ(s._size(), 3u);
    EXPECT_EQ(s.locate("b")->sender(), "first@example.com");
    std::vector<csstring> order;
    for (const MessageRecord& r : s)
        order.push_back(r.UID());
    EXPECT_EQ(order, (std::vector<csstring>{"B", "a", "b"}));

    // Records stay put: a pointer taken before other changes still reaches it.
    MessageRecord* kept = s.locate("a");
    for (int i = 0; i < 100; ++i)
        s.add(MessageRecord("x" + std::to_string(i)));
    kept->disposition(MessageRecord::Approved);
    EXPECT_EQ(s.locate("a")->disposition(), MessageRecord::Approved);

    // Moving records out while walking.
    for (auto it = s.begin(); it != s.end();)
        it = it->UID()[0] == 'x' ? s.erase(it) : std::next(it);
    EXPECT_EQ(s._size(), 3u);
    EXPECT_TRUE(s.remove("B"));
    EXPECT_FALSE(s.remove("B"));
    EXPECT_EQ(s.locate("B"), nullptr);
    s.reset();
    EXPECT_TRUE(s.empty());
}

TEST(MessageRecord, NewRecordsAreFirstSeenNow) {
    time_t before = ::time(nullptr);
    MessageRecord r("uid");
    MessageRecord q("uid2", nullptr, nullptr);
    EXPECT_GE(r.firstSeen, before);
    EXPECT_LE(r.firstSeen, ::time(nullptr));
    EXPECT_GE(q.firstSeen, before);
    EXPECT_EQ(q.sender(), "");
    EXPECT_EQ(r.disposition(), MessageRecord::New);
    EXPECT_EQ(r.Resend(), MessageRecord::NotSent);
    EXPECT_EQ(MessageRecord().firstSeen, 0);
    EXPECT_EQ(static_cast<int>(MessageRecord::SyncMail), 5);
}

TEST(RFAMap, SendersComparedWithoutCase) {
    RFAMap m;
    EXPECT_TRUE(m.add("Bob@Example.com", RFARecord(time_t(10), 1)));
    EXPECT_FALSE(m.add("bob@example.COM", RFARecord(time_t(20), 2)));
    ASSERT_NE(m.locate("BOB@EXAMPLE.COM"), nullptr);
    EXPECT_EQ(m.locate("BOB@EXAMPLE.COM")->sent, 10);
    *m.locate("bob@example.com") = RFARecord(time_t(30), 3);
    EXPECT_EQ(m.begin()->second.count, 3);
    EXPECT_EQ(m.begin()->first, "Bob@Example.com"); // the first spelling stays
    time_t before = ::time(nullptr);
    RFARecord fresh(1);
    EXPECT_GE(fresh.sent, before);
    EXPECT_EQ(fresh.count, 1);
    EXPECT_TRUE(m.remove("BOB@example.com"));
    EXPECT_EQ(m._size(), 0u);
}

TEST(AddressAndHeaderSets, CaseBlindAndFirstValueKept) {
    AddressSet a;
    EXPECT_TRUE(a.add("x@example.com"));
    EXPECT_FALSE(a.add("X@EXAMPLE.com"));
    EXPECT_TRUE(a.add("a@example.com"));
    EXPECT_TRUE(a.locate("A@example.com"));
    EXPECT_EQ(*a.begin(), "a@example.com"); // the lowest address first
    EXPECT_EQ(a._size(), 2u);

    HeaderMap h;
    EXPECT_TRUE(h.add("From", "first@example.com"));
    EXPECT_FALSE(h.add("FROM", "second@example.com"));
    EXPECT_TRUE(h.add("Received1", "hop 1"));
    EXPECT_TRUE(h.add("Received2", "hop 2"));
    EXPECT_EQ(h.value("from"), "first@example.com");
    EXPECT_EQ(h.value("To"), "");
    EXPECT_EQ(h.locate("to"), nullptr);
    EXPECT_EQ(h._size(), 3u);
}

TEST(MessageLists, UidlListAndVirtualUidLists) {
    UIDL_MAP u;
    EXPECT_TRUE(u.add("abc", 1));
    EXPECT_TRUE(u.add("ABC", 2)); // unique ids are case-sensitive
    EXPECT_FALSE(u.add("abc", 3));
    ASSERT_NE(u.locate("ABC"), nullptr);
    EXPECT_EQ(*u.locate("ABC"), 2);
    EXPECT_EQ(u.locate("Abc"), nullptr);

    VUIDL_MAP v;
    EXPECT_EQ(v.add("z"), 0u);
    EXPECT_EQ(v.add("a"), 1u);
    EXPECT_EQ(v.add("z"), 2u);
    EXPECT_EQ(v.locate("a"), 1u);
    EXPECT_EQ(v.locate("Z"), kNotFound);
    EXPECT_EQ(v[2], "z");
    EXPECT_EQ(std::vector<csstring>(v.begin(), v.end()), (std::vector<csstring>{"z", "a", "z"}));

    LIST_MAP l;
    EXPECT_TRUE(l.add({2, 500, "u2"}));
    EXPECT_TRUE(l.add({1, 100, "u1"}));
    EXPECT_FALSE(l.add({1, 999, "other"}));
    EXPECT_EQ(l.locate(1)->size, 100u);
    EXPECT_EQ(l.locateByUid("u2")->number, 2);
    EXPECT_EQ(l.locateByUid("U2"), nullptr);
    EXPECT_EQ(l.begin()->first, 1);
    l.reset();
    EXPECT_EQ(l._size(), 0u);
}

// Listings arrive in order: entries after the last go in at its end, the rest by search;
// a repeated id or number is refused wherever it falls; the order stays the maps' own.
TEST(MessageLists, ListingsInAndOutOfOrder) {
    UIDL_MAP u;
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(u.add("uid" + std::to_string(100 + i), i + 1));
    EXPECT_FALSE(u.add("uid149", 99)); // the last again
    EXPECT_FALSE(u.add("uid120", 99)); // one in the middle
    EXPECT_TRUE(u.add("uid000", 60));  // before the first
    EXPECT_EQ(u._size(), 51u);
    EXPECT_EQ(*u.locate("uid149"), 50);
    EXPECT_EQ(u.begin()->first, "uid000");

    LIST_MAP l;
    for (int n : {1, 2, 3, 7, 5, 9})
        EXPECT_TRUE(l.add({n, static_cast<uint64_t>(n) * 10, ""}));
    EXPECT_FALSE(l.add({9, 1, ""}));
    EXPECT_FALSE(l.add({5, 1, ""}));
    std::vector<int> order;
    for (const auto& e : l)
        order.push_back(e.first);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 5, 7, 9}));
    EXPECT_EQ(l.locate(7)->size, 70u);
}

// The case-blind order: ASCII letters folded to lower case, every other byte by its value.
TEST(CaseBlindText, CompareFoldsAsciiOnly) {
    const struct {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {{"Received", "received", 0},
                 {"ABC", "abd", -1},
                 {"abd", "ABC", 1},
                 {"a", "B", -1},
                 {"_", "a", -1},
                 {"_", "A", -1},
                 {"Z", "[", 1},
                 {"\xe9", "\xc9", 1},
                 {"ab", "abc", -1}};
    for (const auto& c : cases) {
        const int r = cistring(c.a).compare(c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " " << c.b;
    }
}

std::vector<int> values(const QDBOptionsList* table) {
    std::vector<int> v;
    for (size_t i = 0; table[i].label; ++i)
        v.push_back(table[i].value);
    return v;
}

bool has(const std::vector<int>& v, int x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

TEST(OptionTables, EndedByNullLabelAndHoldTheDefaults) {
    std::vector<int> hold = values(g_HoldList), reminder = values(g_ReminderList),
                     attempts = values(g_AttemptsList);
    EXPECT_FALSE(hold.empty());
    EXPECT_TRUE(has(hold, 7));     // first-run hold time
    EXPECT_TRUE(has(reminder, 3)); // first-run reminder interval
    EXPECT_TRUE(has(attempts, 3)); // first-run challenge attempts
    EXPECT_TRUE(has(reminder, 0)); // a reminder of 0 is always accepted
    EXPECT_TRUE(has(attempts, 0)); // 0 switches the challenge mails off
    EXPECT_FALSE(has(hold, 0));    // see options.h
    // The quarantine window brings a reminder down to the hold time: each hold
    // value must be a reminder value too.
    for (int h : hold)
        EXPECT_TRUE(has(reminder, h)) << h;
    for (std::vector<int>* v : {&hold, &reminder, &attempts})
        EXPECT_TRUE(std::is_sorted(v->begin(), v->end()));
}

} // namespace
