// base_watcher - the base provider's watcher: the one thread over epoll that
// runs parked overlapped operations on and raises the network-event notices.
// Internal to the base provider.
#pragma once

#include "platform/winsock/base_internal.h"

#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace winsock::base {

struct Entry {
    uint64_t id = 0;
    Slot* slot = nullptr;
    int fd = -1;
    uint32_t events = 0; // registered with epoll (0: not registered)
    std::deque<OpPtr> reads;
    std::deque<OpPtr> writes;
    Notice notice;
};

class Watcher {
public:
    static Watcher& get();

    // Issues an overlapped operation: tried at once unless earlier ones of the
    // same direction wait. 0 when done (completion delivered), else the error
    // (WSA_IO_PENDING when parked).
    int submit(OpPtr op, Step direction, DWORD* bytes);

    // The socket closes: takes out its parked operations (to be completed
    // with WSA_OPERATION_ABORTED by the caller) and its notices; beginClose
    // runs under the lock so that no operation is parked on it afterwards.
    // Returns beginClose's result less the references the operations held.
    int close(Slot* slot, bool detach, std::vector<OpPtr>& aborted);

    // The descriptor of a socket changed (SIO_REPLACE_DESCRIPTOR).
    void descriptorChanged(Slot* slot);

    // The last WSPCleanup: every parked operation is aborted, notices end, the thread is joined.
    void stop();

    static void abort(std::vector<OpPtr>& ops);

    // --- Notices ---

    // A new registration replaces the old one; lEvent 0 ends it.
    int select(Slot* slot, SOCKET s, bool window, HANDLE event, HWND hwnd, UINT msg, LONG mask,
               int fd);

    // Changes the notice state of a socket registered for notices, and re-arms its watch.
    template <typename Change> void changeNotice(Slot* slot, Change&& change) {
        if (!slot->watched.load(std::memory_order_acquire))
            return;
        std::lock_guard<std::mutex> guard(mutex_);
        Entry* e = find(slot);
        if (!e || !e->notice.active)
            return;
        change(e);
        update(e);
    }

    // Re-enables notices after the call that consumes them (recv: FD_READ ...).
    void reenable(Slot* slot, LONG bits);

    // A connect started (or finished at once) on the socket.
    void connectStarted(Slot* slot);

    void listening(Slot* slot);

    // WSPEnumNetworkEvents: the recorded events, cleared; the event reset.
    int enumerate(Slot* slot, HANDLE event, WSANETWORKEVENTS& out);

    // The registration of a listening socket, for the sockets it accepts.
    bool registration(Slot* slot, Notice& out);

    bool hasEntry(Slot* slot);

private:
    // A forked child has no watcher thread: it starts afresh, its copies of
    // the parked operations released without a completion (the parent's
    // watcher completes the parent's).
    Watcher();

    void afterForkInChild();

    bool closing(const Op& op) const;

    Entry* find(Slot* slot);

    Entry* entry(Slot* slot);

    // Under the lock.
    bool park(OpPtr op, Step s);

    bool ensureRunning();

    uint32_t noticeEvents(const Notice& n) const;

    // Brings the epoll registration in line; drops an entry with nothing left.
    void update(Entry* e);

    // Runs the operations of a queue in order while they complete.
    void progress(Entry* e, std::deque<OpPtr>& queue, std::vector<OpPtr>& done,
                  std::vector<std::pair<OpPtr, Step>>& moved);

    void fire(Notice& n, LONG bit, int error);

    void notices(Entry* e, uint32_t revents);

    void loop();

    std::mutex mutex_; // guards everything below; steps run under it
    std::unordered_map<Slot*, std::unique_ptr<Entry>> entries_;
    std::unordered_map<uint64_t, Entry*> byId_;
    uint64_t lastId_ = 0;
    std::thread thread_;
    int epoll_ = -1;
    int wake_ = -1;
    bool stopping_ = false;
};

Watcher& watcher();

} // namespace winsock::base
