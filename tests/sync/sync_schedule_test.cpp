// sync_schedule_test - the schedule's decisions as one table on a fixed clock, in UTC and in
// Europe/Berlin across the change to summer time, and what it stores, makes and sends.
#include "sync/sync_schedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sync/ruvsync.h"
#include "synctest.h"

using namespace ruvutils;
using namespace ruvadb;

namespace {

using ruvsync::ScheduleValue;
using ruvsync::SyncDataKind;

// Sets TZ while it lives.
class Zone {
public:
    explicit Zone(const char* tz) {
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~Zone() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

// "2026-03-28 09:30" in UTC.
std::time_t utc(const char* text) {
    std::tm t{};
    EXPECT_NE(::strptime(text, "%Y-%m-%d %H:%M", &t), nullptr) << text;
    return ::timegm(&t);
}

class FakeServices : public ruvsync::ScheduleServices {
public:
    std::time_t clock = 0;
    bool on = true;
    std::map<ScheduleValue, uint32_t> values;
    int changed = 1;
    std::vector<std::time_t> countedSince;
    int createResult = 1;
    int sendResult = 1;
    std::vector<int> reuses;
    std::vector<std::string> sent;
    std::vector<std::string> events;
    int count = 0; // of the last point made
    std::time_t stamp = 0;

    std::time_t now() override { return clock; }
    bool syncOn(const char*) override { return on; }
    std::optional<uint32_t> read(const char*, ScheduleValue which) override {
        auto it = values.find(which);
        if (it == values.end())
            return std::nullopt;
        return it->second;
    }
    bool write(const char*, ScheduleValue which, uint32_t value) override {
        values[which] = value;
        return true;
    }
    int countChangedFiles(const char*, SyncDataKind kind, std::time_t since) override {
        countedSince.push_back(since);
        return kind == SyncDataKind::AddressDatabase ? changed : 0;
    }
    int createAutoSync(const char* account, char* name, uint16_t size, int reuse,
                       EmailAccount&) override {
        reuses.push_back(reuse);
        if (createResult != 1)
            return createResult;
        // A failed point's count and time stamp come back under reuse.
        if (!reuse) {
            ++count;
            stamp = clock;
        }
        std::snprintf(name, size, "%s.%ld.%d.OFFICE.csd", account, static_cast<long>(stamp), count);
        return 1;
    }
    int sendAutoSync(const char*, const char* name, EmailAccount&) override {
        sent.emplace_back(name);
        return sendResult;
    }
    void debugEvent(const std::string& text) override { events.push_back(text); }

    // Content digests: none unless a test sets them.
    std::optional<std::string> content;
    std::optional<std::string> kept;
    std::optional<std::string> contentDigest(const char*) override { return content; }
    std::optional<std::string> sentDigest(const char*) override { return kept; }
    bool keepSentDigest(const char*, const std::string& digest) override {
        kept = digest;
        return true;
    }
};

int schedule(FakeServices& s) {
    char name[256];
    EmailAccount account;
    account.accountName = "Home";
    return ruvsync::AutoSyncSchedule(s, "Home", name, sizeof name, account);
}

TEST(AutoSyncSchedule, DecisionTable) {
    struct Case {
        const char* name;
        const char* tz;
        uint32_t period, interval, value;
        const char* last; // UTC; null: never checked (the first run)
        const char* now;  // UTC
        int want;
    } cases[] = {
        // Every 4 hours, checked every 10 minutes: once, 4 hours after the last.
        {"4h: 3h50 later", "UTC", 1, 5, 4, "2026-03-20 10:00", "2026-03-20 13:50", 0},
        {"4h: exactly 4h later", "UTC", 1, 5, 4, "2026-03-20 10:00", "2026-03-20 14:00", 0},
        {"4h: 4h10 later", "UTC", 1, 5, 4, "2026-03-20 10:00", "2026-03-20 14:10", 1},
        {"30 min: 31 later", "UTC", 1, 6, 30, "2026-03-20 10:00", "2026-03-20 10:31", 1},
        {"30 min: 20 later", "UTC", 1, 6, 30, "2026-03-20 10:00", "2026-03-20 10:20", 0},
        {"4h: first run", "UTC", 1, 5, 4, nullptr, "2026-03-20 10:00", 1},
        {"23h: first run", "UTC", 1, 5, 23, nullptr, "2026-03-20 10:00", 1},
        {"24h: first run", "UTC", 1, 5, 24, nullptr, "2026-03-20 10:00", 0},
        {"1439 min: first run", "UTC", 1, 6, 1439, nullptr, "2026-03-20 10:00", 1},
        {"1440 min: first run", "UTC", 1, 6, 1440, nullptr, "2026-03-20 10:00", 0},
        {"huge value does not wrap", "UTC", 1, 5, 0xFFFFFFFFu, "2026-03-20 10:00",
         "2026-03-20 10:05", 0},
        {"daily interval 8: never", "UTC", 1, 8, 1, "2026-03-01 10:00", "2026-03-20 10:00", 0},
        {"once: first run", "UTC", 4, 0, 0, nullptr, "2026-03-20 10:00", 1},
        {"once: later", "UTC", 4, 0, 0, "2026-03-20 10:00", "2026-04-20 10:00", 0},
        {"weekly: first run", "UTC", 2, 0, 0, nullptr, "2026-03-20 10:00", 0},
        {"monthly: first run", "UTC", 3, 0, 0, nullptr, "2026-03-20 10:00", 0},
        {"period 5: never", "UTC", 5, 0, 0, "2026-03-01 10:00", "2026-03-20 10:00", 0},
        // Weekly: the same weekday, hour and minute not earlier.
        {"weekly: 7 days", "UTC", 2, 0, 0, "2026-03-14 10:30", "2026-03-21 10:30", 1},
        {"weekly: 8 days", "UTC", 2, 0, 0, "2026-03-14 10:30", "2026-03-22 10:30", 0},
        {"weekly: 7 days, a minute early", "UTC", 2, 0, 0, "2026-03-14 10:30", "2026-03-21 10:29",
         0},
        {"weekly: 14 days", "UTC", 2, 0, 0, "2026-03-14 10:30", "2026-03-28 11:30", 1},
        // Across the change to summer time (29 March 2026): 10:30 local both times.
        {"weekly over DST, Berlin", "Europe/Berlin", 2, 0, 0, "2026-03-28 09:30",
         "2026-04-04 08:30", 1},
        {"weekly over DST, UTC", "UTC", 2, 0, 0, "2026-03-28 09:30", "2026-04-04 08:30", 0},
        // Monthly: another month, the same day, hour and minute not earlier.
        {"monthly: next month", "UTC", 3, 0, 0, "2026-01-15 09:00", "2026-02-15 09:00", 1},
        {"monthly: a day early", "UTC", 3, 0, 0, "2026-01-15 09:00", "2026-02-14 09:00", 0},
        {"monthly over DST, Berlin", "Europe/Berlin", 3, 0, 0, "2026-03-15 08:00",
         "2026-04-15 07:00", 1},
        {"monthly over DST, UTC", "UTC", 3, 0, 0, "2026-03-15 08:00", "2026-04-15 07:00", 0},
        // Once a day: a day past, and the hour or the minute not earlier.
        {"daily: first run", "UTC", 1, 7, 0, nullptr, "2026-03-20 10:00", 1},
        {"daily over DST: 23 hours", "Europe/Berlin", 1, 7, 0, "2026-03-28 19:00",
         "2026-03-29 18:00", 0},
        {"daily over DST: next day", "Europe/Berlin", 1, 7, 0, "2026-03-28 19:00",
         "2026-03-30 18:00", 1},
        {"daily: earlier hour, earlier minute", "UTC", 1, 7, 0, "2026-03-20 19:30",
         "2026-03-22 18:15", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Zone zone(c.tz);
        FakeServices s;
        s.clock = utc(c.now);
        s.values[ScheduleValue::Period] = c.period;
        s.values[ScheduleValue::Interval] = c.interval;
        s.values[ScheduleValue::IntervalValue] = c.value;
        if (c.last)
            s.values[ScheduleValue::LastScheduleCheck] = static_cast<uint32_t>(utc(c.last));
        EXPECT_EQ(schedule(s), c.want);
        EXPECT_EQ(s.sent.size(), c.want == 1 ? 1u : 0u);
        // A decision that fires, and a first run, store now; others leave last alone.
        uint32_t wantCheck = c.want == 1 || !c.last ? static_cast<uint32_t>(s.clock)
                                                    : static_cast<uint32_t>(utc(c.last));
        EXPECT_EQ(s.values[ScheduleValue::LastScheduleCheck], wantCheck);
        if (c.want == 1) {
            // Changes are counted since the last decision (a day before a first run).
            ASSERT_EQ(s.countedSince.size(), 3u);
            EXPECT_EQ(s.countedSince[0],
                      c.last ? utc(c.last) : static_cast<std::time_t>(s.clock - 86400));
        }
    }
}

TEST(AutoSyncSchedule, NothingChangedGivesMinusOne) {
    Zone zone("UTC");
    FakeServices s;
    s.clock = utc("2026-03-20 14:10");
    s.values = {{ScheduleValue::Period, 1},
                {ScheduleValue::Interval, 5},
                {ScheduleValue::IntervalValue, 4},
                {ScheduleValue::LastScheduleCheck, static_cast<uint32_t>(utc("2026-03-20 10:00"))},
                {ScheduleValue::LastScheduleStatus, 1}};
    s.changed = 0;
    EXPECT_EQ(schedule(s), -1);
    EXPECT_EQ(s.values[ScheduleValue::LastScheduleStatus], 0u);
    EXPECT_EQ(s.values[ScheduleValue::LastScheduleCheck], static_cast<uint32_t>(s.clock));
    EXPECT_TRUE(s.reuses.empty());
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0], "Mailvane scheduled checkpoint was not sent - No data has changed "
                           "since last sync point - [Home]");
    // The period now counts from this decision: ten minutes on, nothing is due.
    s.clock += 600;
    s.changed = 1;
    EXPECT_EQ(schedule(s), 0);
}

TEST(AutoSyncSchedule, SyncNowIsDueAtOnceEvenWithoutChanges) {
    Zone zone("UTC");
    FakeServices s;
    s.clock = utc("2026-03-20 10:00");
    s.values = {{ScheduleValue::SyncNow, 1},
                {ScheduleValue::Period, 4},
                {ScheduleValue::LastScheduleCheck, static_cast<uint32_t>(utc("2026-03-20 09:59"))}};
    s.changed = 0;
    EXPECT_EQ(schedule(s), 1);
    EXPECT_EQ(s.sent.size(), 1u);
    EXPECT_EQ(s.values[ScheduleValue::SyncNow], 1u); // cleared by its writer only
    // Without Period or Interval, "Sync Now" still sends.
    FakeServices bare;
    bare.clock = s.clock;
    bare.values = {{ScheduleValue::SyncNow, 1}};
    EXPECT_EQ(schedule(bare), 1);
}

TEST(AutoSyncSchedule, SwitchedOffOrUnsetDoesNothing) {
    Zone zone("UTC");
    FakeServices off;
    off.on = false;
    off.clock = utc("2026-03-20 10:00");
    off.values = {{ScheduleValue::SyncNow, 1}};
    EXPECT_EQ(schedule(off), 0);
    EXPECT_TRUE(off.reuses.empty());
    FakeServices unset;
    unset.clock = off.clock;
    unset.values = {{ScheduleValue::Period, 1}}; // no Interval
    EXPECT_EQ(schedule(unset), 0);
    unset.values = {{ScheduleValue::Period, 1}, {ScheduleValue::Interval, 5}}; // no value
    EXPECT_EQ(schedule(unset), 0);
    EXPECT_EQ(unset.values.count(ScheduleValue::LastScheduleCheck), 0u);
}

TEST(AutoSyncSchedule, AFailedSendIsRetriedUnderTheSameName) {
    Zone zone("UTC");
    FakeServices s;
    s.clock = utc("2026-03-20 10:00");
    s.values = {{ScheduleValue::Period, 1},
                {ScheduleValue::Interval, 6},
                {ScheduleValue::IntervalValue, 30}};
    s.sendResult = 0;
    EXPECT_EQ(schedule(s), 0);
    EXPECT_EQ(s.values[ScheduleValue::LastScheduleStatus], 1u);
    EXPECT_EQ(s.values[ScheduleValue::LastScheduleCheck], static_cast<uint32_t>(s.clock));
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0],
              "Mailvane Scheduled checkpoint not sent, smtp error - [" + s.sent[0] + "]");

