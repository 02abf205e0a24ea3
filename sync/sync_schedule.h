// sync_schedule - whether an account is due for a new sync point, and when it is and its
// data files changed, making the point and mailing it.
//
// The filtering run calls AutoSyncSchedule at the end of every run of an account (unless
// that run installed a sync point); the tray program calls it for "Sync Now" with the global
// "Sync Now" value set.
//
// The decision, with last = the account's "Last Schedule Check" and the times in local
// time (seconds; a missing "Last Schedule Check" makes this the first run, with last one day
// before now):
//
//   period  interval     due when
//   1       5            now > last + "Interval Value" hours
//   1       6            now > last + "Interval Value" minutes
//   1       7            the first run; or now > last + 1 day and (hour(now) >= hour(last)
//                        or minute(now) >= minute(last))
//   1       other        never
//   2                    now > last + 1 day, the same weekday, hour and minute not earlier
//   3                    now > last + 1 day, another month, the same day of the month, hour
//                        and minute not earlier
//   4                    the first run only
//   other                never
//
// "Sync Now" = 1 is due at once. Not due: 0 ("Last Schedule Check" := now on a first run
// only, so a period counts from the last decision that fired). Due, but the account's data
// unchanged and no "Sync Now": "Last Schedule Status" := 0, "Last Schedule Check" := now, -1.
// Unchanged is told by content where it can be: the digest of what a point would carry
// (accountContentDigest) equals the one kept of the last point sent. A run's own bookkeeping
// (the sync mails it records in the quarantine file, files written again with the same data)
// is no change, so idle computers mail no points to each other. Without both digests, by
// time: no data file of the account (address database, challenge file, quarantine file)
// written since last. A point sent keeps its digest ("Sent Content"). Otherwise the
// point is made (reusing the count and time stamp of a point that failed before, as
// "Last Schedule Status" 1 says) and mailed: 1 when sent; 0 when making or sending failed,
// with "Last Schedule Status" := 1. Every decision that fires sets "Last Schedule Check".
// "Start Time" plays no part; "Sync Now" is cleared by its writer, never here.
//
// What the schedule reads, writes and calls comes through ScheduleServices: the settings
// store, the sync point file and the sync mail in the library, fakes (and a fixed clock) in
// tests. Times are stored as unsigned 32-bit values; the sums are taken wider, so a large
// "Interval Value" cannot wrap into "due at once".
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "ruvutils/account.h"

namespace ruvsync {

// The account values the schedule reads and writes (HKCU SyncPoints, global or account).
enum class ScheduleValue {
    SyncNow,            // global "Sync Now"
    Period,             // "Period"
    Interval,           // "Interval"
    IntervalValue,      // "Interval Value"
    LastScheduleCheck,  // "Last Schedule Check"
    LastScheduleStatus, // "Last Schedule Status"
};

// The data files whose changes make a point worth sending.
enum class SyncDataKind { AddressDatabase = 1, ChallengeFile = 2, QuarantineFile = 3 };

class ScheduleServices {
public:
    virtual ~ScheduleServices() = default;
    // The current time.
    virtual std::time_t now() { return std::time(nullptr); }
    // t in local time; false when it cannot be converted.
    virtual bool localTime(std::time_t t, std::tm& out) {
        return ::localtime_r(&t, &out) != nullptr;
    }
    // "RUV ADB Sync" and the account's "Enable" both read as 1.
    virtual bool syncOn(const char* account) = 0;
    // A value, or nothing when it is missing or cannot be read.
    virtual std::optional<uint32_t> read(const char* account, ScheduleValue which) = 0;
    virtual bool write(const char* account, ScheduleValue which, uint32_t value) = 0;
    // How many of the account's files of kind hold data and were written after since
    // (0: no limit).
    virtual int countChangedFiles(const char* account, SyncDataKind kind, std::time_t since) = 0;
    // Makes a sync point, its name into name (size bytes); reuse: the count and time stamp
    // of the last point. 1 on success.
    virtual int createAutoSync(const char* account, char* name, uint16_t size, int reuse,
                               ruvutils::EmailAccount& emailAccount) = 0;
    // The digest of what a sync point of the account would carry now, and the one kept of
    // the last point sent; nothing when it cannot be had (then files' times decide).
    virtual std::optional<std::string> contentDigest(const char* /*account*/) {
        return std::nullopt;
    }
    virtual std::optional<std::string> sentDigest(const char* /*account*/) { return std::nullopt; }
    virtual bool keepSentDigest(const char* /*account*/, const std::string& /*digest*/) {
        return false;
    }
    // Mails the sync point named name. 1 when the server accepted it.
    virtual int sendAutoSync(const char* account, const char* name,
                             ruvutils::EmailAccount& emailAccount) = 0;
    // A debug event for the diagnostic log.
    virtual void debugEvent(const std::string& text) = 0;
};

// The decision alone, for the values given (times in local time): due or not.
struct ScheduleFacts {
    uint32_t period = 0;
    uint32_t interval = 0;
    uint32_t intervalValue = 0;
    bool firstRun = false;
    uint32_t last = 0;
    uint32_t now = 0;
    std::tm lastLocal{};
    std::tm nowLocal{};
};
bool scheduleDue(const ScheduleFacts& facts);

// 1 a sync point was made and sent; 0 not due, switched off, or failed; -1 due but no data
// file changed. name receives the sync point's name (size bytes).
int AutoSyncSchedule(ScheduleServices& services, const char* account, char* name, uint16_t size,
                     ruvutils::EmailAccount& emailAccount);

// The library's services: the library's clock (syncClock), the stored SyncPoints values,
// the data files, CreateAutoSync and SendAutoSync.
std::shared_ptr<ScheduleServices> storedScheduleServices();

// The same through the services installed for the process (none: storedScheduleServices()).
int AutoSyncSchedule(const char* account, char* name, uint16_t size,
                     ruvutils::EmailAccount& emailAccount);
// Installs the process's services; returns the ones before.
std::shared_ptr<ScheduleServices> installScheduleServices(std::shared_ptr<ScheduleServices> s);

} // namespace ruvsync
