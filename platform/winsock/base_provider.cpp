// base_provider - the base provider: the provider table over POSIX sockets, with Winsock's
// semantics.
#include "platform/winsock/base_provider.h"

#include "platform/winsock/catalog.h"
#include "platform/winsock/errors.h"
#include "platform/winsock/real_libc.h"
#include "platform/winsock/wide_text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <vector>

namespace winsock {
namespace {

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
constexpr uint64_t kMaxGeneration = 0x7FFFFFFF;
constexpr uint32_t kChunkSlots = 1024;
constexpr uint32_t kMaxChunks = 1024;

struct Slot {
    std::atomic<uint64_t> state{0};
    std::atomic<int> fd{-1};
    std::atomic<int> family{0};
    // A non-blocking connect was started and its outcome not yet seen by select.
    std::atomic<bool> connectPending{false};
    // A non-blocking connect was started and no connect call has reported it yet.
    std::atomic<bool> connectStarted{false};
    uint32_t index = 0;
};

class SocketTable {
public:
    SocketTable() {
        ::pthread_atfork([] { table().mutex_.lock(); }, [] { table().mutex_.unlock(); },
                         [] { table().mutex_.unlock(); });
    }

    static SocketTable& table() {
        // Never destroyed: calls may still run on other threads at exit.
        static SocketTable* t = new SocketTable();
        return *t;
    }

    SOCKET insert(int fd, int family) {
        std::lock_guard<std::mutex> guard(mutex_);
        uint32_t index;
        if (!free_.empty()) {
            index = free_.back();
            free_.pop_back();
        } else {
            if (made_ == kChunkSlots * kMaxChunks)
                return INVALID_SOCKET;
            uint32_t chunk = made_ / kChunkSlots;
            if (!chunks_[chunk].load(std::memory_order_acquire)) {
                Slot* slots = new (std::nothrow) Slot[kChunkSlots];
                if (!slots)
                    return INVALID_SOCKET;
                for (uint32_t i = 0; i < kChunkSlots; ++i)
                    slots[i].index = chunk * kChunkSlots + i;
                chunks_[chunk].store(slots, std::memory_order_release);
            }
            index = made_++;
        }
        Slot* s = slotAt(index);
        uint64_t generation = s->state.load(std::memory_order_relaxed) >> 32;
        if (generation == 0)
            generation = 1;
        s->fd.store(fd, std::memory_order_relaxed);
        s->family.store(family, std::memory_order_relaxed);
        s->connectPending.store(false, std::memory_order_relaxed);
        s->connectStarted.store(false, std::memory_order_relaxed);
        s->state.store((generation << 32) | kLive, std::memory_order_release);
        open_.fetch_add(1, std::memory_order_relaxed);
        return static_cast<SOCKET>((generation << 32) | (uint64_t{index + 1} << 2));
    }

