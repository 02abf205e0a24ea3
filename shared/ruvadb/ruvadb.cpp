// ruvadb - CSentrelAdb on SQLite: address entries, their walk, settings and passcodes.
#include "ruvadb/ruvadb.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "platform/names.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "ruvadb/adbsql.h"
#include "ruvutils/log.h"
#include "ruvutils/settings_catalog.h"

using namespace ruvutils;

namespace ruvadb {

namespace {

// The settings store's file in the data folder. No account's file can have this name:
// theirs all end in one of the system's extensions (".adb", ".QDB", ...).
const char* const kSettingsFile = "settings.db";

// Setting names, as the system calls them.
const char* const kPassword = "Password";
const char* const kReceiptPassword = "ADBReceiptPassword";
const char* const kAuthenticationMethod = "AuthenticationMethod";
const char* const kAuthenticationControl = "AuthenticationControl";

// The walk's statements per sort order: the first entries, and the entries after the keys of
// the one given last (?1 zone, ?2 domain, ?3 text), at most ?4 of them. Each read is one short
// read that keeps no statement open, so a walk never holds a lock between calls; with the
// default of one entry a read, every call sees others' changes.
const char* const kSelect = "SELECT text, class, tag, ip, domain_key, zone_key FROM address ";
const char* const kFirst[] = {
    "ORDER BY text LIMIT ?4",
    "ORDER BY domain_key, text LIMIT ?4",
    "ORDER BY zone_key, domain_key, text LIMIT ?4",
};
const char* const kNext[] = {
    "WHERE text > ?3 ORDER BY text LIMIT ?4",
    "WHERE (domain_key, text) > (?2, ?3) ORDER BY domain_key, text LIMIT ?4",
    "WHERE (zone_key, domain_key, text) > (?1, ?2, ?3) ORDER BY zone_key, domain_key, text "
    "LIMIT ?4",
};

bool validClass(int cls) {
    return cls >= ADB_APPROVED_ADDRESS && cls <= ADB_BLOCKED_DOMAIN;
}
bool validTag(int tag) {
    return tag >= ADB_TAG_MANUAL && tag <= ADB_TAG_ADDRESS_BOOK;
}

bool validPasscode(std::string_view passcode) {
    if (passcode.size() < kAdbMinPasscodeBytes || passcode.size() > kAdbMaxPasscodeBytes)
        return false;
    for (unsigned char c : passcode)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

// Copies text and its NUL into a caller's buffer.
ADB_ERROR copyOut(std::string_view text, char* buffer, size_t size) {
    if (!buffer || size == 0)
        return ADB_INVALID_ARGUMENT;
    buffer[0] = '\0';
    if (text.size() >= size)
        return ADB_BUFFER_TOO_SMALL;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return ADB_SUCCESS;
}

std::string userName() {
    uid_t uid = ::geteuid();
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name &&
        found->pw_name[0] != '\0')
        return found->pw_name;
    return "uid" + std::to_string(static_cast<unsigned long>(uid));
}

} // namespace

// --- Library functions -----------------------------------------------------------------------

std::string adbPathFor(std::string_view accountName) {
    if (accountName.empty())
        return std::string();
    std::string dir = platform::dataDir();
    if (dir.empty())
        return std::string();
    return platform::joinPath(dir, platform::fileNameFor(accountName) + ".adb");
}

int loadAddressBook(CSentrelAdb& db, std::string_view accountName) {
    std::string path = adbPathFor(accountName);
    if (path.empty()) {
        logWrite("RuvAdb: no address database for an empty account name or data folder\n");
        db.Close();
        return 0;
    }
    return db.Initialize(path, true) == ADB_SUCCESS ? 1 : 0;
}

ADB_ERROR setAdbIdentToCurrent(CSentrelAdb& db) {
    return db.isOpen() ? ADB_SUCCESS : ADB_NOT_OPEN;
}

int CloseAdb(CSentrelAdb& db) {
    return db.Close() ? 1 : 0;
}

void adbInsert(CSentrelAdb& db, std::string_view text, ADB_AUTHORIZATION_CLASS cls,
               ADB_IMPORT_TAG tag, uint32_t ip) {
    ADB_ERROR e = db.InsertAddress(text, cls, tag, ip);
    if (e != ADB_SUCCESS && e != ADB_ALREADY_PRESENT)
        logWrite("RuvAdb: entry not added (error %d)\n", static_cast<int>(e));
}

ADB_ERROR getProgramLocation(char* buffer, size_t size) {
    std::string folder;
    ADB_ERROR e = getProgramLocation(folder);
    if (e != ADB_SUCCESS) {
        copyOut("", buffer, size);
        return e;
    }
    return copyOut(folder, buffer, size);
}

ADB_ERROR getProgramLocation(std::string& folder) {
    folder = platform::programDir();
    return folder.empty() ? ADB_FAILED : ADB_SUCCESS;
}

ADB_ERROR getCurrentIdentity(std::string& identity) {
    identity = "@" + platform::fileNameFor(userName(), 24) + "@" +
               platform::fileNameFor(platform::computerName(), 24);
    return ADB_SUCCESS;
}

ADB_ERROR getCurrentIdentity(cistring& identity) {
    std::string text;
    ADB_ERROR e = getCurrentIdentity(text);
    identity = toCi(text);
    return e;
}

bool secureEquals(std::string_view a, std::string_view b) noexcept {
    // Every byte of a is looked at whatever the contents; only the lengths steer the loop.
    volatile unsigned char diff = a.size() != b.size() ? 1 : 0;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff = diff | (static_cast<unsigned char>(a[i]) ^ y);
    }
    return diff == 0;
}

