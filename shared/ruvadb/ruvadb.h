// ruvadb - CSentrelAdb: each account's address database and the store of every setting,
// passcode and counter.
//
// Files (data folder, each mode 0600, SQLite in the rollback (DELETE) journal mode, so a
// committed file is one self-contained file that can be copied):
//   <fileNameFor(account name)>.adb   one account's address database
//   settings.db                      the settings, passcodes and counters (one store for the
//                                    user, not per account: a fresh instance with no address
//                                    book open answers them); only AdbSync lives in the
//                                    registry (see getAdbSync)
//
// Address database layout (schema version 1):
//   meta(key, value)          one row ("schema_version", 1); later versions migrate from it
//   address(text, class, tag, ip, domain_key, zone_key)
//       text        the entry, unique without regard to ASCII case; 1..kAdbMaxTextBytes bytes,
//                   no control characters
//       class       ADB_AUTHORIZATION_CLASS (0..4)
//       tag         ADB_IMPORT_TAG (0..3)
//       ip          the number of a dotted IPv4 text (first field in the most significant
//                   byte), else 0; always worked out from the text
//       domain_key  lower-case text after the first "@" (the whole text when there is none)
//       zone_key    lower-case last "."-label of domain_key (IPv4 entries: the whole text)
// Settings layout: meta as above, setting(name, value): integers and texts by name.
//
// Writes. Every write is its own transaction, committed before the call returns; no
// transaction is ever held between calls. So the engine and every dialog can each keep
// their own instance open on the same file at once: each sees the others' committed
// changes at its next call, and a busy file is waited for (busy time-out) instead of failing.
// Synchronize therefore has nothing to merge: it restarts the enumeration, so the next walk
// sees the file as it is now. Persist has nothing left to write: it confirms that nothing is
// pending and returns 7.
//
// Received copies. Initialize(path, false) opens an address database that came from another
// computer (outside input): read-only and immutable, defensive, no trusted schema, no memory
// mapping, cell size checks on; it is refused unless its size is at most
// kAdbReceivedMaxBytes, its header is a whole rollback-journal SQLite file, PRAGMA
// quick_check passes, its schema (every table and index with its SQL, nothing else: no
// trigger, no view) equals ours, its schema version is ours and every row is one that
// InsertAddress could have stored. Local files are checked for a foreign schema too.
//
// Threads: an instance belongs to one thread at a time; separate instances may be used on
// separate threads and processes at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ruvutils/cistring.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ruvadb {

// Every operation's result. 7 is success; 0 is "already present" from the inserts; the
// rest are failures.
enum ADB_ERROR : int {
    ADB_ALREADY_PRESENT = 0,  // InsertAddress / InsertIPAddress: the entry was there; unchanged
    ADB_FAILED = 1,           // a file or SQLite failure (logged)
    ADB_NOT_OPEN = 2,         // no address database is open on this instance
    ADB_NOT_FOUND = 3,        // no such entry, or the setting was never stored
    ADB_INVALID_ARGUMENT = 4, // out-of-range class, tag or sort; unstorable text or passcode
    ADB_BUFFER_TOO_SMALL = 5, // the text does not fit the caller's buffer (nothing copied)
    ADB_NO_MORE_ENTRIES = 6,  // GetNextAddress: the walk is over (the next call starts again)
    ADB_SUCCESS = 7,
    ADB_READ_ONLY = 8, // a write to a received copy
    ADB_REFUSED = 9,   // the file failed its checks (received copy, foreign or newer schema)
};

enum ADB_AUTHORIZATION_CLASS : int {
    ADB_APPROVED_ADDRESS = 0,
    ADB_APPROVED_DOMAIN = 1,
    ADB_APPROVED_LIST = 2, // approved distribution-list address
    ADB_BLOCKED_ADDRESS = 3,
    ADB_BLOCKED_DOMAIN = 4,
};

enum ADB_IMPORT_TAG : int {
    ADB_TAG_MANUAL = 0, // entered by hand or by the engine
    ADB_TAG_ALLOW_LIST = 1,
    ADB_TAG_BLOCK_LIST = 2,
    ADB_TAG_ADDRESS_BOOK = 3,
};

enum ADB_SORT : int {
    ADB_SORT_NAME = 0,   // by the whole text
    ADB_SORT_DOMAIN = 1, // by the text after "@", then the whole text
    ADB_SORT_ZONE = 2,   // by the last label of the domain, then the domain, then the text
};

