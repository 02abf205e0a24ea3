// registry - the registry of the system: HKLM, HKCU and HKCR hives kept in SQLite files.
#include "platform/registry.h"

#include <syslog.h>

#include "platform/log.h"

#include "platform/paths.h"
#include "platform/sql_statement.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

// Hive layout (SQLite, application_id kAppId, user_version kSchemaVersion):
//
//   keys  id      INTEGER PRIMARY KEY AUTOINCREMENT  never reused, so a handle
//                                                    to a deleted key stays dead
//         parent  INTEGER (NULL for the root, id 1)
//         name    TEXT COLLATE NOCASE                case as first written
//         path    TEXT COLLATE NOCASE UNIQUE         names from the root joined
//                                                    by "\" (root: "")
//   vals  id      INTEGER PRIMARY KEY                creation order
//         key     INTEGER -> keys.id
//         name    TEXT COLLATE NOCASE                case as first written
//         type    INTEGER                            RegType
//         data    BLOB                               exact bytes (texts without NUL)
//
// Unique indexes keys(parent, name) and vals(key, name) make names unique
// without regard to ASCII case (SQLite's NOCASE folds A-Z only).

namespace platform {
namespace detail {

// One connection of this process to one hive file. Every use holds mu, so one
// connection serves all threads and a write transaction is never shared by
// two of them.
class HiveDb {
public:
    HiveDb(std::string p, const struct stat& st)
        : path(std::move(p)), dev(st.st_dev), ino(st.st_ino), pid(::getpid()), seen(st) {}
    ~HiveDb();
    HiveDb(const HiveDb&) = delete;
    HiveDb& operator=(const HiveDb&) = delete;

    // Opens the file and checks that it is a registry hive, making an empty
    // file one. kRegBadDb when it is refused (logged); kRegNotFound for an
    // empty file that this process may not write (not kept: another process
    // may make it a hive later).
    RegStatus openAndCheck();

    const std::string path;
    const dev_t dev;
    const ino_t ino;
    const pid_t pid; // the process that opened it; a forked child opens its own
    // The file as it was checked. An open connection keeps its inode in use,
    // so dev and ino name the file; a refused file is closed and its inode
    // number may come back with a new file, so it is also told by its change
    // time and size.
    const struct stat seen;
    sqlite3* db = nullptr;
    bool writable = false;
    std::mutex mu;
};

} // namespace detail

namespace {

using detail::HiveDb;

constexpr int64_t kAppId = 0x52564752; // "RVGR"
constexpr int64_t kSchemaVersion = 1;
constexpr int64_t kRootId = 1;
constexpr int kBusyTimeoutMs = 5000;
constexpr int kAttempts = 6;
// Internal only: SQLite stayed busy, the operation may be run again.
constexpr RegStatus kRetry = static_cast<RegStatus>(-1);

constexpr const char* kSchema = R"sql(
CREATE TABLE keys(
  id     INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,
  name   TEXT NOT NULL COLLATE NOCASE,
  path   TEXT NOT NULL COLLATE NOCASE UNIQUE);
CREATE UNIQUE INDEX keys_by_parent ON keys(parent, name);
CREATE TABLE vals(
  id   INTEGER PRIMARY KEY,
  key  INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,
  name TEXT NOT NULL COLLATE NOCASE,
  type INTEGER NOT NULL,
  data BLOB NOT NULL);
CREATE UNIQUE INDEX vals_by_key ON vals(key, name);
INSERT INTO keys(id, parent, name, path) VALUES (1, NULL, '', '');
PRAGMA application_id = 1381386066;
PRAGMA user_version = 1;
)sql";
static_assert(kAppId == 1381386066, "the schema text repeats the application id");

void logHive(const std::string& path, std::string_view what) {
    syslogLine(LOG_WARNING, "registry: hive " + path + ": " + std::string(what));
}

void logRefusal(const std::string& path, std::string_view why) {
    logHive(path, "refused (" + std::string(why) + "); the file is left as it is");
}

// Connections a forked child inherited from its parent. The child never uses
// or closes them: their lock and journal state is the parent's, and closing
// could act on the parent's files. Kept reachable on purpose.
std::vector<sqlite3*>& abandonedConnections() {
    static auto* list = new std::vector<sqlite3*>;
    return *list;
}

// Maps a failing SQLite result to a status, logging what is not ordinary.
RegStatus sqlFailure(HiveDb& h, int rc, const char* what) {
    switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return kRetry;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        logHive(h.path,
                std::string(what) + " failed, the file is damaged: " + sqlite3_errmsg(h.db));
        return kRegBadDb;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return kRegAccessDenied;
    default:
        logHive(h.path, std::string(what) + " failed: " + sqlite3_errmsg(h.db));
        return kRegIoFailed;
    }
}

