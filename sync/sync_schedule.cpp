// sync_schedule - whether an account is due for a new sync point, and making and mailing it.
#include "sync/sync_schedule.h"

#include <mutex>
#include <utility>

#include "platform/log.h"
#include "ruvutils/log.h"

using namespace ruvutils;

namespace ruvsync {
namespace {

constexpr uint64_t kDay = 86400;

bool notEarlier(const std::tm& now, const std::tm& last) {
    return now.tm_hour >= last.tm_hour && now.tm_min >= last.tm_min;
}

// The name in a caller's buffer as text (it may be unterminated after a failure).
std::string nameText(const char* name, uint16_t size) {
    if (!name || size == 0)
        return std::string();
    size_t n = 0;
    while (n < size && name[n] != '\0')
        ++n;
    return platform::printable(std::string_view(name, n), 300);
}

struct Installed {
    std::mutex lock;
    std::shared_ptr<ScheduleServices> services;
};

Installed& installed() {
    static Installed* i = new Installed(); // never destroyed: runs may end at process exit
    return *i;
}

} // namespace

bool scheduleDue(const ScheduleFacts& f) {
    const uint64_t now = f.now;
    const uint64_t last = f.last;
    switch (f.period) {
    case 1:
        if (f.interval == 5)
            return now > last + uint64_t{f.intervalValue} * 3600;
        if (f.interval == 6)
            return now > last + uint64_t{f.intervalValue} * 60;
        if (f.interval == 7)
            return f.firstRun || (now > last + kDay && (f.nowLocal.tm_hour >= f.lastLocal.tm_hour ||
                                                        f.nowLocal.tm_min >= f.lastLocal.tm_min));
        return false;
    case 2:
        return now > last + kDay && f.nowLocal.tm_wday == f.lastLocal.tm_wday &&
               notEarlier(f.nowLocal, f.lastLocal);
    case 3:
        return now > last + kDay && f.nowLocal.tm_mon != f.lastLocal.tm_mon &&
               f.nowLocal.tm_mday == f.lastLocal.tm_mday && notEarlier(f.nowLocal, f.lastLocal);
    case 4:
        return f.firstRun;
    default:
        return false;
    }
}

int AutoSyncSchedule(ScheduleServices& s, const char* account, char* name, uint16_t size,
                     EmailAccount& emailAccount) {
    if (!account || !name || size == 0)
        return 0;
    name[0] = '\0';
    if (!s.syncOn(account))
        return 0;
    const bool syncNow = s.read(account, ScheduleValue::SyncNow).value_or(0) == 1;
    const uint32_t now = static_cast<uint32_t>(s.now());
    uint32_t last = 0;
    std::tm local{};
    if (syncNow) {
        if (!s.localTime(now, local)) {
            (void)s.write(account, ScheduleValue::LastScheduleCheck, now);
            return 0;
        }
        last = s.read(account, ScheduleValue::LastScheduleCheck).value_or(now);
    } else {
        ScheduleFacts f;
        std::optional<uint32_t> interval = s.read(account, ScheduleValue::Interval);
        std::optional<uint32_t> period = s.read(account, ScheduleValue::Period);
        if (!interval || !period)
            return 0;
        f.interval = *interval;
        f.period = *period;
        if (f.period == 1 && (f.interval == 5 || f.interval == 6)) {
            std::optional<uint32_t> value = s.read(account, ScheduleValue::IntervalValue);
            if (!value)
                return 0;
            f.intervalValue = *value;
        }
        std::optional<uint32_t> stored = s.read(account, ScheduleValue::LastScheduleCheck);
        f.firstRun = !stored;
        f.last = stored ? *stored : static_cast<uint32_t>(now - kDay);
        f.now = now;
        if (!s.localTime(f.last, f.lastLocal))
            return 0;
        if (!s.localTime(now, f.nowLocal)) {
            (void)s.write(account, ScheduleValue::LastScheduleCheck, now);
            return 0;
        }
        if (!scheduleDue(f)) {
            if (f.firstRun)
                (void)s.write(account, ScheduleValue::LastScheduleCheck, now);
            return 0;
        }
        last = f.last;
    }

    // Worked out before the point is made: a change made meanwhile makes the next point
    // rather than going unsent.
    const std::optional<std::string> content = s.contentDigest(account);
    const std::optional<std::string> sent = content ? s.sentDigest(account) : std::nullopt;
    int changed = 0;
    if (content && sent) {
        changed = *content != *sent ? 1 : 0;
    } else {
        for (SyncDataKind kind : {SyncDataKind::AddressDatabase, SyncDataKind::ChallengeFile,
                                  SyncDataKind::QuarantineFile})
            changed += s.countChangedFiles(account, kind, last);
    }
    if (changed == 0 && !syncNow) {
        (void)s.write(account, ScheduleValue::LastScheduleStatus, 0);
        (void)s.write(account, ScheduleValue::LastScheduleCheck, now);
        s.debugEvent("Mailvane scheduled checkpoint was not sent - No data has changed since "
                     "last sync point - [" +
                     platform::printable(account, 120) + "]");
        return -1;
    }

    const int reuse =
        static_cast<int>(s.read(account, ScheduleValue::LastScheduleStatus).value_or(0));
    if (s.createAutoSync(account, name, size, reuse, emailAccount) != 1) {
        (void)s.write(account, ScheduleValue::LastScheduleStatus, 1);
        (void)s.write(account, ScheduleValue::LastScheduleCheck, now);
        s.debugEvent("Mailvane Scheduled checkpoint not sent, creation error - [" +
                     nameText(name, size) + "]");
        return 0;
    }
    name[size - 1] = '\0';
    if (s.sendAutoSync(account, name, emailAccount) == 1) {
        s.debugEvent("Mailvane Scheduled checkpoint sent - [" + nameText(name, size) + "]");
        if (content && !s.keepSentDigest(account, *content))
            s.debugEvent("Mailvane could not keep what the checkpoint carried - [" +
                         platform::printable(account, 120) + "]");
        (void)s.write(account, ScheduleValue::LastScheduleStatus, 0);
        (void)s.write(account, ScheduleValue::LastScheduleCheck, now);
        return 1;
    }
    (void)s.write(account, ScheduleValue::LastScheduleStatus, 1);
    (void)s.write(account, ScheduleValue::LastScheduleCheck, now);
    s.debugEvent("Mailvane Scheduled checkpoint not sent, smtp error - [" + nameText(name, size) +
                 "]");
    return 0;
}

int AutoSyncSchedule(const char* account, char* name, uint16_t size, EmailAccount& emailAccount) {
    std::shared_ptr<ScheduleServices> s;
    {
        std::lock_guard<std::mutex> g(installed().lock);
        s = installed().services;
    }
    if (!s)
        s = storedScheduleServices();
    return AutoSyncSchedule(*s, account, name, size, emailAccount);
}

std::shared_ptr<ScheduleServices> installScheduleServices(std::shared_ptr<ScheduleServices> s) {
    std::lock_guard<std::mutex> g(installed().lock);
    return std::exchange(installed().services, std::move(s));
}

} // namespace ruvsync