enum ADB_METHOD : int {
    ADB_METHOD_SECRET = 0,  // secret passcode
    ADB_METHOD_GRAPHIC = 1, // graphic passcode
};

enum ADB_CONTROL : int {
    ADB_PROTECTION_ON = 0,
    ADB_PROTECTION_OFF = 1,
};

// Longest entry text (an address path's limit): every caller's buffer (256 bytes and up)
// holds any stored entry with its NUL.
inline constexpr size_t kAdbMaxTextBytes = 254;
// Longest text setting (file names, account name): fits a 260-byte buffer with its NUL.
inline constexpr size_t kAdbMaxSettingBytes = 259;
// Passcode and receipt passcode length, in bytes.
inline constexpr size_t kAdbMinPasscodeBytes = 3;
inline constexpr size_t kAdbMaxPasscodeBytes = 12;
// What a passcode typed into the wizard or the main window must be: kAdbMinPasscodeBytes to
// kAdbMaxPasscodeBytes bytes, no blank and no control character (the store itself takes
// blanks, as older files may hold them).
inline bool adbTypedPasscodeValid(std::string_view passcode) {
    if (passcode.size() < kAdbMinPasscodeBytes || passcode.size() > kAdbMaxPasscodeBytes)
        return false;
    for (unsigned char c : passcode)
        if (c == ' ' || c < 0x20 || c == 0x7f)
            return false;
    return true;
}
// A received copy larger than this is refused before it is opened.
inline constexpr uint64_t kAdbReceivedMaxBytes = 32ull << 20;
// Most entries one read of a walk takes (CSentrelAdb::setWalkBatch).
inline constexpr size_t kAdbMaxWalkBatch = 4096;
// The layout version this code writes.
inline constexpr int kAdbSchemaVersion = 1;

class CSentrelAdb {
public:
    using ADB_ERROR = ruvadb::ADB_ERROR;
    using ADB_AUTHORIZATION_CLASS = ruvadb::ADB_AUTHORIZATION_CLASS;
    using ADB_IMPORT_TAG = ruvadb::ADB_IMPORT_TAG;
    using ADB_SORT = ruvadb::ADB_SORT;
    using ADB_METHOD = ruvadb::ADB_METHOD;
    using ADB_CONTROL = ruvadb::ADB_CONTROL;

    CSentrelAdb();
    ~CSentrelAdb();
    CSentrelAdb(CSentrelAdb&&) noexcept;
    CSentrelAdb& operator=(CSentrelAdb&&) noexcept;
    CSentrelAdb(const CSentrelAdb&) = delete;
    CSentrelAdb& operator=(const CSentrelAdb&) = delete;

    // --- Open and close ---------------------------------------------------------------

    // Opens an address database file, closing the one open before. local true: this
    // computer's own file, created (0600) when missing, migrated to the current layout.
    // local false: a received copy, checked as described at the top and opened read-only.
    [[nodiscard]] ADB_ERROR Initialize(std::string_view path, bool local);
    // Restarts the enumeration; 7 when an address database is open, else ADB_NOT_OPEN.
    ADB_ERROR Synchronize();
    // Every write is committed already: 7 (also with no address database open).
    ADB_ERROR Persist();
    // Closes the address database (the settings stay usable). false when none was open.
    bool Close();
    bool isOpen() const { return adb_ != nullptr; }
    bool isReadOnly() const { return readOnly_; }
    // The file open now ("" when none).
    const std::string& path() const { return path_; }

    // --- Entries ------------------------------------------------------------------------

