// ruvsync - what libRuvSync.so exports: the synchronisation settings, the sync point file,
// its install, the facade class CNyrSync and the error variable dwNyrSyncError.
//
// Every function returns 1 for done and 0 for failure unless its comment says otherwise, and
// runs on the caller's thread. Text getters take a buffer and its size (16-bit) and give the
// text NUL-terminated; a text that does not fit with its NUL gives 0. A file argument without
// a "/" names a file in the AutoSync folder; one with a "/" is a path.
#pragma once

#include <cstdint>

namespace ruvutils {
class EmailAccount;
}
struct _AutoSyncHeader;

#define RUVSYNC_API __attribute__((visibility("default")))

// The errno of the last failing step of a RuvSync operation on this thread (0: none). The
// operations that say so set it to 0 when they start.
extern "C" {
RUVSYNC_API extern __thread uint32_t dwNyrSyncError;
}

// The exported functions, one line each: X(result, name, (parameters), (arguments)).
// CNyrSync is made from the same list, so a member can never differ from its function.
#define RUVSYNC_EXPORTS(X)                                                                         \
    /* global settings */                                                                          \
    X(int, GetAutoSyncEnabled, (int* on), (on))                                                    \
    X(int, SetAutoSyncEnabled, (int on), (on))                                                     \
    X(int, GetAutoSyncForceSyncNow, (int* on), (on))                                               \
    X(int, SetAutoSyncForceSyncNow, (int on), (on))                                                \
    X(int, GetAutoSyncPurgeItems, (unsigned long* items), (items))                                 \
    X(int, SetAutoSyncPurgeItems, (unsigned long items), (items))                                  \
    X(int, AutoSyncGetCompression, (int* on), (on))                                                \
    X(int, AutoSyncSetCompression, (int on), (on))                                                 \
    X(int, AutoSyncGetEncryption, (int* on), (on))                                                 \
    X(int, AutoSyncSetEncryption, (int on), (on))                                                  \
    X(int, GetProgramLocation, (char* buffer, unsigned short size), (buffer, size))                \
    /* per-account settings */                                                                     \
    X(int, GetAutoSyncAccountEnabled, (const char* account, int* on), (account, on))               \
    X(int, SetAutoSyncAccountEnabled, (const char* account, int on), (account, on))                \
    X(int, GetAutoSyncAccountPeriod, (const char* account, unsigned long* v), (account, v))        \
    X(int, GetAutoSyncAccountInterval, (const char* account, unsigned long* v), (account, v))      \
    X(int, SetAutoSyncAccountInterval, (const char* account, unsigned long v), (account, v))       \
    X(int, GetAutoSyncAccountIntervalTime, (const char* account, unsigned long* v), (account, v))  \
    X(int, SetAutoSyncAccountIntervalTime, (const char* account, unsigned long v), (account, v))   \
    X(int, GetAutoSyncAccountStartTime, (const char* account, unsigned long* v), (account, v))     \
    X(int, SetAutoSyncAccountStartTime, (const char* account, unsigned long v), (account, v))      \
    X(unsigned long, GetAutoSyncCount, (const char* account), (account))                           \
    X(int, AutoSyncGetCheckpointDate, (const char* account, unsigned long* v), (account, v))       \
    X(int, GetAutoSyncCheckPoint, (const char* account, char* buffer, unsigned short size),        \
      (account, buffer, size))                                                                     \
    X(int, GetAutoSyncCheckPointStatus, (const char* account, int* on), (account, on))             \
    X(int, GetAutoSyncLastScheduleChecked, (const char* account, unsigned long* v), (account, v))  \
    X(int, SetAutoSyncLastScheduleChecked, (const char* account, unsigned long v), (account, v))   \
    X(int, GetAutoSyncLastScheduleStatus, (const char* account, int* on), (account, on))           \
    X(int, SetAutoSyncLastScheduleStatus, (const char* account, int on), (account, on))            \
    X(int, GetAutoSyncLastCheckPointStatus, (const char* account, int* status), (account, status)) \
    X(int, GetAutoSyncLastCheckPointSystem,                                                        \
      (const char* account, char* buffer, unsigned short size), (account, buffer, size))           \
    X(int, GetAutoSyncLastCheckPointTime, (const char* account, unsigned long* v), (account, v))   \
    X(int, GetAutoSyncLastCheckPointCount, (const char* account, unsigned long* v), (account, v))  \
    X(int, GetAutoSyncLastCheckPointEmailAccount,                                                  \
      (const char* account, char* buffer, unsigned short size), (account, buffer, size))           \
    X(int, GetAutoSyncError, (const char* account, unsigned long* v), (account, v))                \
    X(int, SetAutoSyncError, (const char* account, unsigned long v), (account, v))                 \
    /* per-account-and-computer settings */                                                        \
    X(int, GetAutoSyncLastCheckPoint,                                                              \
      (const char* account, const char* computer, char* buffer, unsigned short size),              \
      (account, computer, buffer, size))                                                           \
    X(int, GetAutoSyncLastSystemCheckPointCount,                                                   \
      (const char* account, const char* computer, unsigned long* v), (account, computer, v))       \
    X(int, SetAutoSyncLastSystemCheckPointCount,                                                   \
      (const char* account, const char* computer, unsigned long v), (account, computer, v))        \
    X(int, GetAutoSyncLastSystemID, (const char* account, const char* computer, unsigned long* v), \
      (account, computer, v))                                                                      \
    X(int, SetAutoSyncLastSystemID, (const char* account, const char* computer, unsigned long v),  \
      (account, computer, v))                                                                      \
    X(int, GetAutoSyncLastSystemMask,                                                              \
      (const char* account, const char* computer, unsigned long* v), (account, computer, v))       \
    X(int, SetAutoSyncLastSystemMask,                                                              \
      (const char* account, const char* computer, unsigned long v), (account, computer, v))        \
    /* the sync point file (sync_point.h) */                                                       \
    X(int, CreateAutoSync,                                                                         \
      (const char* account, char* name, unsigned short size, int reuse,                            \
       ruvutils::EmailAccount& email),                                                             \
      (account, name, size, reuse, email))                                                         \
    X(int, ReadAutoSyncHeader, (const char* file, _AutoSyncHeader* header), (file, header))        \
    X(int, ExtractAutoSync, (const char* file), (file))                                            \
    X(int, RemoveExtractedAutoSync, (const char* file), (file))                                    \
    X(int, DeleteAutoSync, (const char* file), (file))                                             \
    X(int, PurgeAutoSync, (const char* account), (account))                                        \
    X(int, GetAutoSyncLocation, (char* buffer, unsigned short size), (buffer, size))               \
    X(int, AutoSyncCompress, (const char* in, const char* out), (in, out))                         \
    X(int, AutoSyncUnCompress, (const char* in, const char* out), (in, out))                       \
    X(int, AutoSyncEncrypt, (const char* in, const char* out), (in, out))                          \
    X(int, AutoSyncDeCrypt, (const char* in, const char* out), (in, out))                          \
    /* the install (sync_install.h) */                                                             \
    X(int, CheckAutoSync, (const char* account, const char* file), (account, file))                \
    X(int, InstallAutoSync, (const char* account, const char* file, int force),                    \
      (account, file, force))                                                                      \
    /* the sync mail (sync_send.h, sync_pickup.h) */                                                              \
    X(int, SendAutoSync, (const char* account, const char* file, ruvutils::EmailAccount& email),   \
      (account, file, email))                                                                      \
    X(int, PickupAutoSync, (const char* account, const char* messagePath), (account, messagePath)) \
    /* the schedule (sync_schedule.h) */                                                           \
    X(int, AutoSyncSchedule,                                                                       \
      (const char* account, char* name, unsigned short size, ruvutils::EmailAccount& email),       \
      (account, name, size, email))                                                                \
    /* the computer's identity (sync_identity.h) */                                                \
    X(int, GetAutoSyncSystemIdentification,                                                        \
      (uint32_t * address, uint32_t * mask, uint32_t server), (address, mask, server))             \
    X(int, IsAutoSyncSystemIdentified,                                                             \
      (const char* account, uint32_t source, uint32_t server, const char* sourceName),             \
      (account, source, server, sourceName))

#define RUVSYNC_DECLARE_EXPORT(result, name, params, args) RUVSYNC_API result name params;
RUVSYNC_EXPORTS(RUVSYNC_DECLARE_EXPORT)
#undef RUVSYNC_DECLARE_EXPORT

// The facade: one member per exported function, calling it; no data, nothing virtual.
class RUVSYNC_API CNyrSync {
public:
    CNyrSync();
    CNyrSync& operator=(const CNyrSync&);
#define RUVSYNC_DECLARE_MEMBER(result, name, params, args) result name params;
    RUVSYNC_EXPORTS(RUVSYNC_DECLARE_MEMBER)
#undef RUVSYNC_DECLARE_MEMBER
    // The account's "Period" (only the member form exists outside the library).
    int SetAutoSyncAccountPeriod(const char* account, unsigned long period);
};
