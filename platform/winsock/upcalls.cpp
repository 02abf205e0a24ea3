// upcalls - the upcall table the socket layer hands its providers, and the application handles.
#include "platform/winsock/upcalls.h"

#include "platform/winsock/handle_slots.h"
#include "platform/winsock/kernel.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <pthread.h>
#include <unistd.h>
#include <vector>

namespace winsock {
namespace {

// --- Application handles ----------------------------------------------------------
//
// A slot's state word: generation (bits 32..62) and live (bit 0). A handle is
// valid while its slot is live with the handle's generation. The context is
// read between two reads of the state, so a lookup racing a close and a reuse
// of the slot never returns the new owner's context.

constexpr uint64_t kLive = 1;
constexpr uint32_t kTag = 2;

struct Slot {
    std::atomic<uint64_t> state{0};
    std::atomic<DWORD_PTR> context{0};
    std::atomic<DWORD> catalogId{0};
};

class HandleTable;
// Made by the first WPUCreateSocketHandle and never destroyed (providers may
// still call in while the process exits); a lookup before it finds nothing.
std::atomic<HandleTable*> gHandles{nullptr};

class HandleTable {
public:
    static HandleTable& table() {
        HandleTable* t = gHandles.load(std::memory_order_acquire);
        if (t)
            return *t;
        static std::mutex making;
        std::lock_guard<std::mutex> guard(making);
        t = gHandles.load(std::memory_order_acquire);
        if (!t) {
            t = new HandleTable();
            gHandles.store(t, std::memory_order_release);
        }
        return *t;
    }

    SOCKET create(DWORD catalogId, DWORD_PTR context) {
        uint64_t handle = slots_.open(kTag, kLive, [&](Slot& s) {
            s.context.store(context, std::memory_order_relaxed);
            s.catalogId.store(catalogId, std::memory_order_relaxed);
        });
        return handle ? static_cast<SOCKET>(handle) : INVALID_SOCKET;
    }

    bool query(SOCKET handle, DWORD_PTR& context) const {
        uint32_t index;
        uint64_t want;
        Slot* s = decode(handle, index, want);
        if (!s)
            return false;
        if (s->state.load(std::memory_order_acquire) != want)
            return false;
        DWORD_PTR c = s->context.load(std::memory_order_acquire);
        if (s->state.load(std::memory_order_acquire) != want)
            return false;
        context = c;
        return true;
    }

    bool close(SOCKET handle) {
        uint32_t index;
        uint64_t want;
        Slot* s = decode(handle, index, want);
        if (!s)
            return false;
        uint64_t next = nextHandleGeneration(want >> 32) << 32;
        if (!s->state.compare_exchange_strong(want, next, std::memory_order_acq_rel))
            return false;
        slots_.give(index);
        return true;
    }

    size_t openCount() const { return slots_.openCount(); }

    // Fork: a child must not inherit the lock held by a thread that is gone.
    void lockForFork() { slots_.lockForFork(); }
    void unlockAfterFork() { slots_.unlockAfterFork(); }

private:
    HandleTable() {
        ::pthread_atfork([] { table().lockForFork(); }, [] { table().unlockAfterFork(); },
                         [] { table().unlockAfterFork(); });
    }

    // The slot a handle names and the state word it expects; null for a malformed handle.
    Slot* decode(SOCKET handle, uint32_t& index, uint64_t& want) const {
        uint64_t generation;
        if (!decodeHandle(handle, kTag, index, generation))
            return nullptr;
        want = (generation << 32) | kLive;
        return slots_.at(index);
    }