uint32_t adbIpNumber(std::string_view text) {
    uint32_t number = 0;
    size_t pos = 0;
    for (int field = 0; field < 4; ++field) {
        if (field > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return 0;
            ++pos;
        }
        unsigned value = 0;
        size_t digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return 0;
        number = (number << 8) | value;
    }
    return pos == text.size() ? number : 0;
}

// --- CSentrelAdb -------------------------------------------------------------------------------

void CSentrelAdb::Closer::operator()(sqlite3* db) const noexcept {
    sqlite3_close_v2(db);
}

void CSentrelAdb::Finalizer::operator()(sqlite3_stmt* s) const noexcept {
    sqlite3_finalize(s);
}

CSentrelAdb::CSentrelAdb() = default;
CSentrelAdb::~CSentrelAdb() = default;
CSentrelAdb::CSentrelAdb(CSentrelAdb&&) noexcept = default;
CSentrelAdb& CSentrelAdb::operator=(CSentrelAdb&&) noexcept = default;

ADB_ERROR CSentrelAdb::Initialize(std::string_view path, bool local) {
    Close();
    if (path.empty() || path.find('\0') != std::string_view::npos)
        return ADB_INVALID_ARGUMENT;
    std::string file(path);
    bool refused = true;
    std::optional<ruvadb::Db> db = local
                                       ? ruvadb::openLocal(file, ruvadb::FileKind::Address, refused)
                                       : ruvadb::openReceived(file, kAdbReceivedMaxBytes);
    if (!db)
        return refused ? ADB_REFUSED : ADB_FAILED;
    adb_.reset(db->release());
    path_ = std::move(file);
    readOnly_ = !local;
    return ADB_SUCCESS;
}

ADB_ERROR CSentrelAdb::Synchronize() {
    if (!adb_)
        return ADB_NOT_OPEN;
    Rewind();
    return ADB_SUCCESS;
}

ADB_ERROR CSentrelAdb::Persist() {
    // Nothing is ever left uncommitted between calls; a transaction found open here would be
    // a fault of ours, and is committed rather than lost.
    if (adb_ && !sqlite3_get_autocommit(adb_.get()) &&
        !ruvadb::exec(adb_.get(), "COMMIT", "committing"))
        return ADB_FAILED;
    return ADB_SUCCESS;
}

bool CSentrelAdb::Close() {
    bool wasOpen = adb_ != nullptr;
    findAddress_.reset();
    findDomain_.reset();
    adb_.reset();
    path_.clear();
    readOnly_ = false;
    Rewind();
    return wasOpen;
}

ADB_ERROR CSentrelAdb::writable(sqlite3*& db) const {
    if (!adb_)
        return ADB_NOT_OPEN;
    if (readOnly_)
        return ADB_READ_ONLY;
    db = adb_.get();
    return ADB_SUCCESS;
}

ADB_ERROR CSentrelAdb::insert(std::string_view text, int cls, int tag) {
    dropReadAhead();
    sqlite3* db = nullptr;
    if (ADB_ERROR e = writable(db); e != ADB_SUCCESS)
        return e;
    if (!ruvadb::storableText(text) || !validClass(cls) || !validTag(tag))
        return ADB_INVALID_ARGUMENT;
    uint32_t ip = adbIpNumber(text);
    Stmt s(db, "INSERT INTO address(text, class, tag, ip, domain_key, zone_key)"
               " VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(text) DO NOTHING");
    s.bind(1, text);
    s.bind(2, int64_t{cls});
    s.bind(3, int64_t{tag});
    s.bind(4, int64_t{ip});
    s.bind(5, ruvadb::domainKey(text, ip));
    s.bind(6, ruvadb::zoneKey(text, ip));
    if (s.step() != SQLITE_DONE) {
        logWrite("RuvAdb: insert into [%s] failed: %s\n", path_.c_str(), sqlite3_errmsg(db));
        return ADB_FAILED;
    }
    return sqlite3_changes(db) > 0 ? ADB_SUCCESS : ADB_ALREADY_PRESENT;
}

ADB_ERROR CSentrelAdb::InsertAddress(std::string_view text, ADB_AUTHORIZATION_CLASS cls,
                                     ADB_IMPORT_TAG tag, uint32_t) {
    return insert(text, cls, tag);
}

ADB_ERROR CSentrelAdb::InsertIPAddress(std::string_view text, ADB_AUTHORIZATION_CLASS cls,
                                       ADB_IMPORT_TAG tag, uint32_t) {
    return insert(text, cls, tag);
}

ADB_ERROR CSentrelAdb::SetAuthorizationFlags(std::string_view text, ADB_AUTHORIZATION_CLASS cls) {
    if (!validClass(cls))
        return writableOr(ADB_INVALID_ARGUMENT);
    return updateEntry(text, "UPDATE address SET class = ?1 WHERE text = ?2", cls, "class");
}

ADB_ERROR CSentrelAdb::DeleteAddress(std::string_view text) {
    dropReadAhead();
    sqlite3* db = nullptr;
    if (ADB_ERROR e = writable(db); e != ADB_SUCCESS)
        return e;
    Stmt s(db, "DELETE FROM address WHERE text = ?1");
    s.bind(1, text);
    if (s.step() != SQLITE_DONE) {
        logWrite("RuvAdb: delete in [%s] failed: %s\n", path_.c_str(), sqlite3_errmsg(db));
        return ADB_FAILED;
    }
    return sqlite3_changes(db) > 0 ? ADB_SUCCESS : ADB_NOT_FOUND;
}

