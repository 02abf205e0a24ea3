// base_provider - the base provider: the provider table over POSIX sockets, with Winsock's
// semantics.
#include "platform/winsock/base_provider.h"

#include "platform/winsock/base_internal.h"
#include "platform/winsock/base_watcher.h"
#include "platform/winsock/catalog.h"
#include "platform/winsock/errors.h"
#include "platform/winsock/handle_slots.h"
#include "platform/winsock/kernel.h"
#include "platform/winsock/real_libc.h"
#include "platform/winsock/upcalls.h"
#include "platform/winsock/wide_text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <new>
#include <pthread.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace winsock {
namespace {

using namespace base;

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

// The kernel of the upcall table the provider was started with: a provider
// library that carries its own copy of this code must still signal the
// program's events and post to its ports. Without one (a start with an empty
// table), this copy's own.
std::atomic<const WSKERNELTABLE*> gKernel{nullptr};

// The calling thread's record in that kernel (for APCs when none is given).
WSATHREADID callingThread() {
    WSATHREADID t{};
    kernel().OpenCurrentThread(&t);
    return t;
}

// Issues an operation: run to its end without a record, else through the watcher.
// Returns 0 or SOCKET_ERROR with *err (WSA_IO_PENDING when it runs on).
int issue(OpPtr op, Step direction, DWORD* bytes, int* err) {
    if (!op->ov) {
        runBlocking(*op);
        if (op->error != 0)
            return fail(err, static_cast<int>(op->error));
        if (bytes)
            *bytes = op->bytes;
        return succeed(err);
    }
    int r = watcher().submit(std::move(op), direction, bytes);
    if (r != 0)
        return fail(err, r);
    return succeed(err);
}

// --- Extension functions -------------------------------------------------------------
//
// Called with base handles and no error pointer: results as Winsock gives
// them (FALSE or SOCKET_ERROR, the code in WSAGetLastError; WSA_IO_PENDING for
// an operation that runs on). Without an overlapped record each runs to its
// end on the calling thread.

BOOL extensionResult(int r, int err) noexcept {
    WSASetLastError(r == 0 ? 0 : err);
    return r == 0 ? 1 : 0;
}

OpPtr newOp(SOCKET s, LPWSAOVERLAPPED ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine,
            LPWSATHREADID thread) {
    auto op = std::make_unique<Op>();
    op->socket = s;
    op->ov = ov;
    op->routine = ov ? routine : nullptr;
    op->thread = thread ? *thread : callingThread();
    op->primary = Hold(table().acquire(s));
    if (!op->primary.get())
        return nullptr;
    op->waitOn = op->primary.get();
    return op;
}

// Addresses in an AcceptEx buffer: each in its block of (address size + 16)
// bytes or more, as a 4-byte length followed by the address at the first
// 8-byte boundary after it (so the caller may read it in place).
char* addressSpot(char* block) {
    auto p = reinterpret_cast<uintptr_t>(block) + 4;
    p = (p + 7) & ~uintptr_t{7};
    return reinterpret_cast<char*>(p);
}

void putAddress(char* block, const sockaddr_storage& a, socklen_t len) {
    char* spot = addressSpot(block);
    int32_t n = static_cast<int32_t>(len);
    std::memcpy(spot - 4, &n, sizeof n);
    std::memcpy(spot, &a, len);
}

void getAddress(char* block, DWORD blockLength, sockaddr** address, int* length) {
    char* spot = addressSpot(block);
    int32_t n = 0;
    std::memcpy(&n, spot - 4, sizeof n);
    auto room = static_cast<int64_t>(blockLength) - (spot - block);
    if (n <= 0 || n > room || n > static_cast<int32_t>(sizeof(sockaddr_storage))) {
        *address = nullptr;
        *length = 0;
        return;
    }
    *address = reinterpret_cast<sockaddr*>(spot);
    *length = n;
}

// The size an address block must have for a family.
DWORD addressBlock(int family) {
    socklen_t a = addressSize(family);
    return static_cast<DWORD>((a != 0 ? a : sizeof(sockaddr_un)) + 16);
}

BOOL AcceptEx(SOCKET listenSocket, SOCKET acceptSocket, void* output, DWORD receiveLength,
              DWORD localLength, DWORD remoteLength, DWORD* received, LPWSAOVERLAPPED ov) noexcept {
    try {
        Ref listener(listenSocket);
        Ref acceptor(acceptSocket);
        if (!listener || !acceptor)
            return extensionResult(SOCKET_ERROR, WSAENOTSOCK);
        if (listenSocket == acceptSocket)
            return extensionResult(SOCKET_ERROR, WSAEINVAL);
        if (!output || (!ov && !received))
            return extensionResult(SOCKET_ERROR, WSAEFAULT);
        DWORD block = addressBlock(listener.family());
        if (localLength < block || remoteLength < block)
            return extensionResult(SOCKET_ERROR, WSAEFAULT);
        int listening = 0;
        if (socketInt(listener.fd(), SOL_SOCKET, SO_ACCEPTCONN, listening) != 0 || !listening)
            return extensionResult(SOCKET_ERROR, WSAEINVAL);
        // The accepting socket takes the connection's descriptor: nothing may wait on it.
        if (watcher().hasEntry(&acceptor.slot()))
            return extensionResult(SOCKET_ERROR, WSAEINVAL);
        OpPtr op = newOp(listenSocket, ov, nullptr, nullptr);
        if (!op)
            return extensionResult(SOCKET_ERROR, WSAENOTSOCK);
        op->second = Hold(table().acquire(acceptSocket));
        if (!op->second.get())
            return extensionResult(SOCKET_ERROR, WSAENOTSOCK);
        char* out = static_cast<char*>(output);
        bool accepted = false;
        op->step = [=](Op& o) mutable -> Step {
            if (!accepted) {
                pollfd p{o.primary.fd(), POLLIN, 0};
                timespec zero{};
                if (realLibc().ppoll(&p, 1, &zero, nullptr) <= 0)
                    return Step::WantRead;
                sockaddr_storage peer{};
                socklen_t peerLen = sizeof peer;
                int fd = realLibc().accept4(o.primary.fd(), reinterpret_cast<sockaddr*>(&peer),
                                            &peerLen, SOCK_CLOEXEC);
                if (fd < 0) {
                    if (wouldBlock(errno) || errno == ECONNABORTED || errno == EINTR)
                        return Step::WantRead;
                    o.error = static_cast<DWORD>(errnoToWsaError(errno));
                    return Step::Done;
                }
                Slot* a = o.second.get();
                int old = a->fd.exchange(fd, std::memory_order_acq_rel);
                a->family.store(o.primary.get()->family.load());
                a->connectPending.store(false);
                a->connectStarted.store(false);
                if (old >= 0)
                    realLibc().close(old);
                sockaddr_storage local{};
                socklen_t localLen = sizeof local;
                realLibc().getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen);
                putAddress(out + receiveLength, local, std::min<socklen_t>(localLen, block - 16));
                putAddress(out + receiveLength + localLength, peer,
                           std::min<socklen_t>(peerLen, block - 16));
                accepted = true;
                if (receiveLength == 0)
                    return Step::Done;
                o.waitOn = a;
            }
            iovec v{out, receiveLength};
            msghdr m{};
            m.msg_iov = &v;
            m.msg_iovlen = 1;
            ssize_t n = realLibc().recvmsg(o.second.fd(), &m, MSG_DONTWAIT);
            if (n < 0) {
                if (wouldBlock(errno))
                    return Step::WantRead;
                o.error = static_cast<DWORD>(errnoToWsaError(errno));
                return Step::Done;
            }
            o.bytes = static_cast<DWORD>(n);
            return Step::Done;
        };
        int err = 0;
        int r = issue(std::move(op), Step::WantRead, received, &err);
        watcher().reenable(&listener.slot(), FD_ACCEPT);
        return extensionResult(r, err);
    } catch (...) {
        return extensionResult(SOCKET_ERROR, WSAENOBUFS);
    }
}