    Slot* acquire(SOCKET handle) {
        uint64_t v = handle;
        auto low = static_cast<uint32_t>(v);
        uint64_t generation = v >> 32;
        if ((low & 3) != 0 || low == 0 || generation == 0 || generation > kMaxGeneration)
            return nullptr;
        Slot* s = slotAt((low >> 2) - 1);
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

    size_t openCount() const { return open_.load(std::memory_order_relaxed); }

private:
    Slot* slotAt(uint32_t index) const {
        uint32_t chunk = index / kChunkSlots;
        if (chunk >= kMaxChunks)
            return nullptr;
        Slot* slots = chunks_[chunk].load(std::memory_order_acquire);
        return slots ? &slots[index % kChunkSlots] : nullptr;
    }

    void finish(Slot* s, uint64_t st) {
        int fd = s->fd.exchange(-1, std::memory_order_acq_rel);
        if ((st & kDetached) == 0 && fd >= 0)
            realLibc().close(fd);
        uint64_t generation = st >> 32;
        generation = generation >= kMaxGeneration ? 1 : generation + 1;
        s->connectPending.store(false, std::memory_order_relaxed);
        s->state.store(generation << 32, std::memory_order_release);
        open_.fetch_sub(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> guard(mutex_);
        free_.push_back(s->index);
    }

    std::atomic<Slot*> chunks_[kMaxChunks] = {};
    std::mutex mutex_; // guards free_ and made_
    std::vector<uint32_t> free_;
    uint32_t made_ = 0;
    std::atomic<size_t> open_{0};
};

SocketTable& table() {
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
    // Another thread closed the handle while this call ran.
    bool closing() const { return (slot_->state.load(std::memory_order_acquire) & kClosing) != 0; }

private:
    Slot* slot_;
};

// --- Helpers ---------------------------------------------------------------------

constexpr DWORD kMaxBuffers = 1024; // the host's IOV_MAX

int fail(int* lpErrno, int code) {
    if (lpErrno)
        *lpErrno = code;
    return SOCKET_ERROR;
}

SOCKET failSocket(int* lpErrno, int code) {
    if (lpErrno)
        *lpErrno = code;
    return INVALID_SOCKET;
}

int succeed(int* lpErrno) {
    if (lpErrno)
        *lpErrno = 0;
    return 0;
}

// The error of a failed call: WSAEINTR when another thread closed the handle meanwhile.
int callError(const Ref& ref, int err, SocketCall call = SocketCall::Other) {
    return ref.closing() ? WSAEINTR : errnoToWsaError(err, call);
}

// The address size a caller's buffer must hold for a family (0: not checked).
socklen_t addressSize(int family) {
    switch (family) {
    case AF_INET:
        return sizeof(sockaddr_in);
    case AF_INET6:
        return sizeof(sockaddr_in6);
    default:
        return 0;
    }
}

int socketInt(int fd, int level, int name, int& out) {
    socklen_t len = sizeof out;
    return realLibc().getsockopt(fd, level, name, &out, &len);
}

// WSABUF array to iovec array; false when the array is missing or too long.
class IoVector {
public:
    bool set(LPWSABUF buffers, DWORD count) {
        if (count > kMaxBuffers || (count > 0 && !buffers))
            return false;
        iovec* v = small_;
        if (count > std::size(small_)) {
            big_.resize(count);
            v = big_.data();
        }
        for (DWORD i = 0; i < count; ++i) {
            v[i].iov_base = buffers[i].buf;
            v[i].iov_len = buffers[i].len;
            total_ += buffers[i].len;
        }
        data_ = v;
        count_ = count;
        return true;
    }
    iovec* data() const { return data_; }
    size_t count() const { return count_; }
    size_t total() const { return total_; }

private:
    iovec small_[16];
    std::vector<iovec> big_;
    iovec* data_ = nullptr;
    size_t count_ = 0;
    size_t total_ = 0;
};

std::atomic<int> gStartups{0};

// --- The entry points --------------------------------------------------------------

SOCKET WSPSocket(int af, int type, int protocol, LPWSAPROTOCOL_INFOW info, GROUP g, DWORD flags,
                 int* err) noexcept {
    try {
        if (g != 0)
            return failSocket(err, WSAEINVAL);
        if ((flags & WSA_FLAG_ADOPT_DESCRIPTOR) != 0) {
            if (!info)
                return failSocket(err, WSAEINVAL);
            int fd = static_cast<int>(info->dwProviderReserved);
            // One question tells both that it is a socket and its family,
            // which must be the record's (when it names one).
            int domain = 0;
            if (socketInt(fd, SOL_SOCKET, SO_DOMAIN, domain) != 0)
                return failSocket(err, WSAENOTSOCK);
            if (info->iAddressFamily != 0 && info->iAddressFamily != domain)
                return failSocket(err, WSAEAFNOSUPPORT);
            SOCKET s = table().insert(fd, domain);
            if (s == INVALID_SOCKET)
                return failSocket(err, WSAEMFILE);
            succeed(err);
            return s;
        }
        if (info) {
            if (af == FROM_PROTOCOL_INFO)
                af = info->iAddressFamily;
            if (type == FROM_PROTOCOL_INFO)
                type = info->iSocketType;
            if (protocol == FROM_PROTOCOL_INFO)
                protocol = info->iProtocol;
        }
        int fd = realLibc().socket(af, type | SOCK_CLOEXEC, protocol);
        if (fd < 0)
            return failSocket(err, errnoToWsaError(errno));
        SOCKET s = table().insert(fd, af);
        if (s == INVALID_SOCKET) {
            realLibc().close(fd);
            return failSocket(err, WSAEMFILE);
        }
        succeed(err);
        return s;
    } catch (...) {
        return failSocket(err, WSAENOBUFS);
    }
}

SOCKET WSPAccept(SOCKET s, sockaddr* addr, int* addrlen, LPCONDITIONPROC condition,
                 DWORD_PTR callbackData, int* err) noexcept {
    if (addr && (!addrlen || *addrlen < 0))
        return failSocket(err, WSAEFAULT);
    Ref ref(s);
    if (!ref)
        return failSocket(err, WSAENOTSOCK);
    if (addr && static_cast<socklen_t>(*addrlen) < addressSize(ref.family()))
        return failSocket(err, WSAEFAULT);
    int fl = realLibc().fcntl(ref.fd(), F_GETFL);
    int acceptFlags = SOCK_CLOEXEC | (fl >= 0 && (fl & O_NONBLOCK) != 0 ? SOCK_NONBLOCK : 0);
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    int fd =
        realLibc().accept4(ref.fd(), reinterpret_cast<sockaddr*>(&peer), &peerLen, acceptFlags);
    if (fd < 0)
        return failSocket(err, callError(ref, errno));
    if (condition) {
        sockaddr_storage local{};
        socklen_t localLen = sizeof local;
        realLibc().getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen);
        WSABUF callerId{static_cast<ULONG>(peerLen), reinterpret_cast<char*>(&peer)};
        WSABUF calleeId{static_cast<ULONG>(localLen), reinterpret_cast<char*>(&local)};
        GROUP group = 0;
        int answer = condition(&callerId, nullptr, nullptr, nullptr, &calleeId, nullptr, &group,
                               callbackData);
        if (answer != CF_ACCEPT) {
            // A deferred connection cannot be put back in the queue here.
            realLibc().close(fd);
            return failSocket(err, answer == CF_DEFER ? WSATRY_AGAIN : WSAECONNREFUSED);
        }
    }
    SOCKET accepted = table().insert(fd, ref.family());
    if (accepted == INVALID_SOCKET) {
        realLibc().close(fd);
        return failSocket(err, WSAEMFILE);
    }
    if (addr) {
        socklen_t n = std::min(peerLen, static_cast<socklen_t>(*addrlen));
        std::memcpy(addr, &peer, n);
        *addrlen = static_cast<int>(peerLen);
    }
    succeed(err);
    return accepted;
}

int WSPAddressToString(sockaddr* address, DWORD length, LPWSAPROTOCOL_INFOW, WCHAR* out,
                       DWORD* outLength, int* err) noexcept {
    try {
        if (!address || !outLength || length < sizeof(sa_family_t))
            return fail(err, WSAEFAULT);
        char ip[INET6_ADDRSTRLEN] = {};
        std::string text;
        if (address->sa_family == AF_INET) {
            if (length < sizeof(sockaddr_in))
                return fail(err, WSAEFAULT);
            sockaddr_in a;
            std::memcpy(&a, address, sizeof a);
            ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
            text = ip;
            if (a.sin_port != 0)
                text += ":" + std::to_string(ntohs(a.sin_port));
        } else if (address->sa_family == AF_INET6) {
            if (length < sizeof(sockaddr_in6))
                return fail(err, WSAEFAULT);
            sockaddr_in6 a;
            std::memcpy(&a, address, sizeof a);
            ::inet_ntop(AF_INET6, &a.sin6_addr, ip, sizeof ip);
            std::string core = ip;
            if (a.sin6_scope_id != 0)
                core += "%" + std::to_string(a.sin6_scope_id);
            text = a.sin6_port != 0 ? "[" + core + "]:" + std::to_string(ntohs(a.sin6_port)) : core;
        } else {
            return fail(err, WSAEINVAL);
        }
        DWORD need = static_cast<DWORD>(text.size() + 1);
        if (!out || *outLength < need) {
            *outLength = need;
            return fail(err, WSAEFAULT);
        }
        for (size_t i = 0; i < text.size(); ++i)
            out[i] = static_cast<WCHAR>(static_cast<unsigned char>(text[i]));
        out[text.size()] = u'\0';
        *outLength = need;
        return succeed(err);
    } catch (...) {
        return fail(err, WSAENOBUFS);
    }
}

int WSPAsyncSelect(SOCKET, HWND, UINT, LONG, int* err) noexcept {
    return fail(err, WSAEOPNOTSUPP);
}

int WSPBind(SOCKET s, const sockaddr* name, int namelen, int* err) noexcept {
    if (!name || namelen < 0)
        return fail(err, WSAEFAULT);
    Ref ref(s);
    if (!ref)
        return fail(err, WSAENOTSOCK);
    if (realLibc().bind(ref.fd(), name, static_cast<socklen_t>(namelen)) != 0)
        return fail(err, errnoToWsaError(errno));
    return succeed(err);
}

int WSPCancelBlockingCall(int* err) noexcept {
    return fail(err, WSAEINVAL);
}

int WSPCleanup(int* err) noexcept {
    int n = gStartups.load();
    while (n > 0 && !gStartups.compare_exchange_weak(n, n - 1)) {
    }
    if (n <= 0)
        return fail(err, WSANOTINITIALISED);
    return succeed(err);
}

int WSPCloseSocket(SOCKET s, int* err) noexcept {
    Ref ref(s);
    if (!ref)
        return fail(err, WSAENOTSOCK);
    int others = table().beginClose(&ref.slot(), false);
    if (others < 0)
        return fail(err, WSAENOTSOCK);
    // Wake the calls still running on the socket; the descriptor itself is
    // closed when the last of them (or this call) lets go.
    if (others > 0)
        realLibc().shutdown(ref.fd(), SHUT_RDWR);
    return succeed(err);
}

int WSPConnect(SOCKET s, const sockaddr* name, int namelen, LPWSABUF callerData, LPWSABUF, LPQOS,
               LPQOS, int* err) noexcept {
    if (!name || namelen < 0)
        return fail(err, WSAEFAULT);
    if (callerData && callerData->len > 0)
        return fail(err, WSAEOPNOTSUPP);
    Ref ref(s);
    if (!ref)
        return fail(err, WSAENOTSOCK);
    Slot& slot = ref.slot();
    if (realLibc().connect(ref.fd(), name, static_cast<socklen_t>(namelen)) == 0) {
        slot.connectPending.store(false);
        // The host reports a finished non-blocking connect once with success;
        // Winsock reports that the socket is connected already.
        if (slot.connectStarted.exchange(false))
            return fail(err, WSAEISCONN);
        return succeed(err);
    }
    int e = errno;
    if (e == EINPROGRESS || e == EINTR) {
        slot.connectPending.store(true);
        slot.connectStarted.store(true);
    } else if (e != EALREADY) {
        // The outcome (connected, or the failure) is reported by this call.
        slot.connectPending.store(false);
        slot.connectStarted.store(false);
    }
    return fail(err, callError(ref, e, SocketCall::Connect));
}

int WSPDuplicateSocket(SOCKET, DWORD, LPWSAPROTOCOL_INFOW, int* err) noexcept {
    return fail(err, WSAEOPNOTSUPP);
}

int WSPEnumNetworkEvents(SOCKET, WSAEVENT, LPWSANETWORKEVENTS, int* err) noexcept {
    return fail(err, WSAEOPNOTSUPP);
}

int WSPEventSelect(SOCKET, WSAEVENT, LONG, int* err) noexcept {
    return fail(err, WSAEOPNOTSUPP);
}

BOOL WSPGetOverlappedResult(SOCKET, LPWSAOVERLAPPED, DWORD*, BOOL, DWORD*, int* err) noexcept {
    if (err)
        *err = WSAEOPNOTSUPP;
    return 0;
}

int nameCall(SOCKET s, sockaddr* name, int* namelen, int* err, bool peer) {
    if (!name || !namelen || *namelen < 0)
        return fail(err, WSAEFAULT);
    Ref ref(s);
    if (!ref)
        return fail(err, WSAENOTSOCK);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    auto* sa = reinterpret_cast<sockaddr*>(&ss);
    int r = peer ? realLibc().getpeername(ref.fd(), sa, &len)
                 : realLibc().getsockname(ref.fd(), sa, &len);
    if (r != 0)
        return fail(err, errnoToWsaError(errno));
    if (len > static_cast<socklen_t>(*namelen))
        return fail(err, WSAEFAULT);
    std::memcpy(name, &ss, len);
    *namelen = static_cast<int>(len);
    return succeed(err);
}

int WSPGetPeerName(SOCKET s, sockaddr* name, int* namelen, int* err) noexcept {
    return nameCall(s, name, namelen, err, true);
}

int WSPGetSockName(SOCKET s, sockaddr* name, int* namelen, int* err) noexcept {
    return nameCall(s, name, namelen, err, false);
}

// The base entry for the socket's protocol, as SO_PROTOCOL_INFOW/A give it.
bool protocolEntry(const Ref& ref, WSAPROTOCOL_INFOW& out) {
    int type = 0, protocol = 0;
    if (socketInt(ref.fd(), SOL_SOCKET, SO_TYPE, type) != 0 ||
        socketInt(ref.fd(), SOL_SOCKET, SO_PROTOCOL, protocol) != 0)
        return false;
    for (const CatalogEntry& e : baseEntries()) {
        if (e.info.iAddressFamily == ref.family() && e.info.iSocketType == type &&
            e.info.iProtocol == protocol) {
            out = e.info;
            return true;
        }
    }
    return false;
}

int WSPGetSockOpt(SOCKET s, int level, int optname, char* optval, int* optlen, int* err) noexcept {
    try {
        if (!optval || !optlen || *optlen < 0)
            return fail(err, WSAEFAULT);
        Ref ref(s);
        if (!ref)
            return fail(err, WSAENOTSOCK);
        if (level == SOL_SOCKET && (optname == SO_PROTOCOL_INFOW || optname == SO_PROTOCOL_INFOA)) {
            bool wide = optname == SO_PROTOCOL_INFOW;
            int need = wide ? sizeof(WSAPROTOCOL_INFOW) : sizeof(WSAPROTOCOL_INFOA);
            if (*optlen < need)
                return fail(err, WSAEFAULT);
            WSAPROTOCOL_INFOW info{};
            if (!protocolEntry(ref, info))
                return fail(err, WSAENOPROTOOPT);
            if (wide) {
                std::memcpy(optval, &info, sizeof info);
            } else {
                WSAPROTOCOL_INFOA narrow{};
                std::memcpy(&narrow, &info, offsetof(WSAPROTOCOL_INFOW, szProtocol));
                auto name = utf16ToUtf8(wideField(info.szProtocol, WSAPROTOCOL_LEN + 1));
                std::string text = name ? *name : std::string();
                std::memcpy(narrow.szProtocol, text.data(), std::min<size_t>(text.size(), 255));
                std::memcpy(optval, &narrow, sizeof narrow);
            }
            *optlen = need;
            return succeed(err);
        }
        if (level == SOL_SOCKET && optname == SO_ERROR) {
            if (*optlen < static_cast<int>(sizeof(int)))
                return fail(err, WSAEFAULT);
            int pending = 0;
            if (socketInt(ref.fd(), SOL_SOCKET, SO_ERROR, pending) != 0)
                return fail(err, errnoToWsaError(errno));
            // The failure of a connect has now been seen.
            if (pending != 0)
                ref.slot().connectPending.store(false);
            int code = errnoToWsaError(pending, SocketCall::Connect);
            std::memcpy(optval, &code, sizeof code);
            *optlen = sizeof code;
            return succeed(err);
        }
        socklen_t len = static_cast<socklen_t>(*optlen);
        if (realLibc().getsockopt(ref.fd(), level, optname, optval, &len) != 0)
            return fail(err, errnoToWsaError(errno));
        *optlen = static_cast<int>(len);
        return succeed(err);
    } catch (...) {
        return fail(err, WSAENOBUFS);
    }
}

BOOL WSPGetQOSByName(SOCKET, LPWSABUF, LPQOS, int* err) noexcept {
    if (err)
        *err = WSAEOPNOTSUPP;
    return 0;
}

int WSPIoctl(SOCKET s, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength,
             DWORD* returned, LPWSAOVERLAPPED overlapped,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE completion, LPWSATHREADID, int* err) noexcept {
    if (overlapped || completion)
        return fail(err, WSAEOPNOTSUPP);
    Ref ref(s);
    if (!ref)
        return fail(err, WSAENOTSOCK);
    switch (code) {
    case WSA_FIONBIO: {
        if (!in || inLength < sizeof(uint32_t))
            return fail(err, WSAEFAULT);
        uint32_t on = 0;
        std::memcpy(&on, in, sizeof on);
        int fl = realLibc().fcntl(ref.fd(), F_GETFL);
        if (fl < 0)
            return fail(err, errnoToWsaError(errno));
        int wanted = on != 0 ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
        if (wanted != fl && realLibc().fcntl(ref.fd(), F_SETFL, wanted) != 0)
            return fail(err, errnoToWsaError(errno));
        if (returned)
            *returned = 0;
        return succeed(err);
    }
    case WSA_FIONREAD: {
        if (!out || outLength < sizeof(uint32_t))
            return fail(err, WSAEFAULT);
        int count = 0;
        if (realLibc().ioctl(ref.fd(), FIONREAD, &count) != 0)
            return fail(err, errnoToWsaError(errno));
        auto value = static_cast<uint32_t>(count < 0 ? 0 : count);
        std::memcpy(out, &value, sizeof value);
        if (returned)
            *returned = sizeof value;
        return succeed(err);
    }
    case SIO_REPLACE_DESCRIPTOR: {
        if (!in || inLength < sizeof(int32_t))
            return fail(err, WSAEFAULT);
        int32_t fd = -1;
        std::memcpy(&fd, in, sizeof fd);
        // Only another descriptor of this very socket may take its place.
        struct stat now, next;
        if (fd < 0 || ::fstat(fd, &next) != 0 || !S_ISSOCK(next.st_mode) ||
            ::fstat(ref.fd(), &now) != 0 || now.st_dev != next.st_dev || now.st_ino != next.st_ino)
            return fail(err, WSAEINVAL);
        ref.slot().fd.store(fd, std::memory_order_release);
        if (returned)
            *returned = 0;
        return succeed(err);
    }
    case SIO_GET_EXTENSION_FUNCTION_POINTER:
        return fail(err, WSAEOPNOTSUPP);
    default:
        return fail(err, WSAEINVAL);
    }
}

SOCKET WSPJoinLeaf(SOCKET, const sockaddr*, int, LPWSABUF, LPWSABUF, LPQOS, LPQOS, DWORD,
                   int* err) noexcept {
    return failSocket(err, WSAEOPNOTSUPP);
}

int WSPListen(SOCKET s, int backlog, int* err) noexcept {
    Ref ref(s);
    if (!ref)
        return fail(err, WSAENOTSOCK);
    if (realLibc().listen(ref.fd(), backlog) != 0)
        return fail(err, errnoToWsaError(errno));
    return succeed(err);
}

int receive(SOCKET s, LPWSABUF buffers, DWORD count, DWORD* received, DWORD* flags, sockaddr* from,
            int* fromlen, LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completion,
            int* err) noexcept {
    try {
        if (overlapped || completion)
            return fail(err, WSAEOPNOTSUPP);
        if (!received || !flags || (from && (!fromlen || *fromlen < 0)))
            return fail(err, WSAEFAULT);
        IoVector io;
        if (!io.set(buffers, count))
            return fail(err, count > kMaxBuffers ? WSAEINVAL : WSAEFAULT);
        Ref ref(s);
        if (!ref)
            return fail(err, WSAENOTSOCK);
        if (from && static_cast<socklen_t>(*fromlen) < addressSize(ref.family()))
            return fail(err, WSAEFAULT);
        sockaddr_storage ss{};
        msghdr m{};
        if (from) {
            m.msg_name = &ss;
            m.msg_namelen = sizeof ss;
        }
        m.msg_iov = io.data();
        m.msg_iovlen = io.count();
        ssize_t n = realLibc().recvmsg(ref.fd(), &m, static_cast<int>(*flags));
        if (n < 0)
            return fail(err, callError(ref, errno));
        if (n == 0 && io.total() > 0 && ref.closing())
            return fail(err, WSAEINTR);
        if (from && m.msg_namelen > 0) {
            if (m.msg_namelen > static_cast<socklen_t>(*fromlen))
                return fail(err, WSAEFAULT);
            std::memcpy(from, &ss, m.msg_namelen);
            *fromlen = static_cast<int>(m.msg_namelen);
        }
        *received = static_cast<DWORD>(n);
        bool cut = (m.msg_flags & MSG_TRUNC) != 0 && (*flags & MSG_TRUNC) == 0;
        *flags = 0;
        if (cut)
            return fail(err, WSAEMSGSIZE);
        return succeed(err);
    } catch (...) {
        return fail(err, WSAENOBUFS);
    }
}

int WSPRecv(SOCKET s, LPWSABUF buffers, DWORD count, DWORD* received, DWORD* flags,
            LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completion,
            LPWSATHREADID, int* err) noexcept {
    return receive(s, buffers, count, received, flags, nullptr, nullptr, overlapped, completion,
                   err);
}

int WSPRecvDisconnect(SOCKET s, LPWSABUF data, int* err) noexcept {
    if (data && data->len > 0)
        return fail(err, WSAENOPROTOOPT);
    Ref ref(s);
    if (!ref)
        return fail(err, WSAENOTSOCK);
    if (realLibc().shutdown(ref.fd(), SHUT_RD) != 0)
        return fail(err, errnoToWsaError(errno));
    return succeed(err);
}

int WSPRecvFrom(SOCKET s, LPWSABUF buffers, DWORD count, DWORD* received, DWORD* flags,
                sockaddr* from, int* fromlen, LPWSAOVERLAPPED overlapped,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE completion, LPWSATHREADID, int* err) noexcept {
    return receive(s, buffers, count, received, flags, from, fromlen, overlapped, completion, err);
}

// --- Select ----------------------------------------------------------------------

constexpr unsigned kRead = 1, kWrite = 2, kExcept = 4;
constexpr short kReadEvents = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
constexpr short kWriteEvents = POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR;

struct SelectItem {
    SOCKET handle = 0;
    unsigned wanted = 0;
    unsigned ready = 0;
    unsigned reported = 0;
    Slot* slot = nullptr;
};

int WSPSelect(int, WSFDSET* readfds, WSFDSET* writefds, WSFDSET* exceptfds, const timeval* timeout,
              int* err) noexcept {
    WSFDSET* sets[3] = {readfds, writefds, exceptfds};
    const unsigned bits[3] = {kRead, kWrite, kExcept};
    std::vector<SelectItem> items;
    auto releaseAll = [&items] {
        for (SelectItem& it : items) {
            if (it.slot)
                table().release(it.slot);
            it.slot = nullptr;
        }
    };
    try {
        size_t total = 0;
        for (WSFDSET* set : sets) {
            if (!set)
                continue;
            if (set->fd_count > WS_FD_SETSIZE)
                return fail(err, WSAEINVAL);
            total += set->fd_count;
        }
        if (total == 0)
            return fail(err, WSAEINVAL);
        if (timeout && (timeout->tv_sec < 0 || timeout->tv_usec < 0))
            return fail(err, WSAEINVAL);

        items.reserve(total);
        for (int k = 0; k < 3; ++k)
            for (UINT i = 0; sets[k] && i < sets[k]->fd_count; ++i)
                items.push_back({sets[k]->fd_array[i], bits[k], 0, 0, nullptr});
        std::sort(items.begin(), items.end(),
                  [](const SelectItem& a, const SelectItem& b) { return a.handle < b.handle; });
        size_t merged = 0;
        for (size_t i = 0; i < items.size(); ++i) {
            if (merged > 0 && items[merged - 1].handle == items[i].handle)
                items[merged - 1].wanted |= items[i].wanted;
            else
                items[merged++] = items[i];
        }
        items.resize(merged);

        std::vector<pollfd> polls(items.size());
        std::vector<bool> pending(items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            items[i].slot = table().acquire(items[i].handle);
            if (!items[i].slot) {
                releaseAll();
                return fail(err, WSAENOTSOCK);
            }
            pending[i] = items[i].slot->connectPending.load();
            unsigned w = items[i].wanted;
            short events =
                static_cast<short>(((w & kRead) ? POLLIN : 0) | ((w & kWrite) ? POLLOUT : 0) |
                                   ((w & kExcept) ? POLLPRI : 0));
            // A connect under way: its outcome shows as writable or as an error.
            if (pending[i])
                events |= POLLOUT;
            polls[i] = {items[i].slot->fd.load(), events, 0};
        }

        timespec ts{};
        if (timeout) {
            ts.tv_sec = timeout->tv_sec + timeout->tv_usec / 1000000;
            ts.tv_nsec = (timeout->tv_usec % 1000000) * 1000;
        }
        int n = realLibc().ppoll(polls.data(), polls.size(), timeout ? &ts : nullptr, nullptr);
        if (n < 0) {
            int e = errno;
            releaseAll();
            return fail(err, errnoToWsaError(e));
        }
        for (size_t i = 0; i < items.size(); ++i) {
            short rev = polls[i].revents;
            if ((rev & POLLNVAL) != 0) {
                releaseAll();
                return fail(err, WSAENOTSOCK);
            }
            bool failedConnect = pending[i] && (rev & (POLLERR | POLLHUP)) != 0;
            if (pending[i] && !failedConnect && (rev & POLLOUT) != 0)
                items[i].slot->connectPending.store(false);
            unsigned ready = 0;
            if (!failedConnect && (rev & kReadEvents) != 0)
                ready |= kRead;
            if (!failedConnect && (rev & kWriteEvents) != 0)
                ready |= kWrite;
            if (failedConnect || (rev & POLLPRI) != 0)
                ready |= kExcept;
            items[i].ready = ready & items[i].wanted;
        }
        releaseAll();

        // Rewrite each set in place, in its own order, to its ready handles.
        int count = 0;
        for (int k = 0; k < 3; ++k) {
            WSFDSET* set = sets[k];
            if (!set)
                continue;
            UINT kept = 0;
            for (UINT i = 0; i < set->fd_count; ++i) {
                SOCKET h = set->fd_array[i];
                auto it =
                    std::lower_bound(items.begin(), items.end(), h,
                                     [](const SelectItem& a, SOCKET b) { return a.handle < b; });
                if ((it->ready & bits[k]) == 0 || (it->reported & bits[k]) != 0)
                    continue;
                it->reported |= bits[k];
                set->fd_array[kept++] = h;
            }
            set->fd_count = kept;
            count += static_cast<int>(kept);
        }
        succeed(err);
        return count;
    } catch (...) {
        releaseAll();
        return fail(err, WSAENOBUFS);
    }
}

// --- Send --------------------------------------------------------------------------

int transmit(SOCKET s, LPWSABUF buffers, DWORD count, DWORD* sent, DWORD flags, const sockaddr* to,
             int tolen, LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completion,
             int* err) noexcept {
    try {
        if (overlapped || completion)
            return fail(err, WSAEOPNOTSUPP);
        if (!sent || (to && tolen < 0))
            return fail(err, WSAEFAULT);
        IoVector io;
        if (!io.set(buffers, count))
            return fail(err, count > kMaxBuffers ? WSAEINVAL : WSAEFAULT);
        Ref ref(s);
        if (!ref)
            return fail(err, WSAENOTSOCK);
        msghdr m{};
        if (to) {
            m.msg_name = const_cast<sockaddr*>(to);
            m.msg_namelen = static_cast<socklen_t>(tolen);
        }
        m.msg_iov = io.data();
        m.msg_iovlen = io.count();
        ssize_t n = realLibc().sendmsg(ref.fd(), &m, static_cast<int>(flags) | MSG_NOSIGNAL);
        if (n < 0)
            return fail(err, callError(ref, errno));
        *sent = static_cast<DWORD>(n);
        return succeed(err);
    } catch (...) {
        return fail(err, WSAENOBUFS);
    }
}

int WSPSend(SOCKET s, LPWSABUF buffers, DWORD count, DWORD* sent, DWORD flags,
            LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completion,
            LPWSATHREADID, int* err) noexcept {
    return transmit(s, buffers, count, sent, flags, nullptr, 0, overlapped, completion, err);
}

int WSPSendDisconnect(SOCKET s, LPWSABUF data, int* err) noexcept {
    if (data && data->len > 0)
        return fail(err, WSAENOPROTOOPT);
    Ref ref(s);
    if (!ref)
        return fail(err, WSAENOTSOCK);
    if (realLibc().shutdown(ref.fd(), SHUT_WR) != 0)
        return fail(err, errnoToWsaError(errno));
    return succeed(err);
}

int WSPSendTo(SOCKET s, LPWSABUF buffers, DWORD count, DWORD* sent, DWORD flags, const sockaddr* to,
              int tolen, LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completion,
              LPWSATHREADID, int* err) noexcept {
    return transmit(s, buffers, count, sent, flags, to, tolen, overlapped, completion, err);
}

int WSPSetSockOpt(SOCKET s, int level, int optname, const char* optval, int optlen,
                  int* err) noexcept {
    if (optlen < 0 || (optlen > 0 && !optval))
        return fail(err, WSAEFAULT);
    Ref ref(s);
    if (!ref)
        return fail(err, WSAENOTSOCK);
    // The accepted or connected socket already carries its state on this host.
    if (level == SOL_SOCKET &&
        (optname == SO_UPDATE_ACCEPT_CONTEXT || optname == SO_UPDATE_CONNECT_CONTEXT))
        return succeed(err);
    if (realLibc().setsockopt(ref.fd(), level, optname, optval, static_cast<socklen_t>(optlen)) !=
        0)
        return fail(err, errnoToWsaError(errno));
    return succeed(err);
}

int WSPShutdown(SOCKET s, int how, int* err) noexcept {
    if (how != SD_RECEIVE && how != SD_SEND && how != SD_BOTH)
        return fail(err, WSAEINVAL);
    Ref ref(s);
    if (!ref)
        return fail(err, WSAENOTSOCK);
    if (realLibc().shutdown(ref.fd(), how) != 0)
        return fail(err, errnoToWsaError(errno));
    return succeed(err);
}

// Parses a decimal port of 1 to 5 digits, at most 65535.
bool parsePort(std::string_view text, uint16_t& port) {
    if (text.empty() || text.size() > 5)
        return false;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535)
        return false;
    port = static_cast<uint16_t>(v);
    return true;
}

int WSPStringToAddress(WCHAR* string, int family, LPWSAPROTOCOL_INFOW info, sockaddr* address,
                       int* length, int* err) noexcept {
    try {
        if (!string || !length)
            return fail(err, WSAEFAULT);
        if (family == FROM_PROTOCOL_INFO && info)
            family = info->iAddressFamily;
        constexpr size_t kMaxText = 128;
        std::u16string_view wide = wideField(string, kMaxText + 1);
        if (wide.size() > kMaxText)
            return fail(err, WSAEINVAL);
        std::string text;
        for (char16_t c : wide) {
            if (c == 0 || c > 0x7E)
                return fail(err, WSAEINVAL);
            text.push_back(static_cast<char>(c));
        }
        if (family == AF_INET) {
            std::string host = text;
            uint16_t port = 0;
            size_t colon = text.find(':');
            if (colon != std::string::npos) {
                host = text.substr(0, colon);
                if (!parsePort(std::string_view(text).substr(colon + 1), port))
                    return fail(err, WSAEINVAL);
            }
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
                return fail(err, WSAEINVAL);
            if (!address || *length < static_cast<int>(sizeof a)) {
                *length = sizeof a;
                return fail(err, WSAEFAULT);
            }
            std::memcpy(address, &a, sizeof a);
            *length = sizeof a;
            return succeed(err);
        }
        if (family == AF_INET6) {
            std::string host = text;
            uint16_t port = 0;
            if (!text.empty() && text[0] == '[') {
                size_t close = text.find(']');
                if (close == std::string::npos)
                    return fail(err, WSAEINVAL);
                host = text.substr(1, close - 1);
                std::string rest = text.substr(close + 1);
                if (!rest.empty() &&
                    (rest[0] != ':' || !parsePort(std::string_view(rest).substr(1), port)))
                    return fail(err, WSAEINVAL);
            }
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            size_t percent = host.find('%');
            if (percent != std::string::npos) {
                std::string scope = host.substr(percent + 1);
                host = host.substr(0, percent);
                if (scope.empty() || scope.size() > 10 ||
                    scope.find_first_not_of("0123456789") != std::string::npos)
                    return fail(err, WSAEINVAL);
                unsigned long v = std::stoul(scope);
                if (v > 0xFFFFFFFFul)
                    return fail(err, WSAEINVAL);
                a.sin6_scope_id = static_cast<uint32_t>(v);
            }
            if (::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1)
                return fail(err, WSAEINVAL);
            if (!address || *length < static_cast<int>(sizeof a)) {
                *length = sizeof a;
                return fail(err, WSAEFAULT);
            }
            std::memcpy(address, &a, sizeof a);
            *length = sizeof a;
            return succeed(err);
        }
        return fail(err, WSAEINVAL);
    } catch (...) {
        return fail(err, WSAENOBUFS);
    }
}

constexpr WSPPROC_TABLE kTable = {
    WSPAccept,
    WSPAddressToString,
    WSPAsyncSelect,
    WSPBind,
    WSPCancelBlockingCall,
    WSPCleanup,
    WSPCloseSocket,
    WSPConnect,
    WSPDuplicateSocket,
    WSPEnumNetworkEvents,
    WSPEventSelect,
    WSPGetOverlappedResult,
    WSPGetPeerName,
    WSPGetSockName,
    WSPGetSockOpt,
    WSPGetQOSByName,
    WSPIoctl,
    WSPJoinLeaf,
    WSPListen,
    WSPRecv,
    WSPRecvDisconnect,
    WSPRecvFrom,
    WSPSelect,
    WSPSend,
    WSPSendDisconnect,
    WSPSendTo,
    WSPSetSockOpt,
    WSPShutdown,
    WSPSocket,
    WSPStringToAddress,
};

} // namespace

int baseWSPStartup(WORD version, LPWSPDATA data, LPWSAPROTOCOL_INFOW, WSPUPCALLTABLE,
                   LPWSPPROC_TABLE procTable) noexcept {
    if (LOBYTE(version) < 2)
        return WSAVERNOTSUPPORTED;
    if (!data || !procTable)
        return WSAEFAULT;
    constexpr WORD kHighest = MAKEWORD(2, 2);
    WORD asked = MAKEWORD(LOBYTE(version), HIBYTE(version));
    bool above = LOBYTE(version) > 2 || (LOBYTE(version) == 2 && HIBYTE(version) >= 2);
    data->wVersion = above ? kHighest : asked;
    data->wHighVersion = kHighest;
    setWideField(data->szDescription, WSPDESCRIPTION_LEN + 1, u"Base provider over POSIX sockets");
    *procTable = kTable;
    gStartups.fetch_add(1);
    return 0;
}

int baseSocketDescriptor(SOCKET s) noexcept {
    Ref ref(s);
    return ref ? ref.fd() : -1;
}

int baseDetachSocket(SOCKET s, int* fd, int* lpErrno) noexcept {
    Ref ref(s);
    if (!ref)
        return fail(lpErrno, WSAENOTSOCK);
    int descriptor = ref.fd();
    if (table().beginClose(&ref.slot(), true) < 0)
        return fail(lpErrno, WSAENOTSOCK);
    if (fd)
        *fd = descriptor;
    return succeed(lpErrno);
}

size_t baseOpenSocketCount() noexcept {
    return table().openCount();
}

} // namespace winsock
