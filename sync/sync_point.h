// sync_point - the sync point file: one account's data files packed for its other computers.
//
// Name: <base>.<stamp>.<count>.<computer>.<stage>, where base is accountFileBase(account),
// stamp is 14 digits YYYYMMDDhhmmss of the header's time stamp in local time with the month
// counted 0 to 11 ("00" January, "11" December), count the decimal count, computer the
// writer's name (printable, 1-255 bytes, no "/" and no "\"), and stage "asd" (plain), "esd"
// (cipher) or "csd" (gzip of the plain or cipher file). A name of any other form is refused
// before any file is read, written or deleted.
//
// Plain file: the 1,380-byte header, N include records of 308 bytes, then each record's file
// bytes in record order; integers 32-bit little-endian, texts NUL-terminated in their fields.
//
//   header offset  size  field
//   0              4     version (4 written; 1 to 4 read)
//   4              4     count
//   8              4     record count N
//   12             4     time stamp (seconds since 1970 UTC, unsigned 32-bit)
//   16             260   file name (base name + ".asd"; never used by a reader)
//   276            260   account key (version 4: the account name; 1 to 3: POP3 server
//                        immediately followed by the POP3 user name)
//   536            260   computer name of the writer
//   796            260   passcode of the address database
//   1056           260   receipt passcode
//   1316           4     system ID (IPv4, network order; 0 when none)
//   1320           4     system mask (network order; 0 when none)
//   1324           4     blocked total
//   1328           16    installation tag of the writer (sync_crypto.h)
//   1344           32    HMAC-SHA256 of the whole plain file with these 32 bytes zero
//   1376           4     zero
//
//   record offset  size  field
//   0              260   file name: exactly <base>.adb, <base>.RFA or <base>.QDB, each once
//   260            4     size in bytes
//   264            4     file attributes
//   268            8     creation time (FILETIME: 100 ns since 1601)
//   276            8     last-write time
//   284            8     last-access time
//   292            8     zero
//   300            4     compress flag (0)
//   304            4     encrypt flag (0)
//
// Readers recognise the stages by their bytes (gzip, the cipher image of sync_crypto.h, a
// plain header), verify the MAC before they use anything of the header, and then check every
// bound: the records and sizes fit the file, each file is within its kind's limit
// (kAdbReceivedMaxBytes, kMaxDataFileBytes), the expansion of a .csd stops past their sum and
// must be a whole gzip file. The sync point's account is the account of the account list
// whose base begins the name; the header must name the same account.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "ruvutils/cistring.h"
#include "sync/ruvsync.h"
#include "sync/sync_crypto.h"

// Win32's FILETIME: 100-nanosecond intervals since 1 January 1601, as two 32-bit halves.
struct AutoSyncFileTime {
    uint32_t low = 0;
    uint32_t high = 0;
};

struct AutoSyncIncludeRecord {
    char fileName[260];
    uint32_t size;
    uint32_t attributes;
    AutoSyncFileTime creation;
    AutoSyncFileTime lastWrite;
    AutoSyncFileTime lastAccess;
    AutoSyncFileTime reserved;
    uint32_t compress;
    uint32_t encrypt;
};
static_assert(sizeof(AutoSyncIncludeRecord) == 308);

struct _AutoSyncHeader {
    uint32_t version;
    uint32_t count;
    uint32_t recordCount;
    uint32_t timeStamp;
    char fileName[260];
    char accountKey[260];
    char computerName[260];
    char passcode[260];
    char receiptPasscode[260];
    uint32_t systemId;
    uint32_t systemMask;
    uint32_t blockedTotal;
    uint8_t reserved[52]; // installation tag, MAC, zero
    // ReadAutoSyncHeader's copy of the include table (calloc; the caller frees it with free()
    // or AutoSyncFree). Not part of the file.
    AutoSyncIncludeRecord* includeTable;
};

// Zero-filled heap memory (null for a size below 1), and its release.
void* AutoSyncAlloc(size_t size);
void AutoSyncFree(void* memory);

// How CreateAutoSync finds the identity of this computer for the header: by default the
// system identity's GetAutoSyncSystemIdentification towards the account's POP3 server; a
// function set here replaces it (null: the default again).
using AutoSyncSystemIdentification = int (*)(uint32_t* address, uint32_t* mask, uint32_t server);
void setAutoSyncSystemIdentificationHook(AutoSyncSystemIdentification hook);

namespace ruvsync {

inline constexpr size_t kHeaderBytes = 1380;
inline constexpr size_t kRecordBytes = 308;
inline constexpr size_t kTextField = 260;
inline constexpr size_t kTagOffset = 1328;
inline constexpr size_t kMacOffset = 1344;
inline constexpr uint32_t kSyncPointVersion = 4;
// The largest plain file a reader takes: header, three records and three files at their limits.
size_t maxPlainBytes();

// The parts of a sync point name.
struct SyncPointName {
    std::string base;
    std::string stamp; // 14 digits
    uint32_t count = 0;
    std::string computer;
    std::string stage;        // "asd", "esd", "csd"
    std::string stem() const; // the name without ".<stage>"
};
[[nodiscard]] bool parseSyncPointName(std::string_view name, SyncPointName& out);
// Printable, 1 to 255 bytes, no "/" or "\".
[[nodiscard]] bool validComputerName(std::string_view name);
// This computer's name as headers carry it ("MyComputer" when it is not a valid one).
std::string syncComputerName();

// The AutoSync folder (made 0700 when missing); "" when the data folder is unknown.
std::string autoSyncFolder();

// A sync point read whole and verified: the header (includeTable null), the records, the
// offset of each record's bytes in the plain image, and the local account it belongs to.
struct LoadedPoint {
    _AutoSyncHeader header{};
    std::vector<AutoSyncIncludeRecord> records;
    std::vector<size_t> offsets;
    std::string image; // the plain file
    SyncPointName name;
    std::string path;           // the file as given, resolved
    ruvutils::cistring account; // the account name of the local account list
    std::string_view data(size_t record) const {
        return std::string_view(image).substr(offsets[record], records[record].size);
    }
    InstallationTag tag() const;
};

// Reads, un-stages and verifies a sync point (see the top of this file); every refusal is
// reported as an event and gives false. Nothing is written.
[[nodiscard]] bool loadSyncPoint(const char* file, LoadedPoint& point);

// The data file kinds by extension (".adb", ".RFA", ".QDB") and their limits.
size_t dataFileLimit(std::string_view extension);

// Reports a synchronisation failure event with "%s" replaced by what.
void syncEvent(const char* format, const std::string& what);

} // namespace ruvsync
