// base_internal - what the base provider's two files share: the handle table,
// the operations in flight and the network-event notices. Internal to
// base_provider.cpp (the entry points) and base_watcher.cpp (the watcher).
#pragma once

#include "platform/winsock/handle_slots.h"
#include "platform/winsock/kernel.h"
#include "platform/winsock/real_libc.h"
#include "platform/winsock/spi.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <utility>

namespace winsock::base {

// --- The handle table ------------------------------------------------------------
//
// A slot's state word: generation (bits 32..62), live (31), closing (30),
// detached (29), references held by running calls (0..27). A handle names a
// slot and a generation; it is usable while the slot is live, not closing and
// of that generation. The descriptor is closed (unless detached) by whoever
// drops the last reference of a closing slot, then the generation moves on and
// the slot goes back to the free list.

constexpr uint64_t kRefMask = (uint64_t{1} << 28) - 1;
constexpr uint64_t kDetached = uint64_t{1} << 29;
constexpr uint64_t kClosing = uint64_t{1} << 30;
constexpr uint64_t kLive = uint64_t{1} << 31;
constexpr uint32_t kTag = 0;

struct Slot {
    std::atomic<uint64_t> state{0};
    std::atomic<int> fd{-1};
    std::atomic<int> family{0};
    // A SOCK_STREAM socket (known from its making): a receive into one buffer that asks no
    // sender's address needs no message header, since a stream never cuts a message.
    std::atomic<bool> stream{false};
    // A non-blocking connect was started and its outcome not yet seen by select.
    std::atomic<bool> connectPending{false};
    // A non-blocking connect was started and no connect call has reported it yet.
    std::atomic<bool> connectStarted{false};
    // The watcher has operations or notices of this socket (a hint read without its lock).
    std::atomic<bool> watched{false};
    uint32_t index = 0;
};

class SocketTable {
public:
    SocketTable() {
        ::pthread_atfork([] { table().slots_.lockForFork(); },
                         [] { table().slots_.unlockAfterFork(); },
                         [] { table().slots_.unlockAfterFork(); });
    }

    static SocketTable& table() {
        // Never destroyed: calls may still run on other threads at exit.
        static SocketTable* t = new SocketTable();
        return *t;
    }

    SOCKET insert(int fd, int family, bool stream) {
        uint64_t handle = slots_.open(kTag, kLive, [&](Slot& s) {
            s.fd.store(fd, std::memory_order_relaxed);
            s.family.store(family, std::memory_order_relaxed);
            s.stream.store(stream, std::memory_order_relaxed);
            s.connectPending.store(false, std::memory_order_relaxed);
            s.connectStarted.store(false, std::memory_order_relaxed);
        });
        return handle ? static_cast<SOCKET>(handle) : INVALID_SOCKET;
    }

    Slot* acquire(SOCKET handle) {
        uint32_t index;
        uint64_t generation;
        if (!decodeHandle(handle, kTag, index, generation))
            return nullptr;
        Slot* s = slots_.at(index);
        if (!s)
            return nullptr;
        uint64_t st = s->state.load(std::memory_order_acquire);
        for (;;) {
            if ((st >> 32) != generation || (st & kLive) == 0 || (st & kClosing) != 0)
                return nullptr;
            if ((st & kRefMask) == kRefMask)
                return nullptr;
            if (s->state.compare_exchange_weak(st, st + 1, std::memory_order_acq_rel,
                                               std::memory_order_acquire))
                return s;
        }
    }

    void release(Slot* s) {
        uint64_t st = s->state.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if ((st & kClosing) != 0 && (st & kRefMask) == 0)
            finish(s, st);
    }

    // Marks an acquired slot closing (detached too when asked). Returns the
    // number of other running calls at that moment, or -1 when another thread
    // closed it first.
    int beginClose(Slot* s, bool detach) {
        uint64_t st = s->state.load(std::memory_order_acquire);
        for (;;) {
            if ((st & kClosing) != 0)
                return -1;
            uint64_t next = st | kClosing | (detach ? kDetached : 0);
            if (s->state.compare_exchange_weak(st, next, std::memory_order_acq_rel,
                                               std::memory_order_acquire))
                return static_cast<int>((next & kRefMask) - 1);
        }
    }

    // Marks an acquired slot closing (detached too when asked) when the caller's
    // reference is its only one and the watcher has nothing of it: no other call
    // runs on it, no operation holds it (each holds a reference) and no notice is
    // registered. False leaves the slot as it was, for the watcher's close.
    // Every entry the watcher makes is made by a call holding a reference, which
    // sets the hint before letting go: the state read here follows that release.
    bool closeAlone(Slot* s, bool detach) {
        uint64_t st = s->state.load(std::memory_order_acquire);
        if ((st & kRefMask) != 1 || (st & kClosing) != 0 ||
            s->watched.load(std::memory_order_acquire))
            return false;
        if (!s->state.compare_exchange_strong(st, st | kClosing | (detach ? kDetached : 0),
                                              std::memory_order_acq_rel, std::memory_order_relaxed))
            return false;
        // A registration made and let go of between the look above and the exchange leaves
        // the state word as it was (its reference came and went), so the exchange succeeds;
        // the hint it set before letting go is seen now. The mark is taken back (no call
        // could take a reference meanwhile, and ours keeps the slot) for the watcher's close.
        if (!s->watched.load(std::memory_order_acquire))
            return true;
        s->state.fetch_and(~(kClosing | kDetached), std::memory_order_acq_rel);
        return false;
    }

