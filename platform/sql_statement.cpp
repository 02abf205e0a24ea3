// sql_statement - one prepared SQLite statement.
#include "platform/sql_statement.h"

#include <chrono>
#include <climits>
#include <cstdint>

namespace platform {

Stmt::Stmt(sqlite3* db, const char* sql) {
    error_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    if (error_ == SQLITE_OK && !stmt_)
        error_ = SQLITE_ERROR; // no statement in the text
    if (error_ != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

Stmt::~Stmt() {
    sqlite3_finalize(stmt_);
}

Stmt& Stmt::bind(int index, int64_t value) {
    if (error_ == SQLITE_OK)
        error_ = sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Stmt& Stmt::bind(int index, std::string_view text) {
    if (error_ != SQLITE_OK)
        return *this;
    if (text.size() > INT_MAX) {
        error_ = SQLITE_TOOBIG;
        return *this;
    }
    // A null pointer would bind NULL, not an empty text.
    const char* data = text.data() ? text.data() : "";
    error_ = sqlite3_bind_text(stmt_, index, data, static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}

Stmt& Stmt::bindBlob(int index, const void* data, size_t size) {
    if (error_ != SQLITE_OK)
        return *this;
    if (size > INT_MAX)
        error_ = SQLITE_TOOBIG;
    else if (size == 0)
        error_ = sqlite3_bind_zeroblob(stmt_, index, 0);
    else
        error_ = sqlite3_bind_blob(stmt_, index, data, static_cast<int>(size), SQLITE_TRANSIENT);
    return *this;
}

int Stmt::step() {
    if (error_ != SQLITE_OK)
        return error_;
    int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        error_ = rc;
    return rc;
}

int Stmt::columnType(int column) const {
    return sqlite3_column_type(stmt_, column);
}

int64_t Stmt::columnInt(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::string_view Stmt::columnText(int column) const {
    const unsigned char* p = sqlite3_column_text(stmt_, column);
    int n = sqlite3_column_bytes(stmt_, column);
    if (!p || n <= 0)
        return {};
    return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::string_view Stmt::columnBlob(int column) const {
    const void* p = sqlite3_column_blob(stmt_, column);
    int n = sqlite3_column_bytes(stmt_, column);
    if (!p || n <= 0)
        return {};
    return std::string_view(static_cast<const char*>(p), static_cast<size_t>(n));
}

namespace {

// One busy wait runs on the thread whose call met the lock, its calls one after the other
// (count from 0), so where it began is kept per thread.
int busyWait(void* limit, int count) {
    thread_local std::chrono::steady_clock::time_point since;
    thread_local intptr_t sleptMs = 0;
    const intptr_t limitMs = reinterpret_cast<intptr_t>(limit);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) {
        since = now;
        sleptMs = 0;
    }
    if (sleptMs >= limitMs || now - since >= std::chrono::milliseconds(limitMs))
        return 0;
    sqlite3_sleep(1);
    ++sleptMs;
    return 1;
}

} // namespace

void waitWhileBusy(sqlite3* db, int limitMs) {
    sqlite3_busy_handler(db, &busyWait, reinterpret_cast<void*>(static_cast<intptr_t>(limitMs)));
}

} // namespace platform