void GetAcceptExSockaddrs(void* output, DWORD receiveLength, DWORD localLength, DWORD remoteLength,
                          sockaddr** local, int* localSize, sockaddr** remote,
                          int* remoteSize) noexcept {
    if (!output || !local || !localSize || !remote || !remoteSize)
        return;
    char* out = static_cast<char*>(output);
    getAddress(out + receiveLength, localLength, local, localSize);
    getAddress(out + receiveLength + localLength, remoteLength, remote, remoteSize);
}

BOOL ConnectEx(SOCKET s, const sockaddr* name, int namelen, void* sendBuffer, DWORD sendLength,
               DWORD* sent, LPWSAOVERLAPPED ov) noexcept {
    try {
        if (!name || namelen <= 0 || (sendLength > 0 && !sendBuffer))
            return extensionResult(SOCKET_ERROR, WSAEFAULT);
        Ref ref(s);
        if (!ref)
            return extensionResult(SOCKET_ERROR, WSAENOTSOCK);
        int fd = ref.fd();
        // The socket must be bound (Winsock's rule).
        sockaddr_storage local{};
        socklen_t localLen = sizeof local;
        if (realLibc().getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0)
            return extensionResult(SOCKET_ERROR, errnoToWsaError(errno));
        bool bound = true;
        if (local.ss_family == AF_INET)
            bound = reinterpret_cast<sockaddr_in*>(&local)->sin_port != 0;
        else if (local.ss_family == AF_INET6)
            bound = reinterpret_cast<sockaddr_in6*>(&local)->sin6_port != 0;
        if (!bound)
            return extensionResult(SOCKET_ERROR, WSAEINVAL);
        sockaddr_storage peer{};
        socklen_t peerLen = sizeof peer;
        if (realLibc().getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0)
            return extensionResult(SOCKET_ERROR, WSAEISCONN);
        // The connect starts without blocking whatever the socket's mode.
        int fl = realLibc().fcntl(fd, F_GETFL);
        bool flip = fl >= 0 && (fl & O_NONBLOCK) == 0;
        if (flip)
            realLibc().fcntl(fd, F_SETFL, fl | O_NONBLOCK);
        int r = realLibc().connect(fd, name, static_cast<socklen_t>(namelen));
        int e = errno;
        if (flip)
            realLibc().fcntl(fd, F_SETFL, fl);
        if (r != 0 && e != EINPROGRESS)
            return extensionResult(SOCKET_ERROR, errnoToWsaError(e, SocketCall::Connect));
        ref.slot().connectPending.store(false);
        ref.slot().connectStarted.store(false);
        watcher().connectStarted(&ref.slot());
        OpPtr op = newOp(s, ov, nullptr, nullptr);
        if (!op)
            return extensionResult(SOCKET_ERROR, WSAENOTSOCK);
        bool connecting = r != 0;
        const char* data = static_cast<const char*>(sendBuffer);
        DWORD offset = 0;
        op->step = [=](Op& o) mutable -> Step {
            int sock = o.primary.fd();
            if (connecting) {
                pollfd p{sock, POLLOUT, 0};
                timespec zero{};
                if (realLibc().ppoll(&p, 1, &zero, nullptr) <= 0)
                    return Step::WantWrite;
                int pending = 0;
                socketInt(sock, SOL_SOCKET, SO_ERROR, pending);
                if (pending != 0) {
                    o.error = static_cast<DWORD>(errnoToWsaError(pending, SocketCall::Connect));
                    return Step::Done;
                }
                connecting = false;
            }
            while (offset < sendLength) {
                iovec v{const_cast<char*>(data) + offset, sendLength - offset};
                msghdr m{};
                m.msg_iov = &v;
                m.msg_iovlen = 1;
                ssize_t n = realLibc().sendmsg(sock, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0) {
                    if (wouldBlock(errno))
                        return Step::WantWrite;
                    o.error = static_cast<DWORD>(errnoToWsaError(errno));
                    break;
                }
                offset += static_cast<DWORD>(n);
            }
            o.bytes = offset;
            return Step::Done;
        };
        int err = 0;
        int result = issue(std::move(op), Step::WantWrite, sent, &err);
        return extensionResult(result, err);
    } catch (...) {
        return extensionResult(SOCKET_ERROR, WSAENOBUFS);
    }
}

