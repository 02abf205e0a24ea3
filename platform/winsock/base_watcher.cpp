// base_watcher - the base provider's watcher thread, and the delivery of
// completions.
#include "platform/winsock/base_watcher.h"

#include "platform/winsock/errors.h"
#include "platform/winsock/upcalls.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace winsock::base {

namespace {

struct ApcCall {
    LPWSAOVERLAPPED_COMPLETION_ROUTINE routine;
    DWORD error;
    DWORD bytes;
    LPWSAOVERLAPPED ov;
    DWORD flags;
};

void runCompletionRoutine(ULONG_PTR parameter) {
    std::unique_ptr<ApcCall> call(reinterpret_cast<ApcCall*>(parameter));
    call->routine(call->error, call->bytes, call->ov, call->flags);
}

} // namespace

// The result goes to the record, then to the routine (an APC to the issuing
// thread), or the socket's completion port, or the record's event.
void deliver(SOCKET s, LPWSAOVERLAPPED ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine,
             WSATHREADID thread, DWORD error, DWORD bytes, DWORD flags) noexcept {
    if (!routine) {
        completeOverlapped(kernel(), s, ov, error, bytes);
        return;
    }
    storeOverlappedResult(ov, error, bytes);
    auto* call = new (std::nothrow) ApcCall{routine, error, bytes, ov, flags};
    if (!call)
        return;
    // A thread that has ended takes no APC: its routine is dropped.
    if (!kernel().QueueUserAPC(runCompletionRoutine, &thread, reinterpret_cast<ULONG_PTR>(call)))
        delete call;
}

// Finds the completion port of an operation without a routine (an event
// whose low bit is set keeps it off the port).
void resolve(Op& op) noexcept {
    if (op.resolved)
        return;
    op.resolved = true;
    if (!op.routine && (reinterpret_cast<uintptr_t>(op.ov->hEvent) & 1) == 0 &&
        !kernel().FindCompletionPort(op.socket, &op.port, &op.key))
        op.port = nullptr;
}

void deliver(Op& op) noexcept {
    if (op.routine) {
        deliver(op.socket, op.ov, op.routine, op.thread, op.error, op.bytes, op.flags);
        return;
    }
    resolve(op);
    HANDLE event =
        reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(op.ov->hEvent) & ~uintptr_t{1});
    storeOverlappedResult(op.ov, op.error, op.bytes);
    if (op.port)
        kernel().PostQueuedCompletionStatus(op.port, op.bytes, op.key, op.ov);
    else if (event)
        kernel().SetEvent(event);
}

// Runs an operation to its end on the calling thread (no overlapped record).
void runBlocking(Op& op) {
    for (;;) {
        Step s = op.step(op);
        if (s == Step::Done)
            return;
        pollfd p{op.waitOn->fd.load(std::memory_order_acquire),
                 static_cast<short>(s == Step::WantRead ? POLLIN : POLLOUT), 0};
        int n = realLibc().ppoll(&p, 1, nullptr, nullptr);
        if ((n < 0 && errno != EINTR) ||
            (op.waitOn->state.load(std::memory_order_acquire) & kClosing) != 0) {
            op.error = WSAEINTR;
            return;
        }
    }
}

// --- The watcher ------------------------------------------------------------------------

namespace {

// epoll by system call: the socket front puts its own epoll functions before
// the C library's, and the watcher's registrations are none of its business.
int epollCtl(int epfd, int op, int fd, epoll_event* event) {
    return static_cast<int>(::syscall(SYS_epoll_ctl, epfd, op, fd, event));
}

int epollWait(int epfd, epoll_event* events, int max) {
    return static_cast<int>(::syscall(SYS_epoll_pwait, epfd, events, max, -1, nullptr, 8));
}

// The watcher thread's name (seen in /proc/<pid>/task/*/comm).
constexpr const char* kWatcherName = "ruv-sockwatch";

} // namespace

Watcher& Watcher::get() {
    // Never destroyed: completions may still be delivered while the process exits.
    static Watcher* w = new Watcher();
    return *w;
}