    // Adds an entry: 7 added, ADB_ALREADY_PRESENT when an entry of the same text (without
    // regard to case) exists (its class and tag stay). The ip argument is accepted for the
    // callers' form; the stored number is always worked out from the text.
    [[nodiscard]] ADB_ERROR InsertAddress(std::string_view text, ADB_AUTHORIZATION_CLASS cls,
                                          ADB_IMPORT_TAG tag, uint32_t ip = 0);
    // The same as InsertAddress (IP entries are told apart by their text).
    [[nodiscard]] ADB_ERROR InsertIPAddress(std::string_view text, ADB_AUTHORIZATION_CLASS cls,
                                            ADB_IMPORT_TAG tag, uint32_t ip);
    // Changes an entry's class: 7, or ADB_NOT_FOUND.
    ADB_ERROR SetAuthorizationFlags(std::string_view text, ADB_AUTHORIZATION_CLASS cls);
    // One entry of a batch (InsertAddresses).
    struct Entry {
        std::string text;
        ADB_AUTHORIZATION_CLASS cls = ADB_APPROVED_ADDRESS;
        ADB_IMPORT_TAG tag = ADB_TAG_MANUAL;
    };
    // Adds every entry as InsertAddress would, in one transaction: all or nothing. 7 (added,
    // when given, receives how many were new; entries present keep their class and tag),
    // ADB_INVALID_ARGUMENT when any entry could not be stored (nothing added), or the state's
    // error (not open, read-only, failed).
    [[nodiscard]] ADB_ERROR InsertAddresses(const std::vector<Entry>& entries,
                                            size_t* added = nullptr);
    // What a reporting batch tells of each entry, in order, while its transaction runs: 7
    // (new), ADB_ALREADY_PRESENT (there before, or earlier in the same batch, without regard
    // to case) or ADB_INVALID_ARGUMENT (not storable: skipped). It is told before the commit:
    // when the call then fails, nothing of what it told was stored. It may be called on any
    // thread the instance is used on; it must not throw nor use this instance.
    using EntryReport = std::function<void(size_t index, ADB_ERROR result)>;
    // Adds every storable entry as InsertAddress would, in one transaction (all or nothing),
    // telling report of each; an entry that cannot be stored is skipped and reported, not a
    // reason to refuse the rest. 7 (added, when given, receives how many were new), or the
    // state's error (not open, read-only, failed: nothing added).
    [[nodiscard]] ADB_ERROR InsertAddresses(const std::vector<Entry>& entries,
                                            const EntryReport& report, size_t* added = nullptr);
    // Removes an entry: 7, or ADB_NOT_FOUND.
    ADB_ERROR DeleteAddress(std::string_view text);
    [[nodiscard]] ADB_ERROR GetImportTag(std::string_view text, ADB_IMPORT_TAG& tag);
    ADB_ERROR SetImportTag(std::string_view text, ADB_IMPORT_TAG tag);

    // The next entry in the Sort order: 7 while entries remain, then ADB_NO_MORE_ENTRIES,
    // after which the next call starts from the first entry again. length is the buffer's
    // size in bytes on entry (the caller resets it before each call); on 7 it is the text's
    // length without its NUL. When the text and its NUL do not fit: ADB_BUFFER_TOO_SMALL,
    // length = the size needed, buffer "" (when it has a byte), and the walk stays where it
    // is, so a call with a larger buffer gives the same entry. tag and ip may be null.
    [[nodiscard]] ADB_ERROR GetNextAddress(char* buffer, size_t& length,
                                           ADB_AUTHORIZATION_CLASS& cls, ADB_IMPORT_TAG* tag,
                                           uint32_t* ip);
    // Makes the next GetNextAddress start from the first entry.
    void Rewind();
    // How many entries one read of the walk takes (1, the default: every GetNextAddress reads
    // its entry afresh and so sees every change made meanwhile). A caller that takes the whole
    // list at once sets more (at most kAdbMaxWalkBatch), and GetNextAddress then gives the
    // entries read ahead until they run out; Rewind, Sort, Close and every change through this
    // instance drop them.
    void setWalkBatch(size_t entries);
    // Tells changes of the address database apart: the stamp differs from an earlier one of the
    // same opening when an entry was changed through this instance or another connection
    // committed a change meanwhile. 7, ADB_NOT_OPEN, ADB_FAILED.
    [[nodiscard]] ADB_ERROR changeStamp(std::pair<int64_t, int64_t>& stamp);
    // Sets this instance's walk order (name at first) and restarts the walk.
    ADB_ERROR Sort(ADB_SORT order);

    // --- Lookups (a caller that meets a few texts asks for them instead of walking) --------

    // The class of the entry whose text equals text without regard to ASCII case: 7, or
    // ADB_NOT_FOUND (also for a text that no entry can hold), ADB_NOT_OPEN, ADB_FAILED.
    [[nodiscard]] ADB_ERROR FindAddress(std::string_view text, ADB_AUTHORIZATION_CLASS& cls);
    // Whether an entry of class cls has a text with an "@" whose part after its first "@"
    // equals domain without regard to ASCII case (through the domain index): 7, or
    // ADB_NOT_FOUND, ADB_NOT_OPEN, ADB_FAILED.
    [[nodiscard]] ADB_ERROR FindDomainEntry(std::string_view domain, ADB_AUTHORIZATION_CLASS cls);
    // At least the number of entries, told without reading them (the largest row number):
    // 7, ADB_NOT_OPEN, ADB_FAILED.
    [[nodiscard]] ADB_ERROR EntriesAtMost(int64_t& count);
    ADB_ERROR GetSortType(ADB_SORT& order) const;