// Gives a socket a fresh descriptor of the same kind (TF_REUSE_SOCKET); only
// when no other call runs on it.
int reuseSocket(Ref& ref) {
    Slot& slot = ref.slot();
    if ((slot.state.load(std::memory_order_acquire) & kRefMask) > 1 || watcher().hasEntry(&slot))
        return WSAEINVAL;
    int type = 0, protocol = 0;
    if (socketInt(ref.fd(), SOL_SOCKET, SO_TYPE, type) != 0 ||
        socketInt(ref.fd(), SOL_SOCKET, SO_PROTOCOL, protocol) != 0)
        return errnoToWsaError(errno);
    int fresh = realLibc().socket(ref.family(), type | SOCK_CLOEXEC, protocol);
    if (fresh < 0)
        return errnoToWsaError(errno);
    int old = slot.fd.exchange(fresh, std::memory_order_acq_rel);
    slot.connectPending.store(false);
    slot.connectStarted.store(false);
    realLibc().close(old);
    return 0;
}

BOOL DisconnectEx(SOCKET s, LPWSAOVERLAPPED ov, DWORD flags, DWORD reserved) noexcept {
    if (reserved != 0 || (flags & ~TF_REUSE_SOCKET) != 0)
        return extensionResult(SOCKET_ERROR, WSAEINVAL);
    int err = 0;
    {
        Ref ref(s);
        if (!ref)
            return extensionResult(SOCKET_ERROR, WSAENOTSOCK);
        bool reuse = (flags & TF_REUSE_SOCKET) != 0;
        // A connection that is gone already needs no disconnect before its reuse.
        if (realLibc().shutdown(ref.fd(), SHUT_WR) != 0 && !(reuse && errno == ENOTCONN))
            return extensionResult(SOCKET_ERROR, errnoToWsaError(errno));
        if (reuse)
            err = reuseSocket(ref);
    }
    if (err != 0)
        return extensionResult(SOCKET_ERROR, err);
    if (ov)
        deliver(s, ov, nullptr, callingThread(), 0, 0, 0);
    return extensionResult(0, 0);
}

// What TransmitFile and TransmitPackets send, in order: memory, or a file range.
struct Piece {
    const char* memory = nullptr;
    int fd = -1;
    int64_t offset = 0;
    uint64_t length = 0; // for a file: UINT64_MAX to its end
};

class SendPlan {
public:
    std::vector<Piece> pieces;
    DWORD chunk = 65536;
    bool disconnect = false;

    Step step(Op& o) {
        int sock = o.primary.fd();
        while (index_ < pieces.size()) {
            Piece& p = pieces[index_];
            if (p.memory) {
                if (done_ >= p.length) {
                    next();
                    continue;
                }
                size_t n = static_cast<size_t>(std::min<uint64_t>(p.length - done_, chunk));
                int r = sendSome(o, sock, p.memory + done_, n);
                if (r <= 0)
                    return r < 0 ? Step::Done : Step::WantWrite;
                done_ += static_cast<uint64_t>(r);
                continue;
            }
            if (bufferAt_ == buffer_.size()) {
                if (done_ >= p.length) {
                    next();
                    continue;
                }
                buffer_.resize(static_cast<size_t>(std::min<uint64_t>(p.length - done_, chunk)));
                ssize_t n = ::pread(p.fd, buffer_.data(), buffer_.size(),
                                    static_cast<off_t>(p.offset + static_cast<int64_t>(done_)));
                if (n < 0) {
                    o.error = static_cast<DWORD>(errnoToWsaError(errno));
                    return Step::Done;
                }
                buffer_.resize(static_cast<size_t>(n));
                bufferAt_ = 0;
                if (n == 0) { // the end of the file
                    next();
                    continue;
                }
            }
            int r = sendSome(o, sock, buffer_.data() + bufferAt_, buffer_.size() - bufferAt_);
            if (r <= 0)
                return r < 0 ? Step::Done : Step::WantWrite;
            bufferAt_ += static_cast<size_t>(r);
            done_ += static_cast<uint64_t>(r);
        }
        if (disconnect)
            realLibc().shutdown(sock, SHUT_WR);
        o.bytes = total_;
        return Step::Done;
    }

private:
    void next() {
        ++index_;
        done_ = 0;
        buffer_.clear();
        bufferAt_ = 0;
    }