ADB_ERROR CSentrelAdb::GetImportTag(std::string_view text, ADB_IMPORT_TAG& tag) {
    if (!adb_)
        return ADB_NOT_OPEN;
    Stmt s(adb_.get(), "SELECT tag FROM address WHERE text = ?1");
    s.bind(1, text);
    int rc = s.step();
    if (rc == SQLITE_DONE)
        return ADB_NOT_FOUND;
    if (rc != SQLITE_ROW || !validTag(static_cast<int>(s.columnInt(0)))) {
        logWrite("RuvAdb: tag read in [%s] failed: %s\n", path_.c_str(),
                 sqlite3_errmsg(adb_.get()));
        return ADB_FAILED;
    }
    tag = static_cast<ADB_IMPORT_TAG>(s.columnInt(0));
    return ADB_SUCCESS;
}

ADB_ERROR CSentrelAdb::SetImportTag(std::string_view text, ADB_IMPORT_TAG tag) {
    if (!validTag(tag))
        return writableOr(ADB_INVALID_ARGUMENT);
    return updateEntry(text, "UPDATE address SET tag = ?1 WHERE text = ?2", tag, "tag");
}

ADB_ERROR CSentrelAdb::writableOr(ADB_ERROR otherwise) {
    dropReadAhead();
    sqlite3* db = nullptr;
    if (ADB_ERROR e = writable(db); e != ADB_SUCCESS)
        return e;
    return otherwise;
}

ADB_ERROR CSentrelAdb::updateEntry(std::string_view text, const char* sql, int64_t value,
                                   const char* what) {
    dropReadAhead();
    sqlite3* db = nullptr;
    if (ADB_ERROR e = writable(db); e != ADB_SUCCESS)
        return e;
    Stmt s(db, sql);
    s.bind(1, value);
    s.bind(2, text);
    if (s.step() != SQLITE_DONE) {
        logWrite("RuvAdb: %s change in [%s] failed: %s\n", what, path_.c_str(), sqlite3_errmsg(db));
        return ADB_FAILED;
    }
    return sqlite3_changes(db) > 0 ? ADB_SUCCESS : ADB_NOT_FOUND;
}

ADB_ERROR CSentrelAdb::readAhead() {
    ahead_.clear();
    aheadNext_ = 0;
    std::string sql = std::string(kSelect) + (walking_ ? kNext[sort_] : kFirst[sort_]);
    Stmt s(adb_.get(), sql.c_str());
    if (walking_) {
        s.bind(1, lastZone_);
        s.bind(2, lastDomain_);
        s.bind(3, lastText_);
    }
    s.bind(4, static_cast<int64_t>(walkBatch_));
    for (;;) {
        int rc = s.step();
        if (rc == SQLITE_DONE)
            return ADB_SUCCESS;
        if (rc != SQLITE_ROW) {
            logWrite("RuvAdb: walk of [%s] failed: %s\n", path_.c_str(),
                     sqlite3_errmsg(adb_.get()));
            ahead_.clear();
            return ADB_FAILED;
        }
        WalkEntry entry;
        entry.text = s.columnText(0);
        entry.cls = s.columnInt(1);
        entry.tag = s.columnInt(2);
        entry.ip = s.columnInt(3);
        entry.domain = s.columnText(4);
        entry.zone = s.columnText(5);
        ahead_.push_back(std::move(entry));
    }
}

void CSentrelAdb::setWalkBatch(size_t entries) {
    walkBatch_ = std::clamp<size_t>(entries, 1, kAdbMaxWalkBatch);
    ahead_.clear();
    aheadNext_ = 0;
}

ADB_ERROR CSentrelAdb::GetNextAddress(char* buffer, size_t& length, ADB_AUTHORIZATION_CLASS& cls,
                                      ADB_IMPORT_TAG* tag, uint32_t* ip) {
    if (!buffer || length == 0)
        return ADB_INVALID_ARGUMENT;
    buffer[0] = '\0';
    if (!adb_)
        return ADB_NOT_OPEN;
    if (aheadNext_ >= ahead_.size()) {
        if (ADB_ERROR e = readAhead(); e != ADB_SUCCESS)
            return e;
        if (ahead_.empty()) {
            Rewind();
            return ADB_NO_MORE_ENTRIES;
        }
    }
    const WalkEntry& entry = ahead_[aheadNext_];
    const std::string_view text = entry.text;
    if (!validClass(static_cast<int>(entry.cls)) || !validTag(static_cast<int>(entry.tag)) ||
        entry.ip < 0 || entry.ip > 0xFFFFFFFFll) {
        logWrite("RuvAdb: [%s] holds an invalid entry\n", path_.c_str());
        // Read again at the next call, as an entry read alone would be.
        ahead_.clear();
        aheadNext_ = 0;
        return ADB_FAILED;
    }
    if (text.size() >= length) {
        // The walk stays on this entry: a larger buffer gets it next time.
        length = text.size() + 1;
        return ADB_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    length = text.size();
    cls = static_cast<ADB_AUTHORIZATION_CLASS>(entry.cls);
    if (tag)
        *tag = static_cast<ADB_IMPORT_TAG>(entry.tag);
    if (ip)
        *ip = static_cast<uint32_t>(entry.ip);
    walking_ = true;
    lastText_ = entry.text;
    lastDomain_ = entry.domain;
    lastZone_ = entry.zone;
    ++aheadNext_;
    return ADB_SUCCESS;
}

ADB_ERROR CSentrelAdb::prepared(Prepared& statement, const char* sql) {
    if (statement)
        return ADB_SUCCESS;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(adb_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) !=
        SQLITE_OK) {
        logWrite("RuvAdb: lookup in [%s] failed: %s\n", path_.c_str(), sqlite3_errmsg(adb_.get()));
        sqlite3_finalize(raw);
        return ADB_FAILED;
    }
    statement.reset(raw);
    return ADB_SUCCESS;
}