int Watcher::submit(OpPtr op, Step direction, DWORD* bytes) {
    LPWSAOVERLAPPED ov = op->ov;
    __atomic_store_n(&ov->InternalHigh, ULONG_PTR{0}, __ATOMIC_RELAXED);
    __atomic_store_n(&ov->Internal, WSS_OPERATION_IN_PROGRESS, __ATOMIC_RELEASE);
    std::unique_lock<std::mutex> lock(mutex_);
    if (closing(*op)) {
        __atomic_store_n(&ov->Internal, ULONG_PTR{WSAENOTSOCK}, __ATOMIC_RELEASE);
        return WSAENOTSOCK;
    }
    Entry* e = find(op->waitOn);
    bool queued = e && !(direction == Step::WantRead ? e->reads : e->writes).empty();
    Step s = direction;
    if (!queued) {
        s = op->step(*op);
        if (s == Step::Done) {
            resolve(*op);
            lock.unlock();
            if (op->error != 0 && op->bytes == 0) {
                // Failed at once: reported by the call, no completion.
                __atomic_store_n(&ov->Internal, ULONG_PTR{op->error}, __ATOMIC_RELEASE);
                return static_cast<int>(op->error);
            }
            if (bytes)
                *bytes = op->bytes;
            deliver(*op);
            return op->error == 0 ? 0 : static_cast<int>(op->error);
        }
    }
    if (!park(std::move(op), s)) {
        __atomic_store_n(&ov->Internal, ULONG_PTR{WSAENOBUFS}, __ATOMIC_RELEASE);
        return WSAENOBUFS;
    }
    return WSA_IO_PENDING;
}

int Watcher::close(Slot* slot, bool detach, std::vector<OpPtr>& aborted) {
    std::lock_guard<std::mutex> guard(mutex_);
    int others = table().beginClose(slot, detach);
    if (others < 0)
        return others;
    for (auto it = entries_.begin(); it != entries_.end();) {
        Entry& e = *it->second;
        for (auto* q : {&e.reads, &e.writes}) {
            for (auto op = q->begin(); op != q->end();) {
                if ((*op)->holds(slot)) {
                    aborted.push_back(std::move(*op));
                    op = q->erase(op);
                } else {
                    ++op;
                }
            }
        }
        if (e.slot == slot)
            e.notice.active = false;
        Entry* raw = it->second.get();
        ++it;
        update(raw);
    }
    for (const OpPtr& op : aborted)
        others -= op->holds(slot) ? 1 : 0;
    return others < 0 ? 0 : others;
}

void Watcher::descriptorChanged(Slot* slot) {
    std::lock_guard<std::mutex> guard(mutex_);
    Entry* e = find(slot);
    if (!e)
        return;
    if (e->events != 0)
        epollCtl(epoll_, EPOLL_CTL_DEL, e->fd, nullptr);
    e->events = 0;
    update(e);
}

void Watcher::stop() {
    std::vector<OpPtr> aborted;
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto& [slot, e] : entries_) {
            for (auto* q : {&e->reads, &e->writes})
                for (OpPtr& op : *q)
                    aborted.push_back(std::move(op));
            if (e->events != 0)
                epollCtl(epoll_, EPOLL_CTL_DEL, e->fd, nullptr);
            slot->watched.store(false);
        }
        entries_.clear();
        byId_.clear();
        stopping_ = true;
        thread = std::move(thread_);
        if (wake_ >= 0) {
            uint64_t one = 1;
            ::syscall(SYS_write, wake_, &one, sizeof one);
        }
    }
    if (thread.joinable())
        thread.join();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (epoll_ >= 0)
            realLibc().close(epoll_);
        if (wake_ >= 0)
            realLibc().close(wake_);
        epoll_ = wake_ = -1;
        stopping_ = false;
    }
    abort(aborted);
}

void Watcher::abort(std::vector<OpPtr>& ops) {
    for (OpPtr& op : ops) {
        op->error = WSA_OPERATION_ABORTED;
        op->bytes = 0;
        deliver(*op);
    }
    ops.clear();
}