    s.clock += 31 * 60;
    s.sendResult = 1;
    EXPECT_EQ(schedule(s), 1);
    ASSERT_EQ(s.sent.size(), 2u);
    EXPECT_EQ(s.sent[1], s.sent[0]);
    EXPECT_EQ(s.reuses, (std::vector<int>{0, 1}));
    EXPECT_EQ(s.values[ScheduleValue::LastScheduleStatus], 0u);
    EXPECT_EQ(s.events.back(), "Mailvane Scheduled checkpoint sent - [" + s.sent[1] + "]");

    // The next one is new.
    s.clock += 31 * 60;
    EXPECT_EQ(schedule(s), 1);
    EXPECT_NE(s.sent[2], s.sent[1]);
}

TEST(AutoSyncSchedule, ACreationErrorIsRecorded) {
    Zone zone("UTC");
    FakeServices s;
    s.clock = utc("2026-03-20 10:00");
    s.values = {{ScheduleValue::Period, 4}, {ScheduleValue::Interval, 0}};
    s.createResult = 0;
    EXPECT_EQ(schedule(s), 0);
    EXPECT_TRUE(s.sent.empty());
    EXPECT_EQ(s.values[ScheduleValue::LastScheduleStatus], 1u);
    EXPECT_EQ(s.values[ScheduleValue::LastScheduleCheck], static_cast<uint32_t>(s.clock));
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0], "Mailvane Scheduled checkpoint not sent, creation error - []");
}