    // Bytes sent, 0 when it would block, -1 on failure (o.error set).
    int sendSome(Op& o, int sock, const char* data, size_t n) {
        iovec v{const_cast<char*>(data), n};
        msghdr m{};
        m.msg_iov = &v;
        m.msg_iovlen = 1;
        ssize_t r = realLibc().sendmsg(sock, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r < 0) {
            if (wouldBlock(errno))
                return 0;
            o.error = static_cast<DWORD>(errnoToWsaError(errno));
            o.bytes = total_;
            return -1;
        }
        total_ += static_cast<DWORD>(r);
        return static_cast<int>(r);
    }

    size_t index_ = 0;
    uint64_t done_ = 0;
    std::vector<char> buffer_;
    size_t bufferAt_ = 0;
    DWORD total_ = 0;
};

int transmitPlan(SOCKET s, std::shared_ptr<SendPlan> plan, LPWSAOVERLAPPED ov) {
    OpPtr op = newOp(s, ov, nullptr, nullptr);
    if (!op)
        return WSAENOTSOCK;
    op->step = [plan](Op& o) { return plan->step(o); };
    int err = 0;
    DWORD bytes = 0;
    issue(std::move(op), Step::WantWrite, &bytes, &err);
    return err;
}

constexpr DWORD kMaxChunk = 1u << 20;
constexpr DWORD kMaxElements = 65536;

BOOL TransmitFile(SOCKET s, HANDLE file, DWORD bytes, DWORD perSend, LPWSAOVERLAPPED ov,
                  LPTRANSMIT_FILE_BUFFERS buffers, DWORD flags) noexcept {
    try {
        if ((flags & ~TF_DISCONNECT) != 0)
            return extensionResult(SOCKET_ERROR,
                                   (flags & TF_REUSE_SOCKET) != 0 ? WSAEOPNOTSUPP : WSAEINVAL);
        if (buffers && ((buffers->HeadLength > 0 && !buffers->Head) ||
                        (buffers->TailLength > 0 && !buffers->Tail)))
            return extensionResult(SOCKET_ERROR, WSAEFAULT);
        auto plan = std::make_shared<SendPlan>();
        plan->chunk = perSend == 0 ? 65536 : std::min(perSend, kMaxChunk);
        plan->disconnect = (flags & TF_DISCONNECT) != 0;
        if (buffers && buffers->HeadLength > 0)
            plan->pieces.push_back(
                {static_cast<const char*>(buffers->Head), -1, 0, buffers->HeadLength});
        if (file) {
            int fd = static_cast<int>(reinterpret_cast<intptr_t>(file));
            struct stat st;
            if (fd < 0 || ::fstat(fd, &st) != 0)
                return extensionResult(SOCKET_ERROR, WSA_INVALID_HANDLE);
            int64_t offset = ov ? (static_cast<int64_t>(ov->OffsetHigh) << 32) | ov->Offset
                                : static_cast<int64_t>(::lseek(fd, 0, SEEK_CUR));
            if (offset < 0)
                return extensionResult(SOCKET_ERROR, WSAEINVAL);
            plan->pieces.push_back({nullptr, fd, offset, bytes == 0 ? UINT64_MAX : bytes});
        }
        if (buffers && buffers->TailLength > 0)
            plan->pieces.push_back(
                {static_cast<const char*>(buffers->Tail), -1, 0, buffers->TailLength});
        int err = transmitPlan(s, std::move(plan), ov);
        return extensionResult(err == 0 ? 0 : SOCKET_ERROR, err);
    } catch (...) {
        return extensionResult(SOCKET_ERROR, WSAENOBUFS);
    }
}

BOOL TransmitPackets(SOCKET s, LPTRANSMIT_PACKETS_ELEMENT elements, DWORD count, DWORD sendSize,
                     LPWSAOVERLAPPED ov, DWORD flags) noexcept {
    try {
        if ((flags & ~TF_DISCONNECT) != 0)
            return extensionResult(SOCKET_ERROR,
                                   (flags & TF_REUSE_SOCKET) != 0 ? WSAEOPNOTSUPP : WSAEINVAL);
        if (count > kMaxElements)
            return extensionResult(SOCKET_ERROR, WSAEINVAL);
        if (count > 0 && !elements)
            return extensionResult(SOCKET_ERROR, WSAEFAULT);
        auto plan = std::make_shared<SendPlan>();
        plan->chunk = sendSize == 0 ? 65536 : std::min(sendSize, kMaxChunk);
        plan->disconnect = (flags & TF_DISCONNECT) != 0;
        for (DWORD i = 0; i < count; ++i) {
            const TRANSMIT_PACKETS_ELEMENT& e = elements[i];
            ULONG kind = e.dwElFlags & (TP_ELEMENT_MEMORY | TP_ELEMENT_FILE);
            if (kind == TP_ELEMENT_MEMORY) {
                if (e.cLength > 0 && !e.pBuffer)
                    return extensionResult(SOCKET_ERROR, WSAEFAULT);
                plan->pieces.push_back({static_cast<const char*>(e.pBuffer), -1, 0, e.cLength});
            } else if (kind == TP_ELEMENT_FILE) {
                int fd = static_cast<int>(reinterpret_cast<intptr_t>(e.hFile));
                struct stat st;
                if (!e.hFile || fd < 0 || ::fstat(fd, &st) != 0)
                    return extensionResult(SOCKET_ERROR, WSA_INVALID_HANDLE);
                // -1: from the file's current position.
                int64_t offset = e.nFileOffset == -1
                                     ? static_cast<int64_t>(::lseek(fd, 0, SEEK_CUR))
                                     : e.nFileOffset;
                if (offset < 0)
                    return extensionResult(SOCKET_ERROR, WSAEINVAL);
                plan->pieces.push_back(
                    {nullptr, fd, offset, e.cLength == 0 ? UINT64_MAX : e.cLength});
            } else {
                return extensionResult(SOCKET_ERROR, WSAEINVAL);
            }
        }
        int err = transmitPlan(s, std::move(plan), ov);
        return extensionResult(err == 0 ? 0 : SOCKET_ERROR, err);
    } catch (...) {
        return extensionResult(SOCKET_ERROR, WSAENOBUFS);
    }
}