ADB_ERROR CSentrelAdb::FindAddress(std::string_view text, ADB_AUTHORIZATION_CLASS& cls) {
    if (!adb_)
        return ADB_NOT_OPEN;
    if (!ruvadb::storableText(text))
        return ADB_NOT_FOUND; // no entry holds such a text
    // The text column's own collation (NOCASE) decides, through its unique index.
    if (ADB_ERROR e = prepared(findAddress_, "SELECT class FROM address WHERE text = ?1");
        e != ADB_SUCCESS)
        return e;
    sqlite3_stmt* s = findAddress_.get();
    int rc = sqlite3_bind_text(s, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(s);
    const int64_t found = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    // Reset at once: no read lock is kept between calls.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc == SQLITE_DONE)
        return ADB_NOT_FOUND;
    if (rc != SQLITE_ROW || !validClass(static_cast<int>(found))) {
        logWrite("RuvAdb: lookup in [%s] failed: %s\n", path_.c_str(),
                 rc == SQLITE_ROW ? "invalid class" : sqlite3_errmsg(adb_.get()));
        return ADB_FAILED;
    }
    cls = static_cast<ADB_AUTHORIZATION_CLASS>(found);
    return ADB_SUCCESS;
}

ADB_ERROR CSentrelAdb::FindDomainEntry(std::string_view domain, ADB_AUTHORIZATION_CLASS cls) {
    if (!adb_)
        return ADB_NOT_OPEN;
    // domain_key holds the part after the first "@" in lower case (ASCII): a part that no
    // storable text holds is in no entry.
    if (domain.size() >= kAdbMaxTextBytes)
        return ADB_NOT_FOUND;
    for (unsigned char c : domain)
        if (c < 0x20 || c == 0x7F)
            return ADB_NOT_FOUND;
    if (ADB_ERROR e = prepared(findDomain_, "SELECT 1 FROM address WHERE domain_key = ?1 AND"
                                            " class = ?2 AND instr(text, '@') > 0 LIMIT 1");
        e != ADB_SUCCESS)
        return e;
    const std::string key = ruvadb::lowerAscii(domain);
    sqlite3_stmt* s = findDomain_.get();
    int rc = sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(s, 2, cls);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc == SQLITE_ROW)
        return ADB_SUCCESS;
    if (rc == SQLITE_DONE)
        return ADB_NOT_FOUND;
    logWrite("RuvAdb: lookup in [%s] failed: %s\n", path_.c_str(), sqlite3_errmsg(adb_.get()));
    return ADB_FAILED;
}

ADB_ERROR CSentrelAdb::EntriesAtMost(int64_t& count) {
    if (!adb_)
        return ADB_NOT_OPEN;
    Stmt s(adb_.get(), "SELECT max(rowid) FROM address");
    if (s.step() != SQLITE_ROW) {
        logWrite("RuvAdb: count of [%s] failed: %s\n", path_.c_str(), sqlite3_errmsg(adb_.get()));
        return ADB_FAILED;
    }
    count = s.columnType(0) == SQLITE_INTEGER ? s.columnInt(0) : 0;
    return ADB_SUCCESS;
}

ADB_ERROR CSentrelAdb::changeStamp(std::pair<int64_t, int64_t>& stamp) {
    if (!adb_)
        return ADB_NOT_OPEN;
    Stmt s(adb_.get(), "PRAGMA data_version");
    if (s.step() != SQLITE_ROW) {
        logWrite("RuvAdb: [%s] cannot tell its version: %s\n", path_.c_str(),
                 sqlite3_errmsg(adb_.get()));
        return ADB_FAILED;
    }
    stamp = {sqlite3_total_changes64(adb_.get()), s.columnInt(0)};
    return ADB_SUCCESS;
}

void CSentrelAdb::Rewind() {
    ahead_.clear();
    aheadNext_ = 0;
    walking_ = false;
    lastText_.clear();
    lastDomain_.clear();
    lastZone_.clear();
}

ADB_ERROR CSentrelAdb::Sort(ADB_SORT order) {
    if (order < ADB_SORT_NAME || order > ADB_SORT_ZONE)
        return ADB_INVALID_ARGUMENT;
    sort_ = order;
    Rewind();
    return ADB_SUCCESS;
}

ADB_ERROR CSentrelAdb::GetSortType(ADB_SORT& order) const {
    order = sort_;
    return ADB_SUCCESS;
}

// --- Settings ----------------------------------------------------------------------------------

ADB_ERROR CSentrelAdb::settings(sqlite3*& db) {
    if (!settings_) {
        std::string dir = platform::dataDir();
        if (dir.empty()) {
            logWrite("RuvAdb: no data folder for the settings store\n");
            return ADB_FAILED;
        }
        bool refused = false;
        std::optional<ruvadb::Db> opened = ruvadb::openLocal(platform::joinPath(dir, kSettingsFile),
                                                             ruvadb::FileKind::Settings, refused);
        if (!opened)
            return refused ? ADB_REFUSED : ADB_FAILED;
        settings_.reset(opened->release());
    }
    db = settings_.get();
    return ADB_SUCCESS;
}