// Without services installed, the library's own decide: the stored values, the library's
// clock, the account's data files.
TEST(AutoSyncSchedule, TheLibraryUsesTheStoredValues) {
    testsupport::TempEnv env;
    synctest::saveAccounts({synctest::account("Home")});
    ruvsync::setSyncClockForTests(1774000000);
    char name[260] = "x";
    EmailAccount a = synctest::account("Home");
    // Switched off: nothing is read or stored.
    EXPECT_EQ(::AutoSyncSchedule("Home", name, sizeof name, a), 0);
    unsigned long last = 0;
    EXPECT_EQ(GetAutoSyncLastScheduleChecked("Home", &last), 0);

    ASSERT_EQ(SetAutoSyncAccountEnabled("Home", 1), 1); // makes the SyncPoints key
    ASSERT_EQ(SetAutoSyncEnabled(1), 1);
    ASSERT_EQ(SetAutoSyncAccountPeriod("Home", 4), 1);
    ASSERT_EQ(SetAutoSyncAccountInterval("Home", 0), 1);
    // Due (the first run of period 4), but no data file holds anything: -1, and the decision
    // is stored with the library's clock.
    EXPECT_EQ(::AutoSyncSchedule("Home", name, sizeof name, a), -1);
    ASSERT_EQ(GetAutoSyncLastScheduleChecked("Home", &last), 1);
    EXPECT_EQ(last, 1774000000ul);
    int status = 1;
    ASSERT_EQ(GetAutoSyncLastScheduleStatus("Home", &status), 1);
    EXPECT_EQ(status, 0);
    // Period 4 fires once only.
    EXPECT_EQ(::AutoSyncSchedule("Home", name, sizeof name, a), 0);
    ruvsync::setSyncClockForTests(0);
}

