// socket_context - the socket records: a pool of them, lookup with reference counting,
// linking, release.
//
// The pool holds the records in chunks of 64, 128, 256 ... records that are never freed,
// and a free list of released records that takes no lock (winsock::ChunkedSlots). Making
// and closing a socket takes no lock and allocates nothing once the pool has a free
// record; only a new record (and its chunk) is made under a lock.
#include "provider/provider.h"

#include "platform/winsock/handle_slots.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace ruvlsp {

namespace {

constexpr uint64_t kSlotBits = 0xFFFFFFFFu;

struct Pool {
    winsock::ChunkedSlots<SOCK_INFO> records;
    // Set once some thread looked a linked record up by its lower socket (the relay of a
    // program with window notices): from then on a release waits for the global lock.
    std::atomic<bool> linkedLookups{false};
};

constinit Immortal<Pool> gPool;

Pool& pool() noexcept {
    return gPool.value;
}

// The record of a slot, or null when no chunk holds it.
SOCK_INFO* recordAt(uint32_t slot) noexcept {
    return pool().records.at(slot);
}

// Starts a new life of a record taken from the pool: every field as a new record has it,
// the generation raised and the marks cleared. refCount stays: a late lookup's count on
// the record's last life is still to be given back.
void beginLife(SOCK_INFO& r) noexcept {
    r.lowerSocket.store(INVALID_SOCKET, std::memory_order_relaxed);
    r.appSocket.store(INVALID_SOCKET, std::memory_order_relaxed);
    r.bytesSent.store(0, std::memory_order_relaxed);
    r.bytesReceived.store(0, std::memory_order_relaxed);
    r.port.store(0, std::memory_order_relaxed);
    r.peerAddress.store(0, std::memory_order_relaxed);
    r.session = nullptr;
    r.threadId = nullptr;
    r.internal.store(false, std::memory_order_relaxed);
    r.proxyOn = false;
    r.createFlags = 0;
    r.dataPending = 0;
    r.asyncSelect = false;
    r.isPop3 = false;
    r.isSmtp = false;
    r.isImap = false;
    r.hooked.store(false, std::memory_order_relaxed);
    r.window.store(nullptr, std::memory_order_relaxed);
    r.message.store(0, std::memory_order_relaxed);
    r.eventMask = 0;
    r.outstandingOps = 0;
    r.completionPort = nullptr;
    r.released = false;
    r.provider = nullptr;
    r.linked.store(false, std::memory_order_relaxed);
    const uint64_t generation = r.life.load(std::memory_order_relaxed) >> kLifeGenerationShift;
    r.life.store((generation + 1) << kLifeGenerationShift, std::memory_order_seq_cst);
}

// Gives one count back: true when it was the last one of a closing life and this caller is
// the one to release it (a count given back by a late lookup may revive the count for a
// moment, so the release is also claimed once).
bool lastCount(SOCK_INFO* record) noexcept {
    return record->refCount.fetch_sub(1, std::memory_order_seq_cst) == 1 && record->claimRelease();
}

void release(SOCK_INFO* record) noexcept {
    // Unlinked before the look below: a thread that looks linked records up after it
    // does not find this one (RemoveSocketInfo unlinks in the same order).
    if (record->linked.load(std::memory_order_relaxed))
        record->linked.store(false, std::memory_order_seq_cst);
    if (pool().linkedLookups.load(std::memory_order_seq_cst)) {
        // Whoever found the record by its lower socket before it was unlinked uses it
        // under the global lock (FindSocketByProviderHandle).
        std::lock_guard<std::mutex> g(globalLock());
    }
    DeleteSocketContext(record);
}

} // namespace

DWORD_PTR socketContextOf(const SOCK_INFO& record) noexcept {
    const uint64_t generation = record.life.load(std::memory_order_relaxed) >> kLifeGenerationShift;
    return static_cast<DWORD_PTR>(generation << 32 | (record.index + uint64_t{1}));
}