int Watcher::select(Slot* slot, SOCKET s, bool window, HANDLE event, HWND hwnd, UINT msg, LONG mask,
                    int fd) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Closed meanwhile: close() has already ended its notices, none may follow.
    if ((slot->state.load(std::memory_order_acquire) & kClosing) != 0)
        return WSAENOTSOCK;
    if (mask == 0) {
        if (Entry* e = find(slot)) {
            e->notice.active = false;
            e->notice.recorded = 0;
            update(e);
        }
        return 0;
    }
    if (!ensureRunning())
        return WSAENOBUFS;
    Entry* e = entry(slot);
    if (!e)
        return WSAENOBUFS;
    Notice n;
    n.active = true;
    n.window = window;
    n.socket = s;
    n.event = event;
    n.hwnd = hwnd;
    n.msg = msg;
    n.mask = mask;
    n.enabled = mask;
    int type = 0, listening = 0;
    socketInt(fd, SOL_SOCKET, SO_TYPE, type);
    socketInt(fd, SOL_SOCKET, SO_ACCEPTCONN, listening);
    n.datagram = type == SOCK_DGRAM;
    n.listening = listening != 0;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    n.connected =
        !n.listening && realLibc().getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
    n.connecting = !n.connected && !n.listening &&
                   (slot->connectPending.load() || slot->connectStarted.load());
    e->notice = n;
    update(e);
    return 0;
}

void Watcher::reenable(Slot* slot, LONG bits) {
    changeNotice(slot, [&](Entry* e) {
        e->notice.enabled |= bits & e->notice.mask;
        if ((bits & FD_READ) != 0)
            e->notice.dataSeen = false;
    });
}

void Watcher::connectStarted(Slot* slot) {
    changeNotice(slot, [&](Entry* e) {
        e->notice.connecting = true;
        e->notice.ended = false;
        e->notice.enabled |= FD_CONNECT & e->notice.mask;
    });
}

void Watcher::listening(Slot* slot) {
    changeNotice(slot, [&](Entry* e) { e->notice.listening = true; });
}

int Watcher::enumerate(Slot* slot, HANDLE event, WSANETWORKEVENTS& out) {
    std::lock_guard<std::mutex> guard(mutex_);
    out = WSANETWORKEVENTS{};
    if (Entry* e = find(slot)) {
        out.lNetworkEvents = e->notice.recorded;
        std::memcpy(out.iErrorCode, e->notice.errors, sizeof out.iErrorCode);
        e->notice.recorded = 0;
        std::memset(e->notice.errors, 0, sizeof e->notice.errors);
    }
    if (event && !kernel().ResetEvent(event))
        return WSA_INVALID_HANDLE;
    return 0;
}

bool Watcher::registration(Slot* slot, Notice& out) {
    if (!slot->watched.load(std::memory_order_acquire))
        return false;
    std::lock_guard<std::mutex> guard(mutex_);
    Entry* e = find(slot);
    if (!e || !e->notice.active)
        return false;
    out = e->notice;
    return true;
}

bool Watcher::hasEntry(Slot* slot) {
    std::lock_guard<std::mutex> guard(mutex_);
    return find(slot) != nullptr;
}

Watcher::Watcher() {
    // The kernel's fork handlers first: at a fork the watcher's lock is then
    // taken before the kernel's, the order the watcher thread takes them in.
    kernelTable().ForgetCompletionPort(INVALID_SOCKET);
    kernel().ForgetCompletionPort(INVALID_SOCKET);
    ::pthread_atfork([] { get().mutex_.lock(); }, [] { get().mutex_.unlock(); },
                     [] { get().afterForkInChild(); });
}

void Watcher::afterForkInChild() {
    std::unordered_map<Slot*, std::unique_ptr<Entry>> entries;
    {
        // The forking thread held the lock; in the child it is the only thread.
        mutex_.unlock();
        std::lock_guard<std::mutex> guard(mutex_);
        if (thread_.joinable())
            new (&thread_) std::thread(); // the parent's thread does not exist here
        if (epoll_ >= 0)
            realLibc().close(epoll_);
        if (wake_ >= 0)
            realLibc().close(wake_);
        epoll_ = wake_ = -1;
        stopping_ = false;
        for (auto& [slot, e] : entries_)
            slot->watched.store(false);
        entries.swap(entries_);
        byId_.clear();
    }
}

bool Watcher::closing(const Op& op) const {
    for (const Hold* h : {&op.primary, &op.second})
        if (h->get() && (h->get()->state.load(std::memory_order_acquire) & kClosing) != 0)
            return true;
    return false;
}