ADB_ERROR CSentrelAdb::readInt(const char* name, int64_t& value) {
    sqlite3* db = nullptr;
    if (ADB_ERROR e = settings(db); e != ADB_SUCCESS)
        return e;
    Stmt s(db, "SELECT value FROM setting WHERE name = ?1");
    s.bind(1, std::string_view(name));
    int rc = s.step();
    if (rc == SQLITE_DONE)
        return ADB_NOT_FOUND;
    if (rc != SQLITE_ROW || s.columnType(0) != SQLITE_INTEGER) {
        logWrite("RuvAdb: setting %s cannot be read: %s\n", name,
                 rc == SQLITE_ROW ? "not a number" : sqlite3_errmsg(db));
        return ADB_FAILED;
    }
    value = s.columnInt(0);
    return ADB_SUCCESS;
}

ADB_ERROR CSentrelAdb::readIntIn(const char* name, int64_t low, int64_t high, int64_t& value) {
    int64_t v = 0;
    ADB_ERROR e = readInt(name, v);
    if (e != ADB_SUCCESS)
        return e;
    if (v < low || v > high) {
        logWrite("RuvAdb: setting %s holds %lld, out of range\n", name, static_cast<long long>(v));
        return ADB_FAILED;
    }
    value = v;
    return ADB_SUCCESS;
}

ADB_ERROR CSentrelAdb::readBool(const char* name, bool& on) {
    int64_t v = 0;
    ADB_ERROR e = readInt(name, v);
    if (e == ADB_SUCCESS)
        on = v != 0;
    return e;
}

ADB_ERROR CSentrelAdb::writeInt(const char* name, int64_t value) {
    sqlite3* db = nullptr;
    if (ADB_ERROR e = settings(db); e != ADB_SUCCESS)
        return e;
    Stmt s(db, "INSERT INTO setting(name, value) VALUES(?1, ?2)"
               " ON CONFLICT(name) DO UPDATE SET value = excluded.value");
    s.bind(1, std::string_view(name));
    s.bind(2, value);
    if (s.step() != SQLITE_DONE) {
        logWrite("RuvAdb: setting %s cannot be stored: %s\n", name, sqlite3_errmsg(db));
        return ADB_FAILED;
    }
    return ADB_SUCCESS;
}

ADB_ERROR CSentrelAdb::increment(const char* name) {
    sqlite3* db = nullptr;
    if (ADB_ERROR e = settings(db); e != ADB_SUCCESS)
        return e;
    // One statement: the addition happens inside the file's write lock.
    Stmt s(db, "INSERT INTO setting(name, value) VALUES(?1, 1) ON CONFLICT(name) DO UPDATE SET"
               " value = CASE WHEN typeof(value) = 'integer' AND value < 9223372036854775807"
               " THEN value + 1 ELSE value END");
    s.bind(1, std::string_view(name));
    if (s.step() != SQLITE_DONE) {
        logWrite("RuvAdb: counter %s cannot be stored: %s\n", name, sqlite3_errmsg(db));
        return ADB_FAILED;
    }
    return ADB_SUCCESS;
}

ADB_ERROR CSentrelAdb::addToCounter(sqlite3* db, const char* name, int64_t amount) {
    // As increment, amount times: a number stops at the largest one, anything else stays.
    Stmt s(db, "INSERT INTO setting(name, value) VALUES(?1, ?2) ON CONFLICT(name) DO UPDATE SET"
               " value = CASE WHEN typeof(value) <> 'integer' THEN value"
               " WHEN value > 9223372036854775807 - ?2 THEN 9223372036854775807"
               " ELSE value + ?2 END");
    s.bind(1, std::string_view(name));
    s.bind(2, amount);
    if (s.step() != SQLITE_DONE) {
        logWrite("RuvAdb: counter %s cannot be stored: %s\n", name, sqlite3_errmsg(db));
        return ADB_FAILED;
    }
    return ADB_SUCCESS;
}

ADB_ERROR CSentrelAdb::addToTotals(long processed, long blocked) {
    if (processed < 0 || blocked < 0)
        return ADB_INVALID_ARGUMENT;
    if (processed == 0 && blocked == 0)
        return ADB_SUCCESS;
    sqlite3* db = nullptr;
    if (ADB_ERROR e = settings(db); e != ADB_SUCCESS)
        return e;
    // One write transaction for both counters.
    if (!ruvadb::exec(db, "BEGIN IMMEDIATE", "counting"))
        return ADB_FAILED;
    bool ok = (processed == 0 || addToCounter(db, "TotalProcessed", processed) == ADB_SUCCESS) &&
              (blocked == 0 || addToCounter(db, "TotalBlocked", blocked) == ADB_SUCCESS);
    if (!ok || !ruvadb::exec(db, "COMMIT", "counting")) {
        ruvadb::exec(db, "ROLLBACK", "undoing the counts");
        return ADB_FAILED;
    }
    return ADB_SUCCESS;
}

ADB_ERROR CSentrelAdb::readText(const char* name, std::string& text) {
    sqlite3* db = nullptr;
    if (ADB_ERROR e = settings(db); e != ADB_SUCCESS)
        return e;
    Stmt s(db, "SELECT value FROM setting WHERE name = ?1");
    s.bind(1, std::string_view(name));
    int rc = s.step();
    if (rc == SQLITE_DONE)
        return ADB_NOT_FOUND;
    std::string_view v = rc == SQLITE_ROW ? s.columnText(0) : std::string_view();
    if (rc != SQLITE_ROW || s.columnType(0) != SQLITE_TEXT || v.size() > kAdbMaxSettingBytes ||
        v.find('\0') != std::string_view::npos) {
        logWrite("RuvAdb: setting %s cannot be read: %s\n", name,
                 rc == SQLITE_ROW ? "not a valid text" : sqlite3_errmsg(db));
        return ADB_FAILED;
    }
    text.assign(v);
    return ADB_SUCCESS;
}