// With a digest of the account's content and one of the last point sent, content decides:
// files written again with the same data are no change, new data is one whatever the
// times say. A point sent keeps its digest; one that failed keeps none, so it is tried again.
TEST(AutoSyncSchedule, ContentDecidesWhereBothDigestsAreKnown) {
    Zone zone("UTC");
    FakeServices s;
    s.clock = utc("2026-03-20 10:00");
    s.values = {{ScheduleValue::Period, 1},
                {ScheduleValue::Interval, 6},
                {ScheduleValue::IntervalValue, 30}};
    auto step = [&] {
        s.clock += 31 * 60;
        return schedule(s);
    };
    // The first point: nothing kept yet, the files' times decide.
    s.content = "A";
    s.changed = 1;
    EXPECT_EQ(step(), 1);
    EXPECT_EQ(s.kept, std::optional<std::string>("A"));
    // Files written, the data the same: no point.
    EXPECT_EQ(step(), -1);
    EXPECT_EQ(s.sent.size(), 1u);
    // New data: a point, also where no file's time says so.
    s.content = "B";
    s.changed = 0;
    EXPECT_EQ(step(), 1);
    EXPECT_EQ(s.kept, std::optional<std::string>("B"));
    // A send that fails keeps the old digest: the next decision tries again.
    s.content = "C";
    s.sendResult = 0;
    EXPECT_EQ(step(), 0);
    EXPECT_EQ(s.kept, std::optional<std::string>("B"));
    s.sendResult = 1;
    EXPECT_EQ(step(), 1);
    EXPECT_EQ(s.kept, std::optional<std::string>("C"));
    EXPECT_EQ(s.sent.size(), 4u);
    // The content cannot be told: the files' times decide again.
    s.content.reset();
    s.changed = 1;
    EXPECT_EQ(step(), 1);
    s.changed = 0;
    EXPECT_EQ(step(), -1);
}