Entry* Watcher::find(Slot* slot) {
    auto it = entries_.find(slot);
    return it == entries_.end() ? nullptr : it->second.get();
}

Entry* Watcher::entry(Slot* slot) {
    if (Entry* e = find(slot))
        return e;
    auto e = std::make_unique<Entry>();
    e->id = ++lastId_;
    e->slot = slot;
    Entry* raw = e.get();
    entries_.emplace(slot, std::move(e));
    byId_.emplace(raw->id, raw);
    slot->watched.store(true, std::memory_order_release);
    return raw;
}

bool Watcher::park(OpPtr op, Step s) {
    if (!ensureRunning())
        return false;
    Entry* e = entry(op->waitOn);
    (s == Step::WantRead ? e->reads : e->writes).push_back(std::move(op));
    update(e);
    return true;
}

bool Watcher::ensureRunning() {
    if (thread_.joinable())
        return true;
    if (stopping_)
        return false;
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wake_ < 0) {
        if (epoll_ >= 0)
            realLibc().close(epoll_);
        if (wake_ >= 0)
            realLibc().close(wake_);
        epoll_ = wake_ = -1;
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    epollCtl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    try {
        thread_ = std::thread([this] { loop(); });
        ::pthread_setname_np(thread_.native_handle(), kWatcherName);
    } catch (...) {
        realLibc().close(epoll_);
        realLibc().close(wake_);
        epoll_ = wake_ = -1;
        return false;
    }
    return true;
}

uint32_t Watcher::noticeEvents(const Notice& n) const {
    if (!n.active)
        return 0;
    uint32_t ev = 0;
    bool open = n.connected || n.datagram;
    if (n.listening) {
        if ((n.enabled & FD_ACCEPT) != 0)
            ev |= EPOLLIN;
    } else if (!n.ended && open &&
               ((n.enabled & FD_READ) != 0 || ((n.enabled & FD_CLOSE) != 0 && !n.dataSeen))) {
        ev |= EPOLLIN | EPOLLRDHUP;
    }
    if (n.connecting)
        ev |= EPOLLOUT;
    if (open && !n.listening && (n.enabled & FD_WRITE) != 0)
        ev |= EPOLLOUT;
    return ev;
}

void Watcher::update(Entry* e) {
    uint32_t want = noticeEvents(e->notice);
    if (!e->reads.empty())
        want |= EPOLLIN | EPOLLRDHUP;
    if (!e->writes.empty())
        want |= EPOLLOUT;
    int fd = e->slot->fd.load(std::memory_order_acquire);
    if (want == 0) {
        if (e->events != 0)
            epollCtl(epoll_, EPOLL_CTL_DEL, e->fd, nullptr);
        e->events = 0;
        if (e->reads.empty() && e->writes.empty() && !e->notice.active) {
            e->slot->watched.store(false, std::memory_order_release);
            byId_.erase(e->id);
            entries_.erase(e->slot);
        }
        return;
    }
    if (want == e->events && fd == e->fd)
        return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = e->id;
    if (e->events != 0 && fd == e->fd) {
        epollCtl(epoll_, EPOLL_CTL_MOD, fd, &ev);
    } else {
        if (e->events != 0)
            epollCtl(epoll_, EPOLL_CTL_DEL, e->fd, nullptr);
        epollCtl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    }
    e->fd = fd;
    e->events = want;
}

void Watcher::progress(Entry* e, std::deque<OpPtr>& queue, std::vector<OpPtr>& done,
                       std::vector<std::pair<OpPtr, Step>>& moved) {
    while (!queue.empty()) {
        Op& op = *queue.front();
        Slot* before = op.waitOn;
        Step s = op.step(op);
        if (s == Step::Done) {
            resolve(op);
            done.push_back(std::move(queue.front()));
            queue.pop_front();
            continue;
        }
        bool sameQueue =
            op.waitOn == before && (s == Step::WantRead ? &e->reads : &e->writes) == &queue;
        if (sameQueue)
            return;
        moved.emplace_back(std::move(queue.front()), s);
        queue.pop_front();
    }
}

