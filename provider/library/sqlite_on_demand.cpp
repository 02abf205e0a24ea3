// sqlite_on_demand - libRuvLSP.so's SQLite, loaded at its first use.
//
// A program that merely connects somewhere never opens a registry hive, the account list
// or an address database, so it should not pay for mapping and relocating SQLite when the
// layer is loaded. libRuvLSP.so therefore does not name libsqlite3 among the libraries it
// needs: the SQLite functions the provider's code calls are defined here, and each looks
// the real one up the first time it runs, in the system's libsqlite3.so.0, opened on the
// first open of a database. It is the same library libRuvRun.so and the program itself may
// load, so the process keeps one SQLite (and one set of its file locks).
//
// When SQLite cannot be loaded, opening a database fails as a missing file would not: with
// SQLITE_CANTOPEN and no handle, and every reader treats that as a failed read (fail
// closed). The other functions take a handle or a statement, which exist only once SQLite
// is there.
//
// A function the provider starts to call that is not defined here makes the linker record
// libsqlite3 as needed again: tests/provider/loaded_libraries_peer_test checks that a
// program that only connects to a non-mail port does not map it.
#include <sqlite3.h>

#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

void* gLibrary = nullptr;
std::once_flag gLoadOnce;

// The loaded library, or null when it cannot be loaded.
void* library() noexcept {
    std::call_once(gLoadOnce,
                   [] { gLibrary = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL); });
    return gLibrary;
}

// The real function; only called once library() succeeded (a database was opened).
template <typename F> F real(const char* name) noexcept {
    void* lib = library();
    return lib ? reinterpret_cast<F>(::dlsym(lib, name)) : nullptr;
}

} // namespace