// A step that must end without a row (INSERT, DELETE, ...).
RegStatus stepDone(HiveDb& h, Stmt& s, const char* what) {
    int rc = s.step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? kRegSuccess : sqlFailure(h, rc, what);
}

RegStatus giveUpBusy(const std::string& path) {
    logHive(path, "still locked by another process, giving up");
    return kRegBusy;
}

bool isBusy(int rc) {
    return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
}

// Runs body (which may return kRetry) under the connection's lock.
template <class F> RegStatus runRead(HiveDb& h, F&& body) {
    std::lock_guard<std::mutex> lock(h.mu);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        RegStatus s = body();
        if (s != kRetry)
            return s;
    }
    return giveUpBusy(h.path);
}

std::atomic<uint64_t> gWritesCommitted{0};

// Runs body as one write transaction; taken with BEGIN IMMEDIATE so that two
// writers never both hold a read lock and wait for each other's upgrade.
template <class F> RegStatus runWrite(HiveDb& h, F&& body) {
    std::lock_guard<std::mutex> lock(h.mu);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int rc = sqlite3_exec(h.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            RegStatus s = sqlFailure(h, rc, "begin");
            if (s == kRetry)
                continue;
            return s;
        }
        RegStatus s = body();
        if (s == kRegSuccess) {
            rc = sqlite3_exec(h.db, "COMMIT", nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) {
                gWritesCommitted.fetch_add(1, std::memory_order_release);
                return kRegSuccess;
            }
            s = sqlFailure(h, rc, "commit");
        }
        if (!sqlite3_get_autocommit(h.db))
            sqlite3_exec(h.db, "ROLLBACK", nullptr, nullptr, nullptr);
        if (s != kRetry)
            return s;
    }
    return giveUpBusy(h.path);
}

// Reads one integer from a PRAGMA or SELECT.
int queryInt(sqlite3* db, const char* sql, int64_t& out) {
    Stmt s(db, sql);
    int rc = s.step();
    if (rc == SQLITE_ROW) {
        out = s.columnInt(0);
        return SQLITE_OK;
    }
    return rc == SQLITE_DONE ? SQLITE_ERROR : rc;
}

bool canWrite(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == 0 ? std::string(1, '/') : path.substr(0, slash);
    // The folder too: a write creates the rollback journal beside the file.
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 &&
           ::faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) == 0;
}

bool validName(std::string_view name, size_t maxBytes) {
    return name.size() <= maxBytes && name.find('\0') == std::string_view::npos;
}

// Splits a key path at "\" into its non-empty names.
RegStatus splitPath(std::string_view path, std::vector<std::string_view>& parts) {
    parts.clear();
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('\\', pos);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view part = path.substr(pos, end - pos);
        if (!part.empty()) {
            if (!validName(part, kRegMaxKeyNameBytes) || parts.size() >= kRegMaxDepth)
                return kRegInvalidParameter;
            parts.push_back(part);
        }
        pos = end + 1;
    }
    return kRegSuccess;
}

size_t depthOf(const std::string& path) {
    if (path.empty())
        return 0;
    size_t n = 1;
    for (char c : path)
        n += c == '\\';
    return n;
}

std::string joinKey(const std::string& base, std::string_view name) {
    return base.empty() ? std::string(name) : base + "\\" + std::string(name);
}

// The stored path of a key; kRegNotFound when it is gone.
RegStatus keyPath(HiveDb& h, int64_t id, std::string& path) {
    Stmt s(h.db, "SELECT path FROM keys WHERE id = ?1");
    s.bind(1, id);
    int rc = s.step();
    if (rc == SQLITE_ROW) {
        path = s.columnText(0);
        return kRegSuccess;
    }
    return rc == SQLITE_DONE ? kRegNotFound : sqlFailure(h, rc, "reading a key");
}

RegStatus keyByPath(HiveDb& h, const std::string& path, int64_t& id) {
    Stmt s(h.db, "SELECT id FROM keys WHERE path = ?1");
    s.bind(1, path);
    int rc = s.step();
    if (rc == SQLITE_ROW) {
        id = s.columnInt(0);
        return kRegSuccess;
    }
    return rc == SQLITE_DONE ? kRegNotFound : sqlFailure(h, rc, "finding a key");
}