void Watcher::fire(Notice& n, LONG bit, int error) {
    n.enabled &= ~bit;
    if (n.window) {
        kernel().PostMessage(n.hwnd, n.msg, static_cast<WPARAM>(n.socket),
                             WSAMAKESELECTREPLY(static_cast<WORD>(bit), static_cast<WORD>(error)));
    } else {
        n.recorded |= bit;
        n.errors[bitIndex(bit)] = error;
        kernel().SetEvent(n.event);
    }
}

void Watcher::notices(Entry* e, uint32_t revents) {
    Notice& n = e->notice;
    if (!n.active)
        return;
    int fd = e->fd;
    bool fired = false;
    if (n.connecting && (revents & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
        int pending = 0;
        socketInt(fd, SOL_SOCKET, SO_ERROR, pending);
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        if (pending != 0) {
            n.connecting = false;
            n.ended = true;
            e->slot->connectPending.store(false);
            if ((n.enabled & FD_CONNECT) != 0)
                fire(n, FD_CONNECT, errnoToWsaError(pending, SocketCall::Connect));
            fired = true;
        } else if (realLibc().getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
            n.connecting = false;
            n.connected = true;
            if ((n.enabled & FD_CONNECT) != 0)
                fire(n, FD_CONNECT, 0);
            fired = true;
        } else {
            // Neither connected nor failing, yet no longer under way: the
            // connect failed earlier and its error was taken (SO_ERROR).
            // Waiting on would wake the loop for ever.
            n.connecting = false;
            n.ended = true;
            e->slot->connectPending.store(false);
        }
    }
    if ((revents & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        if (n.listening) {
            if ((n.enabled & FD_ACCEPT) != 0) {
                fire(n, FD_ACCEPT, 0);
                fired = true;
            }
        } else if (n.datagram) {
            if ((n.enabled & FD_READ) != 0) {
                fire(n, FD_READ, 0);
                fired = true;
            }
        } else if (n.connected && !n.ended) {
            char c;
            iovec v{&c, 1};
            msghdr m{};
            m.msg_iov = &v;
            m.msg_iovlen = 1;
            ssize_t r = realLibc().recvmsg(fd, &m, MSG_PEEK | MSG_DONTWAIT);
            if (r > 0) {
                if ((n.enabled & FD_READ) != 0) {
                    fire(n, FD_READ, 0);
                    fired = true;
                } else {
                    n.dataSeen = true;
                }
            } else if (r == 0 || !wouldBlock(errno)) {
                int error = r == 0 ? 0 : errnoToWsaError(errno);
                n.ended = true;
                if ((n.enabled & FD_CLOSE) != 0) {
                    fire(n, FD_CLOSE, error); // once: never re-enabled
                    fired = true;
                }
            }
        }
    }
    if ((revents & EPOLLOUT) != 0 && (n.connected || n.datagram) && !n.listening &&
        (n.enabled & FD_WRITE) != 0) {
        fire(n, FD_WRITE, 0);
        fired = true;
    }
    // A hang-up that gives nothing to report must not wake the loop for ever.
    if (!fired && (revents & (EPOLLHUP | EPOLLERR)) != 0 && e->reads.empty() && e->writes.empty())
        n.ended = true;
    if ((n.mask & FD_CONNECT) != 0 && !n.connecting)
        n.enabled &= ~FD_CONNECT;
}

void Watcher::loop() {
    epoll_event events[64];
    for (;;) {
        int n = epollWait(epoll_, events, 64);
        if (n < 0 && errno != EINTR)
            n = 0;
        std::vector<OpPtr> done;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (stopping_)
                return;
            std::vector<std::pair<OpPtr, Step>> moved;
            for (int i = 0; i < n; ++i) {
                uint64_t id = events[i].data.u64;
                if (id == 0) {
                    uint64_t count;
                    ::syscall(SYS_read, wake_, &count, sizeof count);
                    continue;
                }
                auto found = byId_.find(id);
                if (found == byId_.end())
                    continue;
                Entry* e = found->second;
                uint32_t rev = events[i].events;
                if ((rev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
                    progress(e, e->reads, done, moved);
                if ((rev & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0)
                    progress(e, e->writes, done, moved);
                notices(e, rev);
                update(e);
            }
            for (auto& [op, s] : moved)
                park(std::move(op), s);
        }
        for (OpPtr& op : done)
            deliver(*op);
    }
}

Watcher& watcher() {
    return Watcher::get();
}

} // namespace winsock::base
