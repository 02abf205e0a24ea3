// settings_store - the synchronisation settings of HKCU SyncPoints: the library's own setters
// (not exported) and the clock the library stamps with.
//
// Keys: SyncPoints (opened, never created: when it is missing every global getter and setter
// gives 0, but AutoSyncGetEncryption, which reads a missing key or value as on);
// SyncPoints\<account> and SyncPoints\<account>\<computer> (created when missing).
// The account's key is named by accountFileBase, so a "\" in an account name adds no level; a
// computer name with a "\", or an empty one, names no key (0).
// Representation: DWORDs as REG_DWORD; texts as REG_SZ without a NUL (size = length). Boolean
// setters store 1 only for exactly 1, boolean getters give 1 for any non-zero value. A getter
// gives 1 only when the value was read and its size is not 0; a setter only when the write
// succeeded with a size not 0 (an empty text is stored and gives 0).
#pragma once

#include <ctime>
#include <string>

#include "sync/ruvsync.h"

int SetAutoSyncAccountPeriod(const char* account, unsigned long period);
int SetAutoSyncCount(const char* account, unsigned long count);
// Count + 1 stored (a missing Count is 0); the new value, 0 on failure.
unsigned long IncrementAutoSyncCount(const char* account);
// "Sync Time" := now (syncClock).
int SetAutoSyncCheckpointDate(const char* account);
int SetAutoSyncCheckPoint(const char* account, const char* text);
int SetAutoSyncCheckPointStatus(const char* account, int on);
int SetAutoSyncLastCheckPointStatus(const char* account, int status);
int SetAutoSyncLastCheckPointSystem(const char* account, const char* text);
int SetAutoSyncLastCheckPointTime(const char* account, unsigned long v);
int SetAutoSyncLastCheckPointCount(const char* account, unsigned long v);
int SetAutoSyncLastCheckPointEmailAccount(const char* account, const char* text);
int SetAutoSyncLastCheckPoint(const char* account, const char* computer, const char* text);
// "Sent Content": the digest of what the last sync point sent carried (accountContentDigest).
int GetAutoSyncSentContent(const char* account, std::string& digest);
int SetAutoSyncSentContent(const char* account, const std::string& digest);

namespace ruvsync {

// The time the library stamps sync points and installs with: time(nullptr) unless a test set
// a fixed one (0 returns to the real clock).
time_t syncClock();
void setSyncClockForTests(time_t fixed);

} // namespace ruvsync