// The key at subKey below the key base (subKey already split).
RegStatus resolve(HiveDb& h, int64_t base, const std::vector<std::string_view>& parts,
                  int64_t& id) {
    std::string path;
    RegStatus s = keyPath(h, base, path);
    if (s != kRegSuccess)
        return s;
    if (parts.empty()) {
        id = base;
        return kRegSuccess;
    }
    if (depthOf(path) + parts.size() > kRegMaxDepth)
        return kRegNotFound;
    for (auto p : parts)
        path = joinKey(path, p);
    return keyByPath(h, path, id);
}

// Deletes the subkeys of id below any depth with their values; the key
// itself too when withKey.
RegStatus deleteBelow(HiveDb& h, int64_t id, bool withKey) {
    static const char* const kSteps[] = {
        "WITH RECURSIVE sub(id) AS (SELECT id FROM keys WHERE parent = ?1"
        " UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id)"
        " DELETE FROM vals WHERE key IN (SELECT id FROM sub)",
        "WITH RECURSIVE sub(id) AS (SELECT id FROM keys WHERE parent = ?1"
        " UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id)"
        " DELETE FROM keys WHERE id IN (SELECT id FROM sub)",
        "DELETE FROM vals WHERE key = ?1",
        "DELETE FROM keys WHERE id = ?1",
    };
    size_t steps = withKey ? 4 : 3;
    for (size_t i = 0; i < steps; ++i) {
        Stmt s(h.db, kSteps[i]);
        s.bind(1, id);
        RegStatus st = stepDone(h, s, "deleting keys");
        if (st != kRegSuccess)
            return st;
    }
    return kRegSuccess;
}

RegStatus keyExists(HiveDb& h, int64_t id) {
    std::string ignored;
    return keyPath(h, id, ignored);
}

struct HiveCache {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<HiveDb>> byPath;
};

HiveCache& hiveCache() {
    static HiveCache cache;
    return cache;
}

// Closes a descriptor on scope exit.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0)
            ::close(fd);
    }
};

RegStatus errnoStatus(int err) {
    return err == EACCES || err == EPERM || err == EROFS ? kRegAccessDenied : kRegIoFailed;
}

// One try of acquireHive below.
RegStatus acquireHiveOnce(const std::string& path, bool create, std::shared_ptr<HiveDb>& out) {
    out.reset();
    // No hive folder (refused by the folder check, or no home): nothing can be read, which
    // is not the same as a key that is not there.
    if (path.empty())
        return kRegAccessDenied;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return errnoStatus(errno);
        if (!create)
            return kRegNotFound;
        FdCloser made{
            ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
        if (made.fd < 0 && errno != EEXIST)
            return errnoStatus(errno);
        if (::lstat(path.c_str(), &st) != 0)
            return errnoStatus(errno);
    }
    HiveCache& cache = hiveCache();
    std::lock_guard<std::mutex> lock(cache.mu);
    auto it = cache.byPath.find(path);
    if (it != cache.byPath.end()) {
        const auto& h = it->second;
        bool same = h->pid == ::getpid() && h->dev == st.st_dev && h->ino == st.st_ino;
        if (same && !h->db)
            same = h->seen.st_size == st.st_size && h->seen.st_ctim.tv_sec == st.st_ctim.tv_sec &&
                   h->seen.st_ctim.tv_nsec == st.st_ctim.tv_nsec;
        if (same && (h->writable || !canWrite(path))) {
            out = h;
            return h->db ? kRegSuccess : kRegBadDb;
        }
    }
    if (!S_ISREG(st.st_mode)) {
        logRefusal(path, "not a regular file");
        return kRegBadDb;
    }
    auto h = std::make_shared<HiveDb>(path, st);
    RegStatus s = h->openAndCheck();
    if (s == kRegSuccess || s == kRegBadDb) {
        // A refused file stays refused (and is logged once) until it is replaced.
        cache.byPath[path] = h;
    }
    if (s == kRegSuccess)
        out = h;
    return s;
}

// The connection of this process to the hive file at path, creating the file
// (mode 0600) when create is set. A hive that other processes keep locked past
// one busy time-out is tried again, as reads and writes are (the cache is not
// held between the tries).
RegStatus acquireHive(const std::string& path, bool create, std::shared_ptr<HiveDb>& out) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        RegStatus s = acquireHiveOnce(path, create, out);
        if (s != kRegBusy)
            return s;
    }
    return giveUpBusy(path);
}

