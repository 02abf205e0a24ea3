// schedule_store - the schedule's services of the library: the clock the library stamps
// with, the SyncPoints values of the settings store, the account's data files, and the sync
// point file and mail; and AutoSyncSchedule as the library exports it.
#include <cstring>

#include "ruvlogs/ruvlogs.h"
#include "sync/changed_files.h"
#include "sync/ruvsync.h"
#include "sync/settings_store.h"
#include "sync/sync_schedule.h"

namespace ruvsync {
namespace {

class StoredScheduleServices : public ScheduleServices {
public:
    std::time_t now() override { return syncClock(); }

    bool syncOn(const char* account) override {
        int global = 0, on = 0;
        return GetAutoSyncEnabled(&global) == 1 && global == 1 &&
               GetAutoSyncAccountEnabled(account, &on) == 1 && on == 1;
    }

    std::optional<uint32_t> read(const char* account, ScheduleValue which) override {
        unsigned long v = 0;
        int flag = 0;
        int ok = 0;
        switch (which) {
        case ScheduleValue::SyncNow:
            ok = GetAutoSyncForceSyncNow(&flag);
            v = static_cast<unsigned long>(flag);
            break;
        case ScheduleValue::Period:
            ok = GetAutoSyncAccountPeriod(account, &v);
            break;
        case ScheduleValue::Interval:
            ok = GetAutoSyncAccountInterval(account, &v);
            break;
        case ScheduleValue::IntervalValue:
            ok = GetAutoSyncAccountIntervalTime(account, &v);
            break;
        case ScheduleValue::LastScheduleCheck:
            ok = GetAutoSyncLastScheduleChecked(account, &v);
            break;
        case ScheduleValue::LastScheduleStatus:
            ok = GetAutoSyncLastScheduleStatus(account, &flag);
            v = static_cast<unsigned long>(flag);
            break;
        }
        if (ok != 1)
            return std::nullopt;
        return static_cast<uint32_t>(v);
    }

    bool write(const char* account, ScheduleValue which, uint32_t value) override {
        switch (which) {
        case ScheduleValue::LastScheduleCheck:
            return SetAutoSyncLastScheduleChecked(account, value) == 1;
        case ScheduleValue::LastScheduleStatus:
            return SetAutoSyncLastScheduleStatus(account, static_cast<int>(value)) == 1;
        case ScheduleValue::SyncNow:
            return SetAutoSyncForceSyncNow(static_cast<int>(value)) == 1;
        case ScheduleValue::Period:
            return SetAutoSyncAccountPeriod(account, value) == 1;
        case ScheduleValue::Interval:
            return SetAutoSyncAccountInterval(account, value) == 1;
        case ScheduleValue::IntervalValue:
            return SetAutoSyncAccountIntervalTime(account, value) == 1;
        }
        return false;
    }

    int countChangedFiles(const char* account, SyncDataKind kind, std::time_t since) override {
        return CountAutoSyncChangedFiles(account, static_cast<int>(kind), 0, 0, since);
    }

    std::optional<std::string> contentDigest(const char* account) override {
        std::string digest;
        if (!accountContentDigest(account, digest))
            return std::nullopt;
        return digest;
    }

    std::optional<std::string> sentDigest(const char* account) override {
        std::string digest;
        if (GetAutoSyncSentContent(account, digest) != 1)
            return std::nullopt;
        return digest;
    }

    bool keepSentDigest(const char* account, const std::string& digest) override {
        return SetAutoSyncSentContent(account, digest) == 1;
    }

    int createAutoSync(const char* account, char* name, uint16_t size, int reuse,
                       ruvutils::EmailAccount& emailAccount) override {
        return CreateAutoSync(account, name, size, reuse, emailAccount);
    }

    int sendAutoSync(const char* account, const char* name,
                     ruvutils::EmailAccount& emailAccount) override {
        return SendAutoSync(account, name, emailAccount);
    }

    void debugEvent(const std::string& text) override {
        ruvlogs::AppReportDebugEvent(text.c_str());
    }
};

} // namespace

std::shared_ptr<ScheduleServices> storedScheduleServices() {
    static std::shared_ptr<ScheduleServices>* s =
        new std::shared_ptr<ScheduleServices>(std::make_shared<StoredScheduleServices>());
    return *s;
}

} // namespace ruvsync

int AutoSyncSchedule(const char* account, char* name, unsigned short size,
                     ruvutils::EmailAccount& email) {
    dwNyrSyncError = 0;
    return ruvsync::AutoSyncSchedule(account, name, size, email);
}