    size_t openCount() const { return slots_.openCount(); }

private:
    void finish(Slot* s, uint64_t st) {
        int fd = s->fd.exchange(-1, std::memory_order_acq_rel);
        if ((st & kDetached) == 0 && fd >= 0)
            realLibc().close(fd);
        s->connectPending.store(false, std::memory_order_relaxed);
        s->state.store(nextHandleGeneration(st >> 32) << 32, std::memory_order_release);
        slots_.give(s->index);
    }

    HandleSlots<Slot> slots_;
};

inline SocketTable& table() {
    return SocketTable::table();
}

// A running call's reference to a handle.
class Ref {
public:
    explicit Ref(SOCKET s) : slot_(table().acquire(s)) {}
    ~Ref() {
        if (slot_)
            table().release(slot_);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    explicit operator bool() const { return slot_ != nullptr; }
    Slot& slot() const { return *slot_; }
    int fd() const { return slot_->fd.load(std::memory_order_relaxed); }
    int family() const { return slot_->family.load(std::memory_order_relaxed); }
    bool stream() const { return slot_->stream.load(std::memory_order_relaxed); }
    // Another thread closed the handle while this call ran.
    bool closing() const { return (slot_->state.load(std::memory_order_acquire) & kClosing) != 0; }

private:
    Slot* slot_;
};

// An int socket option of a descriptor (getsockopt's result).
inline int socketInt(int fd, int level, int name, int& out) {
    socklen_t len = sizeof out;
    return realLibc().getsockopt(fd, level, name, &out, &len);
}

// The kernel of the upcall table the provider was started with (see WSPStartup).
const WSKERNELTABLE& kernel();

// --- Operations in flight ------------------------------------------------------------
//
// An overlapped operation is tried at once without blocking; when it would
// block it is parked with the watcher: one thread over epoll, started by the
// first operation or notice registration that needs it and stopped (joined) by
// the last WSPCleanup. An operation keeps a reference to every socket it
// touches, so no descriptor it uses is closed under it. Operations of one
// socket and one direction run in the order issued. Every step of an
// operation runs under the watcher's lock and never blocks; completions
// (status, then APC, port or event) are delivered without it.
//
// A close takes the socket's parked operations out under the lock and
// completes each with WSA_OPERATION_ABORTED; an operation is in exactly one
// place at a time (being issued, parked, or delivered), so it completes once.

// A reference an operation keeps to a socket.
class Hold {
public:
    Hold() = default;
    explicit Hold(Slot* s) : slot_(s) {}
    Hold(Hold&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
    Hold& operator=(Hold&& other) noexcept {
        if (this != &other) {
            reset();
            slot_ = std::exchange(other.slot_, nullptr);
        }
        return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { reset(); }
    void reset() {
        if (slot_)
            table().release(slot_);
        slot_ = nullptr;
    }
    Slot* get() const { return slot_; }
    int fd() const { return slot_->fd.load(std::memory_order_acquire); }

private:
    Slot* slot_ = nullptr;
};

enum class Step { Done, WantRead, WantWrite };

struct Op {
    SOCKET socket = 0; // the handle it was issued on (its completion port)
    LPWSAOVERLAPPED ov = nullptr;
    LPWSAOVERLAPPED_COMPLETION_ROUTINE routine = nullptr;
    WSATHREADID thread{};
    Hold primary;           // the socket issued on
    Hold second;            // AcceptEx: the accepting socket
    Slot* waitOn = nullptr; // whose descriptor it waits for
    DWORD error = 0;
    DWORD bytes = 0;
    DWORD flags = 0;
    std::function<Step(Op&)> step;
    // Where the completion goes, looked up while the socket is surely open
    // (a close forgets the socket's port right after aborting its operations).
    bool resolved = false;
    HANDLE port = nullptr;
    ULONG_PTR key = 0;

    bool holds(const Slot* s) const { return primary.get() == s || second.get() == s; }
};

using OpPtr = std::unique_ptr<Op>;

// The result goes to the record, then to the routine (an APC to the issuing
// thread), or the socket's completion port, or the record's event.
void deliver(SOCKET s, LPWSAOVERLAPPED ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine,
             WSATHREADID thread, DWORD error, DWORD bytes, DWORD flags) noexcept;

// Finds the completion port of an operation without a routine (an event
// whose low bit is set keeps it off the port).
void resolve(Op& op) noexcept;

void deliver(Op& op) noexcept;

// Runs an operation to its end on the calling thread (no overlapped record).
void runBlocking(Op& op);

inline bool wouldBlock(int e) {
    return e == EAGAIN || e == EWOULDBLOCK;
}

// --- Network-event notices (WSPEventSelect, WSPAsyncSelect) ------------------------

struct Notice {
    bool active = false;
    bool window = false;
    SOCKET socket = 0;
    HANDLE event = nullptr;
    HWND hwnd = nullptr;
    UINT msg = 0;
    LONG mask = 0;
    LONG enabled = 0;  // what may fire now
    LONG recorded = 0; // fired and not yet enumerated (event form)
    int errors[FD_MAX_EVENTS] = {};
    bool datagram = false;
    bool listening = false;
    bool connecting = false;
    bool connected = false;
    bool dataSeen = false; // data waits while FD_READ is not re-enabled
    bool ended = false;    // end of stream or failure seen: nothing more to read
};

inline int bitIndex(LONG bit) {
    int i = 0;
    while (i < FD_MAX_EVENTS && (bit & (LONG{1} << i)) == 0)
        ++i;
    return i;
}

} // namespace winsock::base