// Reads a value's type and bytes.
RegStatus readValue(HiveDb& h, int64_t key, std::string_view name, RegType& type,
                    std::vector<uint8_t>& data) {
    return runRead(h, [&]() -> RegStatus {
        Stmt s(h.db, "SELECT type, data FROM vals WHERE key = ?1 AND name = ?2");
        s.bind(1, key).bind(2, name);
        int rc = s.step();
        if (rc == SQLITE_DONE)
            return kRegNotFound;
        if (rc != SQLITE_ROW)
            return sqlFailure(h, rc, "reading a value");
        std::string_view bytes = s.columnBlob(1);
        if (bytes.size() > kRegMaxValueBytes) {
            logHive(h.path, "a value is larger than any this code writes");
            return kRegBadDb;
        }
        type = static_cast<RegType>(s.columnInt(0));
        data.assign(bytes.begin(), bytes.end());
        return kRegSuccess;
    });
}

bool isText(RegType t) {
    return t == kRegSz || t == kRegExpandSz;
}

const char* findEnv(const std::string& name) {
    if (name.find('=') != std::string::npos)
        return nullptr;
    if (const char* v = std::getenv(name.c_str()))
        return v;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq && static_cast<size_t>(eq - *e) == name.size() &&
            ::strncasecmp(*e, name.c_str(), name.size()) == 0)
            return eq + 1;
    }
    return nullptr;
}

} // namespace

namespace detail {

HiveDb::~HiveDb() {
    if (!db)
        return;
    if (pid == ::getpid())
        sqlite3_close_v2(db);
    else
        abandonedConnections().push_back(db);
}

RegStatus HiveDb::openAndCheck() {
    writable = canWrite(path);
    int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX |
                SQLITE_OPEN_NOFOLLOW;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    auto drop = [this] {
        sqlite3_close_v2(db);
        db = nullptr;
    };
    if (rc != SQLITE_OK) {
        logHive(path, std::string("cannot be opened: ") + (db ? sqlite3_errmsg(db) : "no memory"));
        drop();
        return kRegIoFailed;
    }
    auto refuse = [&](std::string_view why) {
        logRefusal(path, why);
        drop();
        return kRegBadDb;
    };
    platform::waitWhileBusy(db, kBusyTimeoutMs);
    // Our own file is input too: check cells, no memory mapping, and a schema
    // that cannot run functions with side effects.
    sqlite3_exec(db,
                 "PRAGMA foreign_keys = ON; PRAGMA cell_size_check = ON; PRAGMA mmap_size = 0;"
                 " PRAGMA trusted_schema = OFF;",
                 nullptr, nullptr, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);

    // The checks read inside one transaction: they see the file at one moment,
    // and only the first read can meet another process's lock. A hive that
    // stays locked past the busy time-out is busy (tried again by the caller),
    // never refused.
    auto unreadable = [&](int code, std::string_view doing) {
        std::string why = sqlite3_errmsg(db);
        if (!sqlite3_get_autocommit(db))
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        if ((code & 0xff) == SQLITE_NOTADB)
            return refuse("not an SQLite database");
        if ((code & 0xff) == SQLITE_CORRUPT)
            return refuse("damaged: " + why);
        drop();
        if (isBusy(code))
            return kRegBusy;
        logHive(path, std::string(doing) + ": " + why);
        return kRegIoFailed;
    };
    auto readId = [&](int64_t& id) {
        int r = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        return r == SQLITE_OK ? queryInt(db, "PRAGMA application_id", id) : r;
    };
    int64_t appId = 0;
    rc = readId(appId);
    if (rc != SQLITE_OK)
        return unreadable(rc, "cannot be read");
    if (appId == 0) {
        // An empty file, or one that another process is making a hive right
        // now: look again inside a transaction taken for writing when this
        // process may write, so that only one process sets the file up.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        int64_t objects = 0;
        bool made = false;
        rc = sqlite3_exec(db, writable ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK)
            rc = queryInt(db, "PRAGMA application_id", appId);
        if (rc == SQLITE_OK)
            rc = queryInt(db, "SELECT count(*) FROM sqlite_schema", objects);
        if (rc == SQLITE_OK && writable && appId == 0 && objects == 0) {
            rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
            made = rc == SQLITE_OK;
        }
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            return unreadable(rc, "cannot be set up");
        if (made)
            return kRegSuccess;
        if (appId == 0 && objects != 0)
            return refuse("a database of something else");
        if (appId == 0) { // empty, and this process may not write it
            drop();
            return kRegNotFound;
        }
        // Another process made it a hive meanwhile: check it as any other.
        rc = readId(appId);
        if (rc != SQLITE_OK)
            return unreadable(rc, "cannot be read");
    }
    if (appId != kAppId)
        return refuse("a database of something else");
    int64_t version = 0;
    rc = queryInt(db, "PRAGMA user_version", version);
    if (isBusy(rc))
        return unreadable(rc, "cannot be read");
    if (rc != SQLITE_OK || version != kSchemaVersion)
        return refuse("unknown hive layout " + std::to_string(version));
    // quick_check gives "ok", or lines of findings (headed "*** in database
    // main ***" for some): the first finding goes into the log line.
    std::string finding;
    bool sound = false;
    {
        Stmt check(db, "PRAGMA quick_check(10)");
        while ((rc = check.step()) == SQLITE_ROW) {
            std::string row(check.columnText(0));
            if (row == "ok") {
                sound = true;
                break;
            }
            if (row.rfind("***", 0) != 0) {
                finding = row.substr(0, 200);
                break;
            }
        }
    }
    if (isBusy(rc))
        return unreadable(rc, "cannot be checked");
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        finding = sqlite3_errmsg(db);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr); // ends the read
    if (sound)
        return kRegSuccess;
    return refuse("damaged: " +
                  (finding.empty() ? std::string("integrity check failed") : finding));
}

} // namespace detail

