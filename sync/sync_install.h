// sync_install - deciding whether a received sync point is new, and installing it.
//
// A sync point is installed only for the account it was made for (the name's base, the
// header's account and the installing account all agree) and only when it is authentic
// (sync_point.h). "Own" means written by this installation: the header's computer name is
// this computer's name (without regard to case) and its installation tag is this
// installation's. The same name with another tag is another computer that carries this one's
// name (a cloned image, a default host name): refused with an event asking the user to
// rename one of them, never merged or replaced.
//
// Every included file passes its checks before any local file changes (quarantine and
// challenge files decode whole, the address database passes the received-copy checks); then
// each local file is replaced whole: quarantine and challenge files atomically, the address
// database through SQLite's backup API (CSentrelAdb::replaceFrom) or merged in one
// transaction (CSentrelAdb::InsertAddresses). Cache paths of received quarantine records are
// rebuilt from the account and the unique id. Passcodes come from the one header the call
// read, never from storage shared between calls.
#pragma once

#include <cstdint>

#include "sync/ruvsync.h"

// The outcome of an install attempt, recorded for the computer that sent it: "Last Check
// Point", "System ID", "System Flags", then the account's "Last Sync System", "Last Sync
// Status", "Last Sync Count" and "Last Sync Time", stopping at the first write that fails.
void SetAutoSyncLastCheckPointInfo(const char* account, const char* computer, const char* file,
                                   int status, unsigned long count, uint32_t systemId,
                                   uint32_t systemMask);

// Install statuses ("Last Sync Status").
inline constexpr int kAutoSyncInstalled = 0;
inline constexpr int kAutoSyncReplaceFailed = 2;
inline constexpr int kAutoSyncMergeFailed = 3;
