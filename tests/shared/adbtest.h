// adbtest - code shared by the address database tests: walking a database and raw SQLite.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "ruvadb/ruvadb.h"

namespace adbtest {

struct Entry {
    std::string text;
    int cls = -1;
    int tag = -1;
    uint32_t ip = 0;
    bool operator==(const Entry&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << "{" << e.text << ", class " << e.cls << ", tag " << e.tag << ", ip " << e.ip
               << "}";
}

// Every entry in the walk order, as the callers walk: a 1024-byte buffer, length reset
// before each call, until the walk gives something other than 7. last receives that.
inline std::vector<Entry> walkAll(ruvadb::CSentrelAdb& db, ruvadb::ADB_ERROR* last = nullptr) {
    std::vector<Entry> out;
    char buffer[1024];
    for (int guard = 0; guard < 100000; ++guard) {
        size_t length = sizeof buffer;
        ruvadb::ADB_AUTHORIZATION_CLASS cls{};
        ruvadb::ADB_IMPORT_TAG tag{};
        uint32_t ip = 0;
        ruvadb::ADB_ERROR e = db.GetNextAddress(buffer, length, cls, &tag, &ip);
        if (e != ruvadb::ADB_SUCCESS) {
            if (last)
                *last = e;
            break;
        }
        EXPECT_EQ(length, std::string(buffer).size());
        out.push_back({buffer, cls, tag, ip});
    }
    return out;
}

inline std::vector<std::string> walkTexts(ruvadb::CSentrelAdb& db) {
    std::vector<std::string> texts;
    for (const Entry& e : walkAll(db))
        texts.push_back(e.text);
    return texts;
}

// Runs SQL on a file with a plain connection (no checks of ours); false on any error.
inline bool rawExec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    char* error = nullptr;
    ok = ok && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
    if (error)
        ADD_FAILURE() << "raw SQL failed: " << error;
    sqlite3_free(error);
    sqlite3_close_v2(db);
    return ok;
}

// The first column of the first row of a query, as text ("" when none).
inline std::string rawQuery(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0))
            out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);
    }
    sqlite3_close_v2(db);
    return out;
}

inline unsigned fileMode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
}

} // namespace adbtest