uint64_t hiveWritesCommitted() noexcept {
    return gWritesCommitted.load(std::memory_order_acquire);
}

std::string hivePath(Hive hive) {
    std::string dir;
    const char* file = "";
    switch (hive) {
    case Hive::LocalMachine:
        dir = hklmDir();
        file = "hklm.db";
        break;
    case Hive::CurrentUser:
        dir = hiveDir();
        file = "hkcu.db";
        break;
    case Hive::ClassesRoot:
        dir = hiveDir();
        file = "hkcr.db";
        break;
    }
    return dir.empty() ? std::string() : joinPath(dir, file);
}

bool expandEnvironment(std::string_view text, std::string& out) {
    out.clear();
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '%') {
            size_t end = text.find('%', i + 1);
            if (end != std::string_view::npos && end > i + 1) {
                std::string name(text.substr(i + 1, end - i - 1));
                const char* value = findEnv(name);
                if (value)
                    out += value;
                else
                    out.append(text.substr(i, end - i + 1));
                i = end + 1;
                if (out.size() > kRegMaxExpandedBytes)
                    return false;
                continue;
            }
        }
        out += text[i++];
        if (out.size() > kRegMaxExpandedBytes)
            return false;
    }
    return true;
}

RegKey::RegKey() noexcept = default;
RegKey::~RegKey() = default;
RegKey::RegKey(RegKey&& other) noexcept
    : hive_(std::move(other.hive_)), id_(other.id_), access_(other.access_) {
    other.id_ = 0;
}
RegKey& RegKey::operator=(RegKey&& other) noexcept {
    if (this != &other) {
        hive_ = std::move(other.hive_);
        id_ = other.id_;
        access_ = other.access_;
        other.id_ = 0;
    }
    return *this;
}

void RegKey::close() noexcept {
    hive_.reset();
    id_ = 0;
    access_ = RegAccess::Read;
}

std::shared_ptr<HiveDb> RegKey::hive() const {
    if (hive_ && hive_->pid != ::getpid()) {
        std::shared_ptr<HiveDb> fresh;
        if (acquireHive(hive_->path, false, fresh) != kRegSuccess || fresh->ino != hive_->ino ||
            fresh->dev != hive_->dev)
            return nullptr;
        hive_ = std::move(fresh);
    }
    return hive_;
}

RegStatus RegKey::checkWrite() const {
    if (!isOpen())
        return kRegInvalidHandle;
    return access_ == RegAccess::All ? kRegSuccess : kRegAccessDenied;
}

