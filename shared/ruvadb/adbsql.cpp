// adbsql - connections, layouts and received-copy checks of RuvAdb's SQLite files.
#include "ruvadb/adbsql.h"

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ruvadb/ruvadb.h"
#include "ruvutils/log.h"

using namespace ruvutils;

namespace ruvadb {
namespace {

// How long a call waits for another instance's write to finish before it fails.
constexpr int kBusyTimeoutMs = 10000;
// A layout of ours has a handful of objects; more in a received file is refused unread.
constexpr int kMaxSchemaRows = 32;

// Layout version 1. The text of every statement is kept by SQLite in sqlite_master and
// compared with a file's: change it only together with a new version and its migration.
const char* const kMetaDdl =
    "CREATE TABLE meta(key TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL)";
const char* const kAddressDdl[] = {
    kMetaDdl,
    "CREATE TABLE address(text TEXT NOT NULL UNIQUE COLLATE NOCASE,"
    " class INTEGER NOT NULL CHECK(class BETWEEN 0 AND 4),"
    " tag INTEGER NOT NULL CHECK(tag BETWEEN 0 AND 3),"
    " ip INTEGER NOT NULL CHECK(ip BETWEEN 0 AND 4294967295),"
    " domain_key TEXT NOT NULL, zone_key TEXT NOT NULL)",
    "CREATE INDEX address_by_domain ON address(domain_key, text)",
    "CREATE INDEX address_by_zone ON address(zone_key, domain_key, text)",
};
const char* const kSettingsDdl[] = {
    kMetaDdl,
    "CREATE TABLE setting(name TEXT PRIMARY KEY NOT NULL, value)",
};

const char* kindName(FileKind kind) {
    return kind == FileKind::Address ? "address database" : "settings store";
}

// One row of sqlite_master.
struct SchemaRow {
    std::string type, name, table;
    bool hasSql = false;
    std::string sql;
    bool operator==(const SchemaRow&) const = default;
};
using Schema = std::vector<SchemaRow>;

// Reads sqlite_master in a fixed order. false when it cannot be read, holds a value that is
// not text, or has more rows than any layout of ours.
bool readSchema(sqlite3* db, Schema& out) {
    Stmt s(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        if (out.size() >= kMaxSchemaRows)
            return false;
        for (int c = 0; c < 3; ++c)
            if (s.columnType(c) != SQLITE_TEXT)
                return false;
        SchemaRow row{std::string(s.columnText(0)),
                      std::string(s.columnText(1)),
                      std::string(s.columnText(2)),
                      false,
                      {}};
        if (s.columnType(3) == SQLITE_TEXT) {
            row.hasSql = true;
            row.sql = s.columnText(3);
        } else if (s.columnType(3) != SQLITE_NULL) {
            return false;
        }
        out.push_back(std::move(row));
    }
    return rc == SQLITE_DONE;
}

template <size_t N> bool createLayout(sqlite3* db, const char* const (&ddl)[N]) {
    for (const char* sql : ddl)
        if (!exec(db, sql, "creating the layout"))
            return false;
    Stmt s(db, "INSERT INTO meta(key, value) VALUES('schema_version', ?1)");
    s.bind(1, int64_t{kAdbSchemaVersion});
    return s.step() == SQLITE_DONE;
}

bool createLayout(sqlite3* db, FileKind kind) {
    return kind == FileKind::Address ? createLayout(db, kAddressDdl)
                                     : createLayout(db, kSettingsDdl);
}

// The schema a file of this kind must have, made once in memory from the statements above.
const Schema& referenceSchema(FileKind kind) {
    static const Schema address = [] {
        Schema s;
        sqlite3* raw = nullptr;
        if (sqlite3_open(":memory:", &raw) == SQLITE_OK && createLayout(raw, FileKind::Address))
            readSchema(raw, s);
        sqlite3_close_v2(raw);
        return s;
    }();
    static const Schema settings = [] {
        Schema s;
        sqlite3* raw = nullptr;
        if (sqlite3_open(":memory:", &raw) == SQLITE_OK && createLayout(raw, FileKind::Settings))
            readSchema(raw, s);
        sqlite3_close_v2(raw);
        return s;
    }();
    return kind == FileKind::Address ? address : settings;
}

bool schemaIsOurs(sqlite3* db, FileKind kind, const std::string& path) {
    Schema found;
    if (!readSchema(db, found)) {
        logWrite("RuvAdb: %s [%s]: its schema cannot be read: %s\n", kindName(kind), path.c_str(),
                 sqlite3_errmsg(db));
        return false;
    }
    const Schema& want = referenceSchema(kind);
    if (want.empty() || found != want) {
        logWrite("RuvAdb: %s [%s]: its schema is not ours (%zu objects, %zu expected)\n",
                 kindName(kind), path.c_str(), found.size(), want.size());
        return false;
    }
    return true;
}

// The schema version row: the value, or -1 when there is no single integer row.
int64_t schemaVersion(sqlite3* db) {
    Stmt s(db, "SELECT key, value FROM meta");
    int64_t version = -1;
    int rows = 0;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        if (++rows > 1 || s.columnType(0) != SQLITE_TEXT || s.columnText(0) != "schema_version" ||
            s.columnType(1) != SQLITE_INTEGER)
            return -1;
        version = s.columnInt(1);
    }
    return rc == SQLITE_DONE ? version : -1;
}

int64_t countSchemaRows(sqlite3* db) {
    Stmt s(db, "SELECT count(*) FROM sqlite_master");
    return s.step() == SQLITE_ROW ? s.columnInt(0) : -1;
}

// A committed file must be one self-contained file: the rollback journal, never WAL.
bool journalModeIsDelete(sqlite3* db, const std::string& path, FileKind kind, bool& refused) {
    Stmt mode(db, "PRAGMA journal_mode=DELETE");
    int rc = mode.step();
    if (rc == SQLITE_ROW && lowerAscii(mode.columnText(0)) == "delete")
        return true;
    // Also what a file that is not a database gives.
    logWrite("RuvAdb: %s [%s] is not usable: %s\n", kindName(kind), path.c_str(),
             rc == SQLITE_ROW ? "journal mode" : sqlite3_errmsg(db));
    refused = rc == SQLITE_ROW || (sqlite3_errcode(db) & 0xFF) == SQLITE_NOTADB;
    return false;
}

void setDefensive(sqlite3* db) {
    sqlite3_extended_result_codes(db, 1);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
}

// Makes sure path is a regular file of mode 0600, creating it empty when missing.
bool prepareFile(const std::string& path, bool& refused) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        logWrite("RuvAdb: cannot open [%s]: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        logWrite("RuvAdb: [%s] is not a regular file\n", path.c_str());
        refused = true;
        ok = false;
    }
    // The file holds what only this user may read (the settings hold the passcode).
    if (ok && (st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
        logWrite("RuvAdb: cannot make [%s] private: %s\n", path.c_str(), std::strerror(errno));
        ok = false;
    }
    ::close(fd);
    return ok;
}

uint32_t be32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The checks made on a received file before SQLite sees it: a regular file of at most
// maxBytes that is a whole SQLite file in the rollback-journal format.
bool headerIsWhole(const std::string& path, uint64_t maxBytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        logWrite("RuvAdb: received copy [%s] cannot be opened: %s\n", path.c_str(),
                 std::strerror(errno));
        return false;
    }
    struct stat st;
    unsigned char h[100];
    bool statOk = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    uint64_t size = statOk ? static_cast<uint64_t>(st.st_size) : 0;
    bool sizeOk = statOk && size <= maxBytes && size >= 512;
    bool readOk = sizeOk && ::pread(fd, h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
    ::close(fd);
    if (!statOk) {
        logWrite("RuvAdb: received copy [%s] is not a regular file\n", path.c_str());
        return false;
    }
    if (!sizeOk) {
        logWrite("RuvAdb: received copy [%s] refused: %llu bytes (512 to %llu allowed)\n",
                 path.c_str(), static_cast<unsigned long long>(size),
                 static_cast<unsigned long long>(maxBytes));
        return false;
    }
    if (!readOk || std::memcmp(h, "SQLite format 3", 16) != 0) {
        logWrite("RuvAdb: received copy [%s] refused: not an address database\n", path.c_str());
        return false;
    }
    uint32_t pageSize = (uint32_t{h[16]} << 8) | h[17];
    if (pageSize == 1)
        pageSize = 65536;
    bool pageOk = pageSize >= 512 && pageSize <= 65536 && (pageSize & (pageSize - 1)) == 0;
    // Bytes 18 and 19: 1 is the rollback journal (2 would be WAL, which needs side files).
    bool journalOk = h[18] == 1 && h[19] == 1;
    // The page count at 28 is valid when the change counter at 24 equals the one at 92.
    uint32_t pages = be32(h + 28);
    bool countValid = be32(h + 24) == be32(h + 92) && pages != 0;
    if (!pageOk || !journalOk || !countValid || size % pageSize != 0 ||
        uint64_t{pages} * pageSize != size) {
        logWrite("RuvAdb: received copy [%s] refused: truncated or malformed header\n",
                 path.c_str());
        return false;
    }
    return true;
}

// "file:" URI of a path: every byte but unreserved ones and "/" percent-escaped.
std::string fileUri(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        }
    }
    return uri + "?mode=ro&immutable=1";
}