ADB_ERROR CSentrelAdb::readTextInto(const char* name, char* buffer, size_t size) {
    if (!buffer || size == 0)
        return ADB_INVALID_ARGUMENT;
    buffer[0] = '\0';
    std::string text;
    ADB_ERROR e = readText(name, text);
    return e == ADB_SUCCESS ? copyOut(text, buffer, size) : e;
}

ADB_ERROR CSentrelAdb::writeText(const char* name, std::string_view text, size_t maxBytes) {
    if (text.size() > maxBytes || text.find('\0') != std::string_view::npos)
        return ADB_INVALID_ARGUMENT;
    sqlite3* db = nullptr;
    if (ADB_ERROR e = settings(db); e != ADB_SUCCESS)
        return e;
    Stmt s(db, "INSERT INTO setting(name, value) VALUES(?1, ?2)"
               " ON CONFLICT(name) DO UPDATE SET value = excluded.value");
    s.bind(1, std::string_view(name));
    s.bind(2, text);
    if (s.step() != SQLITE_DONE) {
        logWrite("RuvAdb: setting %s cannot be stored: %s\n", name, sqlite3_errmsg(db));
        return ADB_FAILED;
    }
    return ADB_SUCCESS;
}

// Passcode and mode.

ADB_ERROR CSentrelAdb::GetPassword(char* buffer, size_t size) {
    return readTextInto(kPassword, buffer, size);
}
ADB_ERROR CSentrelAdb::GetPassword(std::string& passcode) {
    return readText(kPassword, passcode);
}
ADB_ERROR CSentrelAdb::SetPassword(std::string_view passcode) {
    if (!validPasscode(passcode))
        return ADB_INVALID_ARGUMENT;
    return writeText(kPassword, passcode, kAdbMaxPasscodeBytes);
}
ADB_ERROR CSentrelAdb::GetADBReceiptPassword(char* buffer, size_t size) {
    return readTextInto(kReceiptPassword, buffer, size);
}
ADB_ERROR CSentrelAdb::GetADBReceiptPassword(std::string& passcode) {
    return readText(kReceiptPassword, passcode);
}
ADB_ERROR CSentrelAdb::SetADBReceiptPassword(std::string_view passcode) {
    if (!validPasscode(passcode))
        return ADB_INVALID_ARGUMENT;
    return writeText(kReceiptPassword, passcode, kAdbMaxPasscodeBytes);
}

ADB_ERROR CSentrelAdb::GetAuthenticationMethod(ADB_METHOD& method) {
    int64_t v = 0;
    ADB_ERROR e = readIntIn(kAuthenticationMethod, ADB_METHOD_SECRET, ADB_METHOD_GRAPHIC, v);
    if (e == ADB_SUCCESS)
        method = static_cast<ADB_METHOD>(v);
    return e;
}
ADB_ERROR CSentrelAdb::SetAuthenticationMethod(ADB_METHOD method) {
    if (method != ADB_METHOD_SECRET && method != ADB_METHOD_GRAPHIC)
        return ADB_INVALID_ARGUMENT;
    return writeInt(kAuthenticationMethod, method);
}
ADB_ERROR CSentrelAdb::GetAuthenticationControl(ADB_CONTROL& control) {
    int64_t v = 0;
    ADB_ERROR e = readIntIn(kAuthenticationControl, ADB_PROTECTION_ON, ADB_PROTECTION_OFF, v);
    if (e == ADB_SUCCESS)
        control = static_cast<ADB_CONTROL>(v);
    return e;
}
ADB_ERROR CSentrelAdb::SetAuthenticationControl(ADB_CONTROL control) {
    if (control != ADB_PROTECTION_ON && control != ADB_PROTECTION_OFF)
        return ADB_INVALID_ARGUMENT;
    return writeInt(kAuthenticationControl, control);
}

// Plain settings: the name of the setting is the name in the getter and setter.

#define RUVADB_INT_SETTING(Name, Type, Low, High)                                                  \
    ADB_ERROR CSentrelAdb::get##Name(Type& value) {                                                \
        int64_t v = 0;                                                                             \
        ADB_ERROR e = readIntIn(#Name, Low, High, v);                                              \
        if (e == ADB_SUCCESS)                                                                      \
            value = static_cast<Type>(v);                                                          \
        return e;                                                                                  \
    }                                                                                              \
    ADB_ERROR CSentrelAdb::set##Name(Type value) {                                                 \
        return writeInt(#Name, value);                                                             \
    }

#define RUVADB_BOOL_SETTING(Name)                                                                  \
    ADB_ERROR CSentrelAdb::get##Name(bool& on) {                                                   \
        return readBool(#Name, on);                                                                \
    }                                                                                              \
    ADB_ERROR CSentrelAdb::set##Name(bool on) {                                                    \
        return writeInt(#Name, on ? 1 : 0);                                                        \
    }

