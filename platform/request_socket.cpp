// request_socket - per-user request sockets (SOCK_SEQPACKET, both ends checked).
#include "platform/request_socket.h"

#include "platform/log.h"
#include "platform/names.h"
#include "platform/paths.h"
#include "platform/runtime_objects.h"
#include "platform/secret.h"
#include "platform/unix_address.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace platform {
namespace {

constexpr uint32_t kMagic = 0x51525652; // "RVRQ" read as little-endian bytes

using Clock = std::chrono::steady_clock;

UniqueFd seqpacketSocket() {
    return UniqueFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

void setError(RequestListener::Error* out, RequestListener::Error e) {
    if (out)
        *out = e;
}

void setError(RequestConnection::ConnectError* out, RequestConnection::ConnectError e) {
    if (out)
        *out = e;
}

uint32_t readU32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Milliseconds left until deadline for poll (at least 0), or -1 for no limit.
int pollTimeout(int timeoutMs, Clock::time_point deadline) {
    if (timeoutMs < 0)
        return -1;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms <= 0 ? 0 : static_cast<int>(ms);
}

} // namespace

std::string requestSocketPath(std::string_view name) {
    std::string dir = runtimeDir();
    if (dir.empty())
        return std::string();
    char file[40];
    std::snprintf(
        file, sizeof file, "rq-%016llx.sock",
        static_cast<unsigned long long>(stableHash(std::string("request:") + std::string(name))));
    return joinPath(dir, file);
}

bool peerUserIs(int fd, uid_t expected, long* seen) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) {
        if (seen)
            *seen = -1;
        return false;
    }
    if (seen)
        *seen = static_cast<long>(cred.uid);
    return cred.uid == expected;
}

// --- RequestConnection ----------------------------------------------------------------------

std::optional<RequestConnection>
RequestConnection::connect(std::string_view name, ConnectError* error, uid_t expectedUid) {
    setError(error, ConnectError::SystemError);
    std::string path = requestSocketPath(name);
    if (path.empty())
        return std::nullopt;
    auto a = unixAddressFor(path);
    UniqueFd s = seqpacketSocket();
    if (!a || !s)
        return std::nullopt;
    if (::connect(s.get(), a->get(), a->length) != 0) {
        // A Unix socket connects at once or not at all: nobody there (ENOENT,
        // ECONNREFUSED) or a queue that is full (EAGAIN).
        if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN || errno == EWOULDBLOCK)
            setError(error, ConnectError::NoListener);
        return std::nullopt;
    }
    long seen = -1;
    if (!peerUserIs(s.get(), expectedUid, &seen)) {
        reportError("Request socket " + printable(path) + " is held by user " +
                    std::to_string(seen) + ", not by this user: not used");
        setError(error, ConnectError::Refused);
        return std::nullopt;
    }
    setError(error, ConnectError::None);
    return RequestConnection(std::move(s));
}

RequestConnection::SendResult RequestConnection::send(uint32_t kind,
                                                      std::string_view payload) const {
    if (payload.size() > kMaxRequestPayload)
        return SendResult::TooLarge;
    if (!fd_)
        return SendResult::Closed;
    char header[kRequestHeaderBytes];
    const uint32_t fields[3] = {kMagic, kind, static_cast<uint32_t>(payload.size())};
    std::memcpy(header, fields, sizeof header);
    iovec iov[2] = {{header, sizeof header}, {const_cast<char*>(payload.data()), payload.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = payload.empty() ? 1 : 2;
    for (;;) {
        ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(sizeof header + payload.size()))
            return SendResult::Sent;
        if (n >= 0)
            return SendResult::Closed; // a record is sent whole or not at all
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
            return SendResult::WouldBlock;
        // EMSGSIZE: the peer's buffer can never take it; the rest: the peer has gone.
        return errno == EMSGSIZE ? SendResult::TooLarge : SendResult::Closed;
    }
}

RequestConnection::ReceiveStatus RequestConnection::receive(RequestMessage& out,
                                                            int timeoutMs) const {
    if (!fd_)
        return ReceiveStatus::Closed;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    std::vector<char> buffer(kMaxRequestBytes);
    // A payload may carry a password: the buffer is overwritten before it is let go.
    struct Wipe {
        std::vector<char>& b;
        ~Wipe() { wipeBytes(b.data(), b.size()); }
    } wipe{buffer};
    for (;;) {
        iovec iov{buffer.data(), buffer.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // Room for descriptors a peer might attach (closed at once: we take none).
        alignas(cmsghdr) char control[CMSG_SPACE(16 * sizeof(int))];
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
        if (n > 0) {
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                    continue;
                size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                    ::close(fd);
                }
            }
            const size_t size = static_cast<size_t>(n);
            const char* why = nullptr;
            if ((msg.msg_flags & MSG_TRUNC) || size > buffer.size())
                why = "longer than the bound";
            else if (size < kRequestHeaderBytes)
                why = "shorter than its header";
            else if (readU32(buffer.data()) != kMagic)
                why = "not a request";
            else if (readU32(buffer.data() + 8) != size - kRequestHeaderBytes)
                why = "of another length than its header says";
            if (!why) {
                out.kind = readU32(buffer.data() + 4);
                out.payload.assign(buffer.data() + kRequestHeaderBytes, size - kRequestHeaderBytes);
                return ReceiveStatus::Message;
            }
            reportError("Request message of " + std::to_string(size) + " bytes dropped: " + why);
            if (timeoutMs >= 0 && Clock::now() >= deadline)
                return ReceiveStatus::TimedOut;
            continue;
        }
        if (n == 0) {
            // SOCK_SEQPACKET: an empty record cannot be told from the end by recvmsg,
            // but we never send one; the peer's hang-up shows in poll.
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 0) >= 0 && (p.revents & (POLLHUP | POLLERR)))
                return ReceiveStatus::Closed;
            reportError("Request message of 0 bytes dropped: shorter than its header");
            if (timeoutMs >= 0 && Clock::now() >= deadline)
                return ReceiveStatus::TimedOut;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return ReceiveStatus::Closed;
        const int left = pollTimeout(timeoutMs, deadline);
        if (left == 0)
            return ReceiveStatus::TimedOut;
        pollfd p{fd_.get(), POLLIN, 0};
        int r = ::poll(&p, 1, left);
        if (r < 0 && errno != EINTR)
            return ReceiveStatus::Closed;
        if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p.revents & POLLIN))
            return ReceiveStatus::Closed;
    }
}