bool quickCheckOk(sqlite3* db, const std::string& path) {
    Stmt s(db, "PRAGMA quick_check(1)");
    int rc = s.step();
    if (rc == SQLITE_ROW && s.columnType(0) == SQLITE_TEXT && s.columnText(0) == "ok" &&
        s.step() == SQLITE_DONE)
        return true;
    logWrite("RuvAdb: received copy [%s] refused: it fails its integrity check (%s)\n",
             path.c_str(), rc == SQLITE_ROW ? "damaged" : sqlite3_errmsg(db));
    return false;
}

int64_t pragmaInt(sqlite3* db, const char* sql) {
    Stmt s(db, sql);
    return s.step() == SQLITE_ROW ? s.columnInt(0) : -1;
}

// Every row must be one that InsertAddress could have stored.
bool rowsAreValid(sqlite3* db, const std::string& path) {
    Stmt s(db, "SELECT text, class, tag, ip, domain_key, zone_key FROM address");
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        bool ok = s.columnType(0) == SQLITE_TEXT && storableText(s.columnText(0));
        for (int c = 1; ok && c < 4; ++c)
            ok = s.columnType(c) == SQLITE_INTEGER;
        ok = ok && s.columnInt(1) >= 0 && s.columnInt(1) <= 4 && s.columnInt(2) >= 0 &&
             s.columnInt(2) <= 3 && s.columnInt(3) >= 0 && s.columnInt(3) <= 0xFFFFFFFFll;
        for (int c = 4; ok && c < 6; ++c)
            ok = s.columnType(c) == SQLITE_TEXT && s.columnText(c).size() <= kAdbMaxTextBytes;
        // The number and the sort keys follow from the text, as InsertAddress works them out
        // (a lookup by domain reads the key, never the text).
        if (ok) {
            const std::string_view text = s.columnText(0);
            const uint32_t ip = adbIpNumber(text);
            ok = s.columnInt(3) == int64_t{ip} && s.columnText(4) == domainKey(text, ip) &&
                 s.columnText(5) == zoneKey(text, ip);
        }
        if (!ok) {
            logWrite("RuvAdb: received copy [%s] refused: it holds an invalid entry\n",
                     path.c_str());
            return false;
        }
    }
    if (rc != SQLITE_DONE) {
        logWrite("RuvAdb: received copy [%s] refused: %s\n", path.c_str(), sqlite3_errmsg(db));
        return false;
    }
    return true;
}

} // namespace