#define RUVADB_TEXT_SETTING(Name)                                                                  \
    ADB_ERROR CSentrelAdb::get##Name(char* buffer, size_t size) {                                  \
        return readTextInto(#Name, buffer, size);                                                  \
    }                                                                                              \
    ADB_ERROR CSentrelAdb::get##Name(std::string& text) {                                          \
        return readText(#Name, text);                                                              \
    }                                                                                              \
    ADB_ERROR CSentrelAdb::set##Name(std::string_view text) {                                      \
        return writeText(#Name, text, kAdbMaxSettingBytes);                                        \
    }

RUVADB_INT_SETTING(HoldTime, int, INT_MIN, INT_MAX)
RUVADB_INT_SETTING(ReminderInterval, int, INT_MIN, INT_MAX)
RUVADB_INT_SETTING(ServerTimeout, int, INT_MIN, INT_MAX)
RUVADB_INT_SETTING(LastReminderTime, time_t, INT64_MIN, INT64_MAX)
RUVADB_INT_SETTING(TotalBlocked, long, LONG_MIN, LONG_MAX)
RUVADB_INT_SETTING(TotalProcessed, long, LONG_MIN, LONG_MAX)
RUVADB_INT_SETTING(RFAAttempts, int, INT_MIN, INT_MAX)
RUVADB_INT_SETTING(NyrArchitectureVersion, int, INT_MIN, INT_MAX)

RUVADB_BOOL_SETTING(RFACombined)
RUVADB_BOOL_SETTING(DSNReporting)
RUVADB_BOOL_SETTING(MvaEnable)
RUVADB_BOOL_SETTING(AutoAuthorizeEnable)
RUVADB_BOOL_SETTING(DeleteMessage)
RUVADB_BOOL_SETTING(ShowActivity)
RUVADB_BOOL_SETTING(ProgressType)
RUVADB_BOOL_SETTING(IconToolTips)
RUVADB_BOOL_SETTING(QDBPopup)
RUVADB_BOOL_SETTING(QDBNewSoundEnable)
RUVADB_BOOL_SETTING(QdbViewerDisable)
RUVADB_BOOL_SETTING(HighSpeedInternetConnection)

RUVADB_TEXT_SETTING(QDBNewSoundFile)
RUVADB_TEXT_SETTING(MVAMessageFile)
RUVADB_TEXT_SETTING(CurrentAccount)

#undef RUVADB_INT_SETTING
#undef RUVADB_BOOL_SETTING
#undef RUVADB_TEXT_SETTING

ADB_ERROR CSentrelAdb::getBlockedColor(std::string& colour) {
    return readText("BlockedColor", colour);
}
ADB_ERROR CSentrelAdb::setBlockedColor(std::string_view colour) {
    return writeText("BlockedColor", colour, kAdbMaxSettingBytes);
}
ADB_ERROR CSentrelAdb::getPendingColor(std::string& colour) {
    return readText("PendingColor", colour);
}
ADB_ERROR CSentrelAdb::setPendingColor(std::string_view colour) {
    return writeText("PendingColor", colour, kAdbMaxSettingBytes);
}

// Server synchronisation is kept where the synchronisation library reads it: the value
// "RUV ADB Sync" of the user's SyncPoints key, so switching it here switches it there.
ADB_ERROR CSentrelAdb::getAdbSync(bool& on) {
    platform::RegKey key;
    platform::RegStatus st = key.open(ruvutils::settings::kAdbSync.hive,
                                      ruvutils::settings::kAdbSync.key, platform::RegAccess::Read);
    uint32_t value = 0;
    if (st == platform::kRegSuccess)
        st = key.getDword(ruvutils::settings::kAdbSync.value, value);
    if (st == platform::kRegNotFound)
        return ADB_NOT_FOUND;
    if (st != platform::kRegSuccess) {
        logWrite("RuvAdb: server synchronisation switch cannot be read (%d)\n",
                 static_cast<int>(st));
        return ADB_FAILED;
    }
    on = value != 0;
    return ADB_SUCCESS;
}

ADB_ERROR CSentrelAdb::setAdbSync(bool on) {
    platform::RegKey key;
    platform::RegStatus st =
        key.create(ruvutils::settings::kAdbSync.hive, ruvutils::settings::kAdbSync.key);
    if (st == platform::kRegSuccess)
        st = key.setDword(ruvutils::settings::kAdbSync.value, on ? 1 : 0);
    if (st != platform::kRegSuccess) {
        logWrite("RuvAdb: server synchronisation switch cannot be stored (%d)\n",
                 static_cast<int>(st));
        return ADB_FAILED;
    }
    return ADB_SUCCESS;
}

ADB_ERROR CSentrelAdb::incrementTotalBlocked() {
    return increment("TotalBlocked");
}
ADB_ERROR CSentrelAdb::incrementTotalProcessed() {
    return increment("TotalProcessed");
}

ADB_ERROR CSentrelAdb::getProgramLocation(char* buffer, size_t size) {
    return ruvadb::getProgramLocation(buffer, size);
}
ADB_ERROR CSentrelAdb::getProgramLocation(std::string& folder) {
    return ruvadb::getProgramLocation(folder);
}
ADB_ERROR CSentrelAdb::getCurrentIdentity(cistring& identity) {
    return ruvadb::getCurrentIdentity(identity);
}
ADB_ERROR CSentrelAdb::getCurrentIdentity(std::string& identity) {
    return ruvadb::getCurrentIdentity(identity);
}

// --- Batches and whole files -------------------------------------------------------------------