    // --- Whole files (synchronisation between the user's computers) -----------------------

    // Writes a consistent copy of the open address database to destPath (made anew, 0600; a
    // file there is replaced) through SQLite's online backup, never by copying the bytes of a
    // file that another connection may be writing. 7, ADB_NOT_OPEN, ADB_FAILED (nothing left
    // at destPath).
    [[nodiscard]] ADB_ERROR snapshotTo(const std::string& destPath);
    // Replaces the whole content of this computer's open address database by a received copy,
    // after the received copy passed every check of Initialize(path, false), through SQLite's
    // backup API in one write: every connection open on the file (other instances, other
    // processes) sees the new content at its next read. A rename over the file would leave
    // them on the old one. 7, ADB_REFUSED (the copy failed its checks; nothing changed),
    // ADB_NOT_OPEN, ADB_READ_ONLY, ADB_FAILED (nothing changed).
    [[nodiscard]] ADB_ERROR replaceFrom(const std::string& receivedPath);

    // --- Passcode, mode -----------------------------------------------------------------
    // Text getters write the text and its NUL into buffer (size bytes). A text that was never
    // stored: ADB_NOT_FOUND; one that does not fit: ADB_BUFFER_TOO_SMALL; the buffer holds ""
    // after every failure.

    [[nodiscard]] ADB_ERROR GetPassword(char* buffer, size_t size);
    [[nodiscard]] ADB_ERROR GetPassword(std::string& passcode);
    // 3 to 12 bytes, no control characters; else ADB_INVALID_ARGUMENT (nothing stored).
    [[nodiscard]] ADB_ERROR SetPassword(std::string_view passcode);
    [[nodiscard]] ADB_ERROR GetADBReceiptPassword(char* buffer, size_t size);
    [[nodiscard]] ADB_ERROR GetADBReceiptPassword(std::string& passcode);
    [[nodiscard]] ADB_ERROR SetADBReceiptPassword(std::string_view passcode);
    [[nodiscard]] ADB_ERROR GetAuthenticationMethod(ADB_METHOD& method);
    ADB_ERROR SetAuthenticationMethod(ADB_METHOD method);
    [[nodiscard]] ADB_ERROR GetAuthenticationControl(ADB_CONTROL& control);
    ADB_ERROR SetAuthenticationControl(ADB_CONTROL control);

    // --- Settings: a getter by reference (left unchanged on failure; ADB_NOT_FOUND when
    // never stored) and a setter by value each ----------------------------------------------