Stmt::Stmt(sqlite3* db, const char* sql) : platform::Stmt(db, sql) {
    if (!ok())
        logWrite("RuvAdb: statement not prepared: %s\n", sqlite3_errmsg(db));
}

bool exec(sqlite3* db, const char* sql, const char* what) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK)
        return true;
    logWrite("RuvAdb: %s failed: %s\n", what, error ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    return false;
}

std::optional<Db> openLocal(const std::string& path, FileKind kind, bool& refused) {
    refused = false;
    if (path.empty() || !prepareFile(path, refused))
        return std::nullopt;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) {
        logWrite("RuvAdb: %s [%s] cannot be opened: %s\n", kindName(kind), path.c_str(),
                 raw ? sqlite3_errmsg(raw) : "out of memory");
        return std::nullopt;
    }
    setDefensive(raw);
    platform::waitWhileBusy(raw, kBusyTimeoutMs);
    if (!journalModeIsDelete(raw, path, kind, refused))
        return std::nullopt;
    if (!exec(raw, "PRAGMA mmap_size=0", "setting up") ||
        !exec(raw, "PRAGMA cell_size_check=ON", "setting up"))
        return std::nullopt;

    // A new file gets the layout in one short write transaction; the check is repeated
    // inside it because another instance may be creating the same file at this moment.
    int64_t objects = countSchemaRows(raw);
    if (objects < 0) {
        logWrite("RuvAdb: %s [%s] cannot be read: %s\n", kindName(kind), path.c_str(),
                 sqlite3_errmsg(raw));
        return std::nullopt;
    }
    if (objects == 0) {
        if (!exec(raw, "BEGIN IMMEDIATE", "starting the layout"))
            return std::nullopt;
        bool ok = countSchemaRows(raw) != 0 || createLayout(raw, kind);
        if (!ok || !exec(raw, "COMMIT", "writing the layout")) {
            exec(raw, "ROLLBACK", "undoing the layout");
            return std::nullopt;
        }
    }
    int64_t version = schemaVersion(raw);
    if (version > kAdbSchemaVersion) {
        logWrite("RuvAdb: %s [%s] was written by a newer version (layout %lld); left alone\n",
                 kindName(kind), path.c_str(), static_cast<long long>(version));
        refused = true;
        return std::nullopt;
    }
    // Migrations from older layouts go here, each in one transaction; version 1 is the first.
    if (version != kAdbSchemaVersion || !schemaIsOurs(raw, kind, path)) {
        logWrite("RuvAdb: %s [%s] is not ours; left alone\n", kindName(kind), path.c_str());
        refused = true;
        return std::nullopt;
    }
    return db;
}

