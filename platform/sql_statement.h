// sql_statement - one prepared SQLite statement, and the wait for a file another process
// holds locked, for the registry hives and the address databases alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <sqlite3.h>

namespace platform {

// A prepared statement with bound parameters; finalized (and any read lock
// released) when it goes out of scope. Parameters are numbered from 1, columns
// from 0. The first error (preparing, binding or stepping) is kept: every
// later bind does nothing and every later step returns it. Bound texts and
// blobs are copied, so a temporary may be bound.
class Stmt {
public:
    Stmt(sqlite3* db, const char* sql);
    ~Stmt();
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    // True when the statement was prepared.
    bool ok() const { return stmt_ != nullptr; }
    Stmt& bind(int index, int64_t value);
    Stmt& bind(int index, std::string_view text);
    // An empty blob binds a zero-length blob, not NULL.
    Stmt& bindBlob(int index, const void* data, size_t size);
    // SQLITE_ROW, SQLITE_DONE or the first error.
    int step();
    int columnType(int column) const;
    int64_t columnInt(int column) const;
    // The column's bytes as they are stored (embedded NULs included), valid
    // until the next step; empty for NULL.
    std::string_view columnText(int column) const;
    std::string_view columnBlob(int column) const;

private:
    sqlite3_stmt* stmt_ = nullptr;
    int error_ = SQLITE_OK;
};

// Makes db wait for a file that another process holds locked, up to limitMs (slept or gone
// by, whichever comes first), looking again every millisecond: a process that writes the
// file in quick succession frees it only for moments between its transactions, and
// SQLite's own busy time-out, which looks again only every 100 ms once it has waited a
// while, could miss every one of them and give up.
void waitWhileBusy(sqlite3* db, int limitMs);

} // namespace platform