RegStatus RegKey::openAt(const std::shared_ptr<HiveDb>& h, int64_t parentId,
                         std::string_view subKey, RegAccess access, bool create,
                         RegDisposition* disposition) {
    std::vector<std::string_view> parts;
    RegStatus s = splitPath(subKey, parts);
    if (s != kRegSuccess)
        return s;
    if ((create || access == RegAccess::All) && !h->writable)
        return kRegAccessDenied;
    int64_t id = 0;
    bool created = false;
    if (!create) {
        s = runRead(*h, [&] { return resolve(*h, parentId, parts, id); });
    } else {
        s = runWrite(*h, [&]() -> RegStatus {
            created = false;
            std::string path;
            RegStatus st = keyPath(*h, parentId, path);
            if (st != kRegSuccess)
                return st;
            if (depthOf(path) + parts.size() > kRegMaxDepth)
                return kRegInvalidParameter;
            id = parentId;
            for (auto part : parts) {
                std::string childPath = joinKey(path, part);
                Stmt find(h->db, "SELECT id, path FROM keys WHERE path = ?1");
                find.bind(1, childPath);
                int rc = find.step();
                if (rc == SQLITE_ROW) {
                    id = find.columnInt(0);
                    path = find.columnText(1);
                    continue;
                }
                if (rc != SQLITE_DONE)
                    return sqlFailure(*h, rc, "finding a key");
                Stmt add(h->db, "INSERT INTO keys(parent, name, path) VALUES (?1, ?2, ?3)");
                add.bind(1, id).bind(2, part).bind(3, childPath);
                st = stepDone(*h, add, "creating a key");
                if (st != kRegSuccess)
                    return st;
                id = sqlite3_last_insert_rowid(h->db);
                path = std::move(childPath);
                created = true;
            }
            return kRegSuccess;
        });
    }
    if (s != kRegSuccess)
        return s;
    hive_ = h;
    id_ = id;
    access_ = access;
    if (disposition)
        *disposition = created ? RegDisposition::CreatedNew : RegDisposition::OpenedExisting;
    return kRegSuccess;
}

RegStatus RegKey::open(Hive hive, std::string_view subKey, RegAccess access) {
    close();
    std::shared_ptr<HiveDb> h;
    RegStatus s = acquireHive(hivePath(hive), false, h);
    return s == kRegSuccess ? openAt(h, kRootId, subKey, access, false, nullptr) : s;
}

RegStatus RegKey::open(const RegKey& parent, std::string_view subKey, RegAccess access) {
    std::shared_ptr<HiveDb> h = parent.hive();
    int64_t parentId = parent.id_;
    bool parentOpen = parent.isOpen();
    close();
    if (!parentOpen)
        return kRegInvalidHandle;
    if (!h)
        return kRegNotFound;
    return openAt(h, parentId, subKey, access, false, nullptr);
}

RegStatus RegKey::create(Hive hive, std::string_view subKey, RegAccess access,
                         RegDisposition* disposition) {
    close();
    std::shared_ptr<HiveDb> h;
    RegStatus s = acquireHive(hivePath(hive), true, h);
    if (s == kRegNotFound) // the file is there, empty, and this process may not write it
        return kRegAccessDenied;
    return s == kRegSuccess ? openAt(h, kRootId, subKey, access, true, disposition) : s;
}

RegStatus RegKey::create(const RegKey& parent, std::string_view subKey, RegAccess access,
                         RegDisposition* disposition) {
    std::shared_ptr<HiveDb> h = parent.hive();
    int64_t parentId = parent.id_;
    bool parentOpen = parent.isOpen();
    close();
    if (!parentOpen)
        return kRegInvalidHandle;
    if (!h)
        return kRegNotFound;
    return openAt(h, parentId, subKey, access, true, disposition);
}

RegStatus RegKey::setValue(std::string_view name, RegType type, const void* data, uint32_t size) {
    RegStatus s = checkWrite();
    if (s != kRegSuccess)
        return s;
    if (!validName(name, kRegMaxValueNameBytes) || (data == nullptr && size != 0) ||
        size > kRegMaxValueBytes || (type == kRegDword && size != 4))
        return kRegInvalidParameter;
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (isText(type)) {
        while (size > 0 && bytes[size - 1] == 0)
            --size;
    }
    auto h = hive();
    if (!h)
        return kRegNotFound;
    return runWrite(*h, [&]() -> RegStatus {
        RegStatus st = keyExists(*h, id_);
        if (st != kRegSuccess)
            return st;
        Stmt put(h->db, "INSERT INTO vals(key, name, type, data) VALUES (?1, ?2, ?3, ?4)"
                        " ON CONFLICT(key, name) DO UPDATE SET type = excluded.type,"
                        " data = excluded.data");
        put.bind(1, id_).bind(2, name).bind(3, static_cast<int64_t>(type));
        put.bindBlob(4, bytes, size);
        return stepDone(*h, put, "writing a value");
    });
}

