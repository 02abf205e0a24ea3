// socket_context - the socket records: lookup with reference counting, lists, release.
#include "provider/provider.h"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace ruvlsp {

namespace {

// Lookups between finding a record through its handle and counting on it (or giving up).
std::atomic<long> gLookupsInFlight{0};

// Records released while lookups were in flight: a lookup that found one before its handle
// was closed may still touch its count. Each is freed once no lookup is seen in flight
// after its release (a later lookup cannot find it: its handle is closed first).
std::mutex gRetiredLock;
std::vector<SOCK_INFO*>* gRetired = nullptr; // guarded by gRetiredLock; never freed

void retire(SOCK_INFO* record) noexcept {
    std::vector<SOCK_INFO*> free;
    {
        std::lock_guard<std::mutex> g(gRetiredLock);
        try {
            if (!gRetired)
                gRetired = new std::vector<SOCK_INFO*>();
            gRetired->push_back(record);
        } catch (...) {
            return; // kept for good rather than freed under a lookup
        }
        // The record's handle was closed before its release. Read-modify-write, not a
        // load: a lookup that counts itself after this reads what it wrote, so the closed
        // handle is what that lookup sees, and it cannot find the record any more.
        if (gLookupsInFlight.fetch_add(0, std::memory_order_seq_cst) != 0)
            return;
        free.swap(*gRetired);
    }
    for (SOCK_INFO* r : free)
        delete r;
}

// Gives one count back: true when it was the last one of a closing record and this caller
// is the one to release it (a count given back by a lookup may revive the count for a
// moment, so the release is also claimed once). Called while counted as in flight.
bool lastCount(SOCK_INFO* record) noexcept {
    return record->refCount.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
           record->closing.load(std::memory_order_seq_cst) &&
           !record->freeing.exchange(true, std::memory_order_seq_cst);
}

void release(SOCK_INFO* record) noexcept {
    {
        // Whoever found the record in a provider's list before it was unlinked uses it
        // under the global lock (FindSocketByProviderHandle).
        std::lock_guard<std::mutex> g(globalLock());
    }
    DeleteSocketContext(record);
}

} // namespace

SOCK_INFO* FindAndLockSocketContext(SOCKET appSocket, int* lpErrno) noexcept {
    const WSPUPCALLTABLE& up = upcalls();
    if (!up.lpWPUQuerySocketHandleContext) {
        if (lpErrno)
            *lpErrno = WSANOTINITIALISED;
        return nullptr;
    }
    gLookupsInFlight.fetch_add(1, std::memory_order_seq_cst);
    DWORD_PTR context = 0;
    int err = 0;
    SOCK_INFO* record = nullptr;
    SOCK_INFO* gone = nullptr;
    if (up.lpWPUQuerySocketHandleContext(appSocket, &context, &err) != 0 || context == 0) {
        err = err != 0 ? err : WSAENOTSOCK;
    } else {
        record = reinterpret_cast<SOCK_INFO*>(context);
        record->refCount.fetch_add(1, std::memory_order_seq_cst);
        if (record->closing.load(std::memory_order_seq_cst)) {
            // Closed while overlapped operations were outstanding (the handle stays until
            // the last of them completes), or closing right now: the socket is gone for
            // the program. The count goes back; when it was the last, it releases.
            if (lastCount(record))
                gone = record;
            record = nullptr;
            err = WSAENOTSOCK;
        }
    }
    gLookupsInFlight.fetch_sub(1, std::memory_order_seq_cst);
    if (gone)
        release(gone);
    if (!record && lpErrno)
        *lpErrno = err;
    return record;
}

void UnlockSocketContext(SOCK_INFO* record) noexcept {
    if (!record)
        return;
    // Counted as in flight: once its count is given back the record may be closed and
    // released by another thread at once, and this one still reads it.
    gLookupsInFlight.fetch_add(1, std::memory_order_seq_cst);
    const bool last = lastCount(record);
    gLookupsInFlight.fetch_sub(1, std::memory_order_seq_cst);
    if (last)
        release(record);
}

SOCK_INFO* NewSocketContext(PROVIDER* provider, SOCKET lowerSocket, const SOCK_INFO* inherit,
                            bool insert) noexcept {
    auto* record = new (std::nothrow) SOCK_INFO;
    if (!record) {
        DebugTrace("HeapAlloc() failed: %d", WSAENOBUFS);
        return nullptr;
    }
    record->lowerSocket = lowerSocket;
    record->provider = provider;
    if (inherit) {
        record->window = inherit->window;
        record->message = inherit->message;
    }
    if (insert)
        InsertSocketInfo(provider, record);
    return record;
}

void DeleteSocketContext(SOCK_INFO* record) noexcept {
    if (!record)
        return;
    try {
        delete record->session; // the session's destructor releases what it holds
    } catch (...) {
        // A session that fails to end still must not keep the record.
    }
    record->session = nullptr;
    retire(record);
}

void InsertSocketInfo(PROVIDER* provider, SOCK_INFO* record) noexcept {
    if (!provider || !record) {
        DebugTrace("InsertSocketInfo: PROVIDER or SOCK_INFO == NULL!");
        return;
    }
    std::lock_guard<std::mutex> g(provider->lock);
    record->prev = nullptr;
    record->next = provider->head;
    if (provider->head)
        provider->head->prev = record;
    provider->head = record;
    signalSocketInserted();
}

void RemoveSocketInfo(PROVIDER* provider, SOCK_INFO* record) noexcept {
    if (!provider || !record)
        return;
    std::lock_guard<std::mutex> g(provider->lock);
    // A record that is not linked (never inserted, or unlinked already) has no neighbours
    // and is not the head: nothing to do.
    if (provider->head != record && !record->prev && !record->next)
        return;
    if (record->prev)
        record->prev->next = record->next;
    else
        provider->head = record->next;
    if (record->next)
        record->next->prev = record->prev;
    record->prev = record->next = nullptr;
}

SOCK_INFO* FindSocketByProviderHandle(PROVIDER* provider, SOCKET lowerSocket) noexcept {
    for (PROVIDER* p : providers()) {
        if (provider && p != provider)
            continue;
        std::lock_guard<std::mutex> g(p->lock);
        for (SOCK_INFO* r = p->head; r; r = r->next)
            if (r->lowerSocket == lowerSocket)
                return r;
    }
    return nullptr;
}

} // namespace ruvlsp