namespace {

// Runs a backup step to its end, waiting while either side is busy (as a busy time-out would).
int runBackup(sqlite3* dest, sqlite3* source) {
    sqlite3_backup* backup = sqlite3_backup_init(dest, "main", source, "main");
    if (!backup)
        return sqlite3_errcode(dest);
    int rc = SQLITE_OK;
    for (int waited = 0; waited < 1000; ++waited) {
        rc = sqlite3_backup_step(backup, -1);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED)
            break;
        sqlite3_sleep(10);
    }
    int finished = sqlite3_backup_finish(backup);
    return rc == SQLITE_DONE ? finished : rc;
}

} // namespace

ADB_ERROR CSentrelAdb::InsertAddresses(const std::vector<Entry>& entries, size_t* added) {
    return insertBatch(entries, nullptr, added);
}

ADB_ERROR CSentrelAdb::InsertAddresses(const std::vector<Entry>& entries, const EntryReport& report,
                                       size_t* added) {
    return insertBatch(entries, &report, added);
}

// One transaction for the whole batch. Without a report, an entry that cannot be stored
// refuses the batch before it starts; with one, it is skipped and told.
ADB_ERROR CSentrelAdb::insertBatch(const std::vector<Entry>& entries, const EntryReport* report,
                                   size_t* added) {
    dropReadAhead();
    if (added)
        *added = 0;
    sqlite3* db = nullptr;
    if (ADB_ERROR e = writable(db); e != ADB_SUCCESS)
        return e;
    auto storable = [](const Entry& entry) {
        return ruvadb::storableText(entry.text) && validClass(entry.cls) && validTag(entry.tag);
    };
    if (!report)
        for (const Entry& entry : entries)
            if (!storable(entry))
                return ADB_INVALID_ARGUMENT;
    if (!ruvadb::exec(db, "BEGIN IMMEDIATE", "starting a batch"))
        return ADB_FAILED;
    size_t count = 0;
    sqlite3_stmt* raw = nullptr;
    bool ok = sqlite3_prepare_v2(db,
                                 "INSERT INTO address(text, class, tag, ip, domain_key, zone_key)"
                                 " VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(text) DO NOTHING",
                                 -1, &raw, nullptr) == SQLITE_OK;
    for (size_t i = 0; ok && i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        if (report && !storable(entry)) {
            (*report)(i, ADB_INVALID_ARGUMENT);
            continue;
        }
        uint32_t ip = adbIpNumber(entry.text);
        std::string domain = ruvadb::domainKey(entry.text, ip);
        std::string zone = ruvadb::zoneKey(entry.text, ip);
        sqlite3_reset(raw);
        sqlite3_bind_text(raw, 1, entry.text.data(), static_cast<int>(entry.text.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_int64(raw, 2, entry.cls);
        sqlite3_bind_int64(raw, 3, entry.tag);
        sqlite3_bind_int64(raw, 4, ip);
        sqlite3_bind_text(raw, 5, domain.data(), static_cast<int>(domain.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(raw, 6, zone.data(), static_cast<int>(zone.size()), SQLITE_TRANSIENT);
        ok = sqlite3_step(raw) == SQLITE_DONE;
        if (!ok)
            break;
        const bool isNew = sqlite3_changes(db) > 0;
        if (isNew)
            ++count;
        if (report)
            (*report)(i, isNew ? ADB_SUCCESS : ADB_ALREADY_PRESENT);
    }
    sqlite3_finalize(raw);
    if (!ok) {
        logWrite("RuvAdb: batch insert into [%s] failed: %s\n", path_.c_str(), sqlite3_errmsg(db));
        ruvadb::exec(db, "ROLLBACK", "undoing a batch");
        return ADB_FAILED;
    }
    if (!ruvadb::exec(db, "COMMIT", "committing a batch")) {
        ruvadb::exec(db, "ROLLBACK", "undoing a batch");
        return ADB_FAILED;
    }
    if (added)
        *added = count;
    return ADB_SUCCESS;
}

ADB_ERROR CSentrelAdb::snapshotTo(const std::string& destPath) {
    if (!adb_)
        return ADB_NOT_OPEN;
    if (destPath.empty() || destPath == path_)
        return ADB_INVALID_ARGUMENT;
    ::unlink(destPath.c_str());
    int fd = ::open(destPath.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        logWrite("RuvAdb: snapshot [%s] cannot be made: %s\n", destPath.c_str(),
                 std::strerror(errno));
        return ADB_FAILED;
    }
    ::close(fd);
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(destPath.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    ruvadb::Db dest(raw);
    if (rc == SQLITE_OK)
        rc = runBackup(raw, adb_.get());
    if (rc != SQLITE_OK) {
        logWrite("RuvAdb: snapshot of [%s] into [%s] failed: %s\n", path_.c_str(), destPath.c_str(),
                 raw ? sqlite3_errstr(rc) : "out of memory");
        dest.reset();
        ::unlink(destPath.c_str());
        return ADB_FAILED;
    }
    dest.reset();
    return ADB_SUCCESS;
}

ADB_ERROR CSentrelAdb::replaceFrom(const std::string& receivedPath) {
    dropReadAhead();
    sqlite3* db = nullptr;
    if (ADB_ERROR e = writable(db); e != ADB_SUCCESS)
        return e;
    std::optional<ruvadb::Db> received = ruvadb::openReceived(receivedPath, kAdbReceivedMaxBytes);
    if (!received)
        return ADB_REFUSED;
    int rc = runBackup(db, received->get());
    Rewind();
    if (rc != SQLITE_OK) {
        logWrite("RuvAdb: [%s] not replaced from [%s]: %s\n", path_.c_str(), receivedPath.c_str(),
                 sqlite3_errstr(rc));
        return ADB_FAILED;
    }
    return ADB_SUCCESS;
}

} // namespace ruvadb