RegStatus RegKey::queryValue(std::string_view name, RegType& type,
                             std::vector<uint8_t>& data) const {
    if (!isOpen())
        return kRegInvalidHandle;
    if (!validName(name, kRegMaxValueNameBytes))
        return kRegInvalidParameter;
    auto h = hive();
    if (!h)
        return kRegNotFound;
    return readValue(*h, id_, name, type, data);
}

RegStatus RegKey::queryValue(std::string_view name, RegType* type, void* data,
                             uint32_t* size) const {
    if (data && !size)
        return kRegInvalidParameter;
    RegType t = kRegNone;
    std::vector<uint8_t> bytes;
    RegStatus s = queryValue(name, t, bytes);
    if (s != kRegSuccess)
        return s;
    if (type)
        *type = t;
    const auto stored = static_cast<uint32_t>(bytes.size());
    if (!data) {
        if (size)
            *size = stored;
        return kRegSuccess;
    }
    const uint32_t room = *size;
    *size = stored;
    if (stored > room)
        return kRegMoreData;
    if (stored)
        std::memcpy(data, bytes.data(), stored);
    if (isText(t) && room > stored)
        static_cast<char*>(data)[stored] = '\0';
    return kRegSuccess;
}

RegStatus RegKey::deleteValue(std::string_view name) {
    RegStatus s = checkWrite();
    if (s != kRegSuccess)
        return s;
    if (!validName(name, kRegMaxValueNameBytes))
        return kRegInvalidParameter;
    auto h = hive();
    if (!h)
        return kRegNotFound;
    return runWrite(*h, [&]() -> RegStatus {
        Stmt del(h->db, "DELETE FROM vals WHERE key = ?1 AND name = ?2");
        del.bind(1, id_).bind(2, name);
        RegStatus st = stepDone(*h, del, "deleting a value");
        if (st != kRegSuccess)
            return st;
        return sqlite3_changes(h->db) > 0 ? kRegSuccess : kRegNotFound;
    });
}

RegStatus RegKey::deleteKey(std::string_view subKey) {
    return deleteSubKey(subKey, false);
}

RegStatus RegKey::deleteTree(std::string_view subKey) {
    return deleteSubKey(subKey, true);
}