int WSARecvMsg(SOCKET s, LPWSAMSG msg, DWORD* received, LPWSAOVERLAPPED ov,
               LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) noexcept {
    try {
        if (!msg || (!ov && !received) || (msg->name && msg->namelen < 0) ||
            (msg->Control.len > 0 && !msg->Control.buf))
            return extensionResult(SOCKET_ERROR, WSAEFAULT) ? 0 : SOCKET_ERROR;
        if (msg->dwBufferCount > kMaxBuffers || (msg->dwBufferCount > 0 && !msg->lpBuffers))
            return extensionResult(SOCKET_ERROR, WSAEFAULT) ? 0 : SOCKET_ERROR;
        std::vector<iovec> iov(msg->dwBufferCount);
        for (ULONG i = 0; i < msg->dwBufferCount; ++i)
            iov[i] = {msg->lpBuffers[i].buf, msg->lpBuffers[i].len};
        Ref ref(s); // keeps the slot this socket's until the re-enabling below
        OpPtr op = ref ? newOp(s, ov, routine, nullptr) : nullptr;
        if (!op)
            return extensionResult(SOCKET_ERROR, WSAENOTSOCK) ? 0 : SOCKET_ERROR;
        int inFlags = static_cast<int>(msg->dwFlags);
        op->step = [=](Op& o) mutable -> Step {
            msghdr m{};
            m.msg_name = msg->name;
            m.msg_namelen = msg->name ? static_cast<socklen_t>(msg->namelen) : 0;
            m.msg_iov = iov.data();
            m.msg_iovlen = iov.size();
            m.msg_control = msg->Control.len > 0 ? msg->Control.buf : nullptr;
            m.msg_controllen = msg->Control.len;
            ssize_t n = realLibc().recvmsg(o.primary.fd(), &m, inFlags | MSG_DONTWAIT);
            if (n < 0) {
                if (wouldBlock(errno))
                    return Step::WantRead;
                o.error = static_cast<DWORD>(errnoToWsaError(errno));
                return Step::Done;
            }
            o.bytes = static_cast<DWORD>(n);
            if (msg->name)
                msg->namelen = static_cast<INT>(m.msg_namelen);
            msg->Control.len = static_cast<ULONG>(m.msg_controllen);
            msg->dwFlags = static_cast<ULONG>(m.msg_flags);
            return Step::Done;
        };
        Slot* slot = op->primary.get();
        int err = 0;
        int r = issue(std::move(op), Step::WantRead, received, &err);
        watcher().reenable(slot, FD_READ);
        return extensionResult(r, err) ? 0 : SOCKET_ERROR;
    } catch (...) {
        return extensionResult(SOCKET_ERROR, WSAENOBUFS) ? 0 : SOCKET_ERROR;
    }
}

