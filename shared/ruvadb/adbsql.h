// adbsql - the SQLite side of RuvAdb: statements, connections, layouts and the checks of
// address databases received from elsewhere. Internal to the library.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "platform/sql_statement.h"

namespace ruvadb {

// The two kinds of file this library keeps (see ruvadb.h for their layouts).
enum class FileKind { Address, Settings };

struct DbCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

// A statement of this library: platform::Stmt, whose failure to prepare is
// written to the log.
class Stmt : public platform::Stmt {
public:
    Stmt(sqlite3* db, const char* sql);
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