    [[nodiscard]] ADB_ERROR getHoldTime(int& days);
    ADB_ERROR setHoldTime(int days);
    [[nodiscard]] ADB_ERROR getReminderInterval(int& days);
    ADB_ERROR setReminderInterval(int days);
    [[nodiscard]] ADB_ERROR getServerTimeout(int& seconds);
    ADB_ERROR setServerTimeout(int seconds);
    [[nodiscard]] ADB_ERROR getLastReminderTime(time_t& when);
    ADB_ERROR setLastReminderTime(time_t when);
    [[nodiscard]] ADB_ERROR getTotalBlocked(long& total);
    ADB_ERROR setTotalBlocked(long total);
    // Adds one in the file itself (one UPDATE), so instances counting at once lose nothing.
    ADB_ERROR incrementTotalBlocked();
    [[nodiscard]] ADB_ERROR getTotalProcessed(long& total);
    ADB_ERROR setTotalProcessed(long total);
    ADB_ERROR incrementTotalProcessed();
    // Adds processed to TotalProcessed and blocked to TotalBlocked in one write (each as that
    // many increments would): 7, ADB_INVALID_ARGUMENT for a negative amount (nothing added).
    ADB_ERROR addToTotals(long processed, long blocked);
    [[nodiscard]] ADB_ERROR getRFAAttempts(int& attempts);
    ADB_ERROR setRFAAttempts(int attempts);
    [[nodiscard]] ADB_ERROR getRFACombined(bool& on);
    ADB_ERROR setRFACombined(bool on);
    [[nodiscard]] ADB_ERROR getDSNReporting(bool& on);
    ADB_ERROR setDSNReporting(bool on);
    [[nodiscard]] ADB_ERROR getMvaEnable(bool& on);
    ADB_ERROR setMvaEnable(bool on);
    [[nodiscard]] ADB_ERROR getAutoAuthorizeEnable(bool& on);
    ADB_ERROR setAutoAuthorizeEnable(bool on);
    [[nodiscard]] ADB_ERROR getDeleteMessage(bool& on);
    ADB_ERROR setDeleteMessage(bool on);
    [[nodiscard]] ADB_ERROR getShowActivity(bool& on);
    ADB_ERROR setShowActivity(bool on);
    // true: captioned spinning icon with balloon texts; false: plain spinning icon.
    [[nodiscard]] ADB_ERROR getProgressType(bool& captioned);
    ADB_ERROR setProgressType(bool captioned);
    [[nodiscard]] ADB_ERROR getIconToolTips(bool& on);
    ADB_ERROR setIconToolTips(bool on);
    [[nodiscard]] ADB_ERROR getQDBPopup(bool& on);
    ADB_ERROR setQDBPopup(bool on);
    [[nodiscard]] ADB_ERROR getQDBNewSoundEnable(bool& on);
    ADB_ERROR setQDBNewSoundEnable(bool on);
    [[nodiscard]] ADB_ERROR getQDBNewSoundFile(char* buffer, size_t size);
    [[nodiscard]] ADB_ERROR getQDBNewSoundFile(std::string& name);
    ADB_ERROR setQDBNewSoundFile(std::string_view name);
    [[nodiscard]] ADB_ERROR getQdbViewerDisable(bool& on);
    ADB_ERROR setQdbViewerDisable(bool on);
    [[nodiscard]] ADB_ERROR getHighSpeedInternetConnection(bool& on);
    ADB_ERROR setHighSpeedInternetConnection(bool on);
    // Server synchronisation: kept as the DWORD "RUV ADB Sync" of the HKCU SyncPoints key
    // (ruvutils::settings::kAdbSync; the key created when missing), the value the
    // synchronisation library reads, so the two never disagree.
    [[nodiscard]] ADB_ERROR getAdbSync(bool& on);
    ADB_ERROR setAdbSync(bool on);
    [[nodiscard]] ADB_ERROR getMVAMessageFile(char* buffer, size_t size);
    [[nodiscard]] ADB_ERROR getMVAMessageFile(std::string& name);
    ADB_ERROR setMVAMessageFile(std::string_view name);
    [[nodiscard]] ADB_ERROR getNyrArchitectureVersion(int& version);
    ADB_ERROR setNyrArchitectureVersion(int version);
    [[nodiscard]] ADB_ERROR getCurrentAccount(char* buffer, size_t size);
    [[nodiscard]] ADB_ERROR getCurrentAccount(std::string& name);
    ADB_ERROR setCurrentAccount(std::string_view name);
    // Colour names of the quarantine list ("Red", "Blue").
    [[nodiscard]] ADB_ERROR getBlockedColor(std::string& colour);
    ADB_ERROR setBlockedColor(std::string_view colour);
    [[nodiscard]] ADB_ERROR getPendingColor(std::string& colour);
    ADB_ERROR setPendingColor(std::string_view colour);

    // The program folder (see ::getProgramLocation).
    [[nodiscard]] static ADB_ERROR getProgramLocation(char* buffer, size_t size);
    [[nodiscard]] static ADB_ERROR getProgramLocation(std::string& folder);
    // This user's identity on this computer (see ::getCurrentIdentity).
    static ADB_ERROR getCurrentIdentity(ruvutils::cistring& identity);
    static ADB_ERROR getCurrentIdentity(std::string& identity);

private:
    struct Closer {
        void operator()(sqlite3* db) const noexcept;
    };
    using Handle = std::unique_ptr<sqlite3, Closer>;
    struct Finalizer {
        void operator()(sqlite3_stmt* s) const noexcept;
    };
    using Prepared = std::unique_ptr<sqlite3_stmt, Finalizer>;