RegStatus RegKey::deleteSubKey(std::string_view subKey, bool wholeTree) {
    RegStatus s = checkWrite();
    if (s != kRegSuccess)
        return s;
    std::vector<std::string_view> parts;
    s = splitPath(subKey, parts);
    if (s != kRegSuccess)
        return s;
    auto h = hive();
    if (!h)
        return kRegNotFound;
    return runWrite(*h, [&]() -> RegStatus {
        int64_t target = 0;
        RegStatus st = resolve(*h, id_, parts, target);
        if (st != kRegSuccess)
            return st;
        if (wholeTree) // an empty path empties this key and keeps it
            return deleteBelow(*h, target, !parts.empty());
        if (target == kRootId)
            return kRegAccessDenied;
        Stmt child(h->db, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
        child.bind(1, target);
        int rc = child.step();
        if (rc == SQLITE_ROW)
            return kRegAccessDenied;
        if (rc != SQLITE_DONE)
            return sqlFailure(*h, rc, "deleting a key");
        return deleteBelow(*h, target, true);
    });
}

RegStatus RegKey::enumKey(uint32_t index, std::string& name) const {
    if (!isOpen())
        return kRegInvalidHandle;
    auto h = hive();
    if (!h)
        return kRegNotFound;
    return runRead(*h, [&]() -> RegStatus {
        Stmt s(h->db,
               "SELECT name FROM keys WHERE parent = ?1 ORDER BY name, id LIMIT 1 OFFSET ?2");
        s.bind(1, id_).bind(2, index);
        int rc = s.step();
        if (rc == SQLITE_ROW) {
            name = s.columnText(0);
            return kRegSuccess;
        }
        if (rc != SQLITE_DONE)
            return sqlFailure(*h, rc, "listing keys");
        RegStatus st = keyExists(*h, id_);
        return st == kRegSuccess ? kRegNoMoreItems : st;
    });
}

RegStatus RegKey::enumValue(uint32_t index, std::string& name, RegType* type) const {
    if (!isOpen())
        return kRegInvalidHandle;
    auto h = hive();
    if (!h)
        return kRegNotFound;
    return runRead(*h, [&]() -> RegStatus {
        Stmt s(h->db, "SELECT name, type FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
        s.bind(1, id_).bind(2, index);
        int rc = s.step();
        if (rc == SQLITE_ROW) {
            name = s.columnText(0);
            if (type)
                *type = static_cast<RegType>(s.columnInt(1));
            return kRegSuccess;
        }
        if (rc != SQLITE_DONE)
            return sqlFailure(*h, rc, "listing values");
        RegStatus st = keyExists(*h, id_);
        return st == kRegSuccess ? kRegNoMoreItems : st;
    });
}

namespace {

RegStatus listNames(HiveDb& h, int64_t id, const char* sql, std::vector<std::string>& names) {
    return runRead(h, [&]() -> RegStatus {
        names.clear();
        RegStatus st = keyExists(h, id);
        if (st != kRegSuccess)
            return st;
        Stmt s(h.db, sql);
        s.bind(1, id);
        int rc;
        while ((rc = s.step()) == SQLITE_ROW)
            names.emplace_back(s.columnText(0));
        return rc == SQLITE_DONE ? kRegSuccess : sqlFailure(h, rc, "listing names");
    });
}

} // namespace

RegStatus RegKey::subkeyNames(std::vector<std::string>& names) const {
    names.clear();
    if (!isOpen())
        return kRegInvalidHandle;
    auto h = hive();
    if (!h)
        return kRegNotFound;
    return listNames(*h, id_, "SELECT name FROM keys WHERE parent = ?1 ORDER BY name, id", names);
}

RegStatus RegKey::valueNames(std::vector<std::string>& names) const {
    names.clear();
    if (!isOpen())
        return kRegInvalidHandle;
    auto h = hive();
    if (!h)
        return kRegNotFound;
    return listNames(*h, id_, "SELECT name FROM vals WHERE key = ?1 ORDER BY id", names);
}

RegStatus RegKey::getString(std::string_view name, std::string& text) const {
    RegType type = kRegNone;
    std::vector<uint8_t> data;
    RegStatus s = queryValue(name, type, data);
    if (s != kRegSuccess)
        return s;
    if (!isText(type))
        return kRegUnsupportedType;
    text.assign(data.begin(), data.end());
    return kRegSuccess;
}

RegStatus RegKey::getExpandedString(std::string_view name, std::string& text) const {
    RegType type = kRegNone;
    std::vector<uint8_t> data;
    RegStatus s = queryValue(name, type, data);
    if (s != kRegSuccess)
        return s;
    if (!isText(type))
        return kRegUnsupportedType;
    std::string raw(data.begin(), data.end());
    if (type == kRegSz) {
        text = std::move(raw);
        return kRegSuccess;
    }
    std::string expanded;
    if (!expandEnvironment(raw, expanded))
        return kRegInvalidData;
    text = std::move(expanded);
    return kRegSuccess;
}

RegStatus RegKey::getStringInto(std::string_view name, char* buf, uint32_t bufSize,
                                uint32_t* length) const {
    if (!buf && bufSize)
        return kRegInvalidParameter;
    std::string text;
    RegStatus s = getString(name, text);
    if (s != kRegSuccess)
        return s;
    if (length)
        *length = static_cast<uint32_t>(text.size());
    if (text.size() >= bufSize)
        return kRegMoreData;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    return kRegSuccess;
}

RegStatus RegKey::setString(std::string_view name, std::string_view text, RegType type) {
    if (!isText(type))
        return kRegInvalidParameter;
    if (text.size() > kRegMaxValueBytes)
        return kRegInvalidParameter;
    return setValue(name, type, text.data(), static_cast<uint32_t>(text.size()));
}

RegStatus RegKey::getDword(std::string_view name, uint32_t& value) const {
    RegType type = kRegNone;
    std::vector<uint8_t> data;
    RegStatus s = queryValue(name, type, data);
    if (s != kRegSuccess)
        return s;
    if (type != kRegDword || data.size() != 4)
        return kRegUnsupportedType;
    value = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
            uint32_t(data[3]) << 24;
    return kRegSuccess;
}

RegStatus RegKey::setDword(std::string_view name, uint32_t value) {
    const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                              uint8_t(value >> 24)};
    return setValue(name, kRegDword, bytes, 4);
}

RegStatus RegKey::getBinary(std::string_view name, std::vector<uint8_t>& data) const {
    RegType type = kRegNone;
    std::vector<uint8_t> bytes;
    RegStatus s = queryValue(name, type, bytes);
    if (s != kRegSuccess)
        return s;
    if (type != kRegBinary)
        return kRegUnsupportedType;
    data = std::move(bytes);
    return kRegSuccess;
}

RegStatus RegKey::setBinary(std::string_view name, const void* data, uint32_t size) {
    return setValue(name, kRegBinary, data, size);
}

} // namespace platform