std::optional<Db> openReceived(const std::string& path, uint64_t maxBytes) {
    if (path.empty() || !headerIsWhole(path, maxBytes))
        return std::nullopt;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(fileUri(path).c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                             nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) {
        logWrite("RuvAdb: received copy [%s] cannot be opened: %s\n", path.c_str(),
                 raw ? sqlite3_errmsg(raw) : "out of memory");
        return std::nullopt;
    }
    setDefensive(raw);
    if (!exec(raw, "PRAGMA mmap_size=0", "setting up") ||
        !exec(raw, "PRAGMA cell_size_check=ON", "setting up") ||
        !exec(raw, "PRAGMA query_only=ON", "setting up"))
        return std::nullopt;
    if (!schemaIsOurs(raw, FileKind::Address, path))
        return std::nullopt;
    int64_t pages = pragmaInt(raw, "PRAGMA page_count");
    int64_t pageSize = pragmaInt(raw, "PRAGMA page_size");
    if (pages < 0 || pageSize <= 0 || static_cast<uint64_t>(pages * pageSize) > maxBytes) {
        logWrite("RuvAdb: received copy [%s] refused: size\n", path.c_str());
        return std::nullopt;
    }
    if (!quickCheckOk(raw, path))
        return std::nullopt;
    if (schemaVersion(raw) != kAdbSchemaVersion) {
        logWrite("RuvAdb: received copy [%s] refused: layout version\n", path.c_str());
        return std::nullopt;
    }
    if (!rowsAreValid(raw, path))
        return std::nullopt;
    return db;
}

bool storableText(std::string_view text) {
    if (text.empty() || text.size() > kAdbMaxTextBytes)
        return false;
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string domainKey(std::string_view text, uint32_t ip) {
    std::string lower = lowerAscii(text);
    size_t at = lower.find('@');
    if (ip != 0 || at == std::string::npos)
        return lower;
    return lower.substr(at + 1);
}

std::string zoneKey(std::string_view text, uint32_t ip) {
    std::string domain = domainKey(text, ip);
    size_t dot = domain.rfind('.');
    if (ip != 0 || dot == std::string::npos)
        return domain;
    return domain.substr(dot + 1);
}

} // namespace ruvadb
