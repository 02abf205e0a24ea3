// sqlite_busy_gate - another process's locks on one SQLite file, made to order: the waits
// of the code under test for a busy file are counted instead of slept.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace testsupport {

// A gate in front of SQLite's file layer for one database file (a registry hive, an address
// database). While it is shut, every shared lock asked for on the file is refused, as another
// process's commit refuses it, and SQLite's waits between tries (the busy time-out) are counted
// instead of slept, so that a long wait passes at once. It is SQLite's default file layer for the
// process while a case uses it; it lives as long as the process, since a connection opened through
// it may stay in a cache (the registry's).
class BusyGate {
public:
    static BusyGate& get() {
        static BusyGate* gate = new BusyGate;
        return *gate;
    }

    // Watches path: from the shutAt-th shared lock on it, refuses them until
    // SQLite has waited for waitMs (0: until open() is called).
    void install(const std::string& path, int shutAt, int waitMs) {
        std::lock_guard<std::mutex> guard(mu_);
        path_ = path;
        shutAt_ = shutAt;
        waitUs_ = int64_t{waitMs} * 1000;
        locks_ = refused_ = 0;
        waitedUs_ = 0;
        gapMs_ = everyMs_ = 0;
        sqlite3_vfs_register(&vfs_, 1);
    }
    // While shut, the file is free for gapMs at the end of every everyMs of
    // SQLite's waits, as between the transactions of a process that writes it
    // in quick succession.
    void freeFor(int gapMs, int everyMs) {
        std::lock_guard<std::mutex> guard(mu_);
        gapMs_ = gapMs;
        everyMs_ = everyMs;
    }
    void open() {
        std::lock_guard<std::mutex> guard(mu_);
        shutAt_ = 0;
    }
    void remove() {
        sqlite3_vfs_unregister(&vfs_);
        std::lock_guard<std::mutex> guard(mu_);
        path_.clear();
        shutAt_ = 0;
    }
    int refused() {
        std::lock_guard<std::mutex> guard(mu_);
        return refused_;
    }

private:
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
        bool watched;
    };

    BusyGate() {
        sqlite3_initialize();
        real_ = sqlite3_vfs_find(nullptr);
        vfs_ = *real_;
        vfs_.zName = "busy-gate";
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        vfs_.pNext = nullptr;
        vfs_.xOpen = [](sqlite3_vfs*, const char* name, sqlite3_file* file, int flags,
                        int* outFlags) {
            BusyGate& g = get();
            auto* f = reinterpret_cast<File*>(file);
            f->real = reinterpret_cast<sqlite3_file*>(f + 1);
            {
                std::lock_guard<std::mutex> guard(g.mu_);
                f->watched = name && (flags & SQLITE_OPEN_MAIN_DB) && g.path_ == name;
            }
            int rc = g.real_->xOpen(g.real_, name, f->real, flags, outFlags);
            f->base.pMethods = f->real->pMethods ? &g.methods_ : nullptr;
            return rc;
        };
        vfs_.xSleep = [](sqlite3_vfs*, int us) {
            BusyGate& g = get();
            {
                std::lock_guard<std::mutex> guard(g.mu_);
                if (g.shutAt_ != 0) {
                    g.waitedUs_ += us;
                    return us;
                }
            }
            return g.real_->xSleep(g.real_, us);
        };
        methods_ = {};
        methods_.iVersion = 3;
        methods_.xClose = [](sqlite3_file* f) { return call(f, &sqlite3_io_methods::xClose); };
        methods_.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
            return call(f, &sqlite3_io_methods::xRead, b, n, o);
        };
        methods_.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
            return call(f, &sqlite3_io_methods::xWrite, b, n, o);
        };
        methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) {
            return call(f, &sqlite3_io_methods::xTruncate, n);
        };
        methods_.xSync = [](sqlite3_file* f, int flags) {
            return call(f, &sqlite3_io_methods::xSync, flags);
        };
        methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) {
            return call(f, &sqlite3_io_methods::xFileSize, n);
        };
        methods_.xLock = [](sqlite3_file* f, int level) {
            if (level == SQLITE_LOCK_SHARED && reinterpret_cast<File*>(f)->watched &&
                get().refuseShared())
                return SQLITE_BUSY;
            return call(f, &sqlite3_io_methods::xLock, level);
        };
        methods_.xUnlock = [](sqlite3_file* f, int level) {
            return call(f, &sqlite3_io_methods::xUnlock, level);
        };
        methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) {
            return call(f, &sqlite3_io_methods::xCheckReservedLock, out);
        };
        methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
            return call(f, &sqlite3_io_methods::xFileControl, op, arg);
        };
        methods_.xSectorSize = [](sqlite3_file* f) {
            return call(f, &sqlite3_io_methods::xSectorSize);
        };
        methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
            return call(f, &sqlite3_io_methods::xDeviceCharacteristics);
        };
        methods_.xShmMap = [](sqlite3_file* f, int region, int size, int extend,
                              void volatile** out) {
            return call(f, &sqlite3_io_methods::xShmMap, region, size, extend, out);
        };
        methods_.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
            return call(f, &sqlite3_io_methods::xShmLock, offset, n, flags);
        };
        methods_.xShmBarrier = [](sqlite3_file* f) {
            reinterpret_cast<File*>(f)->real->pMethods->xShmBarrier(
                reinterpret_cast<File*>(f)->real);
        };
        methods_.xShmUnmap = [](sqlite3_file* f, int del) {
            return call(f, &sqlite3_io_methods::xShmUnmap, del);
        };
        methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** out) {
            return call(f, &sqlite3_io_methods::xFetch, o, n, out);
        };
        methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
            return call(f, &sqlite3_io_methods::xUnfetch, o, p);
        };
    }

    // Calls the real file layer's method on the real file.
    template <class M, class... A> static int call(sqlite3_file* f, M method, A... args) {
        sqlite3_file* real = reinterpret_cast<File*>(f)->real;
        return (real->pMethods->*method)(real, args...);
    }

    bool refuseShared() {
        std::lock_guard<std::mutex> guard(mu_);
        ++locks_;
        if (shutAt_ == 0 || locks_ < shutAt_ || (waitUs_ != 0 && waitedUs_ >= waitUs_))
            return false;
        if (everyMs_ != 0 && waitedUs_ / 1000 % everyMs_ >= everyMs_ - gapMs_)
            return false;
        ++refused_;
        return true;
    }

    sqlite3_vfs* real_ = nullptr;
    sqlite3_vfs vfs_{};
    sqlite3_io_methods methods_{};
    std::mutex mu_; // guards what follows
    std::string path_;
    int shutAt_ = 0;
    int64_t waitUs_ = 0;
    int locks_ = 0, refused_ = 0;
    int gapMs_ = 0, everyMs_ = 0;
    int64_t waitedUs_ = 0;
};

} // namespace testsupport