// SIO_GET_EXTENSION_FUNCTION_POINTER: the function for a GUID, or null.
void* extensionFunction(const GUID& id) {
    if (id == WSAID_ACCEPTEX)
        return reinterpret_cast<void*>(static_cast<LPFN_ACCEPTEX>(AcceptEx));
    if (id == WSAID_GETACCEPTEXSOCKADDRS)
        return reinterpret_cast<void*>(
            static_cast<LPFN_GETACCEPTEXSOCKADDRS>(GetAcceptExSockaddrs));
    if (id == WSAID_CONNECTEX)
        return reinterpret_cast<void*>(static_cast<LPFN_CONNECTEX>(ConnectEx));
    if (id == WSAID_DISCONNECTEX)
        return reinterpret_cast<void*>(static_cast<LPFN_DISCONNECTEX>(DisconnectEx));
    if (id == WSAID_TRANSMITFILE)
        return reinterpret_cast<void*>(static_cast<LPFN_TRANSMITFILE>(TransmitFile));
    if (id == WSAID_TRANSMITPACKETS)
        return reinterpret_cast<void*>(static_cast<LPFN_TRANSMITPACKETS>(TransmitPackets));
    if (id == WSAID_WSARECVMSG)
        return reinterpret_cast<void*>(static_cast<LPFN_WSARECVMSG>(WSARecvMsg));
    return nullptr;
}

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
            // which must be the record's (when it names one); not asked when
            // the caller made the socket itself and vouches for its family.
            int domain = af;
            if (((flags & WSA_FLAG_ADOPT_FAMILY_KNOWN) == 0 || af <= 0) &&
                socketInt(fd, SOL_SOCKET, SO_DOMAIN, domain) != 0)
                return failSocket(err, WSAENOTSOCK);
            if (info->iAddressFamily != 0 && info->iAddressFamily != domain)
                return failSocket(err, WSAEAFNOSUPPORT);
            // A caller that vouches for the family made the socket as the type it names.
            const bool stream =
                (flags & WSA_FLAG_ADOPT_FAMILY_KNOWN) != 0 && af > 0 && type == SOCK_STREAM;
            SOCKET s = table().insert(fd, domain, stream);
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
        SOCKET s = table().insert(fd, af, (type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) == SOCK_STREAM);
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
    watcher().reenable(&ref.slot(), FD_ACCEPT);
    SOCKET accepted = table().insert(fd, ref.family(), ref.stream());
    if (accepted == INVALID_SOCKET) {
        realLibc().close(fd);
        return failSocket(err, WSAEMFILE);
    }
    // The accepted socket takes the listening one's notices.
    Notice notice;
    if (watcher().registration(&ref.slot(), notice)) {
        Ref fresh(accepted);
        if (fresh)
            watcher().select(&fresh.slot(), accepted, notice.window, notice.event, notice.hwnd,
                             notice.msg, notice.mask, fresh.fd());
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

// Both forms of notice make the socket non-blocking.
int makeNonBlocking(const Ref& ref) {
    int fl = realLibc().fcntl(ref.fd(), F_GETFL);
    if (fl < 0)
        return errnoToWsaError(errno);
    if ((fl & O_NONBLOCK) == 0 && realLibc().fcntl(ref.fd(), F_SETFL, fl | O_NONBLOCK) != 0)
        return errnoToWsaError(errno);
    return 0;
}

int WSPAsyncSelect(SOCKET s, HWND hwnd, UINT msg, LONG events, int* err) noexcept {
    try {
        if ((events & ~FD_ALL_EVENTS) != 0)
            return fail(err, WSAEINVAL);
        Ref ref(s);
        if (!ref)
            return fail(err, WSAENOTSOCK);
        if (events != 0 && !kernel().IsWindow(hwnd))
            return fail(err, WSAEINVAL);
        if (int e = makeNonBlocking(ref))
            return fail(err, e);
        if (int e = watcher().select(&ref.slot(), s, true, nullptr, hwnd, msg, events, ref.fd()))
            return fail(err, e);
        return succeed(err);
    } catch (...) {
        return fail(err, WSAENOBUFS);
    }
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
    // The last one: operations still parked end aborted, the watcher is joined.
    if (n == 1)
        watcher().stop();
    return succeed(err);
}

int WSPCloseSocket(SOCKET s, int* err) noexcept {
    Ref ref(s);
    if (!ref)
        return fail(err, WSAENOTSOCK);
    // Nothing else on the socket: no operation to abort, no call to wake, no watcher lock.
    if (table().closeAlone(&ref.slot(), false)) {
        kernel().ForgetCompletionPort(s);
        return succeed(err);
    }
    std::vector<OpPtr> aborted;
    int others = watcher().close(&ref.slot(), false, aborted);
    if (others < 0)
        return fail(err, WSAENOTSOCK);
    // Operations in flight end with WSA_OPERATION_ABORTED, on the port still
    // associated; then the association goes.
    Watcher::abort(aborted);
    kernel().ForgetCompletionPort(s);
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
        watcher().connectStarted(&slot);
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
        watcher().connectStarted(&slot);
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

int WSPEnumNetworkEvents(SOCKET s, WSAEVENT event, LPWSANETWORKEVENTS events, int* err) noexcept {
    if (!events)
        return fail(err, WSAEFAULT);
    Ref ref(s);
    if (!ref)
        return fail(err, WSAENOTSOCK);
    if (int e = watcher().enumerate(&ref.slot(), event, *events))
        return fail(err, e);
    return succeed(err);
}

int WSPEventSelect(SOCKET s, WSAEVENT event, LONG events, int* err) noexcept {
    try {
        if ((events & ~FD_ALL_EVENTS) != 0 || (events != 0 && !event))
            return fail(err, WSAEINVAL);
        Ref ref(s);
        if (!ref)
            return fail(err, WSAENOTSOCK);
        if (int e = makeNonBlocking(ref))
            return fail(err, e);
        if (int e = watcher().select(&ref.slot(), s, false, event, nullptr, 0, events, ref.fd()))
            return fail(err, e);
        return succeed(err);
    } catch (...) {
        return fail(err, WSAENOBUFS);
    }
}

// The record tells; s is not consulted (a closed socket's aborted operations
// are still asked about).
BOOL WSPGetOverlappedResult(SOCKET, LPWSAOVERLAPPED ov, DWORD* transferred, BOOL wait, DWORD* flags,
                            int* err) noexcept {
    if (!ov || !transferred || !flags) {
        fail(err, WSAEFAULT);
        return 0;
    }
    ULONG_PTR status = __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE);
    if (status == WSS_OPERATION_IN_PROGRESS) {
        if (!wait) {
            fail(err, WSA_IO_INCOMPLETE);
            return 0;
        }
        // In short slices: a layer may complete the record through its own copy
        // of the socket layer, whose wake-ups do not reach this one.
        while (!waitForOverlapped(ov, 20)) {
        }
        status = __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE);
    }
    *transferred = static_cast<DWORD>(__atomic_load_n(&ov->InternalHigh, __ATOMIC_RELAXED));
    *flags = 0;
    if (status != 0) {
        fail(err, static_cast<int>(status));
        return 0;
    }
    succeed(err);
    return 1;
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

int ioctlNow(Ref& ref, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength,
             DWORD* returned, int* err) noexcept {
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
        watcher().descriptorChanged(&ref.slot());
        if (returned)
            *returned = 0;
        return succeed(err);
    }
    case SIO_GET_EXTENSION_FUNCTION_POINTER: {
        if (!in || inLength < sizeof(GUID) || !out || outLength < sizeof(void*))
            return fail(err, WSAEFAULT);
        GUID id;
        std::memcpy(&id, in, sizeof id);
        void* function = extensionFunction(id);
        if (!function)
            return fail(err, WSAEINVAL);
        std::memcpy(out, &function, sizeof function);
        if (returned)
            *returned = sizeof function;
        return succeed(err);
    }
    default:
        return fail(err, WSAEINVAL);
    }
}