// The library's own services over real files: the run's records of sync mails in the
// quarantine file, and the same data written again, are no change; a new address, a new held
// mail and a passcode change each are one.
TEST(AutoSyncSchedule, OnlyARealChangeOfTheDataMakesAPoint) {
    testsupport::TempEnv env;
    synctest::saveAccounts({synctest::account("Home")});
    ASSERT_EQ(SetAutoSyncAccountEnabled("Home", 1), 1);
    ASSERT_EQ(SetAutoSyncEnabled(1), 1);
    ASSERT_EQ(SetAutoSyncAccountPeriod("Home", 1), 1);
    ASSERT_EQ(SetAutoSyncAccountInterval("Home", 6), 1);
    ASSERT_EQ(SetAutoSyncAccountIntervalTime("Home", 10), 1);
    synctest::addEntries("Home", {"friend@example.org"});
    {
        CSentrelAdb store;
        ASSERT_EQ(store.SetPassword("kite-7"), ADB_SUCCESS);
    }
    // No quarantine file yet: the first run's records of sync mails make the first one.
    const std::string qdb = accountDataFile(toCi("Home"), ".QDB");

    // The stored services, but the mail goes nowhere: what was sent is counted.
    struct Counting : ruvsync::ScheduleServices {
        std::shared_ptr<ruvsync::ScheduleServices> real = ruvsync::storedScheduleServices();
        std::vector<std::string> sent;
        std::time_t now() override { return real->now(); }
        bool syncOn(const char* a) override { return real->syncOn(a); }
        std::optional<uint32_t> read(const char* a, ScheduleValue w) override {
            return real->read(a, w);
        }
        bool write(const char* a, ScheduleValue w, uint32_t v) override {
            return real->write(a, w, v);
        }
        int countChangedFiles(const char* a, SyncDataKind k, std::time_t t) override {
            return real->countChangedFiles(a, k, t);
        }
        int createAutoSync(const char* a, char* n, uint16_t size, int reuse,
                           EmailAccount& e) override {
            return real->createAutoSync(a, n, size, reuse, e);
        }
        int sendAutoSync(const char*, const char* name, EmailAccount&) override {
            sent.emplace_back(name);
            return 1;
        }
        void debugEvent(const std::string&) override {}
        std::optional<std::string> contentDigest(const char* a) override {
            return real->contentDigest(a);
        }
        std::optional<std::string> sentDigest(const char* a) override {
            return real->sentDigest(a);
        }
        bool keepSentDigest(const char* a, const std::string& d) override {
            return real->keepSentDigest(a, d);
        }
    } s;
    EmailAccount a = synctest::account("Home");
    time_t clock = 1774000000;
    auto due = [&] {
        clock += 11 * 60;
        ruvsync::setSyncClockForTests(clock);
        char name[260] = {};
        return ruvsync::AutoSyncSchedule(s, "Home", name, sizeof name, a);
    };
    ASSERT_EQ(due(), 1);
    ASSERT_EQ(s.sent.size(), 1u);

    // Five idle runs, each recording the mail of a point in the quarantine file and writing
    // the address database and challenge file again with what they held.
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("idle run " + std::to_string(run));
        QuarantineSet q;
        const LoadStatus loaded = loadQuarantineSet(qdb, q);
        ASSERT_TRUE(loaded == LoadStatus::Loaded || (run == 0 && loaded == LoadStatus::Missing));
        q.add(synctest::record(("sync-mail-" + std::to_string(run)).c_str(),
                               "Home.User@Example.ORG", MessageRecord::SyncMail));
        ASSERT_TRUE(saveQuarantineSet(qdb, q));
        {
            CSentrelAdb db;
            ASSERT_EQ(loadAddressBook(db, "Home"), 1);
            EXPECT_EQ(db.InsertAddress("friend@example.org", ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL),
                      ADB_ALREADY_PRESENT);
        }
        EXPECT_EQ(due(), -1);
    }
    EXPECT_EQ(s.sent.size(), 1u) << "idle runs mailed points";

    struct Change {
        const char* what;
        std::function<void()> make;
    } changes[] = {
        {"a new address", [] { synctest::addEntries("Home", {"colleague@example.org"}); }},
        {"a new held mail",
         [&] {
             QuarantineSet q;
             ASSERT_EQ(loadQuarantineSet(qdb, q), LoadStatus::Loaded);
             q.add(synctest::record("held-2", "other@example.net", MessageRecord::Pending));
             ASSERT_TRUE(saveQuarantineSet(qdb, q));
         }},
        {"a passcode change",
         [] {
             CSentrelAdb store;
             ASSERT_EQ(store.SetPassword("kite-8"), ADB_SUCCESS);
         }},
        {"a sync mail decided as mail",
         [&] {
             QuarantineSet q;
             ASSERT_EQ(loadQuarantineSet(qdb, q), LoadStatus::Loaded);
             ASSERT_NE(q.locate("sync-mail-0"), nullptr);
             q.locate("sync-mail-0")->disposition(MessageRecord::New);
             ASSERT_TRUE(saveQuarantineSet(qdb, q));
         }},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        const size_t before = s.sent.size();
        c.make();
        EXPECT_EQ(due(), 1);
        EXPECT_EQ(s.sent.size(), before + 1);
        EXPECT_EQ(due(), -1) << "only once";
    }
    ruvsync::setSyncClockForTests(0);
}

} // namespace