bool RequestConnection::peerClosed() const {
    if (!fd_)
        return true;
    pollfd p{fd_.get(), 0, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

// --- RequestListener ------------------------------------------------------------------------

RequestListener::RequestListener(UniqueFd fd, std::string path, uid_t expectedUid)
    : fd_(std::move(fd)), path_(std::move(path)), expectedUid_(expectedUid) {}

RequestListener::RequestListener(RequestListener&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), expectedUid_(other.expectedUid_) {}

RequestListener& RequestListener::operator=(RequestListener&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::move(other.fd_);
        path_ = std::move(other.path_);
        expectedUid_ = other.expectedUid_;
    }
    return *this;
}

RequestListener::~RequestListener() {
    close();
}

std::optional<RequestListener> RequestListener::listen(std::string_view name, Error* error,
                                                       uid_t expectedUid) {
    setError(error, Error::SystemError);
    std::string path = requestSocketPath(name);
    if (path.empty())
        return std::nullopt;
    // The guard keeps two new listeners from both removing a stale file and one of them
    // then removing the other's fresh socket.
    auto guard = GuardLock::acquire(path.substr(0, path.size() - 5) + ".rqg");
    auto a = unixAddressFor(path);
    UniqueFd s = seqpacketSocket();
    if (!guard || !a || !s)
        return std::nullopt;
    if (::bind(s.get(), a->get(), a->length) != 0) {
        if (errno != EADDRINUSE)
            return std::nullopt;
        // Live when a connection is taken (a file left by a dead listener refuses).
        UniqueFd probe = seqpacketSocket();
        if (!probe)
            return std::nullopt;
        if (::connect(probe.get(), a->get(), a->length) == 0 || errno == EAGAIN) {
            setError(error, Error::InUse);
            return std::nullopt;
        }
        ::unlink(path.c_str());
        if (::bind(s.get(), a->get(), a->length) != 0)
            return std::nullopt;
    }
    ::chmod(path.c_str(), 0600);
    if (::listen(s.get(), 16) != 0) {
        ::unlink(path.c_str());
        return std::nullopt;
    }
    setError(error, Error::None);
    return RequestListener(std::move(s), std::move(path), expectedUid);
}

std::optional<RequestConnection> RequestListener::accept() {
    if (!fd_)
        return std::nullopt;
    for (;;) {
        UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!c) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return std::nullopt;
        }
        long seen = -1;
        if (peerUserIs(c.get(), expectedUid_, &seen))
            return RequestConnection(std::move(c));
        reportError("Request connection from user " + std::to_string(seen) + " to " +
                    printable(path_) + " refused: not this user");
    }
}

void RequestListener::acceptLoop(int stopFd,
                                 const std::function<void(RequestConnection&&)>& onConnection) {
    for (;;) {
        pollfd p[2] = {{stopFd, POLLIN, 0}, {fd_.get(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[0].revents)
            return;
        if (p[1].revents & (POLLERR | POLLNVAL))
            return;
        while (auto c = accept())
            onConnection(std::move(*c));
    }
}

void RequestListener::close() noexcept {
    if (!fd_)
        return;
    // Nobody removes or replaces a live listener's file, so it is still ours.
    ::unlink(path_.c_str());
    fd_.reset();
}

} // namespace platform
