// adbsql - the SQLite side of RuvAdb: statements, connections, layouts and the checks of
// address databases received from elsewhere. Internal to the library.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

namespace ruvadb {

// The two kinds of file this library keeps (see ruvadb.h for their layouts).
enum class FileKind { Address, Settings };

struct DbCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

// A prepared statement with bound parameters; finalized (and any read lock released) when
// it goes out of scope. Parameters are numbered from 1, columns from 0.
class Stmt {
public:
    Stmt(sqlite3* db, const char* sql);
    ~Stmt();
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    void bind(int index, std::string_view text);
    void bind(int index, int64_t value);
    // SQLITE_ROW, SQLITE_DONE or an error code; an error made while binding is given here.
    int step();
    int columnType(int column) const;
    int64_t columnInt(int column) const;
    // The column's bytes as they are stored (embedded NULs included).
    std::string_view columnText(int column) const;

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int bindError_ = SQLITE_OK;
};

// Runs a statement that returns no rows; true on success (a failure is logged with what).
bool exec(sqlite3* db, const char* sql, const char* what);

// Opens (creating it 0600 when missing) this computer's own file of the given kind, sets the
// connection up (rollback journal, busy time-out, defensive), creates or migrates the layout,
// and checks that the file holds our layout and nothing else. nullopt on failure, with why
// in the log; a file that is not ours is never written.
std::optional<Db> openLocal(const std::string& path, FileKind kind, bool& refused);

// Opens a received address database read-only after every check of ruvadb.h ("Received
// copies"); nullopt when any check fails (logged).
std::optional<Db> openReceived(const std::string& path, uint64_t maxBytes);

// Entry texts: 1..kAdbMaxTextBytes bytes, no byte below 0x20, no 0x7F.
bool storableText(std::string_view text);

// Sort keys of an entry text (see ruvadb.h).
std::string lowerAscii(std::string_view text);
std::string domainKey(std::string_view text, uint32_t ip);
std::string zoneKey(std::string_view text, uint32_t ip);

} // namespace ruvadb