    HandleSlots<Slot> slots_;
};

// Wakes the threads waiting for an overlapped record's status to change.
std::mutex gCompletionMutex;
std::condition_variable gCompletionChanged;

HandleTable& handles() {
    return HandleTable::table();
}

template <typename T> T failWith(int* lpErrno, int code, T result) {
    if (lpErrno)
        *lpErrno = code;
    return result;
}

// --- The upcalls -------------------------------------------------------------------

// The kernel's last error as the provider's error code.
int kernelError() noexcept {
    DWORD e = kernelTable().GetLastError();
    return e != 0 ? static_cast<int>(e) : WSA_INVALID_HANDLE;
}

BOOL WPUCloseEvent(WSAEVENT event, int* err) noexcept {
    if (!kernelTable().CloseHandle(event))
        return failWith<BOOL>(err, kernelError(), 0);
    return failWith<BOOL>(err, 0, 1);
}

int WPUCloseSocketHandle(SOCKET s, int* err) noexcept {
    if (!handles().close(s))
        return failWith(err, WSAENOTSOCK, SOCKET_ERROR);
    // A closed socket leaves its completion port.
    kernelTable().ForgetCompletionPort(s);
    return failWith(err, 0, 0);
}

// Manual reset, not signalled (as WSACreateEvent).
WSAEVENT WPUCreateEvent(int* err) noexcept {
    HANDLE e = kernelTable().CreateEvent(1, 0);
    if (!e)
        return failWith<WSAEVENT>(err, kernelError(), nullptr);
    return failWith<WSAEVENT>(err, 0, e);
}

SOCKET WPUCreateSocketHandle(DWORD catalogId, DWORD_PTR context, int* err) noexcept {
    try {
        SOCKET s = handles().create(catalogId, context);
        if (s == INVALID_SOCKET)
            return failWith(err, WSAENOBUFS, INVALID_SOCKET);
        return failWith(err, 0, s);
    } catch (...) {
        return failWith(err, WSAENOBUFS, INVALID_SOCKET);
    }
}

int WPUFDIsSet(SOCKET s, WSFDSET* set) noexcept {
    return wsFdIsSet(s, set) ? 1 : 0;
}

int WPUGetProviderPath(GUID* id, WCHAR* path, int* length, int* err) noexcept {
    return WSCGetProviderPath(id, path, length, err);
}

SOCKET WPUModifyIFSHandle(DWORD, SOCKET proposed, int* err) noexcept {
    if (proposed == INVALID_SOCKET)
        return failWith(err, WSAEINVAL, INVALID_SOCKET);
    return failWith(err, 0, proposed);
}

BOOL WPUPostMessage(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) noexcept {
    return kernelTable().PostMessage(window, msg, wParam, lParam);
}

int WPUQueryBlockingCallback(DWORD, LPBLOCKINGCALLBACK* callback, DWORD_PTR* context,
                             int* err) noexcept {
    if (!callback || !context)
        return failWith(err, WSAEFAULT, SOCKET_ERROR);
    *callback = nullptr;
    *context = 0;
    return failWith(err, 0, 0);
}

// Called on every provider entry point: no lock, no allocation.
int WPUQuerySocketHandleContext(SOCKET s, DWORD_PTR* context, int* err) noexcept {
    if (!context)
        return failWith(err, WSAEFAULT, SOCKET_ERROR);
    HandleTable* t = gHandles.load(std::memory_order_acquire);
    DWORD_PTR c = 0;
    if (!t || !t->query(s, c))
        return failWith(err, WSAENOTSOCK, SOCKET_ERROR);
    *context = c;
    return failWith(err, 0, 0);
}

int WPUQueueApc(LPWSATHREADID thread, LPWSAUSERAPC apc, DWORD_PTR context, int* err) noexcept {
    if (!thread || !apc)
        return failWith(err, WSAEFAULT, SOCKET_ERROR);
    if (!kernelTable().QueueUserAPC(apc, thread, context))
        return failWith(err, kernelError(), SOCKET_ERROR);
    return failWith(err, 0, 0);
}

BOOL WPUResetEvent(WSAEVENT event, int* err) noexcept {
    if (!kernelTable().ResetEvent(event))
        return failWith<BOOL>(err, kernelError(), 0);
    return failWith<BOOL>(err, 0, 1);
}

BOOL WPUSetEvent(WSAEVENT event, int* err) noexcept {
    if (!kernelTable().SetEvent(event))
        return failWith<BOOL>(err, kernelError(), 0);
    return failWith<BOOL>(err, 0, 1);
}

int WPUOpenCurrentThread(LPWSATHREADID thread, int* err) noexcept {
    if (!thread)
        return failWith(err, WSAEFAULT, SOCKET_ERROR);
    *thread = *currentThreadId();
    return failWith(err, 0, 0);
}

int WPUCloseThread(LPWSATHREADID thread, int* err) noexcept {
    if (!thread)
        return failWith(err, WSAEFAULT, SOCKET_ERROR);
    if (!kernelTable().CloseThread(thread))
        return failWith(err, kernelError(), SOCKET_ERROR);
    return failWith(err, 0, 0);
}

int WPUCompleteOverlappedRequest(SOCKET s, LPWSAOVERLAPPED ov, DWORD error, DWORD bytes,
                                 int* err) noexcept {
    if (!ov)
        return failWith(err, WSAEFAULT, SOCKET_ERROR);
    completeOverlapped(s, ov, error, bytes);
    return failWith(err, 0, 0);
}

constexpr WSPUPCALLTABLE kUpcalls = {
    WPUCloseEvent,
    WPUCloseSocketHandle,
    WPUCreateEvent,
    WPUCreateSocketHandle,
    WPUFDIsSet,
    WPUGetProviderPath,
    WPUModifyIFSHandle,
    WPUPostMessage,
    WPUQueryBlockingCallback,
    WPUQuerySocketHandleContext,
    WPUQueueApc,
    WPUResetEvent,
    WPUSetEvent,
    WPUOpenCurrentThread,
    WPUCloseThread,
    WPUCompleteOverlappedRequest,
    nullptr, // the kernel table, set by upcallTable()
};

} // namespace

const WSPUPCALLTABLE& upcallTable() noexcept {
    // Made on first use, so a caller from another file's static initialiser finds it complete.
    static const WSPUPCALLTABLE table = [] {
        WSPUPCALLTABLE t = kUpcalls;
        t.lpKernel = &kernelTable();
        return t;
    }();
    return table;
}

LPWSATHREADID currentThreadId() noexcept {
    thread_local WSATHREADID record{};
    if (!record.ThreadHandle)
        kernelTable().OpenCurrentThread(&record);
    return &record;
}

void storeOverlappedResult(LPWSAOVERLAPPED ov, DWORD error, DWORD bytes) noexcept {
    __atomic_store_n(&ov->InternalHigh, ULONG_PTR{bytes}, __ATOMIC_RELAXED);
    __atomic_store_n(&ov->Internal, ULONG_PTR{error}, __ATOMIC_RELEASE);
    {
        // Taken so that a waiter between its test and its sleep is not missed.
        std::lock_guard<std::mutex> guard(gCompletionMutex);
    }
    gCompletionChanged.notify_all();
}

void completeOverlapped(SOCKET s, LPWSAOVERLAPPED ov, DWORD error, DWORD bytes) noexcept {
    completeOverlapped(kernelTable(), s, ov, error, bytes);
}

void completeOverlapped(const WSKERNELTABLE& k, SOCKET s, LPWSAOVERLAPPED ov, DWORD error,
                        DWORD bytes) noexcept {
    auto eventValue = reinterpret_cast<uintptr_t>(ov->hEvent);
    HANDLE event = reinterpret_cast<HANDLE>(eventValue & ~uintptr_t{1});
    HANDLE port = nullptr;
    ULONG_PTR key = 0;
    // Read before the status is stored: from then on the record is its owner's again.
    bool toPort = (eventValue & 1) == 0 && k.FindCompletionPort(s, &port, &key);
    storeOverlappedResult(ov, error, bytes);
    if (toPort)
        k.PostQueuedCompletionStatus(port, bytes, key, ov);
    else if (event)
        k.SetEvent(event);
}

bool waitForOverlapped(LPWSAOVERLAPPED ov, DWORD milliseconds) noexcept {
    auto done = [ov] {
        return __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE) != WSS_OPERATION_IN_PROGRESS;
    };
    std::unique_lock<std::mutex> lock(gCompletionMutex);
    if (milliseconds == 0xFFFFFFFF) {
        gCompletionChanged.wait(lock, done);
        return true;
    }
    return gCompletionChanged.wait_for(lock, std::chrono::milliseconds(milliseconds), done);
}

bool isApplicationHandle(SOCKET s) noexcept {
    uint32_t index;
    uint64_t generation;
    return decodeHandle(s, kTag, index, generation);
}

size_t openApplicationHandles() noexcept {
    HandleTable* t = gHandles.load(std::memory_order_acquire);
    return t ? t->openCount() : 0;
}

} // namespace winsock
