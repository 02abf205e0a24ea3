// kernel - events, waits, APCs, completion ports and hidden windows shared by the socket layer.
#include "platform/winsock/kernel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace winsock {
namespace {

// --- Objects and their handles -----------------------------------------------------
//
// Every object lives in a slot of one table. A handle is
// (generation << 32) | ((slot + 1) << 4) | (kind << 1): never null, never
// INVALID_HANDLE_VALUE, its lowest bit always 0 (an overlapped record's event
// may carry that bit to keep its completion off a port). A handle is valid
// while its slot holds an object of that generation and kind; closing moves
// the generation on, so a stale handle is refused however often the slot is
// reused. Objects are shared_ptr, so a wait or a message loop holding one keeps
// it alive after its handle is closed.
//
// One mutex (gLock) guards every object's state; each thread waits on the
// condition variable of its own record and is woken by whatever it waits for.

enum class Kind : uint32_t { Event = 1, Port = 2, Window = 3, Thread = 4 };

constexpr DWORD kInvalidHandle = WSA_INVALID_HANDLE;
constexpr uint32_t kMaxSlots = 1u << 24;
constexpr uint64_t kMaxGeneration = 0x7FFFFFFF;

struct Object {
    virtual ~Object() = default;
    Kind kind;
    HANDLE handle = nullptr;
    explicit Object(Kind k) : kind(k) {}
};

struct ThreadRecord;

struct Event : Object {
    Event(bool manual, bool state) : Object(Kind::Event), manualReset(manual), signalled(state) {}
    bool manualReset;
    bool signalled;
    std::vector<ThreadRecord*> waiters;
};

struct Packet {
    DWORD bytes;
    ULONG_PTR key;
    LPWSAOVERLAPPED overlapped;
};

struct Port : Object {
    Port() : Object(Kind::Port) {}
    std::deque<Packet> packets;
    std::condition_variable ready;
    bool closed = false;
};

struct Window;

struct ThreadRecord : Object {
    ThreadRecord() : Object(Kind::Thread) {}
    bool alive = true;
    std::condition_variable wake;
    std::deque<std::pair<PAPCFUNC, ULONG_PTR>> apcs;
    std::deque<MSG> messages;
    bool quit = false;
    int exitCode = 0;
    std::vector<std::shared_ptr<Window>> windows;
};

struct Window : Object {
    Window() : Object(Kind::Window) {}
    std::weak_ptr<ThreadRecord> owner;
    WNDPROC proc = nullptr;
    void* userData = nullptr;
    std::string className;
    std::string title;
    bool alive = true;
};

struct Slot {
    uint64_t generation = 1;
    std::shared_ptr<Object> object;
};

std::mutex gLock; // guards everything of this file's objects
// Set (under gLock) when a socket is first associated with a completion port: until then a
// closing socket has no association to forget, and its close takes no lock for it.
std::atomic<bool> gAnyAssociation{false};

// Never destroyed: threads may still call in while the process exits.
struct Tables {
    std::vector<Slot> slots;
    std::vector<uint32_t> free;
    struct Association {
        std::weak_ptr<Object> port;
        HANDLE portHandle;
        ULONG_PTR key;
    };
    std::unordered_map<SOCKET, Association> associations;
};

Tables& tables() {
    static Tables* t = [] {
        // A forked child must not inherit the lock held by a thread it does not have.
        ::pthread_atfork([] { gLock.lock(); }, [] { gLock.unlock(); }, [] { gLock.unlock(); });
        return new Tables();
    }();
    return *t;
}

void setError(DWORD code) noexcept {
    WSASetLastError(static_cast<int>(code));
}

// Under gLock. Null (nothing stored) when the table is full.
HANDLE insertLocked(const std::shared_ptr<Object>& object) {
    Tables& t = tables();
    uint32_t index;
    if (!t.free.empty()) {
        index = t.free.back();
        t.free.pop_back();
    } else {
        if (t.slots.size() >= kMaxSlots)
            return nullptr;
        t.slots.emplace_back();
        index = static_cast<uint32_t>(t.slots.size() - 1);
    }
    Slot& slot = t.slots[index];
    slot.object = object;
    uint64_t value = (slot.generation << 32) | (uint64_t{index + 1} << 4) |
                     (static_cast<uint64_t>(object->kind) << 1);
    object->handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
    return object->handle;
}

// Under gLock: the live object a handle names, of that kind; null otherwise.
template <typename T> std::shared_ptr<T> findLocked(HANDLE handle, Kind kind) {
    auto value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
    if ((value & 1) != 0 || ((value >> 1) & 7) != static_cast<uint64_t>(kind))
        return nullptr;
    uint64_t index = ((value & 0xFFFFFFFFu) >> 4);
    uint64_t generation = value >> 32;
    Tables& t = tables();
    if (index == 0 || index > t.slots.size())
        return nullptr;
    Slot& slot = t.slots[index - 1];
    if (slot.generation != generation || !slot.object || slot.object->kind != kind)
        return nullptr;
    return std::static_pointer_cast<T>(slot.object);
}

// Under gLock: frees the slot of a live handle.
void eraseLocked(HANDLE handle) {
    auto value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
    uint64_t index = ((value & 0xFFFFFFFFu) >> 4);
    Tables& t = tables();
    if (index == 0 || index > t.slots.size())
        return;
    Slot& slot = t.slots[index - 1];
    slot.object.reset();
    slot.generation = slot.generation >= kMaxGeneration ? 1 : slot.generation + 1;
    t.free.push_back(static_cast<uint32_t>(index - 1));
}

// --- Threads ------------------------------------------------------------------------
//
// A record is made on a thread's first use and lives while the thread does.
// At the thread's end its APCs and messages are dropped and its windows are
// gone (no procedure runs then).

void destroyWindowLocked(const std::shared_ptr<Window>& w);

struct ThreadHolder {
    std::shared_ptr<ThreadRecord> record;
    ~ThreadHolder() {
        if (!record)
            return;
        std::lock_guard<std::mutex> guard(gLock);
        record->alive = false;
        record->apcs.clear();
        record->messages.clear();
        auto windows = std::move(record->windows);
        for (auto& w : windows)
            destroyWindowLocked(w);
        eraseLocked(record->handle);
    }
};

thread_local ThreadHolder tThread;

// Under gLock: the calling thread's record, made on first use (null when out of memory).
ThreadRecord* selfLocked() {
    if (!tThread.record) {
        auto r = std::make_shared<ThreadRecord>();
        if (!insertLocked(r))
            return nullptr;
        tThread.record = std::move(r);
    }
    return tThread.record.get();
}

// Runs the calling thread's queued APCs, in order, without the lock; returns
// with the lock held again. True when one or more ran.
bool runApcs(std::unique_lock<std::mutex>& lock, ThreadRecord* self) {
    bool ran = false;
    while (!self->apcs.empty()) {
        auto [function, parameter] = self->apcs.front();
        self->apcs.pop_front();
        lock.unlock();
        function(parameter);
        lock.lock();
        ran = true;
    }
    return ran;
}

using Clock = std::chrono::steady_clock;

// --- The table's functions ------------------------------------------------------------

DWORD kGetLastError() noexcept {
    return static_cast<DWORD>(WSAGetLastError());
}

HANDLE kCreateEvent(BOOL manualReset, BOOL initialState) noexcept {
    try {
        auto e = std::make_shared<Event>(manualReset != 0, initialState != 0);
        std::lock_guard<std::mutex> guard(gLock);
        HANDLE h = insertLocked(e);
        if (!h)
            setError(WSA_NOT_ENOUGH_MEMORY);
        return h;
    } catch (...) {
        setError(WSA_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

BOOL kSetEvent(HANDLE handle) noexcept {
    std::lock_guard<std::mutex> guard(gLock);
    auto e = findLocked<Event>(handle, Kind::Event);
    if (!e) {
        setError(kInvalidHandle);
        return 0;
    }
    e->signalled = true;
    for (ThreadRecord* waiter : e->waiters)
        waiter->wake.notify_one();
    return 1;
}

BOOL kResetEvent(HANDLE handle) noexcept {
    std::lock_guard<std::mutex> guard(gLock);
    auto e = findLocked<Event>(handle, Kind::Event);
    if (!e) {
        setError(kInvalidHandle);
        return 0;
    }
    e->signalled = false;
    return 1;
}

BOOL kCloseHandle(HANDLE handle) noexcept {
    std::lock_guard<std::mutex> guard(gLock);
    if (auto e = findLocked<Event>(handle, Kind::Event)) {
        eraseLocked(handle);
        return 1;
    }
    if (auto p = findLocked<Port>(handle, Kind::Port)) {
        p->closed = true;
        p->packets.clear();
        p->ready.notify_all();
        eraseLocked(handle);
        return 1;
    }
    setError(kInvalidHandle);
    return 0;
}

DWORD kWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll,
                                DWORD milliseconds, BOOL alertable) noexcept {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        setError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    try {
        Clock::time_point deadline = milliseconds == INFINITE
                                         ? Clock::time_point::max()
                                         : Clock::now() + std::chrono::milliseconds(milliseconds);
        std::unique_lock<std::mutex> lock(gLock);
        ThreadRecord* self = selfLocked();
        if (!self) {
            setError(WSA_NOT_ENOUGH_MEMORY);
            return WAIT_FAILED;
        }
        std::vector<std::shared_ptr<Event>> events;
        // Whatever way the wait ends (an allocation failing too), this thread
        // leaves the events' lists while the lock is still held.
        struct Leave {
            std::vector<std::shared_ptr<Event>>& events;
            ThreadRecord* self;
            ~Leave() {
                for (auto& e : events)
                    std::erase(e->waiters, self);
            }
        } leave{events, self};
        events.reserve(count);
        for (DWORD i = 0; i < count; ++i) {
            auto e = findLocked<Event>(handles[i], Kind::Event);
            if (!e) {
                setError(kInvalidHandle);
                return WAIT_FAILED;
            }
            events.push_back(std::move(e));
        }
        for (;;) {
            if (alertable && !self->apcs.empty()) {
                for (auto& e : events)
                    std::erase(e->waiters, self);
                runApcs(lock, self);
                return WAIT_IO_COMPLETION;
            }
            if (waitAll) {
                bool all = true;
                for (auto& e : events)
                    all = all && e->signalled;
                if (all) {
                    for (auto& e : events)
                        if (!e->manualReset)
                            e->signalled = false;
                    return WAIT_OBJECT_0;
                }
            } else {
                for (DWORD i = 0; i < count; ++i) {
                    if (events[i]->signalled) {
                        if (!events[i]->manualReset)
                            events[i]->signalled = false;
                        return WAIT_OBJECT_0 + i;
                    }
                }
            }
            if (milliseconds == 0 || (milliseconds != INFINITE && Clock::now() >= deadline)) {
                return WAIT_TIMEOUT;
            }
            for (auto& e : events)
                if (std::find(e->waiters.begin(), e->waiters.end(), self) == e->waiters.end())
                    e->waiters.push_back(self);
            if (milliseconds == INFINITE)
                self->wake.wait(lock);
            else
                self->wake.wait_until(lock, deadline);
        }
    } catch (...) {
        setError(WSA_NOT_ENOUGH_MEMORY);
        return WAIT_FAILED;
    }
}

DWORD kSleepEx(DWORD milliseconds, BOOL alertable) noexcept {
    Clock::time_point deadline = milliseconds == INFINITE
                                     ? Clock::time_point::max()
                                     : Clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::mutex> lock(gLock);
    ThreadRecord* self = selfLocked();
    if (!self)
        return 0;
    for (;;) {
        if (alertable && !self->apcs.empty()) {
            runApcs(lock, self);
            return WAIT_IO_COMPLETION;
        }
        if (milliseconds != INFINITE && Clock::now() >= deadline)
            return 0;
        if (milliseconds == INFINITE)
            self->wake.wait(lock);
        else
            self->wake.wait_until(lock, deadline);
    }
}

BOOL kOpenCurrentThread(LPWSATHREADID thread) noexcept {
    if (!thread) {
        setError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::mutex> guard(gLock);
    ThreadRecord* self = selfLocked();
    if (!self) {
        setError(WSA_NOT_ENOUGH_MEMORY);
        return 0;
    }
    thread->ThreadHandle = self->handle;
    thread->Reserved = static_cast<DWORD_PTR>(::gettid());
    return 1;
}

BOOL kCloseThread(LPWSATHREADID thread) noexcept {
    if (!thread) {
        setError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::mutex> guard(gLock);
    if (!findLocked<ThreadRecord>(thread->ThreadHandle, Kind::Thread)) {
        setError(kInvalidHandle);
        return 0;
    }
    return 1;
}

BOOL kQueueUserAPC(PAPCFUNC function, LPWSATHREADID thread, ULONG_PTR parameter) noexcept {
    if (!function || !thread) {
        setError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    try {
        std::lock_guard<std::mutex> guard(gLock);
        auto r = findLocked<ThreadRecord>(thread->ThreadHandle, Kind::Thread);
        if (!r || !r->alive) {
            setError(kInvalidHandle);
            return 0;
        }
        r->apcs.emplace_back(function, parameter);
        r->wake.notify_one();
        return 1;
    } catch (...) {
        setError(WSA_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

HANDLE kCreateIoCompletionPort(HANDLE file, HANDLE existing, ULONG_PTR key, DWORD) noexcept {
    try {
        std::lock_guard<std::mutex> guard(gLock);
        std::shared_ptr<Port> port;
        if (existing) {
            port = findLocked<Port>(existing, Kind::Port);
            if (!port) {
                setError(kInvalidHandle);
                return nullptr;
            }
        }
        if (file == INVALID_HANDLE_VALUE) {
            if (port) {
                setError(ERROR_INVALID_PARAMETER);
                return nullptr;
            }
        } else {
            if (!file) {
                setError(kInvalidHandle);
                return nullptr;
            }
            auto s = static_cast<SOCKET>(reinterpret_cast<uintptr_t>(file));
            auto& map = tables().associations;
            auto found = map.find(s);
            if (found != map.end()) {
                if (!found->second.port.expired() &&
                    findLocked<Port>(found->second.portHandle, Kind::Port)) {
                    setError(ERROR_INVALID_PARAMETER);
                    return nullptr;
                }
                map.erase(found);
            }
        }
        if (!port) {
            port = std::make_shared<Port>();
            if (!insertLocked(port)) {
                setError(WSA_NOT_ENOUGH_MEMORY);
                return nullptr;
            }
        }
        if (file != INVALID_HANDLE_VALUE) {
            auto s = static_cast<SOCKET>(reinterpret_cast<uintptr_t>(file));
            tables().associations[s] = {port, port->handle, key};
            gAnyAssociation.store(true, std::memory_order_release);
        }
        return port->handle;
    } catch (...) {
        setError(WSA_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

BOOL kGetQueuedCompletionStatus(HANDLE handle, DWORD* bytes, ULONG_PTR* key,
                                LPWSAOVERLAPPED* overlapped, DWORD milliseconds) noexcept {
    if (!bytes || !key || !overlapped) {
        setError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    *overlapped = nullptr;
    Clock::time_point deadline = milliseconds == INFINITE
                                     ? Clock::time_point::max()
                                     : Clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::mutex> lock(gLock);
    auto port = findLocked<Port>(handle, Kind::Port);
    if (!port) {
        setError(kInvalidHandle);
        return 0;
    }
    for (;;) {
        if (port->closed) {
            setError(kInvalidHandle);
            return 0;
        }
        if (!port->packets.empty()) {
            Packet p = port->packets.front();
            port->packets.pop_front();
            lock.unlock();
            *bytes = p.bytes;
            *key = p.key;
            *overlapped = p.overlapped;
            // A failed operation comes back with FALSE and its code as the last error.
            if (p.overlapped) {
                auto status = __atomic_load_n(&p.overlapped->Internal, __ATOMIC_ACQUIRE);
                if (status != 0) {
                    setError(static_cast<DWORD>(status));
                    return 0;
                }
            }
            return 1;
        }
        if (milliseconds != INFINITE && Clock::now() >= deadline) {
            setError(WAIT_TIMEOUT);
            return 0;
        }
        if (milliseconds == INFINITE)
            port->ready.wait(lock);
        else
            port->ready.wait_until(lock, deadline);
    }
}

BOOL kPostQueuedCompletionStatus(HANDLE handle, DWORD bytes, ULONG_PTR key,
                                 LPWSAOVERLAPPED overlapped) noexcept {
    try {
        std::lock_guard<std::mutex> guard(gLock);
        auto port = findLocked<Port>(handle, Kind::Port);
        if (!port) {
            setError(kInvalidHandle);
            return 0;
        }
        port->packets.push_back({bytes, key, overlapped});
        port->ready.notify_one();
        return 1;
    } catch (...) {
        setError(WSA_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

BOOL kFindCompletionPort(SOCKET s, HANDLE* port, ULONG_PTR* key) noexcept {
    if (!gAnyAssociation.load(std::memory_order_acquire))
        return 0;
    std::lock_guard<std::mutex> guard(gLock);
    auto& map = tables().associations;
    auto found = map.find(s);
    if (found == map.end())
        return 0;
    if (!findLocked<Port>(found->second.portHandle, Kind::Port)) {
        map.erase(found); // its port was closed
        return 0;
    }
    if (port)
        *port = found->second.portHandle;
    if (key)
        *key = found->second.key;
    return 1;
}

void kForgetCompletionPort(SOCKET s) noexcept {
    if (!gAnyAssociation.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> guard(gLock);
    tables().associations.erase(s);
}

// --- Windows ----------------------------------------------------------------------

// Under gLock: the window is gone; its queued messages are dropped.
void destroyWindowLocked(const std::shared_ptr<Window>& w) {
    if (!w->alive)
        return;
    w->alive = false;
    if (auto owner = w->owner.lock()) {
        std::erase_if(owner->messages, [&](const MSG& m) { return m.hwnd == w->handle; });
        std::erase(owner->windows, w);
    }
    eraseLocked(w->handle);
}

HWND kCreateWindow(const char* className, const char* title, WNDPROC proc,
                   void* userData) noexcept {
    if (!proc) {
        setError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        auto w = std::make_shared<Window>();
        w->proc = proc;
        w->userData = userData;
        w->className = className ? className : "";
        w->title = title ? title : "";
        std::lock_guard<std::mutex> guard(gLock);
        ThreadRecord* self = selfLocked();
        if (!self || !insertLocked(w)) {
            setError(WSA_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        w->owner = tThread.record;
        self->windows.push_back(w);
        return reinterpret_cast<HWND>(w->handle);
    } catch (...) {
        setError(WSA_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

BOOL kDestroyWindow(HWND window) noexcept {
    std::shared_ptr<Window> w;
    {
        std::lock_guard<std::mutex> guard(gLock);
        w = findLocked<Window>(reinterpret_cast<HANDLE>(window), Kind::Window);
        if (!w) {
            setError(kInvalidHandle);
            return 0;
        }
        if (w->owner.lock() != tThread.record) {
            setError(ERROR_ACCESS_DENIED);
            return 0;
        }
    }
    // The procedure sees WM_DESTROY while the window still exists.
    w->proc(window, WM_DESTROY, 0, 0);
    std::lock_guard<std::mutex> guard(gLock);
    if (!w->alive) {
        setError(kInvalidHandle); // destroyed from its own WM_DESTROY
        return 0;
    }
    destroyWindowLocked(w);
    return 1;
}

BOOL kIsWindow(HWND window) noexcept {
    std::lock_guard<std::mutex> guard(gLock);
    return findLocked<Window>(reinterpret_cast<HANDLE>(window), Kind::Window) ? 1 : 0;
}

void* kGetWindowUserData(HWND window) noexcept {
    std::lock_guard<std::mutex> guard(gLock);
    auto w = findLocked<Window>(reinterpret_cast<HANDLE>(window), Kind::Window);
    if (!w) {
        setError(kInvalidHandle);
        return nullptr;
    }
    return w->userData;
}

BOOL kPostMessage(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) noexcept {
    try {
        std::lock_guard<std::mutex> guard(gLock);
        std::shared_ptr<ThreadRecord> owner;
        if (!window) {
            // A message for the calling thread itself.
            if (!selfLocked()) {
                setError(WSA_NOT_ENOUGH_MEMORY);
                return 0;
            }
            owner = tThread.record;
        } else {
            auto w = findLocked<Window>(reinterpret_cast<HANDLE>(window), Kind::Window);
            owner = w ? w->owner.lock() : nullptr;
            if (!owner || !owner->alive) {
                setError(kInvalidHandle);
                return 0;
            }
        }
        owner->messages.push_back({window, msg, wParam, lParam});
        owner->wake.notify_one();
        return 1;
    } catch (...) {
        setError(WSA_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

void kPostQuitMessage(int exitCode) noexcept {
    std::lock_guard<std::mutex> guard(gLock);
    ThreadRecord* self = selfLocked();
    if (!self)
        return;
    self->quit = true;
    self->exitCode = exitCode;
    self->wake.notify_one();
}

int kGetMessage(MSG* msg) noexcept {
    if (!msg) {
        setError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    std::unique_lock<std::mutex> lock(gLock);
    ThreadRecord* self = selfLocked();
    if (!self) {
        setError(WSA_NOT_ENOUGH_MEMORY);
        return -1;
    }
    for (;;) {
        if (runApcs(lock, self))
            continue;
        if (!self->messages.empty()) {
            *msg = self->messages.front();
            self->messages.pop_front();
            return 1;
        }
        if (self->quit) {
            self->quit = false;
            *msg = {nullptr, WM_QUIT, static_cast<WPARAM>(self->exitCode), 0};
            return 0;
        }
        self->wake.wait(lock);
    }
}

LRESULT kDispatchMessage(const MSG* msg) noexcept {
    if (!msg || !msg->hwnd)
        return 0;
    WNDPROC proc = nullptr;
    {
        std::lock_guard<std::mutex> guard(gLock);
        auto w = findLocked<Window>(reinterpret_cast<HANDLE>(msg->hwnd), Kind::Window);
        if (!w)
            return 0;
        proc = w->proc;
    }
    return proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

LRESULT kDefWindowProc(HWND window, UINT msg, WPARAM, LPARAM) noexcept {
    if (msg == WM_CLOSE)
        kDestroyWindow(window);
    return 0;
}

constexpr WSKERNELTABLE kKernel = {
    sizeof(WSKERNELTABLE),
    kGetLastError,
    kCreateEvent,
    kSetEvent,
    kResetEvent,
    kCloseHandle,
    kWaitForMultipleObjectsEx,
    kSleepEx,
    kOpenCurrentThread,
    kCloseThread,
    kQueueUserAPC,
    kCreateIoCompletionPort,
    kGetQueuedCompletionStatus,
    kPostQueuedCompletionStatus,
    kFindCompletionPort,
    kForgetCompletionPort,
    kCreateWindow,
    kDestroyWindow,
    kIsWindow,
    kGetWindowUserData,
    kPostMessage,
    kPostQuitMessage,
    kGetMessage,
    kDispatchMessage,
    kDefWindowProc,
};

} // namespace

const WSKERNELTABLE& kernelTable() noexcept {
    return kKernel;
}

} // namespace winsock