    ADB_ERROR settings(sqlite3*& db);
    ADB_ERROR writable(sqlite3*& db) const;
    // The result of a write refused for its argument: the state's error first (not open,
    // read-only), else otherwise.
    ADB_ERROR writableOr(ADB_ERROR otherwise);
    // One entry's column set to value; what names it in the log.
    ADB_ERROR updateEntry(std::string_view text, const char* sql, int64_t value, const char* what);
    ADB_ERROR insert(std::string_view text, int cls, int tag);
    ADB_ERROR insertBatch(const std::vector<Entry>& entries, const EntryReport* report,
                          size_t* added);
    ADB_ERROR readInt(const char* name, int64_t& value);
    ADB_ERROR writeInt(const char* name, int64_t value);
    ADB_ERROR increment(const char* name);
    ADB_ERROR addToCounter(sqlite3* db, const char* name, int64_t amount);
    ADB_ERROR readText(const char* name, std::string& text);
    ADB_ERROR readTextInto(const char* name, char* buffer, size_t size);
    ADB_ERROR writeText(const char* name, std::string_view text, size_t maxBytes);
    ADB_ERROR readIntIn(const char* name, int64_t low, int64_t high, int64_t& value);
    ADB_ERROR readBool(const char* name, bool& on);
    ADB_ERROR readAhead();
    ADB_ERROR prepared(Prepared& statement, const char* sql);
    void dropReadAhead() {
        ahead_.clear();
        aheadNext_ = 0;
    }

    Handle adb_;
    Handle settings_;
    // The lookup statements, prepared at their first use and kept while the file is open
    // (declared after adb_, so that they are finalized first).
    Prepared findAddress_;
    Prepared findDomain_;
    std::string path_;
    bool readOnly_ = false;
    ADB_SORT sort_ = ADB_SORT_NAME;
    // The walk: the sort keys of the entry given last (none when walking_ is false).
    bool walking_ = false;
    std::string lastText_;
    std::string lastDomain_;
    std::string lastZone_;
    // Entries read ahead by the walk (setWalkBatch) and the next one to give.
    struct WalkEntry {
        std::string text;
        std::string domain;
        std::string zone;
        int64_t cls = 0;
        int64_t tag = 0;
        int64_t ip = 0;
    };
    size_t walkBatch_ = 1;
    std::vector<WalkEntry> ahead_;
    size_t aheadNext_ = 0;
};

// --- Library functions -----------------------------------------------------------------

// The account's address database file: data folder + "/" + fileNameFor(account name) +
// ".adb" ("" when the data folder cannot be made or the name is empty).
std::string adbPathFor(std::string_view accountName);

// Opens the account's address database (created when missing) on db: 1 opened, 0 not.
int loadAddressBook(CSentrelAdb& db, std::string_view accountName);

// Binds an opened database to this user and computer. The file carries no identity of its
// own, so this only confirms it: 7 when db has an address database open, else ADB_NOT_OPEN.
ADB_ERROR setAdbIdentToCurrent(CSentrelAdb& db);

// Closes db's address database: 1 closed, 0 when none was open.
int CloseAdb(CSentrelAdb& db);

// InsertAddress that reports nothing (a failure is logged). An existing entry keeps its class:
// callers that mean to change it follow with SetAuthorizationFlags.
void adbInsert(CSentrelAdb& db, std::string_view text, ADB_AUTHORIZATION_CLASS cls,
               ADB_IMPORT_TAG tag, uint32_t ip);

// The program folder (platform::programDir(): the library's own install location, never the
// host program's), without a trailing "/": 7, ADB_FAILED when unknown, ADB_BUFFER_TOO_SMALL.
[[nodiscard]] ADB_ERROR getProgramLocation(char* buffer, size_t size);
[[nodiscard]] ADB_ERROR getProgramLocation(std::string& folder);

// The identity that names this user's per-computer files (account name + identity +
// ".msgs", ".uidl", ".del"): "@" + fileNameFor(user name, 24) + "@" +
// fileNameFor(platform::computerName(), 24). The user name is the login name of the
// effective user id ("uid<number>" when it has none). At most 50 bytes, never a "/", and
// never mistaken for part of an escaped account name (escaped names hold no "@"). 7.
ADB_ERROR getCurrentIdentity(ruvutils::cistring& identity);
ADB_ERROR getCurrentIdentity(std::string& identity);

// Compares two secrets (passcodes, passwords) in time that does not depend on where they
// differ. Only the lengths may be learnt from the time taken.
[[nodiscard]] bool secureEquals(std::string_view a, std::string_view b) noexcept;

// The number of a strict dotted IPv4 text ("a.b.c.d", each 0..255 in decimal, 1 to 3 digits),
// first field in the most significant byte; 0 for any other text.
uint32_t adbIpNumber(std::string_view text);

} // namespace ruvadb