// Every code completes at once; with a record, the completion is delivered too.
int WSPIoctl(SOCKET s, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength,
             DWORD* returned, LPWSAOVERLAPPED overlapped,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE completion, LPWSATHREADID thread,
             int* err) noexcept {
    DWORD done = 0;
    {
        Ref ref(s);
        if (!ref)
            return fail(err, WSAENOTSOCK);
        if (ioctlNow(ref, code, in, inLength, out, outLength, &done, err) != 0)
            return SOCKET_ERROR;
    }
    if (returned)
        *returned = done;
    if (overlapped)
        deliver(s, overlapped, completion, thread ? *thread : callingThread(), 0, done, 0);
    return succeed(err);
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
    watcher().listening(&ref.slot());
    return succeed(err);
}

// An overlapped receive: its buffers and address are the caller's until it completes.
int receiveOverlapped(SOCKET s, const IoVector& io, DWORD* received, DWORD* flags, sockaddr* from,
                      int* fromlen, LPWSAOVERLAPPED overlapped,
                      LPWSAOVERLAPPED_COMPLETION_ROUTINE completion, LPWSATHREADID thread,
                      int* err) {
    OpPtr op = newOp(s, overlapped, completion, thread);
    if (!op)
        return fail(err, WSAENOTSOCK);
    std::vector<iovec> iov(io.data(), io.data() + io.count());
    int inFlags = static_cast<int>(*flags);
    op->step = [iov, inFlags, from, fromlen](Op& o) mutable -> Step {
        sockaddr_storage ss{};
        msghdr m{};
        if (from) {
            m.msg_name = &ss;
            m.msg_namelen = sizeof ss;
        }
        m.msg_iov = iov.data();
        m.msg_iovlen = iov.size();
        ssize_t n = realLibc().recvmsg(o.primary.fd(), &m, inFlags | MSG_DONTWAIT);
        if (n < 0) {
            if (wouldBlock(errno))
                return Step::WantRead;
            o.error = static_cast<DWORD>(errnoToWsaError(errno));
            return Step::Done;
        }
        o.bytes = static_cast<DWORD>(n);
        if (from && m.msg_namelen > 0) {
            if (m.msg_namelen > static_cast<socklen_t>(*fromlen)) {
                o.error = WSAEFAULT;
            } else {
                std::memcpy(from, &ss, m.msg_namelen);
                *fromlen = static_cast<int>(m.msg_namelen);
            }
        }
        if ((m.msg_flags & MSG_TRUNC) != 0 && (inFlags & MSG_TRUNC) == 0)
            o.error = WSAEMSGSIZE;
        return Step::Done;
    };
    Slot* slot = op->primary.get();
    int r = issue(std::move(op), Step::WantRead, received, err);
    // Re-enabled once the receive has taken what was there (ref holds the slot).
    watcher().reenable(slot, FD_READ | ((inFlags & MSG_OOB) ? FD_OOB : 0));
    if (r == 0)
        *flags = 0;
    return r;
}