SOCK_INFO* lockSocketContext(DWORD_PTR context, int* lpErrno) noexcept {
    const uint64_t word = context;
    SOCK_INFO* record =
        (word & kSlotBits) != 0 ? recordAt(static_cast<uint32_t>(word & kSlotBits) - 1u) : nullptr;
    if (!record) {
        if (lpErrno)
            *lpErrno = WSAENOTSOCK;
        return nullptr;
    }
    record->refCount.fetch_add(1, std::memory_order_seq_cst);
    // Counted first, then the life read: a life seen open with the right generation
    // cannot be released before this count is given back (its close marks it after this
    // read and drops its own count after that).
    const uint64_t life = record->life.load(std::memory_order_seq_cst);
    if ((life >> kLifeGenerationShift) == (word >> 32) && (life & kLifeClosing) == 0)
        return record;
    // Closed while overlapped operations were outstanding (the handle stays until the last
    // of them completes), closing right now, or already given to another socket: the
    // socket is gone for the program. The count goes back; when it was the last of a
    // closing life, this releases it.
    if (lastCount(record))
        release(record);
    if (lpErrno)
        *lpErrno = WSAENOTSOCK;
    return nullptr;
}

SOCK_INFO* FindAndLockSocketContext(SOCKET appSocket, int* lpErrno) noexcept {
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
    return lockSocketContext(context, lpErrno);
}

void UnlockSocketContext(SOCK_INFO* record) noexcept {
    // Once the count is given back the record may be released and given out again by
    // another thread at once: the release is claimed against the life it belongs to.
    if (record && lastCount(record))
        release(record);
}

SOCK_INFO* NewSocketContext(PROVIDER* provider, SOCKET lowerSocket, const SOCK_INFO* inherit,
                            bool insert) noexcept {
    uint32_t slot = 0;
    SOCK_INFO* record = pool().records.take(slot);
    if (!record) {
        DebugTrace("HeapAlloc() failed: %d", WSAENOBUFS);
        return nullptr;
    }
    beginLife(*record);
    record->lowerSocket.store(lowerSocket, std::memory_order_relaxed);
    record->provider = provider;
    if (inherit) {
        record->window.store(inherit->window.load(std::memory_order_relaxed),
                             std::memory_order_relaxed);
        record->message.store(inherit->message.load(std::memory_order_relaxed),
                              std::memory_order_relaxed);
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
    record->linked.store(false, std::memory_order_relaxed);
    // A record ended without a close (a socket whose handle could not be made) is marked
    // here, so that a late count on it never claims a release.
    constexpr uint64_t kEnded = kLifeClosing | kLifeReleasing;
    if ((record->life.load(std::memory_order_relaxed) & kEnded) != kEnded)
        record->life.fetch_or(kEnded, std::memory_order_seq_cst);
    pool().records.give(record->index);
}

void InsertSocketInfo(PROVIDER* provider, SOCK_INFO* record) noexcept {
    if (!provider || !record) {
        DebugTrace("InsertSocketInfo: PROVIDER or SOCK_INFO == NULL!");
        return;
    }
    record->linked.store(true, std::memory_order_release);
    signalSocketInserted();
}

void RemoveSocketInfo(PROVIDER* provider, SOCK_INFO* record) noexcept {
    if (!provider || !record)
        return;
    record->linked.store(false, std::memory_order_seq_cst);
}

namespace {

// Calls visit for every linked record (of provider, when given) until it returns true.
template <typename Visit> SOCK_INFO* findLinked(PROVIDER* provider, Visit&& visit) {
    return pool().records.find([&](SOCK_INFO& r) {
        return r.linked.load(std::memory_order_seq_cst) && (!provider || r.provider == provider) &&
               visit(&r);
    });
}

} // namespace

SOCK_INFO* FindSocketByProviderHandle(PROVIDER* provider, SOCKET lowerSocket) noexcept {
    // Announced before the first look: a release that misses it unlinked its record
    // before this looks, so that record is not found.
    pool().linkedLookups.store(true, std::memory_order_seq_cst);
    return findLinked(provider, [lowerSocket](SOCK_INFO* r) {
        return r->lowerSocket.load(std::memory_order_relaxed) == lowerSocket;
    });
}

std::vector<SOCK_INFO*> linkedSockets(PROVIDER* provider) {
    pool().linkedLookups.store(true, std::memory_order_seq_cst);
    std::vector<SOCK_INFO*> out;
    findLinked(provider, [&out](SOCK_INFO* r) {
        out.push_back(r);
        return false;
    });
    return out;
}

SocketRecordStats socketRecordStats() noexcept {
    const size_t made = pool().records.capacity();
    return {made, made - pool().records.openCount()};
}

void lockRecordsForFork() noexcept {
    pool().records.lockForFork();
}

void unlockRecordsAfterFork() noexcept {
    pool().records.unlockAfterFork();
}

} // namespace ruvlsp
