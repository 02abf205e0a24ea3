// socket_context - the socket records: a pool of them, lookup with reference counting,
// linking, release.
//
// The pool holds the records in slabs of 64, 128, 256 ... records that are never freed,
// and a free list of released records (a stack of slots, its head tagged by a count of
// its changes so that a slot taken and given back meanwhile never fools a taker). Making
// and closing a socket takes no lock and allocates nothing once the pool has a free
// record; only a new slab is made under a lock.
#include "provider/provider.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>
#include <new>
#include <vector>

namespace ruvlsp {

namespace {

constexpr uint32_t kFirstSlab = 64; // records in the first slab; each next one doubles
constexpr int kSlabs = 26;          // enough slabs for every slot a 32-bit number names
constexpr uint64_t kSlotBits = 0xFFFFFFFFu;

struct Pool {
    std::atomic<SOCK_INFO*> slabs[kSlabs]{};
    // The free list's head: the free slot plus one (0: empty) in the lower half, a count of
    // the head's changes in the upper.
    std::atomic<uint64_t> freeHead{0};
    std::atomic<size_t> made{0};
    std::atomic<size_t> free{0};
    std::mutex grow; // makes one slab at a time
    // Set once some thread looked a linked record up by its lower socket (the relay of a
    // program with window notices): from then on a release waits for the global lock.
    std::atomic<bool> linkedLookups{false};
};

constinit Immortal<Pool> gPool;

Pool& pool() noexcept {
    return gPool.value;
}

uint32_t slabSize(int slab) noexcept {
    return kFirstSlab << slab;
}

// The first slot of a slab.
uint32_t slabStart(int slab) noexcept {
    return kFirstSlab * ((1u << slab) - 1u);
}

// The record of a slot, or null when no slab holds it.
SOCK_INFO* recordAt(uint32_t slot) noexcept {
    const int slab = std::bit_width(slot / kFirstSlab + 1u) - 1;
    if (slab >= kSlabs)
        return nullptr;
    SOCK_INFO* base = pool().slabs[slab].load(std::memory_order_acquire);
    return base ? base + (slot - slabStart(slab)) : nullptr;
}

// Puts the chain first..last (linked through nextFree) on the free list.
void pushFree(SOCK_INFO* first, SOCK_INFO* last, size_t count) noexcept {
    Pool& p = pool();
    uint64_t head = p.freeHead.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        last->nextFree.store(static_cast<uint32_t>(head & kSlotBits), std::memory_order_relaxed);
        next = ((head >> 32) + 1) << 32 | (first->slot + uint64_t{1});
    } while (!p.freeHead.compare_exchange_weak(head, next, std::memory_order_acq_rel,
                                               std::memory_order_relaxed));
    p.free.fetch_add(count, std::memory_order_relaxed);
}

// A free record taken off the list, or null when the list is empty.
SOCK_INFO* popFree() noexcept {
    Pool& p = pool();
    uint64_t head = p.freeHead.load(std::memory_order_acquire);
    while ((head & kSlotBits) != 0) {
        SOCK_INFO* r = recordAt(static_cast<uint32_t>(head & kSlotBits) - 1u);
        // A stale head (taken and given back meanwhile) reads some slot here; its tag has
        // changed, so the exchange below fails and the head is read again.
        const uint64_t next =
            ((head >> 32) + 1) << 32 | r->nextFree.load(std::memory_order_relaxed);
        if (p.freeHead.compare_exchange_weak(head, next, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
            p.free.fetch_sub(1, std::memory_order_relaxed);
            return r;
        }
    }
    return nullptr;
}

// A record from a new slab (the rest of the slab goes on the free list), or null.
SOCK_INFO* grow() noexcept {
    Pool& p = pool();
    std::lock_guard<std::mutex> g(p.grow);
    if (SOCK_INFO* r = popFree()) // another thread made a slab meanwhile
        return r;
    int slab = 0;
    while (slab < kSlabs && p.slabs[slab].load(std::memory_order_relaxed))
        ++slab;
    if (slab == kSlabs)
        return nullptr;
    const uint32_t size = slabSize(slab);
    auto* records = new (std::nothrow) SOCK_INFO[size];
    if (!records)
        return nullptr;
    const uint32_t start = slabStart(slab);
    for (uint32_t i = 0; i < size; ++i) {
        records[i].slot = start + i;
        records[i].nextFree.store(i + 1 < size ? start + i + 2 : 0, std::memory_order_relaxed);
    }
    p.slabs[slab].store(records, std::memory_order_release);
    p.made.fetch_add(size, std::memory_order_relaxed);
    if (size > 1)
        pushFree(&records[1], &records[size - 1], size - 1);
    return &records[0];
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
    r.nextFree.store(0, std::memory_order_relaxed);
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
    return static_cast<DWORD_PTR>(generation << 32 | (record.slot + uint64_t{1}));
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
    SOCK_INFO* record = popFree();
    if (!record)
        record = grow();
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
    pushFree(record, record, 1);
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
    Pool& p = pool();
    for (int slab = 0; slab < kSlabs; ++slab) {
        SOCK_INFO* records = p.slabs[slab].load(std::memory_order_acquire);
        if (!records)
            break;
        for (uint32_t i = 0, n = slabSize(slab); i < n; ++i) {
            SOCK_INFO* r = &records[i];
            if (r->linked.load(std::memory_order_seq_cst) &&
                (!provider || r->provider == provider) && visit(r))
                return r;
        }
    }
    return nullptr;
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
    return {pool().made.load(), pool().free.load()};
}

} // namespace ruvlsp