#define RUV_SQLITE_FORWARD(ret, name, params, args)                                                \
    extern "C" ret name params {                                                                   \
        static const auto fn = real<ret(*) params>(#name);                                         \
        return fn args;                                                                            \
    }

extern "C" int sqlite3_open_v2(const char* filename, sqlite3** db, int flags, const char* vfs) {
    static const auto fn =
        real<int (*)(const char*, sqlite3**, int, const char*)>("sqlite3_open_v2");
    if (!fn) {
        if (db)
            *db = nullptr;
        return SQLITE_CANTOPEN;
    }
    return fn(filename, db, flags, vfs);
}

extern "C" int sqlite3_open(const char* filename, sqlite3** db) {
    static const auto fn = real<int (*)(const char*, sqlite3**)>("sqlite3_open");
    if (!fn) {
        if (db)
            *db = nullptr;
        return SQLITE_CANTOPEN;
    }
    return fn(filename, db);
}

// Every configuration the provider's code makes takes an int and an int* (or null).
extern "C" int sqlite3_db_config(sqlite3* db, int op, ...) {
    static const auto fn = real<int (*)(sqlite3*, int, ...)>("sqlite3_db_config");
    va_list ap;
    va_start(ap, op);
    const int value = va_arg(ap, int);
    int* result = va_arg(ap, int*);
    va_end(ap);
    return fn(db, op, value, result);
}

// sqlite3_free may be handed a null pointer before any database was opened.
extern "C" void sqlite3_free(void* p) {
    if (!p)
        return;
    static const auto fn = real<void (*)(void*)>("sqlite3_free");
    fn(p);
}

RUV_SQLITE_FORWARD(int, sqlite3_bind_int64, (sqlite3_stmt * s, int i, sqlite3_int64 v), (s, i, v))
RUV_SQLITE_FORWARD(int, sqlite3_bind_text,
                   (sqlite3_stmt * s, int i, const char* t, int n, void (*d)(void*)),
                   (s, i, t, n, d))
RUV_SQLITE_FORWARD(int, sqlite3_bind_blob,
                   (sqlite3_stmt * s, int i, const void* b, int n, void (*d)(void*)),
                   (s, i, b, n, d))
RUV_SQLITE_FORWARD(int, sqlite3_bind_zeroblob, (sqlite3_stmt * s, int i, int n), (s, i, n))
RUV_SQLITE_FORWARD(int, sqlite3_busy_handler, (sqlite3 * db, int (*cb)(void*, int), void* arg),
                   (db, cb, arg))
RUV_SQLITE_FORWARD(int, sqlite3_changes, (sqlite3 * db), (db))
RUV_SQLITE_FORWARD(int, sqlite3_close_v2, (sqlite3 * db), (db))
RUV_SQLITE_FORWARD(const void*, sqlite3_column_blob, (sqlite3_stmt * s, int i), (s, i))
RUV_SQLITE_FORWARD(int, sqlite3_column_bytes, (sqlite3_stmt * s, int i), (s, i))
RUV_SQLITE_FORWARD(sqlite3_int64, sqlite3_column_int64, (sqlite3_stmt * s, int i), (s, i))
RUV_SQLITE_FORWARD(const unsigned char*, sqlite3_column_text, (sqlite3_stmt * s, int i), (s, i))
RUV_SQLITE_FORWARD(int, sqlite3_column_type, (sqlite3_stmt * s, int i), (s, i))
RUV_SQLITE_FORWARD(int, sqlite3_errcode, (sqlite3 * db), (db))
RUV_SQLITE_FORWARD(const char*, sqlite3_errmsg, (sqlite3 * db), (db))
RUV_SQLITE_FORWARD(int, sqlite3_exec,
                   (sqlite3 * db, const char* sql, int (*cb)(void*, int, char**, char**), void* arg,
                    char** err),
                   (db, sql, cb, arg, err))
RUV_SQLITE_FORWARD(int, sqlite3_extended_result_codes, (sqlite3 * db, int on), (db, on))
RUV_SQLITE_FORWARD(int, sqlite3_finalize, (sqlite3_stmt * s), (s))
RUV_SQLITE_FORWARD(int, sqlite3_get_autocommit, (sqlite3 * db), (db))
RUV_SQLITE_FORWARD(sqlite3_int64, sqlite3_last_insert_rowid, (sqlite3 * db), (db))
RUV_SQLITE_FORWARD(int, sqlite3_prepare_v2,
                   (sqlite3 * db, const char* sql, int n, sqlite3_stmt** s, const char** tail),
                   (db, sql, n, s, tail))
RUV_SQLITE_FORWARD(int, sqlite3_prepare_v3,
                   (sqlite3 * db, const char* sql, int n, unsigned int flags, sqlite3_stmt** s,
                    const char** tail),
                   (db, sql, n, flags, s, tail))
RUV_SQLITE_FORWARD(int, sqlite3_reset, (sqlite3_stmt * s), (s))
RUV_SQLITE_FORWARD(int, sqlite3_clear_bindings, (sqlite3_stmt * s), (s))
RUV_SQLITE_FORWARD(int, sqlite3_step, (sqlite3_stmt * s), (s))
RUV_SQLITE_FORWARD(sqlite3_int64, sqlite3_total_changes64, (sqlite3 * db), (db))
RUV_SQLITE_FORWARD(sqlite3_backup*, sqlite3_backup_init,
                   (sqlite3 * dest, const char* destName, sqlite3* source, const char* sourceName),
                   (dest, destName, source, sourceName))
RUV_SQLITE_FORWARD(int, sqlite3_backup_step, (sqlite3_backup * b, int pages), (b, pages))
RUV_SQLITE_FORWARD(int, sqlite3_backup_finish, (sqlite3_backup * b), (b))

// These two take no handle, so they may run before any database was opened: without
// SQLite they answer as a failed call would.
extern "C" const char* sqlite3_errstr(int code) {
    static const auto fn = real<const char* (*)(int)>("sqlite3_errstr");
    return fn ? fn(code) : "SQLite is not available";
}

extern "C" int sqlite3_sleep(int ms) {
    static const auto fn = real<int (*)(int)>("sqlite3_sleep");
    return fn ? fn(ms) : 0;
}
