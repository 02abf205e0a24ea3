// socket_context - the socket records: lookup with reference counting, lists, release.
#include "provider/provider.h"

#include <new>

namespace ruvlsp {

SOCK_INFO* FindAndLockSocketContext(SOCKET appSocket, int* lpErrno) noexcept {
    std::lock_guard<std::mutex> g(globalLock());
    const WSPUPCALLTABLE& up = upcalls();
    if (!up.lpWPUQuerySocketHandleContext) {
        if (lpErrno)
            *lpErrno = WSANOTINITIALISED;
        return nullptr;
    }
    DWORD_PTR context = 0;
    int err = 0;
    if (up.lpWPUQuerySocketHandleContext(appSocket, &context, &err) != 0 || context == 0) {
        if (lpErrno)
            *lpErrno = err != 0 ? err : WSAENOTSOCK;
        return nullptr;
    }
    auto* record = reinterpret_cast<SOCK_INFO*>(context);
    if (record->closing.load()) {
        // Closed while overlapped operations were outstanding: the handle stays until the
        // last of them completes, but the socket is gone for the program.
        if (lpErrno)
            *lpErrno = WSAENOTSOCK;
        return nullptr;
    }
    record->refCount.fetch_add(1, std::memory_order_acq_rel);
    return record;
}

void UnlockSocketContext(SOCK_INFO* record) noexcept {
    if (!record)
        return;
    bool release = false;
    {
        std::lock_guard<std::mutex> g(globalLock());
        // The decision is taken under the global lock: no lookup can count the record
        // again once its handle is closed, so nobody else can see it after this.
        release = record->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1 && record->closing;
    }
    if (release)
        DeleteSocketContext(record);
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
    delete record;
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
