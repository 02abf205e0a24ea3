// changed_files - which of an account's data files hold data, and which changed since a time.
//
// The account's data files are exactly <base>.adb, <base>.RFA and <base>.QDB in the data
// folder (base = accountFileBase): never a pattern, so account Home does not count Home2's.
// A file's time tells that it was written, not that its data changed (a run records each
// sync mail it meets in the quarantine file): the schedule compares content digests where
// it has one of the last point sent.
#pragma once

#include <ctime>
#include <string>

// Kinds of data file.
inline constexpr int kAutoSyncAddressDatabase = 1;
inline constexpr int kAutoSyncChallengeFile = 2;
inline constexpr int kAutoSyncQuarantineFile = 3;

// The number (0 or 1) of the account's files of that kind that hold data and, when time is not
// 0, were last written after it; 0 also for another kind or any error. The two middle values
// play no part.
int CountAutoSyncChangedFiles(const char* account, int kind, int, int, time_t time);

// 1 when the data folder's file of that name exists, is not empty and holds a byte other
// than a blank; else 0 (dwNyrSyncError set when it could not be read).
int IsAutoSyncDataFileUsed(const char* name);

namespace ruvsync {
// The extension of a kind (".adb", ".RFA", ".QDB"), or null.
const char* dataFileExtension(int kind);

// A digest (SHA-256, 32 bytes) of what a sync point of the account carries that the user's
// other computers take: the address database's entries (text, class, tag), the challenge
// file's bytes, the quarantine file's records but those of sync mails (the runs' own
// bookkeeping of the mails that carry the points), and the two passcodes. Equal digests: the
// account's data did not change, whatever the files' times say. False when any of it cannot
// be read whole (then nothing can be told by content).
[[nodiscard]] bool accountContentDigest(const char* account, std::string& digest);
} // namespace ruvsync