int receive(SOCKET s, LPWSABUF buffers, DWORD count, DWORD* received, DWORD* flags, sockaddr* from,
            int* fromlen, LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completion,
            LPWSATHREADID thread, int* err) noexcept {
    try {
        if ((!received && !overlapped) || !flags || (from && (!fromlen || *fromlen < 0)))
            return fail(err, WSAEFAULT);
        IoVector io;
        if (!io.set(buffers, count))
            return fail(err, count > kMaxBuffers ? WSAEINVAL : WSAEFAULT);
        Ref ref(s);
        if (!ref)
            return fail(err, WSAENOTSOCK);
        if (from && static_cast<socklen_t>(*fromlen) < addressSize(ref.family()))
            return fail(err, WSAEFAULT);
        if (overlapped)
            return receiveOverlapped(s, io, received, flags, from, fromlen, overlapped, completion,
                                     thread, err);
        // The sender's address is asked for only by a receive-from (the kernel fills what
        // it gives; nothing else of it is read).
        sockaddr_storage ss;
        msghdr m{};
        if (from) {
            m.msg_name = &ss;
            m.msg_namelen = sizeof ss;
        }
        m.msg_iov = io.data();
        m.msg_iovlen = io.count();
        ssize_t n = !from && io.count() == 1 && ref.stream()
                        ? realLibc().recvfrom(ref.fd(), io.data()[0].iov_base, io.data()[0].iov_len,
                                              static_cast<int>(*flags), nullptr, nullptr)
                        : realLibc().recvmsg(ref.fd(), &m, static_cast<int>(*flags));
        int e = errno;
        // A receive re-enables FD_READ (and FD_OOB for urgent data), whatever it gave,
        // once it has taken what was there: only a socket with notices has anything to
        // re-enable (the watcher looks at the same hint first).
        if (ref.slot().watched.load(std::memory_order_acquire))
            watcher().reenable(&ref.slot(), FD_READ | ((*flags & MSG_OOB) ? FD_OOB : 0));
        if (n < 0)
            return fail(err, callError(ref, e));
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
            LPWSATHREADID thread, int* err) noexcept {
    return receive(s, buffers, count, received, flags, nullptr, nullptr, overlapped, completion,
                   thread, err);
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
                LPWSAOVERLAPPED_COMPLETION_ROUTINE completion, LPWSATHREADID thread,
                int* err) noexcept {
    return receive(s, buffers, count, received, flags, from, fromlen, overlapped, completion,
                   thread, err);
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

// An overlapped send. On a stream socket it completes when every byte is sent.
int transmitOverlapped(SOCKET s, const Ref& ref, const IoVector& io, DWORD* sent, DWORD flags,
                       const sockaddr* to, int tolen, LPWSAOVERLAPPED overlapped,
                       LPWSAOVERLAPPED_COMPLETION_ROUTINE completion, LPWSATHREADID thread,
                       int* err) {
    if (to && (tolen < 0 || static_cast<size_t>(tolen) > sizeof(sockaddr_storage)))
        return fail(err, WSAEFAULT);
    OpPtr op = newOp(s, overlapped, completion, thread);
    if (!op)
        return fail(err, WSAENOTSOCK);
    int type = 0;
    socketInt(ref.fd(), SOL_SOCKET, SO_TYPE, type);
    bool stream = type == SOCK_STREAM;
    std::vector<iovec> iov(io.data(), io.data() + io.count());
    sockaddr_storage address{};
    if (to)
        std::memcpy(&address, to, static_cast<size_t>(tolen));
    int outFlags = static_cast<int>(flags) | MSG_NOSIGNAL | MSG_DONTWAIT;
    size_t first = 0;
    DWORD total = 0;
    op->step = [=](Op& o) mutable -> Step {
        for (;;) {
            msghdr m{};
            if (to) {
                m.msg_name = &address;
                m.msg_namelen = static_cast<socklen_t>(tolen);
            }
            m.msg_iov = iov.data() + first;
            m.msg_iovlen = iov.size() - first;
            ssize_t n = realLibc().sendmsg(o.primary.fd(), &m, outFlags);
            if (n < 0) {
                if (wouldBlock(errno))
                    return Step::WantWrite;
                o.error = static_cast<DWORD>(errnoToWsaError(errno));
                o.bytes = total;
                return Step::Done;
            }
            total += static_cast<DWORD>(n);
            auto left = static_cast<size_t>(n);
            while (first < iov.size() && left >= iov[first].iov_len) {
                left -= iov[first].iov_len;
                ++first;
            }
            if (first < iov.size()) {
                iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
                iov[first].iov_len -= left;
            }
            if (!stream || first == iov.size()) {
                o.bytes = total;
                return Step::Done;
            }
        }
    };
    return issue(std::move(op), Step::WantWrite, sent, err);
}

int transmit(SOCKET s, LPWSABUF buffers, DWORD count, DWORD* sent, DWORD flags, const sockaddr* to,
             int tolen, LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completion,
             LPWSATHREADID thread, int* err) noexcept {
    try {
        if ((!sent && !overlapped) || (to && tolen < 0))
            return fail(err, WSAEFAULT);
        IoVector io;
        if (!io.set(buffers, count))
            return fail(err, count > kMaxBuffers ? WSAEINVAL : WSAEFAULT);
        Ref ref(s);
        if (!ref)
            return fail(err, WSAENOTSOCK);
        if (overlapped)
            return transmitOverlapped(s, ref, io, sent, flags, to, tolen, overlapped, completion,
                                      thread, err);
        msghdr m{};
        if (to) {
            m.msg_name = const_cast<sockaddr*>(to);
            m.msg_namelen = static_cast<socklen_t>(tolen);
        }
        m.msg_iov = io.data();
        m.msg_iovlen = io.count();
        const int sendFlags = static_cast<int>(flags) | MSG_NOSIGNAL;
        ssize_t n = !to && io.count() == 1
                        ? realLibc().sendto(ref.fd(), io.data()[0].iov_base, io.data()[0].iov_len,
                                            sendFlags, nullptr, 0)
                        : realLibc().sendmsg(ref.fd(), &m, sendFlags);
        if (n < 0) {
            int e = callError(ref, errno);
            // A send that would block re-enables FD_WRITE.
            if (e == WSAEWOULDBLOCK)
                watcher().reenable(&ref.slot(), FD_WRITE);
            return fail(err, e);
        }
        *sent = static_cast<DWORD>(n);
        return succeed(err);
    } catch (...) {
        return fail(err, WSAENOBUFS);
    }
}

int WSPSend(SOCKET s, LPWSABUF buffers, DWORD count, DWORD* sent, DWORD flags,
            LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completion,
            LPWSATHREADID thread, int* err) noexcept {
    return transmit(s, buffers, count, sent, flags, nullptr, 0, overlapped, completion, thread,
                    err);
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
              LPWSATHREADID thread, int* err) noexcept {
    return transmit(s, buffers, count, sent, flags, to, tolen, overlapped, completion, thread, err);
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

const WSKERNELTABLE& base::kernel() {
    const WSKERNELTABLE* k = gKernel.load(std::memory_order_acquire);
    return k ? *k : kernelTable();
}

int baseWSPStartup(WORD version, LPWSPDATA data, LPWSAPROTOCOL_INFOW, WSPUPCALLTABLE upcalls,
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
    if (upcalls.lpKernel && upcalls.lpKernel->cbSize >= sizeof(WSKERNELTABLE))
        gKernel.store(upcalls.lpKernel, std::memory_order_release);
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
    std::vector<OpPtr> aborted;
    if (watcher().close(&ref.slot(), true, aborted) < 0)
        return fail(lpErrno, WSAENOTSOCK);
    Watcher::abort(aborted);
    kernel().ForgetCompletionPort(s);
    if (fd)
        *fd = descriptor;
    return succeed(lpErrno);
}

size_t baseOpenSocketCount() noexcept {
    return table().openCount();
}

} // namespace winsock
